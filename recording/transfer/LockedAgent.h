#pragma once
// One counted, locked reference to an agent, as the collections hand them
// out: the destructor unlocks and releases it.
#include <utility>

#include "core/MutualExclusion.h"

template <class T>
class CLockedAgent {
public:
    CLockedAgent() = default;
    // Takes over a reference and a lock already held.
    explicit CLockedAgent(T* pAgent) : m_pAgent(pAgent) {}
    ~CLockedAgent() { Reset(); }
    CLockedAgent(const CLockedAgent&) = delete;
    CLockedAgent& operator=(const CLockedAgent&) = delete;
    CLockedAgent(CLockedAgent&& other) noexcept : m_pAgent(std::exchange(other.m_pAgent, nullptr)) {}
    CLockedAgent& operator=(CLockedAgent&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_pAgent = std::exchange(other.m_pAgent, nullptr);
        }
        return *this;
    }

    T* Get() const { return m_pAgent; }
    T* operator->() const { return m_pAgent; }
    explicit operator bool() const { return m_pAgent != nullptr; }

    void Reset()
    {
        if (T* pAgent = std::exchange(m_pAgent, nullptr)) {
            pAgent->Unlock();
            pAgent->Release();
        }
    }

private:
    T* m_pAgent = nullptr;
};
