// The talk-back target's batching, numbering and times against a relay core
// that logs what it is given, and the link's set-up and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console/live/AacEncoder.h"
#include "console/live/AudioStreamProtocolTarget.h"
#include "console/live/AudioTalkLink.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/TalkBackTestSupport.h"
#include "platform/audio/tests/AudioTestSupport.h"
#include "platform/ui/UiBackend.h"
#include "testing/TestUserMonitor.h"

namespace talk_back_test {

using talk_support::CTalkRelay;
using talk_support::SSentRecord;

constexpr int32_t kDevice = 5;
constexpr int32_t kChannel = 1;
constexpr UINT kTalkState = CAudioStreamProtocolTarget::kTalkStateMessage;

class TalkBackTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        // Each case gets a relay core and a main window of its own.
        m_pTarget.ReleaseHeld();
        m_pMain.reset();
        m_pRelay.reset();
        m_pRelay = std::make_unique<CTalkRelay>();
        m_pMain = std::make_unique<CTestUserMonitor>();
        m_pTarget.Assign(new AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>());
        m_pTarget->SetTransport(m_pRelay.get());
        m_pTarget->SetDestination(kDevice, kChannel);
        m_pTarget->SetNotification(m_pMain->GetMainWindow(), true);
        ASSERT_TRUE(m_pTarget->AllocateFrameBuffer(1000));
        m_qwOpenTime = Now();
        m_pTarget->SetOpenTime(m_qwOpenTime);
        m_pTarget->SetActive(true);
    }
    void TearDown() override
    {
        m_pTarget.ReleaseHeld();
        m_pMain.reset();
        m_pRelay.reset();
    }
    uint64_t Now() { return static_cast<uint64_t>(m_pRelay->Clock().QueryCounter()); }
    void Frame(int iSize)
    {
        const std::vector<uint8_t> frame(static_cast<size_t>(iSize), 0xA5);
        EXPECT_EQ(m_pTarget->Write(frame.data(), iSize), iSize);
    }
    std::vector<WPARAM> TalkStates()
    {
        std::vector<WPARAM> states;
        for (const auto& [uMsg, wParam] : m_pMain->TakePosted())
            if (uMsg == kTalkState)
                states.push_back(wParam);
        return states;
    }

    std::unique_ptr<CTalkRelay> m_pRelay;
    std::unique_ptr<CTestUserMonitor> m_pMain;
    CStickyPtr<CAudioStreamProtocolTarget> m_pTarget;
    uint64_t m_qwOpenTime = 0;
};

// Frames below half the packet size wait for four of them or for half the
// size; a larger frame leaves alone at once and what was buffered waits for
// the next batch; a spurt end sends the buffered frames, then an empty
// packet, both with 0x60.
TEST_F(TalkBackTarget, FramesLeaveInBatchesOfFourOrHalfThePacketSizeAndASpurtEndsWithAnEmptyPacket)
{
    constexpr int kEnd = -1;
    struct SCase {
        const char* szName;
        std::vector<int> steps;  // frame sizes, kEnd for a spurt end
        std::vector<std::pair<size_t, uint32_t>> packets;  // length, flags
    } cases[] = {
        {"four small frames", {100, 100, 100}, {}},
        {"the fourth small frame", {100, 100, 100, 100}, {{400, 0x23}}},
        {"a large frame after two small ones", {100, 100, 600}, {{600, 0x23}}},
        {"the buffered frames with the next two", {100, 100, 600, 100, 100}, {{600, 0x23}, {400, 0x23}}},
        {"half the size in two frames", {300, 300}, {{600, 0x23}}},
        {"a spurt end after two frames", {100, 100, kEnd}, {{200, 0x60}, {0, 0x60}}},
        {"a spurt end with nothing buffered", {100, 100, 100, 100, kEnd}, {{400, 0x23}, {0, 0x60}}},
        {"a spurt end outside a spurt", {kEnd}, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SetUp();
        bool bSpurt = false;
        int iStarts = 0;
        int iEnds = 0;
        for (int step : c.steps) {
            if (step == kEnd) {
                m_pTarget->HandleEmptyInput();
                iEnds += bSpurt ? 1 : 0;
                bSpurt = false;
            } else {
                Frame(step);
                iStarts += bSpurt ? 0 : 1;
                bSpurt = true;
            }
        }
        const std::vector<SSentRecord> sent = m_pRelay->Sent();
        ASSERT_EQ(sent.size(), c.packets.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].iPacketType, 21);
            EXPECT_EQ(sent[i].iKind, 7);
            EXPECT_EQ(sent[i].dwDeviceID, static_cast<uint32_t>(kDevice));
            EXPECT_EQ(sent[i].dwChannel, static_cast<uint32_t>(kChannel));
            EXPECT_EQ(sent[i].dwSequence, i);
            EXPECT_EQ(sent[i].payload.size(), c.packets[i].first) << "packet " << i;
            EXPECT_EQ(sent[i].dwFlags, c.packets[i].second) << "packet " << i;
        }
        std::vector<WPARAM> expected;
        for (int i = 0; i < iStarts; ++i) {
            expected.push_back(1);
            if (i < iEnds)
                expected.push_back(0);
        }
        EXPECT_EQ(TalkStates(), expected);
        EXPECT_EQ(m_pRelay->Overlaps(), 0);
        m_pTarget->Deactivate();
    }
}

