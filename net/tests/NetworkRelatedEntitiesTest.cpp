// A provider's local addresses, their datagram listeners and the listeners
// of address changes, against an interface list the test edits.
#include <gtest/gtest.h>

#include "core/StickyHolder.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/interfaces/NetworkRelatedEntities.h"
#include "net/tests/NetworkEntitiesFakes.h"

namespace {

using Strings = std::vector<std::string>;

// Each test edits the list in m_interfaces and calls TestNetworkChanges to play an address change.
// The effects are then read back from the fakes: opened and live listeners from m_provider, events
// from m_listener, closed connections from m_connections and log lines from m_logger.
class NetworkRelatedEntities : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list, logger and connections set are in place before FindOrAddEntities, so the
        // entities start with two known addresses. The listener is added last.
        m_interfaces.Set({{L"eth0", "10.0.0.1"}, {L"wlan0", "10.0.1.1"}});
        m_map.SetLogger(&m_logger);
        m_map.SetConnectionsSet(&m_connections);
        m_entities = m_map.FindOrAddEntities(&m_provider);
        m_interfaces.UpdateIfEnabled();  // the first rebuild saw the list
        m_map.AddAddressChangesListener(&m_provider, &m_listener);
    }
    void TearDown() override
    {
        // The fixture owns the reference it got from FindOrAddEntities. It is given back here,
        // while the map and the fakes still exist.
        if (m_entities != nullptr)
            m_entities->Release();
    }

    // Gives an empty holder for an unknown address, so a test dereferences the result just where
    // the address is known to be in the list.
    CStickyPtr<SNetworkAddressEntry> Find(const char* szAddress)
    {
        CStickyPtr<SNetworkAddressEntry> entry;
        m_entities->GetAddresses().Find(szAddress, nullptr, entry);
        return entry;
    }

    // Members are destroyed in reverse order. The map is declared after the fakes whose pointers
    // it was given, so it goes first and the fakes outlive it; m_provider likewise needs
    // m_interfaces before it.
    CFakeInterfaces m_interfaces;
    CFakeProvider m_provider{&m_interfaces};
    CFakeConnectionsSet m_connections;
    CRecordingAddressListener m_listener;
    CCapturingXMLLogger m_logger{1};
    CNetworkProvidersMap m_map;
    CNetworkRelatedEntities* m_entities = nullptr;
};

} // namespace

TEST_F(NetworkRelatedEntities, FirstRebuildKnowsEveryAddressWithoutOpeningAnything)
{
    EXPECT_EQ(m_entities->GetAddresses().GetCount(), 2);
    // Knowing an address opens no listener; that takes a StartDatagramListener call or automatic
    // listening.
    EXPECT_TRUE(m_provider.Opened().empty());
    EXPECT_TRUE(m_listener.Events().empty());
    EXPECT_TRUE(m_logger.Lines().empty());
}

TEST_F(NetworkRelatedEntities, FindOrAddOfAKnownAddressReturnsTheSameEntryAndTellsNoOne)
{
    CStickyPtr<SNetworkAddressEntry> first, second;
    SNetworkAddressEntry* pFirst = m_entities->GetAddresses().FindOrAdd(0, first);
    SNetworkAddressEntry* pSecond = m_entities->GetAddresses().FindOrAdd(0, second);
    ASSERT_NE(pFirst, nullptr);
    // Equal pointers show that the second call for index 0 made no new entry. Both holders are
    // still alive, so neither pointer can be a reused address.
    EXPECT_EQ(pFirst, pSecond);
    EXPECT_STREQ(pFirst->szAddress, "10.0.0.1");
    EXPECT_EQ(pFirst->interfaceName, L"eth0");
    EXPECT_TRUE(m_listener.Events().empty());
    EXPECT_EQ(m_entities->GetAddresses().GetCount(), 2);
}

