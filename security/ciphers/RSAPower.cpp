/*
 * Computes input^exponent mod modulus for RSA on big-endian byte strings. Both entry points hand
 * their arguments to one shared function and differ only in a flag, which picks the exponentiation
 * routine and the check on the exponent. The numbers are loaded into scoped wrappers, which
 * release them on every return path, then checked, then raised to the power. Output is written as
 * the last step, so a refused call leaves it untouched.
 */
#include "security/ciphers/RSAPower.h"

#include "core/TraceScope.h"
#include "security/ciphers/IntegerLayer.h"

namespace {

class CInteger {
public:
    CInteger(size_t length, const uint8_t* pBytes)
    {
        rsaint::mpz_init(m_value);
        rsaint::mpz_set_str_256_u(m_value, length, pBytes);
    }
    CInteger() { rsaint::mpz_init(m_value); }
    ~CInteger() { rsaint::mpz_clear(m_value); }
    // A copy would hold the same limb pointer, and both destructors would then clear it.
    CInteger(const CInteger&) = delete;
    CInteger& operator=(const CInteger&) = delete;
    rsaint::mpz_ptr Get() { return m_value; }

private:
    rsaint::mpz_t m_value;
};

// a < b for numbers that are not negative.
bool IsBelow(rsaint::mpz_srcptr a, rsaint::mpz_srcptr b)
{
    CInteger difference;
    rsaint::mpz_sub(difference.Get(), a, b);
    return rsaint::mpz_sgn(difference.Get()) < 0;
}

bool RSAPower(const uint8_t* pModulus, size_t modulusLength, const uint8_t* pExponent, size_t exponentLength,
              const uint8_t* pInput, size_t inputLength, uint8_t* pOutput, size_t outputLength, bool bPrivate)
{
    CInteger modulus(modulusLength, pModulus);
    CInteger exponent(exponentLength, pExponent);
    CInteger input(inputLength, pInput);
    // Tested before any arithmetic uses the modulus; mpz_powm_sec takes odd moduli only.
    if (rsaint::mpz_sgn(modulus.Get()) == 0 || (rsaint::mpz_getlimbn(modulus.Get(), 0) & 1) == 0)
        return false;
    if (rsaint::mpz_sgn(exponent.Get()) == 0)
        return false;
    // A value of two or more limbs is above 2 anyway, so the lowest limb is compared only when it
    // is the whole number.
    if (!bPrivate && rsaint::mpz_size(exponent.Get()) == 1 && rsaint::mpz_getlimbn(exponent.Get(), 0) < 3)
        return false;
    if (!IsBelow(input.Get(), modulus.Get()))
        return false;
    // Bits rounded up to whole bytes: 2048 bits need 256, 2049 need 257. The result is below the
    // modulus, so it fits too.
    if ((rsaint::mpz_sizeinbase(modulus.Get(), 2) + 7) / 8 > outputLength)
        return false;

    CInteger result;
    if (bPrivate)
        rsaint::mpz_powm_sec(result.Get(), input.Get(), exponent.Get(), modulus.Get());
    else
        rsaint::mpz_powm(result.Get(), input.Get(), exponent.Get(), modulus.Get());
    rsaint::mpz_get_str_256(outputLength, pOutput, result.Get());
    return true;
}

} // namespace

bool RSAPublicPower(const uint8_t* pModulus, size_t modulusLength, const uint8_t* pExponent, size_t exponentLength,
                    const uint8_t* pInput, size_t inputLength, uint8_t* pOutput, size_t outputLength)
{
    CTraceScope scope("RSA::PubP");
    return RSAPower(pModulus, modulusLength, pExponent, exponentLength, pInput, inputLength, pOutput, outputLength,
                    false);
}

bool RSAPrivatePower(const uint8_t* pModulus, size_t modulusLength, const uint8_t* pPrivateExponent,
                     size_t exponentLength, const uint8_t* pInput, size_t inputLength, uint8_t* pOutput,
                     size_t outputLength)
{
    CTraceScope scope("RSA::PrivP");
    return RSAPower(pModulus, modulusLength, pPrivateExponent, exponentLength, pInput, inputLength, pOutput,
                    outputLength, true);
}
