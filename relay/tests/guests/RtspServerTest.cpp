// The RTSP server for guests: the stream-name grammar and the Transport
// header as tables, then the conversation over loopback with a plain
// client (SDP, SETUP echo, PLAY, TEARDOWN, 404, delayed 401, a second
// DESCRIBE) while a device streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "messaging/web/HttpAuthorization.h"
#include "core/text/DateTime.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "streams/GuestMonitorChannel.h"
#include "relay/guests/StreamSourceIdentifier.h"
#include "messaging/tests/LoopbackCapture.h"
#include "relay/tests/GuestTestSupport.h"
#include "streams/MediaStream.h"

namespace rtsp_server_test {

using guest_test::CGuestServer;
using guest_test::CRtspClient;
using guest_test::SRtspMessage;

namespace {

// Accepted rows have all five fields compared. Refused rows have just the return value checked, so
// their other columns assert nothing.
TEST(StreamSourceIdentifier, TheGrammarTable)
{
    struct SCase {
        const char* szName;
        bool bParsed;
        int32_t iDevice, iVideo, iAudio;
        bool bMulticast;
        int32_t iCarrier;
    };
    // Names count cameras and mics from 1 and the parsed channels count from 0, with -1 for a part
    // the name lacks: device_12_camera_1_mic_1 gives 12, 0, 0, and device_5_camera_2 gives video 1
    // and audio -1. The carrier is 0 when none is named, 1 for the _tcp ending and 2 for the udp_
    // prefix. 2147483647 is the largest value an int32_t holds, so the row after it is the first
    // that has to be refused.
    const SCase cases[] = {
        {"device_12_camera_1_mic_1", true, 12, 0, 0, true, 0},
        {"device_5_camera_2", true, 5, 1, -1, true, 0},
        {"device_2147483647_mic_3", true, 2147483647, -1, 2, true, 0},  // ten digits
        {"device_2147483648_mic_1", false, 0, -1, -1, true, 0},         // above 32 bits
        {"device_12345678901_mic_1", false, 0, -1, -1, true, 0},        // eleven characters
        {"device_5_camera_1_no_multicast", true, 5, 0, -1, false, 0},
        {"device_5_camera_1_no_multicas", false, 5, 0, -1, true, 0},
        {"device_5_camera_1_tcp", true, 5, 0, -1, true, 1},
        {"udp_device_7_mic_1", true, 7, -1, 0, true, 2},
        {"device_5_camera_1_bogus", false, 5, 0, -1, true, 0},
        {"device__camera_1", false, 0, -1, -1, true, 0},
        {"device_x9_camera_1", true, 0, 0, -1, true, 0},  // no leading digits: 0
        {"", true, 0, -1, -1, true, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A new object for each row, so a value left by an earlier name cannot make a later row
        // pass.
        SStreamSourceIdentifier source;
        EXPECT_EQ(ParseStreamSourceIdentifier(c.szName, std::strlen(c.szName), source), c.bParsed);
        if (!c.bParsed)
            continue;
        EXPECT_EQ(source.iDeviceID, c.iDevice);
        EXPECT_EQ(source.iVideoChannel, c.iVideo);
        EXPECT_EQ(source.iAudioChannel, c.iAudio);
        EXPECT_EQ(source.bMulticastAllowed, c.bMulticast);
        EXPECT_EQ(source.iCarrier, c.iCarrier);
    }
}

// Unlike the grammar table, refused rows are compared in full too: the multicast row is turned
// down, yet its echo text and its carrier 2 are still expected.
TEST(RtspTransport, TheEntryTable)
{
    struct SCase {
        const char* szHeader;
        bool bMulticastAllowed;
        bool bAccepted;
        const char* szEcho;
        int iPort, iCarrier, iInterleaved;
    };
    // A port or interleaved channel of -1 means the header named none. The echo leaves out
    // destination, so a player cannot have that address confirmed. In the last row a comma
    // separates two offers: multicast is not allowed there, so the first is passed over and the
    // second gives port 7002 and its own text as the echo.
    const SCase cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=2-3", true, true, "RTP/AVP/TCP;unicast;interleaved=2-3", -1, 1, 2},
        {"RTP/AVP;unicast;client_port=5000-5001", true, true, "RTP/AVP;unicast;client_port=5000-5001", 5000, 2, -1},
        {"RTP/AVP", true, true, "RTP/AVP", -1, 0, -1},  // 10 characters or fewer: carrier unchanged
        {"RTP/AVP;multicast", false, false, "RTP/AVP;multicast", -1, 2, -1},
        {"RTP/AVP;unicast;destination=10.9.9.9;client_port=6000-6001", true, true,
         "RTP/AVP;unicast;client_port=6000-6001", 6000, 2, -1},
        {"RTP/AVP;multicast;port=7000-7001,RTP/AVP;unicast;client_port=7002-7003", false, true,
         "RTP/AVP;unicast;client_port=7002-7003", 7002, 2, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szHeader);
        SRtspTransportEntry entry;
        // This call fills the entry, so it has to come before the echo and the field checks.
        EXPECT_EQ(ChooseRtspTransportEntry(c.szHeader, true, c.bMulticastAllowed, entry), c.bAccepted);
        EXPECT_EQ(EchoRtspTransportEntry(entry.text), c.szEcho);
        EXPECT_EQ(entry.iPort, c.iPort);
        EXPECT_EQ(entry.iCarrier, c.iCarrier);
        EXPECT_EQ(entry.iInterleaved, c.iInterleaved);
    }
}

// The server with its samples; skips without ffmpeg.
class RtspServerTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps gtest from running the test body, so the tests of this
    // fixture can count on a serving relay that is being fed.
    void SetUp() override
    {
        if (!HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
        std::string error;
        ASSERT_TRUE(server.MakeSamples(100, error)) << error;
        ASSERT_TRUE(server.Relay().IsServing());
        server.StartFeeding();
    }
    // DESCRIBE of the name; the reply (the SDP once the headers are known).
    SRtspMessage Describe(CRtspClient& client, const std::string& name, int iCSeq, const std::string& headers = "",
                          int iTimeoutMs = 8000)
    {
        // The checks are EXPECT because an ASSERT returns without a value, which this function
        // cannot do. On failure the caller gets an empty reply, whose head then fails the caller's
        // own status check.
        SRtspMessage reply;
        EXPECT_TRUE(client.Request("DESCRIBE", server.Url(name), iCSeq, headers));
        EXPECT_TRUE(client.ReadReply(reply, iTimeoutMs)) << name;
        return reply;
    }

    // gtest builds a new fixture object for each test, so each has its own server, and guest
    // counts and login settings do not carry over.
    CGuestServer server;
};

TEST_F(RtspServerTest, TheSdpListsAudioAsTrackOneThenH264AtNinetyKilohertz)
{
    CRtspClient client(server.Relay().TcpPort());
    const SRtspMessage reply = Describe(client, "device_1_camera_1_mic_1.sdp", 2);
    // The first 15 characters are exactly the version, the code and OK. The tests cut at 15
    // wherever the headers that follow may vary.
    EXPECT_EQ(reply.head.substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(reply.Header("CSeq"), "2");
    EXPECT_EQ(reply.Header("Content-Type"), "application/sdp");
    // The positions of the two media lines are kept, so that the later searches start there and an
    // attribute found above its own media line does not count.
    const size_t audio = reply.body.find("m=audio ");
    const size_t video = reply.body.find("m=video ");
    ASSERT_NE(audio, std::string::npos) << reply.body;
    ASSERT_NE(video, std::string::npos) << reply.body;
    EXPECT_LT(audio, video);
    EXPECT_NE(reply.body.find("a=rtpmap:96 mpeg4-generic/16000/1\r\n"), std::string::npos) << reply.body;
    // Track numbers belong to the kind of media: audio is 1 and video is 2. Other tests rely on
    // this when they set up trackID=2 on a stream that has a camera and no mic.
    EXPECT_NE(reply.body.find("a=control:trackID=1\r\n", audio), std::string::npos);
    EXPECT_NE(reply.body.find("a=rtpmap:97 H264/90000\r\n", video), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("a=control:trackID=2\r\n", video), std::string::npos);
    EXPECT_NE(reply.body.find("sprop-parameter-sets="), std::string::npos);
    // The session-level control line has to repeat the URL that was asked for. Players send PLAY
    // and TEARDOWN to it and add /trackID=n for a SETUP.
    EXPECT_NE(reply.body.find("a=control:" + server.Url("device_1_camera_1_mic_1.sdp") + "\r\n"),
              std::string::npos);
}

// Walks one link through the whole conversation in the order the protocol needs: DESCRIBE makes
// the session, one SETUP per track picks the channels, PLAY starts the media and TEARDOWN ends it.
// Audio is put on channels 2-3 and video on 0-1, so the channel number alone tells the tracks
// apart later.
TEST_F(RtspServerTest, SetupEchoesTheChosenSpecAndPlayStartsInterleavedMedia)
{
    CRtspClient client(server.Relay().TcpPort());
    const std::string url = server.Url("device_1_camera_1_mic_1.sdp");
    ASSERT_EQ(Describe(client, "device_1_camera_1_mic_1.sdp", 1).head.substr(0, 15), "RTSP/1.0 200 OK");
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    EXPECT_EQ(reply.head.substr(0, 15), "RTSP/1.0 200 OK");
    // The header holds the id and the timeout, as in 17;timeout=60. Only the part before the
    // semicolon goes back to the server in the PLAY.
    const std::string session = reply.Header("Session");
    EXPECT_EQ(session.substr(session.find(';')), ";timeout=60");
    // 37 characters cover the echoed spec, the next semicolon and one letter. This shows that the
    // server adds a parameter of its own without fixing its value.
    EXPECT_EQ(reply.Header("Transport").substr(0, 37), "RTP/AVP/TCP;unicast;interleaved=2-3;s") << reply.head;
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=2", 3,
                               "Transport: RTP/AVP/TCP;unicast;destination=10.1.2.3;interleaved=0-1\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    // The second offer named a destination, which must not come back in the chosen transport.
    EXPECT_EQ(reply.Header("Transport").find("destination"), std::string::npos) << reply.head;
    ASSERT_TRUE(client.Request("PLAY", url, 4, "Session: " + session.substr(0, session.find(';')) + "\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    EXPECT_EQ(reply.Header("CSeq"), "4");
    // No packet was cut for the stream yet: no seq and rtptime.
    EXPECT_EQ(reply.Header("RTP-Info"), "url=" + url + "/trackID=2,url=" + url + "/trackID=1") << reply.head;
    // Media on both channels: video with the marker on some packet.
    bool bAudio = false;
    bool bVideoMarker = false;
    // Up to 400 messages are read, and the loop ends early once both tracks have been seen. The
    // checks after it fail if one of them never came.
    for (int i = 0; i < 400 && !(bAudio && bVideoMarker); ++i) {
        SRtspMessage frame;
        ASSERT_TRUE(client.ReadMessage(frame));
        if (!frame.bFrame)
            continue;
        // 12 bytes is the fixed part of an RTP header. The next two checks read bytes 0 and 1, so
        // the size has to be settled first.
        ASSERT_GE(frame.body.size(), 12u);
        // 0x80 is version 2 with no padding, no extension and no contributing sources. A sender
        // report without report blocks starts with the same byte, so frames on the odd channels
        // pass too. The cast matters because a signed char would hold -128 and never equal 0x80.
        EXPECT_EQ(static_cast<uint8_t>(frame.body[0]), 0x80);
        bAudio = bAudio || frame.iChannel == 2;
        // The marker is the top bit of the second byte, and only channel 0 is asked for it. In a
        // report on channel 1 that byte is the packet type, and 200 (0xC8) has its top bit set as
        // well, which would look like a marker.
        bVideoMarker = bVideoMarker || (frame.iChannel == 0 && (static_cast<uint8_t>(frame.body[1]) & 0x80) != 0);
    }
    EXPECT_TRUE(bAudio);
    EXPECT_TRUE(bVideoMarker);
    ASSERT_TRUE(client.Request("TEARDOWN", url, 5));
    ASSERT_TRUE(client.ReadReply(reply));
    EXPECT_EQ(reply.head.substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(reply.Header("Session"), "") << "the guest went with the teardown";
    // Checked once, without waiting: the guest has to be out of the map by the time the TEARDOWN
    // reply arrives. A link that just closes gets a polling loop instead, as no reply marks that
    // moment.
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 0);
}

// The no_multicast ending does not stop the DESCRIBE. The refusal comes at SETUP, when the player
// asks for a multicast transport.
TEST_F(RtspServerTest, MulticastOnANoMulticastStreamIsRefusedWith461)
{
    CRtspClient client(server.Relay().TcpPort());
    const std::string name = "device_1_camera_1_no_multicast.sdp";
    ASSERT_EQ(Describe(client, name, 1).head.substr(0, 15), "RTSP/1.0 200 OK");
    SRtspMessage reply;
    ASSERT_TRUE(client.Request("SETUP", server.Url(name) + "/trackID=2", 2, "Transport: RTP/AVP;multicast;port=6000-6001\r\n"));
    ASSERT_TRUE(client.ReadReply(reply));
    // 38 characters reach into the next line, so the reason phrase is checked to its end along
    // with the start of the CSeq header.
    EXPECT_EQ(reply.head.substr(0, 38), "RTSP/1.0 461 Unsupported Transport\r\nCS");
    // Even the refusal names the transport it was asked for, with a server_port added.
    EXPECT_NE(reply.Header("Transport").find("RTP/AVP;multicast;port=6000-6001;server_port="), std::string::npos);
}

TEST_F(RtspServerTest, UnknownNamesGetA404WithTheirCSeq)
{
    CRtspClient client(server.Relay().TcpPort());
    // Three different causes get one answer: a camera with no stream, a name the grammar refuses,
    // and an unknown device. All three go over the same link, so a 404 must not close it.
    for (const char* szName : {"device_1_camera_2.sdp", "device_1_camera_1_bogus.sdp", "device_9_mic_1.sdp"}) {
        const SRtspMessage reply = Describe(client, szName, 7);
        // The whole head is compared, so an added header fails the test. Content-Length: 0 tells
        // the player that no body follows.
        EXPECT_EQ(reply.head, "RTSP/1.0 404 Not Found\r\nCSeq: 7\r\nContent-Length: 0\r\n") << szName;
    }
}

// Every request a player sends gets the protocol's own answer with its
// CSeq, never silence: paths that name no stream, requests outside a
// session, a SETUP of the aggregate URL, methods the server does not serve.
TEST_F(RtspServerTest, MistakesGetTheirStatusWithTheirCSeq)
{
    const std::string host = "rtsp://127.0.0.1:" + std::to_string(server.Relay().TcpPort());
    // Each row is a method, one space and a path, split at the first space. The row "DESCRIBE "
    // has an empty path and so asks for just the host and port.
    const struct {
        const char* szRequest;
        const char* szStatus;
    } cases[] = {
        {"DESCRIBE /stream/device_1_camera_1", "404 Not Found"},
        {"DESCRIBE /device_1_camera_1.sdp", "404 Not Found"},
        {"DESCRIBE /stream/device_1_camera_1.mp4", "404 Not Found"},
        {"DESCRIBE ", "404 Not Found"},
        {"SETUP /stream/device_1_camera_1.sdp/trackID=2", "454 Session Not Found"},
        {"PLAY /stream/device_1_camera_1.sdp", "454 Session Not Found"},
        {"PAUSE /stream/device_1_camera_1.sdp", "501 Not Implemented"},
        {"RECORD /stream/device_1_camera_1.sdp", "501 Not Implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szRequest);
        // A new link for each row: a session made by an earlier row would turn the 454 answers
        // into something else.
        CRtspClient client(server.Relay().TcpPort());
        const std::string request = c.szRequest;
        const size_t blank = request.find(' ');
        SRtspMessage reply;
        // Each row carries a valid Transport header, so the SETUP row can fail only because it has
        // no session.
        ASSERT_TRUE(client.Request(request.substr(0, blank), host + request.substr(blank + 1), 5,
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        ASSERT_TRUE(client.ReadReply(reply, 3000));
        EXPECT_EQ(reply.head, std::string("RTSP/1.0 ") + c.szStatus + "\r\nCSeq: 5\r\nContent-Length: 0\r\n");
    }
    // A known method with a URL that is no rtsp:// one.
    CRtspClient client(server.Relay().TcpPort());
    SRtspMessage reply;
    // Sent as raw text on a link of its own. The scheme is wrong while the path is a good one, so
    // the 400 has to come from the scheme.
    ASSERT_TRUE(client.Send("DESCRIBE http://127.0.0.1/stream/device_1_camera_1.sdp RTSP/1.0\r\nCSeq: 6\r\n\r\n"));
    ASSERT_TRUE(client.ReadReply(reply, 3000));
    EXPECT_EQ(reply.head, "RTSP/1.0 400 Bad Request\r\nCSeq: 6\r\nContent-Length: 0\r\n");
    // SETUP of the aggregate URL of a session with two tracks; the link
    // stays usable.
    const std::string url = server.Url("device_1_camera_1_mic_1.sdp");
    // Uses the link that just got the 400, which shows that a bad request does not end the
    // conversation.
    ASSERT_EQ(Describe(client, "device_1_camera_1_mic_1.sdp", 7).head.substr(0, 15), "RTSP/1.0 200 OK");
    ASSERT_TRUE(client.Request("SETUP", url, 8, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_TRUE(client.ReadReply(reply, 3000));
    // With two tracks, a SETUP of the bare URL does not say which one is meant. The next SETUP
    // names track 2 and succeeds, so the refusal left the session intact.
    EXPECT_EQ(reply.head, "RTSP/1.0 459 Aggregate Operation Not Allowed\r\nCSeq: 8\r\nContent-Length: 0\r\n");
    ASSERT_TRUE(client.Request("SETUP", url + "/trackID=2", 9, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_TRUE(client.ReadReply(reply, 3000));
    EXPECT_EQ(reply.head.substr(0, 15), "RTSP/1.0 200 OK");
}

TEST_F(RtspServerTest, ASecondDescribeLeavesOneGuestAndAClosedLinkNone)
{
    // Held by pointer so that the test can close the link halfway through by destroying the
    // client.
    auto client = std::make_unique<CRtspClient>(server.Relay().TcpPort());
    ASSERT_EQ(Describe(*client, "device_1_camera_1.sdp", 1).head.substr(0, 15), "RTSP/1.0 200 OK");
    const SRtspMessage second = Describe(*client, "device_1_camera_1.sdp", 2);
    EXPECT_EQ(second.Header("CSeq"), "2");
    // The second DESCRIBE on a link must not add a guest beside the first. A leftover one would
    // stay in the map and as a target of the stream.
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 1);
    CStickyPtr<CMediaStream> stream;
    ASSERT_NE(server.Relay()->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{guest_test::kDevice, 1, 0}, stream),
              nullptr);
    int iLocal = 0, iRemote = 0, iGuests = 0;
    stream->CountTargets(iLocal, iRemote, iGuests);
    EXPECT_EQ(iGuests, 1);

    // The player goes away without a TEARDOWN: its guest and target go too.
    client.reset();
    // Nothing announces the end of a closed link, so this polls for at most 200 times 50 ms, or 10
    // seconds. Both the stream's target and the entry in the map have to go, and they need not go
    // at the same moment.
    for (int i = 0; i < 200 && (iGuests != 0 || server.Relay()->GetGuestMonitorChannelsMap()->GetCount() != 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stream->CountTargets(iLocal, iRemote, iGuests);
    }
    EXPECT_EQ(iGuests, 0);
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 0);
}

// Follows one link from refusal to login. The first DESCRIBE brings the challenge, three answers
// are built from it, and only the right user with the right password gets a guest. Then the same
// link asks again without credentials.
TEST_F(RtspServerTest, NoAccessGetsThe401ASecondLaterAndCredentialsPlay)
{
    server.Relay()->bLoginNeeded = true;
    CAccessPermissionTables* pTables = server.Relay()->GetAccessPermissionTables();
    // The table is grown before each entry is set: once for index 0 and again for index 1.
    pTables->GrowUserPasswordTable();
    pTables->SetUserPasswordEntry(0, L"viewer", L"secret", true);
    pTables->GrowUserPasswordTable();
    pTables->SetUserPasswordEntry(1, L"guest", L"other", true);
    const std::string name = "device_1_camera_1.sdp";
    CRtspClient client(server.Relay().TcpPort());
    // The clock starts before the request goes out, so the measured time covers the whole wait. A
    // steady clock cannot be shifted by a change of the system time.
    const auto start = std::chrono::steady_clock::now();
    const SRtspMessage refused = Describe(client, name, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(refused.head.substr(0, 25), "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(refused.Header("CSeq"), "3");
    const std::string challenge = refused.Header("WWW-Authenticate");
    ASSERT_EQ(challenge.substr(0, 19), "Digest realm=\"user\"") << refused.head;
    // A refused DESCRIBE must leave no guest behind.
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 0);

    // A wrong password is refused again; the right one plays. The Digest
    // uri is the whole RTSP URL, as players send it.
    SHttpAuthorization record;
    // The record is filled from the server's own challenge, so the answers carry its realm and
    // nonce. Only the user and the uri are added by hand.
    ParseAuthorization(record, challenge.c_str());
    record.userName = "viewer";
    record.uri = server.Url(name);
    // A user without access to the device is refused like no user.
    struct SAttempt {
        const char* szUser;
        const char* szPassword;
        bool bPlays;
    };
    for (const SAttempt& attempt : {SAttempt{"viewer", "wrong", false}, SAttempt{"guest", "other", false},
                                    SAttempt{"viewer", "secret", true}}) {
        SCOPED_TRACE(std::string(attempt.szUser) + ":" + attempt.szPassword);
        CRtspClient fresh(server.Relay().TcpPort());
        // Each attempt changes a copy, so the user name of one cannot leak into the next, while
        // all three answer the same challenge.
        SHttpAuthorization answer = record;
        answer.userName = attempt.szUser;
        std::string line;
        // The method is part of the hashed text in a Digest answer, so it must be the method the
        // request is sent with.
        ASSERT_TRUE(BuildAuthorizationHeader(answer, "DESCRIBE", attempt.szPassword, line));
        // The two bad attempts use a link of their own. The good one goes over the first link, the
        // one refused earlier, because the checks after the loop need the login to belong to it.
        CRtspClient& used = attempt.bPlays ? client : fresh;
        const SRtspMessage reply = Describe(used, name, 4, line);
        EXPECT_EQ(reply.head.substr(0, 15), attempt.bPlays ? "RTSP/1.0 200 OK" : "RTSP/1.0 401 Un");
    }
    // One guest after four DESCRIBEs: the three refused ones added nothing.
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 1);
    // The login stays with the link: its next DESCRIBE needs none.
    const SRtspMessage again = Describe(client, name, 5);
    EXPECT_EQ(again.head.substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 1);
}

// The same expired nonce is answered with a wrong and then with a right password. Both get a 401,
// but only the right one is told stale=true, which lets a player retry with a new nonce without
// asking its user again. A wrong password must not get that hint.
TEST_F(RtspServerTest, ARightAnswerToAnExpiredNonceIsToldStale)
{
    server.Relay()->bLoginNeeded = true;
    CAccessPermissionTables* pTables = server.Relay()->GetAccessPermissionTables();
    pTables->GrowUserPasswordTable();
    pTables->SetUserPasswordEntry(0, L"viewer", L"secret", true);
    const std::string name = "device_1_camera_1.sdp";
    for (const bool bRight : {false, true}) {
        SCOPED_TRACE(bRight);
        // Built by hand because no challenge is fetched here: the test needs a nonce of an age it
        // chooses itself.
        SHttpAuthorization record;
        record.iScheme = HttpAuthDigest;
        record.userName = "viewer";
        record.realm = "user";
        record.qop = "auth";
        record.uri = server.Url(name);
        // The time is in microseconds, so the nonce is dated one second beyond its lifetime.
        record.nonce = MakeDigestNonce(GetSystemTimeMicroseconds() - kNonceLifetime - 1000000);
        std::string line;
        ASSERT_TRUE(BuildAuthorizationHeader(record, "DESCRIBE", bRight ? "secret" : "wrong", line));
        CRtspClient client(server.Relay().TcpPort());
        const SRtspMessage reply = Describe(client, name, 5, line);
        EXPECT_EQ(reply.head.substr(0, 25), "RTSP/1.0 401 Unauthorized");
        EXPECT_EQ(reply.Header("WWW-Authenticate").find(",stale=true") != std::string::npos, bRight) << reply.head;
    }
}

// The device streams its samples from the first viewer on.
::testing::AssertionResult Stream(CGuestServer& server)
{
    // Returning an AssertionResult lets callers wrap the call in ASSERT_TRUE and still see the
    // text of the error. Feeding does not start if the samples could not be made.
    std::string error;
    if (!server.MakeSamples(100, error))
        return ::testing::AssertionFailure() << error;
    server.StartFeeding();
    return ::testing::AssertionSuccess();
}

TEST(Interop_ffprobe_rtsp, RtspOverTcpAndUdpReportsH264AndAac)
{
    REQUIRE_TOOL("ffprobe");
    CGuestServer server;
    ASSERT_TRUE(Stream(server));
    for (const char* szCarrier : {"tcp", "udp"}) {
        SCOPED_TRACE(szCarrier);
        // The timeout ends a player that hangs, and error output is merged in so that a failure
        // shows its cause. ffprobe prints one codec name per stream, and searching for each name
        // keeps the check free of their order.
        const SToolResult result = RunTool(std::string("timeout 30 ffprobe -v error -rtsp_transport ") + szCarrier +
                                               " -show_entries stream=codec_name -of csv=p=0 " +
                                               server.Url("device_1_camera_1_mic_1.sdp") + " 2>&1",
                                           "");
        EXPECT_NE(result.output.find("h264"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("aac"), std::string::npos) << result.output;
    }
}

TEST(Interop_ffprobe_rtsp, AWrongPathEndsFfprobeWithA404)
{
    REQUIRE_TOOL("ffprobe");
    // No samples are made and nothing is fed, because both paths must be refused before any stream
    // is involved.
    CGuestServer server;
    const std::string host = "rtsp://127.0.0.1:" + std::to_string(server.Relay().TcpPort());
    for (const char* szPath : {"/stream/device_1_camera_1", "/device_1_camera_1.sdp"}) {
        SCOPED_TRACE(szPath);
        // timeout's 124 tells a wait until killed.
        const SToolResult result =
            RunTool("timeout 20 ffprobe -v error -rtsp_transport tcp " + host + szPath + " 2>&1", "");
        EXPECT_NE(result.exitCode, 124) << result.output;
        // Together with the check for 124 this means that ffprobe ended by itself and reported an
        // error.
        EXPECT_NE(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("404 Not Found"), std::string::npos) << result.output;
    }
}

TEST(Interop_ffprobe_rtsp, FfmpegDecodesBothCarriersWithoutAComplaint)
{
    REQUIRE_TOOL("ffmpeg");
    // Each frame size gets a new server, so the second pass cannot receive frames of the first
    // kind.
    for (const bool bLarge : {false, true}) {
        SCOPED_TRACE(bLarge ? "frames above 64 KiB" : "small frames");
        CGuestServer server;
        std::string error;
        ASSERT_TRUE(server.MakeSamples(bLarge ? 50 : 100, error, bLarge)) << error;
        server.StartFeeding();
        for (const char* szCarrier : {"tcp", "udp"}) {
            SCOPED_TRACE(szCarrier);
            // Large frames arrive as bursts of datagrams: room for them.
            const SToolResult result = RunTool(std::string("timeout 40 ffmpeg -nostdin -v error -rtsp_transport ") +
                                                   szCarrier + " -buffer_size 8388608 -i " +
                                                   server.Url("device_1_camera_1_mic_1.sdp") + " -t 5 -f null - 2>&1",
                                               "");
            EXPECT_EQ(result.exitCode, 0) << result.output;
            // At this log level ffmpeg prints nothing but errors, so any text at all is a
            // complaint from the reader or the decoder, even when the exit code is 0.
            EXPECT_EQ(result.output, "");
        }
    }
}

// Keeps empty parts, so n separators always give n + 1 parts: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty part. ReadRtpRows depends on this, since a missing field must not
// move the later ones to the left.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

// The md5 of every decoded picture, in order.
std::vector<std::string> DecodedFrameDigests(const std::string& arguments)
{
    // Error output is thrown away here because the lines are parsed. A failed run therefore shows
    // up as a short or empty list, which the callers catch by checking its size.
    const SToolResult result = RunTool("timeout 40 ffmpeg -nostdin -v error " + arguments +
                                           " -map 0:v -f framemd5 - 2>/dev/null",
                                       "");
    std::vector<std::string> digests;
    for (const std::string& line : Split(result.output, '\n')) {
        if (line.empty() || line[0] == '#')
            continue;
        // The digest is the last column and follows a comma and a space, hence the two characters
        // skipped after the last comma. Lines that start with # are the header of the format.
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            digests.push_back(line.substr(comma + 2));
    }
    return digests;
}

TEST(Interop_ffprobe_rtsp, DecodedPicturesEqualTheSourcesOnBothCarriers)
{
    REQUIRE_TOOL("ffmpeg");
    CGuestServer server;
    ASSERT_TRUE(Stream(server));
    const std::vector<std::string> source = DecodedFrameDigests("-i " + server.Video().Path());
    ASSERT_GE(source.size(), 100u);
    // Pictures are looked up in a set and not compared by position, so a guest may join the stream
    // at any point.
    const std::set<std::string> known(source.begin(), source.end());
    for (const char* szCarrier : {"tcp", "udp"}) {
        SCOPED_TRACE(szCarrier);
        // No -c copy: the pictures themselves are compared.
        const std::vector<std::string> received = DecodedFrameDigests(
            std::string("-rtsp_transport ") + szCarrier + " -i " + server.Url("device_1_camera_1_mic_1.sdp") + " -t 3");
        // Without a lower limit an empty reception would pass, since the loop below would have
        // nothing to compare.
        EXPECT_GE(received.size(), 50u);
        for (size_t i = 0; i < received.size(); ++i)
            EXPECT_EQ(known.count(received[i]), 1u) << "picture " << i;
    }
}

// SETUP of the video track on interleaved channels 0-1 and PLAY; the guest id.
int32_t PlayVideo(CGuestServer& server, CRtspClient& client, const std::string& name)
{
    // Returns 0 when a request or a reply fails or when PLAY is not answered with 200. The SETUP
    // status is not looked at by itself: a refused SETUP yields no usable session, and the PLAY
    // shows it. DESCRIBE gets a longer wait because its reply comes only once the stream's headers
    // are known.
    const std::string url = server.Url(name);
    SRtspMessage reply;
    if (!client.Request("DESCRIBE", url, 1) || !client.ReadReply(reply, 15000) ||
        !client.Request("SETUP", url + "/trackID=2", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") ||
        !client.ReadReply(reply))
        return 0;
    const std::string session = reply.Header("Session");
    if (!client.Request("PLAY", url, 3, "Session: " + session.substr(0, session.find(';')) + "\r\n") ||
        !client.ReadReply(reply) || reply.head.substr(0, 15) != "RTSP/1.0 200 OK")
        return 0;
    // The session id is also the guest's id in the relay's map, which is how the output tests find
    // their guest. atoi stops at the semicolon, so 17;timeout=60 gives 17.
    return std::atoi(session.c_str());
}

// One guest stops reading after PLAY while a second reads 3000 packets. The backlog of the first
// has to stay within the buffer limit, and the second must not be held up by it.
TEST(RtspGuestOutput, APlayerThatReadsNothingHoldsAtMostTheBufferAndOthersPlayOn)
{
    if (!HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
    CGuestServer server;
    std::string error;
    // Frames above 64 KiB fill a stuck link within a second or two.
    ASSERT_TRUE(server.MakeSamples(50, error, true)) << error;
    server.StartFeeding();
    const std::string name = "device_1_camera_1.sdp";
    CRtspClient stuck(server.Relay().TcpPort(), 4096);
    const int32_t iStuck = PlayVideo(server, stuck, name);
    ASSERT_GT(iStuck, 0);
    CStickyPtr<CGuestMonitorChannel> guest;
    ASSERT_NE(server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iStuck, guest), nullptr);
    // Waits until the backlog has passed half the buffer, so the link is known to be stuck before
    // the second player joins.
    ASSERT_TRUE(relay_test::WaitFor([&guest] { return guest->GetOutputSize() > CGuestMonitorChannel::kBufferSize / 2; },
                                    20000));

    CRtspClient reader(server.Relay().TcpPort());
    ASSERT_GT(PlayVideo(server, reader, name), 0);
    int iLargest = 0;
    for (int i = 0; i < 3000; ++i) {
        SRtspMessage frame;
        // If the server waited for the stuck guest when sending, this read would run into its 8
        // seconds. The message tells how far the reader got.
        ASSERT_TRUE(reader.ReadMessage(frame, 8000)) << "after " << i << " packets";
        ASSERT_TRUE(frame.bFrame);
        // Sampled after every packet, since the backlog can shrink again when the buffer is
        // emptied and a single look at the end could miss the peak.
        iLargest = std::max(iLargest, guest->GetOutputSize());
    }
    EXPECT_LE(iLargest, CGuestMonitorChannel::kBufferSize);
    // The lower limit gives the upper one its meaning: the buffer really was under pressure while
    // the reader played.
    EXPECT_GT(iLargest, CGuestMonitorChannel::kBufferSize / 2);
    // The stuck player is still a guest, and gets what is left once it reads.
    EXPECT_EQ(server.Relay()->GetGuestMonitorChannelsMap()->GetCount(), 2);
    SRtspMessage frame;
    // The first read on this link since its PLAY reply. The server must have kept the link open
    // and its output in whole messages.
    ASSERT_TRUE(stuck.ReadMessage(frame));
    EXPECT_TRUE(frame.bFrame);
}

TEST(RtspGuestOutput, AFramesPacketsWaitForTheLinkAsOneBlock)
{
    if (!HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (it makes the samples)";
    CGuestServer server;
    std::string error;
    // Frames above 64 KiB: some 50 RTP packets each.
    ASSERT_TRUE(server.MakeSamples(50, error, true)) << error;
    server.StartFeeding();
    CRtspClient stuck(server.Relay().TcpPort(), 4096);
    const int32_t iStuck = PlayVideo(server, stuck, "device_1_camera_1.sdp");
    ASSERT_GT(iStuck, 0);
    CStickyPtr<CGuestMonitorChannel> guest;
    ASSERT_NE(server.Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iStuck, guest), nullptr);
    ASSERT_TRUE(relay_test::WaitFor([&guest] { return guest->GetOutputSize() > CGuestMonitorChannel::kBufferSize / 2; },
                                    20000));
    // A block per frame (and the odd sender report) goes out in one send;
    // one per RTP packet would average below 1500 bytes.
    const int iBlocks = guest->GetOutputBlockCount();
    // Guards the division below.
    ASSERT_GT(iBlocks, 0);
    // 16384 lies well between the two cases: under 1500 for one block per packet, above 65536 for
    // one block per frame. It leaves room for small report blocks, as even two of them beside each
    // frame keep the average above 65536 / 3, or about 21845.
    EXPECT_GT(guest->GetOutputSize() / iBlocks, 16384) << iBlocks << " blocks";
}

TEST(Interop_gst_launch, RtspsrcPlaysPastItsFirstReportToTheEndOnBothCarriers)
{
    REQUIRE_TOOL("gst-launch-1.0");
    // The first GStreamer run on a machine may have to build its plugin registry. Doing that here,
    // under a limit of its own, keeps it out of the 20 seconds each playback gets. The result is
    // not used.
    RunTool("timeout 120 gst-inspect-1.0 rtspsrc >/dev/null 2>&1", "");
    CGuestServer server;
    ASSERT_TRUE(Stream(server));
    for (const char* szCarrier : {"tcp", "udp"}) {
        SCOPED_TRACE(szCarrier);
        // fakesink ends the stream after 250 buffers, so a good run finishes by itself with EOS
        // and exit code 0. A stalled one is stopped by the timeout and gives another code.
        const SToolResult result =
            RunTool(std::string("timeout 20 gst-launch-1.0 rtspsrc location=") + server.Url("device_1_camera_1.sdp") +
                        " protocols=" + szCarrier + " ! rtph264depay ! fakesink num-buffers=250 2>&1",
                    "");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("EOS"), std::string::npos) << result.output;
    }
}

// The RTP of a capture as tshark reads it: per packet the marker, the
// timestamp, and the FU-A start and end bits where one packet is a frame.
struct SRtpRow {
    bool bMarker = false;
    // Unsigned and 32 bits wide like the field in the packet, so that the difference of two times
    // stays right when the counter wraps.
    uint32_t dwTime = 0;
    // The start and end bits also stay false when the row came from a segment with several
    // packets, so a false here does not prove that the packet lacks the bit.
    bool bStart = false;
    bool bEnd = false;
};

// tshark prints a set flag as 1 or as True depending on its version. Anything else, an empty field
// included, counts as not set.
bool IsSet(const std::string& field)
{
    return field == "1" || field == "True";
}

// Lines of "markers<TAB>timestamps<TAB>start bits<TAB>end bits"; one '$'
// segment may carry several packets, whose markers and times are lists.
std::vector<SRtpRow> ReadRtpRows(const std::string& output)
{
    std::vector<SRtpRow> rows;
    for (const std::string& line : Split(output, '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        // Drops lines without a timestamp, such as the empty part after the last line break.
        if (fields.size() < 4 || fields[1].empty())
            continue;
        const std::vector<std::string> markers = Split(fields[0], ',');
        const std::vector<std::string> times = Split(fields[1], ',');
        // Markers and times are paired by position: "0,0,1" with three times gives three rows, the
        // last one marked. The loop ends with the shorter list.
        for (size_t i = 0; i < times.size() && i < markers.size(); ++i) {
            SRtpRow row;
            row.bMarker = IsSet(markers[i]);
            row.dwTime = static_cast<uint32_t>(std::stoul(times[i]));
            // Only fragments carry start and end bits, so in a segment of several packets the list
            // can be shorter than the packets and no bit can be matched to its packet.
            if (times.size() == 1) {
                row.bStart = IsSet(fields[2]);
                row.bEnd = IsSet(fields[3]);
            }
            rows.push_back(row);
        }
    }
    return rows;
}

// Plays each carrier under a capture and then judges the packets as tshark reads them: none
// malformed, one timestamp and one closing marker per frame, and times that advance by 3600. At
// the 90 kHz clock of the SDP, 3600 ticks are 1/25 of a second.
TEST(Interop_tshark, CapturedRtpIsCleanWithMarkersFuAUnitsAnd3600Steps)
{
    REQUIRE_TOOL("tshark");
    REQUIRE_TOOL("dumpcap");
    REQUIRE_TOOL("ffmpeg");
    CGuestServer server;
    std::string error;
    ASSERT_TRUE(server.MakeSamples(50, error, true)) << error;
    server.StartFeeding();
    CScratchFolder folder;
    // Four fixed ports, 47100 to 47103. The capture filter, the player and the tshark rules below
    // all have to use the same range, or UDP packets are missed or not read as RTP.
    constexpr int kClientPort = 47100;
    for (const char* szCarrier : {"tcp", "udp"}) {
        SCOPED_TRACE(szCarrier);
        const std::string file = folder.Native() + "/rtsp-" + szCarrier + ".pcap";
        CLoopbackCapture capture;
        const std::string ports = std::to_string(kClientPort) + "-" + std::to_string(kClientPort + 3);
        // The capture has to run before the player starts, so that the RTSP conversation is on
        // file too. tshark needs it to make sense of the interleaved data.
        ASSERT_TRUE(capture.StartFiltered("tcp port " + std::to_string(server.Relay().TcpPort()) +
                                              " or udp dst portrange " + ports,
                                          file));
        const SToolResult played = RunTool(std::string("timeout 30 ffmpeg -nostdin -v error -rtsp_transport ") +
                                               szCarrier + " -min_port " + std::to_string(kClientPort) +
                                               " -max_port " + std::to_string(kClientPort + 3) + " -i " +
                                               server.Url("device_1_camera_1.sdp") + " -t 3 -f null - 2>&1",
                                           "");
        // Stopped before the file is read by tshark.
        capture.Stop();
        EXPECT_EQ(played.exitCode, 0) << played.output;
        std::string decode = "tshark -r '" + file + "' -d tcp.port==" + std::to_string(server.Relay().TcpPort()) +
                             ",rtsp";
        // Neither port is a standard one, so tshark has to be told how to read them: the server's
        // port as RTSP and each of the four client ports as RTP.
        for (int iPort = kClientPort; iPort < kClientPort + 4; ++iPort)
            decode += " -d udp.port==" + std::to_string(iPort) + ",rtp";
        const SToolResult malformed = RunTool(decode + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>&1", "");
        EXPECT_EQ(malformed.exitCode, 0);
        EXPECT_EQ(malformed.output.find("Malformed"), std::string::npos) << malformed.output;
        // Payload type 97 is the one the SDP gives to H264. occurrence=a prints every value found
        // in a segment as a comma list, which is the form ReadRtpRows splits.
        const SToolResult fields = RunTool(decode + " -d rtp.pt==97,h264 -Y rtp -T fields -E occurrence=a "
                                                    "-e rtp.marker -e rtp.timestamp -e h264.start.bit "
                                                    "-e h264.end.bit 2>/dev/null",
                                           "");
        const std::vector<SRtpRow> rows = ReadRtpRows(fields.output);
        ASSERT_GT(rows.size(), 100u) << fields.output.substr(0, 2000);
        int iStarts = 0, iEnds = 0, iSteps = 0, iGaps = 0;
        // Each packet is judged by the one after it, so the last row has no verdict.
        for (size_t i = 0; i + 1 < rows.size(); ++i) {
            // An access unit's packets share its time; its last has the marker.
            // A guest that falls behind loses whole frames (a step of several
            // frame times), around which a unit may end unmarked.
            const bool bLastOfUnit = rows[i + 1].dwTime != rows[i].dwTime;
            // Unsigned arithmetic carries the step over a wrap: from 4294966000 to 2304 it is 1296
            // + 2304, still 3600.
            const uint32_t dwStep = rows[i + 1].dwTime - rows[i].dwTime;
            if (bLastOfUnit && dwStep != 3600u) {
                // Only whole frames may be lost, so the step stays a multiple of 3600: one lost
                // frame gives 7200. A gap is counted, and its packet is left out of the marker and
                // fragment checks.
                EXPECT_EQ(dwStep % 3600u, 0u) << "packet " << i;
                ++iGaps;
                continue;
            }
            // Checked in both directions: a missing marker on the last packet fails, and so does a
            // marker in the middle of a frame.
            EXPECT_EQ(rows[i].bMarker, bLastOfUnit) << "packet " << i;
            if (bLastOfUnit)
                ++iSteps;
            iStarts += rows[i].bStart ? 1 : 0;
            iEnds += rows[i].bEnd ? 1 : 0;
        }
        // Three seconds at 25 frames give about 75 steps, so 20 proves real playback with ample
        // room, while at most two gaps are accepted.
        EXPECT_GT(iSteps, 20);
        EXPECT_LE(iGaps, 2);
        // Over TCP one segment may hold several packets, whose start and end bits ReadRtpRows
        // leaves unset, so the fragments are counted for UDP alone.
        if (std::string(szCarrier) == "udp") {
            // Each frame above 64 KiB: cut into FU-A packets from S to E.
            EXPECT_GT(iStarts, 20);
            // The counts may differ slightly, because the packets at a gap are skipped and the
            // capture can end inside a frame.
            EXPECT_NEAR(iStarts, iEnds, 2);
        }
    }
}

TEST(Interop_python3_rtsp, ASlowReaderGetsEveryFrameAndReplyWhole)
{
    REQUIRE_TOOL("python3");
    CGuestServer server;
    ASSERT_TRUE(Stream(server));
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/relay/tests/scripts/rtsp_slow_reader.py";
    const SToolResult result = RunTool("timeout 60 /usr/bin/python3 " + script + " " +
                                           server.Url("device_1_camera_1_mic_1.sdp") + " 8 2>&1",
                                       "");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The script's output has to begin with the frame count, so an error message printed ahead of
    // it fails here.
    EXPECT_EQ(result.output.find("frames="), 0u) << result.output;
    // The buffer was emptied of blocks not yet begun, and still every
    // GET_PARAMETER was answered whole.
    const size_t at = result.output.find(" replies=");
    // Needs to be an ASSERT: the next line uses the position as an offset into the text.
    ASSERT_NE(at, std::string::npos) << result.output;
    // The 9 skips " replies=" with its leading space, and atoi reads the digits that follow.
    EXPECT_GE(std::atoi(result.output.c_str() + at + 9), 15) << result.output;
}

}  // namespace

}  // namespace rtsp_server_test
