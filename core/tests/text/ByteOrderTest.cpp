/*
 * Checks the reading and writing of integers, 24-bit values and floats in a fixed byte order, plus
 * some integer helpers and the CRC7 of card commands. Fields are placed at odd offsets, so code
 * that relies on alignment shows up, and guard bytes around written fields catch a write that is
 * too long. Expected values are mostly literal. The CRC is also compared with a slow bit-by-bit
 * version in this test, and round trips cover values that the tables leave out.
 */
#include "core/text/ByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/tests/CoreTestSupport.h"

namespace {

// Writes at an odd offset of a guarded buffer and hands back the field's
// bytes; a write outside the field shows in the guards.
template <typename Write>
Bytes WrittenAtOddOffset(size_t size, Write write)
{
    // One guard byte goes on each side, and the one in front also moves the field to offset 1.
    std::vector<uint8_t> buffer(size + 2, 0xA5);
    write(buffer.data() + 1);
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    return Bytes(buffer.begin() + 1, buffer.end() - 1);
}

// A copy at an odd offset, so that every read is unaligned.
struct SUnaligned {
    explicit SUnaligned(const Bytes& bytes) : storage(bytes.size() + 1)
    {
        std::copy(bytes.begin(), bytes.end(), storage.begin() + 1);
    }
    const uint8_t* data() const { return storage.data() + 1; }
    std::vector<uint8_t> storage;
};

// Works through the message bit by bit, highest bit first, with the polynomial x^7 + x^3 + 1,
// whose lower terms are 0x09. For the byte 0x01 the seven leading zero bits leave the value at 0,
// and the last bit then gives 0x09.
uint8_t BitwiseCRC7(const Bytes& bytes)
{
    unsigned crc = 0;
    for (uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            // Bit 6 is the top of the 7-bit value. It is combined with the message bit before the
            // shift pushes it out.
            const bool feedback = (((crc >> 6) ^ (byte >> bit)) & 1u) != 0;
            crc = (crc << 1) & 0x7Fu;
            if (feedback)
                crc ^= 0x09u;
        }
    }
    return static_cast<uint8_t>(crc);
}

}  // namespace

TEST(ByteOrder, ReadsAndWritesIntegerFields)
{
    // The bytes are all different, so a swapped or skipped byte changes the result.
    const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const SUnaligned u(b);
    EXPECT_EQ(ReadU16LE(u.data()), 0x0201);
    EXPECT_EQ(ReadU16BE(u.data()), 0x0102);
    EXPECT_EQ(ReadU32LE(u.data()), 0x04030201u);
    EXPECT_EQ(ReadU32BE(u.data()), 0x01020304u);
    EXPECT_EQ(ReadU64LE(u.data()), 0x0807060504030201ull);
    EXPECT_EQ(ReadU64BE(u.data()), 0x0102030405060708ull);

    const SUnaligned high(Bytes(8, 0xFF));
    EXPECT_EQ(ReadU16LE(high.data()), 0xFFFF);
    EXPECT_EQ(ReadU32BE(high.data()), 0xFFFFFFFFu);
    EXPECT_EQ(ReadU64LE(high.data()), UINT64_MAX);
    // A set high bit in the top byte of a 32-bit half would spread into the upper half of a 64-bit
    // result if the value were widened as a signed int.
    const SUnaligned top(Bytes{0x80, 0, 0, 0x80, 0, 0, 0, 0x80});
    EXPECT_EQ(ReadU32BE(top.data()), 0x80000080u);
    EXPECT_EQ(ReadU32LE(top.data()), 0x80000080u);
    EXPECT_EQ(ReadU64BE(top.data()), 0x8000008000000080ull);

    EXPECT_EQ(WrittenAtOddOffset(2, [](uint8_t* p) { WriteU16LE(0xBEEF, p); }), (Bytes{0xEF, 0xBE}));
    EXPECT_EQ(WrittenAtOddOffset(2, [](uint8_t* p) { WriteU16BE(0xBEEF, p); }), (Bytes{0xBE, 0xEF}));
    EXPECT_EQ(WrittenAtOddOffset(4, [](uint8_t* p) { WriteU32LE(0x80A0C0E0, p); }), (Bytes{0xE0, 0xC0, 0xA0, 0x80}));
    EXPECT_EQ(WrittenAtOddOffset(4, [](uint8_t* p) { WriteU32BE(0x80A0C0E0, p); }), (Bytes{0x80, 0xA0, 0xC0, 0xE0}));
    EXPECT_EQ(WrittenAtOddOffset(8, [](uint8_t* p) { WriteU64BE(0x0102030405060708ull, p); }), b);
    EXPECT_EQ(WrittenAtOddOffset(8, [](uint8_t* p) { WriteU64LE(0x0807060504030201ull, p); }), b);
    EXPECT_EQ(WrittenAtOddOffset(8, [](uint8_t* p) { WriteU64LE(UINT64_MAX, p); }), Bytes(8, 0xFF));
}

