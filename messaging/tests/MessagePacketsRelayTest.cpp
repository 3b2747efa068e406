// A packet-session client and its accepted side exchange XML messages over
// a seeded bad path (loss, delay, duplicates, reordering) on loopback.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/tests/PacketSessionTestSupport.h"
#include "net/PacketsSender.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/DatagramRelay.h"

namespace {

// One parsed packet as seen by one side. Both sides append to the same vector, and the test
// replays it per side to check the order of packets and acknowledgements.
struct SEvent {
    int iSide;  // 0 client, 1 server
    bool bSent;
    SRoutedPacket packet;
    bool bQueueEmpty = false;  // of the sending side, at the send
};

// Records what a link sends before handing it to the real sender.
class CRecordingSender : public IPacketsSender {
public:
    // The vector is kept by reference, so it must outlive the sender.
    CRecordingSender(int iSide, std::vector<SEvent>& events) : m_iSide(iSide), m_events(events) {}
    // The count is kept but nothing is deleted at zero, because the test holds these senders on
    // its stack.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void Disconnect() override {}
    bool SetDestination(const char* szHost, bool bResolve, bool bBroadcast, int iPort) override
    {
        return m_pInner->SetDestination(szHost, bResolve, bBroadcast, iPort);
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void* pReserved) override
    {
        SBinaryPacketFields packet;
        // Only packets that parse are recorded, but whatever was given is forwarded, so recording
        // does not change the traffic.
        if (packet.ParsePacket(static_cast<const uint8_t*>(pData), iLength) == BPR_OK) {
            SEvent event{m_iSide, true, DescribeRoutedPacket(packet)};
            // Read before the packet is forwarded, so it shows the queue as it was when the link
            // decided to send. It stays false while pLink is null.
            event.bQueueEmpty = pLink != nullptr && pLink->GetQueuedPacketBytes() == 0;
            m_events.push_back(event);
        }
        return m_pInner->Send(pData, iLength, pHandler, pReserved);
    }
    const char* GetDestinationAddress() override { return m_pInner->GetDestinationAddress(); }
    int GetPort() override { return m_pInner->GetPort(); }
    bool IsReady() override { return m_pInner->IsReady(); }

    // Both pointers are filled in after construction. m_pInner must be set before the first call
    // that forwards to it, while pLink may stay null until the link exists.
    CMessagingConnectionContext* pLink = nullptr;
    IPacketsSender* m_pInner = nullptr;

private:
    int m_iSide;
    std::vector<SEvent>& m_events;
    int m_iRefs = 0;
};

// An XML text of about the size given, that deflates well.
std::string SizedMaintenanceText(int iId, size_t size)
{
    std::string items;
    // Items are added until the size is reached, so the text overshoots by at most one item plus
    // the wrapper. The item values repeat after 97, which helps the text compress.
    for (int k = 0; items.size() < size; ++k)
        items += "<cvn:Item cvn:Index=\"" + std::to_string(k) + "\">value of item " + std::to_string(k % 97) +
                 "</cvn:Item>";
    return "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:MaintenanceMessage cvn:Id=\"" + std::to_string(iId) +
           "\">" + items + "</cvn:MaintenanceMessage></cvn:Message>";
}

// Keeps the message ids dispatched to each link, in order.
class CDispatchRecordingRelay : public CFakeRelayMessaging {
public:
    bool HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override
    {
        int32_t iId = -1;
        CMessagingConnectionContext::GetMessageElement(pBuffer).GetAttributeInt(L"cvn:Id", iId);
        // The same mutex guards the reads in Ids and Count, so the test can poll while messages
        // are still being dispatched.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids[pContext].push_back(iId);
        return true;
    }
    std::vector<int> Ids(CMessagingConnectionContext* pContext)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock. A link that has received nothing gets an empty list.
        return m_ids[pContext];
    }
    size_t Count(CMessagingConnectionContext* pContext)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids[pContext].size();
    }

private:
    std::mutex m_mutex;
    std::map<CMessagingConnectionContext*, std::vector<int>> m_ids;
};

}  // namespace

