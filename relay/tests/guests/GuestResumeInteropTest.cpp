// Real players on every guest transport while their device restarts: they
// are not restarted, and each gets frames again soon after the device is
// back, with times that go on from where they stood.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/messages/CaptureDeviceCommand.h"
#include "relay/tests/GuestStreamTestSupport.h"
#include "relay/tests/LivePlayer.h"

namespace guest_resume_interop_test {

using namespace guest_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFirstFrameMs = 30000;
// From the device's return to the player's frames.
constexpr int kResumeMs = 5000;
// Enough frames that none of them can be left over from before.
constexpr size_t kFramesAfterReturn = 10;

struct SPlayerInput {
    const char* szName;
    std::string input;
};

std::vector<SPlayerInput> PlayerInputs(int iPort, const std::string& stream)
{
    const std::string host = "127.0.0.1:" + std::to_string(iPort);
    return {
        {"RTSP over TCP", "-rtsp_transport tcp -i rtsp://" + host + "/stream/" + stream + ".sdp"},
        {"RTSP over UDP", "-rtsp_transport udp -i rtsp://" + host + "/stream/" + stream + ".sdp"},
        {"RTMP", "-i rtmp://" + host + "/live/" + stream},
        {"HTTP-FLV", "-i http://" + host + "/stream/" + stream + ".flv"},
    };
}

}  // namespace

TEST(Interop_ffmpeg_resume, EveryPlayerGetsFramesAgainSoonAfterItsDeviceRestarts)
{
    REQUIRE_TOOL("ffmpeg");
    CStreamingRelay streaming;
    std::string error;
    ASSERT_TRUE(streaming.Start(error)) << error;
    const std::vector<SPlayerInput> inputs = PlayerInputs(streaming.Port(), "device_1_camera_1");
    std::vector<std::unique_ptr<CLivePlayer>> players;
    const Clock::time_point started = Clock::now();
    for (const SPlayerInput& input : inputs)
        players.push_back(std::make_unique<CLivePlayer>(input.input));
    for (size_t i = 0; i < players.size(); ++i) {
        SPlayedFrame frame;
        ASSERT_TRUE(players[i]->WaitFrameAfter(started, kFirstFrameMs, frame)) << inputs[i].szName;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    streaming.Device().Stop();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(streaming.Device().Start(streaming.Folder(), streaming.Port())) << streaming.Device().Error();
    const Clock::time_point back = Clock::now();
    // The returning device is asked to stream for its guests.
    EXPECT_TRUE(streaming.Device().Emulator().WaitCommand(CaptureDeviceCommandStartStreaming, kResumeMs));
    const Clock::time_point deadline = back + std::chrono::milliseconds(kResumeMs);
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(inputs[i].szName);
        std::vector<SPlayedFrame> frames;
        size_t iAfter = 0;
        for (;;) {
            frames = players[i]->Frames();
            iAfter = 0;
            for (const SPlayedFrame& frame : frames)
                iAfter += frame.arrived >= back && frame.arrived <= deadline ? 1 : 0;
            if (iAfter >= kFramesAfterReturn || Clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(iAfter, kFramesAfterReturn);
        EXPECT_TRUE(players[i]->IsRunning());
        // The player's times go on: none after the return lies before one
        // from before it.
        int64_t llLastBefore = -1;
        int64_t llFirstAfter = -1;
        for (const SPlayedFrame& frame : frames) {
            if (frame.arrived < back)
                llLastBefore = std::max(llLastBefore, frame.llPts);
            else if (llFirstAfter < 0)
                llFirstAfter = frame.llPts;
        }
        EXPECT_GT(llFirstAfter, llLastBefore);
        for (const SPlayedFrame& frame : frames) {
            if (frame.arrived < back)
                continue;
            const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(frame.arrived - back);
            std::printf("%s: first frame %lld ms after the device's return\n", inputs[i].szName,
                        static_cast<long long>(first.count()));
            break;
        }
    }
}

// A device that stays away ends its guests in their own protocols' way, so
// that players stop (and may reconnect): an FLV body reaches its last
// chunk, RTMP plays get their unpublish notice and end, RTSP links close.
// A 20-s link time-out makes the guests wait 10 s.
TEST(Interop_ffmpeg_resume, PlayersEndCleanlyWhenTheDeviceDoesNotReturn)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("curl");
    CStreamingRelay streaming(SStreamingDeviceOptions(), 20);
    std::string error;
    ASSERT_TRUE(streaming.Start(error)) << error;
    std::vector<SPlayerInput> inputs = PlayerInputs(streaming.Port(), "device_1_camera_1");
    inputs.pop_back();  // HTTP-FLV: curl, for its exit code
    std::vector<std::unique_ptr<CLivePlayer>> players;
    const Clock::time_point started = Clock::now();
    for (const SPlayerInput& input : inputs)
        players.push_back(std::make_unique<CLivePlayer>(input.input));
    const std::string body = streaming.Folder() + "/body.flv";
    const std::string url = "http://127.0.0.1:" + std::to_string(streaming.Port()) + "/stream/device_1_camera_1.flv";
    std::thread curl([&] {
        const SToolResult result = RunTool("curl -s -m 60 -o " + body + " " + url + "; echo \"exit $?\"", "");
        EXPECT_EQ(result.output, "exit 0\n") << "an unfinished chunked body gives 18";
    });
    for (size_t i = 0; i < players.size(); ++i) {
        SPlayedFrame frame;
        EXPECT_TRUE(players[i]->WaitFrameAfter(started, kFirstFrameMs, frame)) << inputs[i].szName;
    }
    streaming.Device().Stop();
    const Clock::time_point gone = Clock::now();
    // They wait for the device first.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (size_t i = 0; i < players.size(); ++i)
        EXPECT_TRUE(players[i]->IsRunning()) << inputs[i].szName;
    curl.join();
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(inputs[i].szName);
        while (players[i]->IsRunning() && Clock::now() < gone + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(players[i]->IsRunning());
    }
    EXPECT_EQ(streaming.Relay().Logger().Count("Guest stream ended: its device did not return"), 4);
    EXPECT_EQ(streaming.Relay().Logger().Count("TCP Connection Receive Timeout"), 0);
    EXPECT_EQ(ProbeStreams(body), "h264\n");
}

}  // namespace guest_resume_interop_test