TEST(ByteOrder, ReadsAndWritesSigned24BitFields)
{
    // Each row is read in both orders. FF FF 7F is 0x7FFFFF in little endian, the largest value,
    // and 0xFFFF7F in big endian, which is -129 when signed. Without the sign flag, 0x800000 stays
    // 8388608.
    struct ReadCase {
        Bytes bytes;
        bool isSigned;
        int32_t le, be;
    } reads[] = {
        {{0xFF, 0xFF, 0xFF}, false, 16777215, 16777215},
        {{0xFF, 0xFF, 0xFF}, true, -1, -1},
        {{0x80, 0x00, 0x00}, true, 0x80, -8388608},
        {{0x00, 0x00, 0x80}, true, -8388608, 0x80},
        {{0x56, 0x34, 0x12}, true, 0x123456, 0x563412},
        {{0xFF, 0xFF, 0x7F}, true, 8388607, -129},
        {{0x00, 0x00, 0x80}, false, 0x800000, 0x80},
    };
    for (const ReadCase& c : reads) {
        const SUnaligned u(c.bytes);
        EXPECT_EQ(ReadInt24LE(u.data(), c.isSigned), c.le);
        EXPECT_EQ(ReadInt24BE(u.data(), c.isSigned), c.be);
    }

    struct WriteCase {
        // Bits 0 to 22 are stored and the sign goes into bit 23. So 0x00923456 loses its bit 23
        // and becomes 12 34 56, and -8388609 (0xFF7FFFFF) becomes FF FF FF.
        int32_t value;
        Bytes be;
    } writes[] = {
        {-1, {0xFF, 0xFF, 0xFF}},
        {0x00123456, {0x12, 0x34, 0x56}},
        {-8388608, {0x80, 0x00, 0x00}},
        {8388607, {0x7F, 0xFF, 0xFF}},
        {0, {0x00, 0x00, 0x00}},
        // Beyond 24 bits the sign stays and bits 23-30 go.
        {INT32_MAX, {0x7F, 0xFF, 0xFF}},
        {INT32_MIN, {0x80, 0x00, 0x00}},
        {-8388609, {0xFF, 0xFF, 0xFF}},
        {0x00923456, {0x12, 0x34, 0x56}},
    };
    for (const WriteCase& c : writes) {
        // The little-endian field is the same three bytes in reverse, so the table lists one
        // order.
        const Bytes le(c.be.rbegin(), c.be.rend());
        EXPECT_EQ(WrittenAtOddOffset(3, [&](uint8_t* p) { WriteS24BE(c.value, p); }), c.be) << c.value;
        EXPECT_EQ(WrittenAtOddOffset(3, [&](uint8_t* p) { WriteS24LE(c.value, p); }), le) << c.value;
    }

    // Within the 24-bit range, ends included, a written value must come back unchanged.
    for (int32_t v : {-8388608, -65536, -1, 0, 1, 0x123456, -0x123456, 8388607}) {
        uint8_t field[3];
        WriteS24LE(v, field);
        EXPECT_EQ(ReadInt24LE(field, true), v);
        WriteS24BE(v, field);
        EXPECT_EQ(ReadInt24BE(field, true), v);
    }
}

