// Real RTSP clients against accepted links on loopback whose fake relay
// core answers with scripted replies and a static SDP: OPTIONS, DESCRIBE,
// SETUP with its transport and PLAY reach the handlers with their paths and
// CSeq numbers. No media follows PLAY, so the clients are bounded in time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

struct SRtspRun {
    CFakeWebRelay relay;
    CCapturingXMLLogger logger{2};
    CWebLinkServer server{&relay, &logger};

    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(server.GetPort()) + "/stream/3.sdp"; }
};

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The first four requests are the conversation up to PLAY, numbered 1 to 4.
void ExpectConversationUpToPlay(const std::vector<std::string>& calls, const std::string& url)
{
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(StartsWith(calls[0], "OPTIONS " + url)) << calls[0];
    EXPECT_TRUE(StartsWith(calls[0], "OPTIONS " + url + " RTSP/1.0 cseq=1")) << calls[0];
    EXPECT_EQ(calls[1], "DESCRIBE /stream/3.sdp cseq=2");
    // The SDP's relative control: ffprobe appends it to the URL, rtspsrc
    // resolves it against it.
    EXPECT_TRUE(StartsWith(calls[2], "SETUP /stream/3.sdp/trackID=0 cseq=3 transport=RTP/AVP/TCP;unicast;") ||
                StartsWith(calls[2], "SETUP /stream/trackID=0 cseq=3 transport=RTP/AVP/TCP;unicast;"))
        << calls[2];
    EXPECT_NE(calls[2].find("interleaved=0-1"), std::string::npos) << calls[2];
    EXPECT_TRUE(StartsWith(calls[3], "PLAY /stream/3.sdp")) << calls[3];
    EXPECT_NE(calls[3].find(" cseq=4"), std::string::npos) << calls[3];
}

}  // namespace

TEST(Interop_ffprobe, DescribesSetsUpAndPlaysTheStaticStream)
{
    if (!HasTool("ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    SRtspRun run;
    ASSERT_TRUE(run.server.IsListening());
    const SToolResult result =
        RunTool("timeout 20 ffprobe -v info -rtsp_transport tcp -timeout 5000000 " + run.Url() + " 2>&1", "");
    const std::vector<std::string> calls = run.relay.WebCalls();
    ExpectConversationUpToPlay(calls, run.Url());
    // ffprobe read the SDP: it names the stream it found there.
    EXPECT_NE(result.output.find("h264"), std::string::npos) << result.output;
}

TEST(Interop_gst_launch, RtspsrcDescribesSetsUpAndPlaysTheStaticStream)
{
    if (!HasTool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    // A fresh home has no plug-in registry yet: build it first, so its scan
    // (seconds on a busy machine) is not taken from the client's time.
    RunTool("timeout 120 gst-inspect-1.0 rtspsrc >/dev/null 2>&1", "");
    SRtspRun run;
    ASSERT_TRUE(run.server.IsListening());
    const SToolResult result = RunTool(
        "timeout 6 gst-launch-1.0 rtspsrc location=" + run.Url() + " protocols=tcp ! fakesink 2>&1", "");
    const std::vector<std::string> calls = run.relay.WebCalls();
    ExpectConversationUpToPlay(calls, run.Url());
    EXPECT_EQ(result.output.find("Could not"), std::string::npos) << result.output;
}
