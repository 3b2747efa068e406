// Two stream instances over real loopback UDP, each with its own datagram
// listener, scheduler and polling thread: straight, and through the seeded
// relay that loses, delays, duplicates and reorders datagrams.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <random>
#include <vector>

#include "net/packets/BiPacketStream.h"
#include "net/tests/LoopbackSockets.h"
#include "testing/DatagramRelay.h"
#include "testing/PacketStreamPeer.h"

namespace {

// Frames of each stream's maps: 768 packets in flight before the first
// acknowledgement.
constexpr uint32_t kMapSize = 1024;
// Both queues full, with room for control packets.
constexpr int kPoolPackets = 2 * kMapSize + 256;

#ifdef CORVANE_SANITIZER_BUILD
// Smaller amounts, because sanitizer builds run much slower and the time limits in the tests stay
// the same.
constexpr size_t kStraightBytes = 8u << 20;
constexpr size_t kRelayedBytes = 2u << 20;
#else
constexpr size_t kStraightBytes = 50u << 20;
constexpr size_t kRelayedBytes = 8u << 20;
#endif

// A fixed seed gives the same bytes in each run, so a failure can be repeated. Filling goes by
// whole 4-byte words: a length that is not a multiple of 4 would leave zeros at the end.
std::vector<uint8_t> MakeData(size_t length, uint32_t seed)
{
    std::vector<uint8_t> data(length);
    std::mt19937 generator(seed);
    for (size_t i = 0; i + 4 <= length; i += 4) {
        const uint32_t value = generator();
        std::memcpy(&data[i], &value, 4);
    }
    return data;
}

// Sends the data from a client to a server and checks it arrives whole.
void Transfer(CPacketStreamPeer& client, CPacketStreamPeer& server, int iServerPortForClient,
              const std::vector<uint8_t>& data, int iTimeLimitMs)
{
    // The port may be the server's own or the relay's front. A failed ASSERT leaves this function
    // alone, so the calling test goes on and still closes both ends.
    ASSERT_TRUE(client.ConnectTo(iServerPortForClient));
    ASSERT_TRUE(client.WaitConnected(5000)) << client.GetStatus();
    ASSERT_TRUE(client.WriteAll(data.data(), data.size(), iTimeLimitMs))
        << client.GetStatus() << server.GetStatus() << "free " << client.Pool().GetNumAvailable() << " / "
        << server.Pool().GetNumAvailable();
    // The write and the receive each get the full time limit, so a slow transfer may take up to
    // twice that before it fails.
    ASSERT_TRUE(server.WaitReceived(data.size(), iTimeLimitMs))
        << server.GetReceivedCount() << " of " << data.size() << "\n"
        << client.GetStatus() << server.GetStatus();
    const std::vector<uint8_t> received = server.TakeReceived();
    ASSERT_EQ(received.size(), data.size());
    // Compared as a bool so that a mismatch does not make the test framework print megabytes of
    // data.
    EXPECT_TRUE(received == data);
}

}  // namespace

TEST(BiPacketStreamLoopbackTest, MovesFiftyMegabytesByteExact)
{
    CPacketStreamPeer server(kMapSize, kPoolPackets);
    CPacketStreamPeer client(kMapSize, kPoolPackets);
    ASSERT_TRUE(server.Open());
    ASSERT_TRUE(client.Open());
    const std::vector<uint8_t> data = MakeData(kStraightBytes, 50);
    Transfer(client, server, server.GetPort(), data, 40000);
    // Both ends close before the pools are counted, since an open stream may still hold packets in
    // its queues.
    client.Close();
    server.Close();
    // Every packet came back to its pool.
    EXPECT_EQ(client.Pool().GetNumAvailable(), client.Pool().GetCapacity());
    EXPECT_EQ(server.Pool().GetNumAvailable(), server.Pool().GetCapacity());
}

TEST(BiPacketStreamLoopbackTest, ThroughALossyRelayByteExact)
{
    SRelayConditions conditions;
    conditions.dLossPercent = 5;
    // 20000 microseconds are 20 ms on the way; a reordered datagram is held back by another 10 ms
    // so that later ones can overtake it.
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 2;
    conditions.dReorderPercent = 5;
    conditions.reorderMicroseconds = 10000;
    CPacketStreamPeer server(kMapSize, kPoolPackets);
    CPacketStreamPeer client(kMapSize, kPoolPackets);
    ASSERT_TRUE(server.Open());
    ASSERT_TRUE(client.Open());
    CDatagramRelay relay(20261216, conditions);
    // Needs the server's port, so the server has to be open first. The client then connects to the
    // relay's front port and not to the server.
    ASSERT_TRUE(relay.Start(server.GetPort()));
    const std::vector<uint8_t> data = MakeData(kRelayedBytes, 8);
    Transfer(client, server, relay.GetFrontPort(), data, 45000);
    client.Close();
    server.Close();
    // Stopped before the counts are read, so that they no longer change.
    relay.Stop();
    // The path really was that bad.
    const CDatagramRelay::SCounts counts = relay.GetCounts(RELAY_TO_TARGET);
    // A fortieth is 2.5 percent, half the loss asked for. That leaves room for chance but fails if
    // the relay hardly drops anything.
    EXPECT_GT(counts.dropped, counts.received / 40);
    EXPECT_GT(counts.duplicated, 0u);
}

