/*
 * Cuts media fixtures into blocks, feeds them to a recording writer and parses what ffprobe says
 * about the files that come out. FixtureBlocks merges video and audio into one time-ordered list,
 * and FeedBlocks plays that list into the writer. The relay double must have been fed a fixture
 * for a channel type before it can answer a header request for that type. ProbeFile and
 * DecodeErrors then judge the result from outside, one by structure and one by a full decode.
 */
#pragma once
// Recording sets written from the ffmpeg fixtures, with a fake relay that
// serves each stream's codec header as a real stream codec header builds it,
// and what ffprobe reads back from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/io/MemBlockPtr.h"
#include "recording/MediaIndexRecord.h"
#include "recording/writers/FileFormatStreamWriter.h"
#include "streams/MediaStreamKey.h"
#include "streams/StreamCodecHeader.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/recording/FakeRelayRecording.h"

// Serves the codec header of each channel type from a codec header fed
// with that fixture's packets.
class CCodecHeaderRelay : public CFakeRelayRecording {
public:
    void Feed(int iChannelType, int iCodec, const CMediaFixture& fixture)
    {
        // The first call for a channel type creates its header, and a later call continues with
        // the same one. The codec is set before the packets go in.
        CStreamCodecHeader& header = m_headers[iChannelType];
        header.SetCodec(iCodec);
        for (const SMediaPacket& p : fixture.CutIntoPackets())
            header.HandlePacket(p, nullptr);
    }
    int GetGuestCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& header, bool& bReported) override
    {
        // The base class still sees the request, but its return value is dropped. The answer comes
        // from the header fed for this channel type, or is 0 when none was fed.
        CFakeRelayRecording::GetGuestCodecHeader(key, iHeader, header, bReported);
        ++calls;
        auto it = m_headers.find(key.iChannelType);
        return it == m_headers.end() ? 0 : it->second.CopyHeader(header);
    }
    int calls = 0;

private:
    std::map<int, CStreamCodecHeader> m_headers;
};

struct SFedBlock {
    int kind;
    uint64_t time;
    uint32_t flags;
    std::vector<uint8_t> bytes;
};

// The frames of the fixtures as blocks in arrival order (by time; video
// first at equal times), capture times from qwStart.
inline std::vector<SFedBlock> FixtureBlocks(const CMediaFixture* pVideo, const CMediaFixture* pAudio,
                                            uint64_t qwStart)
{
    std::vector<SFedBlock> blocks;
    // Either fixture may be null. Video is added first, and the stable sort below keeps that order
    // at equal times: video at 0 and 40 with audio at 0 and 23 gives video 0, audio 0, audio 23,
    // video 40.
    for (const CMediaFixture* pFixture : {pVideo, pAudio}) {
        if (pFixture == nullptr)
            continue;
        for (size_t i = 0; i < pFixture->Frames().size(); ++i) {
            const SMediaFixtureFrame& f = pFixture->Frames()[i];
            uint32_t flags = f.bKeyFrame ? uint32_t(MEDIA_FLAG_KEY_FRAME) : 0u;
            if (f.bParameterSets)
                flags |= MEDIA_FLAG_CODEC_CONFIG;
            blocks.push_back({pFixture->IsVideo() ? MEDIA_INDEX_KIND_VIDEO : MEDIA_INDEX_KIND_AUDIO,
                              qwStart + f.qwTime, flags, pFixture->FrameBytes(i)});
        }
    }
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const SFedBlock& a, const SFedBlock& b) { return a.time < b.time; });
    return blocks;
}

inline void FeedBlocks(CFileFormatStreamWriter& writer, const std::vector<SFedBlock>& blocks)
{
    for (const SFedBlock& b : blocks) {
        // Write carries bytes only, so kind, time and flags have to be set just before the block
        // they belong to.
        writer.SetCurrentBlock(b.kind, b.time, b.flags);
        writer.Write(b.bytes.data(), static_cast<int>(b.bytes.size()));
    }
}

// A value of -1 means that ffprobe gave none, which keeps a missing time apart from a real 0.
struct SProbedPacket {
    int stream = -1;
    double pts = -1;
    bool bKey = false;
    long long duration = -1;  // in the stream's time base
    long long pos = -1;
};

struct SProbedStream {
    std::string type;
    std::string codec;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    long long durationTs = -1;
};

struct SProbe {
    std::vector<SProbedStream> streams;
    std::vector<SProbedPacket> packets;
    std::string output;
};

inline std::map<std::string, std::string> CompactFields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    std::string part;
    // A line such as "packet|stream_index=0|flags=K__" gives two fields, as the leading word has
    // no equals sign and is skipped. The split is at the first equals sign, so a value may contain
    // more of them.
    while (std::getline(parts, part, '|')) {
        const size_t eq = part.find('=');
        if (eq != std::string::npos)
            fields[part.substr(0, eq)] = part.substr(eq + 1);
    }
    return fields;
}

// Call after REQUIRE_TOOL("ffprobe"). szFormat forces a demuxer ("" for none).
inline SProbe ProbeFile(const std::string& path, const std::string& format = std::string())
{
    SProbe probe;
    // Error messages are merged into the output, where they stay readable in probe.output. The
    // loop below picks out lines by their packet or stream prefix and passes over the others. The
    // exit code is not looked at, so a file that can't be opened shows up as empty lists.
    const SToolResult result = RunTool("ffprobe -v error " + (format.empty() ? std::string() : "-f " + format + " ") +
                                           "-show_packets -show_streams -of compact '" + path + "' 2>&1",
                                       "");
    probe.output = result.output;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::map<std::string, std::string> f = CompactFields(line);
        auto get = [&](const char* key) {
            auto it = f.find(key);
            return it == f.end() ? std::string() : it->second;
        };
        auto num = [&](const char* key) { return std::atoi(get(key).c_str()); };
        // Unlike num, which turns a missing field into 0, this returns -1 for a missing or "N/A"
        // value.
        auto count = [&](const char* key) {
            const std::string v = get(key);
            return v.empty() || v == "N/A" ? -1LL : std::atoll(v.c_str());
        };
        if (line.rfind("packet|", 0) == 0) {
            SProbedPacket p;
            p.stream = num("stream_index");
            // AVI video packets carry a decoding time only.
            std::string pts = get("pts_time");
            if (pts.empty() || pts == "N/A")
                pts = get("dts_time");
            p.pts = pts.empty() || pts == "N/A" ? -1 : std::atof(pts.c_str());
            p.bKey = get("flags").find('K') != std::string::npos;
            p.duration = count("duration");
            p.pos = count("pos");
            probe.packets.push_back(p);
        } else if (line.rfind("stream|", 0) == 0) {
            SProbedStream s;
            s.type = get("codec_type");
            s.codec = get("codec_name");
            s.width = num("width");
            s.height = num("height");
            s.sampleRate = num("sample_rate");
            s.channels = num("channels");
            s.durationTs = count("duration_ts");
            probe.streams.push_back(s);
        }
    }
    return probe;
}

// ffmpeg decoding the whole file prints nothing.
inline std::string DecodeErrors(const std::string& path, const std::string& format = std::string())
{
    // The null output makes ffmpeg decode without writing a file, and -nostdin stops it from
    // reading the test's input. Errors are redirected into the returned text, so a caller compares
    // it with an empty string.
    return RunTool("ffmpeg -nostdin -v error " + (format.empty() ? std::string() : "-f " + format + " ") + "-i '" +
                       path + "' -f null - 2>&1",
                   "")
        .output;
}
