/*
 * Produces test media with ffmpeg from synthetic sources, or loads an existing H.264 file, and
 * splits the bytes into timed frames. Each Make or Load method sets the path and media kind, drops
 * the earlier frames, reads the file into m_bytes and splits it: by NAL units for H.264, by ADTS
 * headers for AAC, by fixed size for PCM. CutIntoPackets then describes those frames as fragments
 * pointing into m_bytes, so packets are valid only while the fixture lives and is not filled
 * again. Two free functions at the end remux a file and read its codec extradata.
 */
#include "testing/MediaFixtures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/RunTool.h"

namespace {

// Makes one shell word of the text. A single quote inside closes the quoting, is escaped and
// reopens it, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Where the NAL units of an Annex B stream lie: the start code's first byte
// and the unit's first byte after it.
struct SNalPosition {
    size_t start = 0;
    size_t unit = 0;
};

std::vector<SNalPosition> FindNalUnits(const std::vector<uint8_t>& bytes)
{
    std::vector<SNalPosition> units;
    for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1)
            continue;
        // A four-byte start code matches at its second zero, so the start steps back by one. For
        // 00 00 00 01 67 the match is at 1, the start is 0 and the unit is at 4.
        const size_t start = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
        // A start code with nothing after it is left out, so callers may read the unit's first
        // byte unchecked.
        if (i + 3 < bytes.size())
            units.push_back({start, i + 3});
        i += 2;
    }
    return units;
}

}  // namespace

// The arguments reach the command line as they are, so paths in them must already be quoted. Error
// output is merged in, which puts ffmpeg's own message into m_error.
bool CMediaFixture::RunFfmpeg(const std::string& arguments)
{
    const SToolResult result = RunTool("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1", "");
    if (result.exitCode != 0) {
        m_error = "ffmpeg failed (" + std::to_string(result.exitCode) + "): " + result.output;
        return false;
    }
    return true;
}

bool CMediaFixture::LoadFile()
{
    std::ifstream file(m_path, std::ios::binary);
    if (!file) {
        m_error = "cannot read " + m_path;
        return false;
    }
    m_bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !m_bytes.empty();
}

// The caller sets m_path first. With no B-frames the coded order is also the display order, which
// lets SplitAnnexB derive times from position alone.
bool CMediaFixture::EncodeH264(const std::string& source, int iFrames, int iFrameRate, const std::string& options)
{
    m_bVideo = true;
    m_frames.clear();
    // One thread and no scene cuts keep the key frames where -g puts them;
    // repeat-headers puts SPS and PPS before each of them.
    const std::string arguments = "-f lavfi -i " + source + " -frames:v " + std::to_string(iFrames) +
                                  " -c:v libx264 -pix_fmt yuv420p -bf 0 -sc_threshold 0 -threads 1 " + options +
                                  " -x264-params repeat-headers=1 -f h264 " + Quoted(m_path);
    if (!RunFfmpeg(arguments) || !LoadFile())
        return false;
    SplitAnnexB(iFrameRate);
    return !m_frames.empty();
}

// iGroup is the key frame interval: 50 frames with a group of 25 have key frames at 0 and 25.
bool CMediaFixture::MakeH264(const std::string& folder, int iFrames, int iFrameRate, int iGroup)
{
    m_path = folder + "/fixture.h264";
    return EncodeH264("testsrc=size=160x120:rate=" + std::to_string(iFrameRate), iFrames, iFrameRate,
                      "-profile:v baseline -g " + std::to_string(iGroup));
}

