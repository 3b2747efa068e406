/*
 * Converts bytes to hexadecimal text and back, and reads single digits and numbers from such text.
 * The first tests pin exact results for narrow and wide forms, odd lengths and characters that are
 * no digits. The interop tests then run the same samples through the xxd program in both
 * directions, so an error made equally by the writer and the reader would still show.
 */
#include "core/text/HexText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"
#include "testing/RunTool.h"

namespace {

std::string HexOf(const std::string& bytes, int letterCase)
{
    std::string text;
    BytesToHexString(Data(bytes), bytes.size(), letterCase, text);
    return text;
}

// Sizes the result for whole pairs, as two digits make one byte, and checks that the reader
// reports that same count.
std::string BytesOf(const std::string& text)
{
    std::string bytes(text.size() / 2, '\0');
    EXPECT_EQ(HexTextToBytes(text.data(), text.size(), reinterpret_cast<uint8_t*>(bytes.data())), bytes.size());
    return bytes;
}

} // namespace

TEST(HexText, BytesToHex)
{
    const uint8_t bytes[] = {0x0A, 0xFF};
    // Four digits and a terminator fill the array exactly.
    char out[5] = "----";
    BytesToHex(bytes, 2, 1, out);
    EXPECT_STREQ(out, "0AFF");
    // Letter case 1 gives capitals; 2 here and 0 further down both give small letters.
    BytesToHex(bytes, 2, 2, out);
    EXPECT_STREQ(out, "0aff");
    // Reversal works on whole bytes: 0A FF becomes FF 0A, with the two digits of each byte kept in
    // order.
    BytesToHexReversed(bytes, 2, 1, out);
    EXPECT_STREQ(out, "FF0A");
    BytesToHex(bytes, 0, 1, out);
    EXPECT_STREQ(out, "FF0A");  // nothing written, not even a terminator

    std::string text = "old";
    BytesToHexString(bytes, 2, 0, text);
    EXPECT_EQ(text, "0aff");
    BytesToHexStringReversed(bytes, 2, 1, text);
    EXPECT_EQ(text, "FF0A");
    // Unlike the buffer form, which leaves its output alone for no bytes, the string form clears
    // the old text.
    BytesToHexString(bytes, 0, 1, text);
    EXPECT_EQ(text, "");
}

TEST(HexText, DigitValues)
{
    EXPECT_EQ(NibbleToHexChar(0), '0');
    EXPECT_EQ(NibbleToHexChar(9), '9');
    EXPECT_EQ(NibbleToHexChar(10), 'A');
    EXPECT_EQ(NibbleToHexChar(15), 'F');
    EXPECT_EQ(NibbleToHexChar(16), '\0');
    EXPECT_EQ(NibbleToHexChar(-1), '\0');

    const std::string digits = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(HexDigitValue(digits[i]), i);
        EXPECT_EQ(HexDigitValue(static_cast<char>(tolower(digits[i]))), i);
        EXPECT_EQ(HexDigitValueW(static_cast<wchar_t>(digits[i])), i);
    }
    // Mostly the direct neighbours of the digit ranges: "/" and ":" around 0 to 9, "@" and "G"
    // around A to F, "`" and "g" around a to f. The last one is "A" with its high bit set.
    for (char ch : {'g', 'G', ' ', '/', ':', '@', '`', '\0', '\xc1'})
        EXPECT_EQ(HexDigitValue(ch), -1) << int(ch);
    EXPECT_EQ(HexDigitValueW(static_cast<wchar_t>(0x141)), -1);  // low byte is 'A'
    EXPECT_EQ(HexDigitValueW(static_cast<wchar_t>(0xFF10)), -1);  // full-width digit

    EXPECT_EQ(HexByteValue("4f"), 0x4F);
    EXPECT_EQ(HexByteValue("G1"), -1);
    EXPECT_EQ(HexByteValue("1G"), -1);
    EXPECT_EQ(HexByteValueW(L"fF"), 0xFF);
    // The second character is not read after a first that is no digit.
    std::unique_ptr<char[]> empty(new char[1]{'\0'});
    EXPECT_EQ(HexByteValue(empty.get()), -1);
}