// The first packet carries the open time; later ones the open time plus
// the time since the first, on the relay core's clock.
TEST_F(TalkBackTarget, TheFirstPacketCarriesTheOpenTimeAndLaterOnesTheTimeSinceTheFirst)
{
    m_pRelay->Clock().Advance(7000);
    Frame(600);
    m_pRelay->Clock().Advance(21000);
    Frame(600);
    m_pRelay->Clock().Advance(3000);
    m_pTarget->HandleEmptyInput();
    const std::vector<SSentRecord> sent = m_pRelay->Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].dwSequence, 0u);
    EXPECT_EQ(sent[0].dwFlags, 0x23u);
    EXPECT_EQ(sent[0].qwTimestamp, m_qwOpenTime);
    EXPECT_EQ(sent[1].qwTimestamp, m_qwOpenTime + 21000);
    EXPECT_EQ(sent[2].qwTimestamp, m_qwOpenTime + 24000);
    EXPECT_EQ(sent[2].dwSequence, 2u);
}

// A relay core that never completes: the next send gives up after its
// limit and the record is dropped; a send waiting when the target closes
// returns at once, and nothing more is sent.
TEST_F(TalkBackTarget, ASendWaitsAtMostTwoSecondsForItsPredecessorAndCloseEndsTheWait)
{
    m_pRelay->SetCompletion(CTalkRelay::ECompletion::Never);
    Frame(600);
    const auto before = std::chrono::steady_clock::now();
    Frame(600);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(CAudioStreamProtocolTarget::kSendWaitMilliseconds - 50));
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_EQ(m_pRelay->Sent().size(), 1u);

    std::atomic<bool> bReturned{false};
    std::chrono::steady_clock::duration third{};
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        Frame(600);
        third = std::chrono::steady_clock::now() - start;
        bReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_pTarget->Deactivate();
    writer.join();
    EXPECT_TRUE(bReturned.load());
    // Well inside the limit it would otherwise have waited out.
    EXPECT_LT(third, std::chrono::milliseconds(CAudioStreamProtocolTarget::kSendWaitMilliseconds - 300));
    EXPECT_EQ(m_pRelay->Sent().size(), 1u);
    EXPECT_EQ(m_pRelay->Overlaps(), 0);
    // Inactive, the target takes nothing.
    const uint8_t byte = 0;
    EXPECT_EQ(m_pTarget->Write(&byte, 1), 0);
    // A completion long after its send had been given up on frees what the
    // packet held.
    m_pRelay->CompleteLate();
}