TEST_F(NetworkRelatedEntities, LostAddressClosesItsListenerTellsListenersAndClosesItsConnections)
{
    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(L"wlan0", "10.0.1.1", &iPort, nullptr));
    EXPECT_EQ(m_provider.Live(), 1);
    // The fake reports three closed connections for the lost address, and the log line below has
    // to carry that number.
    m_connections.iResult = 3;

    // Editing the list has no effect by itself. TestNetworkChanges compares it with the known
    // addresses and returns true when something changed.
    m_interfaces.Set({{L"eth0", "10.0.0.1"}});
    EXPECT_TRUE(m_entities->TestNetworkChanges());

    EXPECT_EQ(m_listener.Events(), Strings{"lost 10.0.1.1"});
    EXPECT_EQ(m_provider.Live(), 0);
    EXPECT_EQ(m_provider.Refreshes(), 1);
    ASSERT_EQ(m_connections.Calls().size(), 1u);
    EXPECT_EQ(m_connections.Calls()[0].first, &m_provider);
    EXPECT_EQ(m_connections.Calls()[0].second, "10.0.1.1");
    EXPECT_EQ(m_logger.CountStartingWith("Lost local address Address=\"10.0.1.1\""), 1);
    EXPECT_EQ(m_logger.CountStartingWith("Connection contexts disconnected Number of contexts=\"3\""), 1);
    EXPECT_FALSE(Find("10.0.1.1"));

    // Nothing more changes: nothing more happens.
    EXPECT_FALSE(m_entities->TestNetworkChanges());
    EXPECT_EQ(m_listener.Events().size(), 1u);
}

TEST_F(NetworkRelatedEntities, NoConnectionsClosedIsLoggedAsZero)
{
    // An empty list loses both known addresses, so the disconnect step runs and logs once for
    // each: two lines, each with a count of zero.
    m_interfaces.Set({});
    EXPECT_TRUE(m_entities->TestNetworkChanges());
    EXPECT_EQ(m_logger.CountStartingWith("Connection contexts disconnected Number of contexts=\"0\""), 2);
}

TEST_F(NetworkRelatedEntities, ChangedAddressIsNewFirstThenLostAndListensAutomatically)
{
    int iPort = 7000;
    // An empty address means every address: both listeners open on port 7000, and the port is
    // remembered for addresses that appear later.
    ASSERT_TRUE(m_entities->StartDatagramListener(nullptr, "", &iPort, nullptr));
    EXPECT_EQ(m_provider.Opened(), (Strings{"10.0.0.1:7000", "10.0.1.1:7000"}));

    // The interface keeps its name but changes its address, which counts as one new and one lost
    // address. The new one is handled first.
    m_interfaces.Set({{L"eth0", "10.0.0.1"}, {L"wlan0", "10.0.2.7"}});
    EXPECT_TRUE(m_entities->TestNetworkChanges());
    EXPECT_EQ(m_listener.Events(), (Strings{"new 10.0.2.7", "lost 10.0.1.1"}));
    EXPECT_EQ(m_provider.Opened().back(), "10.0.2.7:7000");
    EXPECT_EQ(m_provider.Live(), 2);
    EXPECT_EQ(m_logger.CountStartingWith("Listening to packets (automatically) Interface=\"wlan0\" Address=\"10.0.2.7\" "
                             "Port=\"7000\" Started=\"True\""),
              1);
    EXPECT_EQ(m_entities->GetDatagramListenerPortForAddress(L"wlan0", "10.0.2.7"), 7000);
}

TEST_F(NetworkRelatedEntities, AutomaticListenerThatCannotOpenIsLoggedAsAnError)
{
    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(nullptr, nullptr, &iPort, nullptr));
    // Failure is switched on after both listeners have opened, so the one for usb0 is the first
    // that cannot open.
    m_provider.Fail(true);
    m_interfaces.Set({{L"eth0", "10.0.0.1"}, {L"wlan0", "10.0.1.1"}, {L"usb0", "10.0.3.1"}});
    EXPECT_TRUE(m_entities->TestNetworkChanges());
    EXPECT_EQ(m_logger.CountStartingWith("Listening to packets (automatically) Interface=\"usb0\" Address=\"10.0.3.1\" "
                             "Port=\"0\" Started=\"False\""),
              1);
    EXPECT_EQ(m_logger.Lines().back().substr(0, 2), "3 ");
    // The address is announced as new although its listener failed to open.
    EXPECT_EQ(m_listener.Events(), Strings{"new 10.0.3.1"});
}

