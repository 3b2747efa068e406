#pragma once
// One shape for the record cipher of every suite: a cipher describes its
// sizes and makes CBC engines; an engine holds its key schedule and the
// running chaining value, so consecutive calls continue one CBC chain.
#include <cstddef>
#include <cstdint>
#include <memory>

class IBlockEncoder {
public:
    // Copies the IV (IV size bytes) as the chaining value and expands the key
    // (key size bytes) for this engine's direction.
    virtual void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) = 0;
    // CBC over whole blocks from input to output (they may be the same
    // buffer); a tail shorter than a block is left alone.
    virtual void Process(const uint8_t* pInput, uint8_t* pOutput, size_t length) = 0;
    // The current chaining value, IV size bytes; callers save and restore it.
    virtual uint8_t* GetIV() = 0;
    virtual ~IBlockEncoder() = default;
};

class IBlockCipher {
public:
    virtual int GetBlockSize() const = 0;
    virtual int GetKeySize() const = 0;
    virtual int GetIVSize() const = 0;
    virtual std::unique_ptr<IBlockEncoder> NewEncoder() const = 0;
    virtual std::unique_ptr<IBlockEncoder> NewDecoder() const = 0;
    virtual ~IBlockCipher() = default;
};
