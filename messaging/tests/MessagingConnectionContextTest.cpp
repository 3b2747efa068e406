// The link's time-out record, listener kinds, start operations, ends and
// the references its tasks hold.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/IScheduler.h"
#include "messaging/ExternalMessagingSink.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// Takes links through starts, state reports, scheduling, disconnecting and release, and checks
// them by their getters, by the calls the fake relay core recorded and by reference counts.
// LinkTest owns the relay, logger and connection that the links use, while the links are locals of
// the tests and so go first. Scheduled work runs only when a test drains the relay's schedulers,
// which lets a test look at a link both before and after its tasks. Time-outs are compared as
// records of four numbers and printed in the same order when they differ.
bool SameTimeouts(const SConnectionTimeouts& a, const SConnectionTimeouts& b)
{
    return a.iDisconnection == b.iDisconnection && a.iNearDisconnection == b.iNearDisconnection &&
           a.iFirstKeepAlive == b.iFirstKeepAlive && a.iSecondKeepAlive == b.iSecondKeepAlive;
}

// Prints the fields in the order of the expected records, so "60/45/18/36" can be read straight
// against a table row.
std::string Describe(const SConnectionTimeouts& t)
{
    return std::to_string(t.iDisconnection) + "/" + std::to_string(t.iNearDisconnection) + "/" +
           std::to_string(t.iFirstKeepAlive) + "/" + std::to_string(t.iSecondKeepAlive);
}

// Relay and connection are shared by all links of a test. A test that counts calls or output over
// several cases must therefore clear them between cases, or one case is charged with the calls of
// another.
class LinkTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so tasks still pending are dropped while the relay,
    // logger and connection exist.
    ~LinkTest() override { relay.AbortSchedulers(); }

    // A TCP link on the memory connection, accepted or outgoing.
    LinkPtr TcpLink(bool bAccepted, EConnectionFormat format = ConnectionFormatXml)
    {
        auto link = NewLink();
        // Set before the start, which keeps the record: the test of the disconnection time does
        // the same and still finds 60/45/18/36 after the start.
        link->SetConnectionTimeout(60, bAccepted);
        link->StartTcpClientProtocol(&relay, &connection, bAccepted, "peer.example", "127.0.0.9", 4000, false,
                                     &logger, nullptr, format, false);
        return link;
    }

    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{0};
    CMemoryConnection connection;
};

}  // namespace

TEST(LinkTimeouts, ConnectionTimeoutDerivesTheRecordByAcceptedFlag)
{
    struct SCase {
        int32_t iSeconds;
        bool bAccepted;
        SConnectionTimeouts expected;
    };
    // The near time-out is 75% of the seconds. The keep-alives are 35% and 50% on an accepted
    // link, 30% and 60% on an outgoing one. Fractions are cut off, which the rows with 7 show:
    // 5.25 becomes 5, and the accepted second keep-alive of 3.5 becomes 3.
    const SCase cases[] = {
        {60, true, {60, 45, 21, 30}},     {60, false, {60, 45, 18, 36}}, {100, true, {100, 75, 35, 50}},
        {100, false, {100, 75, 30, 60}}, {7, false, {7, 5, 2, 4}},     {7, true, {7, 5, 2, 3}},
    };
    for (const SCase& c : cases) {
        auto link = NewLink();
        link->SetConnectionTimeout(c.iSeconds, c.bAccepted);
        EXPECT_TRUE(SameTimeouts(link->GetTimeouts(), c.expected))
            << c.iSeconds << " accepted " << c.bAccepted << ": " << Describe(link->GetTimeouts());
    }
}

