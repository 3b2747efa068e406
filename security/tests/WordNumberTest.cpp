/*
 * Checks the multi-word number routines against the compiler's own 64-bit and 128-bit integers on
 * random values, then checks the hex text form and its limits.
 */
#include "security/signature/WordNumber.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Splits the value into 16-bit words, lowest first: 0x12345 gives 0x2345, then 1. All eight words
// are counted at first, hence the normalising call.
SWordNumber FromUInt128(unsigned __int128 value)
{
    SWordNumber a;
    a.count = 8;
    for (int i = 0; i < 8; ++i)
        a.words[i] = static_cast<uint16_t>(value >> (16 * i));
    NumberNormalise(a);
    return a;
}

TEST(WordNumberTest, ArithmeticMatchesMachineIntegers)
{
    // The fixed seed repeats the same values on each run.
    std::mt19937_64 random(18);
    for (int i = 0; i < 500; ++i) {
        // The random shift varies the bit length; unshifted values would nearly all be close to 64
        // bits long.
        const uint64_t a = random() >> (random() % 64), b = random() >> (random() % 64);
        // Setting the lowest bit keeps the modulus from being zero.
        const uint64_t m = (random() >> (random() % 63)) | 1;
        const SWordNumber na = NumberFromUInt64(a), nb = NumberFromUInt64(b), nm = NumberFromUInt64(m);
        ASSERT_EQ(NumberCompare(na, nb), a < b ? -1 : (a > b ? 1 : 0));
        ASSERT_EQ(NumberCompare(NumberAdd(na, nb), FromUInt128(static_cast<unsigned __int128>(a) + b)), 0);
        if (a >= b) {
            ASSERT_EQ(NumberCompare(NumberSubtract(na, nb), NumberFromUInt64(a - b)), 0);
        }
        const int bits = 1 + static_cast<int>(random() % 15);
        ASSERT_EQ(NumberCompare(NumberShiftLeft(na, bits), FromUInt128(static_cast<unsigned __int128>(a) << bits)), 0);
        ASSERT_EQ(NumberCompare(NumberShiftRight(na, bits), NumberFromUInt64(a >> bits)), 0);
        ASSERT_EQ(NumberCompare(NumberModulo(na, nm), NumberFromUInt64(a % m)), 0);
        const uint64_t product = static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
        ASSERT_EQ(NumberCompare(NumberModMultiply(na, nb, nm), NumberFromUInt64(product)), 0);
        // __builtin_clzll is undefined for 0, so that case is split off.
        ASSERT_EQ(NumberBitLength(na), a == 0 ? 0 : 64 - __builtin_clzll(a));
    }
    EXPECT_TRUE(NumberIsZero(NumberModulo(NumberFromUInt64(5), SWordNumber{})));
}

TEST(WordNumberTest, HexTextHasFourDigitsPerWord)
{
    SWordNumber a;
    ASSERT_TRUE(NumberFromHex("0001abcd00FF", 12, a));
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(NumberToHex(a), "0001abcd00ff");
    EXPECT_EQ(NumberToHex(SWordNumber{}), "");
    // Wrong lengths, a non-hex digit, a sign, and 76 digits, which make 19 words where 18 fit.
    const std::string bad[] = {"abc", "00g0", "12345", "-001", std::string(76, '1')};
    for (const std::string& text : bad)
        EXPECT_FALSE(NumberFromHex(text.data(), text.size(), a)) << text;
    // The failed parses must leave the old value untouched.
    EXPECT_EQ(NumberToHex(a), "0001abcd00ff");
    ASSERT_TRUE(NumberFromHex("", 0, a));
    EXPECT_TRUE(NumberIsZero(a));
    // A full 18-word number keeps every word through a remainder.
    SWordNumber big;
    ASSERT_TRUE(NumberFromHex(std::string(72, 'f').c_str(), 72, big));
    EXPECT_EQ(NumberBitLength(big), 288);
    // Dividing by 2^16 leaves the lowest word.
    EXPECT_EQ(NumberToHex(NumberModulo(big, NumberFromUInt64(0x10000))), "ffff");
}

} // namespace
