#pragma once
// The RSA power of the key exchange over big-endian octet strings, so that
// code holding Nettle's (GMP-based) key structures can use the integer layer
// without sharing a translation unit with it. Inputs are checked here, before
// they reach the integer layer, whose argument errors are fatal: a hostile
// key or ciphertext only makes these calls fail.
#include <cstddef>
#include <cstdint>

// output = input^exponent mod modulus, written big-endian in exactly
// outputLength bytes (zero-padded at the front). False, with nothing
// written, when the modulus is zero or even, the exponent is below 3, the
// input is not below the modulus or the output cannot hold the modulus.
bool RSAPublicPower(const uint8_t* pModulus, size_t modulusLength, const uint8_t* pExponent, size_t exponentLength,
                    const uint8_t* pInput, size_t inputLength, uint8_t* pOutput, size_t outputLength);

// The same for the private exponent, in time that does not depend on its
// value; the private exponent must not be zero.
bool RSAPrivatePower(const uint8_t* pModulus, size_t modulusLength, const uint8_t* pPrivateExponent,
                     size_t exponentLength, const uint8_t* pInput, size_t inputLength, uint8_t* pOutput,
                     size_t outputLength);
