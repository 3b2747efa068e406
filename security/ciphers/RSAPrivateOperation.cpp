/*
 * Holds an RSA private key as an OpenSSL object and applies it to raw blocks. The constructor
 * parses and checks the key and stores it only once everything has passed, so a failed
 * construction leaves a null key and a zero length. Compute tests for that, builds its own context
 * on each call and changes no member.
 */
#include "security/ciphers/RSAPrivateOperation.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "core/TraceScope.h"

CRSAPrivateOperation::CRSAPrivateOperation(const uint8_t* pDer, size_t length)
{
    if (pDer == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX))
        return;
    // d2i_PrivateKey moves the pointer it is given, so it gets a copy.
    const unsigned char* p = pDer;
    EVP_PKEY* pKey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(length));
    if (pKey == nullptr)
        return;
    EVP_PKEY_CTX* pCheck = EVP_PKEY_CTX_new(pKey, nullptr);
    const bool bSound = pCheck != nullptr && EVP_PKEY_private_check(pCheck) == 1 && EVP_PKEY_get_size(pKey) > 0;
    EVP_PKEY_CTX_free(pCheck);
    if (!bSound) {
        EVP_PKEY_free(pKey);
        return;
    }
    m_pKey = pKey;
    m_modulusLength = static_cast<size_t>(EVP_PKEY_get_size(pKey));
}

CRSAPrivateOperation::~CRSAPrivateOperation()
{
    EVP_PKEY_free(m_pKey);  // clears the key material
}

bool CRSAPrivateOperation::Compute(const uint8_t* pInput, size_t inputLength, uint8_t* pOutput,
                                   size_t outputLength) const
{
    CTraceScope scope("RSA::PrivOp");
    if (pOutput == nullptr || outputLength == 0)
        return false;
    // Cleared before the remaining checks, so that their early returns leave zeros; the input must
    // therefore not overlap the output.
    std::memset(pOutput, 0, outputLength);
    const size_t k = m_modulusLength;
    // With a 256-byte modulus, 257 input bytes pass if the first is 0, and the last 256 are used.
    if (m_pKey == nullptr || pInput == nullptr || outputLength != k || inputLength < k)
        return false;
    // Leading zeros only; the length of a ciphertext is no secret.
    for (size_t i = 0; i < inputLength - k; ++i) {
        if (pInput[i] != 0)
            return false;
    }
    EVP_PKEY_CTX* pContext = EVP_PKEY_CTX_new(m_pKey, nullptr);
    // Going in, the room in the output; coming out, the bytes written.
    size_t written = outputLength;
    // OpenSSL refuses an input that is not below the modulus.
    const bool bDone = pContext != nullptr && EVP_PKEY_decrypt_init(pContext) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(pContext, RSA_NO_PADDING) == 1 &&
                       EVP_PKEY_decrypt(pContext, pOutput, &written, pInput + (inputLength - k), k) == 1 &&
                       written == k;
    EVP_PKEY_CTX_free(pContext);
    if (!bDone)
        std::memset(pOutput, 0, outputLength);
    return bDone;
}
