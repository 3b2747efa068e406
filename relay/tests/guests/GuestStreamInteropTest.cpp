// Real players against the relay's RTMP and HTTP-FLV streams of a device
// that streams live H.264 and AAC: what they record and decode is judged,
// not their exit codes (a live stream never ends; they are stopped).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/GuestStreamTestSupport.h"

namespace guest_stream_interop_test {

using namespace guest_test;

namespace {

// Names a camera and a microphone, so both tracks are expected. The test of a video-only stream
// asks for the same camera without the microphone part.
const char kStream[] = "device_1_camera_1_mic_1";

// RTMP and HTTP are served on the same port, so this and FlvUrl differ just in scheme and path.
std::string RtmpUrl(int iPort)
{
    return "rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/" + kStream;
}

std::string FlvUrl(int iPort)
{
    return "http://127.0.0.1:" + std::to_string(iPort) + "/stream/" + kStream + ".flv";
}

// A file that cannot be opened reads as an empty string, which then fails the caller's search for
// a header.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Checks an FLV file as a player would read it: the head's flags, tags in
// time order across the tracks, both tracks present, video starting with
// its sequence header and then a key frame, every AVC sample a whole run of
// length-prefixed NAL units. Prints "OK" and the last tag time, or the fault.
const char kFlvCheck[] = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
if data[:3] != b'FLV':
    print('no FLV head'); sys.exit(1)
flags = data[4]
pos = struct.unpack('>I', data[5:9])[0] + 4
last = -1
seen = {8: 0, 9: 0}
first_video = None
while pos + 11 <= len(data):
    kind = data[pos]
    size = int.from_bytes(data[pos + 1:pos + 4], 'big')
    time = int.from_bytes(data[pos + 4:pos + 7], 'big') | (data[pos + 7] << 24)
    body = data[pos + 11:pos + 11 + size]
    if len(body) < size:
        break
    if kind in (8, 9):
        if time < last:
            print('tag at %d ms after one at %d ms' % (time, last)); sys.exit(1)
        last = time
        seen[kind] += 1
    if kind == 9 and len(body) > 5 and body[1] == 1:
        if first_video is None:
            first_video = body[0] >> 4
        at = 5
        while at < len(body):
            if at + 4 > len(body):
                print('cut NAL length'); sys.exit(1)
            n = struct.unpack('>I', body[at:at + 4])[0]
            if n == 0 or at + 4 + n > len(body) or body[at + 4:at + 7] in (b'\x00\x00\x01',):
                print('bad NAL unit length %d' % n); sys.exit(1)
            at += 4 + n
    pos += 11 + size + 4
if seen[8] == 0 or seen[9] == 0:
    print('tracks missing: %r' % seen); sys.exit(1)
if first_video != 1:
    print('video starts with frame type %r' % first_video); sys.exit(1)
print('OK flags=%d last=%d' % (flags, last))
)PY";

// Returns the script's one line, either "OK flags=5 last=9960" or the fault. Standard error is
// merged in, so a Python traceback also reaches the caller's failure message.
std::string CheckFlv(const std::string& folder, const std::string& path)
{
    const std::string script = folder + "/flvcheck.py";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // Python opens the script.
    std::ofstream(script) << kFlvCheck;
    return RunTool("/usr/bin/python3 " + script + " " + path + " 2>&1", "").output;
}

// ffmpeg's complaints while it decodes the input: empty when clean.
std::string DecodeErrors(const std::string& input, const std::string& options = "")
{
    // The -t 5 ends the decoding of a live stream, which has no end of its own, and the time-out
    // covers a stream that brings no media. The options go before -i and so apply to the input.
    return RunTool("timeout 60 ffmpeg -nostdin -v error " + options + " -i '" + input + "' -t 5 -f null - 2>&1", "")
        .output;
}

// A player of an HTTP-FLV stream that reads only when told to, through a
// small receive buffer: a stall soon fills the relay's buffers.
class CSlowFlvReader {
public:
    ~CSlowFlvReader()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Connects and sends the request but reads nothing, not even the response head; that arrives
    // with the first ReadFor.
    bool Open(int iPort, const std::string& path, int iReceiveBuffer)
    {
        m_fd = ConnectLoopback(iPort, iReceiveBuffer);
        if (m_fd < 0)
            return false;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection already closed by the relay into a failed send, where a
        // SIGPIPE would end the whole test program.
        return send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    // Reads whatever comes for about the given time, then leaves the socket alone, which is how
    // the test makes a stall. Bytes add up in m_raw over several calls, so Body sees the stream
    // from before and after the stall as one. A closed connection or an error ends it early.
    void ReadFor(int iMilliseconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        while (std::chrono::steady_clock::now() < end) {
            // Waits at most 50 ms at a time, so a silent stream cannot hold the loop much past its
            // end.
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, 50) < 0)
                return;
            if (wait.revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            m_raw.append(buffer, static_cast<size_t>(n));
        }
    }
    // The body without its chunk lines, as far as it came whole.
    std::string Body() const
    {
        std::string body;
        size_t at = m_raw.find("\r\n\r\n");
        if (at == std::string::npos)
            return body;
        // Steps over the blank line that ends the response head, to the first chunk size.
        at += 4;
        for (;;) {
            // The line break stands in front of a chunk's size, but the first size follows the
            // head directly, so it is skipped only where it is found.
            if (m_raw.compare(at, 2, "\r\n") == 0)
                at += 2;
            const size_t line = m_raw.find("\r\n", at);
            if (line == std::string::npos)
                break;
            const size_t size = std::strtoul(m_raw.substr(at, line - at).c_str(), nullptr, 16);
            // Zero is the last chunk. A chunk cut off when reading stopped is left out whole,
            // which also keeps the position inside the data for the next round.
            if (size == 0 || line + 2 + size > m_raw.size())
                break;
            body.append(m_raw, line + 2, size);
            at = line + 2 + size;
        }
        return body;
    }

private:
    int m_fd = -1;
    std::string m_raw;
};

// The media an RTMP player received, as an FLV file holds it.
std::string FlvOfRtmpMedia(const std::vector<SRtmpReceived>& received)
{
    // The length is given because the literal holds zero bytes, at the first of which a plain C
    // string would end. Flags 5 announce audio and video.
    std::string flv("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
    for (const SRtmpReceived& m : received) {
        // RTMP's audio (8) and video (9) message types have the same numbers as the FLV tag types,
        // so the type can be copied. Metadata and control messages are dropped.
        if (m.header.type != 8 && m.header.type != 9)
            continue;
        const uint32_t size = static_cast<uint32_t>(m.payload.size());
        const uint32_t time = m.header.timestamp;
        // Type, 24-bit size, the low 24 bits of the time, its high byte, and a zero stream ID. A
        // time of 0x01000002 is written as 00 00 02 01.
        const uint8_t head[11] = {static_cast<uint8_t>(m.header.type), static_cast<uint8_t>(size >> 16),
                                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                                  static_cast<uint8_t>(time >> 16), static_cast<uint8_t>(time >> 8),
                                  static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 24), 0, 0, 0};
        flv.append(reinterpret_cast<const char*>(head), sizeof(head));
        flv.append(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
        // FLV follows each tag with its size, header included: a payload of 100 bytes gives 111.
        const uint32_t tag = size + 11;
        const uint8_t previous[4] = {static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16),
                                     static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
        flv.append(reinterpret_cast<const char*>(previous), sizeof(previous));
    }
    return flv;
}

// What ffprobe reads of the video of an FLV file: each packet's time and
// whether it is a key frame; the gaps are the steps of more than 200 ms
// (five frames). Empty when the first packet is no key frame or a packet
// after a gap is none, else the number of gaps and packets.
struct SVideoResumes {
    // A file that cannot be probed leaves this at 0 with no fault noted, so callers must check the
    // number of packets as well.
    int iPackets = 0;
    int iGaps = 0;
    // Holds the first packet that ought to have been a key frame and was not; later ones do not
    // overwrite it.
    std::string fault;
};

SVideoResumes CheckVideoResumes(const std::string& path)
{
    // Gives one line for each video packet, such as "1.040000,K__". Error output is thrown away so
    // that it cannot be taken for packets.
    const std::string probed =
        RunTool("timeout 60 ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
                    path + "' 2>/dev/null",
                "")
            .output;
    SVideoResumes result;
    // Negative until a packet has been seen, so the first packet is not counted as a gap, however
    // late it starts.
    double dLast = -1;
    size_t at = 0;
    while (at < probed.size()) {
        const size_t end = probed.find('\n', at);
        const std::string line = probed.substr(at, end - at);
        at = end == std::string::npos ? probed.size() : end + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        // The conversion stops at the comma, so the flags need not be cut off first.
        const double dTime = std::atof(line.c_str());
        const bool bKey = line.compare(comma + 1, 1, "K") == 0;
        // From 1.00 to 1.04 is the normal step at 25 frames a second; from 1.00 to 3.00 is a gap,
        // and the packet at 3.00 has to be a key frame.
        const bool bGap = dLast >= 0 && dTime - dLast > 0.2;
        if ((result.iPackets == 0 || bGap) && !bKey && result.fault.empty())
            result.fault = "video goes on at " + line + " after " + std::to_string(dLast);
        result.iGaps += bGap ? 1 : 0;
        ++result.iPackets;
        dLast = dTime;
    }
    return result;
}

// Gives each test a relay and a streaming device of its own. Start must come first, as Port and
// Path use the relay it creates. The aliases below let one fixture serve three suites, each named
// after its tool, so a test filter can pick them by tool.
class GuestStreamPlayers : public ::testing::Test {
protected:
    void Start(const SStreamingDeviceOptions& options = SStreamingDeviceOptions())
    {
        REQUIRE_TOOL("ffmpeg");
        m_pStreaming = std::make_unique<CStreamingRelay>(options);
        std::string error;
        ASSERT_TRUE(m_pStreaming->Start(error)) << error;
    }
    int Port() const { return m_pStreaming->Port(); }
    std::string Path(const std::string& name) const { return m_pStreaming->Folder() + "/" + name; }

    std::unique_ptr<CStreamingRelay> m_pStreaming;
};

}  // namespace

using Interop_rtmpdump = GuestStreamPlayers;
using Interop_ffprobe_flv = GuestStreamPlayers;
using Interop_curl = GuestStreamPlayers;

TEST_F(Interop_rtmpdump, ARecordedLiveStreamHoldsBothTracksInTimeOrderFromAKeyFrame)
{
    REQUIRE_TOOL("rtmpdump");
    Start();
    const std::string out = Path("out.flv");
    // Recording stops at 5 s of stream time; the time-outs are for a stream that stalls. The exit
    // code is not looked at, just the file.
    RunTool("timeout 30 rtmpdump -r " + RtmpUrl(Port()) + " -v -B 5 -m 10 -o " + out + " 2>&1", "");
    const std::string checked = CheckFlv(m_pStreaming->Folder(), out);
    // A search from the end that may match only at position 0 is a "starts with" test. Flags 5
    // mean that the head announces both tracks.
    EXPECT_EQ(checked.rfind("OK flags=5", 0), 0u) << checked;
    EXPECT_EQ(ProbeStreams(out), "aac\nh264\n");
    EXPECT_EQ(DecodeErrors(out), "");
}

TEST_F(Interop_rtmpdump, TimesKeepRisingPastTheTimestampWrapWhenTheDeviceClockJumps)
{
    REQUIRE_TOOL("rtmpdump");
    SStreamingDeviceOptions options;
    // The jump is 16,770,000 ms, which is 7,215 ms short of 16,777,215, the largest value of a
    // 24-bit time. Ordinary playing time then carries the stream over that limit.
    options.qwJumpMicroseconds = 16770000000ull;
    options.qwJumpAt = 5000000;
    Start(options);
    const std::string out = Path("jump.flv");
    // With no play length given, the 14 s time-out ends the recording, which is long enough to
    // cover the missing 7.2 s.
    RunTool("timeout 14 rtmpdump -r " + RtmpUrl(Port()) + " -v -m 10 -o " + out + " 2>&1", "");
    const std::string checked = CheckFlv(m_pStreaming->Folder(), out);
    ASSERT_EQ(checked.rfind("OK", 0), 0u) << checked;
    const size_t at = checked.find("last=");
    ASSERT_NE(at, std::string::npos);
    // A larger value can only come from a tag that uses the high time byte, and CheckFlv has
    // already shown that no tag goes back in time.
    EXPECT_GT(std::stoll(checked.substr(at + 5)), 16777215ll) << checked;
    // Asks ffprobe as well, so the result does not rest on the script alone. The numeric sort puts
    // the latest packet time last, here in seconds.
    const std::string times = RunTool("(ffprobe -v error -show_entries packet=pts_time -of csv=p=0 " + out +
                                          " 2>&1 | sort -g | tail -1)",
                                      "")
                                  .output;
    EXPECT_GT(std::atof(times.c_str()), 16777.215) << times;
}

TEST_F(Interop_rtmpdump, ThePlayLengthEndsTheRecordingWhichStartsAtZero)
{
    REQUIRE_TOOL("rtmpdump");
    Start();
    const std::string out = Path("length.flv");
    // Here -B 4 asks for four seconds of play, and the outer limit of 60 s is far enough away that
    // reaching it means the end never came.
    const SToolResult dump = RunTool("timeout 60 rtmpdump -r " + RtmpUrl(Port()) + " -v -B 4 -o " + out + " 2>&1", "");
    // Ended by the server's Play.Stop, not by the time-out.
    EXPECT_NE(dump.exitCode, 124) << dump.output;
    EXPECT_NE(dump.output.find("Download complete"), std::string::npos) << dump.output;
    const std::string checked = CheckFlv(m_pStreaming->Folder(), out);
    ASSERT_EQ(checked.rfind("OK flags=5", 0), 0u) << checked;
    const long long llLast = std::stoll(checked.substr(checked.find("last=") + 5));
    // The last tag has to lie before the 4000 ms asked for, but by no more than half a second.
    EXPECT_GE(llLast, 3500);
    EXPECT_LT(llLast, 4000);
    const std::string first = RunTool("(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " +
                                          out + " 2>&1 | head -1)",
                                      "")
                                  .output;
    // Times are counted from the start of this play, not from the device's clock.
    EXPECT_EQ(first, "0.000000\n");
}

TEST_F(Interop_rtmpdump, AnUnknownStreamEndsTheDumpWithStreamNotFound)
{
    REQUIRE_TOOL("rtmpdump");
    Start();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(Port()) + "/live/device_9_camera_1";
    const SToolResult dump = RunTool("timeout 60 rtmpdump -r " + url + " -v -o " + Path("none.flv") + " 2>&1", "");
    // The timeout command exits with 124 when it had to stop the program, so another code means
    // that rtmpdump gave up by itself.
    EXPECT_NE(dump.exitCode, 124) << dump.output;
    EXPECT_NE(dump.output.find("NetStream.Play.StreamNotFound"), std::string::npos) << dump.output;
}

// What ffprobe makes of a joiner's RTMP stream: its streams, then the
// first packet time of each medium.
std::string ProbeJoiner(const std::string& url)
{
    // Reading stops after the first 60 packets, as the stream would not end. The compact form
    // starts its lines with "stream|" or "packet|", which the caller uses to tell them apart.
    return RunTool("timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -show_entries "
                   "packet=codec_type,pts_time -read_intervals %+#60 -of compact " +
                       url + " 2>&1",
                   "")
        .output;
}

TEST_F(Interop_ffprobe_flv, ARtmpJoinerSeesOnlyAudioAndVideoBothFromZero)
{
    REQUIRE_TOOL("ffprobe");
    Start();
    // Another player keeps the stream going; the joiner comes between key
    // frames.
    CRtmpTestPlayer player;
    ASSERT_TRUE(player.Connect(Port()));
    ASSERT_TRUE(player.Play(kStream));
    ASSERT_TRUE(player.WaitFor(
        [](const SRtmpReceived& m) { return m.header.type == 9 && m.payload.size() > 2 && m.payload[0] == 0x17; },
        15000));
    // Counts video messages alone, since the type is tested before the increment. The eighth puts
    // the joiner some frames into the running stream.
    int iFrames = 0;
    ASSERT_TRUE(player.WaitFor([&](const SRtmpReceived& m) { return m.header.type == 9 && ++iFrames == 8; }));
    const std::string probed = ProbeJoiner(RtmpUrl(Port()));
    std::vector<std::string> streams;
    // Negative means that no packet of that medium was seen yet, so just the first time of each is
    // kept.
    double adFirst[2] = {-1, -1};  // video, audio
    size_t at = 0;
    while (at < probed.size()) {
        const size_t end = probed.find('\n', at);
        const std::string line = probed.substr(at, end - at);
        at = end == std::string::npos ? probed.size() : end + 1;
        if (line.rfind("stream|", 0) == 0) {
            streams.push_back(line);
        } else if (line.rfind("packet|", 0) == 0) {
            const bool bVideo = line.find("codec_type=video") != std::string::npos;
            const size_t pts = line.find("pts_time=");
            if (pts != std::string::npos && adFirst[bVideo ? 0 : 1] < 0)
                adFirst[bVideo ? 0 : 1] = std::atof(line.c_str() + pts + 9);
        }
    }
    // The order of the streams is not part of what is checked, so they are sorted before the
    // comparison. A third entry, for example a data stream, would fail it.
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams, (std::vector<std::string>{"stream|codec_name=aac|codec_type=audio",
                                                 "stream|codec_name=h264|codec_type=video"}))
        << probed;
    // Video has to start at exactly zero; audio may begin up to 0.2 s later but not before.
    EXPECT_EQ(adFirst[0], 0.0) << probed;
    EXPECT_GE(adFirst[1], 0.0) << probed;
    EXPECT_LT(adFirst[1], 0.2) << probed;
}