// Equal minimum, target and maximum rates with a buffer of half a second hold the rate close: 2000
// kilobits get a 1000k buffer. The noise gives the encoder something to spend bits on, and there
// is one key frame a second.
bool CMediaFixture::MakeH264AtBitrate(const std::string& folder, int iFrames, int iFrameRate, int iKilobits,
                                      int iWidth, int iHeight)
{
    m_path = folder + "/fixture-" + std::to_string(iKilobits) + "k.h264";
    const std::string rate = std::to_string(iKilobits) + "k";
    return EncodeH264("testsrc2=size=" + std::to_string(iWidth) + "x" + std::to_string(iHeight) +
                          ":rate=" + std::to_string(iFrameRate) + ",noise=alls=12:allf=t",
                      iFrames, iFrameRate,
                      "-preset ultrafast -b:v " + rate + " -minrate " + rate + " -maxrate " + rate + " -bufsize " +
                          std::to_string(iKilobits / 2) + "k -g " + std::to_string(iFrameRate));
}

// Nothing is encoded here, so iFrameRate only sets the frame times and should match the file.
bool CMediaFixture::LoadH264(const std::string& path, int iFrameRate)
{
    m_bVideo = true;
    m_frames.clear();
    m_path = path;
    if (!LoadFile())
        return false;
    SplitAnnexB(iFrameRate);
    return !m_frames.empty();
}

bool CMediaFixture::MakeLargeH264(const std::string& folder, int iFrames, int iWidth, int iHeight, int iGroup)
{
    m_path = folder + "/large.h264";
    // Noise that changes every frame leaves a lossless encoder little to save.
    return EncodeH264("color=size=" + std::to_string(iWidth) + "x" + std::to_string(iHeight) +
                          ":rate=25,noise=alls=100:allf=t+u",
                      iFrames, 25, "-preset ultrafast -qp 0 -g " + std::to_string(iGroup));
}

bool CMediaFixture::MakeAac(const std::string& folder, int iSampleRate, int iChannels, int iFrames)
{
    m_bVideo = false;
    m_frames.clear();
    m_path = folder + "/fixture-" + std::to_string(iSampleRate) + "-" + std::to_string(iChannels) + ".aac";
    // One frame more than asked: the encoder's priming may take one.
    const double dSeconds = static_cast<double>(iFrames + 1) * 1024.0 / iSampleRate;
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.3f", dSeconds);
    const std::string arguments = "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(iSampleRate) +
                                  " -ac " + std::to_string(iChannels) + " -t " + duration + " -c:a aac -f adts " +
                                  Quoted(m_path);
    if (!RunFfmpeg(arguments) || !LoadFile())
        return false;
    SplitAdts(iSampleRate);
    return !m_frames.empty();
}

// Unlike the AAC fixture, this succeeds only when exactly iFrames frames come out; trimming by
// sample count rather than by duration makes that possible.
bool CMediaFixture::MakePcm(const std::string& folder, int iSampleRate, int iChannels, int iFrames, int iFrameSamples)
{
    m_bVideo = false;
    m_frames.clear();
    m_path = folder + "/fixture-" + std::to_string(iSampleRate) + "-" + std::to_string(iChannels) + ".s16";
    const std::string arguments = "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(iSampleRate) +
                                  " -ac " + std::to_string(iChannels) + " -af atrim=end_sample=" +
                                  std::to_string(iFrames * iFrameSamples) + " -f s16le " + Quoted(m_path);
    if (!RunFfmpeg(arguments) || !LoadFile())
        return false;
    // Two bytes per sample: 160 mono samples make 320 bytes. The loop checks for zero because it
    // would otherwise never advance.
    const size_t frameBytes = static_cast<size_t>(iFrameSamples) * static_cast<size_t>(iChannels) * 2;
    for (size_t offset = 0; frameBytes > 0 && offset + frameBytes <= m_bytes.size(); offset += frameBytes) {
        SMediaFixtureFrame frame;
        frame.offset = offset;
        frame.size = frameBytes;
        // Computed from the frame's number rather than summed, so rounding does not build up.
        // Frame 3 of 160 samples at 8000 Hz is at 60000 microseconds.
        frame.qwTime = static_cast<uint64_t>(m_frames.size()) * static_cast<uint64_t>(iFrameSamples) * 1000000ULL /
                       static_cast<uint64_t>(iSampleRate);
        m_frames.push_back(frame);
    }
    return static_cast<int>(m_frames.size()) == iFrames;
}