// The encoder refuses what ADTS cannot carry and writes whole ADTS frames.
TEST(TalkBackEncoder, RefusesRatesAndChannelsItCannotCarryAndWritesWholeAdtsFrames)
{
    struct {
        int iChannels, iRate;
        bool bAccepted;
    } cases[] = {{1, 1234, false}, {3, 16000, false}, {0, 16000, false}, {1, 16000, true}, {2, 44100, true}};
    for (const auto& c : cases) {
        CStickyPtr<IAudioEncoder> pEncoder(CAacEncoder::Create());
        EXPECT_EQ(pEncoder->Init(c.iChannels, c.iRate, 32000), c.bAccepted) << c.iChannels << " " << c.iRate;
    }
    CLiveCollectingWriter frames;
    {
        CStickyPtr<IAudioEncoder> pEncoder(CAacEncoder::Create());
        ASSERT_TRUE(pEncoder->Init(1, 16000, 32000));
        pEncoder->SetTarget(&frames);
        // A second of a square wave in writes of odd lengths.
        std::vector<uint8_t> pcm(32000);
        for (size_t i = 0; i + 1 < pcm.size(); i += 2)
            pcm[i + 1] = (i / 2 / 20) % 2 == 0 ? 0x20 : 0xE0;
        for (size_t at = 0; at < pcm.size(); at += 777)
            pEncoder->Write(pcm.data() + at, static_cast<int>(std::min<size_t>(777, pcm.size() - at)));
        pEncoder->EndOfStream();
        pEncoder->SetTarget(nullptr);
    }
    const std::vector<int> writes = frames.Writes();
    const std::vector<uint8_t> bytes = frames.Bytes();
    // 16000 samples are 15.6 frames of 1024, plus the encoder's delay.
    EXPECT_GE(writes.size(), 16u);
    size_t at = 0;
    for (int iWrite : writes) {
        ASSERT_GE(iWrite, 7);
        const uint8_t* w = bytes.data() + at;
        EXPECT_EQ(w[0], 0xFF);
        EXPECT_EQ(w[1], 0xF1);
        EXPECT_EQ((w[2] >> 2) & 0x0F, 8) << "16000 Hz";
        const size_t length = (static_cast<size_t>(w[3] & 0x03) << 11) | (static_cast<size_t>(w[4]) << 3) | (w[5] >> 5);
        EXPECT_EQ(length, static_cast<size_t>(iWrite));
        at += static_cast<size_t>(iWrite);
    }
    EXPECT_EQ(frames.References(), 0);
}

class TalkBackLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        m_link.SetTransport(&m_relay);
        m_link.SetInputDevice(static_cast<int>(LiveVirtualInput()));
        m_link.SetStreamParameters(8000, 1, 16000, 1000);
        m_link.SetEncoderFactory([this] { return talk_support::MakeFakeEncoder({100}, m_bRefuse, &m_encoders); });
    }
    void TearDown() override
    {
        m_link.Release();
        EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Receiver") == 0; }));
        // The copy thread's encoder holds the last target, and the target
        // the relay core, until that thread ends.
        EXPECT_TRUE(LiveWaitFor([&] { return m_relay.GetRefCount() == 0; }));
    }

    SAudioVirtualChoiceGuard m_guard;
    CTalkRelay m_relay;
    CAudioTalkLink m_link;
    talk_support::SFakeEncoderLog m_encoders;
    bool m_bRefuse = false;
};

