// The talk-back target from its three threads at once: frames from the
// copy thread, spurt ends from the receiver's thread, completions from the
// relay core's, and the close from the window thread.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "console/live/AudioStreamProtocolTarget.h"
#include "console/live/AudioTalkLink.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/TalkBackTestSupport.h"
#include "platform/audio/tests/AudioTestSupport.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiClock.h"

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

// The whole link: the microphone's buffers reach the target on the copy
// thread, the gate's quiet ones on the receiver's, while the window thread
// opens and closes it again and again.
TEST(TalkBackStress, OpensAndClosesWhileTheMicrophoneTalksInSpurts)
{
    UiStartBackend(true);
    SAudioVirtualChoiceGuard guard;
    CTalkRelay relay;
    relay.SetCompletion(CTalkRelay::ECompletion::Held);
    // The layer's clock stays for the process: the receivers' threads read
    // it up to their end, and nothing joins them.
    static CAudioFakeClock* const pClock = new CAudioFakeClock();
    UiSetClock(pClock);
    CAudioFakeClock& clock = *pClock;
    // Spurts of 300 ms with a second of quiet between them.
    std::vector<SAudioToneSegment> talk;
    for (int i = 0; i < 200; ++i) {
        talk.push_back({440, 300});
        talk.push_back({0, 1000});
    }
    AudioSetVirtualSource({SVirtualAudioSource::EKind::Generator, "", nullptr, talk});
    talk_support::SFakeEncoderLog encoders;
    CAudioTalkLink link;
    link.SetTransport(&relay);
    link.SetInputDevice(static_cast<int>(LiveVirtualInput()));
    link.SetStreamParameters(8000, 1, 16000, 1000);
    link.SetVoiceGate(true);
    link.SetSilenceThreshold(100);
    link.SetEncoderFactory([&] { return talk_support::MakeFakeEncoder({120, 90, 300}, false, &encoders); });
    std::atomic<bool> bStop{false};
    std::thread device([&] {
        while (!bStop.load()) {
            clock.Advance(20);
            while (relay.CompleteHeld()) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 60; ++round) {
        // A device each round: a packet of the closed round may still be out.
        link.SetTalkTarget(round + 1, 0);
        ASSERT_TRUE(link.Open()) << "round " << round;
        const size_t before = relay.Sent().size();
        LiveWaitFor([&] { return relay.Sent().size() > before + static_cast<size_t>(round % 5); }, 2000);
        link.Close();
    }
    link.Release();
    EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Receiver") == 0; }));
    bStop = true;
    device.join();
    while (relay.CompleteHeld()) {
    }
    // The last target goes with the last copy thread, which lets the relay
    // core go as it ends.
    EXPECT_TRUE(LiveWaitFor([&] { return relay.GetRefCount() == 0; }));
    UiSetClock(nullptr);
    EXPECT_EQ(relay.Overlaps(), 0);
    EXPECT_GT(relay.Sent().size(), 60u);
}

}  // namespace talk_back_stress_test
