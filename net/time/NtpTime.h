#pragma once
// NTP timestamp arithmetic: 32.32 fixed-point seconds.
#include <cstdint>

constexpr int kNtpPort = 123;
constexpr int kNtpPacketSize = 48;
// Seconds from 1900-01-01 (the NTP era) to 1970-01-01.
constexpr uint32_t kNtpToUnixSeconds = 2208988800u;

// A difference of NTP timestamps (units of 2^-32 s) in microseconds,
// truncated toward zero. Seconds and fraction are scaled apart, so every
// difference of the 64-bit range converts without overflow.
int64_t NtpToMicroseconds(int64_t llValue);

// The seconds of an NTP timestamp as Unix seconds (era 0).
uint64_t NtpSecondsToUnix(uint64_t ullTimestamp);
