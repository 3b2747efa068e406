// Real clients against accepted loopback links: what each first byte
// selects with the relay core's switches on and off, messages that reach
// the fake relay core, and ignored peers that see the link close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/tests/FakeRtmpRelay.h"
#include "messaging/tests/LoopbackCapture.h"
#include "messaging/tests/MessageReadersTestSupport.h"
#include "security/tls/ServerCredentials.h"
#include "security/tls/StdSecureSession.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/messaging/FlvFixture.h"
#include "testing/fake_relay/messaging/LoopbackLinkServer.h"

namespace {

// The id 5 returns in ZlibBodiesBothWays, which expects the call "HandleCaptureDeviceStatusMessage
// id=5". Changing it here breaks that test.
const std::string kStatus = XmlMessage("<cvn:CaptureDeviceStatus cvn:Id=\"5\"/>");

// What the links looked like after each readable event.
struct SSeen {
    EConnectionFormat format = ConnectionFormatUnknown;
    EConnectionRole role = ConnectionRoleNone;
    bool bConnected = false;
};

class CServedLinks {
public:
    CServedLinks(bool bInsecure, bool bSecure)
    {
        // The current settings are read, changed and written back, so the fields not named here
        // keep their values. This and the handler come before Start, so the first accepted link
        // already meets them.
        CFakeRelayMessaging::SSettings settings = relay.GetSettings();
        settings.bAcceptsInsecureLinks = bInsecure;
        settings.bAcceptsSecureLinks = bSecure;
        relay.SetSettings(settings);
        // The snapshot is taken after DetectProtocol returns, so it holds what the first bytes led
        // to and not the state before them. The lock covers m_seen alone, which LastSeen reads
        // from the test's thread.
        server.Router().SetReadableHandler([this](CMessagingConnectionContext* pLink) {
            pLink->DetectProtocol();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back({pLink->GetConnectionFormat(), pLink->GetRole(), pLink->IsConnected()});
        });
        // The fatal ASSERT macros of gtest cannot be used in a constructor, so the result is kept
        // for the test to assert before it connects.
        bStarted = server.Start();
    }
    SSeen LastSeen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With no readable event yet this gives unknown format, no role and not connected, so a
        // test comparing the format fails cleanly instead of calling back() on an empty vector.
        return m_seen.empty() ? SSeen() : m_seen.back();
    }
    // Waits up to 5 s for the fake to have had the call.
    bool WaitForCall(const std::string& name)
    {
        for (int i = 0; i < 500 && relay.CountCalls(name) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count is read again because a call may arrive during the last sleep, after the
        // loop's final check.
        return relay.CountCalls(name) > 0;
    }
    std::string Port() const { return std::to_string(server.GetPort()); }

    // Must stay declared before the server, whose initializer takes it: members are built in order
    // of declaration.
    CFakeRelayMessaging relay;
    CLoopbackLinkServer server{relay, 1};
    bool bStarted = false;

private:
    std::mutex m_mutex;
    std::vector<SSeen> m_seen;
};

// Runs socat with the input; it keeps its side open after it (ignoreeof),
// so it ends within the 10 s only when the link closes. The seconds it took.
double RunClientUntilClosed(const std::string& port, const std::string& input, SToolResult* pResult = nullptr)
{
    // A steady clock, so that a change of the system time during the run cannot distort the
    // seconds returned.
    const auto start = std::chrono::steady_clock::now();
    const SToolResult result =
        RunTool("timeout 10 socat -t 6 STDIN,ignoreeof TCP:127.0.0.1:" + port + " 2>/dev/null", input);
    if (pResult != nullptr)
        *pResult = result;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Interop_socat, FirstBytesSelectTheFormatAndMessagesArrive)
{
    REQUIRE_TOOL("socat");
    struct SCase {
        std::string bytes;
        EConnectionFormat format;
        const char* szCall;  // null: the link closes
    };
    // The second and third cases differ in the deflated body alone, and both expect the binary
    // format and the same call: compression is not a format of its own.
    const SCase cases[] = {
        {kStatus, ConnectionFormatXml, "HandleCaptureDeviceStatusMessage"},
        {Frame(kStatus), ConnectionFormatBinary, "HandleCaptureDeviceStatusMessage"},
        {Frame(Deflate(kStatus)), ConnectionFormatBinary, "HandleCaptureDeviceStatusMessage"},
    };
    for (const SCase& c : cases) {
        // Fresh links for each case, as the three share one handler name. With a shared relay the
        // call from the first case would satisfy WaitForCall in the later ones.
        CServedLinks links(true, true);
        ASSERT_TRUE(links.bStarted);
        // After its input ends socat waits one more second for the other direction. Exit code 0
        // also shows that timeout did not have to stop it, since that would give 124.
        const SToolResult result = RunTool("timeout 10 socat -t 1 - TCP:127.0.0.1:" + links.Port(), c.bytes);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(links.WaitForCall(c.szCall));
        EXPECT_EQ(links.LastSeen().format, c.format);
    }
}

TEST(Interop_socat, TrackerTextIsFormat9AndConnected)
{
    REQUIRE_TOOL("socat");
    CServedLinks links(true, true);
    ASSERT_TRUE(links.bStarted);
    // A text that does not parse is logged and dropped; the link stays.
    const SToolResult result = RunTool("timeout 10 socat -t 1 - TCP:127.0.0.1:" + links.Port(), "*HQ,1234567890,V1#");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(links.server.Logger().Count("Invalid tracker message received"), 1);
    EXPECT_EQ(links.LastSeen().format, ConnectionFormatTrackerTcp);
    // Read from the last snapshot, so it tells that the link was still connected after its latest
    // readable event.
    EXPECT_TRUE(links.LastSeen().bConnected);
    EXPECT_EQ(links.server.Logger().Count("Tracker TCP Session Beginning"), 1);
}

TEST(Interop_socat, IgnoredPeersAreLoggedOnceAndSeeTheLinkClose)
{
    REQUIRE_TOOL("socat");
    struct SCase {
        std::string bytes;
        bool bInsecure;
        bool bSecure;
        const char* szText;
    };
    // In each case the switch for the other kind of link is on: five insecure openings with secure
    // links allowed, then two secure ones with insecure links allowed. The refusal therefore comes
    // from the switch under test and not from a relay that takes nothing.
    const SCase cases[] = {
        {kStatus, false, true, "Insecure XML connection ignored"},
        {Frame(kStatus), false, true, "Insecure CVN connection ignored"},
        {"\x03" + std::string(1536, 'r'), false, true, "Insecure RTMP connection ignored"},
        {"*HQ,1#", false, true, "Insecure tracker connection ignored"},
        {"GET / HTTP/1.0\r\n\r\n", false, true, "Insecure default HTTP connection ignored"},
        {"\x16\x03\x01\x00\x05hello", true, false, "SSL connection ignored"},
        {"\xCE\x01", true, false, "Legacy secure reliable connection ignored"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szText);
        CServedLinks links(c.bInsecure, c.bSecure);
        ASSERT_TRUE(links.bStarted);
        // The client never closes first, so a link left open would hold it until timeout ends it
        // at 10 s. Half of that separates the two outcomes with room for a slow machine.
        EXPECT_LT(RunClientUntilClosed(links.Port(), c.bytes), 5.0);
        EXPECT_EQ(links.server.Logger().Count(c.szText), 1);
        // This has weight in the first two cases, whose bytes would lead to exactly this call if
        // the link were accepted.
        EXPECT_EQ(links.relay.CountCalls("HandleCaptureDeviceStatusMessage"), 0);
    }
}

namespace {

// The relay core's scripted RTMP answers, through the link's writer.
class CRtmpScriptedRelay : public CFakeRelayMessaging {
public:
    // The base class sees the packet first, then the script answers it, and the packet that starts
    // play is followed by the media. The lock is held through the whole media loop, so a caller of
    // Commands() that sees "play" gets it after the sends were made or one of them failed.
    bool HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpChunkReader& message) override
    {
        CFakeRelayMessaging::HandleRtmpPacket(pContext, message);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken before Answer so that the change can be seen. On the play packet the size goes
        // from 0 to non-zero and the media is sent; on later packets it is already non-zero, so
        // the media is not sent twice.
        const size_t played = script.playedStream.size();
        if (!script.Answer(message.writer, message.header, message.pPayload))
            return false;
        if (played == 0 && !script.playedStream.empty()) {
            // The media after the answers to play: the sequence headers lead
            // the file, each tag a message of its type on stream 1.
            for (const SFlvTag& tag : media) {
                // 8 is audio and 9 is video in both FLV and RTMP. Other tags, such as script data,
                // are not sent.
                if (tag.iType != 8 && tag.iType != 9)
                    continue;
                const SRtmpChunkHeader header(tag.iType == 9 ? 6 : 5, tag.dwTimestamp,
                                              static_cast<int>(tag.data.size()), tag.iType, 1);
                // The first send that fails ends the media, and the packet is reported as failed.
                // iMediaSent then holds the number of tags that were taken before it.
                if (!message.writer.SendRtmpMessage(header, tag.data.data(), static_cast<int>(tag.data.size())))
                    return false;
                ++iMediaSent;
            }
        }
        return true;
    }
    // Filled by the tests without the lock, so it must be complete before the server starts. Left
    // empty, the player gets the answers and nothing after them.
    std::vector<SFlvTag> media;
    // Atomic because the tests poll it without taking m_mutex, while the media loop is still
    // counting.
    std::atomic<int> iMediaSent{0};
    std::vector<std::string> Commands()
    {
        // A copy is returned, so the caller can search it while further packets add to the
        // script's own list.
        std::lock_guard<std::mutex> lock(m_mutex);
        return script.commands;
    }
    CFakeRtmpRelay script;

private:
    std::mutex m_mutex;
};

}  // namespace

