#pragma once
// Triple DES in EDE form (three independent keys), CBC mode.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nettle/des.h>

#include "security/ciphers/BlockCipher.h"

// The three-schedule CBC entry point: direction 1 encrypts (E1, D2, E3 per
// block), 0 decrypts (D3, E2, D1); the IV is updated to the last ciphertext
// block. Any other direction is an internal fault and ends the program.
void DesEde3CbcEncrypt(const uint8_t* pInput, uint8_t* pOutput, size_t length, const des_ctx* pKey1,
                       const des_ctx* pKey2, const des_ctx* pKey3, uint8_t* pIV, int iDirection);

class C3DESEncoderBase : public IBlockEncoder {
public:
    // Bytes 0-7, 8-15 and 16-23 are the three DES keys; parity and weak keys
    // are accepted as they are.
    void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, size_t length) override;
    uint8_t* GetIV() override { return m_iv; }
    ~C3DESEncoderBase() override;

protected:
    explicit C3DESEncoderBase(int iDirection) : m_iDirection(iDirection) {}

private:
    int m_iDirection;  // 1 encrypt, 0 decrypt
    des_ctx m_keys[3] = {};
    uint8_t m_iv[DES_BLOCK_SIZE] = {};
};

class C3DESBlockEncoder final : public C3DESEncoderBase {
public:
    C3DESBlockEncoder() : C3DESEncoderBase(1) {}
};

class C3DESBlockDecoder final : public C3DESEncoderBase {
public:
    C3DESBlockDecoder() : C3DESEncoderBase(0) {}
};

class C3DESCipher final : public IBlockCipher {
public:
    int GetBlockSize() const override { return 8; }
    int GetKeySize() const override { return 24; }
    int GetIVSize() const override { return 8; }
    std::unique_ptr<IBlockEncoder> NewEncoder() const override;
    std::unique_ptr<IBlockEncoder> NewDecoder() const override;
};
