#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "console/live/audio/AudioPlayer.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"

namespace {

// A player on the virtual output, its sink in memory, on the fake clock.
class AudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", m_pSink});
        m_pPlayer.Assign(new AutoDeleteThreadObjectImpl<CAudioPlayer>());
    }
    void TearDown() override
    {
        if (m_pPlayer)
            m_pPlayer->Close();
    }

    bool OpenStereo44k() { return m_pPlayer->Open(LiveVirtualOutput(), 2, 2, 44100); }

    // Moves the clock in small steps until the sink holds the bytes.
    bool PlayUntilSinkHolds(size_t bytes)
    {
        for (int step = 0; step < 2000 && m_pSink->Size() < bytes; ++step) {
            m_clock.Advance(40);
            const size_t before = m_pSink->Size();
            LiveWaitFor([&] { return m_pSink->Size() > before; }, 20);
        }
        return m_pSink->Size() >= bytes;
    }

    static std::vector<uint8_t> Pattern(size_t bytes)
    {
        std::vector<uint8_t> pattern(bytes);
        for (size_t i = 0; i < bytes; ++i)
            pattern[i] = static_cast<uint8_t>(1 + i % 251);
        return pattern;
    }

    SAudioVirtualChoiceGuard m_guard;
    CAudioFakeClock m_clock;
    std::shared_ptr<CAudioMemory> m_pSink = std::make_shared<CAudioMemory>();
    CStickyPtr<CAudioPlayer> m_pPlayer;
};

struct SPlayerSizeCase {
    int iChannels;
    int iBytesPerSample;
    int iRate;
    int iBufferSize;
    int iRingSize;
    int iBufferMilliseconds;
};

class AudioPlayerSizes : public AudioPlayerTest, public ::testing::WithParamInterface<SPlayerSizeCase> {};

} // namespace

TEST_P(AudioPlayerSizes, BufferRingAndMillisecondsFollowTheFormat)
{
    const SPlayerSizeCase& c = GetParam();
    ASSERT_TRUE(m_pPlayer->Open(LiveVirtualOutput(), c.iChannels, c.iBytesPerSample, c.iRate));
    EXPECT_EQ(m_pPlayer->GetBufferSize(), c.iBufferSize);
    EXPECT_EQ(m_pPlayer->GetRingSize(), c.iRingSize);
    EXPECT_EQ(m_pPlayer->GetBufferMilliseconds(), c.iBufferMilliseconds);
    // The whole window but the buffer being played takes data at once.
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(c.iRingSize));
    EXPECT_EQ(m_pPlayer->Write(data.data(), static_cast<int>(data.size())), c.iRingSize - c.iBufferSize);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioPlayerSizes,
                         ::testing::Values(SPlayerSizeCase{2, 2, 44100, 32768, 131072, 185}, SPlayerSizeCase{1, 2, 8000, 4096, 16384, 256},
                                           SPlayerSizeCase{2, 2, 48000, 32768, 131072, 170}));

TEST_F(AudioPlayerTest, OpenRefusesAnEmptyFormatAndStaysClosed)
{
    EXPECT_FALSE(m_pPlayer->Open(LiveVirtualOutput(), 0, 2, 44100));
    EXPECT_FALSE(m_pPlayer->Open(LiveVirtualOutput(), 2, 0, 44100));
    EXPECT_FALSE(m_pPlayer->Open(LiveVirtualOutput(), 2, 2, 0));
    const uint8_t byte = 1;
    EXPECT_EQ(m_pPlayer->Write(&byte, 1), 0);
    EXPECT_EQ(m_pPlayer->GetQueuedBytes(), 0);
    EXPECT_EQ(m_pPlayer->Pause(), MMSYSERR_INVALHANDLE);
}