TEST(ByteOrder, ReadsEveryFloatPatternAsAFiniteValue)
{
    // A pattern is read as sign, exponent minus 127 and a fraction with an implied leading one;
    // only all zero bits mean 0. 0xC0200000 has exponent 128 and fraction 0.25, so it is -1.25 * 2
    // = -2.5. Patterns that IEEE 754 uses for denormals, infinities and NaN get ordinary values
    // too: 0x7F800000 is 2^128, which needs a double.
    struct Case {
        uint32_t bits;
        double value;
    } cases[] = {
        {0x3F800000, 1.0},
        {0x00000000, 0.0},
        {0xC0200000, -2.5},
        {0x3FC00000, 1.5},
        {0x7F7FFFFF, FLT_MAX},
        {0x00800000, FLT_MIN},
        {0x80000000, -std::ldexp(1.0, -127)},
        {0x00000001, std::ldexp(1.0 + std::ldexp(1.0, -23), -127)},
        {0x7F800000, std::ldexp(1.0, 128)},
        {0xFFFFFFFF, -std::ldexp(2.0 - std::ldexp(1.0, -23), 128)},
    };
    for (const Case& c : cases) {
        uint8_t bytes[4];
        WriteU32LE(c.bits, bytes);
        const double value = ReadFloat32LE(bytes);
        EXPECT_TRUE(std::isfinite(value)) << std::hex << c.bits;
        EXPECT_EQ(value, c.value) << std::hex << c.bits;
    }
    const uint8_t one[] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(ReadFloat32LE(one), 1.0);
}

