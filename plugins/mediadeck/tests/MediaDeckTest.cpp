/*
 * Drives a CMediaDeck through writes, pauses, resets and stops, and checks what its decode thread
 * reads. CRecordingDeck overrides the two read hooks to log blocks and packets under one mutex,
 * and its gates can hold the decode thread inside a hook, so a test can act at a known moment.
 * SPlayerUnderTest owns the player and its logger for one test. The Interop tests write a
 * generated H.264 file in random pieces, with ffprobe's packet sizes as the reference in those
 * that check packets; the last test expects the process to exit when Stop can't end the thread.
 */
#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern "C" {
#include <libavcodec/packet.h>
}

#include "plugins/mediadeck/MediaDeck.h"
#include "plugins/mediadeck/tests/MediaDeckTestSupport.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// A player that keeps what its decode thread reads: the blocks, and the
// packets with the number of stream headers (timestamp 0) read before them.
// Gates can hold the thread at a block or a packet.
class CRecordingDeck : public CMediaDeck {
public:
    // The defaulted comparison lets a test check a whole list of blocks at once.
    struct SBlock {
        int64_t llTimestamp;
        int iSize;
        bool operator==(const SBlock&) const = default;
    };
    std::vector<SBlock> Blocks()
    {
        // A copy is returned, because the decode thread may append to the list as soon as the lock
        // is released.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    // The sizes of the packets read after the n-th stream header.
    std::vector<int> PacketSizes(int iHeaders = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> sizes;
        // Packets carry the header count at the time they were read, so 0 picks those read before
        // a header and 2 those read after the second one.
        for (const auto& [iSession, iSize] : m_packets)
            if (iSession == iHeaders)
                sizes.push_back(iSize);
        return sizes;
    }
    bool WaitForPackets(size_t count, int iHeaders = 0, int iSeconds = 60)
    {
        // The list mixes packets of several headers, so the matching ones are counted afresh at
        // each check.
        return WaitUntil(m_mutex, m_changed, [&] {
            size_t n = 0;
            for (const auto& packet : m_packets)
                n += packet.first == iHeaders ? 1 : 0;
            return n >= count;
        }, iSeconds);
    }
    bool WaitForBlocks(size_t count)
    {
        return WaitUntil(m_mutex, m_changed, [&] { return m_blocks.size() >= count; });
    }
    // Gates hold the thread when it has taken a block (not yet given back)
    // or read a packet; one pass lets it by a closed gate once.
    enum EGate { kBlockGate = 0, kPacketGate = 1 };
    void CloseGate(EGate gate)
    {
        // No notification is needed, as closing a gate can't end a wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gates[gate].bClosed = true;
    }
    void OpenGate(EGate gate)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Passes that were not used stay in the gate and count again if it is closed later.
        m_gates[gate].bClosed = false;
        m_changed.notify_all();
    }
    void PassOne(EGate gate)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Passes add up, so one given before the thread arrives is not lost.
        ++m_gates[gate].iPasses;
        m_changed.notify_all();
    }
    // Waits until the thread has come to the packet gate with its n-th packet.
    bool WaitAtPacketGate(int iArrivals = 1)
    {
        return WaitUntil(m_mutex, m_changed, [&] { return m_iArrivals >= iArrivals; });
    }

protected:
    // Runs on the decode thread. The block is recorded and announced before the gate is tried, so
    // a test waiting for this block sees it while the thread is still held here.
    void HandleBlockRead(int64_t llTimestamp, int iSize) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_blocks.push_back({llTimestamp, iSize});
        // Timestamp 0 marks a stream header. Packets recorded from here on carry the raised count,
        // which separates the data before and after a buffer reset.
        if (llTimestamp == 0)
            ++m_iHeaders;
        m_changed.notify_all();
        Pass(lock, kBlockGate);
    }
    void HandlePacketRead(const AVPacket* pPacket) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Only the size is kept, so nothing here depends on the packet's data after the hook
        // returns.
        m_packets.emplace_back(m_iHeaders, pPacket->size);
        // Arrivals are counted before the gate is tried, so a waiter learns of a packet even when
        // the thread is then held.
        ++m_iArrivals;
        m_changed.notify_all();
        Pass(lock, kPacketGate);
    }

