#pragma once
// HMAC over any Nettle hash descriptor (MD5 and SHA-1 here). One block holds
// the outer, inner and running contexts; after a digest the running context
// starts the next message under the same key.
#include <cstddef>
#include <cstdint>
#include <vector>

struct nettle_hash;

class CHmacContext {
public:
    CHmacContext() = default;
    CHmacContext(const CHmacContext& other);
    CHmacContext& operator=(const CHmacContext& other);
    ~CHmacContext();

    // Sizes the block for the hash; the key must be set before use.
    void Init(const nettle_hash* pHash);
    void SetKey(size_t length, const uint8_t* pKey);
    void Update(size_t length, const uint8_t* pData);
    // Writes the first length bytes of the HMAC (at most the digest size) of
    // everything since the last SetKey or Digest.
    void Digest(size_t length, uint8_t* pOutput);

    const nettle_hash* GetHash() const { return m_pHash; }
    size_t GetDigestSize() const;

private:
    void Wipe();
    void PointContexts();

    std::vector<uint8_t> m_block;
    void* m_pOuter = nullptr;
    void* m_pInner = nullptr;
    void* m_pState = nullptr;
    const nettle_hash* m_pHash = nullptr;
};
