// Live media from two devices to several monitors, one of them slow (its
// sends complete on another thread) and one that drops now and then: no
// packet goes back to the pool or is taken again while a send of it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "streams/MonitorChannel.h"

namespace media_fan_out_stress_test {

using media_test::CMediaRelayFixture;

namespace {

// The number of binary frames (8-byte header with the body length) in what
// a link wrote.
int CountFrames(const std::string& sent)
{
    // Steps from header to header. Bytes 4 to 7 hold the body length, lowest byte first: 2C 01 00
    // 00 gives 300, so the next header is 308 bytes further on.
    int iFrames = 0;
    size_t at = 0;
    while (at + 8 <= sent.size()) {
        uint32_t dwBody = 0;
        for (int i = 3; i >= 0; --i)
            dwBody = (dwBody << 8) | static_cast<uint8_t>(sent[at + 4 + static_cast<size_t>(i)]);
        at += 8 + dwBody;
        ++iFrames;
    }
    // The walk must end exactly at the end of the output. A frame cut short moves past it and a
    // rest of under 8 bytes stops before it; both give -1. Empty output gives 0.
    return at == sent.size() ? iFrames : -1;
}

}  // namespace

TEST(MediaFanOutStress, NoPacketIsReusedWhileASendOfItWaits)
{
    constexpr int kPackets = 600;
    constexpr int kMonitors = 6;
    constexpr int kSlow = 2;
    constexpr int kDropping = 4;
    const int32_t devices[] = {820, 821};
    const int32_t mediaTypes[] = {1, 12};  // kept for resending; sent once
    // The pool holds 48 packets while the two devices send 1200 in all, so packets must be reused
    // many times over. That gives a packet returned too early a chance to be taken again.
    CMediaRelayFixture fixture(48);
    std::vector<CMessagingConnectionContext*> deviceLinks;
    for (const int32_t iDevice : devices) {
        deviceLinks.push_back(fixture.AddLink(true));
        fixture.ConnectDevice(iDevice, deviceLinks.back());
    }
    std::vector<CMessagingConnectionContext*> monitorLinks;
    for (int i = 0; i < kMonitors; ++i) {
        CMessagingConnectionContext* pLink = fixture.AddLink(true, i == kSlow);
        pLink->SetFileDataAllowed(true);
        CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        monitor->SetConnectionContext(pLink);
        const int32_t iMonitor = fixture.Relay()->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
        // Each monitor joins the streams of both devices, so one pool packet stands for sends to
        // as many as six links.
        for (size_t d = 0; d < 2; ++d) {
            CStickyPtr<CMediaStream> stream;
            bool bCreated = false;
            bool bFirst = false;
            fixture.Relay()->GetMediaStreamsMap()->Connect(SMediaStreamKey{devices[d], mediaTypes[d], 0},
                                                           SMediaStreamTarget{STREAM_TARGET_REMOTE, iMonitor},
                                                           nullptr, 3000000, stream, bCreated, bFirst);
        }
        monitorLinks.push_back(pLink);
        fixture.TakeOutput(pLink);
    }
    CMemoryConnection* pSlow = fixture.Connection(monitorLinks[kSlow]);
    ASSERT_NE(pSlow, nullptr);
    // Completes what the setup left waiting, so that the slow link starts without pending sends.
    pSlow->CompleteAllSends(TRANSPORT_RESULT_SENT);

    // Set to the number of feeding threads before they start, since the completing thread stops
    // once this is 0 and nothing is pending.
    std::atomic<int> feeding{2};
    std::atomic<int> fed{0};
    std::atomic<int> reusedWhileSent{0};
    std::vector<std::thread> threads;
    for (size_t d = 0; d < 2; ++d) {
        threads.emplace_back([&, d] {
            // A pool held by the slow monitor frees up as its sends complete.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (uint32_t n = 1; n <= kPackets; ++n) {
                // A null packet means that the pool has none free at the moment. The thread tries
                // again until the deadline, while the third thread completes the slow sends that
                // hold packets.
                SBinaryPacketFields* pPacket = nullptr;
                while (pPacket == nullptr && std::chrono::steady_clock::now() < deadline) {
                    pPacket = fixture.Packet(
                        CMediaRelayFixture::Record(devices[d], mediaTypes[d], n, 1000000 + 1000 * uint64_t{n}));
                    if (pPacket == nullptr)
                        std::this_thread::yield();
                }
                if (pPacket == nullptr) {
                    ADD_FAILURE() << "no packet for device " << devices[d] << " at " << n;
                    break;
                }
                // If the relay clears this flag, the sends own the packet and it must not be given
                // back here. Only such packets count as fed.
                bool bRelease = true;
                fixture.Relay()->ProcessContextPacketByType(deviceLinks[d], pPacket, bRelease);
                if (bRelease)
                    pPacket->GiveBack();
                else
                    ++fed;
            }
            --feeding;
        });
    }
    threads.emplace_back([&] {
        auto inspect = [&](IDataTransportHandler* pHandler) {
            auto* pPacket = dynamic_cast<SBinaryPacketFields*>(pHandler);
            if (pPacket == nullptr)
                return;
            // While a send waits, its packet must be in one of the two sending states with at
            // least one transport pending. Any other state means that it was returned or taken
            // again too early.
            const int iStatus = pPacket->m_iPoolStatus.load();
            if ((iStatus != BPS_SEND_ONCE && iStatus != BPS_SEND_RESERVE) || pPacket->m_iPendingTransports.load() < 1)
                ++reusedWhileSent;
        };
        int iRound = 0;
        // The feeding count is read before the pending sends. Once it is 0 no new send can be
        // queued, so a pending count of 0 is then final.
        while (feeding.load() > 0 || pSlow->GetPendingCompletions() > 0) {
            if (!pSlow->CompleteNextSend(TRANSPORT_RESULT_SENT, inspect))
                std::this_thread::yield();
            // Every 16 rounds the link's setting is written: off at round 32, on at 48, off at 64.
            // Media is thus dropped for some packets and sent for others.
            if (++iRound % 16 == 0)
                monitorLinks[kDropping]->SetFileDataAllowed(iRound % 32 != 0);
        }
    });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(fed.load(), 2 * kPackets);
    EXPECT_EQ(reusedWhileSent.load(), 0);
    for (int i = 0; i < kMonitors; ++i) {
        const int iFrames = CountFrames(fixture.TakeOutput(monitorLinks[static_cast<size_t>(i)]));
        // The dropping monitor may miss packets, so it has just an upper bound. The others must
        // have received all 1200.
        if (i == kDropping)
            EXPECT_LE(iFrames, fed.load());
        else
            EXPECT_EQ(iFrames, fed.load()) << "monitor " << i;
    }
    const std::array<int, 5> states = fixture.States();
    EXPECT_EQ(states[BPS_LOCK] + states[BPS_SEND_ONCE] + states[BPS_SEND_RESERVE], 0) << "every send completed";
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors();
    fixture.Relay()->ReleaseLostPackets();
    // Packets of the first media type may still be kept for resending. After the monitors and the
    // lost packets are released, these must be free again too.
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), 48);
}

}  // namespace media_fan_out_stress_test
