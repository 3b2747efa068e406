#pragma once
// The raw RSA private operation of a PKCS #1 private key (input^d mod n,
// no padding), done by OpenSSL's RSA: through the prime factors, blinded,
// in time that does not depend on the key. The padding and its checks stay
// with the caller. One object may be used from several threads at once.
#include <cstddef>
#include <cstdint>

typedef struct evp_pkey_st EVP_PKEY;

class CRSAPrivateOperation {
public:
    // From the DER of an RSAPrivateKey; not valid when it does not parse or
    // is no sound RSA key.
    CRSAPrivateOperation(const uint8_t* pDer, size_t length);
    ~CRSAPrivateOperation();
    CRSAPrivateOperation(const CRSAPrivateOperation&) = delete;
    CRSAPrivateOperation& operator=(const CRSAPrivateOperation&) = delete;

    bool IsValid() const { return m_pKey != nullptr; }
    // The modulus in bytes.
    size_t GetModulusLength() const { return m_modulusLength; }
    // The root of the input, big-endian in exactly outputLength bytes, which
    // must be the modulus length. The input may carry zero bytes in front.
    // False, with the output zeroed, when the input is not below the
    // modulus or the operation fails.
    bool Compute(const uint8_t* pInput, size_t inputLength, uint8_t* pOutput, size_t outputLength) const;

private:
    EVP_PKEY* m_pKey = nullptr;
    size_t m_modulusLength = 0;
};