// Groups NAL units into pictures. A new frame opens once the current one has a slice and the next
// unit is a prefix unit or a first slice, so SPS, PPS, IDR, P gives two frames: the first three
// units, then the P slice. Later slices of the same picture join the open frame.
void CMediaFixture::SplitAnnexB(int iFrameRate)
{
    const std::vector<SNalPosition> units = FindNalUnits(m_bytes);
    bool bHasSlice = false;
    for (const SNalPosition& unit : units) {
        // The low five bits of the header byte are the type: 0x67 gives 7, an SPS, and 0x65 gives
        // 5, an IDR slice.
        const int iType = m_bytes[unit.unit] & 0x1F;
        const bool bSlice = iType == 1 || iType == 5;
        // A slice whose first_mb_in_slice is 0 starts a picture; its first
        // header bit is then set.
        const bool bFirstSlice = bSlice && unit.unit + 1 < m_bytes.size() && (m_bytes[unit.unit + 1] & 0x80) != 0;
        // SEI, SPS, PPS and access unit delimiter come ahead of the slices they belong to, so
        // after a slice they announce the next picture.
        const bool bPrefix = iType == 6 || iType == 7 || iType == 8 || iType == 9;
        if (m_frames.empty() || (bHasSlice && (bPrefix || bFirstSlice))) {
            // The previous frame ends where this unit's start code begins, so frames follow each
            // other without gaps.
            if (!m_frames.empty())
                m_frames.back().size = unit.start - m_frames.back().offset;
            SMediaFixtureFrame frame;
            frame.offset = unit.start;
            frame.qwTime = static_cast<uint64_t>(m_frames.size()) * 1000000ULL / static_cast<uint64_t>(iFrameRate);
            m_frames.push_back(frame);
            bHasSlice = false;
        }
        SMediaFixtureFrame& frame = m_frames.back();
        frame.bKeyFrame = frame.bKeyFrame || iType == 5;
        frame.bParameterSets = frame.bParameterSets || iType == 7 || iType == 8;
        bHasSlice = bHasSlice || bSlice;
    }
    if (!m_frames.empty())
        m_frames.back().size = m_bytes.size() - m_frames.back().offset;
}

void CMediaFixture::SplitAdts(int iSampleRate)
{
    size_t offset = 0;
    // Seven bytes is the shortest ADTS header. Splitting stops at the first damaged or truncated
    // frame and keeps those already found.
    while (offset + 7 <= m_bytes.size()) {
        const uint8_t* p = &m_bytes[offset];
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
            break;
        // The 13-bit length includes the header and spans three bytes: low bits 0 in p[3], 0x2E in
        // p[4] and 0x5F in p[5] give 368 + 2 = 370.
        const size_t length = (static_cast<size_t>(p[3] & 0x03) << 11) | (static_cast<size_t>(p[4]) << 3) | (p[5] >> 5);
        // A length of 0 would keep the loop in place for ever.
        if (length < 7 || offset + length > m_bytes.size())
            break;
        SMediaFixtureFrame frame;
        frame.offset = offset;
        frame.size = length;
        frame.qwTime = static_cast<uint64_t>(m_frames.size()) * 1024ULL * 1000000ULL / static_cast<uint64_t>(iSampleRate);
        m_frames.push_back(frame);
        offset += length;
    }
}

