/*
 * Checks the MD5 code against published digests, against itself and against the md5sum tool. The
 * one-shot helper gives a reference digest, and the same bytes fed through Init, Update and Final
 * in many piece sizes must give it again. Other tests look into the context record, run the block
 * transform alone and digest wide text. Test data comes from seeded generators, so a failing size
 * or cut can be repeated.
 */
#include "core/digest/MD5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"
#include "core/text/HexText.h"
#include "testing/RunTool.h"

namespace {

// A letterCase of 1 gives upper-case digits; the suite below checks that several other values give
// lower case.
std::string Hex(const std::string& bytes, int letterCase = 2)
{
    std::string out;
    MD5ToHexString(Data(bytes), bytes.size(), letterCase, out);
    return out;
}

// 16 digest bytes become 32 lower-case digits, the form the expected strings use.
std::string HexOfDigest(const uint8_t* pDigest)
{
    std::string out;
    BytesToHexString(pDigest, 16, 2, out);
    return out;
}

// The same size and seed give the same bytes on every run, as the standard fixes the mt19937
// sequence.
std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& ch : bytes)
        ch = static_cast<char>(generator());
    return bytes;
}

// Digest of the bytes fed in the given piece sizes (the rest in one piece).
std::string HexInPieces(const std::string& bytes, const std::vector<size_t>& pieces)
{
    SMD5Context context;
    MD5Init(context);
    size_t offset = 0;
    for (size_t piece : pieces) {
        // A piece may reach past the end and is cut to what is left, so callers can pass sizes
        // that add up to more than the text.
        piece = std::min(piece, bytes.size() - offset);
        // Update returns how many bytes wait in the unfinished block. With pieces of 100 and 30,
        // the first call gives 100 % 64 = 36 and the second 130 % 64 = 2.
        EXPECT_EQ(MD5Update(context, Data(bytes) + offset, piece), (offset + piece) % 64);
        offset += piece;
    }
    // Takes the rest, which may be no bytes at all. Its return value is not checked here.
    MD5Update(context, Data(bytes) + offset, bytes.size() - offset);
    uint8_t aDigest[16];
    MD5Final(context, aDigest);
    return HexOfDigest(aDigest);
}

} // namespace

TEST(MD5, GivesTheRFC1321Suite)
{
    const struct {
        const char* message;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& entry : suite) {
        const std::string lower = entry.digest;
        std::string upper = lower;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
        EXPECT_EQ(Hex(entry.message, 1), upper) << entry.message;
        // Only 1 selects upper case; 0, 3 and -1 must act like 2.
        for (int letterCase : {2, 0, 3, -1})
            EXPECT_EQ(Hex(entry.message, letterCase), lower) << entry.message << " case " << letterCase;
    }
}

