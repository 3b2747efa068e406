/*
 * Tests the parsers for numbers that arrive as text from a peer, and the decryption of a peer's
 * RSA text. Tables of edge cases come first; then a second, simpler implementation of the
 * acceptance rules judges thousands of random texts, and the real parsers must agree with it on
 * the verdict and on the values. Throughout, outputs are preset to marker values, because a
 * refused text must leave them untouched.
 */
#include "security/securesession/PeerNumbers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "security/securesession/RSAText.h"
#include "security/tests/RSATestKey.h"

namespace {

TEST(PeerNumbersTest, ParsesAPeersPublicKeyText)
{
    const std::string modulus = kModulus309;
    struct SCase {
        std::string text;
        bool bAccepted;
    };
    // The lower bound on the modulus counts digits without leading zeros, so "00001234567" has 7
    // and is refused. An exponent must be odd and from 3 to 4294967295; 4294967297 is there
    // because it would wrap to 1 in 32 bits. The zero bytes are added as separate strings, since a
    // literal converted to std::string would end at the first one.
    const SCase cases[] = {
        {modulus + " 65537" + std::string(1, '\0'), true},
        {modulus + " 65537", true},
        {modulus + " 65537" + std::string(1, '\0') + "junk", true},
        {modulus + " 3", true},
        {modulus + " 4294967295", true},
        {modulus + " 000065537", true},
        {"12345678 65537", true},
        {"1234567 65537", false},
        {"00001234567 65537", false},
        {std::string(1234, '9') + " 65537", true},
        {std::string(1235, '9') + " 65537", false},
        {modulus + " 65536", false},
        {modulus + " 1", false},
        {modulus + " 0", false},
        {modulus + " 4294967297", false},
        {modulus + " 65537 ", false},
        {modulus + "  65537", false},
        {modulus + " ", false},
        {modulus, false},
        {" 65537", false},
        {modulus + "x 65537", false},
        {"-" + modulus + " 65537", false},
        {modulus + " -65537", false},
        {"", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        SRSAKey key;
        // A one-digit modulus can never be the result of an accepted text, which needs at least 8
        // digits, so a 7 afterwards proves that nothing was stored.
        key.modulus = BigInt(7u);
        EXPECT_EQ(ParseRSAPublicKeyText(c.text.data(), c.text.size(), key), c.bAccepted);
        if (c.bAccepted)
            EXPECT_GE(key.modulus.GetDigitCount(), 8u);
        else
            EXPECT_EQ(key.modulus.ToString(), "7");
    }
    SRSAKey key;
    const std::string text = modulus + " 65537";
    ASSERT_TRUE(ParseRSAPublicKeyText(text.data(), text.size(), key));
    EXPECT_EQ(key.modulus.ToString(), modulus);
    EXPECT_EQ(key.exponent.ToString(), "65537");
    // A null pointer with size 0 must be refused like the empty text.
    EXPECT_FALSE(ParseRSAPublicKeyText(nullptr, 0, key));
}

TEST(PeerNumbersTest, ParsesKeystreamParameters)
{
    struct SCase {
        std::string text;
        bool bAccepted;
    };
    // The length runs from 1 to 1024, the modulus starts at 2 and the seed may be 0, so "1 0 2"
    // holds the smallest accepted values. Seed and modulus may have 64 digits each, but not 65.
    // Exactly one space separates the numbers and none may follow.
    const SCase cases[] = {
        {"1024 5000 131073", true},
        {"1 0 2", true},
        {"0001 5000 131073", true},
        {"1025 5000 131073", false},
        {"0 5000 131073", false},
        {"-1 5000 131073", false},
        {"99999 5000 131073", false},
        {"1024 5000 1", false},
        {"1024 5000 0", false},
        {"1024  5000 131073", false},
        {"1024 5000 131073 ", false},
        {"1024 5000", false},
        {"1024", false},
        {"", false},
        {"1024 -5000 131073", false},
        {"1024 5000 13a073", false},
        {"1024 " + std::string(64, '7') + " " + std::string(64, '9'), true},
        {"1024 " + std::string(65, '7') + " 131073", false},
        {"1024 5000 " + std::string(65, '9'), false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted text can give -5, so any write to the length shows.
        int32_t length = -5;
        BigInt seed(1u), modulus(1u);
        EXPECT_EQ(ParseKeystreamParameters(c.text, length, seed, modulus), c.bAccepted);
        if (!c.bAccepted) {
            EXPECT_EQ(length, -5);
            EXPECT_EQ(seed.ToString(), "1");
            EXPECT_EQ(modulus.ToString(), "1");
        }
    }
    int32_t length = 0;
    BigInt seed, modulus;
    ASSERT_TRUE(ParseKeystreamParameters("1024 5000 131073", length, seed, modulus));
    EXPECT_EQ(length, 1024);
    EXPECT_EQ(seed.ToString(), "5000");
    EXPECT_EQ(modulus.ToString(), "131073");
}

// The acceptance rules, written from the texts' description: a key request
// "<modulus> <exponent>" up to its first zero byte, and a key confirmation
// "<length> <seed> <modulus>".
bool AllDigits(const std::string& text)
{
    // The test for empty is needed because find_first_not_of also returns npos on an empty string,
    // which would then count as a number.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string Significant(const std::string& digits)
{
    // The parsed numbers are compared through ToString, which prints no leading zeros, so
    // "000065537" must become "65537" here. A text of zeros only becomes "0", not an empty string.
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// The outputs are meaningful only when this returns true: they are already set when the exponent's
// range is checked.
bool PublicKeyTextIsValid(std::string text, std::string& modulus, uint64_t& exponent)
{
    // Without a zero byte find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    // Only the first space splits the text. A second one stays in the exponent part, where
    // AllDigits refuses it.
    const size_t space = text.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string n = text.substr(0, space);
    const std::string e = text.substr(space + 1);
    // The upper bound counts the digits as sent, leading zeros included, while the lower bound
    // counts the significant ones.
    if (!AllDigits(n) || n.size() > kMaxPeerModulusDigits || Significant(n).size() < kMinPeerModulusDigits ||
        !AllDigits(e) || Significant(e).size() > 10)
        return false;
    // At most 10 significant digits are left, at most 9999999999, so stoull cannot overflow.
    exponent = std::stoull(Significant(e));
    modulus = Significant(n);
    return exponent >= 3 && exponent <= 0xFFFFFFFFu && exponent % 2 == 1;
}

// As above, the outputs count only on true; seed and modulus are overwritten even for a refused
// text.
bool KeystreamTextIsValid(const std::string& text, int32_t& length, std::string& seed, std::string& modulus)
{
    const size_t first = text.find(' ');
    // When the first space is missing, npos is passed on, so one check covers both missing spaces.
    // In "1024 5000 131073" the spaces are at 4 and 9, which gives the seed 4 characters from
    // position 5.
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos)
        return false;
    const std::string k = text.substr(0, first);
    seed = text.substr(first + 1, second - first - 1);
    modulus = text.substr(second + 1);
    if (!AllDigits(k) || k.size() > 4 || !AllDigits(seed) || seed.size() > kMaxKeystreamNumberDigits ||
        !AllDigits(modulus) || modulus.size() > kMaxKeystreamNumberDigits)
        return false;
    // Four digits at most, so stoi gets no more than 9999.
    length = std::stoi(k);
    seed = Significant(seed);
    modulus = Significant(modulus);
    // Comparing with "0" and "1" works for "001" too, because the leading zeros are already gone.
    return length >= 1 && length <= kMaxKeystreamLength && modulus != "0" && modulus != "1";
}

// Random peer texts, most of them near the accepted forms: every one is
// accepted exactly when the rules above accept it, with the numbers it
// carries, and a refused one leaves the outputs as they were.
TEST(PeerNumbersTest, RandomPeerTextsAreAcceptedExactlyByTheRules)
{
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937_64 random(4242);
    auto digits = [&](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text.push_back(static_cast<char>('0' + random() % 10));
        return text;
    };
    // Makes zero to two random edits: replace, erase or insert one character. The text may
    // therefore come back unchanged.
    auto damage = [&](std::string text) {
        static const char alphabet[] = "0123456789 \0-+a\xff";
        // In the index below, sizeof - 1 drops the literal's closing zero but keeps the zero byte
        // inside the alphabet, which strlen would stop at.
        for (int n = static_cast<int>(random() % 3); n > 0 && !text.empty(); --n) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = alphabet[random() % (sizeof(alphabet) - 1)]; break;
            case 1: text.erase(at, 1); break;
            default: text.insert(at, 1, alphabet[random() % (sizeof(alphabet) - 1)]);
            }
        }
        return text;
    };
    // Half of the numbers take a length from the edges, which sit around limits such as 7 and 8,
    // 10 and 11, 64 and 65, or 1234 and 1235. Only the other half obeys maxCount, so number(6) can
    // still return 1235 digits. maxCount must not be 0, as it is used as a divisor.
    auto number = [&](size_t maxCount) {
        static const size_t edges[] = {0, 1, 4, 7, 8, 9, 10, 11, 63, 64, 65, 1233, 1234, 1235};
        size_t count = random() % 2 ? edges[random() % (sizeof(edges) / sizeof(edges[0]))] : random() % maxCount;
        std::string text = (random() % 5 == 0 ? std::string(random() % 3, '0') : std::string()) + digits(count);
        return text;
    };
    // Index 0 counts key requests, index 1 key confirmations.
    int accepted[2] = {0, 0};
    int refused[2] = {0, 0};
    for (int i = 0; i < 4000; ++i) {
        // Key requests.
        std::string request = number(1300) + " " + number(12) + (random() % 3 ? std::string(1, '\0') + "x" : "");
        if (random() % 2)
            request = damage(request);
        std::string modulus;
        uint64_t exponent = 0;
        const bool bKeyValid = PublicKeyTextIsValid(request, modulus, exponent);
        SRSAKey key{BigInt(77u), BigInt(5u)};
        ASSERT_EQ(ParseRSAPublicKeyText(request.data(), request.size(), key), bKeyValid) << request;
        EXPECT_EQ(key.modulus.ToString(), bKeyValid ? modulus : "77") << request;
        EXPECT_EQ(key.exponent.ToString(), bKeyValid ? std::to_string(exponent) : "5") << request;
        (bKeyValid ? accepted : refused)[0] += 1;

        // Key confirmations.
        std::string plain = number(6) + " " + number(70) + " " + number(70);
        if (random() % 2)
            plain = damage(plain);
        int32_t expectedLength = 0;
        std::string seedText, modulusText;
        const bool bPlainValid = KeystreamTextIsValid(plain, expectedLength, seedText, modulusText);
        int32_t length = -5;
        BigInt seed(11u), keystreamModulus(13u);
        ASSERT_EQ(ParseKeystreamParameters(plain, length, seed, keystreamModulus), bPlainValid) << plain;
        EXPECT_EQ(length, bPlainValid ? expectedLength : -5) << plain;
        EXPECT_EQ(seed.ToString(), bPlainValid ? seedText : "11") << plain;
        EXPECT_EQ(keystreamModulus.ToString(), bPlainValid ? modulusText : "13") << plain;
        (bPlainValid ? accepted : refused)[1] += 1;
    }
    // Both outcomes were met often for both texts.
    for (int k = 0; k < 2; ++k) {
        // Guards the generator: if nearly all texts fell on one side, the comparison would prove
        // little.
        EXPECT_GT(accepted[k], 200) << k;
        EXPECT_GT(refused[k], 200) << k;
    }
}

// Encrypted texts from a peer decrypt to what was encrypted; bytes that are
// not such a text are refused and leave the plain text alone.
TEST(PeerNumbersTest, PeerCiphertextsDecryptOrAreRefused)
{
    const SRSAKeyPair pair = FixedKeyPair();
    std::mt19937_64 random(99);
    for (int i = 0; i < 60; ++i) {
        std::string message;
        // Messages have 0 to 49 bytes, which stays below the limit of 64 given to the decryption.
        for (size_t j = random() % 50; j > 0; --j)
            message.push_back(static_cast<char>(1 + random() % 255));
        const std::string encrypted = EncryptRSAText(message, pair.publicKey);
        std::string plain = "kept";
        ASSERT_TRUE(TryDecryptRSAText(encrypted.data(), encrypted.size(), pair, 64, plain)) << encrypted;
        EXPECT_EQ(plain, message);

        // Random bytes with a non-digit before the last space are no text.
        std::string bytes;
        for (size_t j = 1 + random() % 300; j > 0; --j)
            bytes.push_back(static_cast<char>(random()));
        // The space matters as much as the x: bytes without any space hold no complete piece and
        // would be accepted as an empty text.
        bytes += "x ";
        plain = "kept";
        EXPECT_FALSE(TryDecryptRSAText(bytes.data(), bytes.size(), pair, 64, plain));
        EXPECT_EQ(plain, "kept");
        // A piece that is not below the modulus.
        const std::string large = std::string(kModulus309) + "0 ";
        // The appended 0 makes the piece ten times the modulus.
        EXPECT_FALSE(TryDecryptRSAText(large.data(), large.size(), pair, 64, plain));
        EXPECT_EQ(plain, "kept");
    }
}

} // namespace
