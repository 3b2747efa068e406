#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "core/io/BufferCompression.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"

namespace relay_datagram_sessions_test {

using relay_test::SessionMessage;

using login_test::CRelay;
using login_test::NewLink;
using login_test::WaitLog;
using relay_test::WaitFor;

namespace {

// The wire form of a packet built from its fields.
std::string Wire(SBinaryPacketFields& packet)
{
    if (!packet.CreatePacketFromInfo())
        return {};
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

std::string StreamPacket(int iType, uint8_t bySession = 7)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = iType;
    packet.m_bySession = bySession;
    return Wire(packet);
}

std::string BarePacket(int iType)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = iType;
    return Wire(packet);
}

// A numbered message packet carrying the record's text, deflated.
std::string RecordPacket(IXMLAble& record, uint32_t dwSerial)
{
    std::string text;
    BuildMessageText(record, text);
    std::string packed(text.size() + 100, '\0');
    int iPacked = static_cast<int>(packed.size());
    if (DeflateBuffer(packed.data(), iPacked, text.data(), static_cast<int>(text.size())) != 0)
        return {};
    SBinaryPacketFields packet;
    packet.SetMessagePacket(reinterpret_cast<const uint8_t*>(packed.data()), iPacked, 0x04, dwSerial, 0);
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

std::string TokenPacket(uint32_t dwToken)
{
    SBinaryPacketFields packet;
    packet.SetConnectionTokenPacket(dwToken);
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

// The next datagram within the limit; empty when none came.
std::string Receive(relay_test::CUdpSocket& socket, int iMilliseconds)
{
    pollfd entry{socket.Fd(), POLLIN, 0};
    if (poll(&entry, 1, iMilliseconds) != 1)
        return {};
    char buffer[2048];
    const ssize_t n = recv(socket.Fd(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

struct SParsed {
    int iType = -1;
    int iLength = 0;
    uint32_t dwFlags = 0;
};

SParsed Parse(const std::string& bytes)
{
    SParsed parsed;
    parsed.iLength = static_cast<int>(bytes.size());
    SBinaryPacketFields packet;
    if (packet.ParsePacket(reinterpret_cast<const uint8_t*>(bytes.data()), parsed.iLength) == BPR_OK) {
        parsed.iType = packet.m_bptPacketType;
        parsed.dwFlags = packet.m_dwFlags;
    }
    return parsed;
}

// The token of the token packet the device got on its link; 0 for none.
uint32_t TokenAnswered(CDeviceEmulator& device)
{
    SPeerPacket answer;
    SBinaryPacketFields fields;
    if (!device.Link().WaitPacket([](const SPeerPacket& p) { return p.Type() == 10; }, 3000, &answer) ||
        !answer.Parse(fields))
        return 0;
    return fields.m_dwConnectionToken;
}

// A binary device logged in over TCP, and its link on the relay (its
// first frame makes it a binary link).
bool LogInBinaryDevice(CRelay& relay, CDeviceEmulator& device, CStickyPtr<CMessagingConnectionContext>& link)
{
    std::set<int32_t> known;
    return device.Connect(relay.TcpPort()) && NewLink(relay, known, link) != nullptr && device.LogIn() &&
           WaitLog(relay, "Found Capture Device");
}

}  // namespace

TEST(RelayDatagramSessions, AnUnknownSenderIsAnsweredByWhatItSent)
{
    struct SCase {
        const char* szName;
        std::string bytes;
        int iAnswerType;  // -1: no answer
        int iAnswerLength;
        uint32_t dwAnswerFlags;
    };
    const SCase cases[] = {
        {"stream data", StreamPacket(BIPS_DATA), BIPS_RESET, 6, 0},
        {"stream ack", StreamPacket(BIPS_ACK), BIPS_RESET, 6, 0},
        {"stream end", StreamPacket(BIPS_END), BIPS_RESET, 6, 0},
        {"stream reset", StreamPacket(BIPS_RESET), -1, 0, 0},
        {"probe", BarePacket(16), 17, 5, 0},
        {"probe answer", BarePacket(17), -1, 0, 0},
        {"type 12", BarePacket(12), -1, 0, 0},
        {"message packet", BarePacket(13), 18, 19, 0x10},
        {"session message", SessionMessage(0x04), 18, 19, 0x10},
        {"session reset", SessionMessage(0x10), -1, 0, 0},
        {"session end", SessionMessage(0x02), 18, 19, 0x10},
        {"a link's packet", BarePacket(20), 18, 19, 0x10},
    };
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        relay_test::CUdpSocket peer;
        ASSERT_TRUE(peer.SendTo(relay.UdpPort(), c.bytes));
        // A probe after it: its answer comes after the case's, if any.
        ASSERT_TRUE(peer.SendTo(relay.UdpPort(), BarePacket(16)));
        SParsed first = Parse(Receive(peer, 3000));
        if (c.iAnswerType >= 0) {
            EXPECT_EQ(first.iType, c.iAnswerType);
            EXPECT_EQ(first.iLength, c.iAnswerLength);
            EXPECT_EQ(first.dwFlags, c.dwAnswerFlags);
            first = Parse(Receive(peer, 3000));
        }
        EXPECT_EQ(first.iType, 17);
        EXPECT_EQ(first.iLength, 5);
        EXPECT_EQ(Receive(peer, 20), "");
    }
    // None of them opened a session.
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 0);
    EXPECT_EQ(relay.Logger().CountStartingWith("Packet Message Ignored"), 1);
    EXPECT_EQ(relay.Logger().CountStartingWith("Sending packet stream reset due to missing context"), 3);
    EXPECT_EQ(relay.Logger().Count("Original-Type=\"44\""), 1);
    EXPECT_EQ(relay_test::CountPoolStates(relay.Get())[BPS_AVAIL], relay->GetPoolSize());
}

TEST(RelayDatagramSessions, AClientStartIsAnsweredWithoutALinkAndThePeersNextPacketOfTheSessionOpensOne)
{
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    relay_test::CUdpSocket peer;
    std::set<int32_t> known;
    // The answer comes at once and alone: the features wait for the link.
    for (int iRepeat = 0; iRepeat < 2; ++iRepeat) {
        SCOPED_TRACE(iRepeat);
        ASSERT_TRUE(peer.SendTo(relay.UdpPort(), StreamPacket(BIPS_CLIENT_START, 9)));
        EXPECT_EQ(Parse(Receive(peer, 3000)).iType, BIPS_SERVER_START);
        EXPECT_EQ(Receive(peer, 100), "");
    }
    EXPECT_EQ(relay->GetHalfOpenStartCount(), 1u);
    // A packet of another session is no proof: the peer is told to start
    // again, and nothing opens.
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), StreamPacket(BIPS_FEATURES, 8)));
    EXPECT_EQ(Parse(Receive(peer, 3000)).iType, BIPS_RESET);
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 0);
    EXPECT_EQ(relay.Logger().Count("Binary Packet Stream Session Beginning"), 0);
    // Its features in the session open the link, which sends its own
    // features and no second server start.
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), StreamPacket(BIPS_FEATURES, 9)));
    EXPECT_EQ(Parse(Receive(peer, 3000)).iType, BIPS_FEATURES);
    EXPECT_EQ(Receive(peer, 100), "");
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 1);
    EXPECT_EQ(relay->GetHalfOpenStartCount(), 0u);
    EXPECT_EQ(relay.Logger().Count("Binary Packet Stream Session Beginning"), 1);
    CStickyPtr<CMessagingConnectionContext> link;
    ASSERT_NE(NewLink(relay, known, link), nullptr);
    EXPECT_TRUE(link->HasPacketStream());
    EXPECT_TRUE(link->IsAccepted());
    EXPECT_FALSE(link->IsWaitingForPacketStreamPeer());
    // The link's stream takes the session's packets from now on: a repeat
    // of the start goes unanswered by a session whose peer has spoken.
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), StreamPacket(BIPS_CLIENT_START, 9)));
    EXPECT_EQ(Receive(peer, 300), "");
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 1);
}