private:
    struct SGate {
        bool bClosed = false;
        int iPasses = 0;
    };
    // Called with the lock held. The wait releases it while the thread is blocked, otherwise no
    // test could open the gate or read the lists. With a closed gate and one pass, the first
    // arrival goes by and leaves 0 passes, and the next one blocks.
    void Pass(std::unique_lock<std::mutex>& lock, EGate gate)
    {
        SGate& g = m_gates[gate];
        m_changed.wait(lock, [&] { return !g.bClosed || g.iPasses > 0; });
        // An open gate uses up no pass.
        if (g.bClosed)
            --g.iPasses;
    }

    // Guards the lists, the counters and the gates, which the test and the decode thread share.
    std::mutex m_mutex;
    // Serves both directions: the decode thread announces new entries with it, and the test wakes
    // a held thread with it. Waiters of both kinds share it, hence notify_all.
    std::condition_variable m_changed;
    std::vector<SBlock> m_blocks;
    // The header count when the packet was read, then the packet's size.
    std::vector<std::pair<int, int>> m_packets;
    int m_iHeaders = 0;
    SGate m_gates[2];
    int m_iArrivals = 0;
};

// The test's reference to a new recording player and a logger it uses.
struct SPlayerUnderTest {
    // Takes one reference to each object, which the destructor gives back. The level goes to the
    // logger, and tests that check messages ask Texts for the same level.
    SPlayerUnderTest(int iLoggerLevel = 0) : pPlayer(new AutoDeleteThreadObjectImpl<CRecordingDeck>())
    {
        pPlayer->AddRef();
        pLogger = new AutoDeleteThreadObjectImpl<CMediaDeckTestLogger>(iLoggerLevel);
        pLogger->AddRef();
        pPlayer->SetLogger(pLogger);
    }
    // Stop comes first so that the decode thread has ended before the logger is detached and both
    // references go. A test that closes a gate must let the thread by before this runs, because
    // Stop waits for it.
    ~SPlayerUnderTest()
    {
        pPlayer->Stop();
        pPlayer->SetLogger(nullptr);
        pPlayer->Release();
        pLogger->Release();
    }
    // The logger takes nothing below its level.
    std::vector<std::string> Texts(int iLevel) { return pLogger->MessagesFrom(iLevel); }
    CRecordingDeck* pPlayer;
    CMediaDeckTestLogger* pLogger;
};

// Gives the first line without its newline. A file that can't be opened gives an empty string,
// which covers a thread that ends between the directory listing and the read.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

// Linux lists each thread of the process as a directory under /proc/self/task, with its name in
// the comm file. The kernel keeps 15 characters of a name, so longer names would not match. The
// result is also 0 when the directory can't be opened.
int CountThreadsNamed(const std::string& name)
{
    int iCount = 0;
    if (DIR* pTasks = opendir("/proc/self/task")) {
        while (const dirent* pEntry = readdir(pTasks)) {
            if (pEntry->d_name[0] != '.' && ReadText(std::string("/proc/self/task/") + pEntry->d_name + "/comm") == name)
                ++iCount;
        }
        closedir(pTasks);
    }
    return iCount;
}

