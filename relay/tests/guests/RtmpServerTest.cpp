// The RTMP server against a player that speaks the wire form: the command
// table's answers, the guest a play creates, and what the guest gets before
// and with its media.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/tests/GuestTestSupport.h"
#include "relay/tests/GuestStreamTestSupport.h"
#include "testing/CapturingLogger.h"

namespace rtmp_server_test {

using namespace guest_test;

namespace {

const char kStream[] = "device_1_camera_1_mic_1";

bool IsCommand(const SRtmpReceived& m, const char* szName)
{
    return m.command == szName;
}

bool IsStatus(const SRtmpReceived& m, const char* szCode)
{
    return m.command == "onStatus" && CRtmpTestPlayer::StatusCode(m) == szCode;
}

bool IsSequenceHeader(const SRtmpReceived& m, int iType)
{
    return m.header.type == iType && m.payload.size() > 2 && m.payload[1] == 0x00 &&
           m.payload[0] == (iType == 9 ? 0x17 : 0xAF);
}

bool IsMedia(const SRtmpReceived& m, int iType)
{
    return m.header.type == iType && m.payload.size() > 2 && m.payload[1] == 0x01;
}

// The position of the first message at or after from that matches, or -1.
int IndexOf(const CRtmpTestPlayer& player, const std::function<bool(const SRtmpReceived&)>& match, int from = 0)
{
    const auto& all = player.Received();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i)
        if (match(all[i]))
            return static_cast<int>(i);
    return -1;
}

// The player waits for the first video media and checks that, in this
// order, the play answers, the play start, the metadata and both sequence
// headers came before it; the position after the first video.
int ExpectPlayStartInOrder(CRtmpTestPlayer& player, int from)
{
    EXPECT_TRUE(player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }, 15000));
    const int reset = IndexOf(player, [](const SRtmpReceived& m) { return IsStatus(m, "NetStream.Play.Reset"); },
                              from);
    const int start = IndexOf(player, [](const SRtmpReceived& m) { return IsStatus(m, "NetStream.Play.Start"); },
                              from);
    const int access = IndexOf(player, [](const SRtmpReceived& m) { return IsCommand(m, "|RtmpSampleAccess"); },
                               from);
    const int meta = IndexOf(player, [](const SRtmpReceived& m) { return IsCommand(m, "onMetaData"); }, from);
    const int audioHeader = IndexOf(player, [](const SRtmpReceived& m) { return IsSequenceHeader(m, 8); }, from);
    const int videoHeader = IndexOf(player, [](const SRtmpReceived& m) { return IsSequenceHeader(m, 9); }, from);
    const int video = IndexOf(player, [](const SRtmpReceived& m) { return IsMedia(m, 9); }, from);
    EXPECT_GE(reset, from);
    EXPECT_LT(reset, start);
    EXPECT_LT(start, access);
    EXPECT_LT(access, meta);
    EXPECT_LT(meta, audioHeader);
    EXPECT_LT(audioHeader, videoHeader);
    EXPECT_LT(videoHeader, video);
    // Video starts at a key frame.
    if (video >= 0) {
        EXPECT_EQ(player.Received()[static_cast<size_t>(video)].payload[0], 0x17);
    }
    return video + 1;
}

class RtmpServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TOOL("ffmpeg");
        std::string error;
        ASSERT_TRUE(m_streaming.Start(error)) << error;
        ASSERT_TRUE(m_player.Connect(m_streaming.Port()));
    }

    // The device got a command with this text since the last look.
    bool DeviceGot(const char* szCommand)
    {
        return m_streaming.Device().Emulator().Link().WaitMessage(
            [&](const SPeerMessage& m) { return m.text.find(szCommand) != std::string::npos; }, kWaitMs);
    }

    void TearDown() override
    {
        // No delivery takes a lock its thread already holds.
        for (const std::string& message : m_logger.Messages())
            EXPECT_EQ(message.find("Relocking"), std::string::npos) << message;
    }

    CCapturingLogger m_logger{LOG_LEVEL_ERROR};
    CGlobalLoggerScope m_loggerScope{&m_logger};
    CStreamingRelay m_streaming;
    CRtmpTestPlayer m_player;
};

}  // namespace

