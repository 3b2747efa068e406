#include "net/time/NtpTime.h"

int64_t NtpToMicroseconds(int64_t llValue)
{
    const bool bNegative = llValue < 0;
    // The magnitude as unsigned, so the most negative value has one too.
    const uint64_t ullMagnitude = bNegative ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
    const uint64_t ullSeconds = ullMagnitude >> 32;
    const uint64_t ullFraction = ullMagnitude & 0xFFFFFFFFu;
    const uint64_t ullMicroseconds = ullSeconds * 1000000u + ((ullFraction * 1000000u) >> 32);
    return bNegative ? -static_cast<int64_t>(ullMicroseconds) : static_cast<int64_t>(ullMicroseconds);
}

uint64_t NtpSecondsToUnix(uint64_t ullTimestamp)
{
    // Adding 2^32 - 2208988800 modulo 2^32 is subtracting the offset.
    return static_cast<uint32_t>(static_cast<uint32_t>(ullTimestamp >> 32) - kNtpToUnixSeconds);
}
