#pragma once
// A manual-reset event: set, it stays set and every wait returns at once
// until it is reset. Time limits in milliseconds on the monotonic clock.
#include <atomic>
#include <cstdint>

#include "platform/Mutex.h"

class CEventObject {
public:
    CEventObject();
    ~CEventObject() = default;
    CEventObject(const CEventObject&) = delete;
    CEventObject& operator=(const CEventObject&) = delete;

    // 0 tests once; 0xFFFFFFFF waits without limit. False on time-out and
    // once the event is closed.
    bool Wait(uint32_t dwMilliseconds);
    bool Set();
    bool Reset();
    // Ends the event: waits return false from now on.
    void Close();
    bool IsValid() const { return m_bValid.load(std::memory_order_acquire); }

    uint32_t GetWaitingThreadID() const { return m_dwWaitingThreadID.load(std::memory_order_relaxed); }

private:
    CPlatformMutex m_mutex;
    CPlatformCondition m_condition;
    std::atomic<int32_t> m_iSignalled{0};
    std::atomic<uint32_t> m_dwWaitingThreadID{0xFFFFFFFFu};
    std::atomic<bool> m_bValid{false};
};
