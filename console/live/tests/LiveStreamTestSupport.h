#pragma once
// A fixture's H.264 stream as a device sends it live, for the tests that
// feed MediaDeck's real player.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "console/live/tests/PluginTestSupport.h"
#include "core/io/MediaPacket.h"
#include "testing/MediaFixtures.h"

// The stream of one device channel in 1,400-byte fragments from the time
// given, and its first frame once more: the device's next frame, whose
// start ends the last one for the demuxer.
inline std::vector<SMediaPacket> LiveChannelPackets(const CMediaFixture& h264, uint32_t dwDeviceID, uint32_t dwChannel,
                                                    uint64_t qwFirstTime)
{
    SMediaCutOptions options;
    options.dwDeviceID = dwDeviceID;
    options.iMediaType = 1;
    options.dwChannelIndex = dwChannel;
    options.dwFirstPacket = 1;
    options.qwFirstTime = qwFirstTime;
    options.iMaxFragment = 1400;
    std::vector<SMediaPacket> packets = h264.CutIntoPackets(options);
    const std::vector<SMediaFixtureFrame>& frames = h264.Frames();
    const uint64_t qwNext = qwFirstTime + 2 * frames.back().qwTime - frames[frames.size() - 2].qwTime;
    const size_t nStream = packets.size();
    for (size_t i = 0; i < nStream && packets[i].pPayload < h264.Bytes().data() + frames[0].offset + frames[0].size;
         ++i) {
        SMediaPacket next = packets[i];
        next.dwPacketIndex = packets.back().dwPacketIndex + 1;
        next.qwTimestamp = qwNext;
        packets.push_back(next);
    }
    return packets;
}

// Hands the packets to the target from a network thread at the stream's own
// pace, as a device sends them: a live player drops pictures that lag far
// behind what was written. The pump runs on this thread meanwhile.
template <typename TTarget>
void SendAtStreamPace(TTarget& target, const std::vector<SMediaPacket>& packets, uint64_t qwFirstTime,
                      const std::function<void()>& pump = {})
{
    std::atomic<bool> bDone{false};
    std::thread network([&] {
        const auto start = std::chrono::steady_clock::now();
        for (const SMediaPacket& packet : packets) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(packet.qwTimestamp - qwFirstTime));
            target.HandleMediaPacket(packet);
        }
        bDone = true;
    });
    WaitForCondition([&] { return bDone.load(); }, pump);
    network.join();
}