// A joined thread may stay in the list a moment after the join.
bool NoThreadNamed(const std::string& name)
{
    // 5000 tries with 2 ms of sleep give the list at least 10 seconds to settle.
    for (int i = 0; i < 5000; ++i) {
        if (CountThreadsNamed(name) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Writes the bytes as blocks of seeded random sizes with rising timestamps,
// waiting while the buffer is full. The number of blocks.
size_t WriteInRandomBlocks(CMediaDeck* pPlayer, const uint8_t* pData, size_t size, unsigned seed, int64_t llFirstTimestamp = 1)
{
    // Timestamps start at 1 by default because CRecordingDeck counts a block with timestamp 0 as a
    // stream header. The fixed seed repeats the same requested sizes on every run.
    size_t blocks = 0;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> blockSize(1, 4000);
    int64_t llTimestamp = llFirstTimestamp;
    for (size_t offset = 0; offset < size;) {
        const int iSize = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSize(random)), size - offset));
        int iTries = 0;
        // A refused block is tried again with the same bytes and timestamp, so the stream has no
        // gaps as long as the reader makes room. Without a running reader a full buffer uses up
        // the tries, and the check below fails.
        while (!pPlayer->Write(pData + offset, iSize, llTimestamp) && ++iTries < 100000)
            std::this_thread::yield();
        EXPECT_LT(iTries, 100000);
        offset += static_cast<size_t>(iSize);
        llTimestamp += 40000;
        ++blocks;
    }
    return blocks;
}

// Forces ffprobe's h264 demuxer and returns one size per packet in file order. A failed run gives
// an empty list, so callers check the length before comparing.
std::vector<int> ProbePacketSizes(const std::string& path)
{
    const SToolResult result =
        RunTool("ffprobe -v error -f h264 -show_entries packet=size -of csv=p=0 '" + path + "'", "");
    std::vector<int> sizes;
    if (result.exitCode != 0)
        return sizes;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            sizes.push_back(std::stoi(line));
    return sizes;
}

}  // namespace

TEST(MediaDeckPlayer, WritesOfEverySizeAreTakenOrRefusedWithTheirMessage)
{
    struct SCase {
        int iSize;
        bool bTaken;
        bool bLogged;
    };
    // A block takes 16 bytes more than its data: 1048560 + 16 is 1048576, exactly 1 MiB, and fills
    // the buffer, while one byte more no longer fits. Sizes of 0 and below are refused without a
    // message.
    const SCase cases[] = {{0, false, false}, {-1, false, false}, {1048560, true, false}, {1048561, false, true}};
    const std::vector<uint8_t> data(1048561, 0x5A);
    for (const SCase& c : cases) {
        // Each case gets a new player, as the largest block leaves no room for another.
        SPlayerUnderTest player(2);
        EXPECT_DOUBLE_EQ(player.pPlayer->GetBufferFreeShare(), 1.0);
        EXPECT_EQ(player.pPlayer->Write(data.data(), c.iSize, 7), c.bTaken) << c.iSize;
        const std::vector<std::string> texts = player.Texts(2);
        if (c.bLogged) {
            ASSERT_EQ(texts.size(), 1u) << c.iSize;
            EXPECT_EQ(texts[0], "MDK: Failed to allocate block of size " + std::to_string(c.iSize) + " bytes");
        } else {
            EXPECT_TRUE(texts.empty()) << c.iSize;
        }
        EXPECT_EQ(player.pPlayer->GetQueuedBytes(), c.bTaken ? c.iSize + 16 : 0) << c.iSize;
        if (c.bTaken) {
            EXPECT_DOUBLE_EQ(player.pPlayer->GetBufferFreeShare(), 0.0);
        }
    }
}

TEST(MediaDeckPlayer, SettingsAreStoredAsTheyAreGiven)
{
    SPlayerUnderTest player(3);
    int iWidth = 0;
    int iHeight = 0;
    player.pPlayer->GetVideoSize(&iWidth, &iHeight);
    // The size reads -1 by -1 as long as no stream has been opened.
    EXPECT_EQ(iWidth, -1);
    EXPECT_EQ(iHeight, -1);
    EXPECT_EQ(player.pPlayer->GetInputMode(), 1);
    // Rotation is kept as whole quarter turns: 270 gives 3, 45 is cut to 0, and -90 stays -1
    // instead of becoming 3.
    for (const auto& [iDegrees, iQuarters] : {std::pair{90, 1}, {180, 2}, {270, 3}, {-90, -1}, {45, 0}}) {
        player.pPlayer->SetRotation(iDegrees);
        EXPECT_EQ(player.pPlayer->GetRotation(), iQuarters) << iDegrees;
    }
    player.pPlayer->SetInputFormat(nullptr, "H264");
    // The name is stored in lower case, which is also why the message further down shows
    // "nosuchformat".
    EXPECT_EQ(player.pPlayer->GetInputFormatName(), "h264");

    player.pPlayer->SetInputFormat(nullptr, "NoSuchFormat");
    EXPECT_FALSE(player.pPlayer->Start());
    EXPECT_EQ(player.pPlayer->GetStatus(), CMediaDeck::STATUS_STOPPED);
    EXPECT_EQ(player.Texts(3), std::vector<std::string>{"No input format object found for \"nosuchformat\""});
    // Stopping a player that never started succeeds.
    EXPECT_TRUE(player.pPlayer->Stop());
}

