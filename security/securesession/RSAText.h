#pragma once
// RSA on texts: a text is cut into chunks that each become one number below
// the modulus, and the encrypted form is the decimal text of every encrypted
// chunk followed by one space, so that it travels as a zero-terminated string.
#include <cstddef>
#include <cstdint>
#include <string>

#include "security/securesession/BigInt.h"
#include "security/securesession/RSAKeyPair.h"

// The digit 1, then for each byte from the last to the first its ones, tens
// and hundreds digits: the bytes 65, 66 give 1660560.
BigInt EncodeTextAsNumber(const uint8_t* pBytes, size_t count);
// The reverse: three digits per byte from the least significant digit up;
// the leading 1 is dropped.
std::string DecodeNumberAsText(const BigInt& number);

// Fatal when the modulus has fewer than 8 digits.
std::string EncryptRSAText(const std::string& text, const SRSAKey& publicKey);
// Decrypts every piece that ends at a space (text after the last space is
// ignored) with the pair's private key. Fatal on a piece that is not a
// number below the modulus: for the program's own texts only.
std::string DecryptRSAText(const std::string& encrypted, const SRSAKeyPair& keyPair);

// DecryptRSAText for text from a peer: false instead of a fatal error when a
// piece is not 1 to digits-of-n decimal digits, is not below n, or does not
// decrypt to an encoded chunk (leading 1, whole bytes of at most 255), and
// when the plain text would pass maxPlainBytes. Every accepted piece yields
// at least one byte, so the work is bounded by maxPlainBytes.
bool TryDecryptRSAText(const char* pText, size_t length, const SRSAKeyPair& keyPair, size_t maxPlainBytes,
                       std::string& plain);
