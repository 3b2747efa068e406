/*
 * Records H.264 fixture frames with a CMediaRecorder, exports the result as a section or as a
 * merged file, and checks it twice: against the source's index and bytes, and through ffprobe.
 * SRecordedVideo ties the relay and the harness together; Prepare must run before Record, so that
 * the channel is already H.264 when the recorder is made. The section test covers FLV and raw
 * output of a single set, the merge test several FLV sets joined into one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "recording/MediaRecorder.h"
#include "recording/RecordingExports.h"
#include "recording/tests/ExportTestSupport.h"
#include "recording/tests/InteropFfprobeFixture.h"
#include "recording/tests/RecorderTestSupport.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"

namespace {

// Video sets of device 7 recorded from the H.264 fixture (0x10 on the
// frames that carry parameter sets), each with a known start and duration.
struct SRecordedVideo {
    void Prepare(const CMediaFixture& video)
    {
        m_relay.Feed(1, CodecH264, video);
        // The harness registers the channel as JPEG, so the codec is changed here and the status
        // handed to the relay a second time.
        m_harness.m_status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = CodecH264;
        m_relay.SetDeviceStatus(kRecordedDevice, m_harness.m_status);
    }
    // The base paths of the sets, in recording order.
    std::vector<std::string> Record(const CMediaFixture& video, int32_t iFormat, int64_t llSplitBytes)
    {
        m_harness.m_settings.VideoFileFormat = iFormat;
        m_harness.m_settings.FileSizeSplitThreshold = llSplitBytes;
        // Channel 0 is the video channel; -1 leaves audio out, so the sets hold video alone.
        CMediaRecorder& recorder = m_harness.Make(0, -1);
        SMediaCutOptions options;
        options.dwDeviceID = kRecordedDevice;
        options.qwFirstTime = 3'000'000'000ULL;
        options.bMarkParameterSets = true;
        for (const SMediaPacket& p : video.CutIntoPackets(options))
            EXPECT_GE(recorder.HandleMediaPacket(p), 0);
        // The files are closed before the sets are listed, stamped and exported, so that this
        // happens on finished files.
        recorder.CloseFiles();
        const std::vector<std::string> sets = m_harness.Sets();
        // With the fixed local time the sets all start in the same second; stamping them in
        // recording order gives them starts that differ.
        StampSetsInOrder(sets, 60);
        return sets;
    }

    CCodecHeaderRelay m_relay;
    CRecorderHarness m_harness{m_relay};
};

// Counts the probed packets of video streams. A packet whose stream index is negative or beyond
// the stream list is skipped, which also keeps the lookup in range.
int CountVideo(const SProbe& probe)
{
    int n = 0;
    for (const SProbedPacket& p : probe.packets)
        if (p.stream >= 0 && static_cast<size_t>(p.stream) < probe.streams.size() &&
            probe.streams[static_cast<size_t>(p.stream)].type == "video")
            ++n;
    return n;
}

TEST_F(Interop_ffprobe, SectionOfRecordedFlvAndRawPlaysFromTheWaitedFrame)
{
    CMediaFixture video;
    ASSERT_TRUE(MakeVideo(video, 100));
    // Both formats must give the same 26 frames; they differ in the container header, in the tag
    // times and in how ffprobe has to open the file.
    for (const int32_t iFormat : {RecordingFormatFLV, RecordingFormatRaw}) {
        SCOPED_TRACE(iFormat);
        SRecordedVideo recorded;
        recorded.Prepare(video);
        // A threshold of 0 keeps the whole recording in one set, as the next assertion requires.
        const std::vector<std::string> sets = recorded.Record(video, iFormat, 0);
        ASSERT_EQ(sets.size(), 1u);
        const std::wstring extension = iFormat == RecordingFormatFLV ? L".flv" : L".H264";

        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandCloneMediaSection;
        command.m_iSourceDeviceID = kRecordedDevice;
        command.m_timeText = L"2026/05/17 10:20:31";
        command.m_iVideoChannel = 0;
        command.m_iTime = 1;
        SMonitorMessage message;
        ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, recorded.m_harness.m_config, message));
        ASSERT_EQ(message.m_eType, MonitorMessageNewMediaSection);
        EXPECT_EQ(message.m_name, L"Section_10_20_31_0007_1");
        EXPECT_EQ(message.m_mediaFileExtension, extension);

        const std::wstring source(sets[0].begin(), sets[0].end());
        // The message gives the directory relative to the storage root, so the root is put in
        // front of it.
        const std::wstring section = recorded.m_harness.Root() + L"/" + message.m_directory + L"/" + message.m_name;
        const std::vector<SMediaIndexRecord> sourceIndex = IndexOf(source);
        const std::vector<SMediaIndexRecord> records = IndexOf(section);
        const std::vector<uint8_t> sourceData = ReadWholeFile(source + extension);
        const std::vector<uint8_t> data = ReadWholeFile(section + extension);
        ASSERT_FALSE(records.empty());
        // FLV brings its container header along; raw H.264 has none.
        EXPECT_EQ(records[0].offset, sourceIndex[0].offset);
        EXPECT_EQ(sourceIndex[0].offset != 0, iFormat == RecordingFormatFLV);
        // The bytes before the first record are the container header, which must match the source
        // byte for byte; for raw H.264 both ranges are empty.
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(records[0].offset)),
                  std::vector<uint8_t>(sourceData.begin(),
                                       sourceData.begin() + static_cast<std::ptrdiff_t>(sourceIndex[0].offset)));
        // The search lands inside the second second; the next key frame with
        // its parameter sets is frame 50, and one second takes 26 frames.
        // An FLV tag's own time restarts at 0 with the section; the rest of
        // the tag is the source's.
        std::vector<uint8_t> expected = BlockBytes(sourceData, sourceIndex[50]);
        if (iFormat == RecordingFormatFLV) {
            // Bytes 4 to 7 of an FLV tag hold its timestamp, with the highest byte last. Clearing
            // them in the source copy leaves the remaining bytes to be compared unchanged.
            ASSERT_GE(expected.size(), 8u);
            std::fill(expected.begin() + 4, expected.begin() + 8, uint8_t{0});
        }
        EXPECT_EQ(BlockBytes(data, records[0]), expected);
        EXPECT_EQ(records[0].time, 0u);
        // Both ends of the second count: 25 steps of 40 ms reach 1000000 microseconds, which makes
        // 26 records.
        EXPECT_EQ(records.size(), 26u);
        EXPECT_EQ(records.back().time, 1000000u);

        const std::string path = NarrowPath(section + extension);
        // A raw H.264 stream has no container to recognise, so its format is named; for FLV the
        // name stays empty.
        const SProbe probe = ProbeFile(path, iFormat == RecordingFormatRaw ? "h264" : "");
        EXPECT_EQ(CountVideo(probe), 26) << probe.output;
        ASSERT_FALSE(probe.packets.empty());
        EXPECT_TRUE(probe.packets[0].bKey);
        EXPECT_EQ(DecodeErrors(path, iFormat == RecordingFormatRaw ? "h264" : ""), "");
    }
}

TEST_F(Interop_ffprobe, MergedFlvSetsIndexTagStartsAndKeepEveryPacket)
{
    CMediaFixture video;
    ASSERT_TRUE(MakeVideo(video, 100));
    SRecordedVideo recorded;
    recorded.Prepare(video);
    // A threshold of 2000 bytes splits the 100 frames into at least three sets, so the merged file
    // has at least two joins to check.
    const std::vector<std::string> sets = recorded.Record(video, RecordingFormatFLV, 2000);
    ASSERT_GE(sets.size(), 3u);

    SMediaExportRequest request;
    request.firstDate = {2026, 5, 17, 0, 0, 0};
    // Both dates belong to the period, so equal dates select one whole day.
    request.lastDate = request.firstDate;
    request.devices = {kRecordedDevice};
    request.bMerge = true;
    request.sourceRoot = recorded.m_harness.Root();
    request.destinationRoot = m_scratch.Path(L"merged");
    CMediaRecorder::ExportFiles(request);

    const std::string base = m_scratch.Native() + "/merged/2026/05 May/17/10_20_30_0007_1";
    // One merged set is three files: media, index and description. A set left unjoined would raise
    // the count.
    EXPECT_EQ(FilesUnder(m_scratch.Native() + "/merged").size(), 3u);
    const std::vector<uint8_t> data = ReadWholeFile(std::wstring(base.begin(), base.end()) + L".flv");
    // Every tag start of the joined file, walking its tags.
    std::set<uint64_t> tagStarts;
    ASSERT_GE(data.size(), 13u);
    // The first tag follows the 9-byte FLV header and a 4-byte previous-tag size.
    size_t p = 13;
    while (p + 11 <= data.size()) {
        tagStarts.insert(p);
        // The data size is a 24-bit big-endian number. With bytes 00 01 2C it is 300, and the walk
        // moves on by 11 + 300 + 4 = 315 bytes, past the tag header, the data and the trailing
        // size.
        const size_t size = (size_t{data[p + 1]} << 16) | (size_t{data[p + 2]} << 8) | data[p + 3];
        p += 11 + size + 4;
    }
    // A tag cut short, or stray bytes between two sets, would throw the walk off and make it miss
    // the exact end.
    EXPECT_EQ(p, data.size());
    const std::vector<SMediaIndexRecord> records = IndexOf(std::wstring(base.begin(), base.end()));
    size_t videoRecords = 0;
    uint64_t qwPrevious = 0;
    for (const SMediaIndexRecord& r : records) {
        if (r.kind == MEDIA_INDEX_KIND_END) {
            // An end record has no tag of its own: it may point at the tag that follows a join or
            // at the end of the file.
            EXPECT_TRUE(tagStarts.count(r.offset) != 0 || r.offset == data.size()) << r.offset;
        } else {
            EXPECT_EQ(tagStarts.count(r.offset), 1u) << r.offset;
            ++videoRecords;
        }
        // Times may repeat at a join but must not fall back, as they would if a later set kept
        // times counted from its own start.
        EXPECT_GE(r.time, qwPrevious);
        qwPrevious = r.time;
    }
    EXPECT_EQ(videoRecords, video.Frames().size());
    // By now qwPrevious is the last record's time. Frames 40 ms apart put the last of 100 near
    // 3.96 seconds, so 3 seconds is reached only if the sets' times add up.
    EXPECT_GE(qwPrevious, 3'000'000u);
    const SProbe probe = ProbeFile(base + ".flv");
    EXPECT_EQ(CountVideo(probe), static_cast<int>(video.Frames().size())) << probe.output;
}

}  // namespace