TEST(MediaDeckPlayer, BlocksWrittenWhileStoppedComeBeforeTheStreamHeader)
{
    SPlayerUnderTest player;
    const std::vector<uint8_t> bytes(300, 0);
    ASSERT_TRUE(player.pPlayer->Write(bytes.data(), 100, 100));
    ASSERT_TRUE(player.pPlayer->Write(bytes.data(), 200, 200));
    // The header is set last and is read last, with timestamp 0, after the two blocks written
    // earlier.
    ASSERT_TRUE(player.pPlayer->SetStreamHeader(bytes.data(), 300));
    player.pPlayer->SetInputFormat(nullptr, "h264");
    ASSERT_TRUE(player.pPlayer->Start());
    // Without this wait, Stop could end the thread before it had read all three blocks.
    ASSERT_TRUE(player.pPlayer->WaitForBlocks(3));
    EXPECT_TRUE(player.pPlayer->Stop());
    EXPECT_EQ(player.pPlayer->Blocks(), (std::vector<CRecordingDeck::SBlock>{{100, 100}, {200, 200}, {0, 300}}));
}

TEST(MediaDeckPlayer, WritesWhilePausedAreRefusedWithTheMessageEachTime)
{
    SPlayerUnderTest player(2);
    player.pPlayer->SetInputFormat(nullptr, "h264");
    ASSERT_TRUE(player.pPlayer->Start());
    ASSERT_TRUE(player.pPlayer->Pause());
    // A second Pause succeeds too and changes nothing a single Resume can't undo.
    EXPECT_TRUE(player.pPlayer->Pause());
    EXPECT_TRUE(player.pPlayer->Start()) << "a paused player counts as started";
    const uint8_t data[64] = {};
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(player.pPlayer->Write(data, 64, i + 1));
    // A paused player refuses with the same message as a full buffer, so the text alone doesn't
    // tell the two apart.
    EXPECT_EQ(player.Texts(2), std::vector<std::string>(3, "MDK: Failed to allocate block of size 64 bytes"));
    player.pPlayer->Resume();
    EXPECT_TRUE(player.pPlayer->Write(data, 64, 4));
    EXPECT_TRUE(player.pPlayer->Stop());
    EXPECT_EQ(player.pPlayer->GetStatus(), CMediaDeck::STATUS_STOPPED);
}

// Stop finds a thread that has only just been started, and waits for it.
TEST(MediaDeckPlayer, StopRightAfterStartLeavesNoThreadBehind)
{
    // Repeated because the outcome depends on how far the new thread has come when Stop is called.
    for (int i = 0; i < 20; ++i) {
        SPlayerUnderTest player;
        player.pPlayer->SetInputFormat(nullptr, "h264");
        ASSERT_TRUE(player.pPlayer->Start());
        // Every other one is paused first, the buffer frozen under the thread.
        if (i % 2 == 1) {
            EXPECT_TRUE(player.pPlayer->Pause());
        }
        EXPECT_TRUE(player.pPlayer->Stop());
        EXPECT_EQ(player.pPlayer->GetStatus(), CMediaDeck::STATUS_STOPPED);
    }
    // Checked after the loop, when all twenty players are gone, so a thread still listed under
    // this name was left behind.
    EXPECT_TRUE(NoThreadNamed("MediaDeck"));
}