TEST(Interop_rtmpdump, APlayerConnectsCreatesAStreamAndPlaysThroughTheLink)
{
    REQUIRE_TOOL("rtmpdump");
    CRtmpScriptedRelay relay;
    CLoopbackLinkServer server(relay, 1);
    ASSERT_TRUE(server.Start());
    // The verbose output is needed: the status codes and the chunk size checked below are read
    // from what rtmpdump prints, with its error stream joined in.
    const std::string command =
        "timeout 30 rtmpdump -r rtmp://127.0.0.1:" + std::to_string(server.GetPort()) +
        "/live/x -V -B 3 -m 10 -o /dev/null 2>&1";
    // The async policy is required. A deferred call would start the player at get(), after the
    // polling below had waited in vain and the links had been closed.
    auto tool = std::async(std::launch::async, [command] { return RunTool(command, ""); });
    // A second after the answers to play went out the link closes, as a
    // relay core without media for the stream would.
    for (int i = 0; i < 1500; ++i) {
        const std::vector<std::string> seen = relay.Commands();
        if (std::find(seen.begin(), seen.end(), "play") != seen.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& link : server.Router().Links())
        link->Disconnect();
    const SToolResult result = tool.get();
    const std::string& out = result.output;
    EXPECT_EQ(server.Logger().Count("New RTMP Connection"), 1);
    const std::vector<std::string> commands = relay.Commands();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(commands.empty()) << out;
    EXPECT_EQ(commands.front(), "connect");
    EXPECT_NE(std::find(commands.begin(), commands.end(), "createStream"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "play"), commands.end());
    EXPECT_NE(out.find("NetConnection.Connect.Success"), std::string::npos) << out;
    EXPECT_NE(out.find("NetStream.Play.Start"), std::string::npos) << out;
    // 1048576 is 1024 * 1024, as the player reports the size that the relay's side announced.
    EXPECT_NE(out.find("chunk size change to 1048576"), std::string::npos) << out;
}

TEST(Interop_openssl, MessagesAndRequestsThroughTheOwnTlsServer)
{
    REQUIRE_TOOL("openssl");
    std::string certificate, key;
    ASSERT_TRUE(GenerateServerCredentials(1024, "localhost", certificate, key));
    // The certificate and key are not set on a server object, so they are put in place before the
    // first link and cleared after the loop, to leave nothing for later tests.
    SetServerCertificate(certificate.c_str());
    SetServerPrivateKey(key.c_str());
    // Security level 0 lets a current OpenSSL still offer TLS 1.0 with this cipher. The -quiet
    // option would also make the client ignore the end of its input; -no_ign_eof undoes that, so
    // the client ends by itself. The %s stands for the port.
    const std::string client = "timeout 10 openssl s_client -connect 127.0.0.1:%s -tls1 -cipher "
                               "'AES256-SHA:@SECLEVEL=0' -legacy_server_connect -quiet -no_ign_eof";
    struct SCase {
        std::string input;
        bool bInsecure;
        EConnectionFormat format;
    };
    // Inside TLS, XML is taken with insecure links off; a request is HTTP.
    for (const SCase& c : {SCase{kStatus, false, ConnectionFormatXml}, SCase{kStatus, true, ConnectionFormatXml},
                           SCase{"GET / HTTP/1.0\r\n\r\n", false, ConnectionFormatHttp}}) {
        SCOPED_TRACE(c.input.substr(0, 5));
        CServedLinks links(c.bInsecure, true);
        ASSERT_TRUE(links.bStarted);
        // A new copy for each case, since the replacement uses up the %s.
        std::string command = client;
        command.replace(command.find("%s"), 2, links.Port());
        // The sleep holds the client's input open for a second after the data. Without it the end
        // of input could close the session before the server had read the message.
        RunTool("(cat; sleep 1) | " + command + " >/dev/null 2>&1", c.input);
        // The HTTP case has no status call to wait for. It relies on RunTool returning after the
        // client has ended, a second or more after the request was written.
        if (c.format == ConnectionFormatXml) {
            EXPECT_TRUE(links.WaitForCall("HandleCaptureDeviceStatusMessage"));
        }
        EXPECT_EQ(links.LastSeen().format, c.format);
        EXPECT_EQ(links.server.Logger().Count("New SSL Connection"), 1);
    }
    SetServerCertificate(nullptr);
    SetServerPrivateKey(nullptr);
}

TEST(Interop_python3, ZlibBodiesBothWays)
{
    REQUIRE_TOOL("python3");
    const std::string two = kStatus + XmlMessage("<cvn:CaptureDeviceEvent cvn:Id=\"6\"/>");
    // Python's body, read by the link.
    const SToolResult packed =
        RunTool("/usr/bin/python3 -c 'import sys,zlib; "
                "sys.stdout.write(zlib.compress(sys.stdin.buffer.read(), 1).hex())'",
                two);
    ASSERT_EQ(packed.exitCode, 0);
    std::string body;
    // Two digits make one byte: "7801" gives 0x78 and then 0x01. The bound i + 1 leaves out an
    // unpaired last character.
    for (size_t i = 0; i + 1 < packed.output.size(); i += 2)
        body.push_back(static_cast<char>(std::stoi(packed.output.substr(i, 2), nullptr, 16)));
    // Both messages share one compressed body, so the list also checks that they are split apart
    // and handled in their order.
    EXPECT_EQ(FeedInPieces(Frame(body), {}).calls,
              (std::vector<std::string>{"HandleCaptureDeviceStatusMessage id=5", "HandleCaptureDeviceEvent id=6"}));
    // Our body, inflated by Python.
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger(3);
    CMemoryConnection connection;
    auto link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, false, "peer", "127.0.0.9", 4000, false, &logger, nullptr,
                                 ConnectionFormatBinary, false);
    ASSERT_TRUE(link->SendData(two.data(), static_cast<int>(two.size()), nullptr, 0));
    const std::string wire = connection.TakeOutput();
    // The script below drops the first 8 bytes, the part in front of the zlib data, so there has
    // to be something after them.
    ASSERT_GT(wire.size(), 8u);
    const SToolResult inflated = RunTool(
        "/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()[8:]))'",
        wire);
    EXPECT_EQ(inflated.exitCode, 0);
    EXPECT_EQ(inflated.output, two);
    link->ReleaseResources();
    relay.AbortSchedulers();
}