TEST_F(RtmpServer, APlayBeforeConnectStartsTheGuestWithEverythingBeforeItsMedia)
{
    ASSERT_TRUE(m_player.Play(kStream));
    ExpectPlayStartInOrder(m_player, 0);
    EXPECT_TRUE(DeviceGot("Start Streaming"));
    // Set Chunk Size comes first and is the guest's.
    ASSERT_FALSE(m_player.Received().empty());
    EXPECT_EQ(m_player.Received().front().header.type, 1);
    EXPECT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 8); }));
}

TEST_F(RtmpServer, ASecondPlayReusesTheGuestAndSendsTheStreamStartAgain)
{
    ASSERT_TRUE(m_player.Play(kStream));
    const int after = ExpectPlayStartInOrder(m_player, 0);
    ASSERT_TRUE(m_player.Play(kStream));
    ExpectPlayStartInOrder(m_player, after);
    EXPECT_EQ(m_streaming.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 1);
}

// True once the player got no media for 1.5 s: what the server had sent
// before a pause can still be on its way for a while on a loaded machine.
bool MediaStops(CRtmpTestPlayer& player)
{
    const auto notMedia = [](const SRtmpReceived& m) { return !IsMedia(m, 8) && !IsMedia(m, 9); };
    for (int i = 0; i < 20; ++i) {
        if (player.StaysQuiet(1500, notMedia))
            return true;
    }
    return false;
}

TEST_F(RtmpServer, PauseTwiceStopsAndRestartsTheDeviceStream)
{
    ASSERT_TRUE(m_player.Play(kStream));
    ASSERT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }, 15000));
    ASSERT_TRUE(DeviceGot("Start Streaming"));
    ASSERT_TRUE(m_player.Pause());
    EXPECT_TRUE(DeviceGot("Stop Streaming"));
    // What was on its way before the pause is read first.
    ASSERT_TRUE(MediaStops(m_player));
    const int from = static_cast<int>(m_player.Received().size());
    ASSERT_TRUE(m_player.Pause());
    EXPECT_TRUE(DeviceGot("Start Streaming"));
    // Video resumes at a key frame.
    ASSERT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }, 15000));
    const int video = IndexOf(m_player, [](const SRtmpReceived& m) { return IsMedia(m, 9); }, from);
    ASSERT_GE(video, 0);
    EXPECT_EQ(m_player.Received()[static_cast<size_t>(video)].payload[0], 0x17);
}

TEST_F(RtmpServer, APlayerJoiningMidPictureGroupStartsAtTheNextKeyFrameWithBothTracksFromZero)
{
    ASSERT_TRUE(m_player.Play(kStream));
    ASSERT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9) && m.payload[0] == 0x17; }, 15000));
    // A quarter of the way into the one-second picture group.
    int iInter = 0;
    ASSERT_TRUE(m_player.WaitFor([&](const SRtmpReceived& m) { return IsMedia(m, 9) && ++iInter == 6; }));

    CRtmpTestPlayer joiner;
    ASSERT_TRUE(joiner.Connect(m_streaming.Port()));
    ASSERT_TRUE(joiner.Play(kStream));
    // Half a second of media after the first key frame.
    ASSERT_TRUE(joiner.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9) && m.header.timestamp >= 500; },
                               15000));
    const int video = IndexOf(joiner, [](const SRtmpReceived& m) { return IsMedia(m, 9); });
    const int audio = IndexOf(joiner, [](const SRtmpReceived& m) { return IsMedia(m, 8); });
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    const SRtmpReceived& first = joiner.Received()[static_cast<size_t>(video)];
    EXPECT_EQ(first.payload[0], 0x17);
    EXPECT_EQ(first.header.timestamp, 0u);
    // Audio joins the key frame's clock: none before it, none far from it.
    EXPECT_GT(audio, video);
    EXPECT_LT(joiner.Received()[static_cast<size_t>(audio)].header.timestamp, 200u);
}