TEST(ByteOrder, WritesSinglePrecisionPatterns)
{
    // Negative zero and NaN are stored as zero bits. The pattern 0x80000000 would come back as
    // -2^-127 and not as zero.
    struct Case {
        float value;
        uint32_t bits;
    } cases[] = {
        {-2.5f, 0xC0200000},
        {1.5f, 0x3FC00000},
        {1.0f, 0x3F800000},
        {0.1f, 0x3DCCCCCD},
        {FLT_MAX, 0x7F7FFFFF},
        {FLT_MIN, 0x00800000},
        {0.0f, 0},
        {-0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        uint8_t bytes[4];
        WriteFloat32LE(c.value, bytes);
        EXPECT_EQ(ReadU32LE(bytes), c.bits) << c.value;
    }
    EXPECT_EQ(WrittenAtOddOffset(4, [](uint8_t* p) { WriteFloat32LE(-2.5f, p); }), (Bytes{0x00, 0x00, 0x20, 0xC0}));

    // Normal values come back exactly.
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    // These are the exponents of normal floats; smaller values would be denormal and are read by
    // another rule.
    std::uniform_int_distribution<int> exponent(-126, 127);
    for (int i = 0; i < 1000; ++i) {
        const float value = std::ldexp(mantissa(random), exponent(random)) * (i % 2 ? -1.0f : 1.0f);
        uint8_t bytes[4];
        WriteFloat32LE(value, bytes);
        // A float converts to double without loss, so exact equality is the right test.
        ASSERT_EQ(ReadFloat32LE(bytes), static_cast<double>(value));
    }
}

TEST(ByteOrder, IntegerHelpers)
{
    // The logarithm is 0 for anything that is not a power of two, and also for 1, so a caller
    // needs IsPowerOfTwo to tell them apart.
    struct PowerCase {
        uint64_t v;
        bool power;
        int log2;
    } powers[] = {
        {0, false, 0},
        {1, true, 0},
        {2, true, 1},
        {3, false, 0},
        {1024, true, 10},
        {0x80000000u, true, 31},
        {1ull << 32, true, 32},
        {1ull << 63, true, 63},
        {(1ull << 63) + 1, false, 0},
        {UINT64_MAX, false, 0},
    };
    for (const PowerCase& c : powers) {
        EXPECT_EQ(IsPowerOfTwo(c.v), c.power) << c.v;
        EXPECT_EQ(Log2OfPowerOfTwo64(c.v), c.log2) << c.v;
    }

    struct RoundCase {
        // Halves are rounded away from zero, results beyond int stop at its limits, and NaN gives
        // 0. 0.49999999999999994 is the largest double below 0.5; adding 0.5 and cutting would
        // wrongly make it 1, because the sum itself rounds up to 1.0.
        double x;
        int result;
    } rounds[] = {
        {0.0, 0},
        {-0.0, 0},
        {2.5, 3},
        {-2.5, -3},
        {-0.4, 0},
        {0.4, 0},
        {0.5, 1},
        {-0.5, -1},
        {1.49, 1},
        {-1.51, -2},
        {0.49999999999999994, 0},
        {2147483646.5, INT_MAX},
        {-2147483647.5, INT_MIN},
        {1e12, INT_MAX},
        {-1e12, INT_MIN},
        {std::numeric_limits<double>::infinity(), INT_MAX},
        {-std::numeric_limits<double>::infinity(), INT_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const RoundCase& c : rounds) {
        EXPECT_EQ(RoundToInt(c.x), c.result) << c.x;
        // The start value is no expected result, so a missing write is noticed.
        int out = 12345;
        RoundToInt(c.x, &out);
        EXPECT_EQ(out, c.result) << c.x;
    }
    // A null output pointer is allowed; the call only has to return.
    RoundToInt(1.0, nullptr);
}

TEST(ByteOrder, ComputesTheCRC7OfCardCommands)
{
    struct Case {
        Bytes command;
        uint8_t crc;
        uint8_t lastByte;
    } cases[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A, 0x95},  // CMD0, GO_IDLE_STATE
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43, 0x87},  // CMD8, SEND_IF_COND 0x1AA
        {{0x77, 0x00, 0x00, 0x00, 0x00}, 0x32, 0x65},  // CMD55, APP_CMD
        {{0x69, 0x40, 0x00, 0x00, 0x00}, 0x3B, 0x77},  // ACMD41 with HCS
        {{0x51, 0x00, 0x00, 0x00, 0x00}, 0x2A, 0x55},  // CMD17 at block 0
    };
    for (const Case& c : cases) {
        const uint8_t crc = UpdateCRC7(0, c.command.data(), static_cast<int>(c.command.size()));
        EXPECT_EQ(crc, c.crc);
        // A command ends with the CRC in the upper seven bits and a 1 as the end bit: 0x4A becomes
        // 0x94 and then 0x95.
        EXPECT_EQ((crc << 1) | 1, c.lastByte);
        // Fed in two pieces at every split, the running value ends the same.
        for (size_t split = 0; split <= c.command.size(); ++split) {
            // The result of the first piece is the start value of the second. The splits at 0 and
            // 5 make one piece empty.
            const uint8_t first = UpdateCRC7(0, c.command.data(), static_cast<int>(split));
            EXPECT_EQ(UpdateCRC7(first, c.command.data() + split, static_cast<int>(c.command.size() - split)), c.crc);
        }
    }

    // The table agrees with the bit-by-bit definition on every byte and on
    // seeded random messages.
    for (int i = 0; i < 256; ++i) {
        const Bytes one = {static_cast<uint8_t>(i)};
        ASSERT_EQ(UpdateCRC7(0, one.data(), 1), BitwiseCRC7(one)) << i;
    }
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 39, so empty messages occur in the comparison as well.
        Bytes message(static_cast<size_t>(random() % 40));
        for (uint8_t& byte : message)
            byte = static_cast<uint8_t>(random());
        const uint8_t crc = UpdateCRC7(0, message.data(), static_cast<int>(message.size()));
        ASSERT_EQ(crc, BitwiseCRC7(message));
        ASSERT_LE(crc, 0x7F);
    }

    // A start value above 7 bits is cut to 7, never used as a wider index.
    const uint8_t zero = 0;
    EXPECT_EQ(UpdateCRC7(0xFF, &zero, 1), UpdateCRC7(0x7F, &zero, 1));
    // A null pointer or a count of zero or less leaves the running value as it was.
    EXPECT_EQ(UpdateCRC7(0x25, nullptr, 4), 0x25);
    EXPECT_EQ(UpdateCRC7(0x25, &zero, 0), 0x25);
    EXPECT_EQ(UpdateCRC7(0x25, &zero, -1), 0x25);
}
