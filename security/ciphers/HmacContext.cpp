/*
 * Keeps the three Nettle HMAC contexts in one byte block and points into it. Init picks the hash
 * and sizes the block, SetKey fills all three contexts, then Update and Digest work on the running
 * one. Copies duplicate the block, and with it a message in progress, but compute their own
 * pointers.
 */
#include "security/ciphers/HmacContext.h"

#include <cstring>

#include <nettle/hmac.h>
#include <nettle/nettle-meta.h>

namespace {

// Each context starts on the strictest alignment a Nettle context needs.
size_t AlignedContextSize(const nettle_hash* pHash)
{
    // Rounds up to a multiple of the alignment: with 16, a 92-byte context takes 96 bytes.
    const size_t a = alignof(std::max_align_t);
    return (pHash->context_size + a - 1) / a * a;
}

} // namespace

CHmacContext::CHmacContext(const CHmacContext& other)
{
    *this = other;
}

CHmacContext& CHmacContext::operator=(const CHmacContext& other)
{
    if (this == &other)
        return *this;
    // Wiped before the assignment, which may free or overwrite the old storage.
    Wipe();
    m_pHash = other.m_pHash;
    m_block = other.m_block;
    // The pointers must lead into this object's block; copied ones would lead into the other's.
    PointContexts();
    return *this;
}

CHmacContext::~CHmacContext()
{
    Wipe();
}

void CHmacContext::Wipe()
{
    if (!m_block.empty())
        explicit_bzero(m_block.data(), m_block.size());
    m_block.clear();
    m_pOuter = m_pInner = m_pState = nullptr;
}

void CHmacContext::PointContexts()
{
    if (m_pHash == nullptr || m_block.empty()) {
        m_pOuter = m_pInner = m_pState = nullptr;
        return;
    }
    const size_t size = AlignedContextSize(m_pHash);
    m_pOuter = m_block.data();
    m_pInner = m_block.data() + size;
    m_pState = m_block.data() + 2 * size;
}

void CHmacContext::Init(const nettle_hash* pHash)
{
    Wipe();
    m_pHash = pHash;
    if (pHash != nullptr) {
        // Without a hash the block stays empty, and SetKey, Update and Digest then do nothing.
        m_block.assign(3 * AlignedContextSize(pHash), 0);
        PointContexts();
    }
}

size_t CHmacContext::GetDigestSize() const
{
    return m_pHash != nullptr ? m_pHash->digest_size : 0;
}

void CHmacContext::SetKey(size_t length, const uint8_t* pKey)
{
    if (m_pState != nullptr)
        hmac_set_key(m_pOuter, m_pInner, m_pState, m_pHash, length, pKey);
}

void CHmacContext::Update(size_t length, const uint8_t* pData)
{
    if (m_pState != nullptr)
        hmac_update(m_pState, m_pHash, length, pData);
}

void CHmacContext::Digest(size_t length, uint8_t* pOutput)
{
    if (m_pState == nullptr)
        return;
    if (length > m_pHash->digest_size)
        length = m_pHash->digest_size;  // the hash refuses longer digests
    hmac_digest(m_pOuter, m_pInner, m_pState, m_pHash, length, pOutput);
}
