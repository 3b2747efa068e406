// Devices, monitors and RTMP players on four polling threads at once: each
// device's packets are fanned out on whichever thread read them while the
// players' sockets are written and read on the others, and links log in
// and leave meanwhile. Every steady monitor gets its device's video packets
// one by one with no gap, and every steady player its media in time order
// from a key frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io/MediaPacket.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RtmpReader.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/peers/StreamingDevice.h"

namespace polling_threads_stress_test {

using relay_test::kWaitMs;
using relay_test::WaitFor;

namespace {

// With the counts below, the steady load is 2 x 3 = 6 monitors and 2 x 4 = 8 RTMP players, besides
// the links that come and go.
constexpr int kPollingThreads = 4;
constexpr int kDevices = 2;
constexpr int kMonitorsPerDevice = 3;
constexpr int kReadersPerDevice = 4;
#ifdef CORVANE_TSAN_BUILD
constexpr int kSeconds = 4;
#else
constexpr int kSeconds = 6;
#endif
// A second of the device's 25 frames: far below what the run carries, so
// a loaded machine still passes, while a stalled link does not.
constexpr uint64_t kLeastVideo = 25;

// Stream name a player asks for under the "live" application; device 2 gives
// "device_2_camera_1_mic_1", so a player takes camera 1 and microphone 1 together.
std::string StreamName(int iDevice)
{
    return "device_" + std::to_string(iDevice) + "_camera_1_mic_1";
}

// One monitor's video packets of its device: numbers one after another.
struct SVideoTally {
    // Set once when the tally is made. It is signed, hence the cast where it is compared with the
    // packet's device number.
    int32_t iDevice = 0;
    uint64_t qwPackets = 0;
    uint64_t qwGaps = 0;
    uint64_t qwOthers = 0;  // media of another device
    // The first video packet only sets the starting point: a monitor joins a running stream, so
    // its numbers need not begin at 0.
    bool bFirst = true;
    uint32_t dwNext = 0;

