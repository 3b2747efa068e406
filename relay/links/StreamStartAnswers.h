#pragma once
// Answers to stream starts from senders that have no link, sent from a
// thread of their own. Each answer costs its sending thread the datagram's
// way through the stack (towards a forged local source also its delivery
// and the port-unreachable that comes of it); paid by the polling thread,
// a flood of forged starts keeps it from reading, the socket's receive
// buffer fills and real packets are dropped there. The queue is bounded:
// an answer that finds it full is dropped, and a real peer repeats its
// start.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/SimpleThreadDelegate.h"
#include "core/StickyHolder.h"

class IPacketsReceiver;

class CStreamStartAnswers {
public:
    static constexpr size_t kMaxQueued = 4096;
    static constexpr size_t kMaxAnswerBytes = 32;
    static constexpr uint32_t kGatherMilliseconds = 1;

    CStreamStartAnswers();
    ~CStreamStartAnswers();
    CStreamStartAnswers(const CStreamStartAnswers&) = delete;
    CStreamStartAnswers& operator=(const CStreamStartAnswers&) = delete;

    // Sent from the receiver's socket to the address and port; false when
    // it was dropped (queue full, too long, stopped).
    bool Queue(IPacketsReceiver* pReceiver, const char* szAddress, int iPort, const void* pData, int iLength);
    // Ends the thread and drops what is queued; a later answer starts it
    // again. Called once no thread queues answers.
    void Stop();
    uint64_t GetDroppedCount() const { return m_qwDropped.load(); }

private:
    struct SAnswer {
        CStickyPtr<IPacketsReceiver> receiver;
        std::string address;
        int iPort = 0;
        int iLength = 0;
        std::array<uint8_t, kMaxAnswerBytes> bytes{};
    };
    void Run(uintptr_t);
    void SendAll(std::vector<SAnswer>& answers);

    CMutualExclusion m_lock;
    CEventObject m_queued;
    std::vector<SAnswer> m_queue;  // under m_lock
    bool m_bStarted = false;       // under m_lock
    bool m_bStopped = false;       // under m_lock: a start failed or a stop is under way
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_qwDropped{0};
    std::unique_ptr<CSimpleThreadDelegate<CStreamStartAnswers>> m_pThread;
};
