// Threads that keep, reuse, free and resend media packets at once keep the
// pool and the reserved map consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay/tests/MediaRelayTestSupport.h"
#include "testing/fake_relay/streams/FakeMediaPacketLink.h"

namespace reserved_packets_stress_test {

using media_test::CMediaRelayFixture;

// Three threads feed a stream each while a fourth takes packets, resends and releases. With 48
// packets against 1200 feeds the threads compete for the pool, and the counts are checked once all
// have ended.
TEST(ReservedPacketsStress, FeedingTakingAndResendingKeepThePoolWhole)
{
    constexpr int kRounds = 400;
    constexpr int kFeeders = 3;
    CMediaRelayFixture fixture(48);
    std::vector<CMediaStream*> streams;
    for (int i = 0; i < kFeeders; ++i) {
        fixture.Relay()->AddConnectedDevice(600 + i);
        // The streams have types 1, 2 and 1, so both types are in use at once.
        streams.push_back(fixture.Stream(600 + i, 1 + i % 2));
    }
    std::atomic<int> fed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kFeeders; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            for (int n = 1; n <= kRounds; ++n)
                if (fixture.Feed(streams[static_cast<size_t>(i)], static_cast<uint32_t>(n),
                                 1000000 + 1000 * static_cast<uint64_t>(n)) != nullptr)
                    ++fed;
        });
    }
    threads.emplace_back([&] {
        CFakeMediaPacketLink link(ELinkKind::Datagrams);
        for (int n = 0; n < kRounds; ++n) {
            SBinaryPacketFields* apPackets[3] = {};
            // Packets are given back only on success, when all three entries are set.
            if (fixture.Relay()->AllocateMultipleBinaryPackets(3, apPackets, 33))
                for (SBinaryPacketFields* pPacket : apPackets)
                    pPacket->GiveBack();
            if (SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(21))
                pPacket->GiveBack();
            // Goes round the three streams and asks for eight numbers from n on. Some may not have
            // been fed yet or may be gone already, which the resend has to cope with.
            streams[static_cast<size_t>(n % kFeeders)]->ResendRequestedPackets(static_cast<uint32_t>(n), 8, &link);
            // Runs in rounds 99, 199, 299 and 399, while the feeders may still be storing packets.
            if (n % 100 == 99)
                fixture.Relay()->ReleaseLostPackets();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    // A feed may return null when the pool is short, so not all 1200 have to succeed. More than
    // 400 means that no single feeder did it all.
    EXPECT_GT(fed.load(), kRounds);
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    // Kept packets are not free, so they are released before the pool is expected to hold all 48
    // again.
    fixture.Relay()->ReleaseLostPackets();
    EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), 0);
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), 48);
}

}  // namespace reserved_packets_stress_test
