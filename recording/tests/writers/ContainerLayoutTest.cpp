/*
 * Writes short AVI and MP4 sets from made-up blocks and checks the finished files field by field.
 * A writer is opened with plain parameters, fed blocks with explicit times and closed, since
 * indexes and totals are read only from the closed file. AVI files are listed by a Python script,
 * while MP4 files are walked into a flat list of boxes whose fields are read at fixed offsets.
 * Some tests also read the separate index file or pass the movie to the source track reader.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/text/ByteOrder.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterFixtureSupport.h"
#include "recording/tests/WriterTestSupport.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/MP4MovieBox.h"
#include "records/xml/SharedEnumerations.h"
#include "testing/ScratchFolder.h"

namespace {

template <class TWriter>
using Made = AutoDeleteSimpleObjectImpl<TWriter>;

// Opens a set with JPEG video and/or PCM audio, which need no codec header.
void OpenPlain(const CScratchFolder& scratch, CFileFormatStreamWriter& writer, const std::wstring& name,
               const std::wstring& extension, bool bAudio, bool bVideo, int iWidth = 320, int iHeight = 240)
{
    // The set has to be created before the header can be written, and stream ids and parameters
    // are in place before Prepare. ASSERT_TRUE needs a function returning void, so this helper
    // cannot return a result.
    ASSERT_TRUE(writer.Create(scratch.Path(name), extension, kIndexExtension));
    // -1 stands for a stream the set does not have.
    writer.SetStreamIds(9, bAudio ? 0 : -1, bVideo ? 0 : -1);
    SVideoChannelParameters video;
    video.CompressionAlgorithm = CodecJPEG;
    video.Width = iWidth;
    video.Height = iHeight;
    video.FrameRate = 25;
    SAudioChannelParameters audio;
    audio.CompressionAlgorithm = CodecPCM;
    // 8000 mono samples of 2 bytes make 16000 bytes a second, so a block of 640 bytes lasts 40 ms,
    // the same as a video frame at 25 per second.
    audio.SampleRate = 8000;
    audio.NumberOfChannels = 1;
    audio.ChannelSampleSize = 2;
    writer.SetParameters(video, audio);
    writer.Prepare();
    ASSERT_TRUE(writer.WriteFileHeader());
}

// Kind, time and flags are set before the write because they describe the bytes that follow. The
// fill byte is the low byte of the length, so blocks of different sizes mostly differ in content
// too.
void Feed(CFileFormatStreamWriter& writer, int iKind, uint64_t qwTime, size_t n, uint32_t dwFlags = 0)
{
    const std::vector<uint8_t> block(n, static_cast<uint8_t>(n));
    writer.SetCurrentBlock(iKind, qwTime, dwFlags);
    writer.Write(block.data(), static_cast<int>(n));
}

// Quiet 16-bit PCM is full of 0xFF 0xFF, which starts like an ADTS header:
// the interleaving writers keep such a block whole instead of dropping it.
TEST(PcmLayout, BlocksThatLookLikeAdtsStayWhole)
{
    CScratchFolder scratch;
    Made<CMP4FileFormatWriter> mp4;
    Made<CAVIFileFormatWriter> avi;
    struct {
        CFileFormatStreamWriter* pWriter;
        const wchar_t* wszName;
        const wchar_t* wszExtension;
    } cases[] = {{&mp4, L"m", L".mp4"}, {&avi, L"a", L".avi"}};
    const std::vector<uint8_t> quiet(400, 0xFF);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wszExtension, c.wszExtension + 4));
        OpenPlain(scratch, *c.pWriter, c.wszName, c.wszExtension, true, false);
        for (int i = 0; i < 3; ++i) {
            // 400 bytes last 25 ms, so the times follow on without gaps.
            c.pWriter->SetCurrentBlock(MEDIA_INDEX_KIND_AUDIO, 1'000'000 + static_cast<uint64_t>(i) * 25'000, 0);
            EXPECT_EQ(c.pWriter->Write(quiet.data(), static_cast<int>(quiet.size())), 400);
        }
        c.pWriter->Close();
        std::vector<SMediaIndexRecord> records = ReadIndexRecords(scratch.Path(std::wstring(c.wszName) + L".mif"));
        ASSERT_EQ(records.size(), 4u);  // three blocks and the end record
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(records[static_cast<size_t>(i)].kind, MEDIA_INDEX_KIND_AUDIO);
            // A lower bound, because a record may also cover container bytes around the block,
            // such as the 8-byte AVI chunk header.
            EXPECT_GE(records[static_cast<size_t>(i)].size, 400u);
        }
    }
}

TEST(AviLayout, StreamsChunksPaddingIndexAndTotals)
{
    CScratchFolder scratch;
    Made<CAVIFileFormatWriter> writer;
    OpenPlain(scratch, writer, L"a", L".avi", true, true);
    // Audio 00wb, video 01dc; one video frame of odd size.
    Feed(writer, MEDIA_INDEX_KIND_VIDEO, 1'000'000, 0x101, MEDIA_FLAG_KEY_FRAME);
    Feed(writer, MEDIA_INDEX_KIND_AUDIO, 1'000'000, 640);
    Feed(writer, MEDIA_INDEX_KIND_VIDEO, 1'040'000, 0x100);
    Feed(writer, MEDIA_INDEX_KIND_AUDIO, 1'040'000, 640);
    Feed(writer, MEDIA_INDEX_KIND_VIDEO, 1'080'000, 0x102);
    writer.Close();
    REQUIRE_TOOL("python3");
    // Prints one line for each structure of interest. Lists are entered, but of "movi" only the
    // position is printed. A "strf" is known to be audio by looking back 64 bytes, over the 8-byte
    // header and 56-byte body of the "strh" before it. Odd chunk sizes are stepped over with their
    // pad byte.
    const std::string script =
        "import struct, sys\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "out = []\n"
        "def walk(off, end):\n"
        "    while off + 8 <= end:\n"
        "        tag = d[off:off+4]; size = struct.unpack('<I', d[off+4:off+8])[0]\n"
        "        if tag == b'avih': out.append('avih frames=%d streams=%d' % (struct.unpack('<I', d[off+8+16:off+8+20])[0], struct.unpack('<I', d[off+8+24:off+8+28])[0]))\n"
        "        if tag == b'strh': out.append('strh %s length=%d' % (d[off+8:off+12].decode(), struct.unpack('<I', d[off+8+32:off+8+36])[0]))\n"
        "        if tag == b'strf' and d[off-56-8+8:off-56-8+12] == b'auds': out.append('wave tag=%d' % struct.unpack('<H', d[off+8:off+10]))\n"
        "        if tag in (b'RIFF', b'LIST'):\n"
        "            if d[off+8:off+12] == b'movi': out.append('movi at %d' % (off + 8))\n"
        "            else: walk(off + 12, off + 8 + size)\n"
        "        if tag == b'idx1':\n"
        "            for i in range(size // 16):\n"
        "                e = struct.unpack('<4sIII', d[off+8+16*i:off+24+16*i])\n"
        "                out.append('%s %d %d %d' % (e[0].decode(), e[1], e[2], e[3]))\n"
        "        off += 8 + size + (size & 1)\n"
        "walk(0, len(d))\n"
        "print('\\n'.join(out))\n";
    const std::string text = RunTool("/usr/bin/python3 - '" + scratch.Native() + "/a.avi'", script).output;
    // The position of "movi" depends on the length of the headers, so its line is taken over from
    // the output and only the rest is fixed.
    const size_t movi = text.find("movi at ");
    ASSERT_NE(movi, std::string::npos) << text;
    // Index offsets count from "movi", so the first chunk is at 4. Each next one adds 8 header
    // bytes and the data: 4 + 8 + 258 = 270, then 270 + 8 + 640 = 918. The 257-byte frame is
    // listed as 258 with its pad byte, and flag 16 marks the key frame. The audio length counts
    // samples: 2 * 640 bytes / 2 = 640.
    const std::string expected =
        "avih frames=5 streams=2\n"
        "strh auds length=640\n"
        "wave tag=1\n"
        "strh vids length=3\n" +
        text.substr(movi, text.find('\n', movi) - movi + 1) +
        "01dc 16 4 258\n"
        "00wb 0 270 640\n"
        "01dc 0 918 256\n"
        "00wb 0 1182 640\n"
        "01dc 0 1830 258\n";
    EXPECT_EQ(text, expected);
    // The end record points where "idx1" begins.
    const std::vector<SMediaIndexRecord> records = ReadIndexRecords(scratch.Path(L"a.mif"));
    // Five blocks and the end record.
    ASSERT_EQ(records.size(), 6u);
    const std::vector<uint8_t> file = ReadWholeFile(scratch.Path(L"a.avi"));
    ASSERT_GT(file.size(), records.back().offset + 4);
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(records.back().offset),
                          file.begin() + static_cast<long>(records.back().offset) + 4),
              "idx1");
    // The odd chunk's pad byte.
    EXPECT_EQ(records[0].size, 0x102u + 8);
}

// The boxes of an MP4 file as "path size" lines, and single fields read at
// known places.
struct SBox {
    // The names from the top level down, such as "/moov/trak/tkhd"; equal paths repeat when there
    // are several tracks.
    std::string path;
    uint64_t offset;
    uint64_t size;
};

// Adds boxes in file order, a parent before its children, and goes down only into the listed
// containers. Offsets point at the box header and sizes include it. A size of 1 means that a
// 64-bit size follows, which makes the header 16 bytes long. A box smaller than its header or
// reaching past the end stops this level; that also covers size 0, which would otherwise never
// advance.
void WalkBoxes(const std::vector<uint8_t>& d, uint64_t off, uint64_t end, const std::string& parent,
               std::vector<SBox>& boxes)
{
    static const char* containers[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl"};
    while (off + 8 <= end) {
        uint64_t size = ReadU32BE(&d[off]);
        const std::string name(d.begin() + static_cast<long>(off) + 4, d.begin() + static_cast<long>(off) + 8);
        uint64_t header = 8;
        if (size == 1) {
            size = (static_cast<uint64_t>(ReadU32BE(&d[off + 8])) << 32) | ReadU32BE(&d[off + 12]);
            header = 16;
        }
        if (size < header || off + size > end)
            return;
        boxes.push_back({parent + "/" + name, off, size});
        for (const char* c : containers)
            if (name == c)
                WalkBoxes(d, off + header, off + size, parent + "/" + name, boxes);
        off += size;
    }
}

// nth counts from 0 and goes down only on a matching path, as && skips the decrement otherwise.
// The result points into the vector, so it is valid only while that stays unchanged.
const SBox* FindBox(const std::vector<SBox>& boxes, const std::string& path, int nth = 0)
{
    for (const SBox& b : boxes)
        if (b.path == path && nth-- == 0)
            return &b;
    return nullptr;
}

TEST(Mp4Layout, AudioOnlySetIsM4aWithOneSoundTrack)
{
    CScratchFolder scratch;
    Made<CMP4FileFormatWriter> writer;
    OpenPlain(scratch, writer, L"a", L".mp4", true, false);
    for (int i = 0; i < 10; ++i)
        Feed(writer, MEDIA_INDEX_KIND_AUDIO, 2'000'000 + static_cast<uint64_t>(i) * 128'000, 200);
    writer.Close();
    const std::vector<uint8_t> d = ReadWholeFile(scratch.Path(L"a.mp4"));
    std::vector<SBox> boxes;
    WalkBoxes(d, 0, d.size(), "", boxes);
    ASSERT_NE(FindBox(boxes, "/ftyp"), nullptr);
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 12), "m4a ");
    // Index 1 asks for a second track, which an audio-only set must not have.
    EXPECT_EQ(FindBox(boxes, "/moov/trak", 1), nullptr);
    const SBox* hdlr = FindBox(boxes, "/moov/trak/mdia/hdlr");
    ASSERT_NE(hdlr, nullptr);
    // The handler type comes after the 8-byte box header, 4 bytes of version and flags and 4
    // reserved bytes.
    EXPECT_EQ(std::string(d.begin() + static_cast<long>(hdlr->offset) + 16, d.begin() + static_cast<long>(hdlr->offset) + 20), "soun");
    EXPECT_EQ(FindBox(boxes, "/moov/trak/mdia/minf/stbl/stss"), nullptr);
    EXPECT_EQ(FindBox(boxes, "/moov/trak/mdia/minf/stbl/ctts"), nullptr);
    const SBox* tkhd = FindBox(boxes, "/moov/trak/tkhd");
    ASSERT_NE(tkhd, nullptr);
    EXPECT_EQ(ReadU32BE(&d[tkhd->offset + 8 + 12]), 1u);  // track ID
    // PCM: every 16-bit frame is one sample of one time unit, each block
    // one chunk of 100 of them.
    const SBox* entry = FindBox(boxes, "/moov/trak/mdia/minf/stbl/stsd");
    ASSERT_NE(entry, nullptr);
    // The first sample entry starts at 16, after version, flags and entry count; its type follows
    // its own 4-byte size.
    EXPECT_EQ(std::string(d.begin() + static_cast<long>(entry->offset) + 20, d.begin() + static_cast<long>(entry->offset) + 24), "sowt");
    const SBox* stts = FindBox(boxes, "/moov/trak/mdia/minf/stbl/stts");
    ASSERT_NE(stts, nullptr);
    EXPECT_EQ(ReadU32BE(&d[stts->offset + 12]), 1u);
    // Ten blocks of 200 bytes hold 100 samples each, 1000 in all. Their durations come from the
    // sample count: the block times step by 128 ms, yet one entry with a duration of 1 covers
    // everything.
    EXPECT_EQ(ReadU32BE(&d[stts->offset + 16]), 1000u);
    EXPECT_EQ(ReadU32BE(&d[stts->offset + 20]), 1u);
    const SBox* stsz = FindBox(boxes, "/moov/trak/mdia/minf/stbl/stsz");
    const SBox* stsc = FindBox(boxes, "/moov/trak/mdia/minf/stbl/stsc");
    ASSERT_TRUE(stsz && stsc);
    // A nonzero common size of 2 bytes stands for all samples, so no table of sizes is needed.
    EXPECT_EQ(ReadU32BE(&d[stsz->offset + 12]), 2u);
    EXPECT_EQ(ReadU32BE(&d[stsz->offset + 16]), 1000u);
    EXPECT_EQ(ReadU32BE(&d[stsc->offset + 12]), 1u);
    EXPECT_EQ(ReadU32BE(&d[stsc->offset + 20]), 100u);
}

// A section takes the sample entries of its source's movie: they read back
// as written, and a damaged movie (cut short or with any byte changed) is
// refused or read within its bytes, never past them.
TEST(Mp4Layout, SourceTracksReadBackAndDamagedMoviesStayInBounds)
{
    CScratchFolder scratch;
    Made<CMP4FileFormatWriter> writer;
    OpenPlain(scratch, writer, L"s", L".mp4", true, true);
    for (int i = 0; i < 4; ++i) {
        Feed(writer, MEDIA_INDEX_KIND_VIDEO, 1'000'000 + static_cast<uint64_t>(i) * 40'000, 300,
             i == 0 ? uint32_t(MEDIA_FLAG_KEY_FRAME) : 0u);
        Feed(writer, MEDIA_INDEX_KIND_AUDIO, 1'000'000 + static_cast<uint64_t>(i) * 40'000, 640);
    }
    writer.Close();
    std::vector<SMP4SourceTrack> tracks;
    ASSERT_TRUE(ReadMP4SourceTracks(scratch.Path(L"s.mp4"), tracks));
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[0].bVideo);
    // Video counts time in microseconds, so a frame at 25 per second lasts 40'000; audio counts in
    // samples. A PCM frame is 2 bytes for one channel.
    EXPECT_EQ(tracks[0].dwTimescale, 1'000'000u);
    EXPECT_EQ(tracks[0].dwWidth, 320u);
    EXPECT_EQ(tracks[0].qwNominalDurationUs, 40'000u);
    EXPECT_EQ(std::string(tracks[0].sampleEntry.begin() + 4, tracks[0].sampleEntry.begin() + 8), "avc1");
    EXPECT_FALSE(tracks[1].bVideo);
    EXPECT_EQ(tracks[1].dwTimescale, 8000u);
    EXPECT_EQ(tracks[1].dwPcmFrameBytes, 2u);
    EXPECT_EQ(std::string(tracks[1].sampleEntry.begin() + 4, tracks[1].sampleEntry.begin() + 8), "sowt");

    const std::vector<uint8_t> file = ReadWholeFile(scratch.Path(L"s.mp4"));
    std::vector<SBox> boxes;
    WalkBoxes(file, 0, file.size(), "", boxes);
    const SBox* movie = FindBox(boxes, "/moov");
    ASSERT_NE(movie, nullptr);
    const size_t moov = static_cast<size_t>(movie->offset);
    const std::wstring damaged = scratch.Path(L"d.mp4");
    // The movie box is the last part of the file, so any cut from its first byte on leaves it
    // incomplete and has to be refused. The full length is not among the cuts.
    for (size_t n = moov; n < file.size(); ++n) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(WriteBufferToFile(damaged, cut.data(), static_cast<int>(cut.size())), static_cast<int>(cut.size()));
        EXPECT_FALSE(ReadMP4SourceTracks(damaged, tracks)) << n;
        std::vector<uint8_t> changed = file;
        // XOR with a nonzero value changes the byte for certain.
        changed[n] ^= 0xA5;
        ASSERT_EQ(WriteBufferToFile(damaged, changed.data(), static_cast<int>(changed.size())),
                  static_cast<int>(changed.size()));
        // The result is left open, because a changed time or size can still give a readable movie.
        // What counts is that the call returns without reading outside the data.
        ReadMP4SourceTracks(damaged, tracks);
    }
}

TEST(Mp4Layout, VideoSizesFrameRateAndLongDurations)
{
    // The last case puts 1200 seconds between frames to reach a long duration with only three of
    // them; the others check how the display size is derived.
    struct SCase {
        int width, height;
        uint32_t w, h;
        int frames;
        uint64_t step;
    } cases[] = {{1920, 1080, 1920, 1080, 20, 40'000}, {1280, 360, 1280, 720, 20, 40'000}, {0, 720, 0, 0, 20, 40'000},
                 {320, 240, 320, 240, 3, 1'200'000'000}};
    for (const SCase& c : cases) {
        CScratchFolder scratch;
        Made<CMP4FileFormatWriter> writer;
        OpenPlain(scratch, writer, L"v", L".mp4", false, true, c.width, c.height);
        for (int i = 0; i < c.frames; ++i)
            Feed(writer, MEDIA_INDEX_KIND_VIDEO, 5'000'000 + static_cast<uint64_t>(i) * c.step, 300,
                 i == 0 ? uint32_t(MEDIA_FLAG_KEY_FRAME) : 0u);
        writer.Close();
        const std::vector<uint8_t> d = ReadWholeFile(scratch.Path(L"v.mp4"));
        std::vector<SBox> boxes;
        WalkBoxes(d, 0, d.size(), "", boxes);
        const SBox* tkhd = FindBox(boxes, "/moov/trak/tkhd");
        const SBox* mvhd = FindBox(boxes, "/moov/mvhd");
        const SBox* mdhd = FindBox(boxes, "/moov/trak/mdia/mdhd");
        const SBox* stts = FindBox(boxes, "/moov/trak/mdia/minf/stbl/stts");
        ASSERT_TRUE(tkhd && mvhd && mdhd && stts) << c.width;
        // Width and height are the last two fields of the box, in 16.16 fixed point, hence the
        // shift. Counting from the end works for either box version.
        EXPECT_EQ(ReadU32BE(&d[tkhd->offset + tkhd->size - 8]), c.w << 16) << c.width;
        EXPECT_EQ(ReadU32BE(&d[tkhd->offset + tkhd->size - 4]), c.h << 16) << c.width;
        // Every sample has its entry; the last lasts the frame time.
        const bool bSteady = c.step == 40'000;
        // Equal durations share an entry: 20 steady frames need one, while the slow case has 2
        // samples of 1'200'000'000 and then 1 of 40'000.
        EXPECT_EQ(ReadU32BE(&d[stts->offset + 12]), bSteady ? 1u : 2u);
        EXPECT_EQ(ReadU32BE(&d[stts->offset + 16]), static_cast<uint32_t>(bSteady ? c.frames : c.frames - 1));
        if (!bSteady) {
            EXPECT_EQ(ReadU32BE(&d[stts->offset + 24]), 1u);
            EXPECT_EQ(ReadU32BE(&d[stts->offset + 28]), 40'000u);
        }
        // Past 2^31 microseconds only the video mdhd takes version 1.
        const bool bLong = (c.frames - 1) * c.step + 40'000 > 0x7FFFFFFFull;
        // The version is the first byte after the 8-byte box header.
        EXPECT_EQ(d[mdhd->offset + 8], bLong ? 1 : 0) << c.width;
        EXPECT_EQ(d[mvhd->offset + 8], 0);
        EXPECT_EQ(d[tkhd->offset + 8], 0);
    }
}

}  // namespace
