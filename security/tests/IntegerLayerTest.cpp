/*
 * Tests big-integer arithmetic on 16-bit limbs and the RSA power functions. Small values are
 * compared with 64-bit arithmetic, large ones with a stored result or OpenSSL, and misuse must end
 * the process with a message. CInt wraps an mpz_t so that a test can set it, pass it to the
 * functions and read it back. The RSA tests share one generated key, and the last one runs a
 * 4096-bit power on a separate thread and repeats it with mpz_powm on the test's own thread.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nettle/sha2.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/Thread.h"
#include "security/ciphers/IntegerLayer.h"
#include "security/ciphers/RSAPower.h"
#include "security/tests/CryptoTestBytes.h"

using namespace rsaint;

namespace {

// Owns one mpz_t from construction to destruction. Copying is deleted because two owners would
// clear the same limbs.
class CInt {
public:
    CInt() { mpz_init(m_value); }
    // Delegating to CInt() first means the mpz_t is initialised before Set stores into it.
    explicit CInt(int64_t value) : CInt() { Set(value); }
    explicit CInt(const Bytes& bytes) : CInt() { mpz_set_str_256_u(m_value, bytes.size(), bytes.data()); }
    ~CInt() { mpz_clear(m_value); }
    CInt(const CInt&) = delete;
    CInt& operator=(const CInt&) = delete;
    // Lets a CInt, even a temporary, be passed wherever an mpz function takes its pointer.
    operator mpz_ptr() { return m_value; }

    void Set(int64_t value)
    {
        // Negating in unsigned arithmetic keeps INT64_MIN defined, whose magnitude does not fit in
        // int64_t.
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        // mpz_set_ui is given 32 bits at a time, so the value is joined from halves: for
        // 0x123456789AB, high is 0x123, is shifted up by 32 bits, and 0x456789AB is added.
        CInt high;
        mpz_set_ui(high, static_cast<uint32_t>(magnitude >> 32));
        mpz_mul_2exp(high, high, 32);
        mpz_add_ui(m_value, high, static_cast<uint32_t>(magnitude));
        if (value < 0) {
            // The sign is made as 0 - magnitude. Set therefore leans on mpz_sub, mpz_mul_2exp and
            // mpz_add_ui, and a fault in one of them can show up in unrelated tests.
            CInt zero;
            mpz_sub(m_value, zero, m_value);
        }
    }

    // The value, for results that fit in 64 bits.
    int64_t Get()
    {
        uint64_t magnitude = 0;
        // Takes the highest limb first, 16 bits at a time. Testing i before the decrement lets the
        // unsigned index stop after limb 0, and zero, with no limbs, skips the loop.
        for (size_t i = mpz_size(m_value); i-- > 0;)
            magnitude = magnitude << 16 | mpz_getlimbn(m_value, static_cast<long>(i));
        return mpz_sgn(m_value) < 0 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }

    // Writes the magnitude with the most significant byte first, filled with zeros on the left, or
    // cut to the low bytes when length is too small.
    Bytes ToBytes(size_t length)
    {
        Bytes bytes(length);
        mpz_get_str_256(length, bytes.data(), m_value);
        return bytes;
    }

    // Every limb is a 16-bit digit and the top limb in use is not zero.
    bool IsNormalised()
    {
        // A limb's type can hold more than its 16 bits, so a carry left behind would show as a
        // value above 0xFFFF. Zero is expected to have no limbs at all.
        const size_t n = mpz_size(m_value);
        for (size_t i = 0; i < n; ++i) {
            if (m_value->limbs[i] > 0xFFFF)
                return false;
        }
        return n == 0 || m_value->limbs[n - 1] != 0;
    }

private:
    mpz_t m_value;
};

} // namespace

TEST(IntegerLayer, BytesMakeSixteenBitLimbs)
{
    // Three bytes fill one limb and half of the next: 0x0203 is limb 0 and 0x01 is limb 1. Reading
    // a limb outside the number, even at index -1, gives 0.
    CInt value(FromHex("010203"));
    EXPECT_EQ(mpz_size(value), 2u);
    EXPECT_EQ(mpz_getlimbn(value, 0), 0x0203u);
    EXPECT_EQ(mpz_getlimbn(value, 1), 0x0001u);
    EXPECT_EQ(mpz_getlimbn(value, 2), 0u);
    EXPECT_EQ(mpz_getlimbn(value, -1), 0u);
    EXPECT_EQ(ToHex(value.ToBytes(5)), "0000010203");
    EXPECT_EQ(ToHex(value.ToBytes(2)), "0203");  // the least significant bytes

    // Leading zero bytes add no limbs, so zero has size 0, yet its length in base 2 is reported as
    // 1, as in GMP.
    CInt zeros(FromHex("00000000"));
    EXPECT_EQ(mpz_sgn(zeros), 0);
    EXPECT_EQ(mpz_size(zeros), 0u);
    EXPECT_EQ(mpz_sizeinbase(zeros, 2), 1u);
    CInt empty(Bytes{});
    EXPECT_EQ(mpz_sgn(empty), 0);
}

TEST(IntegerLayer, SizeInBaseTwo)
{
    // Lengths are those of the magnitude: 0x10000 and its negative both take 17 bits, one more
    // than a full limb.
    const struct {
        int64_t value;
        size_t bits;
    } cases[] = {{1, 1}, {2, 2}, {0xFFFF, 16}, {0x10000, 17}, {-0x10000, 17}, {INT64_MAX, 63}};
    for (const auto& c : cases)
        EXPECT_EQ(mpz_sizeinbase(CInt(c.value), 2), c.bits) << c.value;
}

TEST(IntegerLayer, ArithmeticOverSignsAndCarries)
{
    // Chosen around the limb boundary: 0xFFFF + 1 carries into a new limb, 0x10000 - 1 borrows
    // from one, and 0x10000 has an empty low limb. The magnitudes stay under 48 bits, so sums fit
    // in int64_t.
    const int64_t values[] = {0, 1, -1, 2, 0xFFFF, -0xFFFF, 0x10000, 0xFFFFFFFF, -0x100000000, 0x123456789AB,
                              -0x7FFFFFFFFFFF};
    for (int64_t a : values) {
        for (int64_t b : values) {
            CInt x(a), y(b), r;
            mpz_add(r, x, y);
            EXPECT_EQ(r.Get(), a + b) << a << " + " << b;
            EXPECT_TRUE(r.IsNormalised());
            // mpz_sub ends the process on operands of unlike sign or on two negative ones, so it
            // is tried only with non-negative operands; the result may still be negative.
            if (a >= 0 && b >= 0) {
                mpz_sub(r, x, y);
                EXPECT_EQ(r.Get(), a - b) << a << " - " << b;
                EXPECT_TRUE(r.IsNormalised());
            }
            int64_t product;
            // Pairs whose product does not fit in int64_t are skipped, as neither the expected
            // value nor Get could hold it.
            if (!__builtin_mul_overflow(a, b, &product)) {
                mpz_mul(r, x, y);
                EXPECT_EQ(r.Get(), product) << a << " * " << b;
                EXPECT_TRUE(r.IsNormalised());
            }
        }
        CInt x(a), r;
        // 0x1FFFF needs two limbs, so the small operand has to be split as well.
        mpz_add_ui(r, x, 0x1FFFF);
        EXPECT_EQ(r.Get(), a + 0x1FFFF) << a;
        // The complement follows two's complement rules, -x - 1, although numbers are kept as sign
        // and magnitude.
        mpz_com(r, x);
        EXPECT_EQ(r.Get(), -a - 1) << a;
        if (a >= 0) {
            mpz_sub_ui(r, x, 0x10001);
            EXPECT_EQ(r.Get(), a - 0x10001) << a;
        }
    }
}

TEST(IntegerLayer, EdgeResultsOfSubtractionAndComplement)
{
    CInt zero(0), one(1), minusOne(-1), r;
    mpz_sub(r, zero, one);
    EXPECT_EQ(r.Get(), -1);
    EXPECT_EQ(mpz_sgn(r), -1);
    mpz_com(r, zero);
    EXPECT_EQ(r.Get(), -1);
    // The complement of -1 is zero, which must come out without a sign and without limbs; a
    // negative zero would break tests on mpz_sgn.
    mpz_com(r, minusOne);
    EXPECT_EQ(r.Get(), 0);
    EXPECT_EQ(mpz_sgn(r), 0);
    EXPECT_EQ(mpz_size(r), 0u);
}

TEST(IntegerLayer, ResultMayBeAnOperand)
{
    // Here the result shares its limbs with the operands, so a function that wrote result limbs
    // too early would read its own output. Multiplication is the hardest case, since it reads the
    // operand limbs repeatedly.
    CInt a(0x12345);
    mpz_add(a, a, a);
    EXPECT_EQ(a.Get(), 0x2468A);
    mpz_mul(a, a, a);
    EXPECT_EQ(a.Get(), int64_t{0x2468A} * 0x2468A);
    mpz_sub(a, a, a);
    EXPECT_EQ(a.Get(), 0);
    CInt b(-7);
    mpz_com(b, b);
    EXPECT_EQ(b.Get(), 6);
    mpz_set(b, b);
    EXPECT_EQ(b.Get(), 6);
}

TEST(IntegerLayer, ShiftsByPowersOfTwo)
{
    const Bytes value = FromHex("81ff03");
    // The counts lie below, at and above the 8-bit and 16-bit borders, and 40 and 100 move the
    // value by several limbs. Doubling step by step gives the expected value without using the
    // shift.
    for (unsigned long bits : {0ul, 1ul, 7ul, 8ul, 15ul, 16ul, 17ul, 40ul, 100ul}) {
        CInt shifted(value), expected(value), two(2);
        mpz_mul_2exp(shifted, shifted, bits);
        for (unsigned long i = 0; i < bits; ++i)
            mpz_mul(expected, expected, two);
        // The value has 24 bits, so the longest shift needs 124 bits, and 20 bytes cut nothing
        // off.
        EXPECT_EQ(ToHex(shifted.ToBytes(20)), ToHex(expected.ToBytes(20))) << bits;
        EXPECT_TRUE(shifted.IsNormalised()) << bits;
    }
    CInt negative(-3);
    mpz_mul_2exp(negative, negative, 20);
    EXPECT_EQ(negative.Get(), -3 << 20);
}

TEST(IntegerLayer, CopiesAndSmallValues)
{
    CInt source(-0x1234567);
    mpz_t copy;
    mpz_init_set(copy, source);
    // The sign is kept in size: -2 means two limbs of a negative number. 0x1234567 splits into
    // 0x4567 and 0x123.
    EXPECT_EQ(copy->size, -2);
    EXPECT_EQ(mpz_getlimbn(copy, 1), 0x123u);
    mpz_clear(copy);
    EXPECT_EQ(copy->limbs, nullptr);
    // After mpz_clear the variable may be used again only through an init function, as here.
    mpz_init_set_ui(copy, 0xFFFF0000u);
    EXPECT_EQ(mpz_size(copy), 2u);
    // A zero limb at the bottom is kept; only zero limbs at the top are dropped.
    EXPECT_EQ(mpz_getlimbn(copy, 0), 0u);
    mpz_set_ui(copy, 0);
    EXPECT_EQ(mpz_sgn(copy), 0);
    mpz_clear(copy);
}

// 65537^65537 mod a 2048-bit modulus, checked with Python's pow().
namespace {

// Bytes of SHA-512 over "<name> 0", "<name> 1", ...: a large fixed number.
Bytes HashedNumber(const std::string& name, int blocks)
{
    // Each block adds the 64 bytes of a SHA-512 digest, so 4 blocks make 2048 bits and 8 make
    // 4096. The same name gives the same number on each run, which the stored result relies on.
    Bytes bytes;
    for (int i = 0; i < blocks; ++i) {
        const std::string seed = name + " " + std::to_string(i);
        sha512_ctx sha;
        sha512_init(&sha);
        sha512_update(&sha, seed.size(), reinterpret_cast<const uint8_t*>(seed.data()));
        uint8_t digest[SHA512_DIGEST_SIZE];
        sha512_digest(&sha, sizeof(digest), digest);
        bytes.insert(bytes.end(), digest, digest + sizeof(digest));
    }
    return bytes;
}

} // namespace

TEST(IntegerLayer, PowerModuloMatchesAnIndependentResult)
{
    Bytes modulusBytes = HashedNumber("modulus", 4);
    // The top bit gives the modulus its full 2048 bits, and the low bit makes it odd, as
    // mpz_powm_sec requires.
    modulusBytes.front() |= 0x80;
    modulusBytes.back() |= 1;
    const std::string expected =
        "65a06c67387434c58137c5938d4fa15949649c278ff4a5dc971d4f3c07e910653e162631f9771d393bd73aa3bb0e04071a72a0"
        "291cbaab79a960394a238a824472d8fe6126a7f27f1c595413f7386d92ead80b8d124e3761ef8b0f9b48cc96a208b47685f337"
        "df84819e44242793f218367b03b1aa5b79d4d31e76ee866076aa9ba7c1acb4bece6c887f0aefd1de726f066badaa7a8cc65b0d"
        "72d35ee8372b80ff3bcfc171b62d1468816f8a07a241286b74a5981e156c0cab9ce559d83ef3cd17df4623b7751c2b0dbf6cef"
        "1e7329c6975fc0bde973e68d4f2183b6dff9522a0d8719cc5c3afb80a6969e16965df2e5a20fa965c2c6bdce25e02aad29b6d7"
        "4f";
    CInt modulus(modulusBytes), base(0x10001), exponent(0x10001), r;
    mpz_powm(r, base, exponent, modulus);
    EXPECT_EQ(ToHex(r.ToBytes(256)), expected);
    mpz_powm_sec(r, base, exponent, modulus);
    EXPECT_EQ(ToHex(r.ToBytes(256)), expected);
}

TEST(IntegerLayer, PowerModuloEdgeValues)
{
    CInt r;
    // A result whose top 32-bit word is below 2^16 has an odd limb count.
    CInt value(FromHex("123489abcdef")), one(1), big(FromHex("01000000000000000001"));
    // The modulus is 2^72 + 1, larger than the value, so the first power returns the value itself.
    mpz_powm(r, value, one, big);
    EXPECT_EQ(mpz_size(r), 3u);
    EXPECT_TRUE(r.IsNormalised());
    EXPECT_EQ(ToHex(r.ToBytes(6)), "123489abcdef");

    CInt minusTwo(-2), three(3), seven(7), minusSeven(-7), zero(0);
    // (-2)^3 is -8, and the result is brought into the range from 0 to 6: -8 + 14 = 6.
    mpz_powm(r, minusTwo, three, seven);
    EXPECT_EQ(r.Get(), 6);
    mpz_powm(r, three, three, minusSeven);  // the modulus counts by its magnitude
    EXPECT_EQ(r.Get(), 6);
    mpz_powm(r, three, zero, seven);
    EXPECT_EQ(r.Get(), 1);
    // Modulo 1 the only remainder is 0.
    mpz_powm(r, three, three, one);
    EXPECT_EQ(r.Get(), 0);
    CInt eight(8);
    mpz_powm(r, three, three, eight);  // even moduli are fine without the secret form
    EXPECT_EQ(r.Get(), 3);
    // Base, exponent and result are one object holding 3: 27 mod 7 is 6.
    mpz_powm(r, r, r, seven);  // result as an operand
    EXPECT_EQ(r.Get(), 6);
}

TEST(IntegerLayerDeathTest, CallerErrorsAreFatal)
{
    // The threadsafe style runs the test binary again for each expected exit, and the patterns are
    // matched against what the child wrote to stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // r = op(a, b[, c]) on fresh integers.
    auto binary = [](void (*op)(mpz_ptr, mpz_srcptr, mpz_srcptr), int64_t a, int64_t b) {
        CInt x(a);
        CInt y(b);
        CInt r;
        op(r, x, y);
    };
    auto power = [](void (*op)(mpz_ptr, mpz_srcptr, mpz_srcptr, mpz_srcptr), int64_t b, int64_t e, int64_t m) {
        CInt x(b);
        CInt y(e);
        CInt z(m);
        CInt r;
        op(r, x, y, z);
    };
    // Unlike signs and two negative operands are reported with different messages, so both are
    // tried.
    EXPECT_EXIT(binary(mpz_sub, 5, -2), testing::ExitedWithCode(1), "Mismatch signs");
    EXPECT_EXIT(binary(mpz_sub, -5, 2), testing::ExitedWithCode(1), "Mismatch signs");
    EXPECT_EXIT(binary(mpz_sub, -5, -2), testing::ExitedWithCode(1), "May not be negative");
    EXPECT_EXIT(mpz_sub_ui(CInt(0), CInt(-5), 1), testing::ExitedWithCode(1), "May not be negative");
    EXPECT_EXIT(mpz_sizeinbase(CInt(5), 10), testing::ExitedWithCode(1), "Invalid base");
    EXPECT_EXIT(power(mpz_powm, 5, 5, 0), testing::ExitedWithCode(1), "Division by zero");
    EXPECT_EXIT(power(mpz_powm, 5, -1, 7), testing::ExitedWithCode(1), "May not be negative");
    // The same kind of even modulus is accepted by mpz_powm, so callers of the secret form have to
    // check for it first.
    EXPECT_EXIT(power(mpz_powm_sec, 5, 5, 8), testing::ExitedWithCode(1), "Modulus must be odd");
    // Shifting by 2^40 bits would need 2^36 limbs of 16 bits.
    EXPECT_EXIT(mpz_mul_2exp(CInt(0), CInt(5), 1ul << 40), testing::ExitedWithCode(1), "Out of memory");
}

namespace {

// Owns pKey and frees it, so pass it by reference or pointer; a copy would free the same key
// twice. n, e and d hold big-endian bytes.
struct SRsaKey {
    Bytes n, e, d;
    EVP_PKEY* pKey = nullptr;
    ~SRsaKey() { EVP_PKEY_free(pKey); }
};

// Returns the number in big-endian form without leading zeros, or empty if the key has no such
// parameter. OpenSSL allocates the BIGNUM because pNumber starts as null, so it is freed here, and
// wiped too, as it may be the private exponent.
Bytes BigNumParameter(EVP_PKEY* pKey, const char* szName)
{
    BIGNUM* pNumber = nullptr;
    if (EVP_PKEY_get_bn_param(pKey, szName, &pNumber) != 1)
        return {};
    Bytes bytes(static_cast<size_t>(BN_num_bytes(pNumber)));
    BN_bn2bin(pNumber, bytes.data());
    BN_clear_free(pNumber);
    return bytes;
}

// Raw RSA through OpenSSL, for comparison.
Bytes OpensslRawEncrypt(EVP_PKEY* pKey, const Bytes& block)
{
    // The steps are chained so that a null context or a failed call stops the rest; the result is
    // then empty. Without padding, the block must be as long as the modulus and below it in value.
    EVP_PKEY_CTX* pContext = EVP_PKEY_CTX_new(pKey, nullptr);
    Bytes out(block.size());
    size_t outLength = out.size();
    const bool ok = pContext != nullptr && EVP_PKEY_encrypt_init(pContext) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pContext, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_encrypt(pContext, out.data(), &outLength, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(pContext);
    return ok ? out : Bytes{};
}

// Generating a key is slow, so it is done once for the suite and shared. The tests take it by
// const reference and leave it unchanged.
class RSAPowerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pKey = new SRsaKey;
        // 1024 bits give the 128-byte modulus that the tests size their buffers by.
        s_pKey->pKey = EVP_RSA_gen(1024);
        ASSERT_NE(s_pKey->pKey, nullptr);
        s_pKey->n = BigNumParameter(s_pKey->pKey, "n");
        s_pKey->e = BigNumParameter(s_pKey->pKey, "e");
        s_pKey->d = BigNumParameter(s_pKey->pKey, "d");
    }
    static void TearDownTestSuite()
    {
        delete s_pKey;
        s_pKey = nullptr;
    }
    static SRsaKey* s_pKey;
};

SRsaKey* RSAPowerTest::s_pKey = nullptr;

} // namespace

TEST_F(RSAPowerTest, PublicThenPrivateRoundTripsAndMatchesOpenssl)
{
    const SRsaKey& key = *s_pKey;
    ASSERT_EQ(key.n.size(), 128u);
    Bytes block = Pattern(128, 31);
    // The zero first byte keeps the block below the modulus, whose top bit is set. It also has to
    // reappear after decryption, which shows that the output is filled up to its full width.
    block[0] = 0x00;
    block[1] = 0x02;
    Bytes encrypted(128);
    ASSERT_TRUE(RSAPublicPower(key.n.data(), key.n.size(), key.e.data(), key.e.size(), block.data(), block.size(),
                               encrypted.data(), encrypted.size()));
    EXPECT_EQ(ToHex(encrypted), ToHex(OpensslRawEncrypt(key.pKey, block)));

    Bytes decrypted(128);
    ASSERT_TRUE(RSAPrivatePower(key.n.data(), key.n.size(), key.d.data(), key.d.size(), encrypted.data(),
                                encrypted.size(), decrypted.data(), decrypted.size()));
    EXPECT_EQ(decrypted, block);

    // A modulus with a leading zero byte (DER's positive form) and a wider output.
    Bytes paddedModulus = key.n;
    paddedModulus.insert(paddedModulus.begin(), 0x00);
    // The extra two bytes must turn from 0xee into zeros, so the result is right-aligned and the
    // rest of the buffer is written too.
    Bytes wide(130, 0xee);
    ASSERT_TRUE(RSAPublicPower(paddedModulus.data(), paddedModulus.size(), key.e.data(), key.e.size(),
                               block.data(), block.size(), wide.data(), wide.size()));
    EXPECT_EQ(ToHex(wide), "0000" + ToHex(encrypted));
}

TEST_F(RSAPowerTest, UnusableKeysAndInputsAreRefused)
{
    const SRsaKey& key = *s_pKey;
    // The value 5 is below the modulus, so the refusals that follow come from the key or the
    // output length and not from the input.
    const Bytes small(1, 5);
    Bytes out(128, 0xee);
    const Bytes untouched = out;
    auto publicPower = [&](const Bytes& n, const Bytes& e, const Bytes& input, size_t outLength) {
        return RSAPublicPower(n.data(), n.size(), e.data(), e.size(), input.data(), input.size(), out.data(),
                              outLength);
    };
    Bytes even = key.n;
    even.back() &= 0xFE;
    EXPECT_FALSE(publicPower(even, key.e, small, 128));
    EXPECT_FALSE(publicPower(Bytes(128, 0), key.e, small, 128));
    EXPECT_FALSE(publicPower(Bytes{}, key.e, small, 128));
    EXPECT_FALSE(publicPower(key.n, Bytes{}, small, 128));
    EXPECT_FALSE(publicPower(key.n, Bytes{0x01}, small, 128));
    // The leading zero byte shows that the exponent is judged by its value, 2, and not by its
    // length.
    EXPECT_FALSE(publicPower(key.n, Bytes{0x00, 0x02}, small, 128));
    EXPECT_TRUE(publicPower(key.n, Bytes{0x03}, small, 128));
    // The accepted call just above has written a result, so the filling is put back before
    // checking that refused calls write nothing.
    out = untouched;
    EXPECT_FALSE(publicPower(key.n, key.e, key.n, 128));  // input equal to the modulus
    // A 0x01 byte in front makes the input 129 bytes long and larger than the modulus.
    Bytes above = key.n;
    above.insert(above.begin(), 0x01);
    EXPECT_FALSE(publicPower(key.n, key.e, above, 128));
    EXPECT_FALSE(publicPower(key.n, key.e, small, 127));  // output too short for the modulus
    EXPECT_EQ(out, untouched);

    EXPECT_FALSE(RSAPrivatePower(key.n.data(), key.n.size(), nullptr, 0, small.data(), small.size(), out.data(),
                                 out.size()));
    EXPECT_FALSE(RSAPrivatePower(even.data(), even.size(), key.d.data(), key.d.size(), small.data(), small.size(),
                                 out.data(), out.size()));
    EXPECT_EQ(out, untouched);
}

namespace {

// Carries the operands and the result across the thread start. The creator sizes output beforehand
// and keeps the job alive until the thread has been joined.
struct SPowerJob {
    Bytes modulus, exponent, input, output;
    bool bDone = false;
};

// Has the signature the thread start expects. Success is reported through bDone, so the return
// value says nothing about the power.
int RunPrivatePower(void* pArgument)
{
    auto* pJob = static_cast<SPowerJob*>(pArgument);
    pJob->bDone = RSAPrivatePower(pJob->modulus.data(), pJob->modulus.size(), pJob->exponent.data(),
                                  pJob->exponent.size(), pJob->input.data(), pJob->input.size(),
                                  pJob->output.data(), pJob->output.size());
    return 0;
}

} // namespace

// A 4096-bit private power runs on a thread with the system's stack size.
TEST(RSAPowerStackTest, FourThousandBitPrivatePowerFitsTheThreadStack)
{
    SPowerJob job;
    // Eight blocks make 512 bytes, or 4096 bits, with the top bit set for full length and the low
    // bit set because even moduli are refused.
    job.modulus = HashedNumber("stack modulus", 8);
    job.modulus.front() |= 0x80;
    job.modulus.back() |= 1;
    job.exponent = HashedNumber("stack exponent", 8);
    job.input = HashedNumber("stack input", 8);
    // Clearing the top bit puts the input below the modulus, whose top bit is set; otherwise it
    // might be refused.
    job.input.front() &= 0x7F;
    job.output.assign(512, 0);
    SPlatformThreadHandle thread;
    ASSERT_EQ(PlatformStartThread(100000, RunPrivatePower, &job, &thread), 0);
    int iExitCode = -1;
    // The join comes before job is read: until then the thread may still be writing output and
    // bDone, and job lives on this function's stack.
    ASSERT_TRUE(PlatformJoinThread(&thread, &iExitCode));
    ASSERT_TRUE(job.bDone);

    CInt modulus(job.modulus), exponent(job.exponent), input(job.input), expected;
    // Computed again on the test's own thread with the plain power function, so the result is
    // checked as well as the fact that the thread survived.
    mpz_powm(expected, input, exponent, modulus);
    EXPECT_EQ(ToHex(job.output), ToHex(expected.ToBytes(512)));
}