TEST_F(LinkTest, DisconnectionTimeOnlyRaisesUpToAnHourAndLogsTheChange)
{
    struct SCase {
        bool bAccepted;
        int32_t iSeconds;
        SConnectionTimeouts expected;
        bool bLogged;
    };
    // From a start of 60, a request for 5000 is capped at 3600 and the other three values follow
    // from that, for example 35% or 1260 when accepted. Requests for 30 and for 60 change nothing
    // and log nothing, as neither is above the present value.
    const SCase cases[] = {
        {false, 5000, {3600, 2700, 1080, 2160}, true}, {true, 5000, {3600, 2700, 1260, 1800}, true},
        {false, 30, {60, 45, 18, 36}, false},          {false, 60, {60, 45, 18, 36}, false},
        {false, 120, {120, 90, 36, 72}, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iSeconds << " accepted " << c.bAccepted);
        // A logger for each case, so that the counts below start at zero.
        CCapturingXMLLogger caseLogger(1);
        auto link = NewLink();
        link->SetConnectionTimeout(60, c.bAccepted);
        link->StartTcpClientProtocol(&relay, &connection, c.bAccepted, "peer", "127.0.0.9", 4000, false, &caseLogger,
                                     nullptr, ConnectionFormatXml, false);
        link->SetDisconnectionTime(c.iSeconds);
        EXPECT_TRUE(SameTimeouts(link->GetTimeouts(), c.expected)) << Describe(link->GetTimeouts());
        EXPECT_EQ(caseLogger.Count("Disconnection time change"), c.bLogged ? 1 : 0);
        if (c.bLogged) {
            // The logged number is the one that took effect: 3600, not the 5000 asked for.
            EXPECT_EQ(caseLogger.Count(std::to_string(c.expected.iDisconnection)), 1);
        }
    }
}

TEST_F(LinkTest, DisconnectionTimeChangeIsNotLoggedAboveStatusLevel)
{
    CCapturingXMLLogger quiet(2);
    auto link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, false, "peer", "127.0.0.9", 4000, false, &quiet, nullptr,
                                 ConnectionFormatXml, false);
    link->SetDisconnectionTime(600);
    // The value is taken all the same; the logger's level holds back only the message.
    EXPECT_EQ(link->GetTimeouts().iDisconnection, 600);
    EXPECT_EQ(quiet.Count("Disconnection time change"), 0);
}

TEST(LinkListenerKind, ASecondDifferentKindMeansAnyAndTcpMakesTheServerRole)
{
    struct SCase {
        std::vector<int32_t> kinds;
        int32_t iKind;
        EConnectionRole role;
    };
    // Kind and role are kept apart. For {2, 1} the first call gives the UDP kind and no role; the
    // second differs, so the kind becomes Any, and being TCP it sets the server role. Repeating a
    // kind changes neither.
    const SCase cases[] = {
        {{1, 2}, ListenerKindAny, ConnectionRoleServer}, {{2, 1}, ListenerKindAny, ConnectionRoleServer},
        {{1}, ListenerKindTcp, ConnectionRoleServer},    {{2}, ListenerKindUdp, ConnectionRoleNone},
        {{2, 2}, ListenerKindUdp, ConnectionRoleNone},   {{1, 1}, ListenerKindTcp, ConnectionRoleServer},
    };
    for (const SCase& c : cases) {
        auto link = NewLink();
        for (int32_t iKind : c.kinds)
            link->SetListenerKind(iKind);
        EXPECT_EQ(link->GetListenerKind(), c.iKind) << testing::PrintToString(c.kinds);
        EXPECT_EQ(link->GetRole(), c.role) << testing::PrintToString(c.kinds);
    }
}

