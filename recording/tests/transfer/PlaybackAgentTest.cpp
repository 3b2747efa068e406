/*
 * Plays recorded sets through a playback agent on a fake relay and checks the pacing of frames,
 * the packets a monitor receives, sets that still grow, searches and refused openings. Each test
 * writes an index and a data file, initializes the agent on them and starts it with a command
 * index. Reads run on the storage scheduler and sends on the main one, while RunUntil drives both
 * until a condition holds. Many checks read the text of a scheduler's status, which names the
 * waiting task and its delay, so changing those task names breaks them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/log/LogLevel.h"
#include "recording/tests/PlaybackTestSupport.h"
#include "testing/CapturingLogger.h"

namespace {

// The wait stored after frame n was advanced past.
uint64_t WaitAfterFrame(CPlaybackHarness& h, int32_t n)
{
    // The wait is stored when the agent moves past the frame, so the index has to be greater than
    // n before it is read.
    EXPECT_TRUE(h.RunUntil([&] { return h.m_pAgent->GetFrameIndex() > n; }));
    return h.m_pAgent->GetPacing().qwLastFrameWait;
}

TEST(PlaybackPacing, WaitsFollowTheIndexTimesTheRatesAndTheSpeed)
{
    {
        SCOPED_TRACE("times 0, 40000, 2000000 at speed 2");
        CPlaybackHarness h;
        // Frames 0 and 1 are 40000 apart, halved to 20000 at speed 2. Frames 1 and 2 are 1960000
        // apart, which is over the cap, so the wait is 1000000 and neither 980000 nor 500000.
        std::vector<SSetFrame> frames = EvenFrames({10, 10, 10});
        frames[1].time = 40000;
        frames[2].time = 2000000;
        WriteSet(h.Folder(), L"t", frames);
        ASSERT_TRUE(h.Init(L"t"));
        EXPECT_TRUE(h.m_pAgent->SetSpeed(2.0));
        // Zero and negative speeds are refused and leave the accepted speed of 2 in place.
        EXPECT_FALSE(h.m_pAgent->SetSpeed(0));
        EXPECT_FALSE(h.m_pAgent->SetSpeed(-1.5));
        EXPECT_EQ(h.m_pAgent->GetSpeed(), 2.0);
        ASSERT_TRUE(h.m_pAgent->Start(1, true));
        EXPECT_EQ(WaitAfterFrame(h, 0), 20000u);
        EXPECT_EQ(WaitAfterFrame(h, 1), 1000000u);  // the cap is not divided
    }
    struct SCase {
        const char* szName;
        int32_t iFrameRate;
        int32_t iVideoBitrate;
        size_t frameSize;
        uint64_t qwWait;
    } cases[] = {
        {"legacy index at 25 frames per second", 25, 200000, 500, 40000},
        {"frame rate 0, video bitrate 800000", 0, 800000, 10000, 100000},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CPlaybackHarness h;
        SSetOptions o;
        // A legacy index has no times, so the waits have to come from the rates.
        o.bLegacy = true;
        o.iFrameRate = c.iFrameRate;
        o.iVideoBitrate = c.iVideoBitrate;
        WriteSet(h.Folder(), L"t", EvenFrames({c.frameSize, c.frameSize, c.frameSize}), o);
        ASSERT_TRUE(h.Init(L"t"));
        ASSERT_TRUE(h.m_pAgent->Start(1, true));
        EXPECT_EQ(WaitAfterFrame(h, 0), c.qwWait);
    }
}

TEST(PlaybackPacing, TheNextReadKeepsTheLeadTimeAhead)
{
    struct SCase {
        int32_t iBitrate;
        uint64_t qwStep;
        uint64_t qwLead;
    } cases[] = {{1000000, 500000, 262144}, {1000000, 100000, 262144}, {100000, 500000, 1000000}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.qwStep);
        CPlaybackHarness h;
        SSetOptions o;
        o.iVideoBitrate = c.iBitrate;
        WriteSet(h.Folder(), L"t", EvenFrames({10, 10, 10}, c.qwStep), o);
        ASSERT_TRUE(h.Init(L"t"));
        ASSERT_TRUE(h.m_pAgent->Start(1, true));
        ASSERT_TRUE(h.RunUntil([&] { return h.m_pAgent->GetFrameIndex() == 1; }));
        const SPlaybackPacing p = h.m_pAgent->GetPacing();
        EXPECT_EQ(p.qwLeadTime, c.qwLead);
        EXPECT_EQ(p.qwPlanned, c.qwStep);
        // When the plan is further ahead than the lead, the read waits for the difference: at most
        // 500000 - 262144 = 237856 in the first case. Otherwise it waits an eighth of the time
        // left, at most 12500 in the second case and 62500 in the third, and never under 100. The
        // values come from the agent because the longest frame and the elapsed time vary with the
        // run.
        uint64_t qwExpected = 100;
        if (p.qwLeadTime + p.qwLongestFrame + p.qwElapsed < p.qwPlanned)
            qwExpected = p.qwPlanned - p.qwLeadTime - p.qwLongestFrame - p.qwElapsed;
        else
            qwExpected = std::max<uint64_t>((p.qwPlanned - p.qwLongestFrame - p.qwElapsed) / 8, 100);
        EXPECT_EQ(static_cast<uint64_t>(h.PendingReadDelay()), qwExpected);
        // Reads wait on the storage scheduler, sends on the main one.
        EXPECT_NE(CPlaybackHarness::Status(h.m_relay.StorageSchedulerOrNull()).find("advance frame"),
                  std::string::npos);
        EXPECT_EQ(CPlaybackHarness::Status(h.m_relay.SendingScheduler()).find("advance frame"), std::string::npos);
    }
}

TEST(PlaybackPacing, AResumeAfterAPauseCountsThePauseAsElapsed)
{
    CPlaybackHarness h;
    SSetOptions o;
    o.iVideoBitrate = 1000000;
    WriteSet(h.Folder(), L"t", EvenFrames({10, 10, 10, 10, 10, 10}, 500000), o);
    ASSERT_TRUE(h.Init(L"t"));
    ASSERT_TRUE(h.m_pAgent->Start(1, true));
    ASSERT_TRUE(h.RunUntil([&] { return h.m_pAgent->GetFrameIndex() == 1; }));
    // The first wait is well over the minimum, so the drop to 100 at the end can only come from
    // the pause.
    EXPECT_GT(h.PendingReadDelay(), 100000);
    h.m_pAgent->Pause(2);
    EXPECT_EQ(h.m_pAgent->GetState(), PLAYBACK_STATE_STOPPED);
    h.m_relay.Clock().Advance(5000000);
    const uint64_t qwBefore = h.m_pAgent->GetPacing().qwElapsed;
    ASSERT_TRUE(h.m_pAgent->Start(3, false));
    EXPECT_GE(h.m_pAgent->GetPacing().qwElapsed, qwBefore + 5000000);
    ASSERT_TRUE(h.RunUntil([&] { return h.m_pAgent->GetFrameIndex() == 2; }));
    // The pause added five seconds of elapsed time, far more than the frames planned so far take,
    // so the read is overdue and gets the shortest delay.
    EXPECT_EQ(h.PendingReadDelay(), 100);
}

TEST(PlaybackToMonitor, PacketsCarryTheFramesWithTheirFlagsAndEndWithOneEndPacket)
{
    CPlaybackHarness h;
    // The sizes cover a frame in one packet, one split into three, an empty one, one that fills a
    // packet of 1000 bytes exactly, and a tiny one.
    const std::vector<SSetFrame> frames = EvenFrames({300, 2500, 0, 1000, 7});
    SSetOptions o;
    o.prefix = "CONTAINER-HEADER";
    o.key = "k3y";
    // The same key that scrambles the set; without it the set would be refused.
    h.m_pAgent->SetEncryption({true, L"k3y"});
    WriteSet(h.Folder(), L"10_20_30_0007_1", frames, o);
    ASSERT_TRUE(h.Init(L"10_20_30_0007_1"));
    h.m_pAgent->SendPlaybackInitialization();
    ASSERT_TRUE(h.m_pAgent->Start(4, true));
    ASSERT_TRUE(h.RunUntil([&] { return h.Ended(); }));
    // The condition is never met, so this just runs the schedulers on. A packet sent after the end
    // packet would then be caught below.
    h.RunUntil([] { return false; }, 50);

    std::vector<std::string> expected;
    for (const SSetFrame& f : frames)
        if (!f.bytes.empty())
            expected.push_back(f.bytes);
    EXPECT_EQ(h.Frames(), expected);
    const std::vector<SReceivedPacket> packets = h.Received();
    std::vector<uint32_t> flags;
    for (const SReceivedPacket& p : packets)
        flags.push_back(p.record.media.dwFlags);
    // 300 | 1000, 1000, 500 | (empty: none) | 1000 | 7 | end
    EXPECT_EQ(flags, (std::vector<uint32_t>{3, 1, 0, 2, 3, 3, 3}));
    // 1 + 3 + 0 + 1 + 1 packets for the frames and one for the end. The lookups by position below
    // need this count to hold.
    ASSERT_EQ(packets.size(), 7u);
    const SReceivedPacket& end = packets.back();
    EXPECT_EQ(end.iType, 38);
    EXPECT_EQ(end.payload, "");
    for (size_t i = 0; i < packets.size(); ++i) {
        const SPlaybackPacket& r = packets[i].record;
        // The chain is 5,9 and the packet has reached 5, so only 9 is left in its route.
        EXPECT_EQ(r.route, std::vector<uint32_t>{9});
        EXPECT_EQ(r.media.dwDeviceID, 7u);
        EXPECT_EQ(r.media.dwChannelIndex, 3u);  // the playback index
        // Packets are numbered through the whole playback and do not start again with each frame.
        EXPECT_EQ(r.media.dwPacketIndex, i);
        EXPECT_EQ(r.dwPlaybackValue2, 4u);  // the command index
        EXPECT_EQ(r.dwPlaybackValue4, 6u);  // records, end record included
        if (i + 1 < packets.size()) {
            EXPECT_EQ(packets[i].iType, 6);
        }
    }
    // Packet 4 is the 1000-byte frame. The empty frame before it sends nothing but keeps its
    // place, so the index is 3 and the time 3 * 40000.
    EXPECT_EQ(packets[4].record.dwPlaybackValue1, 3u);  // frame index
    EXPECT_EQ(packets[4].record.media.qwTimestamp, 120000u);
    EXPECT_EQ(h.m_pAgent->GetState(), PLAYBACK_STATE_STOPPED);
    EXPECT_EQ(h.m_relay.CountPoolStates()[BPS_AVAIL], h.m_iFreePackets);

    const auto messages = h.m_relay.DistributedMessages();
    // Only the one explicit call has announced the set; starting the playback adds no second
    // message.
    ASSERT_EQ(messages.size(), 1u);
    const SMonitorMessage& m = messages[0].message;
    EXPECT_EQ(messages[0].iRoute, 4);
    EXPECT_EQ(m.m_eType, MonitorMessagePlaybackInitialization);
    EXPECT_EQ(messages[0].attached, "CONTAINER-HEADER");  // unscrambled
    // The length of the text CONTAINER-HEADER.
    EXPECT_EQ(m.m_iDataSize, 16);
    EXPECT_EQ(m.m_llSize, 6);
    EXPECT_EQ(m.m_iIndex, 3);
    EXPECT_EQ(m.m_monitorsChain, L"5,9");
    EXPECT_EQ(m.m_mediaFileExtension, L".H264");
    EXPECT_EQ(m.m_startingTime, L"2026/05/17 10:20:30");
    EXPECT_EQ(m.m_iStorageHostType, 2);
    EXPECT_EQ(m.m_videoChannelParameters.Index, 0);
    EXPECT_EQ(m.m_videoChannelParameters.Width, 160);
    EXPECT_EQ(m.m_videoChannelParameters.FrameRate, 25);
}

TEST(PlaybackToMonitor, TheThreeSendOutcomesOfTheRelayCore)
{
    struct SCase {
        const wchar_t* chain;
        bool bMonitor;
    } cases[] = {{L"1", false}, {L"5,9", true}, {L"6,9", false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.chain)));
        CPlaybackHarness h;
        // Replaces the harness's chain before Init, so each case opens the set with its own route.
        h.m_pAgent->SetMonitorsChain(c.chain);
        WriteSet(h.Folder(), L"t", EvenFrames({1500, 10}));
        ASSERT_TRUE(h.Init(L"t"));
        ASSERT_TRUE(h.m_pAgent->Start(1, true));
        // Taken or not, every packet counts as sent and the next follows.
        ASSERT_TRUE(h.RunUntil([&] { return h.m_pAgent->GetState() == PLAYBACK_STATE_STOPPED; }));
        h.RunUntil([] { return false; }, 50);
        // The second character tells the two kinds of chain apart: a comma means two monitors, the
        // end of the string one. 1500 bytes make two packets and 10 bytes a third.
        EXPECT_EQ(h.m_relay.CountCalls("SendPlaybackPacket chain=" + std::to_string(c.chain[1] ? 2 : 1) + " kind=3"),
                  3);
        // Three data packets and the end packet arrive. The end packet is not of kind 3, so it is
        // missing from the count above.
        EXPECT_EQ(h.Received().size(), c.bMonitor ? 4u : 0u);
        // Packets nobody took must also go back to the pool.
        EXPECT_EQ(h.m_relay.CountPoolStates()[BPS_AVAIL], h.m_iFreePackets);
    }
}

TEST(PlaybackToMonitor, ABusyMonitorIsAskedAgainAfterATenthOfASecond)
{
    CPlaybackHarness h;
    WriteSet(h.Folder(), L"t", EvenFrames({10}));
    ASSERT_TRUE(h.Init(L"t"));
    h.m_relay.SetAnswer("IsMonitorAvailableForPlayback", false);
    ASSERT_TRUE(h.m_pAgent->Start(1, true));
    // Three questions show that the agent keeps asking and does not give up after the first
    // refusal.
    h.RunUntil([&] { return h.m_relay.CountCalls("IsMonitorAvailableForPlayback count=2 first=5") >= 3; });
    EXPECT_TRUE(h.Received().empty());
    EXPECT_NE(CPlaybackHarness::Status(h.m_relay.SendingScheduler()).find("try to send playback packet: 0.100"),
              std::string::npos);
    h.m_relay.SetAnswer("IsMonitorAvailableForPlayback", true);
    ASSERT_TRUE(h.RunUntil([&] { return h.Ended(); }));
    // The frame that waited must arrive once and whole, neither dropped nor repeated by the
    // retries.
    EXPECT_EQ(h.Frames(), std::vector<std::string>{EvenFrames({10})[0].bytes});
}

// The recording grows while it plays: records and frames arrive late or in
// pieces, and every frame still arrives whole.
TEST(PlaybackGrowingSet, PlaysOnAsTheSetGrowsAndRetriesEverySecond)
{
    CPlaybackHarness h;
    const std::vector<SSetFrame> frames = EvenFrames({400, 2200, 30, 900});
    SSetOptions o;
    // Without an end record the agent has to expect more frames and may not finish at the last
    // record.
    o.bEnd = false;
    std::vector<SSetFrame> first(frames.begin(), frames.begin() + 2);
    WriteSet(h.Folder(), L"g", first, o);
    ASSERT_TRUE(h.Init(L"g"));
    ASSERT_TRUE(h.m_pAgent->Start(1, true));
    const std::wstring index = h.Folder() + L"/g.mif";
    const std::wstring data = h.Folder() + L"/g.H264";
    // Two frames are written, but only frame 0 comes out: frame 1 is held back until a record
    // follows it.
    ASSERT_TRUE(h.RunUntil([&] { return h.Frames().size() == 1; }));
    // No record after frame 1: the read waits a second and asks again.
    h.RunUntil([] { return false; }, 30);
    EXPECT_NE(CPlaybackHarness::Status(h.m_relay.StorageSchedulerOrNull()).find("re-read next frame (1): 1.000"),
              std::string::npos);
    EXPECT_EQ(h.Frames().size(), 1u);

    CFileAccess indexFile;
    CFileAccess dataFile;
    ASSERT_TRUE(indexFile.Open(index, FILE_ACCESS_OPEN_EXISTING, true));
    ASSERT_TRUE(dataFile.Open(data, FILE_ACCESS_OPEN_EXISTING, true));
    // Taken before anything is appended, so this is where the bytes of frame 2 will begin.
    uint64_t qwOffset = static_cast<uint64_t>(dataFile.GetSize());
    auto append = [](CFileAccess& file, const std::string& bytes) {
        // A failure here returns from the lambda only, and the test goes on.
        ASSERT_TRUE(file.WriteAt(file.GetSize(), static_cast<int>(bytes.size()), bytes.data()));
    };
    // Record 2 in two writes, a read in between.
    const std::string record2 = IndexRecordBytes(2, 1, frames[2].time, qwOffset, 30);
    // A record cut off after 11 bytes has to be treated as not there yet.
    append(indexFile, record2.substr(0, 11));
    // Reads are retried after one second, so the clock has to move that far before the agent looks
    // again.
    h.m_relay.Clock().Advance(1000000);
    h.RunUntil([] { return false; }, 20);
    EXPECT_EQ(h.Frames().size(), 1u);
    append(indexFile, record2.substr(11));
    h.m_relay.Clock().Advance(1000000);
    // The completed record 2 is what lets frame 1 go out.
    ASSERT_TRUE(h.RunUntil([&] { return h.Frames().size() == 2; }, 200));
    append(indexFile, IndexRecordBytes(2, 1, frames[3].time, qwOffset + 30, 900));
    h.m_relay.Clock().Advance(1000000);
    h.RunUntil([] { return false; }, 20);
    EXPECT_EQ(h.Frames().size(), 2u);  // frame 2's data lags its record
    // Ten of the 30 bytes are not enough: part of a frame must not be sent.
    append(dataFile, frames[2].bytes.substr(0, 10));
    h.m_relay.Clock().Advance(1000000);
    h.RunUntil([] { return false; }, 20);
    EXPECT_EQ(h.Frames().size(), 2u);
    append(dataFile, frames[2].bytes.substr(10) + frames[3].bytes);
    // The end record points just past the data: frames 2 and 3 take 30 + 900 = 930 bytes from
    // qwOffset.
    append(indexFile, IndexRecordBytes(2, MEDIA_INDEX_KIND_END, frames[3].time, qwOffset + 930, 0));
    ASSERT_TRUE(h.RunUntil([&] { return h.Ended(); }, 2000));
    std::vector<std::string> expected;
    for (const SSetFrame& f : frames)
        expected.push_back(f.bytes);
    EXPECT_EQ(h.Frames(), expected);
}

TEST(PlaybackGrowingSet, AnIndexClaimingMoreThanTheDataHoldsIsReadAgainNotAllocated)
{
    // One claim lies far beyond the file; the other, 100 MiB, is one the file is made large enough
    // to hold.
    for (const uint64_t qwClaim : {uint64_t(1) << 40, uint64_t(100) << 20}) {
        SCOPED_TRACE(qwClaim);
        CPlaybackHarness h;
        SSetOptions o;
        o.bEnd = false;
        WriteSet(h.Folder(), L"g", EvenFrames({10}), o);
        CFileAccess index;
        ASSERT_TRUE(index.Open(h.Folder() + L"/g.mif", FILE_ACCESS_OPEN_EXISTING, true));
        // The claim is in the offset of this second record, which says that the data reaches as
        // far as qwClaim, while the file holds ten bytes.
        const std::string bogus = IndexRecordBytes(2, 1, 40000, qwClaim, 0);
        ASSERT_TRUE(index.WriteAt(index.GetSize(), static_cast<int>(bogus.size()), bogus.data()));
        if (qwClaim < (uint64_t(1) << 30)) {
            // The data is there (sparse), but one frame may not be that large.
            CFileAccess data;
            ASSERT_TRUE(data.Open(h.Folder() + L"/g.H264", FILE_ACCESS_OPEN_EXISTING, true));
            ASSERT_TRUE(data.SetSize(static_cast<int64_t>(qwClaim) + 1));
        }
        ASSERT_TRUE(h.Init(L"g"));
        ASSERT_TRUE(h.m_pAgent->Start(1, true));
        h.RunUntil([] { return false; }, 40);
        // The agent must treat the claim like data that has not arrived, waiting a second and
        // reading again. Not even the real first frame goes out.
        EXPECT_NE(CPlaybackHarness::Status(h.m_relay.StorageSchedulerOrNull()).find("re-read next frame (3): 1.000"),
                  std::string::npos);
        EXPECT_TRUE(h.Frames().empty());
    }
}

TEST(PlaybackSearch, TheFirstFrameAfterANewPositionCarriesItsOwnTime)
{
    CPlaybackHarness h;
    WriteSet(h.Folder(), L"p", EvenFrames({10, 10, 10, 10, 10}));
    ASSERT_TRUE(h.Init(L"p"));
    // Positions count from 0, so of the five frames only 3 and 4 are left, followed by the end
    // packet: three packets in all.
    ASSERT_TRUE(h.m_pAgent->SetPosition(2, 3, true));
    ASSERT_TRUE(h.m_pAgent->Start(2, false));
    ASSERT_TRUE(h.RunUntil([&] { return h.Ended(); }));
    const std::vector<SReceivedPacket> packets = h.Received();
    ASSERT_EQ(packets.size(), 3u);
    // 3 * 40000: the time comes from the frame's own record, not from where playback stood before
    // the move.
    EXPECT_EQ(packets[0].record.media.qwTimestamp, 120000u);
    EXPECT_EQ(packets[0].record.dwPlaybackValue1, 3u);
    // Packet numbers start at 0 with the playback, whatever frame it begins with.
    EXPECT_EQ(packets[0].record.media.dwPacketIndex, 0u);
    EXPECT_EQ(packets[1].record.media.qwTimestamp, 160000u);
    EXPECT_EQ(packets[0].payload, EvenFrames({10, 10, 10, 10, 10})[3].bytes);
}

TEST(PlaybackSearch, FindTimeTakesTheRecordOfTheTime)
{
    struct SCase {
        const char* szName;
        std::vector<uint64_t> times;  // seconds
        int32_t iSeconds;
        bool bFound;
        int32_t iRecord;
    } cases[] = {
        {"several records in one second", {0, 0, 0, 0}, 0, true, 0},
        {"several records in one second, s 1", {0, 0, 0, 0}, 1, false, 0},
        {"one record", {0}, 3, true, 0},
        {"two records, s 1", {0, 2}, 1, true, 0},
        {"two records, s 2", {0, 2}, 2, true, 1},
        {"evenly timed, mid-set", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, true, 5},
        {"evenly timed, late", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 8, true, 8},
        {"beyond the length", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, false, 0},
        {"s 0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, true, 0},
        {"negative", {0, 1, 2}, -1, false, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CPlaybackHarness h;
        std::vector<SSetFrame> frames;
        // All times are shifted by three seconds, so the search has to count from the first record
        // and not from zero.
        for (uint64_t t : c.times)
            frames.push_back({MEDIA_INDEX_KIND_VIDEO, 3000000 + t * 1000000, "x"});
        SSetOptions o;
        o.bEnd = false;
        WriteSet(h.Folder(), L"s", frames, o);
        ASSERT_TRUE(h.Init(L"s"));
        // Starts the search away from record 0 where the set has a second record, so finding
        // record 0 needs a real move. With one record 1 % 1 gives 0, the only valid position.
        ASSERT_TRUE(h.m_pAgent->SetPosition(1, 1 % static_cast<int32_t>(c.times.size()), false));
        EXPECT_EQ(h.m_pAgent->FindTime(c.iSeconds), c.bFound);
        // After a failed search the position is left unchecked.
        if (c.bFound) {
            EXPECT_EQ(h.m_pAgent->GetFrameIndex(), c.iRecord);
        }
    }
}

TEST(PlaybackSearch, NextMediaFileIsTheEarliestLaterSetOfTheSameDeviceAndChannels)
{
    CPlaybackHarness h;
    struct SSet {
        const wchar_t* name;
        const wchar_t* start;
        int32_t iDevice;
        int32_t iVideo;
    } sets[] = {
        {L"10_00_00_0007_1", L"2026/05/17 10:00:00", 7, 0},  // playing
        {L"09_00_00_0007_1", L"2026/05/17 09:00:00", 7, 0},  // earlier
        {L"10_30_00_0008_1", L"2026/05/17 10:30:00", 8, 0},  // other device
        {L"10_20_00_0007_2", L"2026/05/17 10:20:00", 7, 1},  // other channel
        {L"11_00_00_0007_1", L"2026/05/17 11:00:00", 7, 0},
        {L"10_40_00_0007_1", L"2026/05/17 10:40:00", 7, 0},  // the next one
    };
    for (const SSet& s : sets) {
        SSetOptions o;
        o.startingTime = s.start;
        o.iDevice = s.iDevice;
        o.iVideoIndex = s.iVideo;
        WriteSet(h.Folder(), s.name, EvenFrames({5, 5}), o);
    }
    ASSERT_TRUE(h.Init(L"10_00_00_0007_1"));
    ASSERT_TRUE(h.m_pAgent->PlayNextMediaFile(6));
    EXPECT_EQ(h.m_pAgent->GetName(), L"10_40_00_0007_1");
    EXPECT_EQ(h.m_pAgent->GetState(), PLAYBACK_STATE_PLAYING);
    // Nothing here asks for an announcement, so the message comes from PlayNextMediaFile itself.
    ASSERT_EQ(h.m_relay.DistributedMessages().size(), 1u);
    EXPECT_EQ(h.m_relay.DistributedMessages()[0].message.m_name, L"10_40_00_0007_1");
    // The search goes on from the set now playing: after 10:40 comes 11:00, and after that nothing
    // is left.
    ASSERT_TRUE(h.m_pAgent->PlayNextMediaFile(7));
    EXPECT_EQ(h.m_pAgent->GetName(), L"11_00_00_0007_1");
    EXPECT_FALSE(h.m_pAgent->PlayNextMediaFile(8));
}

TEST(PlaybackOpening, RecordingsThatCannotBePlayedAreRefused)
{
    struct SCase {
        const char* szName;
        std::function<void(SSetOptions&)> change;
        std::wstring chain;
        std::wstring name;
    } cases[] = {
        {"no chain", [](SSetOptions&) {}, L"0,x", L"t"},
        {"scrambled without a key here", [](SSetOptions& o) { o.key = "k"; }, L"5,9", L"t"},
        {"no bitrate", [](SSetOptions& o) { o.iVideoBitrate = 0; }, L"5,9", L"t"},
        {"extension out of the folder", [](SSetOptions& o) { o.extension = L"/../../x"; }, L"5,9", L"t"},
        {"name out of the folder", [](SSetOptions&) {}, L"5,9", L"../t"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CPlaybackHarness h;
        SSetOptions o;
        // The options have to be changed before the set is written, as they decide what goes into
        // its files.
        c.change(o);
        WriteSet(h.Folder(), L"t", EvenFrames({5}), o);
        h.m_pAgent->SetMonitorsChain(c.chain);
        EXPECT_FALSE(h.m_pAgent->Init(L"d", h.Folder(), c.name));
    }
    // Two int32 bitrates whose sum only fits in 64 bits play.
    CPlaybackHarness h;
    SSetOptions o;
    // The sum is 4294967294, over the int32 limit of 2147483647; added in 32 bits it would turn
    // negative and could be taken for a missing bitrate.
    o.iVideoBitrate = 2147483647;
    o.iAudioBitrate = 2147483647;
    WriteSet(h.Folder(), L"t", EvenFrames({5}), o);
    EXPECT_TRUE(h.Init(L"t"));
}

// Only the files a set holds are opened, so a set without a codec header or
// with a legacy index opens without an error logged; a header file that is
// there is the header sent.
TEST(PlaybackOpening, ASetOpensByTheFilesItHoldsWithoutErrorsLogged)
{
    struct SCase {
        const char* szName;
        bool bLegacy;
        std::string header;  // a codec header file when not empty
    } cases[] = {
        {"index with times, no header file", false, ""},
        {"legacy index, no header file", true, ""},
        {"header file", false, "codec-header"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CCapturingLogger log(LOG_LEVEL_STATUS);
        // Installed before the harness is built, so messages logged while the set opens are
        // captured as well.
        CGlobalLoggerScope scope(&log);
        CPlaybackHarness h;
        SSetOptions o;
        o.bLegacy = c.bLegacy;
        WriteSet(h.Folder(), L"t", EvenFrames({5, 6}), o);
        if (!c.header.empty())
            WriteBytes(h.Folder() + L"/t" + kCodecHeaderExtension, c.header);
        ASSERT_TRUE(h.Init(L"t"));
        h.m_pAgent->SendPlaybackInitialization();
        const auto messages = h.m_relay.DistributedMessages();
        ASSERT_EQ(messages.size(), 1u);
        // Without a header file the message still goes out, with nothing attached.
        EXPECT_EQ(messages.front().attached, c.header);
        // Comparing with an empty list prints the logged errors when the check fails, which a
        // count would not.
        EXPECT_EQ(log.MessagesFrom(LOG_LEVEL_ERROR), std::vector<std::string>{});
    }
}

}  // namespace
