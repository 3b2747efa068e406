/*
 * Runs monitor logins against a real relay over local connections, with CMonitorEmulator playing
 * the remote side. A test first loads the user table, then connects and logs in, and then compares
 * what the emulator received with the channel on the relay's link and with the channels map. The
 * relay handles network input on its own time, so the tests wait for an answer, a log line or a
 * state before they check it. The later tests cover links opened by the relay, the introduction of
 * two peers to each other, and the broadcast of the recording status.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "messaging/ConnectionEnumerations.h"
#include "net/InternetConnection.h"
#include "records/messages/MonitorMessage.h"
#include "relay/tests/LoginTestSupport.h"
#include "streams/MonitorChannel.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RunTool.h"

namespace monitor_login_test {

using namespace login_test;
using relay_test::WaitFor;

namespace {

const char* const kUsers =
    "<cvn:UserPasswordTable><cvn:UserPasswordEntry cvn:UserName=\"alice\" cvn:Password=\"alice-secret\"/>"
    "<cvn:UserPasswordEntry cvn:UserName=\"bob\" cvn:Password=\"bob-secret\"/></cvn:UserPasswordTable>";

// Puts the switch for unlisted users in front of the same two users, so the cases differ in that
// switch alone.
std::string Tables(bool bUnlistedUsers)
{
    return std::string("<cvn:AllowUnlistedUsers>") + (bUnlistedUsers ? "true" : "false") +
           "</cvn:AllowUnlistedUsers>" + kUsers;
}

// The returned pointer carries no reference of its own: it is good for as long as holder keeps the
// channel. A link without a channel gives null, which the cast passes through.
CMonitorChannel* ChannelOf(CMessagingConnectionContext* pContext, CStickyPtr<IMonitorChannel>& holder)
{
    return dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
}

class MonitorLogin : public ::testing::Test {
protected:
    std::unique_ptr<CMonitorEmulator> Connect(CStickyPtr<CMessagingConnectionContext>* pLink = nullptr)
    {
        auto monitor = std::make_unique<CMonitorEmulator>();
        // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a
        // function that returns one. A failure here is recorded, and the caller goes on.
        EXPECT_TRUE(monitor->Connect(m_relay.TcpPort()));
        CStickyPtr<CMessagingConnectionContext> link;
        // Picks up the relay's end of the connection just made. m_known is a fixture member, so it
        // carries over from one Connect to the next within a test.
        EXPECT_NE(NewLink(m_relay, m_known, link), nullptr);
        if (pLink != nullptr)
            *pLink = link;
        return monitor;
    }

    CRelay m_relay;
    std::set<int32_t> m_known;
};

TEST_F(MonitorLogin, IdentificationsAreCheckedAgainstTheUsersTable)
{
    // The second row allows unlisted users and still expects a refusal: alice is listed, so her
    // password counts and the switch does not help.
    struct SCase {
        const char* szName;
        bool bUnlistedUsers;
        const wchar_t* wszUser;
        const wchar_t* wszPassword;
        bool bAccepted;
    } cases[] = {
        {"listed, right password", false, L"alice", L"alice-secret", true},
        {"listed, wrong password", true, L"alice", L"bob-secret", false},
        {"unlisted, allowed", true, L"carol", L"any", true},
        {"unlisted, not allowed", false, L"carol", L"any", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(LoadTables(m_relay, Tables(c.bUnlistedUsers)));
        CStickyPtr<CMessagingConnectionContext> link;
        auto monitor = Connect(&link);
        // The count is taken before the login, so waiting for one more cannot be satisfied by the
        // refusal of an earlier case.
        const int iRejections = m_relay.Logger().CountStartingWith("User Rejection (internal permissions)");
        ASSERT_TRUE(monitor->LogIn(c.wszUser, c.wszPassword));
        int iMonitorID = 0;
        if (c.bAccepted) {
            EXPECT_TRUE(monitor->WaitMonitorID(3000, iMonitorID));
            EXPECT_GT(iMonitorID, 0);
            EXPECT_EQ(link->GetPeerDescription(), c.wszUser);
            continue;
        }
        // Refused: logged, and nothing answered.
        ASSERT_TRUE(WaitLog(m_relay, "User Rejection (internal permissions)", iRejections + 1));
        // The refusal has already been logged at this point, so the short wait covers the time
        // after the decision, when a mistaken answer would arrive.
        EXPECT_FALSE(monitor->WaitMonitorID(200, iMonitorID));
        CStickyPtr<IMonitorChannel> channel;
        EXPECT_EQ(link->GetMonitorChannel(channel), nullptr);
    }
    // Both strings were sent as passwords above, bob's as a wrong one for alice, and neither may
    // show up in the log.
    for (const char* szSecret : {"alice-secret", "bob-secret"})
        EXPECT_EQ(m_relay.Logger().Count(szSecret), 0) << szSecret;
}

TEST_F(MonitorLogin, AWebCallersRefusedLoginSendsNothing)
{
    ASSERT_TRUE(LoadTables(m_relay, Tables(false)));
    CStickyPtr<CMessagingConnectionContext> link;
    auto monitor = Connect(&link);
    CMonitorIdentification wrong;
    wrong.m_userName = L"alice";
    wrong.m_password = L"not-hers";
    // Calls the handler directly, so its result can be checked in addition to the silence on the
    // link.
    EXPECT_FALSE(m_relay->HandleMonitorIdentification(link.Get(), wrong, false));
    CStickyPtr<IMonitorChannel> channel;
    EXPECT_EQ(link->GetMonitorChannel(channel), nullptr);
    // Zero means that nothing had arrived on the emulator's side once the link was quiet.
    EXPECT_EQ(monitor->Link().WaitQuiet(100, 1000), 0u);
    // Accepted, it answers true and the link gets its channel.
    CMonitorIdentification right = wrong;
    right.m_password = L"alice-secret";
    EXPECT_TRUE(m_relay->HandleMonitorIdentification(link.Get(), right, false));
    EXPECT_NE(link->GetMonitorChannel(channel), nullptr);
    // A user accepted through the internal table has no outside user identifier, so the result is
    // 0.
    EXPECT_EQ(m_relay->GetUserIdentifier(link.Get()), 0);
    EXPECT_FALSE(m_relay->IsDirectPeer(link.Get()));
}

TEST_F(MonitorLogin, UsersOfOneLinkShareOneChannelAndOneMonitorId)
{
    ASSERT_TRUE(LoadTables(m_relay, Tables(false)));
    CStickyPtr<CMessagingConnectionContext> link;
    auto monitor = Connect(&link);
    ASSERT_TRUE(monitor->LogIn(L"alice", L"alice-secret"));
    ASSERT_TRUE(monitor->LogIn(L"bob", L"bob-secret"));
    // The repeated login of bob must not add a second entry, which is why the count expected below
    // is 2 after three logins.
    ASSERT_TRUE(monitor->LogIn(L"bob", L"bob-secret"));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor->WaitMonitorID(3000, iMonitorID));
    CStickyPtr<IMonitorChannel> holder;
    // The monitor id may arrive while later logins are still being handled, so the number of users
    // is polled and not read once.
    ASSERT_TRUE(WaitFor([&] {
        CMonitorChannel* pChannel = ChannelOf(link.Get(), holder);
        return pChannel != nullptr && pChannel->GetIdentificationsCount() == 2;
    }));
    monitor->Link().WaitQuiet(100, 1000);
    // After the quiet period a second id would already be here, so a wait of zero is enough to
    // show that one was sent for three logins.
    EXPECT_FALSE(monitor->WaitMonitorID(0, iMonitorID));
    EXPECT_EQ(m_relay->GetMonitorChannelsMap()->GetCount(), 1);
}

TEST_F(MonitorLogin, MonitorIdsAreNeverReused)
{
    ASSERT_TRUE(LoadTables(m_relay, Tables(false)));
    auto first = Connect();
    ASSERT_TRUE(first->LogIn(L"alice", L"alice-secret"));
    int iFirst = 0, iSecond = 0;
    ASSERT_TRUE(first->WaitMonitorID(3000, iFirst));
    EXPECT_EQ(iFirst, 1);
    first->Close();
    // The relay notices the closed connection later. Waiting for an empty map makes sure that the
    // first monitor is really gone before the second logs in.
    ASSERT_TRUE(WaitFor([&] { return m_relay->GetMonitorChannelsMap()->GetCount() == 0; }));
    auto second = Connect();
    ASSERT_TRUE(second->LogIn(L"alice", L"alice-secret"));
    ASSERT_TRUE(second->WaitMonitorID(3000, iSecond));
    // Id 1 is free by now, and the new monitor still gets 2.
    EXPECT_EQ(iSecond, 2);
}

TEST_F(MonitorLogin, TheLogoutIdentificationTogglesTheChannelsLoggedOutMark)
{
    ASSERT_TRUE(LoadTables(m_relay, Tables(false)));
    CStickyPtr<CMessagingConnectionContext> link;
    auto monitor = Connect(&link);
    CMonitorIdentification logout;
    // A logout travels as an ordinary identification with this reserved name and password, so it
    // passes through the same handler as a login.
    logout.m_userName = CMessagingProtocolManagement::kLogoutUserName;
    logout.m_password = CMessagingProtocolManagement::kLogoutPassword;
    // Without a channel nothing changes.
    EXPECT_FALSE(m_relay->HandleMonitorIdentification(link.Get(), logout, false));
    CStickyPtr<IMonitorChannel> holder;
    EXPECT_EQ(link->GetMonitorChannel(holder), nullptr);

    ASSERT_TRUE(monitor->LogIn(L"alice", L"alice-secret"));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor->WaitMonitorID(3000, iMonitorID));
    CMonitorChannel* pChannel = nullptr;
    // The lambda stores the channel in pChannel as it polls, and holder keeps it alive for the
    // steps below.
    ASSERT_TRUE(WaitFor([&] { return (pChannel = ChannelOf(link.Get(), holder)) != nullptr; }));
    // The same identification is sent twice: the first returns true and sets the mark, the second
    // returns false and clears it.
    struct SStep {
        bool bResult;
        bool bLoggedOut;
    } steps[] = {{true, true}, {false, false}};
    for (const SStep& step : steps) {
        EXPECT_EQ(m_relay->HandleMonitorIdentification(link.Get(), logout, false), step.bResult);
        EXPECT_EQ(pChannel->IsLoggedOut(), step.bLoggedOut);
        // The first logout removes alice, and clearing the mark does not bring her back, so the
        // count is 0 after both steps.
        EXPECT_EQ(pChannel->GetIdentificationsCount(), 0);
    }
    // The channel stays registered without users.
    EXPECT_EQ(m_relay->GetMonitorChannelsMap()->GetCount(), 1);
}

TEST_F(MonitorLogin, ALinkThisSideOpenedIsAcceptedWithAnyName)
{
    ASSERT_TRUE(LoadTables(m_relay, Tables(false)));
    // Links this side opens speak binary frames.
    CMonitorEmulator monitor(EPeerFraming::Binary);
    // The emulator has to listen first, because the relay needs its port to connect.
    const int iPort = monitor.Listen();
    ASSERT_GT(iPort, 0);
    CStickyPtr<IInternetConnection> outgoing;
    outgoing.Assign(m_relay.Provider().CreateReliableConnection());
    // The relay is told about the connection before Connect starts it, so it already manages the
    // link when the first events come in.
    m_relay->ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", iPort, "127.0.0.1", 0, outgoing.Get(),
                                      CONNECTION_EVENT_CONTEXT_REQUESTED, &m_relay.Provider());
    ASSERT_TRUE(outgoing->Connect("127.0.0.1", false, iPort, m_relay.Get()));
    ASSERT_TRUE(monitor.Link().WaitConnected(3000));
    // Unlisted users are not allowed and this name is not in the table, so the monitor id below
    // can only come from the link being an outgoing one.
    ASSERT_TRUE(monitor.LogIn(L"nobody", L"nothing"));
    int iMonitorID = 0;
    EXPECT_TRUE(monitor.WaitMonitorID(3000, iMonitorID));
    EXPECT_EQ(m_relay->GetMonitorChannelsMap()->GetCount(), 1);
    // monitor and outgoing are locals and are destroyed before the fixture's relay, so the relay
    // is stopped while both still exist.
    m_relay.Stop();
}

TEST_F(MonitorLogin, PeersIntroducedToEachOtherLearnTheOthersAddressAndTheirIndex)
{
    ASSERT_TRUE(LoadTables(m_relay, Tables(true)));
    CStickyPtr<CMessagingConnectionContext> links[2];
    std::unique_ptr<CMonitorEmulator> peers[2];
    // Both peers use the same unlisted name, which works because this test loads the tables with
    // unlisted users allowed.
    for (int i = 0; i < 2; ++i) {
        peers[i] = Connect(&links[i]);
        // Once the link knows what its peer speaks it can answer.
        ASSERT_TRUE(peers[i]->LogIn(L"peer", L"pw"));
        int iMonitorID = 0;
        ASSERT_TRUE(peers[i]->WaitMonitorID(3000, iMonitorID));
    }
    m_relay->ConnectPeers(links[0].Get(), links[1].Get());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        SMaintenanceMessage introduction;
        ASSERT_TRUE(peers[i]->Link().WaitMaintenance(MaintenanceMessageStartNewConnections, 3000, &introduction));
        // The index follows the order of the arguments to ConnectPeers: the first link is told 1,
        // the second 2.
        EXPECT_EQ(introduction.m_iIndex, i + 1);
        ASSERT_EQ(introduction.m_networkAppAddresses.size(), 1u);
        EXPECT_EQ(introduction.m_networkAppAddresses[0].m_address, L"127.0.0.1");
        // 1 - i picks the other link, so each peer learns the port from which the relay sees the
        // other one connected.
        EXPECT_EQ(introduction.m_networkAppAddresses[0].m_iPortNumber, links[1 - i]->GetTcpRemotePort());
    }
}

// The recording status reaches every monitor once, as a well-formed text.
TEST(Interop_xmllint, TheRecordingStatusReachesEveryLoggedInMonitorOnce)
{
    if (!HasTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    // This test does not use the MonitorLogin fixture, so it makes a relay of its own.
    CRelay relay;
    ASSERT_TRUE(LoadTables(relay, Tables(false)));
    std::vector<std::unique_ptr<CMonitorEmulator>> monitors;
    for (int i = 0; i < 3; ++i) {
        monitors.push_back(std::make_unique<CMonitorEmulator>());
        ASSERT_TRUE(monitors.back()->Connect(relay.TcpPort()));
        ASSERT_TRUE(monitors.back()->LogIn(L"alice", L"alice-secret"));
        int iMonitorID = 0;
        // Waiting for the id makes sure that the monitor is registered before the broadcast, which
        // would otherwise miss it.
        ASSERT_TRUE(monitors.back()->WaitMonitorID(3000, iMonitorID));
    }
    relay->BroadcastRecordingStatus();
    for (auto& monitor : monitors) {
        SPeerMessage message;
        // Messages of other kinds may arrive first; the predicate passes over whatever does not
        // read as a maintenance message of this type.
        ASSERT_TRUE(monitor->Link().WaitMessage(
            [](const SPeerMessage& m) {
                SMaintenanceMessage record;
                return m.Read(L"cvn:MaintenanceMessage", record) &&
                       record.m_eType == MaintenanceMessageMediaRecordingStatus;
            },
            3000, &message));
        // The received text goes to xmllint on standard input, and exit code 0 means that it is
        // well-formed XML.
        const SToolResult lint = RunTool("xmllint --noout - 2>&1", message.text);
        EXPECT_EQ(lint.exitCode, 0) << lint.output;
        monitor->Link().WaitQuiet(50, 500);
        // The wait above took the first status, and the quiet period gave a second one time to
        // arrive, so finding none shows that it was sent once.
        EXPECT_FALSE(monitor->Link().WaitMaintenance(MaintenanceMessageMediaRecordingStatus, 0));
    }
}

}  // namespace

}  // namespace monitor_login_test