TEST(Interop_socat, ADeviceQueuedAfterASendThatFittedGoesOutWithoutAPushBack)
{
    REQUIRE_TOOL("socat");
    CServedLinks links(true, true);
    ASSERT_TRUE(links.bStarted);
    // No writable events reach the links: only the rule for a send taken
    // whole can let the device out.
    links.server.Router().SetWritableHandler(nullptr);
    links.relay.SetDeviceMessages(7, {"<device7/>"});
    const std::string port = links.Port();
    // The calls below must all happen within the client's two seconds, so the client runs beside
    // them on its own thread.
    auto tool = std::async(std::launch::async, [port] {
        // The client keeps its side open for two seconds.
        return RunTool("timeout 10 sh -c \"(cat; sleep 2) | socat -t 1 - TCP:127.0.0.1:" + port + "\"", kStatus);
    });
    // Once the status has been handled the link is known to exist, so Links() can be asked for it.
    ASSERT_TRUE(links.WaitForCall("HandleCaptureDeviceStatusMessage"));
    auto served = links.server.Router().Links();
    ASSERT_EQ(served.size(), 1u);
    CMessagingConnectionContext* pLink = served[0].Get();
    // Before any send on the link the device is queued with the result 2, and nothing of it goes
    // out. After the send below the same call gives 1.
    EXPECT_EQ(pLink->QueueDeviceToSend(7), 2);
    pLink->ForgetDevice(7);
    ASSERT_TRUE(pLink->SendMessage("<hello/>", 8, nullptr));
    EXPECT_EQ(pLink->QueueDeviceToSend(7), 1);
    const SToolResult result = tool.get();
    // The exact text proves both the order and the count: the device's message follows the hello,
    // and it appears once although the device was queued twice.
    EXPECT_EQ(result.output, "<hello/><device7/>");
}

