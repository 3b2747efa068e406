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
    EXPECT_FALSE(ParseRSAPublicKeyText(nullptr, 0, key));
}

TEST(PeerNumbersTest, ParsesKeystreamParameters)
{
    struct SCase {
        std::string text;
        bool bAccepted;
    };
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

TEST(PeerNumbersTest, RandomPeerBytesNeverEndTheProcess)
{
    const SRSAKeyPair pair = FixedKeyPair();
    std::mt19937_64 random(4242);
    const char alphabet[] = "0123456789 \0-+a";
    for (int i = 0; i < 300; ++i) {
        std::string text;
        const size_t length = random() % 400;
        for (size_t j = 0; j < length; ++j)
            text.push_back(i % 2 ? alphabet[random() % (sizeof(alphabet) - 1)] : static_cast<char>(random()));
        SRSAKey key;
        ParseRSAPublicKeyText(text.data(), text.size(), key);
        int32_t keyLength = 0;
        BigInt seed, modulus;
        ParseKeystreamParameters(text, keyLength, seed, modulus);
        std::string plain;
        TryDecryptRSAText(text.data(), text.size(), pair, 64, plain);
    }
}

} // namespace