TEST_F(RtmpServer, APausedPlayerResumesAtAKeyFrameWhileAnotherKeptTheStreamGoing)
{
    CRtmpTestPlayer other;
    ASSERT_TRUE(other.Connect(m_streaming.Port()));
    ASSERT_TRUE(other.Play(kStream));
    ASSERT_TRUE(m_player.Play(kStream));
    ASSERT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }, 15000));
    ASSERT_TRUE(m_player.Pause());
    // Key frames go by for the other player while this one is paused.
    ASSERT_TRUE(MediaStops(m_player));
    EXPECT_TRUE(other.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9) && m.payload[0] == 0x17; }));
    const int from = static_cast<int>(m_player.Received().size());
    ASSERT_TRUE(m_player.Pause());
    ASSERT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }, 15000));
    const int video = IndexOf(m_player, [](const SRtmpReceived& m) { return IsMedia(m, 9); }, from);
    ASSERT_GE(video, 0);
    EXPECT_EQ(m_player.Received()[static_cast<size_t>(video)].payload[0], 0x17);
}

TEST_F(RtmpServer, TheCommandTableAnswersEveryRowAndIgnoresANameOnlyBody)
{
    CAmfValueList connect;
    CAmfObject app;
    AddProperty(app, "app", SAmfValue::String("live"));
    connect.Add(SAmfValue::Object(std::move(app)));
    ASSERT_TRUE(m_player.Command("connect", 1, std::move(connect)));
    ASSERT_TRUE(m_player.WaitCommand("_result"));
    const auto& got = m_player.Received();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].header.type, 5);  // window acknowledgement size
    EXPECT_EQ(got[1].header.type, 6);  // peer bandwidth
    EXPECT_EQ(got[2].header.type, 4);  // stream begin 0
    EXPECT_EQ(CRtmpTestPlayer::StatusCode(got[3]), "NetConnection.Connect.Success");

    struct SCase {
        const char* szName;
        double dTransaction;
        int iFourthType;  // of the answer's fourth value
    };
    const SCase cases[] = {
        {"createStream", 2, AMF_NUMBER},
        {"getStreamLength", 3, AMF_NULL},
        {"releaseStream", 4, AMF_NULL},  // no row: the unknown row's "_result"
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CAmfValueList rest;
        rest.Add(SAmfValue::OfType(AMF_NULL));
        ASSERT_TRUE(m_player.Command(c.szName, c.dTransaction, std::move(rest)));
        ASSERT_TRUE(m_player.WaitCommand("_result"));
        CAmfValueList values;
        const SRtmpReceived& answer = m_player.Received().back();
        DecodeValues(answer.payload.data(), 0, answer.header.length, values);
        ASSERT_EQ(values.GetCount(), 4u);
        EXPECT_EQ(values[1].GetNumber(), c.dTransaction);
        EXPECT_EQ(values[3].GetType(), c.iFourthType);
    }
    EXPECT_GE(m_streaming.Relay().Logger().CountStartingWith("RTMP unknown command"), 1);

    // A body with the name alone is ignored; the next command is answered.
    CAmfValueList nameOnly;
    nameOnly.Add(SAmfValue::String("getStreamLength"));
    ASSERT_TRUE(m_player.SendValues(nameOnly, 0));
    CAmfValueList rest;
    rest.Add(SAmfValue::OfType(AMF_NULL));
    ASSERT_TRUE(m_player.Command("getStreamLength", 9, std::move(rest)));
    ASSERT_TRUE(m_player.WaitCommand("_result"));
    CAmfValueList values;
    const SRtmpReceived& answer = m_player.Received().back();
    DecodeValues(answer.payload.data(), 0, answer.header.length, values);
    EXPECT_EQ(values[1].GetNumber(), 9);
    EXPECT_EQ(std::count_if(m_player.Received().begin(), m_player.Received().end(),
                            [](const SRtmpReceived& m) { return m.command == "_result"; }),
              5);

    // The client's window acknowledgement size is answered on its stream.
    ASSERT_TRUE(m_player.SendRaw(SRtmpChunkHeader(2, 0, 4, 5, 7), {0, 0x13, 0x12, 0xD0}));
    ASSERT_TRUE(m_player.WaitCommand("onBWDone"));
    EXPECT_EQ(m_player.Received().back().header.streamId, 7u);
}

