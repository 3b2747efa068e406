// Eight threads work on shared links while a scheduler thread runs their
// tasks: disconnects, connection hand-outs, scheduled sends and closes.
// Run under ThreadSanitizer and AddressSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

// Checks that links shared by many threads end cleanly, whatever order the calls fall in. Each
// worker picks a random link and a random operation per round, while the poller runs the tasks
// that those operations schedule. When the threads have been joined, the test disconnects the
// links, drains the remaining tasks and only then counts references, disconnects and pool packets.
// That order matters: a task still waiting could hold a reference or a packet.
TEST(MessagingLinkStress, SharedLinksEndOnceAndGiveBackEveryReferenceAndPacket)
{
    constexpr int kLinks = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    CFakeRelayMessaging::SOptions options;
    options.iPoolPackets = 256;
    CFakeRelayMessaging relay(options);
    CCapturingXMLLogger logger(3);
    CMemoryConnection connections[kLinks];
    std::vector<LinkPtr> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(NewLink());
        links.back()->SetConnectionTimeout(60, false);
        links.back()->StartTcpClientProtocol(&relay, &connections[i], false, "peer", "127.0.0.9", 4000 + i, false,
                                             &logger, nullptr, ConnectionFormatXml, false);
    }

    std::atomic<bool> bStop{false};
    std::thread poller([&] {
        while (!bStop.load()) {
            relay.DrainSchedulers(10);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Seeds 1234 to 1241 give each thread the same draws in every run; how the threads
            // interleave still varies.
            std::mt19937 random(static_cast<uint32_t>(1234 + t));
            for (int round = 0; round < kRounds; ++round) {
                CMessagingConnectionContext* pLink = links[random() % kLinks].get();
                switch (random() % 8) {
                case 0: {
                    // Keeps its own reference while other threads may end the link, and gives it
                    // back at the end of this block. The result is null when there is no
                    // connection to hand out.
                    CStickyPtr<IInternetConnection> held;
                    if (pLink->GetConnection(held) != nullptr)
                        held->GetConnectionState();
                    break;
                }
                case 1:
                case 2:
                    // The pool of 256 can be empty for a moment under eight threads; the round
                    // then does nothing.
                    if (SBinaryPacketFields* pPacket = relay.AllocateBinaryPacket(21))
                        pLink->ScheduleSendPacket(pPacket, true);
                    break;
                case 3:
                    pLink->StartClientConversation();
                    break;
                case 4:
                    pLink->ScheduleAckSend();
                    pLink->ScheduleMessageQueueSend();
                    break;
                case 5:
                    pLink->ReportConnectionState(random() % 2 == 0);
                    break;
                case 6: {
                    // This call is made with the link's main lock held, unlike the other
                    // operations here.
                    CMutualExclusionLock lock(pLink->MainLock(), kInfiniteWait);
                    pLink->HandleConnectionClosed();
                    break;
                }
                default:
                    // Late in the run, so most work meets a live link first.
                    if (round > kRounds * 3 / 4)
                        pLink->Disconnect();
                    break;
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    bStop = true;
    poller.join();

    for (LinkPtr& link : links)
        link->Disconnect();
    relay.DrainSchedulers();
    const int iCalls = relay.CountCalls("HandleConnectionTermination");
    // One per Disconnect that ended a link, plus those of closed events that
    // found a connected link; never a second Disconnect's.
    EXPECT_GE(iCalls, kLinks);
    for (int i = 0; i < kLinks; ++i) {
        EXPECT_FALSE(links[i]->IsActive());
        // The one reference left is the one in the links vector.
        EXPECT_EQ(RefCount(links[i].get()), 1) << i;
        EXPECT_EQ(connections[i].GetRefCount(), 0) << i;
        // Exactly one, although several threads and the loop above may have called Disconnect on
        // the same link.
        EXPECT_EQ(connections[i].GetDisconnectCount(), 1) << i;
    }
    EXPECT_EQ(relay.GetRefCount(), 0);
    // Every packet taken in the rounds is back in the pool, including those whose link ended
    // before they were sent.
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
}
