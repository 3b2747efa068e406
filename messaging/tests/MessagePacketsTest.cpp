// Message packets of a packet-session client on the fake relay core, driven
// by hand: what goes out on the memory datagram sender, and what a received
// packet does to the queue and to the dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messaging/PartialInputBudget.h"
#include "messaging/tests/MessageReadersTestSupport.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryDatagramSender.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/DatagramLinkRouter.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

std::string MaintenanceText(int iId, const std::string& filler = "")
{
    return "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:MaintenanceMessage cvn:Id=\"" + std::to_string(iId) +
           "\">" + filler + "</cvn:MaintenanceMessage></cvn:Message>";
}

// Letters that deflate poorly, so the compressed length follows the text.
std::string Noise(size_t length, uint32_t seed)
{
    std::string text(length, 'a');
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        // The random bits give a letter from 0 to 25 and one more bit adds 32 for lower case, so
        // 25 becomes Z or z. The same seed gives the same text, and a longer text begins with the
        // shorter one.
        c = static_cast<char>('A' + (seed >> 16) % 52 % 26 + ((seed >> 24) & 1) * 32);
    }
    return text;
}

// A message whose compressed form is between 2901 and 3000 bytes.
std::string MessageCompressingTo3000()
{
    // Grows the text by 10 letters until its compressed form passes 3000 bytes, then returns the
    // text one step shorter. In fragments of 1000 bytes that makes two full ones and a nearly full
    // third.
    for (size_t n = 3000;; n += 10) {
        const std::string text = MaintenanceText(1, Noise(n, 7));
        const size_t compressed = Deflate(text).size();
        if (compressed > 3000)
            return MaintenanceText(1, Noise(n - 10, 7));
    }
}

// Drives one client link without a network. Receive and Deliver play the peer, Sent collects what
// the link put out, and the relay's clock is advanced by hand where a test depends on time.
class MessagePacketsTest : public ::testing::Test {
protected:
    MessagePacketsTest()
    {
        link->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &logger, &provider,
                                     ConnectionFormatBinary);
        bool bSet = false;
        EXPECT_TRUE(link->InitPacketSession(&bSet));
        EXPECT_TRUE(bSet);
        // The sender belongs to the relay's side; the fixture only keeps a pointer to read the
        // datagrams from. The at call throws if the session set-up made no sender.
        sender = relay.DatagramSenders().at(0);
    }
    ~MessagePacketsTest() override
    {
        // The link lets go of its resources while the relay and its schedulers are still there,
        // and only then are the schedulers aborted.
        link->ReleaseResources();
        relay.AbortSchedulers();
    }

    void AllowFragments(bool bAllow)
    {
        // Entry 5 is the one that allows fragments. Entries not listed are zero.
        const int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount] = {0, 0, 0, 0, 0, bAllow ? 1 : 0};
        link->SetPeerFeatures(aiFeatures);
    }

    // What the link sent since the last call.
    std::vector<SRoutedPacket> Sent()
    {
        // Work waiting on the schedulers runs first, so packets it sends are part of the result.
        // An empty result therefore means that nothing was due, not that it was still pending.
        relay.DrainSchedulers();
        std::vector<SRoutedPacket> packets;
        for (const std::string& datagram : sender->TakeDatagrams()) {
            SBinaryPacketFields packet;
            EXPECT_EQ(packet.ParsePacket(reinterpret_cast<const uint8_t*>(datagram.data()),
                                         static_cast<int>(datagram.size())),
                      BPR_OK);
            packets.push_back(DescribeRoutedPacket(packet));
        }
        return packets;
    }

    // A type-18 packet from the peer, as the relay core hands it over.
    void Receive(uint32_t dwFlags, uint32_t dwNumber, uint32_t dwAck, const std::string& payload = "")
    {
        // Packs the packet with the same class the link parses with, then passes on a copy of the
        // bytes. A failed ASSERT here leaves only this helper, and the test goes on.
        SBinaryPacketFields built;
        ASSERT_TRUE(built.SetMessagePacket(reinterpret_cast<const uint8_t*>(payload.data()),
                                           static_cast<int>(payload.size()), dwFlags, dwNumber, dwAck));
        Deliver(std::string(reinterpret_cast<const char*>(built.m_pBuffer), built.m_iPacketLength));
    }

    void Deliver(const std::string& datagram)
    {
        SBinaryPacketFields* pPacket = relay.Pool().GetAvailablePacket();
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_iPoolStatus.store(BPS_LOCK);
        // The bytes are copied into the packet's own block before parsing, so the packet does not
        // point into the caller's string, which is a temporary when Receive calls.
        auto* pCopy = static_cast<uint8_t*>(pPacket->m_block.Reserve(datagram.size()));
        std::memcpy(pCopy, datagram.data(), datagram.size());
        ASSERT_EQ(pPacket->ParsePacket(pCopy, static_cast<int>(datagram.size())), BPR_OK);
        CDatagramLinkRouter::Route(link.get(), pPacket);
    }

    int Dispatched() { return relay.CountCalls("HandleMaintenanceMessageElement"); }

    // Members are destroyed in reverse order, so the link goes before the provider, logger and
    // relay whose addresses it was given.
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{0};
    CTestConnectionsProvider provider;
    LinkPtr link = NewLink();
    CMemoryDatagramSender* sender = nullptr;
};

}  // namespace