TEST_F(LinkTest, TcpStartTakesFormatZeroWhenAcceptedAndTheRoleFromTheListenerKind)
{
    struct SCase {
        bool bAccepted;
        int32_t iListenerKind;
        EConnectionFormat given;
        EConnectionFormat format;
        EConnectionRole role;
    };
    // The role follows the listener kind and not the accepted flag: Any gives the TCP client role
    // in both the second and the third row. The given format counts only for an outgoing link; an
    // accepted one starts as unknown whatever was passed.
    const SCase cases[] = {
        {true, ListenerKindTcp, ConnectionFormatBinary, ConnectionFormatUnknown, ConnectionRoleServer},
        {true, ListenerKindAny, ConnectionFormatRtsp, ConnectionFormatUnknown, ConnectionRoleTcpClient},
        {false, ListenerKindAny, ConnectionFormatBinary, ConnectionFormatBinary, ConnectionRoleTcpClient},
        {false, ListenerKindUdp, ConnectionFormatXml, ConnectionFormatXml, ConnectionRoleNone},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "accepted " << c.bAccepted << " kind " << c.iListenerKind);
        auto link = NewLink();
        // Must come before the start, which takes the role from it.
        link->SetListenerKind(c.iListenerKind);
        link->StartTcpClientProtocol(&relay, &connection, c.bAccepted, "peer", "127.0.0.9", 4000, false, &logger,
                                     nullptr, c.given, false);
        EXPECT_EQ(link->GetConnectionFormat(), c.format);
        EXPECT_EQ(link->GetRole(), c.role);
        EXPECT_EQ(link->IsAccepted(), c.bAccepted);
        EXPECT_TRUE(link->IsActive());
        // The period hangs on the accepted flag alone: the first two rows share 1200000 although
        // their roles differ.
        EXPECT_EQ(link->GetResendPeriod(), c.bAccepted ? 1200000 : 1000000);
        CStickyPtr<IInternetConnection> held;
        EXPECT_EQ(link->GetConnection(held), &connection);
    }
}

TEST_F(LinkTest, AStartMovesTheRelayReferenceAndAResetKeepsNoOldState)
{
    // Declared before the link, so it is still there when the link is destroyed.
    CFakeRelayMessaging other;
    auto link = TcpLink(false);
    EXPECT_EQ(relay.GetRefCount(), 1);
    // Sets two flags on the old run, closing and connected, which the second start must clear.
    link->SetClosing();
    link->ReportConnectionState(true);
    link->StartTcpClientProtocol(&other, &connection, false, "peer", "127.0.0.9", 4000, false, &logger, nullptr,
                                 ConnectionFormatXml, false);
    // The second start gives up the reference to the old relay core and takes one on the new.
    // Without the first step the old relay would stay referenced for good.
    EXPECT_EQ(relay.GetRefCount(), 0);
    EXPECT_EQ(other.GetRefCount(), 1);
    EXPECT_FALSE(link->IsClosing());
    EXPECT_FALSE(link->IsConnected());
    link->ReleaseResources();
    EXPECT_EQ(other.GetRefCount(), 0);
}

TEST_F(LinkTest, OtherStartsSetTheirFormatRoleAndAcceptedFlag)
{
    // Two sinks of the same type, so the checks below prove that a link is matched by the very
    // object it was started with and not by the kind of sink.
    struct SExternalSink final : IExternalMessagingSink {
        bool SendExternalMessage(const void*, int) override { return true; }
    } sink, otherSink;

    auto udp = NewLink();
    udp->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &logger, nullptr, ConnectionFormatBinary);
    EXPECT_EQ(udp->GetRole(), ConnectionRolePacketSessionClient);
    EXPECT_EQ(udp->GetListenerKind(), ListenerKindUdp);
    EXPECT_EQ(udp->GetConnectionFormat(), ConnectionFormatBinary);
    // The peer's address is kept in the UDP fields only; the TCP address stays empty.
    EXPECT_EQ(udp->GetUdpRemotePort(), 5000);
    EXPECT_EQ(udp->GetUdpRemoteAddress(), "127.0.0.9");
    EXPECT_TRUE(udp->GetTcpRemoteAddress().empty());

    auto push = NewLink();
    push->StartFcmClientProtocol(&relay, &logger, "app", "device-1");
    EXPECT_EQ(push->GetConnectionFormat(), ConnectionFormatFcm);
    EXPECT_EQ(push->GetRole(), ConnectionRoleNoLink);
    EXPECT_FALSE(push->IsAccepted());
    EXPECT_TRUE(push->IsPushLinkFor("app", "device-1"));
    EXPECT_FALSE(push->IsPushLinkFor("app", "device-2"));

    auto external = NewLink();
    external->StartExternalMessagingProtocol(&relay, &logger, &sink);
    EXPECT_EQ(external->GetConnectionFormat(), ConnectionFormatExternalMessaging);
    EXPECT_EQ(external->GetRole(), ConnectionRoleNoLink);
    // An external link counts as accepted, while a push link, which has the same role, does not.
    EXPECT_TRUE(external->IsAccepted());
    EXPECT_TRUE(external->IsExternalLinkFor(&sink));
    EXPECT_FALSE(external->IsExternalLinkFor(&otherSink));
    // A link started without a sink matches none.
    EXPECT_FALSE(push->IsExternalLinkFor(&sink));
    for (auto* p : {udp.get(), push.get(), external.get()})
        p->ReleaseResources();
}