TEST(RelayDatagramSessions, ALegacySessionStartOpensALinkAndItsResetEndsIt)
{
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    relay_test::CUdpSocket peer;
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), SessionMessage(0x01)));
    ASSERT_TRUE(WaitLog(relay, "Traditional Packet Session Beginning"));
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 1);
    // A second start from the same sender restarts the same link in place.
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), SessionMessage(0x01)));
    ASSERT_TRUE(WaitLog(relay, "Traditional Packet Session Restarting"));
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 1);

    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), SessionMessage(0x10)));
    ASSERT_TRUE(WaitLog(relay, "Reset packet received"));
    ASSERT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 0; }));
    EXPECT_EQ(relay.Logger().CountStartingWith("Traditional Packet Session Beginning"), 1);
}

TEST(RelayDatagramSessions, ATokenJoinsTheSenderToItsLinkAndASessionStartThereIsIgnored)
{
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    CDeviceEmulator device(41, L"pw", EPeerFraming::Binary);
    CStickyPtr<CMessagingConnectionContext> link;
    ASSERT_TRUE(LogInBinaryDevice(relay, device, link));

    // The token the device announced for itself, which the link answers with.
    link->SetRemoteConnectionToken(0x1234);
    relay_test::CUdpSocket peer;
    ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), TokenPacket(static_cast<uint32_t>(link->GetConnectionToken()))));
    // The answer takes the link's own way to the device.
    EXPECT_EQ(TokenAnswered(device), 0x1234u);
    EXPECT_EQ(relay.Logger().CountStartingWith("Connection token test packet received"), 1);
    EXPECT_TRUE(link->PeerNode().m_bTokenTaken.load());
    EXPECT_EQ(link->PeerNode().m_iTokenPackets.load(), 1);

    // The link is open over TCP: a legacy session start of the same sender
    // changes nothing.
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), SessionMessage(0x01)));
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), BarePacket(16)));
    EXPECT_EQ(Parse(Receive(peer, 3000)).iType, 17);
    EXPECT_EQ(relay.Logger().Count("Traditional Packet Session"), 0);
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 1);
    EXPECT_FALSE(device.Link().WaitPeerClosed(20));
}