TEST(HexText, HexTextToInt)
{
    struct Case {
        const char* text;
        size_t maxLength;
        // Reading stops at the terminator or the maximum length, and a bad digit met before that
        // gives -1. So "1aF" with length 2 gives 0x1A, and "1aFz" with length 3 never reaches the
        // "z". Only the low 32 bits are kept: nine digits lose their first one.
        int64_t value;
    } cases[] = {
        {"1aF", 10, 431},        {"12G4", 10, -1},      {"", 10, 0},
        {"1aF", 2, 0x1A},        {"1aFz", 3, 431},      {"ffffffff", 8, 0xFFFFFFFFLL},
        {"123456789", 20, 0x23456789}, {"7", 0, 0},      {"-1", 5, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HexTextToInt(c.text, c.maxLength), c.value) << c.text;
        const std::string narrow = c.text;
        const std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_EQ(HexTextToIntW(wide.c_str(), c.maxLength), c.value) << c.text;
    }
    EXPECT_EQ(HexTextToInt(nullptr, 4), 0);
}

TEST(HexText, HexTextToBytes)
{
    uint8_t out[4] = {0, 0, 0, 0};
    // Seven characters hold three pairs, and the odd last one is dropped. A pair that is not
    // hexadecimal still takes its place in the output, as 0xFF.
    EXPECT_EQ(HexTextToBytes("0aFFzz1", 7, out), 3u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);  // "zz"
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(HexTextToBytesReversed("0102a0", 6, out), 3u);
    EXPECT_EQ(out[0], 0xA0);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0x01);
    EXPECT_EQ(HexTextToBytes("1", 1, out), 0u);
    EXPECT_EQ(HexTextToBytes("", 0, nullptr), 0u);
}

namespace {

const std::vector<std::string>& HexSamples()
{
    // The sample with a zero byte needs its length spelled out, or the string would end before its
    // first byte.
    static const std::vector<std::string> samples = {
        "", "\x01", "Hello, xxd!", std::string("\x00\xff\x10\xab", 4), AllByteValues(),
    };
    return samples;
}

std::string WithoutNewlines(std::string text)
{
    // The plain output of xxd is broken into lines, while the converter writes one unbroken run.
    std::erase(text, '\n');
    return text;
}

} // namespace

TEST(Interop_xxd, HexMatchesTheXxdProgram)
{
    REQUIRE_TOOL("xxd");
    for (const std::string& bytes : HexSamples()) {
        const SToolResult lower = RunTool("xxd -p", bytes);
        ASSERT_EQ(lower.exitCode, 0);
        EXPECT_EQ(HexOf(bytes, 0), WithoutNewlines(lower.output));
        const SToolResult upper = RunTool("xxd -p -u", bytes);
        ASSERT_EQ(upper.exitCode, 0);
        EXPECT_EQ(HexOf(bytes, 1), WithoutNewlines(upper.output));
    }
}

TEST(Interop_xxd, EachSideReadsTheOthersHex)
{
    REQUIRE_TOOL("xxd");
    for (const std::string& bytes : HexSamples()) {
        for (int letterCase : {0, 1}) {
            // The program accepts both letter cases, so each must lead back to the same bytes.
            const SToolResult reverted = RunTool("xxd -r -p", HexOf(bytes, letterCase));
            ASSERT_EQ(reverted.exitCode, 0);
            EXPECT_EQ(reverted.output, bytes);
        }
        const SToolResult upper = RunTool("xxd -p -u", bytes);
        ASSERT_EQ(upper.exitCode, 0);
        EXPECT_EQ(BytesOf(WithoutNewlines(upper.output)), bytes);
    }
}
