// The once-a-second upkeep on hand-driven polls: silence in two steps, the
// keep-alive messages, connect attempts, ping tokens and closing links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "messaging/GuestSendBuffer.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// Answers every silence question with yes and keeps the longest asked.
class CSilentConnection : public CMemoryConnection {
public:
    // The limit arrives in microseconds. As the answer is yes at once, a test needs no real
    // waiting: 60 polls stand for 60 seconds of silence.
    bool IsIdleFor(int64_t iMicroseconds) override
    {
        if (iMicroseconds > m_llLongestAsked)
            m_llLongestAsked = iMicroseconds;
        return true;
    }
    int64_t m_llLongestAsked = 0;
};

class UpkeepTest : public ::testing::Test {
protected:
    // Releases the link while the relay, logger, provider and connection it was started with are
    // still alive.
    ~UpkeepTest() override
    {
        link->ReleaseResources();
        relay.AbortSchedulers();
    }

    // The time-out is set before the start. Since the format is given as XML, an outgoing link
    // needs no input to detect it.
    void StartOutgoingXml(int32_t iSeconds = 60)
    {
        link->SetConnectionTimeout(iSeconds, false);
        link->StartTcpClientProtocol(&relay, &connection, false, "peer", "127.0.0.9", 4000, false, &logger,
                                     &provider, ConnectionFormatXml, false);
    }

    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{0};
    CTestConnectionsProvider provider;
    CSilentConnection connection;
    LinkPtr link = NewLink();
};

}  // namespace

// With T = 60 the near state comes at poll 45, three quarters of 60, and the time-out at poll 60.
// Each variable keeps the first poll at which its log entry is present.
TEST_F(UpkeepTest, SilenceOnTcpGoesNearAtThreeQuartersAndTimesOutAtT)
{
    StartOutgoingXml();
    int iNear = 0;
    int iTimeout = 0;
    for (int i = 1; i <= 60; ++i) {
        const int iResult = link->PollConnection();
        if (iNear == 0 && logger.Count("Near disconnection state (TCP)") == 1)
            iNear = i;
        if (iTimeout == 0 && logger.Count("TCP Connection Receive Timeout") == 1) {
            iTimeout = i;
            // 2 is the poll result that reports a time-out; other tests here use it to find the
            // moment.
            EXPECT_EQ(iResult, 2);
        }
    }
    EXPECT_EQ(iNear, 45);
    EXPECT_EQ(iTimeout, 60);
    // An outgoing link reconnects after the time-out, whereas the accepted viewer further down is
    // disconnected.
    EXPECT_EQ(connection.GetReconnectCount(), 1);
    EXPECT_EQ(link->GetTcpNearState(), 2);
}

TEST_F(UpkeepTest, TheLongestDisconnectionTimeIsAskedInSixtyFourBits)
{
    StartOutgoingXml();
    // 3600 s are 3600000000 microseconds, above the signed 32-bit maximum of 2147483647. In 32
    // bits the value would wrap to -694967296 and the longest question kept by the connection
    // would be wrong.
    link->SetDisconnectionTime(3600);
    int iTimeout = 0;
    for (int i = 1; i <= 3600 && iTimeout == 0; ++i) {
        if (link->PollConnection() == 2)
            iTimeout = i;
        // The keep-alive messages of up to 3600 polls are thrown away so that they do not pile up.
        connection.TakeOutput();
    }
    EXPECT_EQ(iTimeout, 3600);
    EXPECT_EQ(connection.m_llLongestAsked, 3600LL * 1000000);
}

