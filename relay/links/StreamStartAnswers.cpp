#include "relay/links/StreamStartAnswers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "platform/PlatformSystemInfo.h"

CStreamStartAnswers::CStreamStartAnswers()
{
    m_queue.reserve(kMaxQueued);
}

CStreamStartAnswers::~CStreamStartAnswers()
{
    Stop();
}

bool CStreamStartAnswers::Queue(IPacketsReceiver* pReceiver, const char* szAddress, int iPort, const void* pData,
                                int iLength)
{
    if (pReceiver == nullptr || szAddress == nullptr || pData == nullptr || iLength <= 0 ||
        static_cast<size_t>(iLength) > kMaxAnswerBytes) {
        ++m_qwDropped;
        return false;
    }
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_bStopped || m_queue.size() >= kMaxQueued) {
        ++m_qwDropped;
        return false;
    }
    if (!m_bStarted) {
        m_bStarted = true;
        m_pThread = std::make_unique<CSimpleThreadDelegate<CStreamStartAnswers>>(this, &CStreamStartAnswers::Run);
        if (!m_pThread->Start("Start Answers", 0)) {
            m_pThread.reset();
            m_bStopped = true;
            ++m_qwDropped;
            return false;
        }
    }
    SAnswer& answer = m_queue.emplace_back();
    answer.receiver.Assign(pReceiver);
    answer.address = szAddress;
    answer.iPort = iPort;
    answer.iLength = iLength;
    std::memcpy(answer.bytes.data(), pData, static_cast<size_t>(iLength));
    if (m_queue.size() == 1)
        m_queued.Set();
    return true;
}

void CStreamStartAnswers::Stop()
{
    std::unique_ptr<CSimpleThreadDelegate<CStreamStartAnswers>> thread;
    std::vector<SAnswer> dropped;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_bStopped = true;
        thread = std::move(m_pThread);
        dropped.swap(m_queue);
    }
    m_bStop = true;
    m_queued.Set();
    if (thread)
        thread->Join();
    // A later answer starts the thread again.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bStop = false;
    m_bStarted = false;
    m_bStopped = false;
}

void CStreamStartAnswers::Run(uintptr_t)
{
    std::vector<SAnswer> answers;
    answers.reserve(kMaxQueued);
    while (!m_bStop.load()) {
        m_queued.Wait(1000);
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            answers.swap(m_queue);
            // Under the lock, with the queue empty: the next answer sets
            // it again.
            m_queued.Reset();
        }
        SendAll(answers);
        answers.clear();
        // Answers gather for a moment before the next run: in a flood, the
        // polling thread then seldom has this thread to wake, nor its lock
        // to wait for.
        PlatformSleepMilliseconds(kGatherMilliseconds);
    }
}

void CStreamStartAnswers::SendAll(std::vector<SAnswer>& answers)
{
    // Each run of answers from the same socket goes through one sender, in
    // as few system calls as it can.
    std::vector<SAddressedDatagram> datagrams;
    datagrams.reserve(answers.size());
    size_t first = 0;
    while (first < answers.size() && !m_bStop.load()) {
        IPacketsReceiver* pReceiver = answers[first].receiver.Get();
        size_t end = first;
        datagrams.clear();
        for (; end < answers.size() && answers[end].receiver.Get() == pReceiver; ++end) {
            const SAnswer& answer = answers[end];
            datagrams.push_back({answer.address.c_str(), answer.iPort, answer.bytes.data(), answer.iLength});
        }
        CStickyPtr<IPacketsSender> sender;
        sender.Assign(pReceiver->CreateSender());
        if (sender)
            sender->SendEach(datagrams.data(), static_cast<int>(datagrams.size()));
        first = end;
    }
}
