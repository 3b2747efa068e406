#pragma once
// A message queue for a thread that waits on descriptors rather than on a
// window loop: posts from any thread, and an eventfd that the owner puts in
// its poll() set so that a post or a wake-up ends the wait. Its length is
// bounded, so a flood of posts cannot grow memory without bound.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/Mutex.h"

struct SQueuedMessage {
    uint32_t uMsg = 0;
    uintptr_t wParam = 0;
    uintptr_t lParam = 0;
};

class CWakeMessageQueue {
public:
    static constexpr size_t kDefaultCapacity = 10000;

    explicit CWakeMessageQueue(size_t capacity = kDefaultCapacity);
    ~CWakeMessageQueue();
    CWakeMessageQueue(const CWakeMessageQueue&) = delete;
    CWakeMessageQueue& operator=(const CWakeMessageQueue&) = delete;

    // False when the eventfd could not be made; posts then fail.
    bool IsValid() const { return m_iWakeFd >= 0; }
    // Readable while messages wait or a wake-up is pending.
    int WakeDescriptor() const { return m_iWakeFd; }

    // False when the queue is full or closed; the message (and whatever its
    // parameters point at) stays the caller's.
    bool Post(uint32_t uMsg, uintptr_t wParam = 0, uintptr_t lParam = 0);
    // Ends the owner's wait without a message (work other than messages).
    void Wake();
    // The oldest message; false when none. An empty queue clears the
    // descriptor, so the next wait sleeps until the next post or wake-up.
    bool Take(SQueuedMessage& message);
    // Refuses later posts; the queued messages can still be taken.
    void Close();
    size_t GetLength();

private:
    void SignalLocked();
    void ClearLocked();

    const size_t m_capacity;
    int m_iWakeFd;
    CPlatformMutex m_mutex;
    std::deque<SQueuedMessage> m_messages;
    bool m_bSignalled = false;
    bool m_bClosed = false;
};

// poll() that goes on after a signal with the time left; iTimeoutMs below 0
// waits without limit. The number of ready descriptors, 0 on time-out, -1
// on failure (errno set).
int PlatformPollDescriptors(pollfd* pDescriptors, size_t count, int iTimeoutMs);