TEST(DatagramRelayTest, SameSeedSameDecisions)
{
    SRelayConditions conditions;
    conditions.dLossPercent = 5;
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 3;
    conditions.dReorderPercent = 10;
    std::vector<SRelayDecision> first;
    std::vector<SRelayDecision> second;
    std::vector<SRelayDecision> other;
    int iDropped = 0, iDuplicated = 0, iReordered = 0;
    for (uint64_t i = 0; i < 10000; ++i) {
        // A decision depends on the seed, the conditions, the direction and the index, not on
        // earlier calls. That is why the three series can be made in turns.
        first.push_back(DecideRelayDatagram(7, conditions, RELAY_TO_TARGET, i));
        second.push_back(DecideRelayDatagram(7, conditions, RELAY_TO_TARGET, i));
        other.push_back(DecideRelayDatagram(8, conditions, RELAY_TO_TARGET, i));
        iDropped += first.back().bDrop ? 1 : 0;
        iDuplicated += first.back().bDuplicate ? 1 : 0;
        // The plain delay is 20000, so a longer one marks a datagram that was held back for
        // reordering.
        iReordered += first.back().delayMicroseconds > 20000 ? 1 : 0;
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    // The rates come out near the asked ones.
    EXPECT_NEAR(iDropped, 500, 100);
    // A dropped datagram is not duplicated: 3 percent of the 9500 that remain after the loss gives
    // 285.
    EXPECT_NEAR(iDuplicated, 285, 80);
    EXPECT_NEAR(iReordered, 1000, 150);
}

TEST(DatagramRelayTest, RelayTakesTheSeedsDecisionsInDatagramOrder)
{
    SRelayConditions conditions;
    conditions.dLossPercent = 30;
    conditions.dDuplicatePercent = 30;
    conditions.dReorderPercent = 30;
    conditions.reorderMicroseconds = 2000;
    constexpr int kDatagrams = 40;
    std::vector<std::vector<SRelayDecision>> runs;
    for (int run = 0; run < 2; ++run) {
        const SOCKET target = OpenLoopbackUdp();
        const SOCKET peer = OpenLoopbackUdp();
        ASSERT_NE(target, INVALID_SOCKET);
        ASSERT_NE(peer, INVALID_SOCKET);
        // A new relay with the same seed in both runs, so that its datagram index starts from zero
        // again.
        CDatagramRelay relay(99, conditions);
        ASSERT_TRUE(relay.Start(LocalPortOf(target)));
        for (int i = 0; i < kDatagrams; ++i) {
            const uint8_t byIndex = static_cast<uint8_t>(i);
            ASSERT_TRUE(SendUdp(peer, relay.GetFrontPort(), &byIndex, 1));
        }
        int iExpected = 0;
        for (uint64_t i = 0; i < kDatagrams; ++i) {
            const SRelayDecision d = DecideRelayDatagram(99, conditions, RELAY_TO_TARGET, i);
            // Works out from the seed alone how many datagrams must come: none for a drop, two for
            // a duplicate, otherwise one.
            iExpected += d.bDrop ? 0 : (d.bDuplicate ? 2 : 1);
        }
        int iArrived = 0;
        // Stops as soon as the expected number is there, and after 200 waits of 10 ms, about two
        // seconds, at the latest.
        for (int i = 0; i < 200 && iArrived < iExpected; ++i) {
            pollfd entry{target, POLLIN, 0};
            if (poll(&entry, 1, 10) == 1) {
                uint8_t byte = 0;
                while (recv(target, &byte, 1, 0) == 1)
                    ++iArrived;
            }
        }
        relay.Stop();
        EXPECT_EQ(iArrived, iExpected);
        std::vector<SRelayDecision> decisions = relay.GetDecisions(RELAY_TO_TARGET);
        // One decision for each datagram sent, dropped ones included. The size must match before
        // the loop below uses the index.
        ASSERT_EQ(decisions.size(), static_cast<size_t>(kDatagrams));
        for (uint64_t i = 0; i < kDatagrams; ++i)
            EXPECT_EQ(decisions[i], DecideRelayDatagram(99, conditions, RELAY_TO_TARGET, i));
        runs.push_back(decisions);
        close(target);
        close(peer);
    }
    EXPECT_EQ(runs[0], runs[1]);
}
