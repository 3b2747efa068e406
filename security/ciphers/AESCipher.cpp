/*
 * Provides AES in CBC mode by joining Nettle's block functions to its generic CBC loops. The
 * cipher object checks the key length once and gives it to each engine it makes; the engine uses
 * that length both to expand the key and to pick the matching block function. An engine needs
 * SetKeyAndIV before Process, and its IV moves along with the data, so a message may be split over
 * several calls at block boundaries.
 */
#include "security/ciphers/AESCipher.h"

#include <cstdlib>
#include <cstring>

#include <nettle/cbc.h>

#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"

namespace {

// Rounds down to a multiple of 16: 37 becomes 32, and anything below 16 becomes 0, which processes
// nothing.
size_t WholeBlocks(size_t length)
{
    return length - length % AES_BLOCK_SIZE;  // Nettle's CBC insists on whole blocks
}

// This and the three functions below give Nettle's typed AES calls the untyped context parameter
// that the CBC loops expect, without casting function pointers.
void Aes128Encrypt(const void* pContext, size_t length, uint8_t* pOutput, const uint8_t* pInput)
{
    aes128_encrypt(static_cast<const aes128_ctx*>(pContext), length, pOutput, pInput);
}

void Aes128Decrypt(const void* pContext, size_t length, uint8_t* pOutput, const uint8_t* pInput)
{
    aes128_decrypt(static_cast<const aes128_ctx*>(pContext), length, pOutput, pInput);
}

void Aes256Encrypt(const void* pContext, size_t length, uint8_t* pOutput, const uint8_t* pInput)
{
    aes256_encrypt(static_cast<const aes256_ctx*>(pContext), length, pOutput, pInput);
}

void Aes256Decrypt(const void* pContext, size_t length, uint8_t* pOutput, const uint8_t* pInput)
{
    aes256_decrypt(static_cast<const aes256_ctx*>(pContext), length, pOutput, pInput);
}

} // namespace

CAESEncoderBase::~CAESEncoderBase()
{
    // Clearing the whole union covers the key schedule of either key size.
    explicit_bzero(&m_context, sizeof(m_context));
    explicit_bzero(m_iv, sizeof(m_iv));
}

void CAESEncoder::SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV)
{
    CTraceScope scope("AES::SKIV");
    std::memcpy(m_iv, pIV, sizeof(m_iv));
    if (m_iKeyLength == 32)
        aes256_set_encrypt_key(&m_context.aes256, pKey);
    else
        aes128_set_encrypt_key(&m_context.aes128, pKey);
}

void CAESEncoder::Process(const uint8_t* pInput, uint8_t* pOutput, size_t length)
{
    // Must test the length just as SetKeyAndIV does, or the union would be read through the member
    // that was not filled.
    if (m_iKeyLength == 32)
        cbc_encrypt(&m_context.aes256, Aes256Encrypt, AES_BLOCK_SIZE, m_iv, WholeBlocks(length), pOutput, pInput);
    else
        cbc_encrypt(&m_context.aes128, Aes128Encrypt, AES_BLOCK_SIZE, m_iv, WholeBlocks(length), pOutput, pInput);
}

void CAESDecoder::SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV)
{
    CTraceScope scope("AES::SKIV");
    std::memcpy(m_iv, pIV, sizeof(m_iv));
    // AES decryption needs its own form of the round keys, so a schedule expanded for encryption
    // would not work here.
    if (m_iKeyLength == 32)
        aes256_set_decrypt_key(&m_context.aes256, pKey);
    else
        aes128_set_decrypt_key(&m_context.aes128, pKey);
}

void CAESDecoder::Process(const uint8_t* pInput, uint8_t* pOutput, size_t length)
{
    if (m_iKeyLength == 32)
        cbc_decrypt(&m_context.aes256, Aes256Decrypt, AES_BLOCK_SIZE, m_iv, WholeBlocks(length), pOutput, pInput);
    else
        cbc_decrypt(&m_context.aes128, Aes128Decrypt, AES_BLOCK_SIZE, m_iv, WholeBlocks(length), pOutput, pInput);
}

CAESCipher::CAESCipher(int iKeyLength) : m_iKeyLength(iKeyLength)
{
    // The engines take every length other than 32 as 16, so a wrong one has to be stopped here.
    if (iKeyLength != 16 && iKeyLength != 32) {
        FatalProgramError("Invalid AES key length");
        std::abort();
    }
}

std::unique_ptr<IBlockEncoder> CAESCipher::NewEncoder() const
{
    // The new engine has no key yet; the caller sets key and IV before the first Process.
    return std::make_unique<CAESEncoder>(m_iKeyLength);
}

std::unique_ptr<IBlockEncoder> CAESCipher::NewDecoder() const
{
    return std::make_unique<CAESDecoder>(m_iKeyLength);
}
