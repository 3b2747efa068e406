#pragma once
// Bytes built once and sent on many links: every send queue that carries
// them holds a reference instead of a copy. The builder fills the block
// before the first send; from then on nobody writes to the bytes it sent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

class CSharedBlock {
public:
    // A block with room for iCapacity bytes, size 0 and one reference (the
    // caller's); null when iCapacity is negative or memory is short.
    static CSharedBlock* Create(int iCapacity);

    void AddRef() { m_iRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    // Only the caller's reference is left: nobody else reads the bytes.
    bool IsOnlyReference() const { return m_iRefs.load(std::memory_order_acquire) == 1; }

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    int Size() const { return m_iSize; }
    int Capacity() const { return m_iCapacity; }
    int Room() const { return m_iCapacity - m_iSize; }
    // Appends what fits; false (and nothing appended) when it does not.
    bool Append(const void* pData, int iLength);
    // For builders that write into Data() themselves; clamped to capacity.
    void SetSize(int iSize);

    CSharedBlock(const CSharedBlock&) = delete;
    CSharedBlock& operator=(const CSharedBlock&) = delete;

private:
    explicit CSharedBlock(int iCapacity) : m_iCapacity(iCapacity) {}
    ~CSharedBlock() = default;

    std::atomic<int32_t> m_iRefs{1};
    int32_t m_iSize = 0;
    int32_t m_iCapacity;
    int32_t m_iPadding = 0;
};
// The bytes follow the header, aligned for any use.
static_assert(sizeof(CSharedBlock) == 16);

// Holds one reference.
class CSharedBlockRef {
public:
    CSharedBlockRef() = default;
    // Takes over the reference it is given.
    static CSharedBlockRef Adopt(CSharedBlock* pBlock)
    {
        CSharedBlockRef ref;
        ref.m_pBlock = pBlock;
        return ref;
    }
    // Adds a reference of its own.
    explicit CSharedBlockRef(CSharedBlock* pBlock) : m_pBlock(pBlock)
    {
        if (m_pBlock != nullptr)
            m_pBlock->AddRef();
    }
    CSharedBlockRef(const CSharedBlockRef& other) : CSharedBlockRef(other.m_pBlock) {}
    CSharedBlockRef(CSharedBlockRef&& other) noexcept : m_pBlock(std::exchange(other.m_pBlock, nullptr)) {}
    CSharedBlockRef& operator=(CSharedBlockRef other) noexcept
    {
        std::swap(m_pBlock, other.m_pBlock);
        return *this;
    }
    ~CSharedBlockRef()
    {
        if (m_pBlock != nullptr)
            m_pBlock->Release();
    }

    CSharedBlock* Get() const { return m_pBlock; }
    CSharedBlock* operator->() const { return m_pBlock; }
    explicit operator bool() const { return m_pBlock != nullptr; }
    void Reset() { CSharedBlockRef().swap(*this); }
    void swap(CSharedBlockRef& other) noexcept { std::swap(m_pBlock, other.m_pBlock); }

private:
    CSharedBlock* m_pBlock = nullptr;
};
