#pragma once
// Nyberg-Rueppel signatures on the curve of CurvePoint.h with a message value
// taken from a SHA-1 result. The private key x comes from a pass phrase, the
// public key is x * G.
#include <cstdint>
#include <string>

#include "security/signature/CurvePoint.h"
#include "security/signature/WordNumber.h"

// e = H0 + 2^32 H1 + 2^64 H2 + 2^96 H3 + 2^128 (H4 mod 2^16), as 9 words
// even when the top one is 0.
SWordNumber MessageValueFromHash(const uint32_t intermediateHash[5]);

// The pass phrase read as a number: digits 0-9, letters a-z and A-Z 10-35,
// each making x = 16 x + digit; codes up to 32 and bytes 0x80-0xFF are
// skipped, any other character ends the number. Reduced modulo n (which
// leaves x * G and every signature unchanged).
SWordNumber PrivateKeyFromPassPhrase(const char* szPassPhrase);
SCurvePoint PublicKeyFromPassPhrase(const char* szPassPhrase);

// A fresh secret k from the kernel's random source for every signature;
// false only when that source fails.
bool SignMessageValue(const SWordNumber& e, const SWordNumber& x, SWordNumber& r, SWordNumber& s);
bool VerifyMessageValue(const SWordNumber& e, const SWordNumber& r, const SWordNumber& s, const SCurvePoint& publicKey);

// "<r in hex>:<s in hex>" (WordNumber's hexadecimal form).
std::string SignatureToText(const SWordNumber& r, const SWordNumber& s);
// False unless the text has that form with both numbers below n.
bool SignatureFromText(const std::string& text, SWordNumber& r, SWordNumber& s);