TEST_F(LinkTest, DisconnectTwiceEndsTheLinkOnceAndLeavesItInert)
{
    auto link = TcpLink(false);
    link->Disconnect();
    link->Disconnect();
    // The second call finds the link already released, so the relay core and the connection each
    // hear of the end once. Both references are gone after that.
    EXPECT_EQ(relay.CountCalls("HandleConnectionTermination"), 1);
    EXPECT_EQ(connection.GetDisconnectCount(), 1);
    EXPECT_EQ(relay.GetRefCount(), 0);
    EXPECT_EQ(connection.GetRefCount(), 0);
    EXPECT_FALSE(link->IsActive());
    EXPECT_TRUE(link->IsReleased());

    // What needs the relay core fails, and a packet given is not lost.
    EXPECT_FALSE(link->HasDeviceAccess(5, AccessLevelPassive));
    EXPECT_FALSE(link->StartClientConversation());
    EXPECT_FALSE(link->SendClientConnectionMessage());
    // Taken from the relay directly, as the link no longer refers to it.
    SBinaryPacketFields* pPacket = relay.AllocateBinaryPacket(21);
    ASSERT_NE(pPacket, nullptr);
    // The link takes over the packet even when it refuses to schedule it: the full pool below
    // shows that it was given back, so a caller must not give it back again.
    EXPECT_FALSE(link->ScheduleSendPacket(pPacket, false));
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
    CStickyPtr<IInternetConnection> held;
    EXPECT_EQ(link->GetConnection(held), nullptr);
    // Only the reference of the local pointer is left; no refused operation kept one.
    EXPECT_EQ(RefCount(link.get()), 1);
}

TEST_F(LinkTest, ReleaseResourcesForgetsTheConnectionWithoutDisconnectingIt)
{
    CRecordingProbe probe;
    auto link = TcpLink(true);
    link->SetStatusListener(&probe);
    EXPECT_EQ(probe.m_iRefs, 1);
    // Unlike Disconnect, this drops the connection, the listener and the relay core without
    // closing the connection or reporting a termination. Whoever owns the connection still has to
    // close it.
    link->ReleaseResources();
    EXPECT_EQ(connection.GetDisconnectCount(), 0);
    EXPECT_EQ(connection.GetRefCount(), 0);
    EXPECT_EQ(probe.m_iRefs, 0);
    EXPECT_EQ(relay.GetRefCount(), 0);
    EXPECT_EQ(relay.CountCalls("HandleConnectionTermination"), 0);
}

TEST_F(LinkTest, TheStatusListenerHearsOnlyChanges)
{
    CRecordingProbe probe;
    auto link = TcpLink(false);
    link->SetStatusListener(&probe);
    // Address and number are set before the first report because the listener's line contains
    // both.
    link->SetLocalAddress("127.0.0.1");
    link->SetConnectionNumber(3);
    // The return value tells whether the state changed. A new link is not connected, so the first
    // "true" is a change and the repeated one reaches no listener.
    EXPECT_TRUE(link->ReportConnectionState(true));
    EXPECT_FALSE(link->ReportConnectionState(true));
    EXPECT_TRUE(link->ReportConnectionState(false));
    EXPECT_FALSE(link->ReportConnectionState(false));
    EXPECT_EQ(probe.changes, (std::vector<std::string>{"up 127.0.0.1 3", "down 127.0.0.1 3"}));
    link->ReleaseResources();
}

