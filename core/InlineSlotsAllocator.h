#pragma once
// An allocator with a few fixed slots inside its owner, for small vectors
// that should not touch the heap: a request that fits in one slot takes the
// first free slot, anything else goes to the heap.
#include <cstddef>
#include <new>

// Slot size for a number of pointer-sized items.
constexpr size_t InlineSlotBytesForPointers(size_t items)
{
    return items * sizeof(void*);
}

// The store that the owner embeds; it must outlive every container using it.
template <size_t SlotCount, size_t SlotBytes>
struct TInlineSlotsStore {
    alignas(std::max_align_t) unsigned char slots[SlotCount][SlotBytes];
    bool used[SlotCount] = {};
};

template <class T, size_t SlotCount, size_t SlotBytes>
class TInlineSlotsAllocator {
public:
    using value_type = T;
    using Store = TInlineSlotsStore<SlotCount, SlotBytes>;
    template <class U>
    struct rebind {
        using other = TInlineSlotsAllocator<U, SlotCount, SlotBytes>;
    };

    explicit TInlineSlotsAllocator(Store* pStore) noexcept : m_pStore(pStore) {}
    template <class U>
    TInlineSlotsAllocator(const TInlineSlotsAllocator<U, SlotCount, SlotBytes>& other) noexcept
        : m_pStore(other.GetStore())
    {
    }

    T* allocate(size_t count)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "slot alignment");
        if (count <= SlotBytes / sizeof(T)) {
            for (size_t i = 0; i < SlotCount; ++i) {
                if (!m_pStore->used[i]) {
                    m_pStore->used[i] = true;
                    return reinterpret_cast<T*>(m_pStore->slots[i]);
                }
            }
        }
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }

    void deallocate(T* pBlock, size_t) noexcept
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(pBlock);
        for (size_t i = 0; i < SlotCount; ++i) {
            if (p == m_pStore->slots[i]) {
                m_pStore->used[i] = false;
                return;
            }
        }
        FreeHeapBlock(pBlock);
    }

    Store* GetStore() const noexcept { return m_pStore; }

    template <class U>
    bool operator==(const TInlineSlotsAllocator<U, SlotCount, SlotBytes>& other) const noexcept
    {
        return m_pStore == other.GetStore();
    }

private:
    // Out of line so the compiler, seeing both paths inlined, does not take
    // the slot path for a heap free of the store.
    [[gnu::noinline]] static void FreeHeapBlock(void* pBlock) noexcept { ::operator delete(pBlock); }

    Store* m_pStore;
};
