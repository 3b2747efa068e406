/*
 * Runs a table of format and channel combinations through the recorder and has ffmpeg and ffprobe
 * judge the files. For each row a builder records the material into a folder of its own, and the
 * resulting file must decode without errors, last as long as its index says and show the expected
 * audio codec. Rows long enough are then exported as a section through the same builder's
 * configuration, and the section goes through the same checks. The export depends on the recording
 * step, which also sets the index file times that place the set in the day.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "recording/MediaRecorder.h"
#include "recording/RecordingExports.h"
#include "recording/tests/PlayableRecordingFixture.h"
#include "core/text/ByteOrder.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "testing/ScratchFolder.h"

namespace {

struct SPlayableCase {
    SPlayableMaterial material;
    const wchar_t* wszExtension;
    const char* szCodec;     // the audio stream's codec as ffprobe names it; "" for none
    const char* szFormat;    // a demuxer to force; "" for none
    bool bSection;           // long enough for a section from its second second
};

// Every format the system writes and ffmpeg reads, as recorded and as an
// exported section.
const SPlayableCase kCases[] = {
    {{"flv-h264-aac", RecordingFormatFLV, 100, CodecAAC, 44100, 1, 180}, L".flv", "aac", "", true},
    {{"flv-h264-pcm8k", RecordingFormatFLV, 100, CodecPCM, 8000, 1, 32}, L".flv", "pcm_s16le", "", true},
    {{"flv-pcm22k", RecordingFormatFLV, 0, CodecPCM, 22050, 1, 90}, L".flv", "pcm_s16le", "", true},
    {{"mp4-h264-aac", RecordingFormatMP4, 100, CodecAAC, 44100, 1, 180}, L".mp4", "aac", "", true},
    {{"mp4-h264-pcm", RecordingFormatMP4, 100, CodecPCM, 8000, 1, 32}, L".mp4", "pcm_s16le", "", true},
    {{"mp4-pcm16k-stereo", RecordingFormatMP4, 0, CodecPCM, 16000, 2, 64}, L".mp4", "pcm_s16le", "", true},
    {{"mp4-one-frame", RecordingFormatMP4, 1, 0}, L".mp4", "", "", false},
    {{"avi-h264-pcm", RecordingFormatAVI, 100, CodecPCM, 8000, 1, 32}, L".avi", "pcm_s16le", "", true},
    {{"avi-h264-aac", RecordingFormatAVI, 100, CodecAAC, 44100, 1, 180}, L".avi", "aac", "", true},
    {{"wav-pcm", RecordingFormatRaw, 0, CodecPCM, 8000, 1, 32}, L".WAV", "pcm_s16le", "", true},
    {{"raw-h264", RecordingFormatRaw, 100, 0}, L".H264", "", "h264", true},
};

// Players that trust the header (not ffmpeg, which clamps to the file) need
// the RIFF and data sizes of the file as it is.
void ExpectWaveSizesMatchTheFile(const std::wstring& path)
{
    // The layout expected is a 44-byte header: the RIFF size at offset 4 leaves out the first 8
    // bytes and the data size at offset 40 leaves out the whole header. A file of 1044 bytes must
    // therefore hold 1036 and 1000.
    const std::vector<uint8_t> d = ReadWholeFile(path);
    ASSERT_GE(d.size(), 44u);
    EXPECT_EQ(ReadU32LE(&d[4]), d.size() - 8);
    EXPECT_EQ(ReadU32LE(&d[40]), d.size() - 44);
}

std::string AudioCodecOf(const std::string& path)
{
    // The tool's error output is folded in, so a complaint from ffprobe also fails the comparison.
    // The answer ends in a newline, which callers add to the expected name.
    return RunTool("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 '" + path +
                       "' 2>&1",
                   "")
        .output;
}

TEST_F(Interop_ffmpeg, RecordedSetsAndTheirSectionsPlayThrough)
{
    for (const SPlayableCase& c : kCases) {
        const SPlayableMaterial& m = c.material;
        SCOPED_TRACE(m.szName);
        const std::string folder = m_scratch.Native() + "/" + m.szName;
        mkdir(folder.c_str(), 0700);
        CPlayableRecordingBuilder builder(folder);
        const std::vector<std::string> sets = builder.Record(m);
        // The checks below look at sets[0] alone, so a recording split over several sets must not
        // pass. A failure here ends the test, and later rows do not run.
        ASSERT_EQ(sets.size(), 1u);
        const std::wstring base(sets[0].begin(), sets[0].end());
        const std::string recorded = NarrowPath(base + c.wszExtension);
        ExpectPlays(recorded, c.szFormat, builder.IndexedDuration(sets[0], m), builder.FrameTime(m));
        if (*c.szCodec != '\0') {
            EXPECT_EQ(AudioCodecOf(recorded), std::string(c.szCodec) + "\n");
        }
        if (m.iFormat == RecordingFormatRaw && m.iVideoFrames == 0)
            ExpectWaveSizesMatchTheFile(base + c.wszExtension);
        if (!c.bSection)
            continue;

        // The set begins at 10:20:30, so this start lies one second into the material; 100 video
        // frames of 40 ms leave about three seconds after it.
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandCloneMediaSection;
        command.m_iSourceDeviceID = kRecordedDevice;
        command.m_timeText = L"2026/05/17 10:20:31";
        command.m_iVideoChannel = m.iVideoFrames > 0 ? 0 : -1;
        command.m_iAudioChannel = m.iAudioCodec != 0 ? 0 : -1;
        command.m_iTime = 2;
        SMonitorMessage message;
        ASSERT_TRUE(CMediaRecorder::ExportMediaSection(command, builder.m_harness.m_config, message));
        ASSERT_EQ(message.m_eType, MonitorMessageNewMediaSection);
        const std::wstring section = builder.m_harness.Root() + L"/" + message.m_directory + L"/" + message.m_name;
        const std::string sectionBase = NarrowPath(section);
        const uint64_t qwSection = builder.IndexedDuration(sectionBase, m);
        // An index without records counts as 0 long, so this bound keeps an empty section from
        // passing as a short one.
        EXPECT_GE(qwSection, 1'000'000u);
        ExpectPlays(NarrowPath(section + c.wszExtension), c.szFormat, qwSection, builder.FrameTime(m));
        if (m.iFormat == RecordingFormatRaw && m.iVideoFrames == 0)
            ExpectWaveSizesMatchTheFile(section + c.wszExtension);
        if (*c.szCodec != '\0') {
            EXPECT_EQ(AudioCodecOf(NarrowPath(section + c.wszExtension)), std::string(c.szCodec) + "\n");
        }
    }
}

}  // namespace