TEST_F(LinkTest, AClosedLinkEndsAndOnlyAnOutgoingOneThatOpenedReconnects)
{
    struct SCase {
        bool bAccepted;
        bool bOpened;
        bool bConnected;
        int iTerminations;
        bool bReconnect;
    };
    // The two results are independent. A termination is reported only if the link had been
    // reported connected, and a reconnect is asked for only if the link is outgoing and its
    // connection had opened. In the fourth row a link that opened but was never reported connected
    // thus reconnects without a termination.
    const SCase cases[] = {
        {true, true, true, 1, false},  {true, true, false, 0, false},  {false, true, true, 1, true},
        {false, true, false, 0, true}, {false, false, false, 0, false}, {false, false, true, 1, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "accepted " << c.bAccepted << " opened " << c.bOpened << " connected "
                                        << c.bConnected);
        relay.ClearCalls();
        // The state is set before the link is made, so that the link is started on a connection
        // already open or already closed.
        connection.SetState(c.bOpened ? CONNECTION_STATE_CONNECTED : CONNECTION_STATE_DISCONNECTED);
        auto link = TcpLink(c.bAccepted);
        if (c.bConnected)
            link->ReportConnectionState(true);
        EXPECT_EQ(link->HandleConnectionClosed(), c.bReconnect);
        EXPECT_EQ(relay.CountCalls("HandleConnectionTermination"), c.iTerminations);
        EXPECT_FALSE(link->IsConnected());
        link->ReleaseResources();
    }
}

TEST_F(LinkTest, TokensAreNonZeroAndUniqueAmongLiveLinks)
{
    // Keeps all 300 links alive, as tokens are compared among live links only. With more than 256
    // of them, a token of a single byte would have to repeat.
    std::vector<LinkPtr> links;
    std::set<int32_t> tokens;
    for (int i = 0; i < 300; ++i) {
        links.push_back(NewLink());
        const int32_t iToken = links.back()->GetConnectionToken();
        EXPECT_NE(iToken, 0);
        EXPECT_TRUE(tokens.insert(iToken).second) << iToken;
    }
}

TEST_F(LinkTest, EveryTaskGivesBackItsReferenceWhenRunAbortedOrNotScheduled)
{
    enum class EEnd { Run, Cancel, AbortAll };
    for (const EEnd end : {EEnd::Run, EEnd::Cancel, EEnd::AbortAll}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto link = NewLink();
        link->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &logger, nullptr,
                                     ConnectionFormatBinary);
        // The count before scheduling, against which each of the three endings is measured.
        const int iStart = RefCount(link.get());
        std::vector<SBinaryPacketFields*> packets;
        for (int i = 0; i < 5; ++i) {
            packets.push_back(relay.AllocateBinaryPacket(21));
            ASSERT_TRUE(link->ScheduleSendPacket(packets.back(), true));
        }
        EXPECT_TRUE(link->ScheduleMessageQueueSend());
        EXPECT_TRUE(link->ScheduleAckSend());
        EXPECT_TRUE(link->StartClientConversation());
        EXPECT_TRUE(link->StartClientConversation());  // replaces the pending one
        EXPECT_TRUE(link->ScheduleResendCheck());
        EXPECT_TRUE(link->ScheduleResendCheck());  // already scheduled
        // Nine tasks hold a reference: five sends, the queue send, the acknowledgement, one
        // conversation and one resend check. The second conversation takes the place of the first,
        // and the second resend check adds no task though it also answers true.
        EXPECT_EQ(RefCount(link.get()), iStart + 9);

        switch (end) {
        case EEnd::Run:
            relay.DrainSchedulers();
            // The first drain runs what is due at once. Moving the clock past the resend period
            // makes the waiting check due for the second drain.
            relay.Clock().Advance(2000000);
            relay.DrainSchedulers();
            break;
        case EEnd::Cancel:
            link->CancelPendingTasks();
            break;
        case EEnd::AbortAll:
            relay.AbortSchedulers();
            break;
        }
        EXPECT_EQ(RefCount(link.get()), iStart);
        // Holds for tasks that never ran too: cancelled or aborted sends must return their packets
        // as well as their references to the link.
        EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
        EXPECT_EQ(link->GetTransportSource(), TransportSourceNone);
        link->ReleaseResources();
    }
}