TEST(Interop_rtmpdump, FlvMediaThroughTheLinkIsWrittenWholeAndProbes)
{
    REQUIRE_TOOL("rtmpdump");
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    // Small frames, then key frames of more than a megabyte: larger than
    // one send of the connection, they reach the player whole.
    for (const bool bLarge : {false, true}) {
        SCOPED_TRACE(bLarge);
        CScratchFolder folder;
        CRtmpScriptedRelay relay;
        std::string error;
        // Fills relay.media before the server exists, so no link can read a half-built list.
        ASSERT_TRUE(MakeFlvFixture(folder.Native(), 2, relay.media, error, bLarge)) << error;
        size_t largest = 0;
        // Kept for the large run, where it is compared with the biggest video packet found in the
        // written file.
        for (const SFlvTag& tag : relay.media)
            largest = std::max(largest, tag.data.size());
        CLoopbackLinkServer server(relay, 2);
        ASSERT_TRUE(server.Start());
        const std::string out = folder.Native() + "/out.flv";
        const std::string command = "timeout 30 rtmpdump -q -r rtmp://127.0.0.1:" +
                                    std::to_string(server.GetPort()) + "/live/x -B 3 -m 10 -o '" + out + "' 2>&1";
        auto tool = std::async(std::launch::async, [command] { return RunTool(command, ""); });
        for (int i = 0; i < 1500 && relay.iMediaSent == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Time for the rest of the media to reach the player after the first tag was counted. The
        // links are then closed so that the player ends and its file can be examined.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (auto& link : server.Router().Links())
            link->Disconnect();
        tool.get();
        EXPECT_GT(relay.iMediaSent, 50);
        const SToolResult probe =
            RunTool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "' 2>&1", "");
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
        if (bLarge) {
            EXPECT_GT(largest, 600000u);
            // The largest frame arrived whole: its packet is the tag less
            // the 5 bytes of the AVC packet header.
            const SToolResult sizes =
                RunTool("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 '" + out + "'", "");
            size_t biggest = 0;
            size_t at = 0;
            // One packet size per line. For "700000\n1200\n" the lines are 700000 and 1200,
            // biggest ends as 700000, and the tag would have been 700005. A last line without a
            // newline is still read, and the digit test keeps std::stoul from throwing on other
            // text.
            while (at < sizes.output.size()) {
                const size_t end = sizes.output.find('\n', at);
                const std::string line = sizes.output.substr(at, end == std::string::npos ? end : end - at);
                if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                    biggest = std::max(biggest, static_cast<size_t>(std::stoul(line)));
                at = end == std::string::npos ? sizes.output.size() : end + 1;
            }
            EXPECT_EQ(biggest + 5, largest) << sizes.output.substr(0, 300);
        }
        // Decodes the whole file and discards the frames. At this log level ffmpeg prints errors
        // alone, so empty output is the stricter check: it can report a damaged frame and still
        // exit with 0.
        const SToolResult decode = RunTool("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1", "");
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.output, "");
    }
}

