// The providers map: entities per provider, the periodic changes test and
// its schedule, and the lifetime of entities that callers still hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"
#include "core/StickyHolder.h"
#include "net/ConnectionsListener.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/interfaces/NetworkRelatedEntities.h"
#include "net/tests/NetworkEntitiesFakes.h"

namespace {

using Strings = std::vector<std::string>;

// Drives the providers map with fake providers whose interface lists the tests edit by hand. A
// changes test on the map, called directly or run by a scheduler, notices an edited list,
// refreshes that provider's entities and tells its address listeners what came or went. Main
// servers and listeners are reference counted, and the tests check that the map gives those
// references back on disconnect. Entities can outlive their place in the map while a caller holds
// them.
class CFakeServer : public IConnectionsListener {
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void Disconnect() override { bDisconnected = true; }
    int GetPort() override { return 80; }
    int Refs() const { return m_iRefs; }
    bool bDisconnected = false;

private:
    int m_iRefs = 0;
};

class NetworkProvidersMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_firstList.Set({{L"eth0", "10.0.0.1"}});
        m_secondList.Set({{L"ppp0", "10.8.0.1"}});
        m_map.SetLogger(&m_logger);
        m_map.SetConnectionsSet(&m_connections);
    }

    CFakeInterfaces m_firstList, m_secondList;
    CFakeProvider m_first{&m_firstList}, m_second{&m_secondList};
    CFakeConnectionsSet m_connections;
    CCapturingXMLLogger m_logger{1};
    // Declared last so that it is destroyed first, while the providers, the connections set and
    // the logger it points to still exist.
    CNetworkProvidersMap m_map;
};

} // namespace

TEST_F(NetworkProvidersMap, WithoutProvidersOrListsTheTestDoesNothing)
{
    m_map.TestNetworkChanges();
    // It has no interface list, so the changes test has to pass over it; the provider still counts
    // as a member of the map.
    CFakeProvider withoutList;
    m_map.AddProvider(&withoutList);
    m_map.TestNetworkChanges();
    EXPECT_TRUE(m_logger.Lines().empty());
    EXPECT_EQ(m_map.GetCount(), 1);
}

TEST_F(NetworkProvidersMap, OnlyTheChangedProviderIsRebuiltAndTheChangeIsLoggedOnce)
{
    m_map.AddProvider(&m_first);
    m_map.AddProvider(&m_second);
    m_map.TestNetworkChanges();  // the lists' first edits
    m_logger.Lines();
    CRecordingAddressListener firstListener, secondListener;
    m_map.AddAddressChangesListener(&m_first, &firstListener);
    m_map.AddAddressChangesListener(&m_second, &secondListener);
    const size_t iLogged = m_logger.Lines().size();

    m_map.TestNetworkChanges();
    EXPECT_EQ(m_logger.Lines().size(), iLogged);

    // Each list keeps its old address and gains one, so each listener should hear only of the
    // addition.
    m_firstList.Set({{L"eth0", "10.0.0.1"}, {L"eth1", "10.0.5.1"}});
    m_secondList.Set({{L"ppp0", "10.8.0.1"}, {L"ppp1", "10.8.1.1"}});
    m_map.TestNetworkChanges();
    EXPECT_EQ(firstListener.Events(), Strings{"new 10.0.5.1"});
    EXPECT_EQ(secondListener.Events(), Strings{"new 10.8.1.1"});
    EXPECT_EQ(m_logger.CountStartingWith("Network changes detected"), 2);

    m_secondList.Set({{L"ppp0", "10.8.0.1"}});
    m_map.TestNetworkChanges();
    EXPECT_EQ(firstListener.Events(), Strings{"new 10.0.5.1"});
    EXPECT_EQ(secondListener.Events(), (Strings{"new 10.8.1.1", "lost 10.8.1.1"}));
    // The first test call refreshed both providers, the unchanged one neither, the third both and
    // the last only the second: 2 and 3 in total.
    EXPECT_EQ(m_first.Refreshes(), 2);
    EXPECT_EQ(m_second.Refreshes(), 3);
    m_map.DisconnectAll();
}

