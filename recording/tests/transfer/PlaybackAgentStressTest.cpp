/*
 * Plays one set of 120 frames while separate threads poll the two schedulers and advance the
 * clock, and the test's own thread issues 400 commands from a fixed random sequence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "recording/tests/PlaybackTestSupport.h"

namespace {

// Reads and sends run on threads of their own while commands reposition,
// pause and close the session: no read may use a file being repositioned or
// closed, and every packet comes back to the pool.
TEST(PlaybackAgentStress, CommandsRaceTheReadsAndTheSends)
{
    CPlaybackHarness h;
    std::vector<size_t> sizes(120, 1500);
    WriteSet(h.Folder(), L"s", EvenFrames(sizes, 1000));
    ASSERT_TRUE(h.Init(L"s"));
    std::atomic<bool> bRun{true};
    std::vector<std::thread> threads;
    // Destroying a thread that was not joined ends the process, so this guard stops and joins them
    // however the scope is left. It is declared after the harness, so the harness outlives the
    // threads.
    struct SJoin {
        std::atomic<bool>& bRun;
        std::vector<std::thread>& threads;
        ~SJoin()
        {
            bRun = false;
            for (std::thread& t : threads)
                t.join();
        }
    } join{bRun, threads};
    for (IScheduler* p : {h.m_relay.StorageSchedulerOrNull(), h.m_relay.SendingScheduler()})
        threads.emplace_back([p, &bRun] {
            while (bRun)
                if (p->Poll() != SCHEDULER_POLL_RAN)
                    std::this_thread::yield();
        });
    threads.emplace_back([&] {
        while (bRun) {
            h.m_relay.Clock().Advance(50);
            std::this_thread::yield();
        }
    });
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        switch (random() % 6) {
        case 0: h.m_pAgent->Start(i, random() % 2 == 0); break;
        case 1: h.m_pAgent->Pause(i); break;
        case 2: h.m_pAgent->Stop(i); break;
        // Positions run up to 129 and so also past the 120 frames of the set.
        case 3: h.m_pAgent->SetPosition(i, static_cast<int32_t>(random() % 130), random() % 2 == 0); break;
        case 4: h.m_pAgent->FindTime(0); break;
        default: h.m_pAgent->Start(i, false); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    h.m_pAgent->Close();
    bRun = false;
    for (std::thread& t : threads)
        t.join();
    // The threads are already joined; an empty list keeps the guard from joining them again.
    threads.clear();
    // With the threads gone, the remaining work is run or dropped here before the packets are
    // counted.
    h.m_relay.DrainSchedulers();
    h.m_relay.AbortSchedulers();
    EXPECT_EQ(h.m_relay.CountPoolStates()[BPS_AVAIL], h.m_iFreePackets);
    EXPECT_EQ(h.m_pAgent->GetState(), PLAYBACK_STATE_CLOSED);
}

}  // namespace