namespace guest_long_play_soak {

using namespace guest_test;

namespace {

// The decoded frames' digests of the device's loop, in order.
std::vector<std::string> SourceDigests(const std::string& path)
{
    const std::string out =
        RunTool("ffmpeg -nostdin -v error -i '" + path + "' -fps_mode passthrough -f framemd5 - 2>/dev/null", "")
            .output;
    std::vector<std::string> digests;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            digests.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return digests;
}

struct SPlayCheck {
    size_t iFrames = 0;
    size_t iBreaks = 0;  // frames that do not follow the one before in the loop
};

SPlayCheck CheckPlay(const std::vector<SPlayedFrame>& frames, const std::vector<std::string>& source)
{
    SPlayCheck check;
    check.iFrames = frames.size();
    size_t at = source.size();
    for (const SPlayedFrame& frame : frames) {
        const size_t expected = at < source.size() ? (at + 1) % source.size() : source.size();
        if (expected < source.size() && source[expected] == frame.md5) {
            at = expected;
            continue;
        }
        if (at < source.size())
            ++check.iBreaks;
        at = source.size();
        for (size_t i = 0; i < source.size(); ++i)
            if (source[i] == frame.md5) {
                at = i;
                break;
            }
    }
    return check;
}

int PlaySeconds()
{
    const char* szSeconds = std::getenv("CORVANE_PLAY_SECONDS");
    return szSeconds != nullptr && std::atoi(szSeconds) > 0 ? std::atoi(szSeconds) : 300;
}

}  // namespace

// Long plays of a low and a high bit rate over every transport at once:
// each player stays on its one connection and gets every frame of the
// device's loop, in order. Prints the figures.
TEST(Labeled_soak, LongPlaysKeepTheirConnectionAndEveryFrame)
{
    REQUIRE_TOOL("ffmpeg");
    struct SRate {
        int iKilobits;
        int iWidth;
        int iHeight;
    } const rates[] = {{74, 160, 120}, {4000, 640, 480}};
    std::vector<std::unique_ptr<CStreamingRelay>> relays;
    std::vector<std::vector<std::string>> sources;
    std::vector<std::unique_ptr<CLivePlayer>> players;
    std::vector<std::string> names;
    for (const SRate& rate : rates) {
        SStreamingDeviceOptions options;
        options.iKilobits = rate.iKilobits;
        options.iWidth = rate.iWidth;
        options.iHeight = rate.iHeight;
        relays.push_back(std::make_unique<CStreamingRelay>(options));
        std::string error;
        ASSERT_TRUE(relays.back()->Start(error)) << error;
        sources.push_back(SourceDigests(relays.back()->Device().Video().Path()));
        ASSERT_FALSE(sources.back().empty());
        for (const auto& input : guest_resume_interop_test::PlayerInputs(relays.back()->Port(), "device_1_camera_1")) {
            players.push_back(std::make_unique<CLivePlayer>(input.input));
            names.push_back(std::to_string(rate.iKilobits) + " kbit/s " + input.szName);
        }
    }
    const int iSeconds = PlaySeconds();
    std::this_thread::sleep_for(std::chrono::seconds(iSeconds));
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(players[i]->IsRunning());
        players[i]->Stop();
        const std::vector<SPlayedFrame> frames = players[i]->Frames();
        const SPlayCheck check = CheckPlay(frames, sources[i / 4]);
        double dSpan = 0;
        if (frames.size() > 1)
            dSpan = std::chrono::duration<double>(frames.back().arrived - frames.front().arrived).count();
        std::printf("%s: %zu frames over %.1f s (%.0f expected at 25 fps), %zu out of the loop's order\n",
                    names[i].c_str(), check.iFrames, dSpan, dSpan * 25 + 1, check.iBreaks);
        EXPECT_EQ(check.iBreaks, 0u);
        EXPECT_GE(check.iFrames, static_cast<size_t>((iSeconds - 30) * 25));
    }
    for (auto& relay : relays)
        EXPECT_EQ(relay->Relay().Logger().Count("TCP Connection Receive Timeout"), 0);
}

}  // namespace guest_long_play_soak
