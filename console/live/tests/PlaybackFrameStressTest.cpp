// Closing frames while the relay core's scheduler runs their timed tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/live/tests/PlaybackTestSupport.h"
#include "core/IScheduler.h"

namespace playback_frame_stress_test {

using namespace playback_test;

class PlaybackCloseStressTest : public PlaybackFrameFixture {};

TEST_F(PlaybackCloseStressTest, AThousandClosesWhileTheTasksRunAreClean)
{
    std::atomic<bool> bStop{false};
    std::atomic<int> iPolls{0};
    IScheduler* pScheduler = m_relay.GetScheduler();
    ASSERT_NE(pScheduler, nullptr);
    // Every poll finds both tasks of the frame due.
    std::thread scheduler([&] {
        while (!bStop.load()) {
            m_relay.Clock().Advance(CPlaybackFrame::kAlivePeriod);
            pScheduler->Poll();
            iPolls.fetch_add(1);
        }
    });
    int iClosed = 0;
    for (int i = 0; i < 1000; ++i) {
        NewFrame(InitializationMessage(), false);
        // Catching up, so that the buffer check reads the buffers and plays.
        if (i % 2 == 0)
            m_pFrame->Play(false);
        const int iSeen = iPolls.load();
        for (int iWait = 0; iWait < 1000 && iPolls.load() < iSeen + (i % 3); ++iWait)
            std::this_thread::yield();
        CloseFrame();
        ++iClosed;
        m_monitor.ClearSent();
    }
    bStop = true;
    scheduler.join();
    EXPECT_EQ(iClosed, 1000);
    // Whatever was queued when the frames went finds them closed and stops.
    for (int i = 0; i < 3; ++i) {
        m_relay.Clock().Advance(CPlaybackFrame::kAlivePeriod);
        pScheduler->Poll();
    }
    m_monitor.ClearSent();
    m_relay.Clock().Advance(CPlaybackFrame::kAlivePeriod);
    pScheduler->Poll();
    EXPECT_TRUE(m_monitor.Sent().empty());
    EXPECT_EQ(pScheduler->GetQueueLength(), 0);
}

}  // namespace playback_frame_stress_test
