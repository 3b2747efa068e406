/*
 * Converts between hex, text and byte vectors and makes repeatable test data, so that expected
 * values can be written and compared as readable strings.
 */
#pragma once
// Byte strings for the cryptography tests.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Expects plain hex digits and checks nothing; an odd last digit is dropped. Setting bit 0x20
// folds case: 'B' becomes 'b', giving 1 + 10 = 11.
inline Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
    }
    return hex;
}

inline std::string ToHex(const Bytes& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

inline Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// n bytes of a fixed pattern that differs by seed.
inline Bytes Pattern(size_t n, uint8_t seed)
{
    // The sum wraps at 256: with seed 1, byte 1 is 38 and byte 8 is 1 + 296 + 1 = 298, stored as
    // 42.
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
    return bytes;
}

// count pseudo-random bytes, the same for the same seed.
inline std::string RandomBytes(size_t count, uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& ch : bytes)
        ch = static_cast<char>(random());
    return bytes;
}