TEST(Interop_ffprobe, TheDecodeThreadReadsThePacketsFfprobeFinds)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 60)) << h264.Error();
    const std::vector<int> expected = ProbePacketSizes(h264.Path());
    ASSERT_GT(expected.size(), 10u);

    SPlayerUnderTest player;
    player.pPlayer->SetInputFormat(nullptr, "H264");
    ASSERT_TRUE(player.pPlayer->Start());
    WriteInRandomBlocks(player.pPlayer, h264.Bytes().data(), h264.Bytes().size(), 1974);
    // A raw H.264 stream doesn't state where a frame ends; the parser finds out from what follows.
    // The end of the stream is what completes the last packet.
    player.pPlayer->EndOfStream();
    ASSERT_TRUE(player.pPlayer->WaitForPackets(expected.size()));
    EXPECT_TRUE(player.pPlayer->Stop());
    // The random block borders must leave no trace: the sizes match those found in the unbroken
    // file.
    EXPECT_EQ(player.pPlayer->PacketSizes(), expected);
}

TEST(Interop_ffprobe, ResetBufferWhilePlayingStartsAgainFromTheStreamHeader)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CMediaFixture h264;
    // Long enough for the demuxer's look at the stream to end in the first half.
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 300)) << h264.Error();
    const std::vector<int> expected = ProbePacketSizes(h264.Path());
    ASSERT_GT(expected.size(), 10u);
    // The header is the first frame with its parameter sets.
    const std::vector<uint8_t> header = h264.FrameBytes(0);
    // Without parameter sets in the header, decoding could not begin again from it after the
    // reset.
    ASSERT_TRUE(h264.Frames()[0].bParameterSets);
    const uint8_t* pRest = h264.Bytes().data() + header.size();
    const size_t restSize = h264.Bytes().size() - header.size();

    SPlayerUnderTest player;
    player.pPlayer->SetInputFormat(nullptr, "h264");
    ASSERT_TRUE(player.pPlayer->SetStreamHeader(header.data(), static_cast<int>(header.size())));
    ASSERT_TRUE(player.pPlayer->Start());
    WriteInRandomBlocks(player.pPlayer, pRest, restSize / 2, 7);
    // Three packets after the first header prove that the demuxer is past its look at the stream
    // and in the middle of reading when the reset comes.
    ASSERT_TRUE(player.pPlayer->WaitForPackets(3, 1));

    EXPECT_TRUE(player.pPlayer->ResetBuffer());
    EXPECT_EQ(player.pPlayer->GetStatus(), CMediaDeck::STATUS_PLAYING);
    // All of the rest is written again from its start, so the repeated header plus this data
    // equals the complete file.
    WriteInRandomBlocks(player.pPlayer, pRest, restSize, 8);
    player.pPlayer->EndOfStream();
    // The header has now been read twice, so packets that follow the reset are filed under 2.
    ASSERT_TRUE(player.pPlayer->WaitForPackets(expected.size(), 2));
    EXPECT_TRUE(player.pPlayer->Stop());
    EXPECT_EQ(player.pPlayer->PacketSizes(2), expected);
}