TEST_F(MessagePacketsTest, AMessageGoesAsFragmentsOnlyWhenThePeerTakesThem)
{
    const std::string text = MessageCompressingTo3000();
    const int iCompressed = static_cast<int>(Deflate(text).size());
    // With a compressed length of 2950, for example, the fragments carry 1000, 1000 and 950 bytes,
    // and the unfragmented case carries 2950 in one packet.
    struct {
        bool bFragments;
        std::vector<int> payloads;
    } cases[] = {
        {true, {1000, 1000, iCompressed - 2000}},
        {false, {iCompressed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bFragments ? "fragments" : "whole");
        AllowFragments(c.bFragments);
        // Read before the send: the first packet takes n + 1, and further fragments count on from
        // there.
        const uint32_t n = link->GetLocalPacketNumber();
        ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            const std::vector<SRoutedPacket> sent = Sent();
            ASSERT_EQ(sent.size(), 1u) << "fragment " << i;
            EXPECT_EQ(sent[0].iType, 18);
            EXPECT_EQ(sent[0].dwNumber, n + 1 + i);
            EXPECT_EQ(sent[0].iPayload, c.payloads[i]);
            EXPECT_EQ(sent[0].dwFlags & 0x04, 0x04u);
            // Flag 0x20 means that more fragments follow, so it is missing on the last one and on
            // a message sent whole.
            EXPECT_EQ((sent[0].dwFlags & 0x20) != 0, i + 1 < c.payloads.size());
            // Nothing more before the acknowledgement.
            EXPECT_TRUE(Sent().empty());
            // Acknowledges the packet just seen. The next turn of the loop depends on this to find
            // the next fragment.
            Receive(0x08, 900 + i, n + 1 + i);
        }
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(link->GetQueuedPacketBytes(), 0);
    }
}

TEST_F(MessagePacketsTest, AnAcknowledgementOfAnotherPacketChangesNothing)
{
    AllowFragments(true);
    const std::string text = MessageCompressingTo3000();
    const uint32_t n = link->GetLocalPacketNumber();
    ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
    ASSERT_EQ(Sent().size(), 1u);
    Receive(0x08, 900, n + 1);
    ASSERT_EQ(Sent().at(0).dwNumber, n + 2);
    // Packet n + 2 is current by now, so this second acknowledgement of n + 1 must be logged and
    // must not release n + 3.
    Receive(0x08, 901, n + 1);
    EXPECT_EQ(logger.Count("Mismatch packet acknowledge number"), 1);
    EXPECT_TRUE(Sent().empty());
    Receive(0x08, 902, n + 2);
    EXPECT_EQ(Sent().at(0).dwNumber, n + 3);
}

