/*
 * Drives the relay core with connection events and checks how its links are registered, ended and
 * removed, and which messages reach its handlers. A derived core counts terminations and
 * configurations and then passes them on, so the real handling still runs. Incoming links come
 * from emulated devices over the network and are therefore waited for, while outgoing ones are
 * raised by direct calls and checked at once. The tests hold counted references to links and
 * release them before the relay is stopped or destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/MutualExclusionLock.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/InternetConnection.h"
#include "recording/transfer/FileUploadAgent.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"

namespace relay_events_test {

using relay_test::WaitFor;

namespace {

// The relay core, counting the terminations and the configurations that
// reach it.
class CWatchedRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;

    // Counts the call first and then returns the base result, so the termination itself goes on
    // unchanged.
    bool HandleConnectionTermination(CMessagingConnectionContext* pContext) override
    {
        ++m_iTerminations;
        return CMessagingProtocolManagement::HandleConnectionTermination(pContext);
    }
    bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override
    {
        ++m_iConfigurations;
        return CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(pContext, pBuffer);
    }
    int Terminations() const { return m_iTerminations.load(); }
    int Configurations() const { return m_iConfigurations.load(); }

protected:
    ~CWatchedRelay() override = default;

private:
    // Atomic because the relay's threads can raise the counts while the test thread polls them.
    std::atomic<int> m_iTerminations{0};
    std::atomic<int> m_iConfigurations{0};
};

using CWatched = CRunningRelay<CWatchedRelay>;

// The one member of the set, with a reference; null when there is not
// exactly one.
CMessagingConnectionContext* OnlyLink(CWatched& relay, CStickyPtr<CMessagingConnectionContext>& holder)
{
    // The returned pointer is kept alive by the caller's holder, not by the snapshot, which ends
    // with this function. Any other number of links clears the holder, so a caller can poll until
    // the result is not null.
    CMessagingContextsVector snapshot(*relay->GetConnectionsSet());
    holder.Assign(snapshot.Contexts().size() == 1 ? snapshot.Contexts()[0] : nullptr);
    return holder.Get();
}

// Every event carries the same addresses and ports. Only the direction, the connection and the
// event number vary, and the call runs on the test's own thread.
int RaiseEvent(CWatched& relay, IInternetConnection* pConnection, bool bIncoming, int iEvent)
{
    return relay->ManageConnectionProtocol(bIncoming, "127.0.0.1", "127.0.0.1", 9, "127.0.0.1", 10, pConnection,
                                           iEvent, &relay.Provider());
}

}  // namespace

// Incoming links come from device emulators on the relay's own server;
// outgoing ones are raised on the relay as their transport would.
TEST(RelayEvents, LinksEndOnceAndOutgoingOnesStayInTheSet)
{
    struct SCase {
        const char* szName;
        bool bIncoming;
        bool bOpened;            // outgoing: its connect completed (event 1)
        bool bReportsConnected;  // the link reported connected before it closed
        int iClosures;           // closed events raised
        int iLinksAfter;
        // Log lines about the ending, which are not the same as terminations. Two closures of an
        // opened outgoing link log two lines, those of one that never connected log one, and the
        // termination count is 1 in both cases.
        int iEndingsLogged;
    };
    const SCase cases[] = {
        {"incoming closed before it reported connected", true, true, false, 1, 0, 1},
        {"incoming closed after it reported connected", true, true, true, 1, 0, 1},
        {"outgoing that never connected, closed twice", false, false, false, 2, 1, 1},
        {"outgoing that opened, closed twice", false, true, false, 2, 1, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CWatched relay;
        ASSERT_TRUE(relay.IsServing());
        CDeviceEmulator device(101, L"pw");
        // Declared after the relay, so if an assertion leaves the loop early these references are
        // dropped before the relay is destroyed.
        CStickyPtr<CMessagingConnectionContext> link;
        CStickyPtr<IInternetConnection> outgoing;
        if (c.bIncoming) {
            ASSERT_TRUE(device.Connect(relay.TcpPort()));
            ASSERT_TRUE(WaitFor([&] { return OnlyLink(relay, link) != nullptr; }));
            EXPECT_TRUE(link->IsAccepted());
            // Its configuration reaches the handler.
            ASSERT_TRUE(device.LogIn());
            // The configuration arrives through the relay's server after the login, so it is
            // polled for rather than read once.
            EXPECT_TRUE(WaitFor([&] { return relay->Configurations() == 1; }));
        } else {
            outgoing.Assign(relay.Provider().CreateReliableConnection());
            // This event alone creates the link, so the set is checked right after it without
            // waiting.
            RaiseEvent(relay, outgoing.Get(), false, CONNECTION_EVENT_CONTEXT_REQUESTED);
            ASSERT_NE(OnlyLink(relay, link), nullptr);
            EXPECT_FALSE(link->IsAccepted());
            if (c.bOpened)
                RaiseEvent(relay, outgoing.Get(), false, CONNECTION_EVENT_CONNECTED);
        }
        {
            // An upload on the link learns that it ended.
            CLockedAgent<CFileUploadAgent> agent = relay->GetFileUploadAgents()->CreateAgent();
            // The enclosing braces release the locked agent before the link is closed, since the
            // termination has to reach that agent to be logged.
            ASSERT_NE(agent.Get(), nullptr);
            agent->SetConnection(link.Get());
        }
        if (c.bReportsConnected) {
            // The state is reported with the link's main lock held, as the relay's own threads may
            // be using the link.
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            link->ReportConnectionState(true);
        }
        if (c.bIncoming) {
            device.Close();
            // The close travels over the network and has to be waited for; the outgoing closures
            // below are complete when their calls return.
            ASSERT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 0; }));
        } else {
            for (int i = 0; i < c.iClosures; ++i)
                RaiseEvent(relay, outgoing.Get(), false, CONNECTION_EVENT_CLOSED);
        }
        // An incoming link leaves the set when it ends, while an outgoing one stays in it even
        // after two closures.
        EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), c.iLinksAfter);
        // One termination in every case, so the second closure of an outgoing link must not end it
        // again.
        EXPECT_EQ(relay->Terminations(), 1);
        EXPECT_EQ(relay.Logger().Count("File upload connection terminated"), 1);
        EXPECT_EQ(relay.Logger().Count("Reliable Connection Ending"), c.iEndingsLogged);
        // The reference is given up before the relay stops, so the test does not keep the link
        // alive past its core.
        link.ReleaseHeld();
        relay.Stop();
    }
}

TEST(RelayEvents, ReadableOrWritableForAnUnknownConnectionLogsOnceAndDisconnects)
{
    struct SCase {
        int iEvent;
        const char* szLogged;
    };
    for (const SCase c : {SCase{CONNECTION_EVENT_READABLE, "Failed to find connection context to read"},
                          SCase{CONNECTION_EVENT_WRITABLE, "Failed to find connection context to write"}}) {
        SCOPED_TRACE(c.szLogged);
        // The connection is a link of another relay core: this one never
        // registered it.
        CWatched owner;
        // Without threads or a server this core receives nothing but the one event raised below.
        CWatched relay({.bThreads = false, .bServer = false});
        CDeviceEmulator device(7, L"pw");
        ASSERT_TRUE(device.Connect(owner.TcpPort()));
        CStickyPtr<CMessagingConnectionContext> link;
        ASSERT_TRUE(WaitFor([&] { return OnlyLink(owner, link) != nullptr; }));
        CStickyPtr<IInternetConnection> connection;
        // Takes a reference to the transport itself, so it can be handed to the other core apart
        // from its link.
        link->GetConnection(connection);
        ASSERT_TRUE(connection);
        RaiseEvent(relay, connection.Get(), true, c.iEvent);
        // The common beginning of both texts is counted first. Together with the next check it
        // shows that the line for this event was logged and the one for the other event was not.
        EXPECT_EQ(relay.Logger().Count("Failed to find connection context"), 1);
        EXPECT_EQ(relay.Logger().Count(c.szLogged), 1);
        EXPECT_TRUE(device.Link().WaitPeerClosed(3000));
        EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 0);
        // The owning core learns of the disconnection through its own server, so its set empties a
        // little later.
        EXPECT_TRUE(WaitFor([&] { return owner->GetConnectionsSet()->GetCount() == 0; }));
        link.ReleaseHeld();
    }
}

TEST(RelayEvents, OnlyChildrenOfAMessageRootReachTheHandlers)
{
    struct SCase {
        const char* szText;
        int iConfigurations;
        bool bHandled;
    };
    // An unknown child is skipped and the configuration behind it is still handled. The same
    // configuration under another root is not, and a message with only unknown children counts as
    // not handled.
    const SCase cases[] = {
        {"<cvn:Message xmlns:cvn='urn:corvane:cvn'><cvn:Unknown/><cvn:CaptureDeviceConfig/></cvn:Message>", 1, true},
        {"<cvn:Other xmlns:cvn='urn:corvane:cvn'><cvn:CaptureDeviceConfig/></cvn:Other>", 0, false},
        {"<cvn:Message xmlns:cvn='urn:corvane:cvn'><cvn:Unknown/></cvn:Message>", 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szText);
        CWatched relay;
        CDeviceEmulator device(7, L"pw");
        ASSERT_TRUE(device.Connect(relay.TcpPort()));
        CStickyPtr<CMessagingConnectionContext> link;
        ASSERT_TRUE(WaitFor([&] { return OnlyLink(relay, link) != nullptr; }));
        bool bHandled;
        {
            // The text is handed to the link directly, under its main lock, in place of bytes from
            // the network. The length excludes the terminating zero.
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            bHandled = link->HandleExternalXml(reinterpret_cast<const uint8_t*>(c.szText),
                                               static_cast<int>(std::strlen(c.szText)));
        }
        EXPECT_EQ(bHandled, c.bHandled);
        // The device never logs in here, so a configuration can only come from the text above, and
        // no waiting is needed.
        EXPECT_EQ(relay->Configurations(), c.iConfigurations);
        link.ReleaseHeld();
    }
}

}  // namespace relay_events_test
