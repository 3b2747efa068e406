#pragma once
// A thread that gives a scheduler a life of its own: it waits on the
// scheduler until the next task is due, runs the due tasks and waits again,
// until it is stopped. Create it as
// AutoDeleteThreadObjectImpl<CSchedulerPollingThread>.
#include <atomic>
#include <cstdint>

#include "core/EventObject.h"
#include "core/IScheduler.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"

class CSchedulerPollingThread : public CSimpleThread, public virtual ISticky {
public:
    CSchedulerPollingThread() = default;

    // False for a null scheduler; true without change when already running.
    // Keeps a reference on the scheduler, and one on itself for the thread,
    // so that the owner may release the object right after. A restart
    // first waits for the body of the last start to leave (false when
    // called from that body).
    bool Start(const char* szName, IScheduler* pScheduler);
    // Tells the thread to leave its loop and wakes it; does not wait.
    void Stop();
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

    int ThreadMain(uintptr_t param) override;

protected:
    ~CSchedulerPollingThread() override;

private:
    CEventObject m_wakeEvent;
    std::atomic<bool> m_bRunning{false};
    // From a start until its body no longer touches the scheduler.
    std::atomic<bool> m_bBodyActive{false};
    IScheduler* m_pScheduler = nullptr;
};