TEST_F(LinkTest, ReleasingCancelsPendingTasksAndTheLastReleaseDestroysTheLink)
{
    auto link = NewLink();
    link->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &logger, nullptr, ConnectionFormatBinary);
    SBinaryPacketFields* pPacket = relay.AllocateBinaryPacket(21);
    ASSERT_TRUE(link->ScheduleSendPacket(pPacket, false));
    ASSERT_TRUE(link->StartClientConversation());
    // Takes the link out of its pointer so that the test can make the last Release itself and see
    // its result.
    CMessagingConnectionContext* pLink = link.release();
    // One reference for the test and one for each of the two pending tasks.
    EXPECT_EQ(RefCount(pLink), 3);
    pLink->ReleaseResources();
    EXPECT_EQ(RefCount(pLink), 1);
    // Nothing may run here: a conversation task that outlived the release would show up as a
    // BuildApplicationMessage call.
    relay.DrainSchedulers();
    EXPECT_EQ(relay.CountCalls("BuildApplicationMessage"), 0);
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
    EXPECT_EQ(pLink->Release(), 0);
}

TEST_F(LinkTest, TheConversationStartsByFormat)
{
    // The connection messages go out ahead of the application message, which gives
    // "<a/><b/><app/>" in the XML case.
    relay.SetConnectionMessages({"<a/>", "<b/>"});
    relay.SetApplicationMessage("<app/>");
    struct SCase {
        EConnectionFormat format;
        const char* szRelayCall;  // null: none
        std::string output;
    };
    const SCase cases[] = {
        {ConnectionFormatXml, "BuildApplicationMessage", "<a/><b/><app/>"},
        // C0 and C1 first; the relay core hears of the link once it has a stream.
        {ConnectionFormatRtmp, nullptr, std::string(1, '\x03')},
        {ConnectionFormatRtsp, "HandleRtspClientConnect", ""},
        {ConnectionFormatWebRequest1, "SendSocialNetwork1WebRequest", ""},
        {ConnectionFormatHttp, nullptr, "HEAD / HTTP/1.1\r\nHost: peer.example\r\n\r\n"},
        {ConnectionFormatTrackerTcp, nullptr, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(ConnectionFormatName(c.format));
        relay.ClearCalls();
        // Drops what an earlier case wrote, so the comparison sees the output of this link alone.
        connection.TakeOutput();
        auto link = TcpLink(false, c.format);
        ASSERT_TRUE(link->StartClientConversation());
        // Starting only schedules the work. The read state changes when the task runs, which is
        // why it is checked on both sides of the drain.
        EXPECT_EQ(link->GetReadState(), ReadStateUndefined);
        relay.DrainSchedulers();
        EXPECT_EQ(link->GetReadState(), ReadStateSeekingStart);
        if (c.szRelayCall != nullptr) {
            EXPECT_EQ(relay.CountCalls(c.szRelayCall), 1);
        }
        const std::string output = connection.TakeOutput();
        if (c.format == ConnectionFormatRtmp) {
            // One byte of C0 and 1536 of C1. Only the size and the first byte are compared, not
            // the contents of C1.
            EXPECT_EQ(output.size(), 1537u);
            EXPECT_EQ(output.substr(0, 1), c.output);
            EXPECT_EQ(relay.CountCalls("HandleRtmpClientConnect"), 0);
        } else {
            EXPECT_EQ(output, c.output);
        }
        link->ReleaseResources();
    }
}

TEST_F(LinkTest, AStartMessageNeedsAKnownRole)
{
    auto link = NewLink();
    // The UDP kind on a TCP start leaves the link without a role. The send is then refused before
    // any message is built, and the refusal is logged once.
    link->SetListenerKind(ListenerKindUdp);
    link->StartTcpClientProtocol(&relay, &connection, false, "peer", "127.0.0.9", 4000, false, &logger, nullptr,
                                 ConnectionFormatXml, false);
    ASSERT_EQ(link->GetRole(), ConnectionRoleNone);
    EXPECT_FALSE(link->SendClientConnectionMessage());
    EXPECT_EQ(logger.Count("Invalid protocol for sending client connection message."), 1);
    EXPECT_EQ(relay.CountCalls("BuildApplicationMessage"), 0);
    link->ReleaseResources();
}
