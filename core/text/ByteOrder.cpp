/*
 * Implements the helpers that need more than shifts: float conversion to and from stored bits,
 * power-of-two tests, saturating rounding and a CRC-7 with a table built at compile time. The
 * CRC's whole state is the value passed in and returned, so a message may be fed in pieces.
 */
#include "core/text/ByteOrder.h"

#include <array>
#include <bit>
#include <climits>
#include <cmath>

namespace {

// T[i] is the CRC-7 of the single byte i.
constexpr std::array<uint8_t, 256> MakeCRC7Table()
{
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = 0;
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = (i >> bit) & 1u;
            const unsigned top = (crc >> 6) & 1u;
            crc = (crc << 1) & 0x7Fu;
            // The mask has already dropped the x^7 term, so 0x09 holds just x^3 + 1.
            if (in ^ top)
                crc ^= 0x09u;
        }
        table[i] = static_cast<uint8_t>(crc);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCRC7Table = MakeCRC7Table();

}  // namespace

double ReadFloat32LE(const uint8_t* pBytes)
{
    const uint32_t bits = ReadU32LE(pBytes);
    // Without this case zero would come out as 2^-127, the magnitude that 0x80000000 still gives.
    if (bits == 0)
        return 0.0;
    const int exponent = static_cast<int>((bits >> 23) & 0xFFu);
    const double mantissa = static_cast<double>(bits & 0x7FFFFFu) / 8388608.0;
    const double magnitude = std::ldexp(1.0 + mantissa, exponent - 127);
    return (bits & 0x80000000u) ? -magnitude : magnitude;
}

void WriteFloat32LE(float value, uint8_t* pBytes)
{
    const uint32_t bits = (value == 0.0f || std::isnan(value)) ? 0u : std::bit_cast<uint32_t>(value);
    WriteU32LE(bits, pBytes);
}

bool IsPowerOfTwo(uint64_t v)
{
    return std::has_single_bit(v);
}

int Log2OfPowerOfTwo64(uint64_t v)
{
    return std::has_single_bit(v) ? std::countr_zero(v) : 0;
}

int RoundToInt(double x)
{
    if (std::isnan(x))
        return 0;
    const double r = std::round(x);
    // The limits are tested before the cast, because converting an out-of-range double to int is
    // undefined.
    if (r >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (r <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(r);
}

void RoundToInt(double x, int* pResult)
{
    if (pResult)
        *pResult = RoundToInt(x);
}

uint8_t UpdateCRC7(uint8_t crc, const uint8_t* pBytes, int iCount)
{
    // A value above 7 bits would index past the table.
    crc &= 0x7Fu;
    if (!pBytes)
        return crc;
    // Shifting the 7-bit remainder left by one lines it up with the top of the next byte.
    for (int i = 0; i < iCount; ++i)
        crc = kCRC7Table[static_cast<uint8_t>((crc << 1) ^ pBytes[i])];
    return crc;
}
