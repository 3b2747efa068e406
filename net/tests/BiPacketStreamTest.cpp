// The reliable UDP packet stream between two instances wired back to back in
// memory: fake senders keep each datagram, fake schedulers run the timed
// work on a virtual clock that also drives the raw clock, and the test
// routes every datagram as a messaging connection would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/RawTime.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketsPool.h"
#include "net/packets/PacketArrivalStatistics.h"
#include "net/packets/PacketStreamOwner.h"
#include "platform/RawClock.h"

namespace {

// One tick per microsecond, moved by the test.
class CManualClock : public IRawClockSource {
public:
    // Puts itself in as the clock of the whole process and then has CRawTime start anew, in that
    // order, so that it works with this clock's ticks. Just one such clock can be in use at a
    // time.
    CManualClock()
    {
        PlatformSetRawClockSource(this);
        CRawTime::ReinitialiseForTesting();
    }
    ~CManualClock() override
    {
        // The real clock comes back before CRawTime starts anew, so later tests do not go on with
        // a clock that no longer exists.
        PlatformSetRawClockSource(nullptr);
        CRawTime::ReinitialiseForTesting();
    }
    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = 1000000;
        return true;
    }
    int64_t QueryCounter() override { return m_now; }
    // Milliseconds taken from the same counter, so both views of time move together.
    uint32_t QueryTickCount() override { return static_cast<uint32_t>(m_now / 1000); }
    // Starts at 1000 seconds rather than zero, which leaves room for times that lie before the
    // start of a test.
    int64_t m_now = 1000000000;
};

// Keeps the tasks in a plain list and runs them when the test asks, on the test's thread. Time
// comes from the manual clock, so a task that is not due yet stays put until the test moves the
// clock.
class CFakeScheduler : public IScheduler {
public:
    struct SEntry {
        int64_t due;
        // The delay as it was asked for, which lets a test check intervals without working back
        // from the due time.
        int64_t delay;
        std::string name;
        IScheduledTask* pTask;
        uintptr_t key1;
        uintptr_t key2;
    };
    explicit CFakeScheduler(CManualClock& clock) : m_clock(clock) {}
    // Not counted: the scheduler is a member of its end and lives as long as that.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    bool Schedule(int64_t delay, const char* szName, IScheduledTask* pTask, ScheduledTaskExecuteFunction,
                  ScheduledTaskAbortFunction, uintptr_t key1, uintptr_t key2) override
    {
        // A negative delay is due at once, while the entry's delay field keeps the value that was
        // asked for.
        m_entries.push_back({m_clock.m_now + std::max<int64_t>(delay, 0), delay, szName, pTask, key1, key2});
        m_history.push_back(m_entries.back());
        return true;
    }
    bool RemoveTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction, uintptr_t key1, uintptr_t key2) override
    {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].pTask == pTask && m_entries[i].key1 == key1 && m_entries[i].key2 == key2) {
                // Copied and erased before OnAbort, because the task may schedule or remove work
                // from there and so change the list.
                const SEntry entry = m_entries[i];
                m_entries.erase(m_entries.begin() + static_cast<long>(i));
                entry.pTask->OnAbort(this, entry.key1, entry.key2);
                return true;
            }
        }
        return false;
    }
    int RemoveTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction) override
    {
        int iCount = 0;
        // Searches from the front again after each removal, since OnAbort may have changed the
        // list in between.
        while (RemoveAny(pTask))
            ++iCount;
        return iCount;
    }
    int AbortAll() override
    {
        // Goes on until the list is empty, so tasks added while others are aborted are aborted
        // too.
        while (!m_entries.empty()) {
            const SEntry entry = m_entries.front();
            m_entries.erase(m_entries.begin());
            entry.pTask->OnAbort(this, entry.key1, entry.key2);
        }
        return 0;
    }
    bool FindTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction) override
    {
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const SEntry& e) { return e.pTask == pTask; });
    }
    bool FindTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction, uintptr_t key1, uintptr_t key2) override
    {
        return std::any_of(m_entries.begin(), m_entries.end(),
                           [&](const SEntry& e) { return e.pTask == pTask && e.key1 == key1 && e.key2 == key2; });
    }
    int Poll() override { return RunDue(); }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int WriteStatus(char*, int) override { return 0; }
    bool Wait(CEventObject*, uint32_t) override { return false; }
    int GetQueueLength() override { return static_cast<int>(m_entries.size()); }

    // Runs what is due at the clock's time, in due order.
    int RunDue()
    {
        int iRan = 0;
        for (;;) {
            auto it = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const SEntry& a, const SEntry& b) { return a.due < b.due; });
            // The end check must come first, as an empty list has no entry to look at.
            if (it == m_entries.end() || it->due > m_clock.m_now)
                return iRan;
            const SEntry entry = *it;
            m_entries.erase(it);
            bool bAgain = false;
            // The flag is not looked at afterwards: a task runs again only if it schedules itself
            // anew.
            entry.pTask->Execute(this, entry.key1, entry.key2, &bAgain);
            ++iRan;
        }
    }
    int Count(const std::string& name) const
    {
        return static_cast<int>(
            std::count_if(m_entries.begin(), m_entries.end(), [&](const SEntry& e) { return e.name == name; }));
    }
    // The pointer leads into the list and is good until the next change to it. Tests therefore
    // look the entry up again after running tasks.
    const SEntry* Find(const std::string& name) const
    {
        for (const SEntry& e : m_entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }

    std::vector<SEntry> m_entries;
    std::vector<SEntry> m_history;

private:
    bool RemoveAny(IScheduledTask* pTask)
    {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].pTask == pTask) {
                const SEntry entry = m_entries[i];
                m_entries.erase(m_entries.begin() + static_cast<long>(i));
                entry.pTask->OnAbort(this, entry.key1, entry.key2);
                return true;
            }
        }
        return false;
    }
    CManualClock& m_clock;
};

