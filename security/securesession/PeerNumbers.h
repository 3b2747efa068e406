#pragma once
// Checks on the numbers of the key exchange that come from a peer, before any
// of them reaches BigInt or RSA code whose errors are fatal. A value that
// fails a check fails the parse (and so only the peer's link).
#include <cstddef>
#include <cstdint>
#include <string>

#include "security/securesession/BigInt.h"
#include "security/securesession/RSAKeyPair.h"

// A peer's RSA modulus: at least the 8 digits that RSA on texts needs; a
// longer one than this would make a key request that overflows the session's
// 131,072-byte send buffer.
constexpr uint32_t kMinPeerModulusDigits = 8;
constexpr uint32_t kMaxPeerModulusDigits = 1234;
// Keystream seed and modulus of a key confirmation (this system sends 4 and
// 6 digits).
constexpr uint32_t kMaxKeystreamNumberDigits = 64;
// Keystream length: 1 to the size of the session's keystream block.
constexpr int32_t kMaxKeystreamLength = 1024;

// A key request's text "<modulus> <exponent>", read up to its first zero
// byte or its end: both decimal digits only, the modulus of 8 to 1234
// significant digits, the exponent odd and from 3 to 4294967295.
bool ParseRSAPublicKeyText(const char* pText, size_t length, SRSAKey& key);

// A key confirmation's plain text "<key length> <seed> <modulus>", single
// spaces, decimal digits only: key length 1 to 1024, seed and modulus of at
// most 64 digits, modulus at least 2. The outputs change only on success.
bool ParseKeystreamParameters(const std::string& plain, int32_t& keyLength, BigInt& seed, BigInt& modulus);
