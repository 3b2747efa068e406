// How long the live video packet path waits for the popup collection while
// 16 popups close one by one, against the same time without closes. The
// packets go to a popup that stays open; the closes take the collection's
// lock. Prints the longest waits and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "console/live/LiveVideoFramesCollection.h"
#include "core/io/MediaPacket.h"
#include "platform/ui/UiBackend.h"
#include "testing/TestUserMonitor.h"

namespace live_frames_close_bench {

using Clock = std::chrono::steady_clock;
constexpr int kPopups = 16;
constexpr auto kBetweenCloses = std::chrono::milliseconds(20);

// The longest HandleMediaPacket of the kept popup's channel, in microseconds.
double LongestWait(bool bCloses)
{
    CTestUserMonitor monitor;
    CLiveVideoFramesCollection collection;
    collection.SetOwnerWindow(monitor.GetMainWindow());
    collection.SetMainFrame(&monitor);
    SLiveStreamDescriptor descriptor;
    descriptor.iWidth = 352;
    descriptor.iHeight = 288;
    descriptor.inputFormatName = "H264";
    for (int i = 0; i < kPopups; ++i)
        collection.PopupVideoChannel(5, i, descriptor, nullptr);
    collection.PopupVideoChannel(6, 0, descriptor, nullptr);
    std::atomic<bool> bStop{false};
    double dLongest = 0;
    std::thread network([&] {
        static const uint8_t kPicture[4] = {0, 0, 1, 0x65};
        SMediaPacket packet;
        packet.dwDeviceID = 6;
        packet.iMediaType = 1;
        packet.dwFlags = 0x03;
        packet.pPayload = kPicture;
        packet.iPayloadLength = 4;
        for (uint32_t dwSerial = 1; !bStop.load(); ++dwSerial) {
            packet.dwPacketIndex = dwSerial;
            packet.qwTimestamp = 40000ULL * dwSerial;
            const auto start = Clock::now();
            collection.HandleMediaPacket(packet);
            dLongest = std::max(dLongest, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < kPopups; ++i) {
        std::this_thread::sleep_for(kBetweenCloses);
        if (bCloses)
            collection.StopVideoChannel(5, i);
    }
    std::this_thread::sleep_for(kBetweenCloses);
    bStop = true;
    network.join();
    collection.CloseAllFrames();
    monitor.TakePosted();
    return dLongest;
}

}  // namespace live_frames_close_bench

int main()
{
    using namespace live_frames_close_bench;
    UiStartBackend(true);
    constexpr int kRuns = 5;
    double dWith = 0;
    double dWithout = 0;
    for (int i = 0; i < kRuns; ++i) {
        dWith = std::max(dWith, LongestWait(true));
        dWithout = std::max(dWithout, LongestWait(false));
    }
    std::printf("longest packet wait over %d runs: %.3f ms with %d closes, %.3f ms without, ratio %.2f\n", kRuns,
                dWith / 1000, kPopups, dWithout / 1000, dWithout > 0 ? dWith / dWithout : 0.0);
    return 0;
}
