#pragma once
// Reference counts added to a finished implementation class T (which derives
// from ISticky, usually through its interfaces). A new object's count is 0;
// its creator takes the first reference. The last Release deletes it.
#include <atomic>
#include <cstdint>
#include <utility>

#include "core/Sticky.h"

// For objects that any thread may reference and release at any time. The
// count is atomic; the release that reaches 0 sees every earlier change.
template <class T>
class AutoDeleteThreadObjectImpl : public T {
public:
    template <class... Args>
    explicit AutoDeleteThreadObjectImpl(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

    int AddRef() override { return m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int Release() override
    {
        const int32_t iCount = m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (iCount == 0)
            delete this;
        return iCount;
    }

private:
    std::atomic<int32_t> m_iRefCount{0};
};

// For objects whose references only one thread at a time takes and drops.
template <class T>
class AutoDeleteSimpleObjectImpl : public T {
public:
    template <class... Args>
    explicit AutoDeleteSimpleObjectImpl(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

    int AddRef() override { return ++m_iRefCount; }
    int Release() override
    {
        const int32_t iCount = --m_iRefCount;
        if (iCount == 0)
            delete this;
        return iCount;
    }

private:
    int32_t m_iRefCount = 0;
};