// Packet numbers run on across frames, and all fragments of a frame share its time. With the
// default limit of 1000, a 2500-byte frame becomes 1000, 1000 and 500 bytes; a frame that fits in
// one packet carries both the first and last flags.
std::vector<SMediaPacket> CMediaFixture::CutIntoPackets(const SMediaCutOptions& options) const
{
    std::vector<SMediaPacket> packets;
    const size_t maxFragment = options.iMaxFragment > 0 ? static_cast<size_t>(options.iMaxFragment) : 1000;
    uint32_t dwNumber = options.dwFirstPacket;
    for (const SMediaFixtureFrame& frame : m_frames) {
        for (size_t done = 0; done < frame.size;) {
            const size_t length = std::min(maxFragment, frame.size - done);
            SMediaPacket packet;
            packet.dwDeviceID = options.dwDeviceID;
            packet.iMediaType = options.iMediaType != 0 ? options.iMediaType : (m_bVideo ? 1 : 2);
            packet.dwChannelIndex = options.dwChannelIndex;
            packet.dwPacketIndex = dwNumber++;
            packet.qwTimestamp = options.qwFirstTime + frame.qwTime;
            packet.pPayload = m_bytes.data() + frame.offset + done;
            packet.iPayloadLength = static_cast<int>(length);
            if (done == 0) {
                packet.dwFlags |= MEDIA_FLAG_FIRST_FRAGMENT;
                // The codec configuration mark goes on the first fragment alone, while the key
                // frame flag below goes on every fragment.
                if (options.bMarkParameterSets && frame.bParameterSets)
                    packet.dwFlags |= MEDIA_FLAG_CODEC_CONFIG;
            }
            done += length;
            if (done == frame.size)
                packet.dwFlags |= MEDIA_FLAG_LAST_FRAGMENT;
            if (frame.bKeyFrame)
                packet.dwFlags |= MEDIA_FLAG_KEY_FRAME;
            packets.push_back(packet);
        }
    }
    return packets;
}

// Returns a copy that outlives the fixture, or nothing for an index past the end.
std::vector<uint8_t> CMediaFixture::FrameBytes(size_t index) const
{
    if (index >= m_frames.size())
        return {};
    const auto first = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_frames[index].offset);
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(m_frames[index].size));
}

// Streams are copied without re-encoding, and ffmpeg picks the container from the output name.
// *pError is written only on failure.
bool RemuxWithFfmpeg(const std::string& input, const std::string& output, std::string* pError)
{
    const SToolResult result = RunTool(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + Quoted(input) + " -c copy " + Quoted(output) + " 2>&1",
        "");
    if (result.exitCode != 0 && pError != nullptr)
        *pError = result.output;
    return result.exitCode == 0;
}

bool ProbeExtradata(const std::string& path, std::vector<uint8_t>& extradata)
{
    extradata.clear();
    const SToolResult result = RunTool("ffprobe -v error -select_streams 0 -show_streams -show_data " + Quoted(path), "");
    if (result.exitCode != 0)
        return false;
    // "extradata=" is followed by hex dump lines "00000000: 0142 c00b ...  ascii".
    std::istringstream lines(result.output);
    std::string line;
    bool bInside = false;
    while (std::getline(lines, line)) {
        if (!bInside) {
            bInside = line == "extradata=";
            continue;
        }
        // Dump lines have an eight-digit offset and then a colon; the first line without one ends
        // the dump.
        if (line.size() < 10 || line[8] != ':')
            break;
        // Eight groups of four digits, each with a space, fill 40 columns. Stopping there keeps
        // out the ASCII column, whose letters could pass for hex digits.
        const std::string hex = line.substr(10, 40);
        int iHigh = -1;
        for (char c : hex) {
            int iDigit = -1;
            if (c >= '0' && c <= '9')
                iDigit = c - '0';
            else if (c >= 'a' && c <= 'f')
                iDigit = c - 'a' + 10;
            if (iDigit < 0)
                continue;
            // Two digits make a byte, the high one first: 4 then 2 gives 0x42. Spaces between
            // groups are skipped without breaking a pair.
            if (iHigh < 0) {
                iHigh = iDigit;
            } else {
                extradata.push_back(static_cast<uint8_t>(iHigh << 4 | iDigit));
                iHigh = -1;
            }
        }
    }
    return !extradata.empty();
}