TEST(RelayDatagramSessions, ATokenPacketAheadOfThePeersTokenIsAnsweredWhenTheTokenComes)
{
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    CDeviceEmulator device(42, L"pw", EPeerFraming::Binary);
    CStickyPtr<CMessagingConnectionContext> link;
    ASSERT_TRUE(LogInBinaryDevice(relay, device, link));

    // The datagram overtook the peer's Set Connection Token on its TCP way.
    relay_test::CUdpSocket peer;
    ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), TokenPacket(static_cast<uint32_t>(link->GetConnectionToken()))));
    ASSERT_TRUE(WaitLog(relay, "Missing remote connection token"));
    SMaintenanceMessage token;
    token.m_eType = MaintenanceMessageSetConnectionToken;
    token.m_iConnectionToken = 0x4321;
    ASSERT_TRUE(device.SendRecord(token));
    EXPECT_EQ(TokenAnswered(device), 0x4321u);
}

TEST(RelayDatagramSessions, AnUnknownTokenIsRejectedAndChangesNothing)
{
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    relay_test::CUdpSocket peer;
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), TokenPacket(0x5A5A5A5A)));
    ASSERT_TRUE(WaitLog(relay, "No context match for token"));
    EXPECT_EQ(relay.Logger().CountStartingWith("Connection token rejected"), 1);
    EXPECT_EQ(relay.Logger().Count("Connection token test packet received"), 0);
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 0);
    EXPECT_EQ(Receive(peer, 50), "");
}

// A peer's alive request (type 11) on a session with nothing queued is
// answered at once with a ping, not left to the next keep-alive.
TEST(RelayDatagramSessions, AnAliveRequestIsAnsweredOnTheSession)
{
    CRelay relay;
    ASSERT_TRUE(relay.IsServing());
    relay_test::CUdpSocket peer;
    ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), SessionMessage(0x01)));
    ASSERT_TRUE(WaitLog(relay, "Traditional Packet Session Beginning"));
    // A test message makes datagrams flow both ways: its answer goes once,
    // unnumbered, and the acknowledgement on its own.
    SMaintenanceMessage test;
    test.m_eType = MaintenanceMessageTestMessage;
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), RecordPacket(test, 1)));
    std::set<int> types;
    for (SParsed answer = Parse(Receive(peer, 3000)); answer.iType != -1; answer = Parse(Receive(peer, 500)))
        types.insert(answer.iType);
    ASSERT_EQ(types, (std::set<int>{13, 18}));
    ASSERT_TRUE(peer.SendTo(relay.UdpPort(), BarePacket(11)));
    SParsed answer = Parse(Receive(peer, 5000));
    EXPECT_EQ(answer.iType, 25);
}

}  // namespace relay_datagram_sessions_test
