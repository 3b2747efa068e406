/*
 * Tests the text layer over RSA: bytes become a decimal number, long texts are cut into chunks
 * that stay below the modulus, and each encrypted chunk is written as a number followed by a
 * space. Decryption comes in two forms that are checked on similar bad input: TryDecryptRSAText
 * returns false and keeps the output, while DecryptRSAText ends the process.
 */
#include "security/securesession/RSAText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "security/tests/RSATestKey.h"

namespace {

// Each encrypted number ends with one space, so this count is the number of chunks. The comparison
// adds 0 or 1.
size_t CountSpaces(const std::string& text)
{
    size_t count = 0;
    for (char ch : text)
        count += ch == ' ';
    return count;
}

TEST(RSATextTest, EncodesBytesAsDigitTriples)
{
    const uint8_t ab[] = {65, 66};
    // Each byte takes three digits, here 065 and 066, and the digits stand in reverse behind a
    // leading 1: 065066 backwards is 660560.
    EXPECT_EQ(EncodeTextAsNumber(ab, 2).ToString(), "1660560");
    EXPECT_EQ(DecodeNumberAsText(BigInt("1660560")), "AB");
    // Leading zero bytes survive behind the leading 1.
    const std::string bytes = AllByteValues(256);
    const BigInt number = EncodeTextAsNumber(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(number.GetDigitCount(), 3u * 256 + 1);
    EXPECT_EQ(DecodeNumberAsText(number), bytes);
    // Empty input still yields the leading 1, so it differs from the number 0.
    EXPECT_EQ(EncodeTextAsNumber(nullptr, 0).ToString(), "1");
}

TEST(RSATextTest, CutsTextIntoChunksBelowTheModulus)
{
    const SRSAKeyPair pair = FixedKeyPair();
    // The lengths below depend on this size. A chunk of 102 bytes gives 3 * 102 + 1 = 307 digits,
    // fewer than 309, while 103 bytes would give 310.
    ASSERT_EQ(pair.publicKey.modulus.GetDigitCount(), 309u);
    struct SCase {
        size_t length;
        size_t numbers;
    };
    // The lengths sit on both sides of multiples of 102: 204 bytes fill two chunks and 205 need a
    // third. An empty text encrypts to an empty string.
    const SCase cases[] = {{0, 0}, {1, 1}, {102, 1}, {103, 2}, {204, 2}, {205, 3}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text = AllByteValues(c.length);
        const std::string encrypted = EncryptRSAText(text, pair.publicKey);
        EXPECT_EQ(CountSpaces(encrypted), c.numbers);
        EXPECT_TRUE(encrypted.empty() || encrypted.back() == ' ');
        EXPECT_EQ(DecryptRSAText(encrypted, pair), text);
        std::string plain = "untouched";
        EXPECT_TRUE(TryDecryptRSAText(encrypted.data(), encrypted.size(), pair, 1024, plain));
        EXPECT_EQ(plain, text);
    }
    // Only pieces that end at a space count.
    const std::string first = EncryptRSAText("first", pair.publicKey);
    const std::string second = EncryptRSAText("second", pair.publicKey);
    // Dropping the last character removes the space that would complete the second piece.
    const std::string both = first + second.substr(0, second.size() - 1);
    EXPECT_EQ(DecryptRSAText(both, pair), "first");
}

TEST(RSATextTest, ShortKeysRoundTripEveryByte)
{
    const SRSAKeyPair pair = GenerateRSAKeyPair(64);
    EXPECT_EQ(pair.publicKey.exponent.ToString(), "65537");
    EXPECT_EQ(pair.publicKey.modulus, pair.privateKey.modulus);
    // Keys below 8 digits are a fatal error in the encryption, so the test stops here first.
    ASSERT_GE(pair.publicKey.modulus.GetDigitCount(), 8u);
    // 300 bytes cover all 256 values and then 0 to 43 again.
    const std::string text = AllByteValues(300);
    const std::string encrypted = EncryptRSAText(text, pair.publicKey);
    EXPECT_EQ(DecryptRSAText(encrypted, pair), text);
}

TEST(RSATextTest, PeerTextThatIsNotAnEncryptionFails)
{
    const SRSAKeyPair pair = FixedKeyPair();
    const std::string good = EncryptRSAText("1024 5000 131073", pair.publicKey);
    const std::string modulusPiece = std::string(kModulus309) + " ";
    const char* bad[] = {
        "12a ",                  // not a number
        " ",                     // empty piece
        "-5 ",                   // a sign
        "0 ",                    // decrypts to a number without the leading 1
        "12345 ",                // decrypts to noise
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string plain = "untouched";
        EXPECT_FALSE(TryDecryptRSAText(text, std::strlen(text), pair, 1024, plain));
        EXPECT_EQ(plain, "untouched");
    }
    std::string plain;
    // The modulus itself is the smallest number that is too large for a piece.
    EXPECT_FALSE(TryDecryptRSAText(modulusPiece.data(), modulusPiece.size(), pair, 1024, plain));
    const std::string tooLong = "1" + modulusPiece;
    EXPECT_FALSE(TryDecryptRSAText(tooLong.data(), tooLong.size(), pair, 1024, plain));
    // The plain text is bounded.
    EXPECT_FALSE(TryDecryptRSAText(good.data(), good.size(), pair, 15, plain));
    // The text has 16 characters, so a limit of 16 is just enough and 15, tried above, is not.
    EXPECT_TRUE(TryDecryptRSAText(good.data(), good.size(), pair, 16, plain));
    EXPECT_EQ(plain, "1024 5000 131073");
    // Cut short, the piece loses its space and is ignored; a piece that
    // loses digits decrypts to noise.
    for (size_t length = 0; length < good.size(); ++length) {
        std::string part = "untouched";
        EXPECT_TRUE(TryDecryptRSAText(good.data(), length, pair, 16, part)) << length;
        EXPECT_EQ(part, "");
        const std::string shortened = good.substr(0, length) + " ";
        // Only at the last length does the added space restore the complete text, so only there
        // may decryption succeed. Length 0 leaves a lone space, an empty piece.
        EXPECT_EQ(TryDecryptRSAText(shortened.data(), shortened.size(), pair, 16, part), length + 1 == good.size())
            << length;
    }
}

using RSADeathTest = ::testing::Test;

TEST_F(RSADeathTest, ErrorsAreFatalWithTheirTexts)
{
    // In this style the child process runs the test binary afresh up to the checked statement,
    // instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SRSAKeyPair shortPair;
    // Seven digits, one short of the minimum. The size is checked in both directions, so the same
    // numbers serve as public and private key.
    shortPair.privateKey.modulus = BigInt(1234567u);
    shortPair.privateKey.exponent = BigInt(3u);
    shortPair.publicKey = shortPair.privateKey;
    EXPECT_EXIT(EncryptRSAText("x", shortPair.publicKey), testing::ExitedWithCode(1),
                "Error RSA01: Keys must be at least 8 digits long\\.");
    EXPECT_EXIT(DecryptRSAText("5 ", shortPair), testing::ExitedWithCode(1),
                "Error RSA01: Keys must be at least 8 digits long\\.");
    const SRSAKeyPair pair = FixedKeyPair();
    // TryDecryptRSAText refuses these same two texts with false; here they must end the process
    // with code 1 and the given message.
    EXPECT_EXIT(DecryptRSAText(std::string(kModulus309) + " ", pair), testing::ExitedWithCode(1),
                "Error RSA02: Chunk too large\\.");
    EXPECT_EXIT(DecryptRSAText("12a ", pair), testing::ExitedWithCode(1), "Error BIGINT04");
}

} // namespace