namespace {

// Runs the player against a scripted link until it ends: the links close
// the given seconds after the answers to play went out (after the media,
// when there is any), as a relay core whose stream ended would.
SToolResult PlayThroughLink(CRtmpScriptedRelay& relay, CLoopbackLinkServer& server, const std::string& command,
                            int iSecondsAfterPlay)
{
    auto tool = std::async(std::launch::async, [command] { return RunTool(command, ""); });
    for (int i = 0; i < 1500; ++i) {
        const std::vector<std::string> seen = relay.Commands();
        // With media set, play alone is not enough: at least one tag must have been taken too, so
        // the wait that follows starts after the media and not after the answers.
        if (std::find(seen.begin(), seen.end(), "play") != seen.end() &&
            (relay.media.empty() || relay.iMediaSent > 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(iSecondsAfterPlay));
    // Reached even when play was never seen, so that the player does not have to run into its own
    // time limit.
    for (auto& link : server.Router().Links())
        link->Disconnect();
    return tool.get();
}

void ExpectConnectCreateStreamPlay(CRtmpScriptedRelay& relay, const std::string& out)
{
    const std::vector<std::string> commands = relay.Commands();
    // A fatal failure leaves this helper and not the test that called it, so the caller's later
    // checks still run.
    ASSERT_FALSE(commands.empty()) << out;
    EXPECT_EQ(commands.front(), "connect");
    EXPECT_NE(std::find(commands.begin(), commands.end(), "createStream"), commands.end()) << out;
    EXPECT_NE(std::find(commands.begin(), commands.end(), "play"), commands.end()) << out;
}

}  // namespace

TEST(Interop_ffprobe, APlayerThroughTheLinkReportsTheFixtureStreams)
{
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CRtmpScriptedRelay relay;
    std::string error;
    ASSERT_TRUE(MakeFlvFixture(folder.Native(), 2, relay.media, error)) << error;
    CLoopbackLinkServer server(relay, 2);
    ASSERT_TRUE(server.Start());
    // The -rw_timeout value is in microseconds, so 10 s, longer than the 3 s after which the links
    // are closed.
    const SToolResult result = PlayThroughLink(
        relay, server,
        "timeout 30 ffprobe -v error -rw_timeout 10000000 -show_entries stream=codec_type,codec_name -of csv=p=0 "
        "rtmp://127.0.0.1:" + std::to_string(server.GetPort()) + "/live/x 2>&1",
        3);
    ExpectConnectCreateStreamPlay(relay, result.output);
    EXPECT_GT(relay.iMediaSent, 50);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // ffprobe prints the fields in its own order, the codec name before the type, whatever order
    // the command asks for.
    EXPECT_NE(result.output.find("h264,video"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("aac,audio"), std::string::npos) << result.output;
}

// The link's exchange with a player as Wireshark's RTMP dissector reads it.
TEST(Interop_tshark, ACapturedPlayerExchangeThroughTheLinkDecodesCleanly)
{
    REQUIRE_TOOL("tshark");
    REQUIRE_TOOL("dumpcap");
    REQUIRE_TOOL("rtmpdump");
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing on lo needs root; test skipped";
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string file = folder.Native() + "/link.pcapng";
    CRtmpScriptedRelay relay;
    CLoopbackLinkServer server(relay, 1);
    ASSERT_TRUE(server.Start());
    CLoopbackCapture capture;
    // Started once the port is known and before the player runs, so that the capture holds the
    // handshake, without which the later chunks could not be followed.
    ASSERT_TRUE(capture.Start(server.GetPort(), file)) << "dumpcap did not start";
    const SToolResult result = PlayThroughLink(
        relay, server,
        "timeout 30 rtmpdump -r rtmp://127.0.0.1:" + std::to_string(server.GetPort()) +
            "/live/x -B 3 -m 10 -o /dev/null 2>&1",
        1);
    // Stopped before the file is decoded, so that the capture is no longer being written.
    capture.Stop();
    ExpectConnectCreateStreamPlay(relay, result.output);
    ExpectCleanRtmpDecode(file, server.GetPort());
}