// A block taken just before a pause and used up while paused is given back
// after the resume, once.
TEST(Interop_ffprobe, PausesBetweenPacketsLoseAndRepeatNothing)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 60)) << h264.Error();
    const std::vector<int> expected = ProbePacketSizes(h264.Path());
    ASSERT_GT(expected.size(), 20u);

    SPlayerUnderTest player;
    player.pPlayer->SetInputFormat(nullptr, "h264");
    // Everything is written before the start, so the file must fit into the buffer as a whole.
    // That also keeps writes out of the pauses below, where they would be refused.
    const size_t blocks = WriteInRandomBlocks(player.pPlayer, h264.Bytes().data(), h264.Bytes().size(), 11);
    player.pPlayer->EndOfStream();
    // Closed before Start, so that even the first block is held.
    player.pPlayer->CloseGate(CRecordingDeck::kBlockGate);
    ASSERT_TRUE(player.pPlayer->Start());
    for (size_t i = 1; i <= blocks; ++i) {
        ASSERT_TRUE(player.pPlayer->WaitForBlocks(i));
        // The thread has taken block i and stands at the gate, so the pause falls while that block
        // is still out.
        ASSERT_TRUE(player.pPlayer->Pause());
        // The thread copies the block and gives it back into the frozen
        // buffer; how far it gets before the resume varies, and each way
        // must hold.
        player.pPlayer->PassOne(CRecordingDeck::kBlockGate);
        // The delay runs through 5, 10, 15 and 0 ms, so some resumes come before the thread is
        // done with the block and some after.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
        player.pPlayer->Resume();
    }
    player.pPlayer->OpenGate(CRecordingDeck::kBlockGate);
    ASSERT_TRUE(player.pPlayer->WaitForPackets(expected.size()));
    EXPECT_TRUE(player.pPlayer->Stop());
    // A block lost or read twice would change the sizes or the number of packets.
    EXPECT_EQ(player.pPlayer->PacketSizes(), expected);
}

TEST(Interop_ffmpeg, AWriteDuringStopIsRefused)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 10)) << h264.Error();

    SPlayerUnderTest player(2);
    player.pPlayer->SetInputFormat(nullptr, "h264");
    // Closed before Start, so the thread can't get past its first packet, and Stop stays in its
    // waiting state for as long as the test needs.
    player.pPlayer->CloseGate(CRecordingDeck::kPacketGate);
    ASSERT_TRUE(player.pPlayer->Start());
    WriteInRandomBlocks(player.pPlayer, h264.Bytes().data(), h264.Bytes().size(), 3);
    player.pPlayer->EndOfStream();
    // The decode thread waits at its first packet while Stop waits for it.
    ASSERT_TRUE(player.pPlayer->WaitAtPacketGate());
    // Stop blocks until the decode thread ends, so it runs on its own thread while this one looks
    // at the status.
    std::thread stopper([&] { EXPECT_TRUE(player.pPlayer->Stop()); });
    // The count only bounds the wait; the check below reports a status that never came.
    for (int i = 0; i < 600000000 && player.pPlayer->GetStatus() != CMediaDeck::STATUS_STOPPING; ++i)
        std::this_thread::yield();
    ASSERT_EQ(player.pPlayer->GetStatus(), CMediaDeck::STATUS_STOPPING);
    const uint8_t data[16] = {};
    EXPECT_FALSE(player.pPlayer->Write(data, 16, 1));
    EXPECT_TRUE(player.Texts(2).empty()) << "refused for the stop, not for room";
    // The gate has to open within the five seconds Stop allows, or the process would exit.
    player.pPlayer->OpenGate(CRecordingDeck::kPacketGate);
    stopper.join();
    EXPECT_EQ(player.pPlayer->GetStatus(), CMediaDeck::STATUS_STOPPED);
}

TEST(Labeled_crash, ADecodeThreadThatDoesNotEndWithinFiveSecondsOfStopIsFatal)
{
    // In this style the child process runs the test binary anew instead of going on from a bare
    // fork, which matters for a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The closed gate holds the thread at its first block, and the wait for that block makes sure
    // it is there before Stop begins. The child must exit with code 1, and its error output must
    // match the pattern, where the digits stand for the thread's number.
    EXPECT_EXIT(
        {
            SPlayerUnderTest player;
            player.pPlayer->SetInputFormat(nullptr, "h264");
            player.pPlayer->CloseGate(CRecordingDeck::kBlockGate);
            const uint8_t data[64] = {};
            player.pPlayer->Write(data, 64, 1);
            player.pPlayer->Start();
            player.pPlayer->WaitForBlocks(1);
            player.pPlayer->Stop();
        },
        testing::ExitedWithCode(1), "Thread wait timeout\\.\r\nThread [0-9]+");
}