TEST_F(UpkeepTest, KeepAliveMessagesFollowTheThresholds)
{
    // With a 60 s time-out an outgoing link speaks every 18 polls and an accepted one every 21. An
    // outgoing link that hears nothing sends Alive once, at 18, and from 36 on the Test Message
    // instead.
    struct {
        const char* name;
        bool bAccepted;
        bool bReceiving;
        std::vector<int> alive;
        std::vector<int> test;
    } cases[] = {
        {"outgoing, hearing the peer", false, true, {18, 36, 54}, {}},
        {"outgoing, hearing nothing", false, false, {18}, {36, 54}},
        {"accepted, hearing the peer", true, true, {21, 42}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay, connection and link per case, so that no poll count carries over from the
        // one before.
        CFakeRelayMessaging caseRelay;
        CSilentConnection caseConnection;
        LinkPtr caseLink = NewLink();
        caseLink->SetConnectionTimeout(60, c.bAccepted);
        caseLink->StartTcpClientProtocol(&caseRelay, &caseConnection, c.bAccepted, "peer", "127.0.0.9", 4000, false,
                                         &logger, &provider, ConnectionFormatXml, false);
        if (c.bAccepted) {
            // Detected as XML from its first message.
            caseConnection.AddInput("<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"></cvn:Message>");
            CMutualExclusionLock lock(caseLink->MainLock(), kInfiniteWait);
            caseLink->DetectProtocol();
        }
        ASSERT_EQ(caseLink->GetConnectionFormat(), ConnectionFormatXml);
        std::vector<int> alive;
        std::vector<int> test;
        // Ends at 58, short of the time-out at 60, which would disturb the lists.
        for (int i = 1; i <= 58; ++i) {
            // The connection claims silence in every case, so a peer that speaks is imitated by
            // leaving the near state before each poll.
            if (c.bReceiving)
                caseLink->LeaveTcpNearState();
            caseLink->PollConnection();
            // Drained before the output is taken, so that a message queued during this poll is
            // booked under this poll.
            caseRelay.DrainSchedulers();
            const std::string output = caseConnection.TakeOutput();
            if (output.find("\"Alive\"") != std::string::npos)
                alive.push_back(i);
            if (output.find("\"Test Message\"") != std::string::npos)
                test.push_back(i);
        }
        EXPECT_EQ(alive, c.alive);
        EXPECT_EQ(test, c.test);
        caseLink->ReleaseResources();
        caseRelay.AbortSchedulers();
    }
}

TEST_F(UpkeepTest, AnOutgoingLinkThatNeverConnectsTriesEveryTenPolls)
{
    // Disconnected from the start and refused at each attempt, so the link stays in its connecting
    // phase.
    connection.SetState(CONNECTION_STATE_DISCONNECTED);
    connection.SetConnectAnswer(false, CONNECTION_STATE_DISCONNECTED);
    StartOutgoingXml();
    std::vector<int> attempts;
    for (int i = 1; i <= 25; ++i) {
        const int iBefore = connection.GetConnectCount();
        // A refused attempt is not a failed poll: the result stays 0 throughout.
        EXPECT_EQ(link->PollConnection(), 0);
        if (connection.GetConnectCount() > iBefore)
            attempts.push_back(i);
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 11, 21}));
    // The link was given both a name and a number, and it connects to the number.
    EXPECT_EQ(connection.GetLastConnectHost(), "127.0.0.9");
}

TEST_F(UpkeepTest, PingTokensAreTakenInSerialOrder)
{
    // A token below the last one taken, or equal to it, is refused: 5 after 7, or 7 after 7. A
    // small token that follows one near the top of the range still counts as later, so 3 is taken
    // after 0xFFFFFFF0.
    struct {
        std::vector<uint32_t> tokens;
        std::vector<bool> taken;
    } cases[] = {
        {{7, 5}, {true, false}},
        {{1, 0xFFFFFFF0u, 3}, {true, true, true}},  // across the wrap
        {{7, 7}, {true, false}},
        {{5, 7}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        CCapturingXMLLogger caseLogger{0};
        // A new link per case, as the last token taken would otherwise decide over the next case.
        LinkPtr caseLink = NewLink();
        caseLink->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &caseLogger, &provider,
                                         ConnectionFormatBinary);
        int iRefused = 0;
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(caseLink->HandlePingRequest(c.tokens[i]), c.taken[i]) << i;
            // Counts the expected refusals, because each must leave exactly one log entry.
            iRefused += c.taken[i] ? 0 : 1;
        }
        EXPECT_EQ(caseLogger.Count("Invalid ping context token"), iRefused);
        EXPECT_EQ(caseLink->GetPingState(), 2);
        caseLink->ReleaseResources();
    }
}