TEST_F(Interop_ffprobe_flv, AnUnknownRtmpStreamIsAServerErrorAtOnce)
{
    REQUIRE_TOOL("ffprobe");
    Start();
    // The first name has an unknown device, the second a known device and camera with another
    // microphone. Both have to be refused.
    for (const char* szName : {"device_9_camera_1", "device_1_camera_1_mic_2"}) {
        SCOPED_TRACE(szName);
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(Port()) + "/live/" + szName;
        const SToolResult probe = RunTool("timeout 60 ffprobe -v error " + url + " 2>&1", "");
        // Neither stopped by the time-out nor successful: the player has to be told of the error
        // rather than left waiting.
        EXPECT_NE(probe.exitCode, 124) << probe.output;
        EXPECT_NE(probe.exitCode, 0) << probe.output;
        EXPECT_NE(probe.output.find("stream not found"), std::string::npos) << probe.output;
    }
}

TEST_F(Interop_ffprobe_flv, RtmpAndHttpFlvDecodeCleanlyWithLargeKeyFrames)
{
    REQUIRE_TOOL("ffprobe");
    for (const bool bLarge : {false, true}) {
        SCOPED_TRACE(bLarge ? "large frames" : "test pattern");
        SStreamingDeviceOptions options;
        options.bLargeFrames = bLarge;
        Start(options);
        EXPECT_EQ(ProbeStreams(RtmpUrl(Port())), "aac\nh264\n");
        EXPECT_EQ(ProbeStreams(FlvUrl(Port())), "aac\nh264\n");
        EXPECT_EQ(DecodeErrors(RtmpUrl(Port())), "");
        EXPECT_EQ(DecodeErrors(FlvUrl(Port())), "");
        // Takes the old relay down before the next round. Start alone would build the new one
        // while the old was still there, as the assignment destroys the old object last.
        m_pStreaming.reset();
    }
}

