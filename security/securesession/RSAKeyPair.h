#pragma once
// RSA keys on the decimal big integer, for the key exchange of the secure
// packet session. The public exponent is always 65537.
#include "security/securesession/BigInt.h"

struct SRSAKey {
    BigInt modulus;
    BigInt exponent;
};

struct SRSAKeyPair {
    SRSAKey privateKey;  // (n, d)
    SRSAKey publicKey;   // (n, e)
};

// A new pair whose modulus has about that many bits; p and q come from
// OpenSSL's prime generator. Failures are fatal.
SRSAKeyPair GenerateRSAKeyPair(int bits);

// The process's pair, made with 1024 bits on the first call (on the caller's
// thread; concurrent first callers wait for that one) and kept until the
// process ends.
const SRSAKeyPair& GetProcessRSAKeyPair();