TEST(MessagePacketsRelay, TwoHundredMessagesCrossALossyPathOnceAndInOrder)
{
    constexpr int kPerSide = 100;
    CDispatchRecordingRelay relay;
    CCapturingXMLLogger logger{3};
    std::vector<SEvent> events;
    // Before the pair: its links hold them until it is gone.
    CRecordingSender clientSender(0, events);
    CRecordingSender serverSender(1, events);
    CPacketSessionPair pair(relay, &logger);
    ASSERT_TRUE(pair.Open());
    // Wired up after Open and before Start, so the recording senders have a real sender behind
    // them when the links begin to send.
    clientSender.m_pInner = pair.clientRouter.GetSender();
    serverSender.m_pInner = pair.serverRouter.GetSender();
    pair.pClientSender = &clientSender;
    pair.pServerSender = &serverSender;
    pair.clientRouter.SetObserver([&](const SRoutedPacket& p) { events.push_back(SEvent{0, false, p}); });
    pair.serverRouter.SetObserver([&](const SRoutedPacket& p) { events.push_back(SEvent{1, false, p}); });

    SRelayConditions conditions;
    conditions.dLossPercent = 5;
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 3;
    conditions.dReorderPercent = 5;
    conditions.reorderMicroseconds = 30000;
    CDatagramRelay path(20240611, conditions);
    // The relay forwards to the server's port, and the client is pointed at the relay's front port
    // below, so the traffic between them crosses the bad path.
    ASSERT_TRUE(path.Start(pair.serverRouter.GetPort()));
    pair.Start(path.GetFrontPort(), true);
    clientSender.pLink = pair.client.get();
    serverSender.pLink = pair.server.get();

    CMessagingConnectionContext* links[2] = {pair.client.get(), pair.server.get()};
    int aiQueued[2] = {0, 0};
    // The condition does the sending as well: each poll tops up both sides and then tells whether
    // both have received everything.
    const bool bDone = pair.RunUntil(
        [&] {
            bool bAll = true;
            for (int side = 0; side < 2; ++side) {
                // What one side sends is counted at the other side's link, hence 1 - side.
                const int iArrived = static_cast<int>(relay.Count(links[1 - side]));
                // A few messages ahead of what the peer has, never a full queue.
                while (aiQueued[side] < kPerSide && aiQueued[side] - iArrived < 8) {
                    // Ids 0 to 99 come from the client and 1000 to 1099 from the server, so an id
                    // shows both the sender and its place in the order.
                    const int iId = side * 1000 + aiQueued[side];
                    // Spreads the lengths between 1024 and 30719 before the overshoot: message 0
                    // asks for 1024 bytes, message 1 for 8943 and message 4 for 3004, as 31676
                    // wraps at 29696.
                    const std::string text = SizedMaintenanceText(iId, 1024 + (aiQueued[side] * 7919) % (29 * 1024));
                    EXPECT_TRUE(links[side]->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
                    ++aiQueued[side];
                }
                bAll = bAll && iArrived == kPerSide;
            }
            return bAll;
        },
        90000);
    path.Stop();
    ASSERT_TRUE(bDone) << "client got " << relay.Count(links[0]) << ", server got " << relay.Count(links[1]);
    // Without a dropped packet the run would say nothing about recovery from loss.
    EXPECT_GT(path.GetCounts(RELAY_TO_TARGET).dropped + path.GetCounts(RELAY_TO_CLIENT).dropped, 0u);

    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "client" : "server");
        std::vector<int> expected;
        for (int i = 0; i < kPerSide; ++i)
            expected.push_back((1 - side) * 1000 + i);
        // The client's link must hold 1000 to 1099 and the server's 0 to 99. Comparing whole lists
        // catches a lost, repeated or misplaced message at once.
        EXPECT_EQ(relay.Ids(links[side]), expected);

        // A new packet goes out only once the one before was acknowledged,
        // and no bare acknowledgement goes while a packet of its own is
        // current.
        uint32_t dwCurrent = 0;
        // Starts true because the first numbered packet has no predecessor to wait for.
        bool bAcknowledged = true;
        int iViolations = 0;
        for (const SEvent& event : events) {
            if (event.iSide != side || event.packet.iType != 18)
                continue;
            const SRoutedPacket& p = event.packet;
            if (!event.bSent) {
                // Flag 0x08 says that dwAck is meaningful. A late acknowledgement of an earlier
                // packet does not match dwCurrent and releases nothing.
                if ((p.dwFlags & 0x08) != 0 && p.dwAck == dwCurrent)
                    bAcknowledged = true;
                continue;
            }
            // Flag 0x04 marks a packet with a number of its own. A resend repeats dwCurrent and is
            // skipped here. With 7 current, sending 8 is right after 7 was acknowledged and a
            // violation before that, and going back to 6 is a violation either way.
            if ((p.dwFlags & 0x04) != 0 && p.dwNumber != dwCurrent) {
                iViolations += bAcknowledged && p.dwNumber > dwCurrent ? 0 : 1;
                dwCurrent = p.dwNumber;
                bAcknowledged = false;
            }
            // An acknowledgement without a packet of its own is allowed only when nothing was
            // queued, since otherwise it can travel on the queued packet.
            if ((p.dwFlags & 0x04) == 0 && (p.dwFlags & 0x08) != 0) {
                iViolations += event.bQueueEmpty ? 0 : 1;
            }
        }
        EXPECT_EQ(iViolations, 0);
    }
    EXPECT_EQ(logger.Count("Message Decompression Failure"), 0);
}