TEST(MD5, PadsAtEveryBlockBoundary)
{
    // Digests of n letters "a": 55 bytes take one block, 56 and 64 need a
    // second one for the padding and the bit count.
    const struct {
        // The padding needs one byte and the bit count eight, so 55 is the longest tail that still
        // fits a 64-byte block. 119 and 120 test the same edge one block later, being 64 + 55 and
        // 64 + 56.
        size_t size;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},   {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},   {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},   {65, "c743a45e0d2e6a95cb859adae0248435"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},  {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
        {128, "e510683b3f5ffe4093d021808bc6ff70"},  {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(std::string(c.size, 'a')), c.digest) << c.size;
}

// Feeds random texts of 0 to 200 bytes in one, two or three pieces and byte by byte; the digest
// must not depend on the split.
TEST(MD5, AgreesWhenFedInPiecesAtEveryOffset)
{
    for (size_t size = 0; size <= 200; ++size) {
        const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
        const std::string whole = Hex(bytes);
        // Cuts at 0 and at size also cover an empty update before or after the whole text.
        for (size_t cut = 0; cut <= size; ++cut)
            ASSERT_EQ(HexInPieces(bytes, {cut}), whole) << size << " cut at " << cut;
        // Two cuts, for sizes where a piece can fill a block exactly.
        if (size == 130) {
            // 130 bytes are two blocks and 2 bytes. The pairs include 64 + 64, where both pieces
            // fill a block exactly, and 10 + 54, where the second completes a block the first
            // began.
            for (size_t first = 0; first <= size; ++first)
                for (size_t second = 0; first + second <= size; ++second)
                    ASSERT_EQ(HexInPieces(bytes, {first, second}), whole) << first << "+" << second;
        }
        ASSERT_EQ(HexInPieces(bytes, std::vector<size_t>(size, 1)), whole) << size << " byte by byte";
    }
}

TEST(MD5, KeepsTheStateRecord)
{
    SMD5Context context;
    // Recognisable fill bytes, so that a write by Init to either array would show.
    std::fill(std::begin(context.aBuffer), std::end(context.aBuffer), uint8_t{0x5A});
    std::fill(std::begin(context.aDigest), std::end(context.aDigest), uint8_t{0xA5});
    MD5Init(context);
    EXPECT_EQ(context.aBitCount[0], 0u);
    EXPECT_EQ(context.aBitCount[1], 0u);
    EXPECT_EQ(context.aChaining[0], 0x67452301u);
    EXPECT_EQ(context.aChaining[1], 0xEFCDAB89u);
    EXPECT_EQ(context.aChaining[2], 0x98BADCFEu);
    EXPECT_EQ(context.aChaining[3], 0x10325476u);
    // Init leaves the buffer and the digest copy alone.
    EXPECT_EQ(context.aBuffer[63], 0x5A);
    EXPECT_EQ(context.aDigest[15], 0xA5);

    const std::string bytes = "message digest";
    // All 14 bytes stay buffered because no block is full, and the low word counts 14 * 8 = 112
    // bits.
    EXPECT_EQ(MD5Update(context, Data(bytes), bytes.size()), bytes.size());
    EXPECT_EQ(context.aBitCount[0], bytes.size() * 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.aBuffer), bytes.size()), bytes);

    uint8_t aDigest[16];
    MD5Final(context, aDigest);
    EXPECT_EQ(HexOfDigest(aDigest), "f96b697d7cb7938d525a2f31aaf161d0");
    // Final leaves the digest in the context as well as in the caller's array.
    EXPECT_EQ(HexOfDigest(context.aDigest), "f96b697d7cb7938d525a2f31aaf161d0");

    // The bit count carries into its high word.
    MD5Init(context);
    // This is 2^32 - 512. The 64 bytes below add 512 bits, so the low word wraps to 0 and the high
    // word becomes 1.
    context.aBitCount[0] = 0xFFFFFE00u;
    EXPECT_EQ(MD5Update(context, Data(std::string(64, 'x')), 64), 0u);
    EXPECT_EQ(context.aBitCount[0], 0u);
    EXPECT_EQ(context.aBitCount[1], 1u);

    // Nothing to add is no change, also without bytes.
    MD5Init(context);
    EXPECT_EQ(MD5Update(context, nullptr, 0), 0u);
    // A null output is accepted; the digest is then read from the context alone.
    MD5Final(context, nullptr);
    EXPECT_EQ(HexOfDigest(context.aDigest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, TransformsOneBlockOfWords)
{
    // The padded empty message is one block: 0x80, then zeros.
    uint32_t aWords[16] = {0x80};
    uint32_t aChaining[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    // Words are little-endian: 0x80 is the first padding byte, and the result 0xd98c1dd4 stands
    // for the bytes d4 1d 8c d9 that open the empty message's digest.
    MD5Transform(aWords, aChaining);
    EXPECT_EQ(aChaining[0], 0xd98c1dd4u);
    EXPECT_EQ(aChaining[1], 0x04b2008fu);
    EXPECT_EQ(aChaining[2], 0x980980e9u);
    EXPECT_EQ(aChaining[3], 0x7e42f8ecu);
}

TEST(MD5, DigestsTheUTF8OfWideText)
{
    std::string hex;
    MD5HexOfWideText(L"Gr\u00fc\u00dfe", 2, hex);
    EXPECT_EQ(hex, "49c5f675b49037b6044b803ac9d1a6d7");
    // The literal is split before the e, which would otherwise be read as another digit of the
    // \x9f escape.
    EXPECT_EQ(hex, Hex("Gr\xc3\xbc\xc3\x9f" "e"));
    MD5HexOfWideText(L"\u20ac", 1, hex);
    EXPECT_EQ(hex, "BCA53FDE466A76B7BEE3E18997E94A7A");
    MD5HexOfWideText(L"", 2, hex);
    EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");

    std::wstring wide;
    MD5OfWideText(L"\u20ac", 1, wide);
    EXPECT_EQ(wide, L"BCA53FDE466A76B7BEE3E18997E94A7A");
    MD5OfWideText(L"abc", 2, wide);
    EXPECT_EQ(wide, L"900150983cd24fb0d6963f7d28e17f72");
}

TEST(Interop_md5sum, EqualsMd5sumOnRandomFiles)
{
    REQUIRE_TOOL("md5sum");
    // Sizes on both sides of the padding and block edges, one byte past 64 full blocks, and one of
    // several megabytes.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 4097, 3 * 1024 * 1024 + 5};
    std::mt19937 generator(1321);
    for (size_t size : sizes) {
        const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size) + 7);
        const SToolResult result = RunTool("md5sum", bytes);
        ASSERT_EQ(result.exitCode, 0);
        ASSERT_GE(result.output.size(), 32u);
        // md5sum prints the 32 digits first and the input's name after them.
        const std::string expected = result.output.substr(0, 32);
        EXPECT_EQ(Hex(bytes), expected) << size;

        // Also in seeded random pieces, most of them not block-sized.
        std::vector<size_t> pieces;
        for (size_t total = 0; total < size;) {
            // Pieces of 0 to 299 bytes, so empty updates occur too. The last one may overshoot
            // size, which HexInPieces cuts back.
            const size_t piece = generator() % 300;
            pieces.push_back(piece);
            total += piece;
        }
        EXPECT_EQ(HexInPieces(bytes, pieces), expected) << size << " in pieces";
    }
}