TEST_F(NetworkProvidersMap, ScheduledTestRunsOnceNowThenEveryPeriod)
{
    CStickyPtr<CScheduler> scheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
    m_map.AddProvider(&m_first);
    // A full period away, so nothing would be due yet. The requests below replace it with an
    // immediate run, which is why exactly one task is due.
    m_map.ScheduleNetworkChangesTest(scheduler.Get(), kNetworkChangesTestPeriod);
    // Each call replaces the pending run: two immediate requests run once.
    m_map.ScheduleNetworkChangesTest(scheduler.Get(), 0);
    m_map.ScheduleNetworkChangesTest(scheduler.Get(), 0);
    EXPECT_EQ(scheduler->CountDueTasks(), 1);
    const int iBefore = m_firstList.GetUpdates();
    scheduler->Poll();
    EXPECT_EQ(m_firstList.GetUpdates(), iBefore + 1);
    // Re-armed for the next period, not due now.
    EXPECT_EQ(scheduler->CountDueTasks(), 0);
    EXPECT_TRUE(scheduler->FindTask2(m_map.GetChangesTestTask(), nullptr));
    int64_t llNext = 0;
    ASSERT_TRUE(scheduler->GetTimeToNextTask(&llNext));
    // Some time has passed since the task was armed again, so the remaining time is a little under
    // the period. Half of it is a loose bound that a slow machine still meets.
    EXPECT_GT(llNext, kNetworkChangesTestPeriod / 2);
    EXPECT_EQ(m_firstList.GetUpdates(), iBefore + 1);
    // The task arms itself again after each run, so it has to be taken off explicitly to leave
    // nothing pending.
    scheduler->RemoveTask1(m_map.GetChangesTestTask(), nullptr);
}

TEST_F(NetworkProvidersMap, DestroyedMapLeavesNoTaskOnItsScheduler)
{
    CStickyPtr<CScheduler> scheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
    {
        // A local map instead of the fixture's, so that it is destroyed while the scheduler still
        // has its task pending.
        CNetworkProvidersMap map;
        map.AddProvider(&m_first);
        map.ScheduleNetworkChangesTest(scheduler.Get(), 0);
        EXPECT_EQ(scheduler->CountDueTasks(), 1);
    }
    EXPECT_EQ(scheduler->CountDueTasks(), 0);
    // Had the task stayed behind, this would run it against a destroyed map.
    scheduler->Poll();
}

TEST_F(NetworkProvidersMap, ProvidersWithMainServerAreVisitedInMapOrder)
{
    CFakeServer firstServer, secondServer;
    CFakeProvider third;
    // It has no main server, so it must not use up an index: 0 and 1 are the two others, and 2 is
    // already past the end.
    m_map.AddProvider(&third);
    m_map.SetMainServer(&m_first, &firstServer);
    m_map.SetMainServer(&m_second, &secondServer);
    std::vector<INetworkConnectionsProvider*> expected = {&m_first, &m_second};
    // The map orders its providers by pointer value, which varies from run to run, so the expected
    // order is worked out here.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(m_map.GetProviderWithMainServer(0), expected[0]);
    EXPECT_EQ(m_map.GetProviderWithMainServer(1), expected[1]);
    EXPECT_EQ(m_map.GetProviderWithMainServer(2), nullptr);

    m_map.DisconnectAll();
    EXPECT_TRUE(firstServer.bDisconnected);
    EXPECT_EQ(firstServer.Refs(), 0);
    EXPECT_EQ(secondServer.Refs(), 0);
    EXPECT_EQ(m_map.GetCount(), 0);
    EXPECT_EQ(m_map.GetProviderWithMainServer(0), nullptr);
    EXPECT_EQ(m_logger.CountStartingWith("Disconnecting main server"), 2);
}

