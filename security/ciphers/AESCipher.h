/*
 * Declares the AES cipher description and its two CBC engines. The cipher reports its sizes and
 * makes engines of its key length, while a common base holds the key schedule and chaining value
 * and wipes them on destruction. The two engines differ in the direction they expand the key for
 * and run the chain in.
 */
#pragma once
// AES-128 and AES-256 in CBC mode.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nettle/aes.h>

#include "security/ciphers/BlockCipher.h"

class CAESEncoderBase : public IBlockEncoder {
public:
    uint8_t* GetIV() override { return m_iv; }
    ~CAESEncoderBase() override;

protected:
    // 16 (AES-128) or 32 (AES-256).
    explicit CAESEncoderBase(int iKeyLength) : m_iKeyLength(iKeyLength) {}

    // Only the member that matches m_iKeyLength is ever filled or read: aes256 for 32, aes128
    // otherwise.
    union {
        aes128_ctx aes128;
        aes256_ctx aes256;
    } m_context = {};
    int m_iKeyLength;
    // The running chaining value, which Process updates; GetIV hands out this buffer itself, so
    // writing through it changes the chain.
    uint8_t m_iv[AES_BLOCK_SIZE] = {};
};

class CAESEncoder final : public CAESEncoderBase {
public:
    explicit CAESEncoder(int iKeyLength) : CAESEncoderBase(iKeyLength) {}
    void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, size_t length) override;
};

class CAESDecoder final : public CAESEncoderBase {
public:
    explicit CAESDecoder(int iKeyLength) : CAESEncoderBase(iKeyLength) {}
    void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, size_t length) override;
};

class CAESCipher final : public IBlockCipher {
public:
    // 16 or 32; any other length is an internal fault and ends the program.
    explicit CAESCipher(int iKeyLength);
    int GetBlockSize() const override { return AES_BLOCK_SIZE; }
    int GetKeySize() const override { return m_iKeyLength; }
    int GetIVSize() const override { return AES_BLOCK_SIZE; }
    std::unique_ptr<IBlockEncoder> NewEncoder() const override;
    std::unique_ptr<IBlockEncoder> NewDecoder() const override;

private:
    int m_iKeyLength;
};