// Data lands one buffer after the play position; a full window takes
// nothing until a buffer has played and come back.
TEST_F(AudioPlayerTest, FirstWriteLandsOneBufferAheadAndAFullRingTakesNothing)
{
    ASSERT_TRUE(OpenStereo44k());
    const int B = m_pPlayer->GetBufferSize();
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(5 * B));
    ASSERT_EQ(m_pPlayer->Write(data.data(), 5 * B), 3 * B);
    EXPECT_EQ(m_pPlayer->GetQueuedBytes(), 4 * B);
    EXPECT_EQ(m_pPlayer->GetQueuedMilliseconds(), 4 * B * 1000 / 176400);
    EXPECT_EQ(m_pPlayer->Write(data.data() + 3 * B, 2 * B), 0);

    m_clock.Advance(static_cast<uint64_t>(m_pPlayer->GetBufferMilliseconds()) + 1);
    int iTaken = 0;
    ASSERT_TRUE(LiveWaitFor([&] { return (iTaken = m_pPlayer->Write(data.data() + 3 * B, 2 * B)) != 0; }));
    EXPECT_EQ(iTaken, B);

    ASSERT_TRUE(PlayUntilSinkHolds(static_cast<size_t>(6 * B)));
    const std::vector<uint8_t> sink = m_pSink->Bytes();
    EXPECT_EQ(std::vector<uint8_t>(sink.begin(), sink.begin() + B), std::vector<uint8_t>(static_cast<size_t>(B), 0));
    EXPECT_EQ(std::vector<uint8_t>(sink.begin() + B, sink.begin() + 5 * B), std::vector<uint8_t>(data.begin(), data.begin() + 4 * B));
    // Played quarters are zeroed: the ring does not play them again.
    EXPECT_EQ(std::vector<uint8_t>(sink.begin() + 5 * B, sink.begin() + 6 * B), std::vector<uint8_t>(static_cast<size_t>(B), 0));
}

TEST_F(AudioPlayerTest, WithoutDataTheDevicePlaysSilence)
{
    ASSERT_TRUE(OpenStereo44k());
    const size_t bytes = static_cast<size_t>(10 * m_pPlayer->GetBufferSize());
    ASSERT_TRUE(PlayUntilSinkHolds(bytes));
    const std::vector<uint8_t> sink = m_pSink->Bytes();
    EXPECT_EQ(std::count(sink.begin(), sink.end(), 0), static_cast<std::ptrdiff_t>(sink.size()));
}

TEST_F(AudioPlayerTest, CloseOnAClosedPlayerAndEndOfStreamClose)
{
    m_pPlayer->Close();
    m_pPlayer->EndOfStream();
    ASSERT_TRUE(OpenStereo44k());
    m_pPlayer->EndOfStream();
    const uint8_t byte = 1;
    EXPECT_EQ(m_pPlayer->Write(&byte, 1), 0);
    EXPECT_EQ(m_pPlayer->GetQueuedBytes(), 0);
    EXPECT_EQ(m_pPlayer->GetQueuedMilliseconds(), 0);
    EXPECT_EQ(m_pPlayer->Resume(), MMSYSERR_INVALHANDLE);
    m_pPlayer->Close();
}

// Both byte counts start again from zero, and one thread serves the player.
TEST_F(AudioPlayerTest, CloseThenOpenGivesAFreshWindowAndOneThread)
{
    ASSERT_TRUE(OpenStereo44k());
    const int B = m_pPlayer->GetBufferSize();
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(5 * B));
    ASSERT_EQ(m_pPlayer->Write(data.data(), 5 * B), 3 * B);
    m_clock.Advance(400);
    const uint32_t dwFirstThread = m_pPlayer->GetThreadID();
    m_pPlayer->Close();
    // The first thread has ended when Close returns.
    EXPECT_EQ(UiThreadQueue(dwFirstThread), nullptr);
    // The kernel lists a joined thread a moment longer.
    EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Player") == 0; }, 2000));

    ASSERT_TRUE(OpenStereo44k());
    EXPECT_NE(m_pPlayer->GetThreadID(), dwFirstThread);
    EXPECT_TRUE(LiveWaitFor([] { return LiveThreadsNamed("Audio Player") == 1; }, 2000));
    EXPECT_EQ(m_pPlayer->Write(data.data(), 5 * B), 3 * B);
    EXPECT_EQ(m_pPlayer->GetQueuedBytes(), 4 * B);
}

namespace {

// A clock that moves on by a step each time it is read while it races, so
// the device plays as fast as the player gives buffers back.
class CRacingClock : public IUiClock {
public:
    CRacingClock() { UiSetClock(this); }
    ~CRacingClock() override { UiSetClock(nullptr); }
    uint64_t NowMilliseconds() override
    {
        return m_bRacing.load() ? m_now.fetch_add(kStep) + kStep : m_now.load();
    }
    void Stop() { m_bRacing = false; }
    uint64_t Now() const { return m_now.load(); }

