#pragma once
// The running SHA-1 of a recording (RFC 3174 layout). Input after the result
// was taken, or more than 2^64 - 1 bits, marks it corrupted; a corrupted
// hash is never finished.
#include <cstddef>
#include <cstdint>

constexpr size_t kRecordingDigestSize = 20;

struct SRecordingHash {
    uint32_t intermediateHash[5];
    uint32_t lengthLow;   // message length in bits
    uint32_t lengthHigh;
    int16_t blockIndex;
    uint8_t block[64];
    bool bComputed;
    bool bCorrupted;

    SRecordingHash() { Reset(); }
    void Reset();
    void Input(const uint8_t* pData, size_t length);
    // Pads and finishes once; false (and nothing done) when corrupted.
    bool Finish();
    // H0 to H4 as big-endian bytes: the standard digest once finished.
    void GetDigest(uint8_t digest[kRecordingDigestSize]) const;
};
