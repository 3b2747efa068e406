#pragma once
// The relay core's "CVN Polling" threads: each runs the main scheduler's due
// jobs, then lets the socket traffic listener serve the sockets for at most
// 100 ms or until the next job is due. One object serves every polling
// thread; each start adds one thread running the same loop. Create it as
// AutoDeleteThreadObjectImpl<CManagementPollingThread>.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"

class CMessagingProtocolManagement;
class IScheduler;
class ISocketTrafficListener;

class CManagementPollingThread : public virtual ISticky {
public:
    static constexpr const char* kThreadName = "CVN Polling";
    static constexpr uint32_t kMaximumWaitMs = 100;

    CManagementPollingThread();
    CManagementPollingThread(const CManagementPollingThread&) = delete;
    CManagementPollingThread& operator=(const CManagementPollingThread&) = delete;

    // Counted; set while no thread runs.
    void SetManagement(CMessagingProtocolManagement* pRelay);
    // Not counted: the listener outlives the threads. Null waits on the
    // wake event only.
    void SetListener(ISocketTrafficListener* pListener);
    // One more thread under the name; false when it could not start.
    bool StartThread(const char* szName);
    // Tells every thread to leave its loop and wakes them; does not wait.
    void Stop();
    // Waits for every thread started here to end, except the calling one.
    void Join();
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }
    int GetThreadCount();

    // How long a loop waits when the scheduler's next job is due in that
    // many microseconds (negative: none is queued).
    static uint32_t ComputeWaitMs(bool bHasNext, int64_t llMicroseconds);

protected:
    ~CManagementPollingThread() override;

private:
    class CWorker : public CSimpleThread {
    public:
        explicit CWorker(CManagementPollingThread* pOwner) : m_pOwner(pOwner) {}
        int ThreadMain(uintptr_t param) override;

    private:
        CManagementPollingThread* m_pOwner;
    };

    int RunLoop();

    CMutualExclusion m_lock;  // the workers and the two pointers
    std::vector<std::unique_ptr<CWorker>> m_workers;
    CMessagingProtocolManagement* m_pRelay = nullptr;  // counted
    ISocketTrafficListener* m_pListener = nullptr;
    std::atomic<bool> m_bRunning{false};
    CEventObject m_wakeEvent;
};
