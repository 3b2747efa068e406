/*
 * Feeds hand-built packets to CAudioStreamPlayer and checks the result codes, restarts and
 * teardown that follow. SetSource picks the device and channel, HandleMediaPacket passes matching
 * packets to a decoder from the fake factory, and the decoder's first format report opens a player
 * on the virtual output, whose sink is memory. Decoders work and end on their own threads, so the
 * tests wait on the counters in the factory's shared statistics instead of reading them at once.
 * Most tests finish by destroying the player and then waiting until no decoder is alive.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "console/live/AudioStreamPlayer.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/ListenTestSupport.h"

namespace {

// Must not be 0, since SetSource with device 0 sets no source.
constexpr int kListenDevice = 7;
constexpr int kListenChannel = 0;

// Packets of one frame each, of the source device's audio channel.
class CListenPackets {
public:
    // The default of 100 bytes matters to the result code table: there a decoder that claims 101
    // bytes has taken more than it was given, and one that takes 40 leaves a rest of 60.
    explicit CListenPackets(int iPayloadLength = 100) : m_payload(static_cast<size_t>(iPayloadLength), 0x21) {}

    // The packet only points into m_payload, so it may be used no longer than this object lives.
    // Both fragment flags are set, which makes the packet a whole frame on its own.
    SMediaPacket Packet(uint32_t dwSequence, int iDevice = kListenDevice, int iChannel = kListenChannel) const
    {
        SMediaPacket packet;
        packet.dwDeviceID = static_cast<uint32_t>(iDevice);
        packet.iMediaType = 2;
        packet.dwChannelIndex = static_cast<uint32_t>(iChannel);
        packet.dwPacketIndex = dwSequence;
        packet.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
        packet.pPayload = m_payload.data();
        packet.iPayloadLength = static_cast<int>(m_payload.size());
        return packet;
    }

private:
    std::vector<uint8_t> m_payload;
};

class AudioStreamPlayerTest : public ::testing::Test {
protected:
    // Sends the virtual output into m_pSink, where a test can read the format the player opened
    // with.
    void SetUp() override { AudioSetVirtualSink({SVirtualAudioSink::EKind::Memory, "", m_pSink}); }

    std::unique_ptr<CAudioStreamPlayer> MakePlayer()
    {
        // The player gets the bare address of m_factory and so must not outlive the fixture; the
        // tests keep it in a local pointer, which goes first.
        return std::make_unique<CAudioStreamPlayer>(LiveVirtualOutput(), &m_factory);
    }
    SListenDecoderStats& Stats() { return *m_factory.pStats; }
    // The decoders end on their own threads once they have their end of stream.
    bool DecodersGone() { return LiveWaitFor([&] { return Stats().iAlive.load() == 0; }); }

    SAudioVirtualChoiceGuard m_guard;
    CAudioFakeClock m_clock;
    std::shared_ptr<CAudioMemory> m_pSink = std::make_shared<CAudioMemory>();
    CListenFakeFactory m_factory;
    CListenPackets m_packets;
};

} // namespace

// Every result code from its cause.
TEST_F(AudioStreamPlayerTest, ResultCodesFollowTheirCauses)
{
    const SMediaPacket good = m_packets.Packet(1);
    // One row of the table: setUp prepares a new player and factory, send delivers the packets and
    // returns the last result code.
    struct SCase {
        const char* szName;
        std::function<void(CAudioStreamPlayer&, CListenFakeFactory&)> setUp;
        std::function<int(CAudioStreamPlayer&)> send;
        int iExpected;
    };
    const auto listen = [](CAudioStreamPlayer& player, CListenFakeFactory&) { player.SetSource(kListenDevice, kListenChannel, true); };
    const auto sendGood = [&](CAudioStreamPlayer& player) { return player.HandleMediaPacket(good); };
    // Together with a first write that takes 0 bytes, all 204800 bytes are left over, more than
    // the stream buffer holds, which gives code 5. The row that takes 40 of 100 bytes leaves 60,
    // which fit, and gives 0.
    std::vector<uint8_t> large(200 * 1024, 0x42);
    SMediaPacket largePacket = good;
    // Borrowed memory: large has to stay alive and unresized until the table has run.
    largePacket.pPayload = large.data();
    largePacket.iPayloadLength = static_cast<int>(large.size());
    // The rows change one condition at a time from the accepted one, so each code can be put down
    // to its cause. A decoder that is missing, refuses the write or claims too much gives the same
    // code 4.
    const SCase cases[] = {
        {"accepted", listen, sendGood, 0},
        {"no source", [](CAudioStreamPlayer&, CListenFakeFactory&) {}, sendGood, 1},
        {"device 0 sets no source", [](CAudioStreamPlayer& p, CListenFakeFactory&) { p.SetSource(0, 0, true); }, sendGood, 1},
        {"another device", listen, [&](CAudioStreamPlayer& p) { return p.HandleMediaPacket(m_packets.Packet(1, kListenDevice + 1)); }, 2},
        {"another channel", listen, [&](CAudioStreamPlayer& p) { return p.HandleMediaPacket(m_packets.Packet(1, kListenDevice, 1)); }, 2},
        {"null payload", listen, [&](CAudioStreamPlayer& p) { SMediaPacket packet = good; packet.pPayload = nullptr; return p.HandleMediaPacket(packet); }, 3},
        {"empty payload", listen, [&](CAudioStreamPlayer& p) { SMediaPacket packet = good; packet.iPayloadLength = 0; return p.HandleMediaPacket(packet); }, 3},
        {"no decoder", [&](CAudioStreamPlayer& p, CListenFakeFactory& f) { listen(p, f); f.bNone = true; }, sendGood, 4},
        {"decoder refuses", [&](CAudioStreamPlayer& p, CListenFakeFactory& f) { listen(p, f); f.config.iFirstWriteResult = -1; }, sendGood, 4},
        {"decoder takes more than given", [&](CAudioStreamPlayer& p, CListenFakeFactory& f) { listen(p, f); f.config.iFirstWriteResult = 101; }, sendGood, 4},
        {"rest beyond the stream buffer", [&](CAudioStreamPlayer& p, CListenFakeFactory& f) { listen(p, f); f.config.iFirstWriteResult = 0; },
         [&](CAudioStreamPlayer& p) { return p.HandleMediaPacket(largePacket); }, 5},
        {"rest within the stream buffer", [&](CAudioStreamPlayer& p, CListenFakeFactory& f) { listen(p, f); f.config.iFirstWriteResult = 40; }, sendGood, 0},
        {"same sequence twice", listen, [&](CAudioStreamPlayer& p) { p.HandleMediaPacket(m_packets.Packet(5)); return p.HandleMediaPacket(m_packets.Packet(5)); }, 6},
        {"earlier sequence", listen, [&](CAudioStreamPlayer& p) { p.HandleMediaPacket(m_packets.Packet(5)); return p.HandleMediaPacket(m_packets.Packet(4)); }, 6},
        {"continuation without a start", listen,
         [&](CAudioStreamPlayer& p) {
             // Packet 5 comes first so that 6 is next in order; the missing first-fragment flag is
             // then the only thing wrong with it.
             p.HandleMediaPacket(m_packets.Packet(5));
             SMediaPacket packet = m_packets.Packet(6);
             packet.dwFlags = MEDIA_FLAG_LAST_FRAGMENT;
             return p.HandleMediaPacket(packet);
         },
         6},
        {"not listening", [](CAudioStreamPlayer& p, CListenFakeFactory&) { p.SetSource(kListenDevice, kListenChannel, false); }, sendGood, 7},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CListenFakeFactory factory;
        // All cases count into the fixture's statistics, so the one DecodersGone after the loop
        // covers the decoders of every case.
        factory.pStats = m_factory.pStats;
        // Declared after the factory it points to, and therefore destroyed before it at the end of
        // each round.
        CAudioStreamPlayer player(LiveVirtualOutput(), &factory);
        c.setUp(player, factory);
        EXPECT_EQ(c.send(player), c.iExpected);
        // Packets turned away before a decoder is needed leave no names; where one was asked for,
        // the first format requested must be "aac".
        if (!factory.FormatNames().empty()) {
            EXPECT_EQ(factory.FormatNames().front(), "aac");
        }
    }
    EXPECT_TRUE(DecodersGone());
}

#if !defined(CORVANE_SANITIZER_BUILD)
namespace {

// Returns the result code of a first packet handled under a capped address space. The cap stays on
// the process, so this may run only in the death test's child.
int ListenFirstPacketWithoutRoomForAThread()
{
    CListenFakeFactory factory;
    // Leaves the fake decoder without a thread of its own, so that the failing start is the
    // player's.
    factory.config.bThread = false;
    CAudioStreamPlayer player(WAVE_MAPPER, &factory);
    player.SetSource(kListenDevice, kListenChannel, true);
    // Payload and packet are built before the cap is set, so their memory does not count against
    // the small margin.
    const CListenPackets packets;
    const SMediaPacket packet = packets.Packet(1);
    const std::vector<uint8_t> statm = AudioReadFile("/proc/self/statm");
    // The first field of statm is the total program size in pages, and stol stops at the blank
    // after it.
    const long lPages = std::stol(std::string(statm.begin(), statm.end()));
    // Turns pages into bytes and adds 48 KiB. With 4096-byte pages, 10000 pages give 40960000 +
    // 49152 = 41009152 bytes, far too little room for a usual thread stack of several megabytes.
    const rlim_t limit = static_cast<rlim_t>(lPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 48 * 1024;
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    return player.HandleMediaPacket(packet);
}

} // namespace
#endif

// Code 8 needs a thread start to fail: the address space is capped just
// above what the process uses, so the copy thread's stack cannot be mapped.
TEST(AudioStreamPlayerDeathTest, CopyThreadThatCannotStartGivesEight)
{
#if defined(CORVANE_SANITIZER_BUILD)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    // This style runs the test binary anew for the child instead of going on from a fork, so the
    // child does not inherit the state of threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result code becomes the exit status, which is how it reaches the parent. _exit skips the
    // exit handlers, which would otherwise run under the cap.
    EXPECT_EXIT(_exit(ListenFirstPacketWithoutRoomForAThread()),
        ::testing::ExitedWithCode(8), "");
#endif
}

// Sequence number 0 restarts the decoder and the player.
TEST_F(AudioStreamPlayerTest, SequenceZeroRestartsTheDecoderAndThePlayer)
{
    auto pPlayer = MakePlayer();
    pPlayer->SetSource(kListenDevice, kListenChannel, true);
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(1)), 0);
    // The first decoder must have its output before the restart, or outputs[0] and outputs[1]
    // below would not be the outputs from before and after it.
    ASSERT_TRUE(LiveWaitFor([&] { return Stats().iOutputsSet.load() == 1; }));
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(2)), 0);
    EXPECT_EQ(Stats().iCreated.load(), 1);

    // 0 is lower than the 2 before it, yet it is not refused as an earlier sequence: it starts a
    // second decoder.
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(0)), 0);
    EXPECT_EQ(Stats().iCreated.load(), 2);
    ASSERT_TRUE(LiveWaitFor([&] { return Stats().iOutputsSet.load() == 2; }));
    {
        // The list is filled from the decoders' threads, so it is read under its mutex.
        std::lock_guard<std::mutex> lock(Stats().mutex);
        EXPECT_NE(Stats().outputs[0], Stats().outputs[1]);
    }
    // Numbering goes on from the restart.
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(1)), 0);
    EXPECT_EQ(Stats().iCreated.load(), 2);
    // Destroying the player gives the decoders their end of stream; without it DecodersGone would
    // wait in vain.
    pPlayer.reset();
    EXPECT_TRUE(DecodersGone());
}

TEST_F(AudioStreamPlayerTest, StopForDeviceStopsOnlyTheSourceAndResumeRestarts)
{
    auto pPlayer = MakePlayer();
    pPlayer->SetSource(kListenDevice, kListenChannel, true);
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(1)), 0);
    pPlayer->StopForDevice(kListenDevice + 1);
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(2)), 0);
    EXPECT_EQ(Stats().iCreated.load(), 1);
    pPlayer->ResumeForDevice(kListenDevice);  // listening already: nothing
    EXPECT_EQ(Stats().iCreated.load(), 1);

    // Stopping the source's own device changes the result to 7 but keeps the source, which is what
    // lets ResumeForDevice start again later.
    pPlayer->StopForDevice(kListenDevice);
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(3)), 7);
    // The starting values differ from the expected 7 and 0, so a call that left them untouched
    // would be noticed.
    int iDevice = 0;
    int iChannel = -1;
    EXPECT_TRUE(pPlayer->GetStreamSource(&iDevice, &iChannel));
    EXPECT_EQ(iDevice, kListenDevice);
    EXPECT_EQ(iChannel, kListenChannel);
    EXPECT_TRUE(DecodersGone());

    pPlayer->ResumeForDevice(kListenDevice + 1);
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(4)), 7);
    pPlayer->ResumeForDevice(kListenDevice);
    // The number 4 was refused just above while stopped and is still accepted now, by a second
    // decoder.
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(4)), 0);
    EXPECT_EQ(Stats().iCreated.load(), 2);

    // Unlike a stop, this forgets the source: packets give 1 instead of 7, and GetStreamSource
    // returns false and sets both values to -1.
    pPlayer->ClearSource();
    EXPECT_FALSE(pPlayer->GetStreamSource(&iDevice, &iChannel));
    EXPECT_EQ(iDevice, -1);
    EXPECT_EQ(iChannel, -1);
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(5)), 1);
    EXPECT_TRUE(DecodersGone());
}

// The player opens on the first format report; a second report with
// another rate leaves it as it is.
TEST_F(AudioStreamPlayerTest, ALaterFormatReportDoesNotReopenThePlayer)
{
    // The rate comes first and the channel count second; the reports after the first differ from
    // it in both.
    m_factory.config.formats = {{44100, 2, 2}, {22050, 1, 2}, {8000, 1, 1}};
    auto pPlayer = MakePlayer();
    pPlayer->SetSource(kListenDevice, kListenChannel, true);
    for (uint32_t dwSequence = 1; dwSequence <= 4; ++dwSequence)
        EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(dwSequence)), 0);
    // Waits for all four reports, so that the single output counted next also covers the later
    // ones.
    ASSERT_TRUE(LiveWaitFor([&] { return Stats().iReports.load() == 4; }));
    EXPECT_EQ(Stats().iOutputsSet.load(), 1);
    EXPECT_EQ(m_pSink->Format().nSamplesPerSec, 44100u);
    EXPECT_EQ(m_pSink->Format().nChannels, 2);
    // The frames after the first report all go to that player.
    EXPECT_TRUE(LiveWaitFor([&] { return Stats().iPcmWrites.load() == 4; }));
    pPlayer.reset();
    EXPECT_TRUE(DecodersGone());
}

// A player that does not open resets the playback; the next packet starts
// a new decoder.
TEST_F(AudioStreamPlayerTest, APlayerThatDoesNotOpenRestartsWithTheNextPacket)
{
    // Zero channels make a format the player cannot open with.
    m_factory.config.formats = {{44100, 0, 2}};
    auto pPlayer = MakePlayer();
    pPlayer->SetSource(kListenDevice, kListenChannel, true);
    // Still 0: the format report comes only after the packet was accepted, so the failed opening
    // cannot show in this result.
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(1)), 0);
    ASSERT_TRUE(LiveWaitFor([&] { return Stats().iReports.load() >= 1; }));
    EXPECT_EQ(pPlayer->HandleMediaPacket(m_packets.Packet(2)), 0);
    // The second decoder shows that the failed playback was dropped; no output was set for either
    // of them.
    EXPECT_EQ(Stats().iCreated.load(), 2);
    EXPECT_EQ(Stats().iOutputsSet.load(), 0);
    pPlayer.reset();
    EXPECT_TRUE(DecodersGone());
}

// One thread sends packets while the window thread resets, clears the
// source and deletes the player; no call may reach a deleted object.
TEST_F(AudioStreamPlayerTest, StressTeardownWhilePacketsArrive)
{
#if defined(CORVANE_TSAN_BUILD)
    const int iRounds = 200;
#else
    const int iRounds = 1000;
#endif
    for (int iRound = 0; iRound < iRounds; ++iRound) {
        auto pPlayer = MakePlayer();
        pPlayer->SetSource(kListenDevice, kListenChannel, true);
        std::atomic<bool> bStop{false};
        std::atomic<int> iSent{0};
        // The lambda uses pPlayer by reference, so the pointer may be reset only after the join
        // below.
        std::thread sender([&] {
            uint32_t dwSequence = 1;
            while (!bStop.load()) {
                // Now and then a restart.
                pPlayer->HandleMediaPacket(m_packets.Packet(dwSequence % 64 == 0 ? 0 : dwSequence));
                ++dwSequence;
                ++iSent;
                std::this_thread::yield();
            }
        });
        // Lets some packets through first, so that the reset meets a running playback. The wait is
        // bounded and its result ignored: a slow machine only gets a less busy round.
        LiveWaitFor([&] { return iSent.load() >= 3; }, 1000);
        pPlayer->ResetPlayback();
        // Set again while the sender keeps going, so packets start playback anew and ClearSource
        // also has something to tear down.
        pPlayer->SetSource(kListenDevice, kListenChannel, true);
        const int iAfterReset = iSent.load();
        // Two more, because the first one counted may have been under way before the count was
        // read; the second was certainly sent after the source was set again.
        LiveWaitFor([&] { return iSent.load() >= iAfterReset + 2; }, 1000);
        pPlayer->ClearSource();
        bStop = true;
        // ClearSource ran against a live sender, but the player itself is deleted only once no
        // call can still be inside it.
        sender.join();
        pPlayer.reset();
    }
    EXPECT_TRUE(DecodersGone());
    // At least one decoder per round on average, which shows that the packets really reached
    // playback and the rounds were not idle.
    EXPECT_GE(Stats().iCreated.load(), iRounds);
    EXPECT_EQ(Stats().iMostHandlersSet.load(), 1);
    EXPECT_EQ(Stats().iEndedWithHandler.load(), 0);
}
