#pragma once
// The relay's "Sending Thread": a named thread waiting on a scheduler of
// its own, on which the timed sending work runs apart from the polling
// threads. Create it as AutoDeleteThreadObjectImpl<CSendingContextThread>.
// From Start until its body returns the thread holds a reference on the
// object, so the owner may release it right after Stop.
#include <cstdint>

#include "core/SchedulerPollingThread.h"
#include "streams/SendingContextProvider.h"

class CScheduler;

class CSendingContextThread : public ISendingContextProvider, public CSchedulerPollingThread {
public:
    static constexpr const char* kThreadName = "Sending Thread";

    CSendingContextThread();

    // ISendingContextProvider.
    IScheduler* GetScheduler(int32_t& iValue) override;

    // Starts the thread under its name; false when it could not start.
    bool Start();

protected:
    ~CSendingContextThread() override;

private:
    CScheduler* m_pScheduler;  // counted
};