TEST_F(TalkBackLink, ATargetNeedsADeviceAndAChannelAndASecondOpenMakesNoSecondReceiver)
{
    const struct {
        int32_t iDevice, iChannel;
        bool bEnabled;
    } targets[] = {{0, 1, false}, {3, -1, false}, {-2, 0, false}, {3, 0, true}};
    for (const auto& t : targets) {
        m_link.SetTalkTarget(t.iDevice, t.iChannel);
        EXPECT_EQ(m_link.IsEnabled(), t.bEnabled) << t.iDevice << " " << t.iChannel;
    }
    m_link.SetTalkTarget(0, 1);
    EXPECT_FALSE(m_link.Open());
    EXPECT_EQ(m_link.GetReceiversCreated(), 0);

    m_link.SetTalkTarget(kDevice, kChannel);
    ASSERT_TRUE(m_link.Open());
    ASSERT_TRUE(m_link.Open());
    EXPECT_EQ(m_link.GetReceiversCreated(), 1);
    EXPECT_EQ(m_encoders.iCreated.load(), 1);
    EXPECT_EQ(LiveThreadsNamed("Audio Receiver"), 1);
    int32_t iDevice = 0;
    int32_t iChannel = 0;
    EXPECT_TRUE(m_link.GetActiveTarget(&iDevice, &iChannel));
    EXPECT_EQ(iDevice, kDevice);
    EXPECT_EQ(iChannel, kChannel);
    // Another device's disconnection leaves it open; its own closes it.
    m_link.CloseForDevice(kDevice + 1);
    EXPECT_TRUE(m_link.IsActive());
    m_link.CloseForDevice(kDevice);
    EXPECT_FALSE(m_link.IsActive());
    EXPECT_TRUE(m_link.IsEnabled());
}

TEST_F(TalkBackLink, AnEncoderThatRefusesItsParametersLeavesTheLinkClosedWithoutAReceiver)
{
    m_link.SetTalkTarget(kDevice, kChannel);
    m_bRefuse = true;
    m_link.SetStreamParameters(16000, 1, 16000, 1000);
    EXPECT_FALSE(m_link.Open());
    EXPECT_EQ(m_encoders.iInits.load(), 1);
    EXPECT_FALSE(m_link.IsActive());
    EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Receiver") == 0; }));
    // The real encoder refuses a rate of 1234 Hz in the same way.
    m_link.SetEncoderFactory(&CAacEncoder::Create);
    m_link.SetStreamParameters(1234, 1, 16000, 1000);
    EXPECT_FALSE(m_link.Open());
    EXPECT_FALSE(m_link.IsActive());
    EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Receiver") == 0; }));
    EXPECT_TRUE(m_relay.Sent().empty());
}

// With the gate off the receiver never reports quiet input, so a spurt
// lasts until Close and no end packet goes; with it on, quiet ends it.
TEST_F(TalkBackLink, WithTheVoiceGateOffASpurtLastsUntilCloseAndNoEndPacketGoes)
{
    for (const bool bGate : {false, true}) {
        SCOPED_TRACE(bGate ? "gate on" : "gate off");
        CAudioFakeClock clock;
        AudioSetVirtualSource({SVirtualAudioSource::EKind::Generator, "", nullptr, {{440, 1000}}});
        CTestUserMonitor main;
        m_relay.SetCompletion(CTalkRelay::ECompletion::AtOnce);
        const size_t before = m_relay.Sent().size();
        m_link.SetTalkTarget(kDevice, kChannel);
        m_link.SetVoiceGate(bGate);
        m_link.SetSilenceThreshold(100);
        m_link.SetNotificationWindow(main.GetMainWindow());
        ASSERT_TRUE(m_link.Open());
        // A second of tone and two of silence, in buffers of 256 ms.
        for (int step = 0; step < 300; ++step) {
            clock.Advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto hasEnd = [&] {
            const std::vector<SSentRecord> sent = m_relay.Sent();
            for (size_t i = before; i < sent.size(); ++i)
                if (sent[i].dwFlags == 0x60 && sent[i].payload.empty())
                    return true;
            return false;
        };
        EXPECT_EQ(LiveWaitFor(hasEnd, bGate ? 15000 : 500), bGate);
        m_link.Close();
        const std::vector<SSentRecord> sent = m_relay.Sent();
        ASSERT_GT(sent.size(), before);
        EXPECT_EQ(sent[before].dwSequence, 0u) << "a new open numbers from 0";
        std::vector<WPARAM> states;
        for (const auto& [uMsg, wParam] : main.TakePosted())
            if (uMsg == kTalkState)
                states.push_back(wParam);
        EXPECT_EQ(states, (bGate ? std::vector<WPARAM>{1, 0} : std::vector<WPARAM>{}));
        EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Receiver") == 0; }));
    }
}

}  // namespace talk_back_test