class CFakeSender : public IPacketsSender {
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    // Stores a copy of the datagram, since the caller's buffer may be used again after the call.
    // The handler hears the outcome before Send() returns: the length on success, -1 and an error
    // number on failure.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void*) override
    {
        // A failed datagram is not stored, so m_sent holds just what would have reached the
        // network.
        const bool bFail = m_iFailNext > 0;
        if (bFail)
            --m_iFailNext;
        else
            m_sent.emplace_back(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iLength);
        const int iCount = bFail ? -1 : iLength;
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, iCount, bFail ? 111 : 0);
        return iCount;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetPort() override { return 0; }
    bool IsReady() override { return m_bReady; }

    std::deque<std::vector<uint8_t>> m_sent;
    int m_iFailNext = 0;
    bool m_bReady = true;
    // Lets tests check that a stream gives back the references it took.
    int m_iRefs = 0;
};

class CFakeOwner : public IPacketStreamOwner {
public:
    CFakeOwner(CFakeScheduler& scheduler, int iPackets) : m_pool(iPackets), m_scheduler(scheduler) {}
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    SBinaryPacketFields* AllocateBinaryPacket(int iType) override
    {
        SBinaryPacketFields* p = m_pool.GetAvailablePacket();
        if (p != nullptr) {
            // A packet leaves here locked and with its type set, as the stream and the parser
            // expect to get it. An empty pool gives null.
            p->m_iPoolStatus.store(BPS_LOCK);
            p->m_bptPacketType = iType;
        }
        return p;
    }
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** pp, int iType) override
    {
        // All or nothing: the count is passed as both limits, and a different result makes the
        // whole request fail.
        if (m_pool.GetMultipleAvailablePackets(iCount, iCount, pp) != iCount)
            return false;
        for (int i = 0; i < iCount; ++i) {
            pp[i]->m_iPoolStatus.store(BPS_LOCK);
            pp[i]->m_bptPacketType = iType;
        }
        return true;
    }
    int GetFreeBinaryPacketsCount() override { return m_pool.GetNumAvailable(); }
    IScheduler* GetScheduler() override { return &m_scheduler; }

    CBinaryPacketsPool m_pool;
    CFakeScheduler& m_scheduler;
    int m_iRefs = 0;
};

// One end: stream, sender, scheduler and pool.
struct SEnd {
    // The scheduler is declared first because the owner keeps a reference to it. The pool of 600
    // packets is well above the 128 frames of the usual map, so a test does not run dry by
    // accident.
    SEnd(CManualClock& clock, uint32_t uiMapSize, int iPackets = 600) : scheduler(clock), owner(scheduler, iPackets)
    {
        pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        // The reference this end holds. The last Release() deletes the stream, so without it a
        // task letting go could delete the stream under the test.
        pStream->AddRef();
        pStream->SetOwner(&owner);
        pStream->SetPacketsSender(&sender);
        pStream->AllocatePacketMaps(uiMapSize);
    }
    ~SEnd()
    {
        // The stream first drops its links, then the waiting tasks are aborted, and the end's own
        // reference goes last. The scheduler, owner and sender are members, so they still exist
        // during all of this.
        pStream->ReleaseOwnerLinks();
        scheduler.AbortAll();
        pStream->Release();
    }
    // Parses a datagram into a pool packet; null when it does not parse.
    SBinaryPacketFields* Parse(const std::vector<uint8_t>& bytes)
    {
        SBinaryPacketFields* p = owner.AllocateBinaryPacket(0);
        if (p == nullptr)
            return nullptr;
        // A deque, because adding at its end does not move the elements already there, and kept
        // packets may still point into them.
        inbox.push_back(bytes);  // the parse points into it until detached
        if (p->ParsePacket(inbox.back().data(), static_cast<int>(inbox.back().size())) != BPR_OK) {
            // A datagram that does not parse must still return its packet, or the pool counts at
            // the end of a test would not add up.
            p->GiveBack();
            return nullptr;
        }
        return p;
    }
    // The routing a messaging connection does; the handler's result.
    bool Route(const std::vector<uint8_t>& bytes)
    {
        SBinaryPacketFields* p = Parse(bytes);
        if (p == nullptr)
            return false;
        // The packet goes back to the pool unless a handler clears the flag, which it does when
        // the stream keeps the packet in its queue.
        bool bGiveBack = true, a = false, b = false, c = false, bResult = false;
        switch (p->m_bptPacketType) {
        case BIPS_DATA: bResult = pStream->HandleDataPacket(p, &bGiveBack, &a, &b); break;
        case BIPS_ACK: bResult = pStream->HandleAckPacket(p, &a, &b, &c); break;
        case BIPS_MULTI_ACK: bResult = pStream->HandleMultiAckPacket(p, &a, &b, &c); break;
        // A reset is just checked here and does not close the stream; the result tells whether the
        // stream would accept it.
        case BIPS_RESET: bResult = pStream->IsSessionMatch(p->m_bySession); break;
        case BIPS_CLIENT_START: bResult = pStream->HandleClientStartPacket(p); break;
        case BIPS_SERVER_START: bResult = pStream->HandleServerStartPacket(p); break;
        case BIPS_END: bResult = pStream->HandleEndPacket(p); break;
        case BIPS_FEATURES: bResult = pStream->HandleFeaturesPacket(p); break;
        case BIPS_ALIVE: bResult = pStream->HandleAlivePacket(p, &bGiveBack); break;
        default: break;
        }
        if (bGiveBack)
            p->GiveBack();
        return bResult;
    }
    std::string Status()
    {
        char szText[1024];
        pStream->WriteStatus(szText, sizeof(szText));
        return szText;
    }
    int CountSent(int iType) const
    {
        // The packet type is the byte at index 3; tests read the session from index 5.
        return static_cast<int>(std::count_if(sender.m_sent.begin(), sender.m_sent.end(),
                                              [&](const std::vector<uint8_t>& d) { return d[3] == iType; }));
    }

    CFakeScheduler scheduler;
    CFakeOwner owner;
    CFakeSender sender;
    CBiPacketStream* pStream;
    std::deque<std::vector<uint8_t>> inbox;
};

