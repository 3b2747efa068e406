// Clients are closed and dropped while their connections' events arrive on
// other threads (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "messaging/tests/PushTestSupport.h"

// Three pollers raise events and one sender queues messages and reads the status while this thread
// connects and drops the clients. No single delivery is checked, as its outcome depends on timing;
// the test is about races and the state at the end.
TEST(PushConnectionsStress, DisconnectAllWhileEventsArrive)
{
    CFakeFCMAppCallback callback;
    CPushTestProvider provider;
    CFCMConnections connections;
    connections.SetCallback(&callback);
    connections.SetSecureLayerFactory(PlainLayer());
    connections.AddApplication("alpha", 11, "key-a");
    connections.AddApplication("beta", 22, "key-b");
    std::atomic<bool> bStop{false};
    std::atomic<int> iEvents{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 3; ++t) {
        pollers.emplace_back([&, t] {
            for (size_t i = 0; !bStop.load(); ++i) {
                // A connection's events come on one thread at a time, as a
                // socket's do: each poller serves every third connection.
                const size_t n = provider.Count();
                // Rounds down to a group of three and adds the poller's number. With n 8 and i 7
                // the group starts at 6: poller 1 takes 7, while poller 2 gets 8, which does not
                // exist, and yields.
                const size_t j = n == 0 ? 0 : (i % n) - (i % n) % 3 + static_cast<size_t>(t);
                if (n == 0 || j >= n) {
                    std::this_thread::yield();
                    continue;
                }
                CPushMemoryConnection* pLink = provider.Connection(j);
                // The test for 5 comes first, so i = 35 is a connected event and not a closed one.
                const int iEvent = (i % 5 == 0)   ? CONNECTION_EVENT_CONNECTED
                                   : (i % 7 == 0) ? CONNECTION_EVENT_CLOSED
                                                  : CONNECTION_EVENT_READABLE;
                if (iEvent == CONNECTION_EVENT_READABLE && i % 3 == 0)
                    pLink->AddInput(push_script::ToReady() +
                                    push_script::Message("{\"from\":\"d\",\"category\":\"c\",\"message_id\":\"1\","
                                                         "\"data\":{}}"));
                RaiseEvent(&connections, pLink, iEvent);
                ++iEvents;
            }
        });
    }
    std::thread sender([&] {
        CJSONObject data;
        data.SetMemberInt(L"n", 1);
        while (!bStop.load()) {
            connections.EnqueueDownstreamMessage("alpha", "t", nullptr, &data);
            SFCMClientStatus status[2];
            connections.GetStatus(status, 2);
        }
    });
    for (int round = 0; round < 300; ++round) {
        connections.Connect(&provider, "alpha");
        connections.Connect(&provider, "beta");
        std::this_thread::yield();
        connections.DisconnectAll();
    }
    // The threads use this function's locals by reference, so all are stopped and joined before
    // the checks and before those locals go away.
    bStop = true;
    for (std::thread& poller : pollers)
        poller.join();
    sender.join();
    EXPECT_EQ(connections.GetStatus(nullptr, 0), 0);
    // Each of the 300 rounds opens one connection per application. The provider keeps the old
    // ones, so the pollers also raise late events for clients already dropped.
    EXPECT_EQ(provider.Count(), 600u);
    EXPECT_GT(iEvents.load(), 0);
}
