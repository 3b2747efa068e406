// A player that starts an RTSP stream gets a key frame at once, even from a
// device whose groups of pictures last ten seconds: the key frame that
// completed the SDP went by before PLAY, so the relay asks for a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "relay/tests/GuestStreamTestSupport.h"
#include "relay/tests/GuestTestSupport.h"

namespace rtsp_key_frame_test {

namespace {

using Clock = std::chrono::steady_clock;

// The NAL unit type an RTP payload carries (the inner one of a FU-A).
int NalTypeOf(const std::string& rtp)
{
    if (rtp.size() < 14)
        return 0;
    const int iType = static_cast<uint8_t>(rtp[12]) & 0x1F;
    return iType == 28 ? static_cast<uint8_t>(rtp[13]) & 0x1F : iType;
}

// DESCRIBE, SETUP of the video on channels 0-1 and PLAY, then the first
// key frame (its SPS, PPS or IDR slice); the milliseconds from the PLAY
// reply to it, or -1.
int64_t PlayToKeyFrame(guest_test::CStreamingRelay& relay, std::string& failure)
{
    guest_test::CRtspClient client(relay.Port());
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(relay.Port()) + "/stream/device_1_camera_1.sdp";
    guest_test::SRtspMessage reply;
    if (!client.Request("DESCRIBE", url, 1) || !client.ReadReply(reply, 15000) ||
        reply.head.compare(0, 15, "RTSP/1.0 200 OK") != 0) {
        failure = "DESCRIBE: " + reply.head;
        return -1;
    }
    if (!client.Request("SETUP", url + "/trackID=2", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") ||
        !client.ReadReply(reply)) {
        failure = "SETUP";
        return -1;
    }
    const std::string session = reply.Header("Session");
    if (!client.Request("PLAY", url, 3, "Session: " + session.substr(0, session.find(';')) + "\r\n") ||
        !client.ReadReply(reply) || reply.head.compare(0, 15, "RTSP/1.0 200 OK") != 0) {
        failure = "PLAY: " + reply.head;
        return -1;
    }
    const Clock::time_point played = Clock::now();
    // Without a new key frame the next one is up to ten seconds away.
    const Clock::time_point limit = played + std::chrono::seconds(3);
    while (Clock::now() < limit) {
        guest_test::SRtspMessage frame;
        if (!client.ReadMessage(frame, 1000))
            continue;
        if (!frame.bFrame || frame.iChannel != 0)
            continue;
        const int iType = NalTypeOf(frame.body);
        if (iType == 5 || iType == 7 || iType == 8) {
            const int64_t llMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - played).count();
            client.Request("TEARDOWN", url, 4, "Session: " + session.substr(0, session.find(';')) + "\r\n");
            return llMs;
        }
    }
    failure = "no key frame within 3 s of PLAY";
    return -1;
}

}  // namespace

TEST(RtspFirstKeyFrame, EveryPlayerGetsAKeyFrameRightAfterPlayFromATenSecondGroupDevice)
{
    if (!HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
    SStreamingDeviceOptions options;
    options.iKeyFrameInterval = 250;
    options.bAnswerKeyFrameRequests = true;
    guest_test::CStreamingRelay relay(options);
    std::string error;
    ASSERT_TRUE(relay.Start(error)) << error;
    std::vector<int64_t> spans;
    for (int iTry = 0; iTry < 20; ++iTry) {
        std::string failure;
        const int64_t llMs = PlayToKeyFrame(relay, failure);
        ASSERT_GE(llMs, 0) << "try " << iTry << ": " << failure;
        spans.push_back(llMs);
    }
    std::sort(spans.begin(), spans.end());
    std::printf("PLAY to first key frame, 20 tries: min %lld ms, median %lld ms, max %lld ms\n",
                static_cast<long long>(spans.front()), static_cast<long long>(spans[10]),
                static_cast<long long>(spans.back()));
    // One frame lasts 40 ms; a loaded machine may add to it, a missed key
    // frame adds seconds.
    EXPECT_LT(spans.back(), 1000);
    EXPECT_GE(relay.Device().GetKeyFrameRequests(), 10);
}

}  // namespace rtsp_key_frame_test