TEST_F(RtmpServer, FCSubscribeAndPlayShareOneGuestAndAnUnknownStreamIsNotFound)
{
    CAmfValueList rest;
    rest.Add(SAmfValue::OfType(AMF_NULL));
    rest.Add(SAmfValue::String(kStream));
    ASSERT_TRUE(m_player.Command("FCSubscribe", 0, std::move(rest)));
    ASSERT_TRUE(m_player.WaitCommand("onFCSubscribe"));
    ASSERT_TRUE(m_player.Play(kStream));
    ExpectPlayStartInOrder(m_player, 0);
    EXPECT_EQ(m_streaming.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 1);

    // A stream that does not exist is refused as players expect, and the
    // link closed.
    for (const char* szName : {"device_9_camera_1", "device_1_camera_1_mic_2", "device_1_bogus"}) {
        SCOPED_TRACE(szName);
        CRtmpTestPlayer other;
        ASSERT_TRUE(other.Connect(m_streaming.Port()));
        ASSERT_TRUE(other.Play(szName, 3));
        ASSERT_TRUE(other.WaitFor([](const SRtmpReceived& m) { return !m.command.empty(); }));
        const SRtmpReceived& answer = other.Received().back();
        EXPECT_EQ(CRtmpTestPlayer::StatusCode(answer), "NetStream.Play.StreamNotFound");
        EXPECT_EQ(CRtmpTestPlayer::StatusField(answer, "level"), "error");
        EXPECT_EQ(CRtmpTestPlayer::StatusField(answer, "details"), szName);
        EXPECT_EQ(answer.header.streamId, 3u);
        EXPECT_TRUE(other.WaitClosed(10000));
    }
    EXPECT_EQ(m_streaming.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 1);
    // The playing link stays.
    EXPECT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }));
}

TEST_F(RtmpServer, APlayOfLimitedLengthEndsWithPlayStopAfterThatMuchMedia)
{
    ASSERT_TRUE(m_player.Play(kStream, 1, 2000));
    ASSERT_TRUE(m_player.WaitFor([](const SRtmpReceived& m) { return IsStatus(m, "NetStream.Play.Stop"); }, 20000));
    uint32_t dwLast = 0;
    for (const SRtmpReceived& m : m_player.Received()) {
        if (IsMedia(m, 8) || IsMedia(m, 9)) {
            EXPECT_LT(m.header.timestamp, 2000u);
            dwLast = std::max(dwLast, m.header.timestamp);
        }
    }
    // Within a frame or two of the length.
    EXPECT_GE(dwLast, 1800u);
    EXPECT_EQ(m_player.Received().back().header.streamId, 1u);
    // No media follows the stop.
    EXPECT_TRUE(m_player.StaysQuiet(2000, [](const SRtmpReceived& m) { return !IsMedia(m, 8) && !IsMedia(m, 9); }));
}

// A player that starts while only the video has been seen has no audio
// header to be sent yet: the key frame that comes then cannot go out with
// its headers, and the video opens at the next key frame, not at the
// picture after the one it missed.
TEST(RtmpServerStart, AKeyFrameThatCouldNotGoOutForWantOfTheHeadersDoesNotOpenTheVideo)
{
    REQUIRE_TOOL("ffmpeg");
    guest_test::CGuestServer server;
    std::string error;
    ASSERT_TRUE(server.MakeSamples(60, error)) << error;
    CRtmpTestPlayer player;
    ASSERT_TRUE(player.Connect(server.Relay().TcpPort()));
    ASSERT_TRUE(player.Play(kStream));
    // Both streams have the playing guest.
    auto hasGuest = [&](int32_t iType) {
        CStickyPtr<CMediaStream> stream;
        if (server.Relay()->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{guest_test::kDevice, iType, 0},
                                                                   stream) == nullptr)
            return false;
        int iLocal = 0, iRemote = 0, iGuests = 0;
        stream->CountTargets(iLocal, iRemote, iGuests);
        return iGuests > 0;
    };
    ASSERT_TRUE(relay_test::WaitFor([&] { return hasGuest(1) && hasGuest(2); }, kWaitMs));
    // The first picture group's start, video only; then everything from
    // there on in time order.
    constexpr uint64_t kVideoOnly = 200000;
    const uint64_t qwFrom = guest_test::CGuestServer::kBaseTime + kVideoOnly;
    for (const SMediaPacket& packet : server.Packets()) {
        if (packet.iMediaType == 1 && packet.qwTimestamp < qwFrom) {
            ASSERT_TRUE(server.Deliver(packet));
        }
    }
    for (const SMediaPacket& packet : server.Packets()) {
        if (packet.qwTimestamp >= qwFrom) {
            ASSERT_TRUE(server.Deliver(packet));
        }
    }
    ASSERT_TRUE(player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 9); }, 15000));
    const int video = IndexOf(player, [](const SRtmpReceived& m) { return IsMedia(m, 9); });
    ASSERT_GE(video, 0);
    EXPECT_EQ(player.Received()[static_cast<size_t>(video)].payload[0], 0x17);
    EXPECT_LT(IndexOf(player, [](const SRtmpReceived& m) { return IsSequenceHeader(m, 8); }), video);
}

