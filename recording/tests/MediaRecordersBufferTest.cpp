/*
 * Audio packets for one recorded device go through the collection's recording buffer, and a task
 * on the storage scheduler later drains them into files. Feed puts packets in and queues the
 * drain, Run lets the schedulers work, and the tests then compare the bytes still buffered, the
 * log texts and the blocks in the index files. They cover resizing, overflow, damaged contents,
 * the size of a drain step and release with tasks still queued. Index files are closed before
 * their blocks are counted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/io/SafeStreamBuffer.h"
#include "recording/tests/CollectionTestSupport.h"
#include "recording/tests/WriterTestSupport.h"

namespace {

constexpr int32_t kBufferDev = 3;
// A buffered packet takes this header plus its payload, so 56 + 320 = 376 bytes at the default
// size.
constexpr int kRecord = static_cast<int>(sizeof(SMediaPacket));

// Lines holding the text, with its ">" as it stands or escaped.
int CountText(CCapturingXMLLogger& logger, std::string text)
{
    // Counted before the replacement below changes the text, which is why the parameter is a copy.
    // The first ">" alone is escaped, which suffices for texts with one arrow.
    const int n = logger.Count(text);
    const size_t at = text.find('>');
    return at == std::string::npos ? n : n + logger.Count(text.replace(at, 1, "&gt;"));
}

// Blocks of every set the collection wrote, per index file.
std::vector<size_t> BlocksPerSet(CCollectionHarness& h)
{
    // One entry per index file, so a set without audio would show up as 0 and an unexpected split
    // as an extra entry.
    std::vector<size_t> out;
    for (const std::string& index : h.Files(".mif")) {
        std::vector<SMediaIndexRecord> records = ReadIndexRecords(std::wstring(index.begin(), index.end()));
        size_t n = 0;
        for (const SMediaIndexRecord& r : records)
            n += r.kind == MEDIA_INDEX_KIND_AUDIO ? 1 : 0;
        out.push_back(n);
    }
    return out;
}

struct SBufferedHarness : CCollectionHarness {
    explicit SBufferedHarness(int iSize, bool bRegister = true) : CCollectionHarness(bRegister)
    {
        // The constructor leaves a manual recording of audio channel 0 running, so fed packets
        // have a recorder. It uses EXPECT because the ASSERT macros return from the function and
        // cannot be used in a constructor.
        AddDevice(kBufferDev, kAudioOnly);
        EXPECT_TRUE(C().SetBufferSize(iSize));
        EXPECT_GT(Set(kBufferDev, -1, 0, RecordingReasonManual), 0);
    }
    void Feed(int iCount, int iSize = 320)
    {
        for (int i = 0; i < iCount; ++i, ++m_iSerial)
            C().HandleMediaPacket(AudioPacket(kBufferDev, 0, m_iSerial, 1'000'000 + m_iSerial * 20'000ULL, iSize));
    }
    int Used() { return C().GetRecordingBuffer()->GetUsedSize(); }
    // Raw bytes into the buffer, as a damaged writer would leave them.
    void Plant(const void* pData, int iLength)
    {
        // A failed ASSERT here leaves Plant but not the calling test, which goes on with whatever
        // the buffer holds.
        CSafeStreamBuffer* pBuffer = C().GetRecordingBuffer();
        void* pBlock = pBuffer->AllocateBlock(iLength);
        ASSERT_NE(pBlock, nullptr);
        std::memcpy(pBlock, pData, static_cast<size_t>(iLength));
        ASSERT_TRUE(pBuffer->CommitWriteBlockAll(pBlock, iLength));
    }
    // Runs on across calls of Feed, so serials and times keep rising by 1 and 20 ms, even over
    // packets that did not fit.
    uint32_t m_iSerial = 0;
};

TEST(MediaRecordersBuffer, SizeZeroKeepsABufferThatHoldsData)
{
    SBufferedHarness h(64 * 1024);
    h.Feed(3);
    // The three packets wait for the drain, and dropping the buffer now would lose them. The call
    // is refused until Run has emptied it, after which size 0 removes the buffer and can be
    // repeated.
    EXPECT_FALSE(h.C().SetBufferSize(0));
    ASSERT_NE(h.C().GetRecordingBuffer(), nullptr);
    EXPECT_EQ(h.Used(), 3 * (kRecord + 320));
    EXPECT_FALSE(h.C().SetBufferSize(-1));
    h.Run();
    EXPECT_TRUE(h.C().SetBufferSize(0));
    EXPECT_EQ(h.C().GetRecordingBuffer(), nullptr);
    EXPECT_TRUE(h.C().SetBufferSize(0));
    // Unbuffered now: packets are written at once.
    h.Feed(2);
    h.C().CloseAllIndexFiles(true);
    // Three packets went through the buffer and two straight to the file, yet they share one set.
    EXPECT_EQ(BlocksPerSet(h), std::vector<size_t>{5});
    EXPECT_EQ(sizeof(SMediaPacket), 56u);
}

TEST(MediaRecordersBuffer, AFullBufferLogsOnceUntilAPacketIsBufferedAgain)
{
    // Room for exactly three packets, 1128 bytes. Of eight fed, five find no space, but they
    // produce a single log line.
    SBufferedHarness h(3 * (kRecord + 320));
    h.Feed(8);
    const std::string text = "Cannot buffer media packet for recording";
    EXPECT_EQ(h.m_logger.Count(text), 1);
    EXPECT_EQ(h.C().GetUnbufferedPacketCount(), 5u);
    h.Run();
    h.Feed(8);
    // The first packet after the drain fits and arms the message again, so the next overflow adds
    // one line and another five to the count. Three packets from each round reach the file, six in
    // all.
    EXPECT_EQ(h.m_logger.Count(text), 2);
    EXPECT_EQ(h.C().GetUnbufferedPacketCount(), 10u);
    h.Run();
    h.C().CloseAllIndexFiles(true);
    EXPECT_EQ(BlocksPerSet(h), std::vector<size_t>{6});
    // A packet of a channel no recorder takes is not buffered.
    h.C().HandleMediaPacket(AudioPacket(kBufferDev, 1, 0, 0, 320));
    EXPECT_EQ(h.Used(), 0);
}

TEST(MediaRecordersBuffer, DamagedRecordsResetTheBufferWithTheirTexts)
{
    struct SCase {
        const char* text;
        // A claim of 0 gets the same text as a negative one, so a record must carry at least one
        // byte of payload.
        int payloadClaim;  // the record's length field
        int payloadPresent;
        bool bReset;
    };
    const SCase cases[] = {
        {"Negative media packet data length -> Reset buffer", -4, 0, true},
        {"Negative media packet data length -> Reset buffer", 0, 0, true},
        {"Available read size for recording media packet too small -> Reset buffer", 100000, 10, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.payloadClaim);
        SBufferedHarness h(64 * 1024);
        std::vector<uint8_t> bytes(static_cast<size_t>(kRecord + c.payloadPresent), 0x11);
        // A valid header for the recorded channel, in which just the length and the pointer are
        // then spoilt, so the length is what the drain trips over.
        SMediaPacket record = AudioPacket(kBufferDev, 0, 0, 0, 0);
        record.iPayloadLength = c.payloadClaim;
        record.pPayload = nullptr;
        std::memcpy(bytes.data(), &record, sizeof(record));
        // Planted ahead of the good packet so that the drain meets it first. The reset discards
        // the good packet too, hence the check for no index file.
        h.Plant(bytes.data(), static_cast<int>(bytes.size()));
        h.Feed(1);  // queues the drain
        h.Run();
        EXPECT_EQ(CountText(h.m_logger, c.text), 1);
        EXPECT_EQ(h.Used(), 0);
        EXPECT_TRUE(h.Files(".mif").empty());
    }
    // A readable remainder shorter than a record stays for later.
    SBufferedHarness h(64 * 1024);
    // The whole packet is taken out first, then 20 bytes remain. That is less than the 56 of a
    // header, so they are kept and logged instead of causing a reset.
    h.Feed(1);
    const uint8_t junk[20] = {};
    h.Plant(junk, sizeof(junk));
    h.Run();
    EXPECT_EQ(h.m_logger.Count("Cannot extract media packet from recording buffer"), 1);
    EXPECT_EQ(h.Used(), 20);
}

// A task of the test behind the drain on the storage scheduler: it notes
// the bytes left after each drain run.
struct SDrainProbe {
    CSafeStreamBuffer* pBuffer;
    std::vector<int> used;
    static void Run(IScheduler*, uintptr_t key1, uintptr_t, bool* pbReschedule)
    {
        // The scheduler passes plain integers, so the probe's address travels in key1 and the
        // probe must outlive its task.
        auto* p = reinterpret_cast<SDrainProbe*>(key1);
        // The probe asks to run again while bytes remain, and the cap of ten samples ends the test
        // even if the drain stops making progress.
        p->used.push_back(p->pBuffer->GetUsedSize());
        *pbReschedule = p->used.back() > 0 && p->used.size() < 10;
    }
};

TEST(MediaRecordersBuffer, DrainRunsWriteTenPacketsAndABurstReachesTheFilesWhole)
{
    SBufferedHarness h(64 * 1024);
    h.Feed(35);
    SDrainProbe probe{h.C().GetRecordingBuffer(), {}};
    // Queued after Feed has queued the drain, so in each round the probe runs behind it. From 35
    // packets it sees 25, 15, 5 and then 0 left.
    h.m_relay.StorageSchedulerOrNull()->Schedule(0, "probe", nullptr, &SDrainProbe::Run, nullptr,
                                                 reinterpret_cast<uintptr_t>(&probe), 0);
    h.Run();
    const int block = kRecord + 320;
    EXPECT_EQ(probe.used, (std::vector<int>{25 * block, 15 * block, 5 * block, 0}));
    h.C().CloseAllIndexFiles(true);
    EXPECT_EQ(BlocksPerSet(h), std::vector<size_t>{35});
    // One call served the whole burst: the later runs came from the drain rescheduling itself, not
    // from new tasks per packet.
    EXPECT_EQ(h.m_relay.CountCalls("Schedule storage file media packet"), 1);
}

TEST(MediaRecordersBuffer, ReleaseWithAStopAndADrainPendingThenTheLastRelease)
{
    auto pHarness = std::make_unique<SBufferedHarness>(64 * 1024, false);
    SBufferedHarness& h = *pHarness;
    h.Feed(4);
    // The channel is disabled: the event task queues an immediate stop.
    SCaptureDeviceEvent event;
    event.m_eType = CaptureDeviceEventAudioChannelEnabled;
    event.m_iDeviceID = kBufferDev;
    event.m_iIndex = 0;
    h.C().HandleDeviceEvent(event);
    // Polling just the sending scheduler runs the event task and leaves the stop and the drain
    // pending on the storage scheduler.
    h.m_relay.SendingScheduler()->Poll();
    EXPECT_EQ(h.m_relay.CountCalls("Schedule storage stop recording"), 1);
    EXPECT_EQ(h.m_relay.CountCalls("Schedule storage file media packet"), 1);
    h.C().ReleaseAllResources();
    h.m_pCollection->Release();  // the last reference: no pending entry holds one
    h.m_pCollection = nullptr;
    // The collection has given back its references to the relay although two tasks are still
    // queued. Running them afterwards must neither touch the released collection nor write a file.
    EXPECT_EQ(h.m_relay.GetRefCount(), 0);
    h.Run();
    EXPECT_EQ(h.m_relay.StorageSchedulerOrNull()->GetQueueLength(), 0);
    EXPECT_TRUE(h.Files(".mif").empty());
}

}  // namespace