TEST_F(NetworkRelatedEntities, EveryAddressWithPortZeroGetsItsOwnPort)
{
    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(nullptr, "", &iPort, nullptr));
    const int iFirst = m_entities->GetDatagramListenerPortForAddress(nullptr, "10.0.0.1");
    const int iSecond = m_entities->GetDatagramListenerPortForAddress(nullptr, "10.0.1.1");
    EXPECT_GT(iFirst, 0);
    EXPECT_GT(iSecond, 0);
    EXPECT_NE(iFirst, iSecond);
    // The receivers already exist, so this finds one instead of opening another; the count of
    // opened listeners below stays at two.
    EXPECT_TRUE(m_entities->FindOrAddPacketsReceiver(nullptr, "", nullptr));
    EXPECT_EQ(m_provider.Opened().size(), 2u);
}

TEST_F(NetworkRelatedEntities, StartOnOneAddressRestartsOnlyThatEntry)
{
    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(nullptr, "", &iPort, nullptr));
    CStickyPtr<SNetworkAddressEntry> first = Find("10.0.0.1");
    // Holding a reference keeps the old receiver alive. Without it a restarted receiver could land
    // at the same memory address and the pointer comparison would pass wrongly.
    CStickyHolder<IPacketsReceiver> before(first->GetListener());
    int iPort2 = 9000;
    ASSERT_TRUE(m_entities->StartDatagramListener(L"wlan0", "10.0.1.1", &iPort2, nullptr));
    CStickyHolder<IPacketsReceiver> after(first->GetListener());
    EXPECT_EQ(before.Get(), after.Get());
    EXPECT_EQ(m_entities->GetDatagramListenerPortForAddress(L"wlan0", "10.0.1.1"), 9000);
    // The restart on port 9000 closed the previous wlan0 listener; otherwise three would be live.
    EXPECT_EQ(m_provider.Live(), 2);
}

TEST_F(NetworkRelatedEntities, StopWithAnotherPortLeavesTheListenerRunning)
{
    int iPort = 5000;
    ASSERT_TRUE(m_entities->StartDatagramListener(L"eth0", "10.0.0.1", &iPort, nullptr));
    // A stop acts when the port matches the running listener, here 5000, so 5001 changes nothing.
    m_entities->StopDatagramListener(L"eth0", "10.0.0.1", 5001);
    EXPECT_TRUE(Find("10.0.0.1")->HasListener());
    m_entities->StopDatagramListener(L"eth0", "10.0.0.1", 5000);
    EXPECT_FALSE(Find("10.0.0.1")->HasListener());
    EXPECT_EQ(m_provider.Live(), 0);
}

TEST_F(NetworkRelatedEntities, StopOfEveryAddressSuspendsAutomaticListening)
{
    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(nullptr, "", &iPort, nullptr));
    // Port 0 with an empty address stops every listener whatever its port, and also ends automatic
    // listening: usb0 appears below and nothing opens for it.
    m_entities->StopDatagramListener(nullptr, "", 0);
    EXPECT_EQ(m_provider.Live(), 0);
    m_interfaces.Set({{L"eth0", "10.0.0.1"}, {L"wlan0", "10.0.1.1"}, {L"usb0", "10.0.3.1"}});
    m_entities->TestNetworkChanges();
    EXPECT_EQ(m_provider.Live(), 0);
}

TEST_F(NetworkRelatedEntities, UnknownListenAddressInEveryAddressModeOpensNothing)
{
    int iPort = 0;
    // An unknown address fails with a log line and does not fall back to another address. Asking
    // for its port afterwards gives 0.
    EXPECT_FALSE(m_entities->StartDatagramListener(L"eth9", "10.9.9.9", &iPort, nullptr));
    EXPECT_TRUE(m_provider.Opened().empty());
    EXPECT_EQ(m_logger.CountStartingWith("Missing listen address Interface=\"eth9\" Address=\"10.9.9.9\""), 1);
    EXPECT_EQ(m_entities->GetDatagramListenerPortForAddress(nullptr, "10.9.9.9"), 0);
}

TEST_F(NetworkRelatedEntities, SendersComeFromTheAddressListenerElseTheWarningsAndNull)
{
    // The address is known but has no listener. The call warns, tries the default receiver, warns
    // that this is missing too and returns null.
    EXPECT_EQ(m_entities->CreatePacketsSender(L"eth0", "10.0.0.1"), nullptr);
    EXPECT_EQ(m_logger.CountStartingWith("Missing packets receiver to create sender"), 1);
    // An unknown address gets a different first warning but takes the same fallback, which is why
    // the default receiver warning is counted twice below.
    EXPECT_EQ(m_entities->CreatePacketsSender(L"eth0", "10.5.5.5"), nullptr);
    EXPECT_EQ(m_logger.CountStartingWith("Missing listen address to create sender"), 1);
    EXPECT_EQ(m_logger.CountStartingWith("Missing default packets receiver"), 2);

    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(L"eth0", "10.0.0.1", &iPort, nullptr));
    CStickyPtr<IPacketsSender> sender(m_entities->CreatePacketsSender(L"eth0", "10.0.0.1"));
    EXPECT_TRUE(sender);
    EXPECT_EQ(m_provider.Senders(), 1);
}

