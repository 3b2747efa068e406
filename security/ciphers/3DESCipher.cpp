/*
 * Runs triple DES in CBC mode on top of Nettle's single DES and its generic CBC loops. An engine
 * expands its three key schedules once, then hands them with its stored IV to the shared entry
 * point, which bundles them so that one block callback can reach all three. SetKeyAndIV has to
 * come before Process, and since the IV is rewritten in place, successive calls continue one
 * chain.
 */
#include "security/ciphers/3DESCipher.h"

#include <cstdlib>
#include <cstring>

#include <nettle/cbc.h>

#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"

namespace {

struct SDes3Schedules {
    const des_ctx* pKeys[3];
};

// The second and third passes work in place on the first one's output. With three equal keys the
// first two passes cancel out and single DES remains.
void Des3EncryptBlocks(const void* pContext, size_t length, uint8_t* pOutput, const uint8_t* pInput)
{
    const auto* pSchedules = static_cast<const SDes3Schedules*>(pContext);
    des_encrypt(pSchedules->pKeys[0], length, pOutput, pInput);
    des_decrypt(pSchedules->pKeys[1], length, pOutput, pOutput);
    des_encrypt(pSchedules->pKeys[2], length, pOutput, pOutput);
}

// Undoes the encryption passes last key first; any other order would not give the plaintext back.
void Des3DecryptBlocks(const void* pContext, size_t length, uint8_t* pOutput, const uint8_t* pInput)
{
    const auto* pSchedules = static_cast<const SDes3Schedules*>(pContext);
    des_decrypt(pSchedules->pKeys[2], length, pOutput, pInput);
    des_encrypt(pSchedules->pKeys[1], length, pOutput, pOutput);
    des_decrypt(pSchedules->pKeys[0], length, pOutput, pOutput);
}

} // namespace

void DesEde3CbcEncrypt(const uint8_t* pInput, uint8_t* pOutput, size_t length, const des_ctx* pKey1,
                       const des_ctx* pKey2, const des_ctx* pKey3, uint8_t* pIV, int iDirection)
{
    const SDes3Schedules schedules{{pKey1, pKey2, pKey3}};
    // Nettle's CBC insists on whole blocks.
    length -= length % DES_BLOCK_SIZE;
    // After the rounding a length of 20 handles 16 bytes, and the last 4 output bytes are not
    // written.
    if (iDirection == 1) {
        cbc_encrypt(&schedules, Des3EncryptBlocks, DES_BLOCK_SIZE, pIV, length, pOutput, pInput);
    } else if (iDirection == 0) {
        cbc_decrypt(&schedules, Des3DecryptBlocks, DES_BLOCK_SIZE, pIV, length, pOutput, pInput);
    } else {
        FatalProgramError("Invalid encryption option");
        std::abort();
    }
}

C3DESEncoderBase::~C3DESEncoderBase()
{
    // A plain memset on a dying object could be optimised away, explicit_bzero is not.
    explicit_bzero(m_keys, sizeof(m_keys));
    explicit_bzero(m_iv, sizeof(m_iv));
}

void C3DESEncoderBase::SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV)
{
    CTraceScope scope("3DE::SKIV");
    std::memcpy(m_iv, pIV, sizeof(m_iv));
    for (int i = 0; i < 3; ++i)
        des_set_key(&m_keys[i], pKey + i * DES_KEY_SIZE);  // a weak key still gets its schedule
}

void C3DESEncoderBase::Process(const uint8_t* pInput, uint8_t* pOutput, size_t length)
{
    DesEde3CbcEncrypt(pInput, pOutput, length, &m_keys[0], &m_keys[1], &m_keys[2], m_iv, m_iDirection);
}

std::unique_ptr<IBlockEncoder> C3DESCipher::NewEncoder() const
{
    return std::make_unique<C3DESBlockEncoder>();
}

std::unique_ptr<IBlockEncoder> C3DESCipher::NewDecoder() const
{
    return std::make_unique<C3DESBlockDecoder>();
}
