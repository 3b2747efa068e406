#pragma once
// Integer fields of binary formats, read and written byte by byte at any
// (unaligned) address, so no structure is ever laid over a buffer. LE puts the
// least significant byte first, BE the most significant. Nothing is checked:
// the caller owns the bytes. Also the single-precision float bits, a few
// integer helpers and the CRC-7 of SD and MMC card commands.
#include <cstdint>

inline uint16_t ReadU16LE(const uint8_t* pBytes)
{
    return static_cast<uint16_t>(pBytes[0] | (pBytes[1] << 8));
}

inline uint16_t ReadU16BE(const uint8_t* pBytes)
{
    return static_cast<uint16_t>((pBytes[0] << 8) | pBytes[1]);
}

// 24-bit value; when bSigned and bit 23 is set, the value - 0x1000000.
inline int32_t ReadInt24LE(const uint8_t* pBytes, bool bSigned)
{
    const uint32_t v = pBytes[0] | (static_cast<uint32_t>(pBytes[1]) << 8) | (static_cast<uint32_t>(pBytes[2]) << 16);
    return (bSigned && (v & 0x800000)) ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

inline int32_t ReadInt24BE(const uint8_t* pBytes, bool bSigned)
{
    const uint32_t v = (static_cast<uint32_t>(pBytes[0]) << 16) | (static_cast<uint32_t>(pBytes[1]) << 8) | pBytes[2];
    return (bSigned && (v & 0x800000)) ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

inline uint32_t ReadU32LE(const uint8_t* pBytes)
{
    return static_cast<uint32_t>(pBytes[0]) | (static_cast<uint32_t>(pBytes[1]) << 8) |
           (static_cast<uint32_t>(pBytes[2]) << 16) | (static_cast<uint32_t>(pBytes[3]) << 24);
}

inline uint32_t ReadU32BE(const uint8_t* pBytes)
{
    return (static_cast<uint32_t>(pBytes[0]) << 24) | (static_cast<uint32_t>(pBytes[1]) << 16) |
           (static_cast<uint32_t>(pBytes[2]) << 8) | static_cast<uint32_t>(pBytes[3]);
}

inline uint64_t ReadU64LE(const uint8_t* pBytes)
{
    return static_cast<uint64_t>(ReadU32LE(pBytes)) | (static_cast<uint64_t>(ReadU32LE(pBytes + 4)) << 32);
}

inline uint64_t ReadU64BE(const uint8_t* pBytes)
{
    return (static_cast<uint64_t>(ReadU32BE(pBytes)) << 32) | static_cast<uint64_t>(ReadU32BE(pBytes + 4));
}

inline void WriteU16LE(uint16_t value, uint8_t* pBytes)
{
    pBytes[0] = static_cast<uint8_t>(value);
    pBytes[1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteU16BE(uint16_t value, uint8_t* pBytes)
{
    pBytes[0] = static_cast<uint8_t>(value >> 8);
    pBytes[1] = static_cast<uint8_t>(value);
}

// The 24-bit writers store bits 0-22 of the value and, as bit 23, its sign
// bit: the ordinary 24-bit two's complement from -8388608 to 8388607; larger
// magnitudes keep their sign and lose bits 23-30.
inline void WriteS24LE(int32_t value, uint8_t* pBytes)
{
    const uint32_t u = static_cast<uint32_t>(value);
    const uint32_t v = (u & 0x7FFFFFu) | ((u >> 8) & 0x800000u);
    pBytes[0] = static_cast<uint8_t>(v);
    pBytes[1] = static_cast<uint8_t>(v >> 8);
    pBytes[2] = static_cast<uint8_t>(v >> 16);
}

inline void WriteS24BE(int32_t value, uint8_t* pBytes)
{
    const uint32_t u = static_cast<uint32_t>(value);
    const uint32_t v = (u & 0x7FFFFFu) | ((u >> 8) & 0x800000u);
    pBytes[0] = static_cast<uint8_t>(v >> 16);
    pBytes[1] = static_cast<uint8_t>(v >> 8);
    pBytes[2] = static_cast<uint8_t>(v);
}

inline void WriteU32LE(uint32_t value, uint8_t* pBytes)
{
    pBytes[0] = static_cast<uint8_t>(value);
    pBytes[1] = static_cast<uint8_t>(value >> 8);
    pBytes[2] = static_cast<uint8_t>(value >> 16);
    pBytes[3] = static_cast<uint8_t>(value >> 24);
}

inline void WriteU32BE(uint32_t value, uint8_t* pBytes)
{
    pBytes[0] = static_cast<uint8_t>(value >> 24);
    pBytes[1] = static_cast<uint8_t>(value >> 16);
    pBytes[2] = static_cast<uint8_t>(value >> 8);
    pBytes[3] = static_cast<uint8_t>(value);
}

inline void WriteU64LE(uint64_t value, uint8_t* pBytes)
{
    WriteU32LE(static_cast<uint32_t>(value), pBytes);
    WriteU32LE(static_cast<uint32_t>(value >> 32), pBytes + 4);
}

inline void WriteU64BE(uint64_t value, uint8_t* pBytes)
{
    WriteU32BE(static_cast<uint32_t>(value >> 32), pBytes);
    WriteU32BE(static_cast<uint32_t>(value), pBytes + 4);
}

// The 4 little-endian bytes as a single-precision pattern: all zero bits give
// 0.0; every other pattern gives (1 + mantissa / 2^23) x 2^(exponent - 127)
// with the sign of bit 31, exponent fields 0 and 255 included, so no
// subnormal, infinity or NaN ever comes out. The result is a double because
// the patterns with exponent field 255 lie beyond the float range.
double ReadFloat32LE(const uint8_t* pBytes);
// The IEEE 754 single-precision pattern, little-endian. Zero of either sign
// and NaN write four zero bytes; infinities and subnormals keep their IEEE
// patterns.
void WriteFloat32LE(float value, uint8_t* pBytes);

// v is not 0 and has exactly one bit set.
bool IsPowerOfTwo(uint64_t v);
// n when v equals 2^n (so 0 for 1); 0 for every other value, 0 included.
int Log2OfPowerOfTwo64(uint64_t v);
// Rounds half away from zero. NaN gives 0; values beyond the int range give
// INT_MIN or INT_MAX.
int RoundToInt(double x);
void RoundToInt(double x, int* pResult);

// CRC-7 with the generator x^7 + x^3 + 1, one table step per byte. Start with
// 0 for a new CRC; the value stays within 0 to 127 (bits above are dropped
// from the one passed in). An SD command sends (crc << 1) | 1 as its last byte.
uint8_t UpdateCRC7(uint8_t crc, const uint8_t* pBytes, int iCount);