    static constexpr uint64_t kStep = 200;

private:
    std::atomic<uint64_t> m_now{1000};
    std::atomic<bool> m_bRacing{true};
};

} // namespace

// Past 4 GiB of played bytes (about 6.8 hours of 44.1 kHz stereo) late data
// is still placed one buffer ahead and the queue is still counted right.
TEST(AudioPlayerLongRun, LateDataGoesOneBufferAheadAfterSevenHours)
{
    SAudioVirtualChoiceGuard guard;
    auto pSink = std::make_shared<CAudioMemory>(0);  // counts, keeps nothing
    AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pSink});
    CStickyPtr<CAudioPlayer> pPlayer(new AutoDeleteThreadObjectImpl<CAudioPlayer>());
    const uint64_t qwSevenHours = uint64_t{7} * 3600 * 176400;
    {
        CRacingClock clock;
        ASSERT_TRUE(pPlayer->Open(LiveVirtualOutput(), 2, 2, 44100));
        const int B = pPlayer->GetBufferSize();
        const std::vector<uint8_t> data(1000, 0x55);
        // Writes on the way keep the write position with the play position.
        ASSERT_TRUE(LiveWaitFor(
            [&] {
                pPlayer->Write(data.data(), static_cast<int>(data.size()));
                return pSink->DroppedBytes() >= qwSevenHours;
            },
            300000));
        clock.Stop();
        EXPECT_GE(clock.Now() - 1000, uint64_t{7} * 3600 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        int iTaken = 0;
        ASSERT_TRUE(LiveWaitFor([&] { return (iTaken = pPlayer->Write(data.data(), static_cast<int>(data.size()))) != 0; }));
        EXPECT_EQ(iTaken, static_cast<int>(data.size()));
        EXPECT_EQ(pPlayer->GetQueuedBytes(), B + iTaken);
        EXPECT_EQ(pPlayer->GetQueuedMilliseconds(), (B + iTaken) * 1000 / 176400);
        pPlayer->Close();
    }
}

// A 10 s tone written in 4096-byte pieces, retrying on 0, reaches the sink
// after one buffer of silence, byte for byte.
TEST(Interop_sox, ToneWrittenInPiecesReachesTheSinkAfterOneBuffer)
{
    if (!AudioToolPresent("sox") || !AudioToolPresent("cmp"))
        GTEST_SKIP() << "sox or cmp is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    ASSERT_EQ(AudioRun("sox -n -r 44100 -c 2 -b 16 -e signed -t raw '" + folder.Path("tone.raw") + "' synth 10 sine 440"), 0);
    const std::vector<uint8_t> tone = AudioReadFile(folder.Path("tone.raw"));
    ASSERT_EQ(tone.size(), 1764000u);

    auto pSink = std::make_shared<CAudioMemory>();
    AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", pSink});
    CAudioFakeClock clock;
    CStickyPtr<CAudioPlayer> pPlayer(new AutoDeleteThreadObjectImpl<CAudioPlayer>());
    ASSERT_TRUE(pPlayer->Open(LiveVirtualOutput(), 2, 2, 44100));
    const int B = pPlayer->GetBufferSize();
    size_t offset = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (offset < tone.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        const int iTaken = pPlayer->Write(tone.data() + offset, static_cast<int>(std::min<size_t>(4096, tone.size() - offset)));
        if (iTaken > 0) {
            offset += static_cast<size_t>(iTaken);
            continue;
        }
        // The ring is full: time moves on, but never so far that the device
        // could run out of written data.
        if (pPlayer->GetQueuedBytes() > 2 * B)
            clock.Advance(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int step = 0; step < 5000 && pSink->Size() < tone.size() + B; ++step) {
        clock.Advance(10);
        const size_t before = pSink->Size();
        LiveWaitFor([&] { return pSink->Size() > before; }, 20);
    }
    pPlayer->Close();
    const std::vector<uint8_t> sink = pSink->Bytes();
    ASSERT_GE(sink.size(), tone.size() + B);
    EXPECT_EQ(std::count(sink.begin(), sink.begin() + B, 0), B);
    ASSERT_TRUE(AudioWriteFile(folder.Path("played.raw"), std::vector<uint8_t>(sink.begin() + B, sink.begin() + B + tone.size())));
    EXPECT_EQ(AudioRun("cmp '" + folder.Path("tone.raw") + "' '" + folder.Path("played.raw") + "'"), 0);
}