// UDP silence has the same two steps as TCP, 45 and 60 polls for a time-out of 60. The link here
// has no connection object that could reconnect, so the time-out starts the conversation anew and
// the link stays active.
TEST_F(UpkeepTest, SilenceOnUdpGoesNearAndThenRestartsTheConversation)
{
    link->SetConnectionTimeout(60, false);
    link->StartUdpClientProtocol(&relay, false, "peer", "127.0.0.9", 5000, &logger, &provider,
                                 ConnectionFormatBinary);
    bool bSet = false;
    ASSERT_TRUE(link->InitPacketSession(&bSet));
    int iNear = 0;
    int iTimeout = 0;
    for (int i = 1; i <= 60; ++i) {
        link->PollConnection();
        if (iNear == 0 && logger.Count("Near disconnection state (UDP)") == 1)
            iNear = i;
        if (iTimeout == 0 && logger.Count("Connection Receive Timeouts (UDP)") == 1)
            iTimeout = i;
    }
    EXPECT_EQ(iNear, 45);
    EXPECT_EQ(iTimeout, 60);
    relay.DrainSchedulers();
    // A link without connection object starts its conversation again.
    EXPECT_EQ(relay.CountCalls("BuildApplicationMessage"), 1);
    EXPECT_TRUE(link->IsActive());
}

TEST_F(UpkeepTest, AClosingLinkIsReleasedAtItsThirdPoll)
{
    StartOutgoingXml();
    // Two more polls still return 0 and leave the link unreleased; the third releases it and
    // returns 1.
    link->SetClosing();
    EXPECT_EQ(link->PollConnection(), 0);
    EXPECT_EQ(link->PollConnection(), 0);
    EXPECT_FALSE(link->IsReleased());
    EXPECT_EQ(link->PollConnection(), 1);
    EXPECT_TRUE(link->IsReleased());
}

namespace {

// A guest's output that passes its blocks straight to the link.
class CPassingGuestOutput : public IGuestSendBuffer {
public:
    // Keeps only a reference, so the link has to outlive this object.
    explicit CPassingGuestOutput(CMessagingConnectionContext& link) : m_link(link) {}
    bool SendWholeBlock(const void* pData, int iLength) override { return m_link.SendMessage(pData, iLength, nullptr); }
    void FlushSendBuffer() override {}
    // The counts are fixed because the object lives on the stack and must not be deleted through
    // them.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

private:
    CMessagingConnectionContext& m_link;
};

}  // namespace

// A viewer that only listens (RTMP acknowledges once per window, HTTP-FLV
// never speaks) stays while its media leaves, and falls back to the
// receive time-out once nothing has left for the near-disconnection time.
TEST_F(UpkeepTest, AnAcceptedViewerIsKeptWhileItsMediaLeavesAndCutWhenItStops)
{
    // Media goes out before poll 120 for the last time. Counting that poll as the first, the 45th
    // is 120 + 44 = 164. Without a guest the cut comes at 60 although media is still being sent
    // then.
    struct {
        const char* name;
        bool bGuest;
        int iExpectedTimeout;
    } const cases[] = {
        // Media before each of the first 120 polls: the poll that finds
        // nothing sent for 45 polls cuts.
        {"guest viewer", true, 164},
        // A link without a guest keeps the plain rule, whatever it sends.
        {"no guest", false, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeRelayMessaging caseRelay;
        CCapturingXMLLogger caseLogger{0};
        CSilentConnection caseConnection;
        LinkPtr viewer = NewLink();
        viewer->SetConnectionTimeout(60, false);
        viewer->StartTcpClientProtocol(&caseRelay, &caseConnection, true, "", "127.0.0.5", 4000, false, &caseLogger,
                                       nullptr, ConnectionFormatRtmp, false);
        // Past the head: only the silence rule is watched here.
        viewer->SetSlowSenderLimits(SSlowSenderLimits{0, 0, 0, 0});
        CPassingGuestOutput output(*viewer);
        if (c.bGuest)
            viewer->SetGuestSendBuffer(&output);
        int iTimeout = 0;
        for (int i = 1; i <= 300 && iTimeout == 0; ++i) {
            // With a guest the block passes through output back into the link's SendMessage. Both
            // cases thus send the same media and differ only in having a guest.
            if (i <= 120) {
                EXPECT_TRUE(viewer->SendMessageOrToGuest("media", 5));
            }
            if (viewer->PollConnection() == 2)
                iTimeout = i;
            // Empties the in-memory connection after each poll, so that the media does not pile up
            // in it.
            caseConnection.TakeOutput();
        }
        EXPECT_EQ(iTimeout, c.iExpectedTimeout);
        EXPECT_EQ(caseLogger.Count("TCP Connection Receive Timeout"), 1);
        EXPECT_EQ(caseConnection.GetDisconnectCount(), 1);
        // output is declared after viewer and is destroyed before it, so the link must drop the
        // pointer first.
        viewer->SetGuestSendBuffer(nullptr);
        viewer->ReleaseResources();
        caseRelay.AbortSchedulers();
    }
}
