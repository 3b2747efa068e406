// The talk-back target from its three threads at once: frames from the
// copy thread, spurt ends from the receiver's thread, completions from the
// relay core's, and the close from the window thread.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "console/live/AudioStreamProtocolTarget.h"
#include "console/live/tests/TalkBackTestSupport.h"

namespace talk_back_stress_test {

using talk_support::CTalkRelay;

TEST(TalkBackStress, FramesSpurtEndsCompletionsAndClosesFromTheirThreadsKeepOnePacketInFlight)
{
    CTalkRelay relay;
    relay.SetCompletion(CTalkRelay::ECompletion::Held);
    std::atomic<bool> bStop{false};
    // The relay core's thread: completes what it holds, whenever it comes.
    std::thread completer([&] {
        while (!bStop.load()) {
            if (!relay.CompleteHeld())
                std::this_thread::yield();
        }
        while (relay.CompleteHeld()) {
        }
    });
    size_t checked = 0;
    for (int round = 0; round < 1000; ++round) {
        CStickyPtr<CAudioStreamProtocolTarget> pTarget(new AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>());
        pTarget->SetTransport(&relay);
        pTarget->SetDestination(round + 1, 0);
        ASSERT_TRUE(pTarget->AllocateFrameBuffer(1000));
        pTarget->SetOpenTime(1);
        pTarget->SetActive(true);
        std::atomic<int> iWritten{0};
        std::thread copy([&, round] {
            std::mt19937 random(static_cast<uint32_t>(round));
            std::vector<uint8_t> frame(700, 1);
            for (int i = 0; i < 12; ++i) {
                pTarget->Write(frame.data(), static_cast<int>(random() % 700) + 1);
                ++iWritten;
            }
        });
        std::thread receiver([&] {
            for (int i = 0; i < 4; ++i) {
                pTarget->HandleEmptyInput();
                std::this_thread::yield();
            }
        });
        // The close comes at any point of the round, the end included.
        const int iCloseAfter = round % 13;
        while (iWritten.load() < iCloseAfter)
            std::this_thread::yield();
        pTarget->Deactivate();
        copy.join();
        receiver.join();
        pTarget.ReleaseHeld();
        // Each round numbers from 0 without a gap or a repeat.
        const std::vector<talk_support::SSentRecord> sent = relay.Sent();
        for (uint32_t expected = 0; checked < sent.size(); ++checked, ++expected)
            if (sent[checked].dwSequence == 0)
                expected = 0;
            else
                ASSERT_EQ(sent[checked].dwSequence, expected) << "round " << round;
    }
    bStop = true;
    completer.join();
    EXPECT_EQ(relay.Overlaps(), 0);
    EXPECT_GT(relay.Sent().size(), 1000u);
}

}  // namespace talk_back_stress_test