TEST_F(MessagePacketsTest, TheTwentyFirstQueuedMessageIsRefused)
{
    const std::string text = MaintenanceText(1);
    // Nothing is acknowledged in this loop, so the message already sent still counts towards the
    // 20.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4)) << i;
    EXPECT_FALSE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
    EXPECT_EQ(logger.Count("Message Queue Full"), 1);
    // Only the current one went out.
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(MessagePacketsTest, RepeatedAndLateSerialsAreAcknowledgedButNotDispatched)
{
    // The steps share one link and build on each other. The late copy of 5 is acknowledged with 7,
    // because the answer names the newest serial accepted and not the one that just came in.
    struct {
        uint32_t dwSerial;
        bool bDispatched;
        uint32_t dwAck;
    } steps[] = {
        {5, true, 5},
        {5, false, 5},  // the same serial again
        {7, true, 7},
        {5, false, 7},  // a late copy among the last ones
        {8, true, 8},
    };
    int iExpected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.dwSerial);
        Receive(0x04, step.dwSerial, 0, Deflate(MaintenanceText(static_cast<int>(step.dwSerial))));
        iExpected += step.bDispatched ? 1 : 0;
        EXPECT_EQ(Dispatched(), iExpected);
        const std::vector<SRoutedPacket> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        // Exactly 0x08: the link has nothing of its own to send, so the acknowledgement goes out
        // bare.
        EXPECT_EQ(sent[0].dwFlags, 0x08u);
        EXPECT_EQ(sent[0].dwAck, step.dwAck);
    }
    EXPECT_EQ(logger.Count("Not processing packet with repeating serial number"), 2);

    // A restarted peer numbers from 1 again, without the start flag, once
    // more than the remembered serials have passed.
    for (uint32_t s = 100; s < 120; ++s)
        Receive(0x04, s, 0, Deflate(MaintenanceText(static_cast<int>(s))));
    const int iBefore = Dispatched();
    for (uint32_t s = 1; s <= 3; ++s)
        Receive(0x04, s, 0, Deflate(MaintenanceText(static_cast<int>(s))));
    // Serials 1 to 3 are far below 119, the last one accepted, yet they are dispatched. A lower
    // number alone is no ground for refusal; it must be among the remembered ones.
    EXPECT_EQ(Dispatched(), iBefore + 3);
}

TEST_F(MessagePacketsTest, AMessageArrivingWhileOwnPacketIsCurrentIsAcknowledgedOnIt)
{
    const std::string text = MaintenanceText(1);
    const uint32_t n = link->GetLocalPacketNumber();
    ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
    ASSERT_EQ(Sent().size(), 1u);
    Receive(0x04, 40, 0, Deflate(MaintenanceText(40)));
    const std::vector<SRoutedPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The arrival makes the current packet go out again under its old number and with the same
    // payload, now with the acknowledgement of 40 added. No separate packet is spent on it.
    EXPECT_EQ(sent[0].dwNumber, n + 1);
    EXPECT_EQ(sent[0].dwFlags, 0x04u | 0x08u);
    EXPECT_EQ(sent[0].dwAck, 40u);
    EXPECT_EQ(sent[0].iPayload, static_cast<int>(Deflate(text).size()));
}

TEST_F(MessagePacketsTest, OnlyAPacketSentOnceMeasuresTheResendPeriod)
{
    const std::string text = MaintenanceText(1);
    ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
    ASSERT_EQ(Sent().size(), 1u);
    relay.Clock().Advance(5000);
    Receive(0x08, 900, link->GetLocalPacketNumber());
    // The time from the send to its acknowledgement, 5000, becomes the resend period.
    EXPECT_EQ(link->GetResendPeriod(), 5000);
    // The check armed with the first period lapses without a packet.
    relay.Clock().Advance(1000000);
    EXPECT_TRUE(Sent().empty());

    ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
    ASSERT_EQ(Sent().size(), 1u);
    // Five ticks of the resend check send it again.
    for (int i = 0; i < 4; ++i) {
        // One advance is one resend period. Four pass in silence and the fifth brings the resend.
        relay.Clock().Advance(5000);
        EXPECT_TRUE(Sent().empty()) << i;
    }
    relay.Clock().Advance(5000);
    ASSERT_EQ(Sent().size(), 1u);
    relay.Clock().Advance(3000);
    Receive(0x08, 901, link->GetLocalPacketNumber());
    // The acknowledgement came 3000 after the resend but 28000 after the first send, and it cannot
    // tell which of the two it answers. So neither time is used and the period stays at 5000.
    EXPECT_EQ(link->GetResendPeriod(), 5000);
}

TEST_F(MessagePacketsTest, FragmentsBeyondTheMessageLimitAreDroppedUpToTheLastOne)
{
    const std::string piece(60000, 'x');
    uint32_t s = 10;
    // Twenty pieces make 1200000 bytes and the closing one 1260000. The limit is crossed on the
    // way, and the single log entry shows that the pieces after that point are dropped quietly.
    for (int i = 0; i < 20; ++i)
        Receive(0x04 | 0x20, s++, 0, piece);
    // Without flag 0x20 this piece ends the message, and with it the dropping, so the next packet
    // starts afresh.
    Receive(0x04, s++, 0, piece);
    EXPECT_EQ(logger.Count("Message Buffer Allocation Error"), 1);
    EXPECT_EQ(Dispatched(), 0);
    // The next message is whole again.
    Receive(0x04, s++, 0, Deflate(MaintenanceText(3)));
    EXPECT_EQ(Dispatched(), 1);
}