TEST_F(NetworkProvidersMap, ReplayGivesEveryCurrentAddressOnceThenChangesFollow)
{
    CRecordingAddressListener listener;
    m_firstList.Set({{L"eth0", "10.0.0.1"}, {L"eth1", "10.0.0.2"}});
    m_map.AddAddressChangesListener(&m_first, &listener);
    EXPECT_TRUE(listener.Events().empty());
    // Adding a listener does not tell it the addresses that already exist; this separate call
    // does, for this one listener.
    m_map.NotifyListenerOfLocalAddresses(&m_first, &listener);
    EXPECT_EQ(listener.Events(), (Strings{"new 10.0.0.1", "new 10.0.0.2"}));

    m_firstList.Set({{L"eth0", "10.0.0.1"}, {L"eth1", "10.0.0.2"}, {L"eth2", "10.0.0.3"}});
    m_map.TestNetworkChanges();
    EXPECT_EQ(listener.Events().back(), "new 10.0.0.3");
    // Two replayed addresses plus one change. The next changes test does not repeat what the
    // replay has already told.
    EXPECT_EQ(listener.Events().size(), 3u);

    m_map.DisconnectAll();
    EXPECT_EQ(listener.Events().back(), "disconnect");
    EXPECT_EQ(listener.Refs(), 0);
}

TEST_F(NetworkProvidersMap, DisconnectAllThenFreshEntities)
{
    m_map.DisconnectAll();
    int iPort = 0;
    // The map is empty here, so starting a listener has to create the provider's entities by
    // itself.
    ASSERT_TRUE(m_map.StartDatagramListener(&m_first, nullptr, "", &iPort, nullptr));
    EXPECT_EQ(m_first.Live(), 1);
    CNetworkRelatedEntities* pOld = m_map.FindEntities(&m_first);
    ASSERT_NE(pOld, nullptr);
    // Finding entities hands the caller a reference. It is given back before the disconnect, so
    // that the map holds the last one.
    pOld->Release();
    m_map.DisconnectAll();
    EXPECT_EQ(m_first.Live(), 0);
    EXPECT_EQ(m_map.FindEntities(&m_first), nullptr);

    // The holder takes over the returned reference and releases it at the end of the test. The
    // entities are new ones, with the single address of the first list and automatic listening
    // off.
    CStickyHolder<CNetworkRelatedEntities> fresh(m_map.FindOrAddEntities(&m_first));
    EXPECT_EQ(fresh->GetAddresses().GetCount(), 1);
    EXPECT_FALSE(fresh->GetAddresses().IsAutomaticListening());
}

TEST_F(NetworkProvidersMap, RemovedProviderEntitiesStayUsableForTheirHolder)
{
    CRecordingAddressListener listener;
    m_map.AddAddressChangesListener(&m_first, &listener);
    CStickyPtr<CNetworkRelatedEntities> held;
    {
        CStickyHolder<CNetworkRelatedEntities> found(m_map.FindEntities(&m_first));
        // The first holder gives up its reference at the end of the block, so this pointer needs
        // one of its own to keep the entities alive.
        held.Assign(found.Get());
    }
    ASSERT_TRUE(held);
    // The map only drops its own reference. Since another is held, nothing is disconnected, and a
    // listener can still be started through the held pointer.
    m_map.RemoveProvider(&m_first);
    EXPECT_EQ(m_map.FindEntities(&m_first), nullptr);
    int iPort = 0;
    EXPECT_TRUE(held->StartDatagramListener(L"eth0", "10.0.0.1", &iPort, nullptr));
    EXPECT_EQ(m_first.Live(), 1);
    EXPECT_TRUE(listener.Events().empty());
    // Operations that only find do nothing for a provider without entities.
    m_map.StopDatagramListener(&m_first, L"eth0", "10.0.0.1", 0);
    EXPECT_EQ(m_first.Live(), 1);
    EXPECT_EQ(m_map.GetDatagramListenerPortForAddress(&m_first, L"eth0", "10.0.0.1"), 0);

    // The last release disconnects everything.
    held.ReleaseHeld();
    EXPECT_EQ(m_first.Live(), 0);
    EXPECT_EQ(listener.Events(), Strings{"disconnect"});
    EXPECT_EQ(listener.Refs(), 0);
}