    // Takes successive batches of one monitor. The expected number is kept between calls, so a
    // packet lost between two batches shows as a gap just as one lost inside a batch does.
    void Add(const std::vector<SPeerPacket>& packets)
    {
        for (const SPeerPacket& each : packets) {
            SBinaryPacketFields fields;
            SMediaPacket record;
            // Packets that do not parse or carry no media record are passed over without touching
            // the numbering.
            if (!each.Parse(fields) || !fields.GetMediaPacket(record))
                continue;
            if (record.dwDeviceID != static_cast<uint32_t>(iDevice)) {
                ++qwOthers;
                continue;
            }
            // Other media of the same device is left out before the number check, so it cannot
            // count as a gap in the video.
            if (record.iMediaType != 1)
                continue;
            // Numbers 7, 8, 10, 11 make one gap: 10 is not the expected 9, and then 11 is
            // expected. A repeated or late packet also counts, since anything but the next number
            // does.
            if (!bFirst && record.dwPacketIndex != dwNext)
                ++qwGaps;
            bFirst = false;
            dwNext = record.dwPacketIndex + 1;
            ++qwPackets;
        }
    }
};

// The relay's monitor links are opened to media by the test.
void AllowFileDataToMonitors(login_test::CRelay& relay)
{
    // Works on the links present at the time of the call, so it has to run after the steady
    // monitors have logged in.
    CMessagingContextsVector links(*relay->GetConnectionsSet());
    for (CMessagingConnectionContext* pLink : links.Contexts()) {
        CStickyPtr<IMonitorChannel> monitor;
        // Links without a monitor channel, such as those of devices, are left as they are.
        if (pLink->GetMonitorChannel(monitor) != nullptr)
            pLink->SetFileDataAllowed(true);
    }
}

// The steps run in order and stop at the first that fails, so the ID is of use only when this
// returns true; the start command needs it.
bool LogInMonitor(CMonitorEmulator& monitor, int iPort, int& iMonitorID)
{
    return monitor.Connect(iPort) &&
           monitor.CompleteHandshake(CMonitorEmulator::Identification(L"viewer", L"viewer-secret"), kWaitMs) &&
           monitor.WaitMonitorID(kWaitMs, iMonitorID);
}

}  // namespace

TEST(PollingThreadsStress, DevicesMonitorsAndPlayersOnFourThreadsGetEveryPacketInOrder)
{
    REQUIRE_TOOL("ffmpeg");
    CRunningRelay<>::SOptions options;
    options.iPoolPackets = 1024;
    options.iPollingThreads = kPollingThreads;
    login_test::CRelay relay(options);
    ASSERT_TRUE(relay.IsServing());
    // Without this check the test could pass on fewer threads and prove nothing about several of
    // them working at once.
    ASSERT_EQ(relay->GetPollingThreadsCount(), kPollingThreads);

    // Loaded before any link opens, because the monitors log in with this "viewer" account.
    ASSERT_TRUE(login_test::LoadTables(relay, login_test::OpenDevicesAndUserTables("viewer", "viewer-secret")));
    relay->SetStreamingApplicationsLimit(-1);

    CScratchFolder folder;
    std::vector<std::unique_ptr<CStreamingDevice>> devices;
    for (int d = 1; d <= kDevices; ++d) {
        SStreamingDeviceOptions deviceOptions;
        deviceOptions.iDeviceID = d;
        deviceOptions.name = L"Device " + std::to_wstring(d);
        devices.push_back(std::make_unique<CStreamingDevice>(deviceOptions));
        ASSERT_TRUE(devices.back()->Start(folder.Native(), relay.TcpPort())) << devices.back()->Error();
        // The players' stream name includes a microphone and audio is expected of them later, so a
        // status that lists no audio channel yet is not enough.
        ASSERT_TRUE(WaitFor(
            [&] {
                CCaptureDeviceStatus status;
                return relay->GetDeviceStatus(d, status) && !status.AudioChannels.empty();
            },
            kWaitMs))
            << "device " << d;
    }

    std::vector<std::unique_ptr<CMonitorEmulator>> monitors;
    std::vector<int> monitorIDs;
    // The three vectors run in parallel: index i is the same monitor in each, which the start
    // commands and the tallying rely on.
    std::vector<SVideoTally> tallies;
    for (int d = 1; d <= kDevices; ++d) {
        for (int m = 0; m < kMonitorsPerDevice; ++m) {
            monitors.push_back(std::make_unique<CMonitorEmulator>(EPeerFraming::Binary));
            int iID = 0;
            ASSERT_TRUE(LogInMonitor(*monitors.back(), relay.TcpPort(), iID));
            monitorIDs.push_back(iID);
            tallies.emplace_back();
            tallies.back().iDevice = d;
        }
    }
    // Comes before the start commands. The monitors that join and leave later are not reached by
    // this call, and their packets are not tallied.
    AllowFileDataToMonitors(relay);
    for (size_t i = 0; i < monitors.size(); ++i)
        ASSERT_TRUE(monitors[i]->SendCommand(CaptureDeviceCommandStartStreaming, tallies[i].iDevice, 1, 0,
                                             monitorIDs[i]));

    std::atomic<bool> bStop{false};
    std::atomic<int> iChurnFailures{0};
    std::atomic<int> iChurnRounds{0};
    std::vector<std::thread> threads;
    // The steady players, each device's on a thread of their own.
    std::vector<std::vector<std::unique_ptr<CRtmpReader>>> readers(kDevices);
    for (int d = 1; d <= kDevices; ++d) {
        // The thread below keeps this reference, which stays good because the outer vector got its
        // full size at the start and does not grow.
        auto& own = readers[static_cast<size_t>(d - 1)];
        for (int r = 0; r < kReadersPerDevice; ++r) {
            own.push_back(std::make_unique<CRtmpReader>(relay.TcpPort(), "live", StreamName(d)));
            ASSERT_TRUE(own.back()->Start());
        }
        threads.emplace_back([&own] {
            std::vector<CRtmpReader*> pointers;
            for (const auto& reader : own)
                pointers.push_back(reader.get());
            // Ends by its own time limit and does not look at the stop flag.
            RunRtmpReaders(pointers, kSeconds * 1000);
        });
    }
    // Players that play a little and leave, on both devices.
    threads.emplace_back([&] {
        for (int round = 0; !bStop.load(); ++round) {
            // Rounds alternate between devices 1 and 2, while the playing time below goes through
            // 300, 400, 500 and 600 ms.
            CRtmpReader reader(relay.TcpPort(), "live", StreamName(1 + round % kDevices));
            if (!reader.Start()) {
                ++iChurnFailures;
                continue;
            }
            RunRtmpReaders({&reader}, 300 + 100 * (round % 4));
            reader.Close();
            ++iChurnRounds;
        }
    });
    // Monitors that log in, ask for a device's video and leave, and a device
    // that logs in and out, while the media flows.
    threads.emplace_back([&] {
        for (int round = 0; !bStop.load(); ++round) {
            CMonitorEmulator monitor(EPeerFraming::Binary);
            int iID = 0;
            if (!LogInMonitor(monitor, relay.TcpPort(), iID) ||
                !monitor.SendCommand(CaptureDeviceCommandStartStreaming, 1 + round % kDevices, 1, 0, iID))
                ++iChurnFailures;
            // Waits of 0, 50, 100 and 150 ms make the link close at different moments after the
            // command; in round 0 it closes at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round % 4)));
            monitor.Close();
            ++iChurnRounds;
        }
    });
    threads.emplace_back([&] {
        while (!bStop.load()) {
            CDeviceEmulator device(50, L"pw", EPeerFraming::Binary);
            if (!device.Connect(relay.TcpPort()) || !device.LogIn() ||
                !login_test::WaitDevice(relay, 50, true, kWaitMs))
                ++iChurnFailures;
            device.Close();
            // Waiting for the device to be gone keeps the next round's login under the same number
            // 50 from overlapping this one.
            if (!login_test::WaitDevice(relay, 50, false, kWaitMs))
                ++iChurnFailures;
            ++iChurnRounds;
        }
    });

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    // The tallies are touched by this thread alone and so need no lock; emptying the monitors
    // every 100 ms keeps their waiting packets few.
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (size_t i = 0; i < monitors.size(); ++i)
            tallies[i].Add(monitors[i]->Link().TakePackets());
    }
    // The churn loops look at the flag between rounds, so the joins below wait for the rounds
    // under way to finish.
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    // Picks up what arrived while the threads were being joined.
    for (size_t i = 0; i < monitors.size(); ++i)
        tallies[i].Add(monitors[i]->Link().TakePackets());

