#pragma once
// A fixed set of equal nodes with an index-linked free list, allocated once,
// and the allocator that hands them to an ordered map: the receive window
// then takes and returns nodes without touching the heap. The pool is shared
// by the map and its allocator copies and freed with the last of them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

class CPacketNodePool {
public:
    // Large enough for a red-black tree node of a number and a pointer.
    static constexpr size_t kNodeSize = 64;

    explicit CPacketNodePool(int iNodes);
    CPacketNodePool(const CPacketNodePool&) = delete;
    CPacketNodePool& operator=(const CPacketNodePool&) = delete;

    // Null, counted as a failure, when every node is in use.
    void* Take();
    // Only a node of this pool that is in use goes back.
    void Return(void* pNode);

    int GetCapacity() const { return m_iNodes; }
    int GetInUse() const { return m_iInUse; }
    int GetHighWater() const { return m_iHighWater; }
    int GetFailures() const { return m_iFailures; }

private:
    struct alignas(std::max_align_t) SNode {
        unsigned char bytes[kNodeSize];
    };

    int m_iNodes;
    std::unique_ptr<SNode[]> m_pNodes;
    std::unique_ptr<int[]> m_pNext;  // next free index, -1 ends; -2 marks a node in use
    int m_iFree = -1;
    int m_iInUse = 0;
    int m_iHighWater = 0;
    int m_iFailures = 0;
};

template <class T>
class TPacketNodeAllocator {
public:
    using value_type = T;

    explicit TPacketNodeAllocator(std::shared_ptr<CPacketNodePool> pool) : m_pool(std::move(pool)) {}
    template <class U>
    TPacketNodeAllocator(const TPacketNodeAllocator<U>& other) : m_pool(other.Pool())
    {
    }

    T* allocate(size_t n)
    {
        static_assert(sizeof(T) <= CPacketNodePool::kNodeSize && alignof(T) <= alignof(std::max_align_t));
        void* p = n == 1 ? m_pool->Take() : nullptr;
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { m_pool->Return(p); }

    const std::shared_ptr<CPacketNodePool>& Pool() const { return m_pool; }
    template <class U>
    bool operator==(const TPacketNodeAllocator<U>& other) const
    {
        return m_pool == other.Pool();
    }

private:
    std::shared_ptr<CPacketNodePool> m_pool;
};
