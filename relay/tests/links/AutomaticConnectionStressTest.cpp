// The automatic connection's state under concurrent reports and choices
// (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"

namespace automatic_connection_stress_test {

using namespace relay_test;

namespace {

// Has to be even: the rounds report up on even numbers and down on odd ones, so the last round,
// 1999, reports down. The final checks for no connection depend on that.
constexpr int kRounds = 2000;

}  // namespace

TEST(AutomaticConnectionStress, TwoLinksReportingAtOnceLeaveAConsistentState)
{
    CTestConnectionsProvider provider;  // lists no address: replays start nothing
    CRunningRelay<> relay(CConsoleAndServer::ConsoleOptions());
    // Both policies are run on the same relay, each with a fresh automatic connection and fresh
    // links.
    for (int iPolicy : {CAutomaticConnection::kPrioritize, CAutomaticConnection::kAllTogether}) {
        CStickyPtr<CAutomaticConnection> automatic(new AutoDeleteThreadObjectImpl<CAutomaticConnection>());
        automatic->SetProvider(&provider);
        automatic->SetTarget("127.0.0.9", 1, 2);
        automatic->SetInterfaceUtilizationPolicy(iPolicy);
        relay->SetAutomaticConnection(automatic.Get(), &provider);
        CStickyPtr<CMessagingConnectionContext> links[2];
        const char* aszAddresses[2] = {"127.0.0.1", "127.0.0.2"};
        for (int i = 0; i < 2; ++i) {
            // These contexts are not connected to anything. They only serve as identities with
            // different serial ids, 100 and 101, in the reports.
            links[i].Assign(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
            links[i]->SetSerialId(100 + i);
        }
        std::atomic<bool> bRunning{true};
        std::vector<std::thread> reporters;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value, since the loop variable changes while the thread
            // runs. The rest is shared by reference and outlives the joins below.
            reporters.emplace_back([&, i] {
                for (int n = 0; n < kRounds; ++n)
                    automatic->HandleConnectionStateChange(links[i].Get(), aszAddresses[i], i + 1, n % 2 == 0);
            });
        }
        // Asks for a choice and for the averages while the reporters add and remove links, so that
        // reads meet changes. The held pointer is new in each round, so its reference is released
        // again each time.
        std::thread chooser([&] {
            while (bRunning.load()) {
                CStickyPtr<CMessagingConnectionContext> held;
                automatic->GetPreferredConnectionContext(links[0].Get(), held);
                automatic->GetAverageQueueSaturation();
                automatic->GetShortestOutputQueueDelay();
            }
        });
        for (std::thread& each : reporters)
            each.join();
        // Cleared only after the reporters have ended, so the chooser runs during the whole burst.
        bRunning = false;
        chooser.join();
        // Every link's last report was "down".
        EXPECT_EQ(automatic->GetOwnCount(), 0) << iPolicy;
        EXPECT_EQ(automatic->GetNumberOfConnections(), 0) << iPolicy;
        // -1 stands for no priority in use, as no link is left.
        EXPECT_EQ(automatic->GetCurrentPriority(), -1) << iPolicy;
        automatic->Disconnect();
    }
}

TEST(AutomaticConnectionStress, BothLinksAskForTheSendingLinkUnderTheirOwnLocks)
{
    CConsoleAndServer net;
    // Without this policy only the better link would stay, and there would be no second link to
    // ask.
    net.Console()->SetInterfaceUtilizationPolicy(CAutomaticConnection::kAllTogether);
    net.SetAddresses({kWired, kWireless}, false);
    CAutomaticConnection* pAutomatic = net.Connect(nullptr);
    ASSERT_NE(pAutomatic, nullptr);
    // Both links must be up before the copy is taken, because the threads index it with 0 and 1.
    ASSERT_TRUE(WaitFor([&] { return pAutomatic->GetNumberOfConnections() == 2; }, 15000));
    CLocalAddressConnectionsMap::CSnapshot both;
    pAutomatic->CopyConnections(both);
    std::atomic<int> chosen[2] = {0, 0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        // Each thread holds the lock of its own link while it asks about both. If the choice
        // waited for the other link's main lock, the two threads could block each other for good
        // and the joins would not return.
        senders.emplace_back([&, i] {
            for (int n = 0; n < kRounds; ++n) {
                // As a link's own send path asks, holding its main lock.
                CMutualExclusionLock lock(both[i]->MainLock(), kInfiniteWait);
                CStickyPtr<CMessagingConnectionContext> sending;
                CMessagingConnectionContext* pSending = both[i]->GetSendingConnection(sending);
                chosen[pSending == both[0].Get() ? 0 : 1]++;
                both[i]->GetSendQueueSaturation();
                both[i]->GetSendOutputQueueDelayTime();
            }
        });
    }
    for (std::thread& each : senders)
        each.join();
    // Either link may be chosen, so only the sum is fixed: 4000 answers from two threads of 2000
    // rounds.
    EXPECT_EQ(chosen[0].load() + chosen[1].load(), 2 * kRounds);
}

}  // namespace automatic_connection_stress_test