// A player that stops reading fills the relay's buffers; once it reads
// again it gets the media after a gap, and its video goes on at a key
// frame, never at a frame that needs the ones dropped.
TEST_F(Interop_ffprobe_flv, APlayerThatStalledGoesOnAtAKeyFrameAfterTheDroppedMedia)
{
    REQUIRE_TOOL("ffprobe");
    SStreamingDeviceOptions options;
    // Large frames fill the buffers sooner, so the stall is long enough to cost media.
    options.bLargeFrames = true;
    Start(options);
    constexpr int kReceiveBuffer = 16384;
    constexpr int kStallMs = 6000;
    for (const bool bRtmp : {true, false}) {
        SCOPED_TRACE(bRtmp ? "RTMP" : "HTTP-FLV");
        const std::string path = Path(bRtmp ? "stalled-rtmp.flv" : "stalled-http.flv");
        if (bRtmp) {
            CRtmpTestPlayer player;
            ASSERT_TRUE(player.Connect(Port(), kReceiveBuffer));
            ASSERT_TRUE(player.Play(kStream));
            // A second payload byte of 1 means coded frames. Waiting for one shows that play is
            // under way, which a sequence header (0) would not.
            ASSERT_TRUE(player.WaitFor(
                [](const SRtmpReceived& m) { return m.header.type == 9 && m.payload.size() > 2 && m.payload[1] == 1; },
                15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
            player.StaysQuiet(5000, [](const SRtmpReceived&) { return true; });
            // The temporary file stream closes at the end of the statement, so ffprobe finds the
            // complete file.
            std::ofstream(path, std::ios::binary) << FlvOfRtmpMedia(player.Received());
        } else {
            CSlowFlvReader reader;
            ASSERT_TRUE(reader.Open(Port(), std::string("/stream/") + kStream + ".flv", kReceiveBuffer));
            // Two seconds of normal reading come first, so that there is video before the gap to
            // measure it from.
            reader.ReadFor(2000);
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
            reader.ReadFor(5000);
            std::ofstream(path, std::ios::binary) << reader.Body();
        }
        const SVideoResumes resumes = CheckVideoResumes(path);
        EXPECT_EQ(resumes.fault, "");
        // The stall cost media, and video came after it.
        EXPECT_GE(resumes.iGaps, 1);
        // Guards the empty fault above, which a file without video would give as well. Fifty
        // packets are two seconds at 25 frames a second.
        EXPECT_GT(resumes.iPackets, 50);
    }
}

TEST_F(Interop_curl, AnHttpFlvBodyIsAnFlvFileWithBothTracksFromAKeyFrame)
{
    REQUIRE_TOOL("curl");
    Start();
    const std::string out = Path("http.flv");
    // The body does not end by itself, so curl is stopped after 6 s and the file holds what came
    // until then. The header lines go to a file of their own.
    const SToolResult result =
        RunTool("curl -s -D " + Path("head.txt") + " -m 6 -o " + out + " " + FlvUrl(Port()) + " 2>&1", "");
    const std::string head = ReadFile(Path("head.txt"));
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: video/x-flv"), std::string::npos) << head;
    const std::string checked = CheckFlv(m_pStreaming->Folder(), out);
    EXPECT_EQ(checked.rfind("OK flags=5", 0), 0u) << checked;
    EXPECT_EQ(ProbeStreams(out), "aac\nh264\n");
}

TEST_F(Interop_curl, AHeadRequestGetsTheResponseHeadAloneAndAVideoOnlyStreamFlagsVideo)
{
    REQUIRE_TOOL("curl");
    Start();
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n"
        "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
        "Pragma: no-cache\r\n\r\n";
    // Checks the expected text itself, because the login test below uses the bare number.
    ASSERT_EQ(head.size(), 187u);
    const std::string reply = Exchange(
        Port(), std::string("HEAD /stream/") + kStream + ".flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Compares the whole reply, so any body byte after the head would fail it.
    EXPECT_EQ(reply, head);
    const std::string curlHead =
        RunTool("curl -s -I -m 5 " + FlvUrl(Port()) + " 2>&1", "").output;
    EXPECT_EQ(curlHead, head);
    const std::string video = Exchange(
        Port(), "GET /stream/device_1_camera_1.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 500);
    // The 16 bytes are the first chunk's size line, "D" and a line break, plus the 13 (0xD) bytes
    // of the FLV file head.
    ASSERT_GE(video.size(), head.size() + 16);
    EXPECT_EQ(video.substr(head.size(), 3), "D\r\n");
    // The fifth byte holds the flags: 1 is video alone, where the stream with a microphone has 5.
    EXPECT_EQ(video.substr(head.size() + 3, 5), std::string("FLV\x01\x01", 5));
}

TEST_F(Interop_curl, ALoginByUpParameterOrByDigestAfterTheDelayedChallengeOpensTheStream)
{
    REQUIRE_TOOL("curl");
    Start();
    // From here on a request needs that user's login, so the first reply shows that the parameter
    // was accepted and the second that a wrong password is refused.
    GrantDeviceToAliceAlone(m_pStreaming->Relay());
    const std::string request = std::string("GET /stream/") + kStream + ".flv";
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(Exchange(Port(), request + "?up=alice,alice-secret HTTP/1.1\r\nHost: x\r\n\r\n", 500).rfind(ok, 0), 0u);
    EXPECT_NE(Exchange(Port(), request + "?up=alice,wrong HTTP/1.1\r\nHost: x\r\n\r\n", 500).rfind(ok, 0), 0u);
    // HEAD with Digest: the challenge comes as headers alone, then the head.
    const std::string both =
        RunTool("curl -s -I -m 10 --digest -u alice:alice-secret " + FlvUrl(Port()) + " 2>&1", "").output;
    // With -I curl prints the heads of both replies one after the other, so their positions in the
    // text give their order.
    const size_t challenge = both.find("401");
    ASSERT_NE(challenge, std::string::npos) << both;
    const size_t head = both.find(ok);
    ASSERT_NE(head, std::string::npos) << both;
    EXPECT_LT(challenge, head);
    // From the 200 line to the end there must be exactly one response head, the 187 bytes counted
    // in the test above, with no body after it.
    EXPECT_EQ(both.size() - head, 187u) << both;
}

}  // namespace guest_stream_interop_test