class BiPacketStreamTest : public ::testing::Test {
protected:
    // Runs both ends until nothing moves: due tasks, then every datagram
    // to the other end (those the filter refuses are lost).
    template <class Filter>
    void Pump(Filter keep)
    {
        PumpEnds(client, server, keep);
    }
    void Pump()
    {
        Pump([](const std::vector<uint8_t>&) { return true; });
    }
    static void PumpEnds(SEnd& one, SEnd& other)
    {
        PumpEnds(one, other, [](const std::vector<uint8_t>&) { return true; });
    }
    template <class Filter>
    static void PumpEnds(SEnd& one, SEnd& other, Filter keep)
    {
        // The clock stands still in here, so only work that is already due runs. The limit turns
        // two ends that keep answering each other into a failure instead of a hang.
        for (int i = 0; i < 10000; ++i) {
            int iMoved = one.scheduler.RunDue() + other.scheduler.RunDue();
            iMoved += Deliver(one, other, keep) + Deliver(other, one, keep);
            if (iMoved == 0)
                return;
        }
        FAIL() << "no rest";
    }
    template <class Filter>
    static int Deliver(SEnd& from, SEnd& to, Filter keep)
    {
        int iMoved = 0;
        while (!from.sender.m_sent.empty()) {
            std::vector<uint8_t> datagram = std::move(from.sender.m_sent.front());
            from.sender.m_sent.pop_front();
            if (keep(datagram))
                to.Route(datagram);
            // Lost datagrams count as moved too, so the loop takes another pass after a round in
            // which everything was dropped.
            ++iMoved;
        }
        return iMoved;
    }
    void Open()
    {
        // Connect() just sets the handshake going; Pump() carries it through. No time passes in
        // it, so tests start with the default round trip time.
        ASSERT_TRUE(client.pStream->Connect("", false, 0, nullptr));
        Pump();
        ASSERT_EQ(client.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
        ASSERT_EQ(server.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    }
    std::string ReadAll(SEnd& end)
    {
        std::string out;
        char buffer[4096];
        // Ends at zero, when nothing more is readable in order, or at a negative result.
        for (int n; (n = end.pStream->Receive(buffer, sizeof(buffer))) > 0;)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    // Moves the time and runs nothing; RunDue() or Pump() has to follow.
    void Advance(int64_t microseconds) { clock.m_now += microseconds; }

    // Declared before the two ends, which keep a reference to it and are built on its time.
    CManualClock clock;
    SEnd client{clock, 128};
    SEnd server{clock, 128};
};

std::vector<uint8_t> DataPacket(uint8_t bySession, uint32_t dwSerial, const std::string& payload)
{
    SBinaryPacketFields p;
    p.m_bptPacketType = BIPS_DATA;
    p.m_bySession = bySession;
    p.m_dwPacketIndex = dwSerial;
    // Points into the caller's string, which is enough because the packet is built before the
    // function returns.
    p.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(payload.data());
    p.m_iPayloadLength = static_cast<int>(payload.size());
    EXPECT_TRUE(p.CreatePacketFromInfo());
    // Copied out, since the buffer belongs to the local packet and goes with it.
    return std::vector<uint8_t>(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
}

std::vector<uint8_t> StreamControl(int iType, uint8_t bySession)
{
    SBinaryPacketFields p;
    p.m_bptPacketType = iType;
    p.m_bySession = bySession;
    EXPECT_TRUE(p.CreatePacketFromInfo());
    return std::vector<uint8_t>(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
}

std::vector<uint8_t> StartPacket(int iType, uint8_t bySession, uint16_t wFrames, uint16_t wFrameSize)
{
    SBinaryPacketFields p;
    p.m_bptPacketType = iType;
    p.m_bySession = bySession;
    // Tests pass zeros here to ask for the default frames and frame size.
    p.m_wFrames = wFrames;
    p.m_wFrameSize = wFrameSize;
    EXPECT_TRUE(p.CreatePacketFromInfo());
    return std::vector<uint8_t>(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
}

}  // namespace

TEST_F(BiPacketStreamTest, MapSizeSetsWindowAndSerialLimit)
{
    // The window is three quarters of the map: 128 * 3 / 4 = 96. The write queue holds a full map
    // of 1100-byte payloads, 140800 bytes.
    EXPECT_EQ(client.pStream->GetSendWindow(), 96);
    EXPECT_EQ(client.pStream->GetSerialLimit(), 0xFFFFFFFFu - 128);
    EXPECT_EQ(client.pStream->GetMaxWriteQueueLength(), 128 * 1100);
    // A map of one still lets a packet fly; the frame count travels in 16 bits.
    client.pStream->AllocatePacketMaps(1);
    // Three quarters of 1 would round down to 0, and nothing could ever be sent.
    EXPECT_EQ(client.pStream->GetSendWindow(), 1);
    client.pStream->AllocatePacketMaps(100000);
    // 100000 frames are cut to 65535, and the serial limit stays that far below the largest
    // serial.
    EXPECT_EQ(client.pStream->GetSerialLimit(), 0xFFFFFFFFu - 0xFFFF);
}

TEST_F(BiPacketStreamTest, FreshStatusText)
{
    const std::string status = client.Status();
    EXPECT_NE(status.find("LastRTT=500ms MinRTT=500ms MaxRTT=500ms"), std::string::npos) << status;
    EXPECT_NE(status.find("Joined=0 Pending=0 Resent=0"), std::string::npos) << status;
    // With nothing counted yet the shares read 100%, so an empty total does not lead to a division
    // by zero.
    EXPECT_NE(status.find("New-Data=0 (100%) Old-Data=0 (100%)"), std::string::npos) << status;
    EXPECT_NE(status.find("New-Ack=0 (100%) Old-Ack=0 (100%) Multi-Acks=0 (100%) Max-Sent-Acks=0"),
              std::string::npos)
        << status;
    EXPECT_EQ(client.pStream->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    // Without a connection no byte is taken, and the result is 0 rather than an error.
    EXPECT_EQ(client.pStream->Send("x", 1, nullptr), 0);
}

TEST_F(BiPacketStreamTest, HandshakeOpensBothEndsWithFeatures)
{
    Open();
    EXPECT_FALSE(client.pStream->IsServer());
    EXPECT_TRUE(server.pStream->IsServer());
    EXPECT_EQ(client.pStream->GetSession(), server.pStream->GetSession());
    EXPECT_EQ(client.pStream->GetRemoteFeatures(), 3u);
    EXPECT_EQ(server.pStream->GetRemoteFeatures(), 3u);
    EXPECT_EQ(server.pStream->GetRemoteFrames(), 128);
    // The server's answer must also take away the repeating start task, or the client would go on
    // sending starts.
    EXPECT_EQ(client.scheduler.Count("send client start packet"), 0);
    EXPECT_GT(client.pStream->GetTrafficCounter().qwTotalBytes, 0u);
}

TEST_F(BiPacketStreamTest, UnansweredClientStartRepeatsEveryTwoSeconds)
{
    ASSERT_TRUE(client.pStream->Connect("", false, 0, nullptr));
    for (int i = 0; i < 3; ++i) {
        // Each run sends one start and schedules the next, so three runs two seconds apart leave
        // three datagrams.
        client.scheduler.RunDue();
        const CFakeScheduler::SEntry* pNext = client.scheduler.Find("send client start packet");
        ASSERT_NE(pNext, nullptr);
        EXPECT_EQ(pNext->delay, 2000000);
        Advance(2000000);
    }
    ASSERT_EQ(client.sender.m_sent.size(), 3u);
    for (const auto& datagram : client.sender.m_sent) {
        SBinaryPacketFields p;
        ASSERT_EQ(p.ParsePacket(datagram.data(), static_cast<int>(datagram.size())), BPR_OK);
        EXPECT_EQ(p.m_bptPacketType, BIPS_CLIENT_START);
        EXPECT_EQ(p.m_wFrames, 128);
        EXPECT_EQ(p.m_wFrameSize, 1100);
        // The repeats carry the same session, so the server can tell them from a new connection.
        EXPECT_EQ(p.m_bySession, client.pStream->GetSession());
    }
    // Without a ready sender there is no connect.
    client.sender.m_bReady = false;
    EXPECT_FALSE(client.pStream->Connect("", false, 0, nullptr));
}

TEST_F(BiPacketStreamTest, ServerStartOfAnotherSessionChangesNothing)
{
    ASSERT_TRUE(client.pStream->Connect("", false, 0, nullptr));
    const uint8_t bySession = client.pStream->GetSession();
    // The frame count of 64 must not be taken over: the checks below still find 128 and a stream
    // that is connecting.
    EXPECT_FALSE(client.Route(StartPacket(BIPS_SERVER_START, static_cast<uint8_t>(bySession - 1), 64, 500)));
    EXPECT_EQ(client.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTING);
    EXPECT_EQ(client.pStream->GetRemoteFrames(), 128);
    // The matching one opens it; zeros mean the defaults.
    EXPECT_TRUE(client.Route(StartPacket(BIPS_SERVER_START, bySession, 0, 0)));
    EXPECT_EQ(client.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(client.pStream->GetRemoteFrames(), 128);
    EXPECT_EQ(client.pStream->GetFrameSize(), 1100);
}

TEST_F(BiPacketStreamTest, WrongRoleStartIsAnsweredWithEnd)
{
    // A server getting a server start, a client getting a client start.
    EXPECT_FALSE(server.Route(StartPacket(BIPS_SERVER_START, 7, 0, 0)));
    ASSERT_TRUE(client.pStream->Connect("", false, 0, nullptr));
    client.scheduler.RunDue();
    // Clears the client's own start, so that what follows is just its reaction to the wrong
    // packet.
    client.sender.m_sent.clear();
    EXPECT_FALSE(client.Route(StartPacket(BIPS_CLIENT_START, 9, 0, 0)));
    server.scheduler.RunDue();
    client.scheduler.RunDue();
    ASSERT_EQ(server.CountSent(BIPS_END), 1);
    ASSERT_EQ(client.CountSent(BIPS_END), 1);
    // The End carries the session of the refused start, 7 and 9 here, so that the peer can match
    // it to its own attempt.
    EXPECT_EQ(server.sender.m_sent.back()[5], 7);
    EXPECT_EQ(client.sender.m_sent.back()[5], 9);
}

TEST_F(BiPacketStreamTest, RepeatedClientStartKeepsTheOpenSession)
{
    Open();
    ASSERT_EQ(client.pStream->Send("abc", 3, nullptr), 3);
    Pump([](const std::vector<uint8_t>& d) { return d[3] != BIPS_DATA; });  // data lost
    // A late duplicate of the session's start, once the client has spoken
    // in the session: nothing thrown away, nothing to answer.
    EXPECT_FALSE(server.Route(StartPacket(BIPS_CLIENT_START, client.pStream->GetSession(), 128, 1100)));
    EXPECT_EQ(server.CountSent(BIPS_SERVER_START), 0);
    // One second is the first resend interval, twice the default round trip of 500 ms. The lost
    // data arrives now, which shows that the repeated start did not clear it.
    Advance(1000000);
    Pump();
    EXPECT_EQ(ReadAll(server), "abc");
    // A new session (a reconnect) clears it, once the old one is silent.
    client.pStream->Reconnect();
    Pump();
    // Two seconds beyond the silence limit, so that the client's repeated start is due again and
    // reaches a server that will now take it.
    Advance(kBiPSPeerSilenceMicroseconds + 2000000);
    Pump();
    EXPECT_EQ(server.pStream->GetSession(), client.pStream->GetSession());
    EXPECT_EQ(server.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
}

// Another sender that knows the client's address but not its session:
// starts of other sessions, or of every one, leave the open session and its
// data alone while the client is heard; a client that really starts over
// is served once its old session has gone silent.
TEST_F(BiPacketStreamTest, StartsOfOtherSessionsLeaveASessionInUseAlone)
{
    struct SCase {
        const char* szName;
        int iFirst;  // offset from the open session
        int iCount;
    };
    // The last case counts offsets 1 to 256. The session is one byte, so offset 256 is the open
    // session itself, and the sweep covers all values with the right one last.
    const SCase cases[] = {{"one start", 1, 1}, {"a far one", 100, 1}, {"every session", 1, 256}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A fresh pair for each case, so that one case leaves no session or queue behind for the
        // next.
        SEnd clientEnd{clock, 128};
        SEnd serverEnd{clock, 128};
        auto pump = [&] { PumpEnds(clientEnd, serverEnd); };
        ASSERT_TRUE(clientEnd.pStream->Connect("", false, 0, nullptr));
        pump();
        const uint8_t bySession = serverEnd.pStream->GetSession();
        ASSERT_EQ(clientEnd.pStream->Send("before", 6, nullptr), 6);
        pump();
        for (int i = 0; i < c.iCount; ++i) {
            // The cast lets the sum wrap: an open session of 250 with offset 10 gives 4.
            const auto forged = static_cast<uint8_t>(bySession + c.iFirst + i);
            EXPECT_FALSE(serverEnd.Route(StartPacket(BIPS_CLIENT_START, forged, 1, 1)));
        }
        // An answer would go out through a scheduled task, so the tasks run before the sent
        // packets are counted.
        serverEnd.scheduler.RunDue();
        EXPECT_EQ(serverEnd.CountSent(BIPS_SERVER_START), 0);
        EXPECT_EQ(serverEnd.pStream->GetSession(), bySession);
        // The refused starts asked for one frame of one byte. Taking that over would have choked
        // the open session.
        EXPECT_EQ(serverEnd.pStream->GetRemoteFrames(), 128);
        ASSERT_EQ(clientEnd.pStream->Send("after", 5, nullptr), 5);
        pump();
        EXPECT_EQ(ReadAll(serverEnd), "beforeafter");
        EXPECT_EQ(clientEnd.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
        // The client really starts over: its old session falls silent.
        clientEnd.pStream->Reconnect();
        pump();
        // The clock has not moved since the last data, so the server still holds to the old
        // session.
        EXPECT_EQ(serverEnd.pStream->GetSession(), bySession);
        Advance(kBiPSPeerSilenceMicroseconds + 2000000);
        pump();
        EXPECT_EQ(serverEnd.pStream->GetSession(), clientEnd.pStream->GetSession());
        EXPECT_EQ(clientEnd.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    }
}

// Ends and resets swept over every session byte (the open one last, as a
// sender that does not know it hits it): the session stays; a reset or end
// of the client's own, with no wrong session before it, still ends it.
TEST_F(BiPacketStreamTest, EndsAndResetsOfEverySessionDoNotEndASessionInUse)
{
    for (const int iType : {BIPS_END, BIPS_RESET}) {
        SCOPED_TRACE(iType);
        SEnd clientEnd{clock, 128};
        SEnd serverEnd{clock, 128};
        ASSERT_TRUE(clientEnd.pStream->Connect("", false, 0, nullptr));
        PumpEnds(clientEnd, serverEnd);
        ASSERT_EQ(serverEnd.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
        const uint8_t bySession = serverEnd.pStream->GetSession();
        // Offset 256 is the session that is really open. Even that packet is refused, because
        // wrong sessions came just before it.
        for (int i = 1; i <= 256; ++i)
            EXPECT_FALSE(serverEnd.Route(StreamControl(iType, static_cast<uint8_t>(bySession + i))));
        EXPECT_EQ(serverEnd.pStream->GetConnectionState(), CONNECTION_STATE_CONNECTED);
        // The serial 0 is still expected and accepted, so the sweep has not disturbed the
        // receiving side.
        EXPECT_TRUE(serverEnd.Route(DataPacket(bySession, 0, "still here")));
        EXPECT_EQ(ReadAll(serverEnd), "still here");
        // Long after the last wrong one, the peer's own end is believed.
        Advance(kBiPSPeerSilenceMicroseconds + 1);
        EXPECT_TRUE(serverEnd.Route(StreamControl(iType, bySession)));
    }
}

TEST_F(BiPacketStreamTest, WriteSplitsIntoFrames)
{
    Open();
    std::string data(2500, '\0');
    // The pattern repeats after 256 bytes, and 1100 is not a multiple of that. Swapped frames
    // would therefore change the data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(client.pStream->Send(data.data(), 2500, nullptr), 2500);
    // The frames are sent from inside Send(); no task has run yet.
    ASSERT_EQ(client.sender.m_sent.size(), 3u);
    const int iSizes[] = {1100, 1100, 300};
    for (int i = 0; i < 3; ++i) {
        SBinaryPacketFields p;
        const auto& d = client.sender.m_sent[static_cast<size_t>(i)];
        ASSERT_EQ(p.ParsePacket(d.data(), static_cast<int>(d.size())), BPR_OK);
        EXPECT_EQ(p.m_dwPacketIndex, static_cast<uint32_t>(i));
        EXPECT_EQ(p.m_iPayloadLength, iSizes[i]);
    }
    // Sent bytes count until they are acknowledged, so all 2500 are still in the queue.
    EXPECT_EQ(client.pStream->GetCurrentWriteQueueLength(), 2500);
    Pump();
    EXPECT_EQ(ReadAll(server), data);
    EXPECT_EQ(client.pStream->GetCurrentWriteQueueLength(), 0);
    EXPECT_TRUE(client.pStream->IsOutputQueueEmpty());
}

TEST_F(BiPacketStreamTest, SmallWritesJoinWhileTheWindowIsFull)
{
    Open();
    // 96 packets in flight fill the send window.
    std::string block(96 * 1100, 'a');
    ASSERT_EQ(client.pStream->Send(block.data(), static_cast<int>(block.size()), nullptr),
              static_cast<int>(block.size()));
    client.sender.m_sent.clear();  // all lost
    ASSERT_EQ(client.pStream->Send("0123456789", 10, nullptr), 10);
    ASSERT_EQ(client.pStream->Send("abcdefghij", 10, nullptr), 10);
    EXPECT_TRUE(client.sender.m_sent.empty());
    const std::string status = client.Status();
    // The second write goes into the waiting packet of the first, which makes one join and one
    // pending packet. Together with the 96 in flight that is serial 97 next and 97 packets held.
    EXPECT_NE(status.find("Joined=1 Pending=1"), std::string::npos) << status;
    EXPECT_NE(status.find("SerOut=97 POutSize=97"), std::string::npos) << status;
    // The resends after two round trips bring everything over.
    std::string got;
    // Each pass moves one second, enough for the first resend. The limit of 50 keeps a stalled
    // stream from looping without end.
    for (int i = 0; i < 50 && got.size() < block.size() + 20; ++i) {
        Advance(1000000);
        Pump();
        got += ReadAll(server);
    }
    EXPECT_EQ(got, block + "0123456789abcdefghij");
}

TEST_F(BiPacketStreamTest, ReceiveWindowAndDuplicates)
{
    Open();
    const uint8_t bySession = server.pStream->GetSession();
    // E + local frames is outside the window and not acknowledged.
    EXPECT_FALSE(server.Route(DataPacket(bySession, 128, "x")));
    server.scheduler.RunDue();
    EXPECT_EQ(server.CountSent(BIPS_MULTI_ACK), 0);
    EXPECT_TRUE(server.Route(DataPacket(bySession, 127, "y")));
    server.scheduler.RunDue();
    EXPECT_EQ(server.CountSent(BIPS_MULTI_ACK), 1);
    // The packet is stored, but 0 to 126 are missing, so nothing can be read yet.
    EXPECT_EQ(server.pStream->GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
    // A duplicate is counted as old and acknowledged again.
    EXPECT_TRUE(server.Route(DataPacket(bySession, 127, "y")));
    server.scheduler.RunDue();
    EXPECT_EQ(server.CountSent(BIPS_MULTI_ACK), 2);
    // One new and one old packet make 50% each. The packet outside the window is in neither count.
    EXPECT_NE(server.Status().find("New-Data=1 (50%) Old-Data=1 (50%)"), std::string::npos) << server.Status();
    // Another session gets a reset with the received number.
    EXPECT_FALSE(server.Route(DataPacket(static_cast<uint8_t>(bySession + 1), 0, "z")));
    server.scheduler.RunDue();
    ASSERT_EQ(server.CountSent(BIPS_RESET), 1);
    EXPECT_EQ(server.sender.m_sent.back()[5], static_cast<uint8_t>(bySession + 1));
}

TEST_F(BiPacketStreamTest, ReceiveInPartsContinuesAtTheReadOffset)
{
    Open();
    const uint8_t bySession = server.pStream->GetSession();
    // Serial 1 arrives first and is accepted, but stays unreadable until serial 0 closes the gap.
    EXPECT_TRUE(server.Route(DataPacket(bySession, 1, "world")));
    EXPECT_EQ(server.pStream->GetAvailableReadQueueSize(), 0);
    EXPECT_TRUE(server.Route(DataPacket(bySession, 0, "hello ")));
    EXPECT_EQ(server.pStream->GetReadQueueState(), READ_QUEUE_STATE_WAITING);
    // Both packets count now: 6 + 5 = 11 bytes. After reading 4, the remaining 7 start inside the
    // first packet.
    EXPECT_EQ(server.pStream->GetAvailableReadQueueSize(), 11);
    char buffer[4];
    ASSERT_EQ(server.pStream->Receive(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "hell");
    EXPECT_EQ(server.pStream->GetAvailableReadQueueSize(), 7);
    EXPECT_EQ(ReadAll(server), "o world");
    // An empty queue gives 0 and not an error.
    EXPECT_EQ(server.pStream->Receive(buffer, 4), 0);
}

TEST_F(BiPacketStreamTest, PendingAcknowledgementListHoldsTwoHundred)
{
    // The usual 128 frames would refuse serials from 128 on, so both ends get larger maps before
    // they connect.
    server.pStream->AllocatePacketMaps(300);
    client.pStream->AllocatePacketMaps(300);
    Open();
    const uint8_t bySession = server.pStream->GetSession();
    // The task does not run in between, so the serials pile up.
    for (uint32_t s = 0; s < 201; ++s)
        EXPECT_TRUE(server.Route(DataPacket(bySession, s, "d")));
    server.scheduler.RunDue();
    ASSERT_EQ(server.CountSent(BIPS_MULTI_ACK), 1);
    SBinaryPacketFields p;
    const auto& d = server.sender.m_sent.back();
    ASSERT_EQ(p.ParsePacket(d.data(), static_cast<int>(d.size())), BPR_OK);
    // 201 packets were accepted, but the list takes serials 0 to 199. The last one is not
    // acknowledged in this packet, and a sender would have to send it again.
    EXPECT_EQ(p.m_wCount, 200);
    EXPECT_EQ(p.GetListedSerial(199), 199u);
    EXPECT_NE(server.Status().find("Max-Sent-Acks=200"), std::string::npos);
}

TEST_F(BiPacketStreamTest, ResendIntervalsGrowWithTheSendCount)
{
    Open();
    // No round trip measured on the handshake: 500 ms stands.
    ASSERT_EQ(client.pStream->Send("p", 1, nullptr), 1);
    const CFakeScheduler::SEntry* pResend = client.scheduler.Find("resend stream packets");
    ASSERT_NE(pResend, nullptr);
    // Twice the round trip of 500 ms after the first sending. After the second it is three times,
    // 1500 ms, as checked below.
    EXPECT_EQ(pResend->delay, 1000000);
    client.sender.m_sent.clear();
    Advance(1000000);
    client.scheduler.RunDue();
    ASSERT_EQ(client.sender.m_sent.size(), 1u);  // resent once
    // Looked up again, as running the task has changed the list that the earlier pointer led into.
    pResend = client.scheduler.Find("resend stream packets");
    ASSERT_NE(pResend, nullptr);
    EXPECT_EQ(pResend->delay, 1500000);
    for (int i = 0; i < 30; ++i) {
        Advance(client.scheduler.Find("resend stream packets")->delay);
        client.scheduler.RunDue();
        // The interval stops growing at five seconds, however often the packet has been sent.
        EXPECT_LE(client.scheduler.Find("resend stream packets")->delay, 5000000);
    }
    // The answer to a resent packet measures nothing.
    client.sender.m_sent.clear();
    Advance(client.scheduler.Find("resend stream packets")->delay);
    Pump();
    const std::string status = client.Status();
    // After a resend it is unclear which sending is being answered, so no round trip is counted
    // and the default stays.
    EXPECT_NE(status.find("RTTCount=0 LastRTT=500ms"), std::string::npos) << status;
    EXPECT_EQ(ReadAll(server), "p");
    // With the queue empty, no resend task may stay behind.
    EXPECT_EQ(client.scheduler.Count("resend stream packets"), 0);
}

TEST_F(BiPacketStreamTest, AcknowledgementOfFirstSendingMeasuresTheRoundTrip)
{
    Open();
    ASSERT_EQ(client.pStream->Send("q", 1, nullptr), 1);
    // The packet left at once but is delivered only by the pump 30 ms later. The way back takes no
    // time, so the measured round trip is exactly 30 ms.
    Advance(30000);
    Pump();
    const std::string status = client.Status();
    EXPECT_NE(status.find("RTTCount=1 LastRTT=30ms MinRTT=30ms MaxRTT=30ms"), std::string::npos) << status;
}

TEST_F(BiPacketStreamTest, CompletionHandlerHearsOncePerWrite)
{
    struct SHandler : IDataTransportHandler {
        bool OnTransported(const void* pData, int iCount, int iResult) override
        {
            calls.push_back({pData, iCount, iResult});
            return true;
        }
        struct SCall {
            const void* pData;
            int iCount;
            int iResult;
        };
        std::vector<SCall> calls;
    } handler;
    Open();
    std::string data(2500, 'h');
    ASSERT_EQ(client.pStream->Send(data.data(), 2500, &handler), 2500);
    // Three frames were sent but the handler is called once, with the caller's own buffer and the
    // full length.
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].pData, data.data());
    EXPECT_EQ(handler.calls[0].iCount, 2500);
    // A failed middle fragment: the rest waits for the resend task.
    client.sender.m_sent.clear();
    // The first datagram is refused by the sender, and the other two are not tried after it.
    // Send() still takes all 2500 bytes, and the three frames stay pending.
    client.sender.m_iFailNext = 1;
    ASSERT_EQ(client.pStream->Send(data.data(), 2500, &handler), 2500);
    EXPECT_EQ(handler.calls.size(), 2u);
    EXPECT_TRUE(client.sender.m_sent.empty());
    EXPECT_NE(client.Status().find("Pending=3"), std::string::npos) << client.Status();
    for (int i = 0; i < 10 && ReadAll(server).empty(); ++i) {
        Advance(1000000);
        Pump();
    }
    // One more second lets outstanding resends and acknowledgements finish before the queue is
    // checked.
    Advance(1000000);
    Pump();
    EXPECT_TRUE(client.pStream->IsOutputQueueEmpty());
    // The later resends must not report the same write to the handler again.
    EXPECT_EQ(handler.calls.size(), 2u);
}

TEST_F(BiPacketStreamTest, LostPacketsArriveInOrder)
{
    Open();
    // Every third datagram of each side is lost.
    int iCount = 0;
    // The counter runs on over both directions and all rounds, so data, acknowledgements and
    // resends are hit in turn.
    auto lossy = [&](const std::vector<uint8_t>&) { return ++iCount % 3 != 0; };
    std::string data;
    for (int i = 0; i < 60000; ++i)
        data.push_back(static_cast<char>('A' + i % 26));
    std::string got;
    size_t offset = 0;
    for (int round = 0; round < 400 && got.size() < data.size(); ++round) {
        // Writes no more than there is room for, because Send() refuses a block that does not fit
        // as a whole.
        const int iRoom = client.pStream->GetAvailableWriteQueueLength();
        if (offset < data.size() && iRoom > 0) {
            const int iChunk = static_cast<int>(std::min<size_t>(static_cast<size_t>(iRoom), data.size() - offset));
            offset += static_cast<size_t>(client.pStream->Send(data.data() + offset, std::min(iChunk, 5000), nullptr));
        }
        Pump(lossy);
        got += ReadAll(server);
        // 200 ms a round is less than the first resend interval, so new data and resends mix on
        // the way.
        Advance(200000);
    }
    EXPECT_EQ(got, data);
    // The last acknowledgements may be lost too; resends settle them.
    for (int round = 0; round < 50 && !client.pStream->IsOutputQueueEmpty(); ++round) {
        Advance(1000000);
        Pump(lossy);
    }
    EXPECT_TRUE(client.pStream->IsOutputQueueEmpty());
    // With the streams still open, full pools show that no packet was left in a queue or lost by a
    // handler.
    EXPECT_EQ(client.owner.m_pool.GetNumAvailable(), client.owner.m_pool.GetCapacity());
    EXPECT_EQ(server.owner.m_pool.GetNumAvailable(), server.owner.m_pool.GetCapacity());
}

TEST_F(BiPacketStreamTest, EndAndDisconnect)
{
    Open();
    // Left unacknowledged, so that the stream still holds a packet when it disconnects.
    ASSERT_EQ(client.pStream->Send("zz", 2, nullptr), 2);
    client.pStream->Disconnect();
    EXPECT_EQ(client.pStream->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(client.sender.m_iRefs, 0);  // links released
    EXPECT_EQ(client.owner.m_iRefs, 0);
    ASSERT_FALSE(client.sender.m_sent.empty());
    // The End goes out from inside Disconnect(), before the links are dropped; no task runs in
    // this test after that call.
    EXPECT_EQ(client.sender.m_sent.back()[3], BIPS_END);
    EXPECT_TRUE(server.Route(client.sender.m_sent.back()));
    EXPECT_EQ(server.pStream->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    // Every queued packet went back to its pool.
    EXPECT_EQ(client.owner.m_pool.GetNumAvailable(), client.owner.m_pool.GetCapacity());
}

TEST_F(BiPacketStreamTest, AliveOfAnotherSessionTurnsIntoReset)
{
    Open();
    SBinaryPacketFields p;
    p.m_bptPacketType = BIPS_ALIVE;
    // A session three further on, which cannot equal the open one even when the byte wraps.
    p.m_bySession = static_cast<uint8_t>(server.pStream->GetSession() + 3);
    ASSERT_TRUE(p.CreatePacketFromInfo());
    const std::vector<uint8_t> bytes(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
    EXPECT_FALSE(server.Route(bytes));
    server.scheduler.RunDue();
    ASSERT_EQ(server.CountSent(BIPS_RESET), 1);
    // The reset names the session that was received and not the server's own, so it ends the stray
    // sender's session.
    EXPECT_EQ(server.sender.m_sent.back()[5], p.m_bySession);
    // Alive of the session, and sending one when the peer supports it.
    EXPECT_TRUE(client.pStream->SendAlive());
    // SendAlive() just schedules the packet; running the tasks sends it.
    client.scheduler.RunDue();
    ASSERT_EQ(client.CountSent(BIPS_ALIVE), 1);
    EXPECT_TRUE(server.Route(client.sender.m_sent.back()));
    // Both the refused and the accepted alive packet went back to the pool.
    EXPECT_EQ(server.owner.m_pool.GetNumAvailable(), server.owner.m_pool.GetCapacity());
}

TEST_F(BiPacketStreamTest, SerialsWaitingAtAClearAreNotAcknowledgedLater)
{
    Open();
    const uint8_t bySession = server.pStream->GetSession();
    // The acknowledgement now waits in a task, and the server's tasks are not run before the
    // client starts over.
    EXPECT_TRUE(server.Route(DataPacket(bySession, 0, "old")));
    // The client starts over before the acknowledgement went out.
    client.pStream->Reconnect();
    Pump();
    Advance(kBiPSPeerSilenceMicroseconds + 2000000);
    Pump();
    // A reconnect raises the session by one; the cast takes care of the step from 255 to 0.
    ASSERT_EQ(server.pStream->GetSession(), static_cast<uint8_t>(bySession + 1));
    // The packet "old" was still unread. Had the clear missed it, the incoming map would show one
    // entry.
    EXPECT_EQ(server.Status().find("PInSize=1"), std::string::npos);
    // Nothing of the old session reached the client as an acknowledgement.
    EXPECT_NE(client.Status().find("New-Ack=0 (100%) Old-Ack=0"), std::string::npos) << client.Status();
}

TEST_F(BiPacketStreamTest, ReleasedUnconnectedStreamLetsGoOfItsLinks)
{
    auto* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    pStream->AddRef();
    pStream->SetOwner(&client.owner);
    pStream->SetPacketsSender(&client.sender);
    // Taken after the links are set, so the counts include this stream's references next to those
    // of the client's own stream.
    const int iOwnerRefs = client.owner.m_iRefs;
    const int iSenderRefs = client.sender.m_iRefs;
    // Drops the only reference, so the stream is deleted here. It was never connected, so its
    // links have to be released without a Disconnect().
    pStream->Release();
    EXPECT_EQ(client.owner.m_iRefs, iOwnerRefs - 1);
    EXPECT_EQ(client.sender.m_iRefs, iSenderRefs - 1);
}

TEST(PacketArrivalStatisticsTest, MergeAndFormat)
{
    SPacketArrivalStatistics a;
    SPacketArrivalStatistics b;
    b.iArrived = 5;
    b.iMissing = 1;
    b.qwFirstTime = 1000000;
    b.qwLastTime = 4000000;
    b.qwDataBytes = 500;
    b.iHighest = 9;
    // The target is still empty, so it takes over the values of the other record, start time
    // included.
    a.Merge(b);
    EXPECT_EQ(a.iArrived, 5);
    EXPECT_EQ(a.qwFirstTime, 1000000u);
    SPacketArrivalStatistics later = b;
    later.qwFirstTime = 2000000;
    later.qwLastTime = 6000000;
    later.iHighest = 12;
    a.Merge(later);
    // Records with the same or a later start are added up, 5 + 5 = 10, while the highest serial
    // and the last time take the larger value.
    EXPECT_EQ(a.iArrived, 10);
    EXPECT_EQ(a.iHighest, 12);
    EXPECT_EQ(a.qwLastTime, 6000000u);
    // An earlier start replaces the record.
    SPacketArrivalStatistics earlier = b;
    earlier.qwFirstTime = 10;
    a.Merge(earlier);
    // 5 and not 15: the record with the earlier start takes the place of the sum.
    EXPECT_EQ(a.iArrived, 5);
    char szText[128];
    a.Format(szText, sizeof(szText));
    // The span runs from 10 to 4000000 microseconds, just under four seconds, and is cut to 3
    // rather than rounded.
    EXPECT_STREQ(szText, "#arrived: 5 ; #missing: 1 ; data: 500 bytes ; tspan: 3 seconds\r\n");
}

TEST_F(BiPacketStreamTest, WriteRoomEndsAMapSizeBeyondTheOldestUnacknowledgedSerial)
{
    Open();
    std::string block(128 * 1100, 'w');
    // Serials 0 to 95, a full send window.
    ASSERT_EQ(client.pStream->Send(block.data(), 96 * 1100, nullptr), 96 * 1100);
    // The first packet is lost, all others arrive and are acknowledged.
    bool bFirst = true;
    // Drops the first data packet, which is serial 0, and lets everything after it through,
    // acknowledgements included.
    auto loseFirst = [&](const std::vector<uint8_t>& d) {
        if (d[3] == BIPS_DATA && bFirst) {
            bFirst = false;
            return false;
        }
        return true;
    };
    Pump(loseFirst);
    EXPECT_NE(client.Status().find("POutSize=1 "), std::string::npos) << client.Status();
    // The peer refuses serials from 0 + 128 on until serial 0 arrives.
    EXPECT_EQ(client.pStream->GetAvailableWriteQueueLength(), 32 * 1100);
    // One packet too many refuses the whole write with 0; no part of it is taken.
    EXPECT_EQ(client.pStream->Send(block.data(), 33 * 1100, nullptr), 0);
    ASSERT_EQ(client.pStream->Send(block.data(), 32 * 1100, nullptr), 32 * 1100);
    EXPECT_EQ(client.pStream->GetAvailableWriteQueueLength(), 0);
    // One second makes the resend of serial 0 due. Its arrival closes the gap, so the 96 and 32
    // packets become readable together and the full room comes back.
    Advance(1000000);
    Pump();
    EXPECT_EQ(ReadAll(server).size(), 128u * 1100);
    EXPECT_EQ(client.pStream->GetAvailableWriteQueueLength(), 128 * 1100);
}
