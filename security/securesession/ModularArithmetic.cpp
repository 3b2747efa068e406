/*
 * Carries BigInt values into OpenSSL and back. The OpenSSL-backed functions share one pattern:
 * make a context and result numbers, convert the arguments, run the operation and turn the result
 * into a BigInt, while the unique_ptr types release the OpenSSL objects on return. ExtendedEuclid
 * needs none of that and works with BigInt's own operators. No state is kept between calls.
 */
#include "security/securesession/ModularArithmetic.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/TraceScope.h"
#include "security/FatalSecurityError.h"

namespace {

constexpr const char* kArithmeticError = "BN modular arithmetic failed";

struct SBigNumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct SBigNumContextFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using CBigNum = std::unique_ptr<BIGNUM, SBigNumFree>;
using CBigNumContext = std::unique_ptr<BN_CTX, SBigNumContextFree>;

CBigNum ToBigNum(const BigInt& value)
{
    const std::string text = value.ToString();
    BIGNUM* p = nullptr;
    // BN_dec2bn allocates the number itself because p starts out null; the returned unique_ptr
    // then owns it.
    if (BN_dec2bn(&p, text.c_str()) == 0)
        FatalSecurityError(kArithmeticError);
    return CBigNum(p);
}

BigInt FromBigNum(const BIGNUM* p, const char* szError)
{
    char* szText = BN_bn2dec(p);
    if (szText == nullptr)
        FatalSecurityError(szError);
    BigInt value(static_cast<const char*>(szText));
    // OpenSSL allocated the text, so OPENSSL_free has to release it, and not before the BigInt has
    // been built from it.
    OPENSSL_free(szText);
    return value;
}

CBigNumContext NewContext(const char* szError)
{
    CBigNumContext context(BN_CTX_new());
    if (!context)
        FatalSecurityError(szError);
    return context;
}

CBigNum NewBigNum(const char* szError)
{
    CBigNum p(BN_new());
    if (!p)
        FatalSecurityError(szError);
    return p;
}

} // namespace

BigInt GeneratePrime(int bits)
{
    CTraceScope scope("RSA::GP");
    constexpr const char* kError = "BN couldnt generate a prime";
    CBigNumContext context = NewContext(kError);
    CBigNum prime = NewBigNum(kError);
    // The 0 asks for an ordinary prime; the null pointers leave out a congruence condition and a
    // progress callback.
    if (BN_generate_prime_ex2(prime.get(), bits, 0, nullptr, nullptr, nullptr, context.get()) != 1)
        FatalSecurityError(kError);
    return FromBigNum(prime.get(), kError);
}

BigInt ModularPower(const BigInt& base, const BigInt& exponent, const BigInt& modulus)
{
    CTraceScope scope("RSA::MP");
    if (!exponent.IsPositive())
        FatalSecurityError("Error BIGINT14: Negative exponent not supported.");
    CBigNumContext context = NewContext(kArithmeticError);
    CBigNum b = ToBigNum(base);
    CBigNum e = ToBigNum(exponent);
    CBigNum m = ToBigNum(modulus);
    CBigNum result = NewBigNum(kArithmeticError);
    if (BN_mod_exp(result.get(), b.get(), e.get(), m.get(), context.get()) != 1)
        FatalSecurityError(kArithmeticError);
    return FromBigNum(result.get(), kArithmeticError);
}

BigInt SquareModulo(const BigInt& x, const BigInt& m)
{
    CTraceScope scope("RSA::SM");
    CBigNumContext context = NewContext(kArithmeticError);
    CBigNum bx = ToBigNum(x);
    CBigNum bm = ToBigNum(m);
    CBigNum square = NewBigNum(kArithmeticError);
    CBigNum rest = NewBigNum(kArithmeticError);
    // The null quotient keeps just the remainder: x = 12, m = 7 gives 144 and then 4.
    if (BN_mul(square.get(), bx.get(), bx.get(), context.get()) != 1 ||
        BN_div(nullptr, rest.get(), square.get(), bm.get(), context.get()) != 1)
        FatalSecurityError(kArithmeticError);
    return FromBigNum(rest.get(), kArithmeticError);
}

void ExtendedEuclid(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y)
{
    CTraceScope scope("RSA::EE");
    // Invariants: a*s + b*t = r for both (r, s, t) rows.
    BigInt r0(a), r1(b);
    BigInt s0(1u), s1(0u);
    BigInt t0(0u), t1(1u);
    while (!r1.IsZero()) {
        // One quotient serves all three rows, which keeps the invariant. For a = 7, b = 40 the
        // quotients 0, 5, 1, 2, 2 end with g = 1, x = -17, y = 3. A negative x is normal;
        // GenerateRSAKeyPair adds phi to it (-17 + 40 = 23).
        const BigInt q = r0 / r1;
        BigInt next = r0 - q * r1;
        r0 = r1;
        r1 = next;
        next = s0 - q * s1;
        s0 = s1;
        s1 = next;
        next = t0 - q * t1;
        t0 = t1;
        t1 = next;
    }
    // Writing the outputs after the loop is what lets them alias a and b.
    g = r0;
    x = s0;
    y = t0;
}
