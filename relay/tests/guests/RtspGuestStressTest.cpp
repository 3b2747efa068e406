// Several RTSP players come and go on the same device's streams while its
// media flows: each gets whole replies and well-formed packets, and when
// all are gone no guest and no stream target is left.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/tests/GuestTestSupport.h"
#include "streams/MediaStream.h"

namespace rtsp_guest_stress_test {

using guest_test::CGuestServer;
using guest_test::CRtspClient;
using guest_test::SRtspMessage;

namespace {

#ifdef CORVANE_TSAN_BUILD
constexpr int kRounds = 2;
#else
constexpr int kRounds = 4;
#endif
constexpr int kPlayers = 4;

// One player's round: DESCRIBE, SETUP of every track, PLAY, some packets,
// then a TEARDOWN or (every other round) just a closed socket.
void PlayOnce(CGuestServer& server, const std::string& name, int iTracks, bool bTeardown)
{
    CRtspClient client(server.Relay().TcpPort());
    ASSERT_TRUE(client.IsConnected());
    const std::string url = server.Url(name);
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("DESCRIBE", url, 1));
    ASSERT_TRUE(client.ReadReply(reply, 15000)) << name;
    ASSERT_EQ(reply.head.substr(0, 15), "RTSP/1.0 200 OK") << reply.head;
    std::string session;
    for (int iTrack = 1; iTrack <= iTracks; ++iTrack) {
        const int iChannel = iTracks == 1 ? 0 : (iTrack == 1 ? 2 : 0);
        ASSERT_TRUE(client.Request("SETUP", url + "/trackID=" + std::to_string(iTracks == 1 ? 2 : iTrack), 1 + iTrack,
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(iChannel) + "-" +
                                       std::to_string(iChannel + 1) + "\r\n"));
        ASSERT_TRUE(client.ReadReply(reply));
        ASSERT_EQ(reply.head.substr(0, 15), "RTSP/1.0 200 OK") << reply.head;
        session = reply.Header("Session").substr(0, reply.Header("Session").find(';'));
    }
    ASSERT_TRUE(client.Request("PLAY", url, 9, "Session: " + session + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    ASSERT_EQ(reply.Header("CSeq"), "9");
    int iPackets = 0;
    while (iPackets < 30) {
        SRtspMessage frame;
        ASSERT_TRUE(client.ReadMessage(frame, 8000)) << "after " << iPackets << " packets";
        ASSERT_TRUE(frame.bFrame) << frame.head;
        ASSERT_GE(frame.body.size(), 12u);
        ASSERT_EQ(static_cast<uint8_t>(frame.body[0]), 0x80);
        // A track's sender reports come on the channel after its RTP.
        const int iRtp = frame.iChannel & ~1;
        ASSERT_TRUE(iRtp == 0 || (iTracks == 2 && iRtp == 2)) << frame.iChannel;
        if (frame.iChannel != iRtp) {
            ASSERT_EQ(static_cast<uint8_t>(frame.body[1]), 200);
            continue;
        }
        ++iPackets;
    }
    if (bTeardown) {
        ASSERT_TRUE(client.Request("TEARDOWN", url, 10));
        ASSERT_TRUE(client.ReadReply(reply));
        EXPECT_EQ(reply.Header("CSeq"), "10");
    }
}

}  // namespace

TEST(RtspGuestStress, PlayersComingAndGoingLeaveNoGuestBehind)
{
    if (!HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
    CGuestServer server;
    std::string error;
    ASSERT_TRUE(server.MakeSamples(100, error)) << error;
    server.StartFeeding();
    std::vector<std::thread> players;
    for (int iPlayer = 0; iPlayer < kPlayers; ++iPlayer)
        players.emplace_back([&server, iPlayer] {
            // Half watch video alone, half video with audio: the two
            // descriptions read each other's stream headers.
            const bool bBoth = iPlayer % 2 == 0;
            for (int iRound = 0; iRound < kRounds; ++iRound) {
                SCOPED_TRACE("player " + std::to_string(iPlayer) + " round " + std::to_string(iRound));
                PlayOnce(server, bBoth ? "device_1_camera_1_mic_1.sdp" : "device_1_camera_1.sdp", bBoth ? 2 : 1,
                         (iRound + iPlayer) % 2 == 0);
            }
        });
    for (std::thread& player : players)
        player.join();

    // The relay notices the closed links on its own time.
    const bool bGone = relay_test::WaitFor(
        [&server] {
            if (server.Relay()->GetGuestMonitorChannelsMap()->GetCount() != 0)
                return false;
            for (int32_t iType : {1, 2}) {
                CStickyPtr<CMediaStream> stream;
                if (server.Relay()->GetMediaStreamsMap()->GetMediaStream(
                        SMediaStreamKey{guest_test::kDevice, iType, 0}, stream) == nullptr)
                    continue;
                int iLocal = 0, iRemote = 0, iGuests = 0;
                stream->CountTargets(iLocal, iRemote, iGuests);
                if (iGuests != 0)
                    return false;
            }
            return true;
        },
        10000);
    EXPECT_TRUE(bGone);
}

}  // namespace rtsp_guest_stress_test
