#pragma once
// The number theory under RSA on BigInt. Prime generation and modular powers
// and squares run on OpenSSL's bignum functions, to which the numbers pass as
// decimal text; each call has its own OpenSSL objects. Failures are fatal.
#include "security/securesession/BigInt.h"

// A random prime of that many bits (not a safe prime) from OpenSSL's own
// random generator.
BigInt GeneratePrime(int bits);

// base^exponent mod modulus; the exponent must not be negative.
BigInt ModularPower(const BigInt& base, const BigInt& exponent, const BigInt& modulus);

// x^2 mod m (the keystream step of the secure packet session).
BigInt SquareModulo(const BigInt& x, const BigInt& m);

// a*x + b*y = g = gcd(a, b), with the truncating division of BigInt. An
// iteration, not a recursion: it runs on threads with small stacks and every
// BigInt is about 1 KB. The outputs may alias the inputs.
void ExtendedEuclid(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y);
