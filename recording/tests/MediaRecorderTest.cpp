/*
 * Packets made by hand go through one CMediaRecorder, and the files it leaves on disk are then
 * read back to judge the result. A harness built on a fake relay holds the settings, which the
 * tests change before Make creates the recorder. HandleMediaPacket opens a set of files on demand
 * and reports bytes, zero or a failure. CloseFiles comes before the index and description files
 * are checked, except where a failed write has already closed the set. The tests cover where one
 * set ends and the next begins, failed opens and writes, queries about open files, and the
 * description text.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>

#include "recording/tests/RecorderTestSupport.h"
#include "streams/MediaStreamKey.h"

namespace {

constexpr uint32_t kKey = MEDIA_FLAG_KEY_FRAME;
// A frame with both bits is a split point once a recorder has seen such a frame; a plain key frame
// then no longer starts a new set.
constexpr uint32_t kSplit = MEDIA_FLAG_CODEC_CONFIG | MEDIA_FLAG_KEY_FRAME;

struct SFeed {
    // 1 is video and 2 is audio; the number also picks the serial counter in the table test.
    int kind;
    // Microseconds: a step of 1'000'000 moves the feed on by one second.
    uint64_t time;
    uint32_t flags;
    int size;
};

// Video frames of n bytes, one a second (or at the step), keys where asked.
std::vector<SFeed> VideoFrames(int iCount, int iSize, uint64_t qwStep, const std::vector<int>& splitFrames,
                               uint32_t dwOtherFlags = kKey)
{
    std::vector<SFeed> feed;
    for (int i = 0; i < iCount; ++i) {
        const bool bSplit = std::find(splitFrames.begin(), splitFrames.end(), i) != splitFrames.end();
        // Listed frames get both marks. The others get dwOtherFlags, so the default makes them key
        // frames and passing 0 makes them frames at which no set can begin.
        feed.push_back({1, 1'000'000 + static_cast<uint64_t>(i) * qwStep, bSplit ? kSplit : dwOtherFlags, iSize});
    }
    return feed;
}

struct SSplitRow {
    const char* name;
    int64_t llSize;
    // Zero here or in llSize leaves that limit out of play, as the rows for the close request and
    // the image size use zero for both.
    int32_t iSeconds;
    bool bAudio;
    // Packets are handed over in this order, so rows that mix audio and video must list them
    // interleaved.
    std::vector<SFeed> feed;
    // Before the packet of this index: the collection's or the status's
    // request for a new set.
    int iActionAt;
    // May change the harness's status as well as the recorder, hence both arguments. It is null in
    // rows whose iActionAt is -1.
    std::function<void(CRecorderHarness&, CMediaRecorder&)> action;
    // Per set: video and audio blocks.
    std::vector<std::pair<int, int>> expected;
};

std::vector<SSplitRow> SplitRows()
{
    std::vector<SSplitRow> rows;
    // Ten frames of 1000 bytes reach the limit of 10'000, so the eleventh opens the second set and
    // the twenty-first the third, which leaves five frames for the last.
    rows.push_back({"no split marks: the first packet past the limit", 10'000, 0, false,
                    VideoFrames(25, 1000, 40'000, {}), -1, nullptr, {{10, 0}, {10, 0}, {5, 0}}});
    // One marked frame, then audio and unmarked video that fill the limit
    // many times over.
    std::vector<SFeed> waiting = {{1, 1'000'000, kSplit, 1000}};
    // Odd rounds add a video frame, giving 15 unmarked ones plus the marked first one, beside 30
    // audio packets. That is 16 * 1000 + 30 * 500 = 31'000 bytes in one set against a limit of
    // 5'000, because no marked frame comes by to end it.
    for (int i = 0; i < 30; ++i) {
        const uint64_t qwTime = 1'000'000 + static_cast<uint64_t>(i) * 20'000;
        waiting.push_back({2, qwTime, 0, 500});
        if (i % 2 == 1)
            waiting.push_back({1, qwTime, kKey, 1000});
    }
    // This marked frame at last ends the first set, and the audio packet after it follows into the
    // new one, hence {1, 1}.
    waiting.push_back({1, 1'600'000, kSplit, 1000});
    waiting.push_back({2, 1'600'000, 0, 500});
    rows.push_back({"after a 0x10 packet only the next 0x10 video packet splits", 5'000, 0, true, waiting, -1, nullptr,
                    {{16, 30}, {1, 1}}});
    // Frame 60 is exactly 60 seconds after frame 0 and still belongs to the first set; the elapsed
    // time has to exceed the limit, so frame 61 starts the second. Frames 0 to 60 make 61, and 9
    // of the 70 remain.
    rows.push_back({"60 seconds: the first split point 61 whole seconds on", 0, 60, false,
                    VideoFrames(70, 100, 1'000'000, {}), -1, nullptr, {{61, 0}, {9, 0}}});
    // The limit is reached after three frames, but frames 3 and 4 carry no mark and stay in the
    // old set. The split waits for frame 5, and the same happens again at 10 and 15.
    rows.push_back({"size threshold waits for the key frame", 3'000, 0, false,
                    VideoFrames(20, 1000, 40'000, {0, 5, 10, 15}, 0), -1, nullptr, {{5, 0}, {5, 0}, {5, 0}, {5, 0}}});
    // The request arrives before frame 3 and does not cut the set there: frames 3 to 5 are still
    // written to it, and marked frame 6 opens the next.
    rows.push_back({"close request", 0, 0, false, VideoFrames(10, 1000, 40'000, {0, 6}, 0), 3,
                    [](CRecorderHarness&, CMediaRecorder& r) { r.RequestClose(); }, {{6, 0}, {4, 0}}});
    rows.push_back({"image size change in the status", 0, 0, false, VideoFrames(10, 1000, 40'000, {0, 6}, 0), 3,
                    [](CRecorderHarness& h, CMediaRecorder& r) {
                        CCaptureDeviceStatus status = h.m_status;
                        status.VideoChannels[0].BroadcastEncoder.Width = 320;
                        status.VideoChannels[0].BroadcastEncoder.Height = 240;
                        // The relay and the recorder get the same status, so both know the new
                        // size when the second set is opened at frame 6. The table test then looks
                        // for the width 320 in that set's description.
                        h.m_relay.SetDeviceStatus(kRecordedDevice, status);
                        r.HandleDeviceStatusUpdate(status);
                    },
                    {{6, 0}, {4, 0}}});
    return rows;
}

TEST(MediaRecorder, SplitsAtSplitPointsByTable)
{
    for (const SSplitRow& row : SplitRows()) {
        SCOPED_TRACE(row.name);
        // Declared before the harness so that it is destroyed after it, since the harness is built
        // on a reference to it. A fresh pair per row keeps sets of one row out of the next.
        CFakeRelayRecording relay;
        CRecorderHarness h(relay);
        h.m_settings.FileSizeSplitThreshold = row.llSize;
        h.m_settings.FileTimeSplitThreshold = row.iSeconds;
        h.m_settings.AudioVideoFileFormat = RecordingFormatAVI;
        // The arguments are the video and the audio channel, with -1 for none.
        CMediaRecorder& recorder = h.Make(0, row.bAudio ? 0 : -1);
        // Indexed by kind, so video and audio number their packets separately; slot 0 stays unused
        // because kinds start at 1.
        uint32_t dwSerial[3] = {0, 0, 0};
        for (size_t i = 0; i < row.feed.size(); ++i) {
            // The comparison is signed because iActionAt is -1 in rows without an action, which no
            // index matches.
            if (static_cast<int>(i) == row.iActionAt)
                row.action(h, recorder);
            const SFeed& f = row.feed[i];
            EXPECT_GE(recorder.HandleMediaPacket(MakePacket(f.kind, dwSerial[f.kind]++, f.time, f.flags, f.size)), 0)
                << "packet " << i;
        }
        // Ends the last set, so that its files can be counted like those closed by a split.
        recorder.CloseFiles();
        const std::vector<std::string> sets = h.Sets();
        ASSERT_EQ(sets.size(), row.expected.size());
        for (size_t s = 0; s < sets.size(); ++s) {
            int iVideo = 0;
            int iAudio = 0;
            for (const SMediaIndexRecord& r : CRecorderHarness::Blocks(sets[s]))
                ++(r.kind == MEDIA_INDEX_KIND_VIDEO ? iVideo : iAudio);
            EXPECT_EQ(std::make_pair(iVideo, iAudio), row.expected[s]) << sets[s];
        }
        // The row is picked by the word "image" in its name, so renaming that row would silently
        // drop this check.
        if (row.iActionAt >= 0 && row.action != nullptr && std::string(row.name).find("image") != std::string::npos) {
            // The path is widened character by character, which holds for plain ASCII paths.
            const std::vector<uint8_t> second = ReadWholeFile(std::wstring(sets[1].begin(), sets[1].end()) + L".mfd");
            EXPECT_NE(std::string(second.begin(), second.end()).find("cvn:Width=\"320\""), std::string::npos);
        }
    }
}

// Fragments of one frame: the writer gets 0x10 from the first, 0x08 from
// all, and the index record carries both.
TEST(MediaRecorder, FrameGetsTheMarksOfAllItsFragments)
{
    CFakeRelayRecording relay;
    CRecorderHarness h(relay);
    CMediaRecorder& recorder = h.Make(0, -1);
    SMediaPacket first = MakePacket(1, 0, 1'000'000, MEDIA_FLAG_CODEC_CONFIG | kKey, 600);
    // MakePacket sets both fragment marks, which means a whole frame in one packet. Clearing one
    // mark on each packet turns the pair into the start and the end of a single frame.
    first.dwFlags &= ~MEDIA_FLAG_LAST_FRAGMENT;
    SMediaPacket last = MakePacket(1, 1, 1'000'000, kKey, 400);
    last.dwFlags &= ~MEDIA_FLAG_FIRST_FRAGMENT;
    // Zero means the fragment was taken but the frame is not complete; the next call reports the
    // whole frame, 600 + 400 = 1000 bytes.
    EXPECT_EQ(recorder.HandleMediaPacket(first), 0);
    EXPECT_EQ(recorder.HandleMediaPacket(last), 1000);
    recorder.CloseFiles();
    const std::vector<SMediaIndexRecord> blocks = CRecorderHarness::Blocks(h.Sets().at(0));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, 1000u);
    EXPECT_EQ(blocks[0].flags, 3u);
}

// Shows whether a failed open is tried again, since an attempt asks for the local time.
std::atomic<int> g_iTimeCalls{0};
void InvalidLocalTime(SDateTime& now)
{
    ++g_iTimeCalls;
    // A well-formed date that the recorder must still refuse as a start time.
    now = SDateTime{1999, 1, 1, 0, 0, 0};
}

TEST(MediaRecorder, EveryOpenFailureSetsCreateFailedAndIsNotRetried)
{
    struct SCase {
        const char* name;
        std::function<void(CRecorderHarness&)> before;
        // Device 99 is not known to the relay, which is enough to make the open fail.
        int32_t iDevice;
        bool bBadTime;
    } cases[] = {
        {"invalid local time", nullptr, kRecordedDevice, true},
        {"unknown device", nullptr, 99, false},
        {"empty root", [](CRecorderHarness& h) { h.m_settings.RootDirectory.clear(); }, kRecordedDevice, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeRelayRecording relay;
        CRecorderHarness h(relay);
        if (c.before)
            c.before(h);
        CMediaRecorder& recorder = h.Make(0, -1, c.iDevice);
        if (c.bBadTime)
            recorder.SetLocalTimeSource(&InvalidLocalTime);
        SMediaPacket packet = MakePacket(1, 0, 1'000'000, kKey, 100);
        // The packet must name the recorder's own device; otherwise it would be passed over as
        // foreign and the open would not be attempted.
        packet.dwDeviceID = static_cast<uint32_t>(c.iDevice);
        g_iTimeCalls = 0;
        // The first packet triggers the open and reports its failure with -1. The second finds the
        // create-failed state and returns 0, so the clock count stays at 1.
        EXPECT_EQ(recorder.HandleMediaPacket(packet), -1);
        EXPECT_TRUE(recorder.IsCreateFailed());
        packet.dwPacketIndex = 1;
        EXPECT_EQ(recorder.HandleMediaPacket(packet), 0);
        if (c.bBadTime) {
            EXPECT_EQ(g_iTimeCalls.load(), 1);
        }
        EXPECT_TRUE(h.Sets().empty());
    }
}

// A file size limit makes the data file's writes fail part way.
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // Going over the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write call fails with an error that the recorder can handle.
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit next = m_old;
        // Lowering just the soft limit lets the destructor raise it again without privileges. The
        // limit holds for the whole process, so the object should live no longer than the writes
        // under test.
        next.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &next);
    }
    ~CFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    struct rlimit m_old {};
    sighandler_t m_oldHandler;
};

TEST(MediaRecorder, WriteErrorClosesTheSetAndTheNextOpensASecondName)
{
    CFakeRelayRecording relay;
    CRecorderHarness h(relay);
    CMediaRecorder& recorder = h.Make(0, -1);
    int iResult = 0;
    uint32_t dwSerial = 0;
    {
        // Six frames of 3000 bytes fit below 20'000 and a seventh does not, which is why at least
        // 18'000 bytes are expected in the data file. The inner scope lifts the limit before any
        // further file is written.
        CFileSizeLimit limit(20'000);
        // The increment also runs after the failing packet, so dwSerial ends as the next unused
        // number and the later packet continues the series.
        for (; dwSerial < 100 && iResult >= 0; ++dwSerial)
            iResult = recorder.HandleMediaPacket(MakePacket(1, dwSerial, 1'000'000 + dwSerial * 40'000ULL, kKey, 3000));
    }
    EXPECT_EQ(iResult, -1);
    EXPECT_GT(dwSerial, 3u);
    const std::vector<std::string> before = h.Sets();
    ASSERT_EQ(before.size(), 1u);
    const std::wstring first(before[0].begin(), before[0].end());
    const std::vector<uint8_t> data = ReadWholeFile(first + L".JPEG");
    EXPECT_GE(data.size(), 18'000u);
    EXPECT_GT(recorder.HandleMediaPacket(MakePacket(1, dwSerial, 1'000'000 + dwSerial * 40'000ULL, kKey, 3000)), 0);
    const std::vector<std::string> after = h.Sets();
    ASSERT_EQ(after.size(), 2u);
    // The second set would get the same name as the first, so it takes the suffix "_2". The
    // comparison that follows proves that the first data file was not reopened or overwritten.
    EXPECT_EQ(after[1], before[0] + "_2");
    EXPECT_EQ(ReadWholeFile(first + L".JPEG"), data);
    // The index of the set that failed is still readable and lists the frames written before the
    // error.
    EXPECT_FALSE(CRecorderHarness::Blocks(before[0]).empty());
    recorder.Close();
}

TEST(MediaRecorder, ChannelAndOpenFileQueries)
{
    CFakeRelayRecording relay;
    CRecorderHarness h(relay);
    CMediaRecorder& recorder = h.Make(0, 0);
    // The key is device, media kind and channel index, and a difference in any one of them makes
    // the answer false.
    EXPECT_TRUE(recorder.IsRecordingChannel({kRecordedDevice, 1, 0}));
    EXPECT_TRUE(recorder.IsRecordingChannel({kRecordedDevice, 2, 0}));
    EXPECT_FALSE(recorder.IsRecordingChannel({kRecordedDevice, 1, 1}));
    EXPECT_FALSE(recorder.IsRecordingChannel({8, 1, 0}));
    EXPECT_FALSE(recorder.IsRecordingChannel({kRecordedDevice, 13, 0}));
    // Another channel of the device changes nothing.
    SMediaPacket other = MakePacket(1, 0, 1'000'000, kKey, 100);
    other.dwChannelIndex = 1;
    EXPECT_EQ(recorder.HandleMediaPacket(other), 0);
    EXPECT_TRUE(h.Sets().empty());
    EXPECT_FALSE(recorder.IsWritingFile(L"2026/05 May/17", L"10_20_30_0007_1.flv"));

    ASSERT_GT(recorder.HandleMediaPacket(MakePacket(2, 0, 1'000'000, 0, 800)), 0);
    // Folders match regardless of letter case and of the slash used.
    EXPECT_TRUE(recorder.IsWritingFile(L"2026\\05 may\\17", L"10_20_30_0007_1.flv"));
    EXPECT_TRUE(recorder.IsWritingFile(L"2026/05 May/17", L"10_20_30_0007_1.mif"));
    // The description file does not count as being written, though it does belong to the open set,
    // as IsFileOfOpenSet shows below.
    EXPECT_FALSE(recorder.IsWritingFile(L"2026/05 May/17", L"10_20_30_0007_1.mfd"));
    EXPECT_FALSE(recorder.IsWritingFile(L"2026/05 May/18", L"10_20_30_0007_1.flv"));
    const std::wstring folder = h.Root() + L"/2026/05 May/17/";
    EXPECT_TRUE(recorder.IsFileOfOpenSet(folder + L"10_20_30_0007_1.mfd"));
    EXPECT_TRUE(recorder.IsFileOfOpenSet(h.Root() + L"//2026/05 May/17/10_20_30_0007_1.flv"));
    // This name begins with the open set's full base name, so comparing prefixes would wrongly
    // accept it.
    EXPECT_FALSE(recorder.IsFileOfOpenSet(folder + L"10_20_30_0007_1_2.mfd"));
    char state[256];
    const int n = recorder.FormatState(state, sizeof(state));
    const std::string line = "Recorder dev=7 vid=0 aud=0 online=0 create-failed=0 rec1=1 closef=0\r\n";
    EXPECT_EQ(std::string(state, state + line.size()), line);
    // The first line is 69 characters long, so a result above 70 means that more text follows it.
    EXPECT_GT(n, 70);
    recorder.CloseFiles();
    EXPECT_FALSE(recorder.IsWritingFile(L"2026/05 May/17", L"10_20_30_0007_1.flv"));
    EXPECT_FALSE(recorder.IsFileOfOpenSet(folder + L"10_20_30_0007_1.mfd"));
}

TEST(MediaRecorder, DescriptionListsTheSet)
{
    CFakeRelayRecording relay;
    CRecorderHarness h(relay);
    // Set before Make, so that the recorder has encryption on when it opens the set.
    h.m_settings.Encryption.Enable = true;
    h.m_settings.Encryption.Key = L"k";
    CMediaRecorder& recorder = h.Make(-1, 0);
    ASSERT_GT(recorder.HandleMediaPacket(MakePacket(2, 0, 1'000'000, 0, 800)), 0);
    recorder.CloseFiles();
    const std::vector<std::string> sets = h.Sets();
    ASSERT_EQ(sets.size(), 1u);
    // The last 15 characters hold the start time 10:20:30, then device 7 padded to four digits,
    // then 1.
    EXPECT_EQ(sets[0].substr(sets[0].size() - 15), "10_20_30_0007_1");
    const std::vector<uint8_t> bytes = ReadWholeFile(std::wstring(sets[0].begin(), sets[0].end()) + L".mfd");
    const std::string text(bytes.begin(), bytes.end());
    // The parts are searched for independently, so their order in the description is not checked.
    for (const char* szPart : {"<cvn:MediaFileExtension>.WAV</cvn:MediaFileExtension>",
                               "<cvn:DeviceID>7</cvn:DeviceID>",
                               "<cvn:StartingTime>2026/05/17 10:20:30</cvn:StartingTime>", "cvn:LocalDevice=\"False\"",
                               "<cvn:Encryption cvn:Enable=\"True\"", "<cvn:SampleRate>8000</cvn:SampleRate>",
                               "<cvn:MediaFileType>Audio File</cvn:MediaFileType>"})
        EXPECT_NE(text.find(szPart), std::string::npos) << szPart << "\n" << text;
    EXPECT_EQ(text.find("cvn:VideoChannel"), std::string::npos);
}

}  // namespace