TEST(RtmpServerLongNames, A500CharacterDeviceNameStillGetsItsMetadataAndMedia)
{
    REQUIRE_TOOL("ffmpeg");
    SStreamingDeviceOptions options;
    options.name = std::wstring(500, L'n');
    options.videoName = std::wstring(300, L'v');
    CStreamingRelay streaming(options);
    std::string error;
    ASSERT_TRUE(streaming.Start(error)) << error;
    CRtmpTestPlayer player;
    ASSERT_TRUE(player.Connect(streaming.Port()));
    ASSERT_TRUE(player.Play(kStream));
    ExpectPlayStartInOrder(player, 0);
    const int meta = IndexOf(player, [](const SRtmpReceived& m) { return IsCommand(m, "onMetaData"); });
    ASSERT_GE(meta, 0);
    CAmfValueList values;
    const SRtmpReceived& message = player.Received()[static_cast<size_t>(meta)];
    DecodeValues(message.payload.data(), 0, message.header.length, values);
    ASSERT_EQ(values.GetCount(), 2u);
    const SAmfValue* pDevice = values[1].GetObject()->Find("videodevice");
    ASSERT_NE(pDevice, nullptr);
    EXPECT_EQ(*pDevice->GetString(), std::string(500, 'n'));
}

TEST(GuestStreamLogin, TheUpParameterLogsAUserInForRtmpAndHttpFlvStreams)
{
    REQUIRE_TOOL("ffmpeg");
    CStreamingRelay streaming;
    std::string error;
    ASSERT_TRUE(streaming.Start(error)) << error;
    GrantDeviceToAliceAlone(streaming.Relay());

    struct SCase {
        const char* szName;
        std::string stream;
        bool bPlays;
    };
    const SCase cases[] = {
        {"no login", kStream, false},
        {"wrong password", std::string(kStream) + "?up=alice,wrong", false},
        {"alice", std::string(kStream) + "?up=alice,alice-secret", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CRtmpTestPlayer player;
        ASSERT_TRUE(player.Connect(streaming.Port()));
        ASSERT_TRUE(player.Play(c.stream));
        EXPECT_EQ(player.WaitFor([](const SRtmpReceived& m) { return IsStatus(m, "NetStream.Play.Reset"); },
                                 c.bPlays ? kWaitMs : 1500),
                  c.bPlays);
        if (c.bPlays) {
            EXPECT_TRUE(player.WaitFor([](const SRtmpReceived& m) { return IsMedia(m, 8); }));
        }
    }
}

TEST(HttpFlvRequests, PlayerPagesAreAnsweredAndPathsWithoutAStreamNameAreLeftToTheRouter)
{
    CRunningRelay<> relay;
    // Both player pages answer (here that the device is not found); the
    // rest are no stream of the router's either.
    const struct {
        const char* szPath;
        const char* szStatus;
    } cases[] = {
        {"/stream/device_1_camera_1.html", "HTTP/1.1 200 OK\r\nContent-Type: text/html"},
        {"/stream/rtmp/device_1_camera_1", "HTTP/1.1 200 OK\r\nContent-Type: text/html"},
        {"/stream/rtmp/device_1_camera_1.flv", "HTTP/1.1 200 OK\r\nContent-Type: text/html"},
        {"/stream/.flv", "HTTP/1.1 404"},
        {"/stream/device_1_camera_1.mp4", "HTTP/1.1 404"},
        {"/stream/device_1_camera_1_bogus.flv", "HTTP/1.1 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szPath);
        const std::string reply =
            Exchange(relay.TcpPort(), std::string("GET ") + c.szPath + " HTTP/1.1\r\nHost: x\r\n\r\n", 500);
        EXPECT_EQ(reply.rfind(c.szStatus, 0), 0u) << reply.substr(0, 80);
    }
}

}  // namespace rtmp_server_test