    // The threads only count their failures; the verdict is given here, once they have ended.
    EXPECT_EQ(iChurnFailures.load(), 0);
    EXPECT_GT(iChurnRounds.load(), 0);
    for (size_t i = 0; i < tallies.size(); ++i) {
        SCOPED_TRACE("monitor " + std::to_string(i) + " of device " + std::to_string(tallies[i].iDevice));
        // Needed beside the gap check, which a monitor that received nothing would pass.
        EXPECT_GE(tallies[i].qwPackets, kLeastVideo);
        EXPECT_EQ(tallies[i].qwGaps, 0u);
        EXPECT_EQ(tallies[i].qwOthers, 0u);
    }
    for (int d = 1; d <= kDevices; ++d) {
        for (const auto& reader : readers[static_cast<size_t>(d - 1)]) {
            SCOPED_TRACE("a player of device " + std::to_string(d));
            // Read after the join, when the thread that ran this player has finished with it.
            const SRtmpReaderCounts& counts = reader->Counts();
            EXPECT_TRUE(counts.bPlaying);
            EXPECT_TRUE(reader->IsOpen());
            EXPECT_FALSE(reader->IsBroken());
            EXPECT_GE(counts.qwVideoMessages, kLeastVideo);
            EXPECT_GT(counts.qwAudioMessages, 0u);
            EXPECT_EQ(counts.qwBackwards, 0u);
            EXPECT_EQ(counts.qwOutOfOrder, 0u);
        }
    }
    for (auto& device : devices)
        device->Stop();
    for (auto& monitor : monitors)
        monitor->Close();
    // Everything that left is gone from the relay.
    EXPECT_TRUE(WaitFor([&] { return relay->GetMonitorChannelsMap()->GetCount() == 0; }, kWaitMs));
    EXPECT_TRUE(login_test::WaitDevice(relay, 50, false, kWaitMs));
}

}  // namespace polling_threads_stress_test