TEST_F(MessagePacketsTest, FragmentsPastTheBudgetForPartialInputAreDroppedAndTheBudgetComesBack)
{
    CPartialInputBudget& budget = CPartialInputBudget::Process();
    const int64_t llHeld = budget.GetHeld();
    // The budget is shared by the whole process, so the limit is set relative to what is already
    // held. Three pieces of 60000 fit into 200000, while a fourth would make 240000.
    budget.SetLimit(llHeld + 200000);
    const std::string piece(60000, 'x');
    uint32_t s = 10;
    for (int i = 0; i < 5; ++i)
        Receive(0x04 | 0x20, s++, 0, piece);
    Receive(0x04, s++, 0, piece);
    EXPECT_EQ(logger.Count("Partial input over the budget"), 1);
    EXPECT_EQ(Dispatched(), 0);
    // Dropping the message must also return what its earlier pieces had taken, or later messages
    // would find less room.
    EXPECT_EQ(budget.GetHeld(), llHeld);
    // A message within the budget, in fragments, is taken and gives its
    // part back.
    const std::string text = Deflate(MaintenanceText(3, Noise(200000, 3)));
    // More than 120000 bytes guarantees at least three fragments, so the budget is really used for
    // a partial message.
    ASSERT_GT(text.size(), 2 * piece.size());
    // Pieces with more text behind them carry 0x20, and the last one goes without it. It may be
    // shorter than 60000, as substr stops at the end of the text.
    for (size_t at = 0; at < text.size(); at += piece.size())
        Receive(at + piece.size() < text.size() ? 0x04 | 0x20 : 0x04, s++, 0, text.substr(at, piece.size()));
    EXPECT_EQ(Dispatched(), 1);
    EXPECT_EQ(budget.GetHeld(), llHeld);
    // The limit would otherwise stay in force for later tests in the same process.
    budget.SetLimit(CPartialInputBudget::kDefaultLimit);
}

TEST_F(MessagePacketsTest, AMessageTooLargeForADatagramIsRefused)
{
    const std::string text = MaintenanceText(1, Noise(120000, 3));
    // Letters like these stay too large for one datagram even when deflated. With fragments off,
    // both the numbered form (4) and the one-shot form (0) are refused.
    EXPECT_FALSE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
    EXPECT_FALSE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 0));
    EXPECT_EQ(logger.Count("Message too large for a message packet"), 2);
    // A refused message leaves nothing behind in the queue that could go out later.
    EXPECT_TRUE(Sent().empty());
    AllowFragments(true);
    EXPECT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 4));
}

TEST_F(MessagePacketsTest, AOneShotMessageGoesUnnumberedAsType13)
{
    const std::string text = MaintenanceText(2);
    // The last argument 0 selects the one-shot form, where 4 gives a numbered type-18 packet.
    ASSERT_TRUE(link->SendMessageAsPackets(text.data(), static_cast<int>(text.size()), 0));
    const std::vector<SRoutedPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].iType, 13);
    // The whole pool is available again after the send, so no packet is held back for an
    // acknowledgement or a resend.
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
}

TEST_F(MessagePacketsTest, DisconnectTwiceSendsOneEndOfSessionPacket)
{
    link->Disconnect();
    link->Disconnect();
    // Taken straight from the sender without draining the schedulers, so the packet must have gone
    // out within Disconnect itself.
    std::vector<std::string> datagrams = sender->TakeDatagrams();
    ASSERT_EQ(datagrams.size(), 1u);
    SBinaryPacketFields packet;
    ASSERT_EQ(packet.ParsePacket(reinterpret_cast<const uint8_t*>(datagrams[0].data()),
                                 static_cast<int>(datagrams[0].size())),
              BPR_OK);
    EXPECT_EQ(packet.m_bptPacketType, 18);
    // Flag 0x02 stands alone: the closing packet asks for no acknowledgement and carries none.
    EXPECT_EQ(packet.m_dwFlags, 0x02u);
    EXPECT_EQ(packet.m_iPayloadLength, 0);
    // The relay is told of the termination once, even though Disconnect ran twice.
    EXPECT_EQ(relay.CountCalls("HandleConnectionTermination"), 1);
}