TEST_F(NetworkRelatedEntities, ListenerRegisteredTwiceIsHeldOnceAndCalledOnce)
{
    // SetUp has already registered this listener. The second registration must not take a second
    // reference, and one removal then brings the count to 0.
    m_map.AddAddressChangesListener(&m_provider, &m_listener);
    EXPECT_EQ(m_listener.Refs(), 1);
    m_interfaces.Set({{L"eth0", "10.0.0.1"}, {L"wlan0", "10.0.1.1"}, {L"usb0", "10.0.3.1"}});
    m_entities->TestNetworkChanges();
    EXPECT_EQ(m_listener.Events(), Strings{"new 10.0.3.1"});
    m_map.RemoveAddressChangesListener(&m_provider, &m_listener);
    EXPECT_EQ(m_listener.Refs(), 0);
}

TEST_F(NetworkRelatedEntities, DisconnectEntitiesClosesEverythingAndReleasesListeners)
{
    int iPort = 0;
    ASSERT_TRUE(m_entities->StartDatagramListener(nullptr, "", &iPort, nullptr));
    m_entities->DisconnectEntities();
    EXPECT_EQ(m_provider.Live(), 0);
    // Closing down sends one disconnect event and no lost event per address.
    EXPECT_EQ(m_listener.Events(), Strings{"disconnect"});
    EXPECT_EQ(m_listener.Refs(), 0);
    EXPECT_FALSE(m_entities->GetAddresses().IsAutomaticListening());
}

TEST(NetworkRelatedEntitiesFresh, DisconnectOfEntitiesThatStartedNothingDoesNothing)
{
    CCapturingXMLLogger logger(1);
    CStickyPtr<CNetworkRelatedEntities> entities(new AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>());
    entities->SetLogger(&logger);
    entities->DisconnectEntities();
    EXPECT_TRUE(logger.Lines().empty());
    // Dropping the held reference destroys the entities, which must give the logger back. It lives
    // on the stack here, so a reference left over would outlast it.
    entities.ReleaseHeld();
    EXPECT_EQ(logger.Refs(), 0);
}

TEST(NetworkRelatedEntitiesDefault, ProviderWithoutListUsesOneDefaultListener)
{
    // Without an interface list there are no entries per address, and one default listener stands
    // in for whatever address is asked for.
    CFakeProvider provider;
    CCapturingXMLLogger logger(1);
    CNetworkProvidersMap map;
    map.SetLogger(&logger);
    int iPort = 0;
    ASSERT_TRUE(map.StartDatagramListener(&provider, nullptr, "10.0.0.1", &iPort, nullptr));
    EXPECT_EQ(iPort, 40000);
    EXPECT_EQ(map.GetDatagramListenerPortForAddress(&provider, nullptr, "10.7.7.7"), 40000);
    EXPECT_TRUE(map.FindOrAddPacketsReceiver(&provider, nullptr, "", nullptr));
    CStickyPtr<IPacketsSender> sender(map.CreatePacketsSender(&provider, nullptr, "10.0.0.1"));
    EXPECT_TRUE(sender);
    EXPECT_EQ(logger.CountStartingWith("Missing default packets receiver"), 0);

    // A restart replaces the listener; a failing one is logged.
    provider.Fail(true);
    iPort = 4444;
    // The running listener is closed before the new one is tried. After a failure none is left:
    // the live count is 0 and the port query gives 0.
    EXPECT_FALSE(map.StartDatagramListener(&provider, L"eth0", nullptr, &iPort, nullptr));
    EXPECT_EQ(provider.Live(), 0);
    EXPECT_EQ(logger.CountStartingWith("Failed to start listening Interface=\"eth0\" Address=\"Null\" Port=\"4444\""), 1);
    EXPECT_EQ(map.GetDatagramListenerPortForAddress(&provider, nullptr, ""), 0);
}
