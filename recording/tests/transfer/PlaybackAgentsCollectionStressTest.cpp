/*
 * Checks that a playback collection can be shut down and destroyed while other threads still work
 * on its sessions. The results are read at the end: no session left, no timeout entry queued, and
 * as many available pool packets as before the first command. Commands go in through
 * HandlePlaybackCommand, and each steering thread learns its session index from the messages the
 * relay distributed. The order of the ending matters: the steering threads join first, the
 * collection goes while the pollers still run, and the pollers stop last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/io/FileWrappers.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/tests/PlaybackTestSupport.h"
#include "recording/transfer/PlaybackAgentsCollection.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace {

// Two monitors open, steer and close sessions while the schedulers run the
// sessions and their timeouts on threads of their own, and the clock races
// ahead so that timeouts fire in between; the collection shuts down with
// all of it still running.
TEST(PlaybackAgentsCollectionStress, CommandsRaceTheTimeoutsAndTheShutdown)
{
    CScratchFolder scratch;
    const std::wstring day = L"2026/05 May/17";
    CreateDirectoryPath(scratch.Path(day));
    // Sixty records, so each random position from 0 to 59 below names an existing one.
    WriteSet(scratch.Path(day), L"s", EvenFrames(std::vector<size_t>(60, 1500), 20000));
    CMediaRecorderConfiguration configuration;
    SMediaRecorderSettings settings;
    settings.RootDirectory = scratch.Path(L"");
    configuration.SetSettings(settings);
    CFakeRelayRecording relay;
    relay.SetRecordingConfiguration(&configuration);
    // Taken before any session exists; a packet that a session failed to give back would leave the
    // final count lower.
    const int iFreePackets = relay.CountPoolStates()[BPS_AVAIL];
    for (int32_t iMonitor : {5, 6})
        relay.AddPlaybackMonitor(iMonitor);
    auto pCollection = std::make_unique<CPlaybackAgentsCollection>();
    pCollection->SetRelayCore(&relay);

    std::atomic<bool> bRun{true};
    std::vector<std::thread> pollers;
    // Covers an early exit: destroying a joinable std::thread ends the process. Declared after the
    // collection, bRun and the threads, it is destroyed before them, so no poller outlives what it
    // uses. On the normal path it finds the vector already empty.
    struct SJoin {
        std::atomic<bool>& bRun;
        std::vector<std::thread>& threads;
        ~SJoin()
        {
            bRun = false;
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } join{bRun, pollers};
    for (IScheduler* p : {relay.StorageSchedulerOrNull(), relay.SendingScheduler(), relay.MainScheduler()})
        pollers.emplace_back([p, &bRun] {
            while (bRun)
                if (p->Poll() != SCHEDULER_POLL_RAN)
                    std::this_thread::yield();
        });
    // Each step adds 20 ms of fake time for a sleep of at least 50 microseconds.
    pollers.emplace_back([&] {
        while (bRun) {
            relay.Clock().Advance(20000);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    // Atomic because each side also reads the other's index; 0 until a first announcement is seen.
    std::atomic<int32_t> aiIndex[2] = {0, 0};
    auto steer = [&](int iSide) {
        const int32_t iMonitor = 5 + iSide;
        // Fixed seeds, 11 and 12, repeat each side's random draws from run to run; only the
        // interleaving varies.
        std::mt19937 random(static_cast<uint32_t>(11 + iSide));
        for (int i = 0; i < 300; ++i) {
            SCaptureDeviceCommand command;
            command.m_monitorsChain = std::to_wstring(iMonitor) + L",9";
            command.m_iDeviceID = 7;
            command.m_iIndex = aiIndex[iSide].load();
            command.m_iCommandIndex = i;
            switch (random() % 7) {
            case 0:
                command.m_eType = CaptureDeviceCommandInitializePlayback;
                command.m_directory = day;
                command.m_name = L"s";
                break;
            case 1: command.m_eType = CaptureDeviceCommandStartPlayback; break;
            case 2: command.m_eType = CaptureDeviceCommandPausePlayback; break;
            case 3:
                command.m_eType = CaptureDeviceCommandSetPlaybackPosition;
                command.m_llPosition = static_cast<int64_t>(random() % 60);
                break;
            case 4: command.m_eType = CaptureDeviceCommandClosePlayback; break;
            case 5:
                // The other monitor's session.
                command.m_eType = CaptureDeviceCommandClosePlayback;
                // The chain still names the sender's own monitor, so this is a stranger's Close
                // racing the owner's commands.
                command.m_iIndex = aiIndex[1 - iSide].load();
                break;
            default: command.m_eType = CaptureDeviceCommandPlaybackSetAlive; break;
            }
            pCollection->HandlePlaybackCommand(command);
            if (command.m_eType == CaptureDeviceCommandInitializePlayback) {
                // Searches a local copy from the newest message back and matches the chain, since
                // the other side may have announced in between. If this open added no message, an
                // earlier index is found again.
                const auto messages = relay.DistributedMessages();
                for (auto it = messages.rbegin(); it != messages.rend(); ++it)
                    if (it->message.m_monitorsChain == command.m_monitorsChain) {
                        aiIndex[iSide] = it->message.m_iIndex;
                        break;
                    }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    std::thread first(steer, 0);
    std::thread second(steer, 1);
    first.join();
    second.join();

    pCollection->Shutdown();
    EXPECT_EQ(pCollection->GetCount(), 0);
    pCollection.reset();
    bRun = false;
    for (std::thread& t : pollers)
        t.join();
    pollers.clear();
    // 61 s is longer than the one-minute timeout, so a leftover entry would fall due in this
    // drain, after the collection is gone.
    relay.Clock().Advance(61000000);
    relay.DrainSchedulers();
    EXPECT_EQ(CPlaybackHarness::Status(relay.StorageSchedulerOrNull()).find("playback timeout"), std::string::npos);
    relay.AbortSchedulers();
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], iFreePackets);
}

}  // namespace
