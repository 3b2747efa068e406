/*
 * Checks the big-number arithmetic used for RSA against values known beforehand, against a plain
 * recursive Euclid kept here as a reference, and against the openssl command-line tool for
 * generated primes. Failing inputs end the process instead of returning an error, so the death
 * test runs each of them in a child process.
 */
#include "security/securesession/ModularArithmetic.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/RunTool.h"
#include "security/tests/RSATestKey.h"

namespace {

BigInt PowerOfTwo(int bits)
{
    BigInt value(1u);
    for (int i = 0; i < bits; ++i)
        value = value * BigInt(2u);
    return value;
}

// The recursion the iteration replaces, as a reference.
void RecursiveEuclid(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y)
{
    // The recursion ends here because gcd(a, 0) = a = a * 1 + 0 * 0; the coefficients are built
    // from this 1 and 0 on the way back.
    if (b.IsZero()) {
        g = a;
        x = BigInt(1u);
        y = BigInt(0u);
        return;
    }
    BigInt x1, y1;
    RecursiveEuclid(b, a % b, g, x1, y1);
    // With a % b = a - (a / b) * b, the inner result b * x1 + (a % b) * y1 = g rearranges to a *
    // y1 + b * (x1 - (a / b) * y1) = g. For 240 and 46 the inner call gives 2 and -9, so x = -9
    // and y = 2 - 5 * -9 = 47.
    x = y1;
    y = x1 - (a / b) * y1;
}

TEST(ModularArithmeticTest, PowersAndSquares)
{
    EXPECT_EQ(ModularPower(BigInt(4u), BigInt(13u), BigInt(497u)).ToString(), "445");
    EXPECT_EQ(ModularPower(BigInt(7u), BigInt(0u), BigInt(13u)).ToString(), "1");
    // 12345 squared is 152399025, which leaves 25.
    EXPECT_EQ(SquareModulo(BigInt(12345u), BigInt(1000u)).ToString(), "25");
    EXPECT_EQ(SquareModulo(BigInt(3u), BigInt(131072u)).ToString(), "9");
    // A 1024-bit round trip through the fixed pair.
    const SRSAKeyPair pair = FixedKeyPair();
    const BigInt message("123456789012345678901234567890");
    const BigInt encrypted = ModularPower(message, pair.publicKey.exponent, pair.publicKey.modulus);
    // The message comes back unchanged only because it is below the modulus: 30 digits against
    // 309.
    EXPECT_EQ(ModularPower(encrypted, pair.privateKey.exponent, pair.privateKey.modulus), message);
}

TEST(ModularArithmeticTest, ExtendedEuclidMatchesTheRecursion)
{
    const char* pairs[][2] = {{"240", "46"},  {"46", "240"}, {"65537", "3120"}, {"17", "0"},   {"0", "17"},
                              {"-240", "46"}, {"240", "-46"}, {"12", "12"},     {"1", "1"},     {"65537", kModulus309}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(pair[0]) + ", " + pair[1]);
        const BigInt a(pair[0]), b(pair[1]);
        BigInt g, x, y, rg, rx, ry;
        ExtendedEuclid(a, b, g, x, y);
        RecursiveEuclid(a, b, rg, rx, ry);
        EXPECT_EQ(g, rg);
        // Many pairs x, y satisfy a * x + b * y = g, so the identity alone would not pin down
        // which one is returned.
        EXPECT_EQ(x, rx);
        EXPECT_EQ(y, ry);
        EXPECT_EQ(a * x + b * y, g);
    }
    // Outputs may alias the inputs.
    BigInt a(240u), b(46u), y;
    // The gcd lands in a and x in b, so the inputs must not be read again once results are stored.
    // Check: 240 * -9 + 46 * 47 = 2.
    ExtendedEuclid(a, b, a, b, y);
    EXPECT_EQ(a.ToString(), "2");
    EXPECT_EQ(b.ToString(), "-9");
    EXPECT_EQ(y.ToString(), "47");
}

using ModularArithmeticDeathTest = ::testing::Test;

TEST_F(ModularArithmeticDeathTest, ErrorsAreFatalWithTheirTexts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GeneratePrime(1), testing::ExitedWithCode(1), "BN couldnt generate a prime");
    EXPECT_EXIT(ModularPower(BigInt(2u), BigInt("-1"), BigInt(7u)), testing::ExitedWithCode(1),
                "Error BIGINT14: Negative exponent not supported\\.");
    EXPECT_EXIT(SquareModulo(BigInt(2u), BigInt(0u)), testing::ExitedWithCode(1), "BN modular arithmetic failed");
}

TEST(Interop_openssl, GeneratedPrimesPassOpensslPrime)
{
    REQUIRE_TOOL("openssl");
    for (int bits : {32, 100, 256, 512}) {
        SCOPED_TRACE(bits);
        const BigInt p = GeneratePrime(bits);
        const BigInt q = GeneratePrime(bits);
        // Exactly that many bits.
        EXPECT_GE(p, PowerOfTwo(bits - 1));
        // For 32 bits the prime must lie from 2147483648 to 4294967295.
        EXPECT_LT(p, PowerOfTwo(bits));
        const SToolResult prime = RunTool("openssl prime " + p.ToString(), "");
        EXPECT_EQ(prime.exitCode, 0);
        // The search text cannot match a composite's answer, since " is not prime" does not
        // contain " is prime".
        EXPECT_NE(prime.output.find(" is prime"), std::string::npos) << prime.output;
        const SToolResult composite = RunTool("openssl prime " + (p * q).ToString(), "");
        EXPECT_NE(composite.output.find(" is not prime"), std::string::npos) << composite.output;
    }
}

} // namespace
