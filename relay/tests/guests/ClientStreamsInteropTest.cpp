// A device's live stream pushed to outside servers: ffmpeg listening for an
// RTSP recording, nginx taking an RTMP publish, and python stand-ins that
// refuse a SETUP or never make the RTMP stream.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "messaging/context/MessagingConnectionContext.h"
#include "relay/guests/ClientStreamAddress.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/tests/GuestStreamTestSupport.h"
#include "streams/GuestMonitorChannel.h"
#include "testing/LoopbackTcpPorts.h"

namespace client_streams_interop_test {

using namespace guest_test;

namespace {

// Upper limit for each wait on a listening port, a stage or a log line.
constexpr int kStartWaitMs = 10000;

// A file that can't be opened reads as an empty string, so a missing result shows up as a failed
// comparison.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Script(const char* szName)
{
    return std::string(CORVANE_SOURCE_DIR) + "/relay/tests/scripts/" + szName;
}

// A tool run on a thread of its own, joined when the test ends.
class CBackgroundTool {
public:
    // The command is copied into the thread because the caller's string may be gone before the
    // tool starts. Error output is merged in, so it can be shown when a test fails. Call this once
    // per object: assigning to a thread that is still joinable ends the program.
    void Run(const std::string& command)
    {
        m_thread = std::thread([this, command] { m_output = RunTool(command + " 2>&1", "").output; });
    }
    // Blocks until the tool exits, which is why the commands run under "timeout". The output is
    // written by the thread and may be read only after the join. A second call returns the same
    // text.
    std::string Join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_output;
    }
    ~CBackgroundTool() { Join(); }

private:
    // The thread writes to m_output through this object, so the destructor has to join before the
    // members go.
    std::thread m_thread;
    std::string m_output;
};

class ClientStreams : public ::testing::Test {
protected:
    // Called by the tests themselves and not from SetUp, as the last test uses a plain relay of
    // its own.
    void Start()
    {
        REQUIRE_TOOL("ffmpeg");
        m_pStreaming = std::make_unique<CStreamingRelay>();
        std::string error;
        ASSERT_TRUE(m_pStreaming->Start(error)) << error;
    }
    CRunningRelay<>& Relay() { return m_pStreaming->Relay(); }
    // Files outlive the relay's folder.
    std::string Path(const std::string& name) const { return m_files.Native() + "/" + name; }

    // Starts the stream of device 1 (camera 0, mic 0); the link's guest id.
    int32_t Push(const std::string& url, int32_t iCarrier, const wchar_t* wszUser = L"", const wchar_t* wszPassword = L"")
    {
        CMessagingConnectionContext* pLink = Relay()->StartStreamToServer(&Relay().Provider(), url.c_str(), 1, 0, 0,
                                                                          wszUser, wszPassword, iCarrier);
        // No link means that nothing was started. Zero stands for that, and the tests compare the
        // id with it.
        if (pLink == nullptr)
            return 0;
        // The id is read before the release, after which this pointer must not be used. The tests
        // follow the stream by its id from then on.
        const int32_t iGuestID = pLink->GetGuestMonitorId();
        pLink->Release();
        return iGuestID;
    }
    int32_t Stage(int32_t iGuestID)
    {
        // The channel is looked up anew on each call, so a guest that has gone gives -1 and not a
        // stale pointer.
        CStickyPtr<CGuestMonitorChannel> guest;
        if (Relay()->GetGuestMonitorChannelsMap()->FindGuestMonitorChannel(iGuestID, guest) == nullptr)
            return -1;
        return guest->GetRtspStage();
    }
    bool WaitForStage(int32_t iGuestID, int32_t iStage)
    {
        return relay_test::WaitFor([&] { return Stage(iGuestID) == iStage; }, kStartWaitMs);
    }

    // Declared before the relay and therefore destroyed after it.
    CScratchFolder m_files;
    // Some tests reset this midway: taking the relay down closes the link, which lets the server
    // at the other end finish its file.
    std::unique_ptr<CStreamingRelay> m_pStreaming;
};

}  // namespace

using Interop_ffmpeg_clientstream = ClientStreams;
using Interop_python3_clientstream = ClientStreams;
using Interop_nginx_clientstream = ClientStreams;

TEST_F(Interop_ffmpeg_clientstream, AnRtspRecordingOverEitherCarrierHoldsBothTracks)
{
    REQUIRE_TOOL("ffprobe");
    Start();
    for (int32_t iCarrier : {GUEST_CARRIER_CONNECTION, GUEST_CARRIER_UDP}) {
        SCOPED_TRACE(iCarrier);
        // A fresh port for each carrier, so the second round doesn't depend on the first one's
        // port being free again.
        const int iPort = FreeLoopbackTcpPort();
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/x";
        const std::string out = Path("out" + std::to_string(iCarrier) + ".mkv");
        CBackgroundTool ffmpeg;
        // Here ffmpeg is the server: it listens, takes the pushed stream and copies it without
        // re-encoding. It stops after 4 seconds of media, which is what lets the join below
        // return.
        ffmpeg.Run("timeout 40 ffmpeg -nostdin -v error -rtsp_flags listen -timeout 30 -i " + url +
                   " -t 4 -c copy -y " + out);
        // The push has to wait for the listener, as a connection made earlier would be refused.
        ASSERT_TRUE(relay_test::WaitFor([&] { return IsLoopbackTcpListening(iPort); }, kStartWaitMs));
        const int32_t iGuestID = Push(url, iCarrier);
        ASSERT_NE(iGuestID, 0);
        EXPECT_TRUE(WaitForStage(iGuestID, RtspClientStageRecording)) << "stage " << Stage(iGuestID);
        const std::string complaints = ffmpeg.Join();
        // The file is probed after ffmpeg has exited, when it is complete. One audio and one video
        // track are expected.
        EXPECT_EQ(ProbeStreams(out), "aac\nh264\n") << complaints;
    }
}

TEST_F(Interop_python3_clientstream, ARefusedAudioSetupLeavesVideoAndRecordBothEchoingTheSession)
{
    Start();
    const int iPort = FreeLoopbackTcpPort();
    const std::string requestsFile = Path("requests.txt");
    CBackgroundTool server;
    server.Run("timeout 40 /usr/bin/python3 " + Script("rtsp_record_server.py") + " " + std::to_string(iPort) +
               " 1 " + requestsFile);
    ASSERT_TRUE(relay_test::WaitFor([&] { return IsLoopbackTcpListening(iPort); }, kStartWaitMs));
    // The user comes from the URL and the password from the argument: "cam" wins over "ignored",
    // and "pw" is joined to it. The requests themselves must carry the address without the user,
    // as in the base string below.
    const std::string url = "rtsp://cam@127.0.0.1:" + std::to_string(iPort) + "/live/x";
    const int32_t iGuestID = Push(url, GUEST_CARRIER_CONNECTION, L"ignored", L"pw");
    ASSERT_NE(iGuestID, 0);
    EXPECT_TRUE(WaitForStage(iGuestID, RtspClientStageRecording)) << "stage " << Stage(iGuestID);
    // The server writes what it got once the link closes.
    m_pStreaming.reset();
    server.Join();
    const std::string requests = ReadText(requestsFile);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/x";
    // "cam:pw" in base64.
    EXPECT_NE(requests.find("ANNOUNCE " + base + " RTSP/1.0\r\nAuthorization: Basic Y2FtOnB3"), std::string::npos)
        << requests;
    const size_t audio = requests.find("SETUP " + base + "/trackID=1 RTSP/1.0");
    const size_t video = requests.find("SETUP " + base + "/trackID=2 RTSP/1.0");
    const size_t record = requests.find("RECORD " + base + " RTSP/1.0");
    // These must stop the test on failure, because substr throws when it is given npos as its
    // start.
    ASSERT_NE(audio, std::string::npos) << requests;
    ASSERT_NE(video, std::string::npos) << requests;
    ASSERT_NE(record, std::string::npos) << requests;
    EXPECT_LT(audio, video);
    EXPECT_LT(video, record);
    // Each slice runs from one request to the start of the next, so a header found in it belongs
    // to that request and not to a later one.
    const std::string audioSetup = requests.substr(audio, video - audio);
    const std::string videoSetup = requests.substr(video, record - video);
    const std::string recordRequest = requests.substr(record);
    EXPECT_NE(audioSetup.find("interleaved=2-3"), std::string::npos) << audioSetup;
    // The video keeps its own channel pair, 4-5, although the audio that was offered 2-3 has been
    // refused.
    EXPECT_NE(videoSetup.find("interleaved=4-5"), std::string::npos) << videoSetup;
    // The session id is expected in both requests that follow the refused audio SETUP.
    EXPECT_NE(videoSetup.find("Session: 5A3C9E01\r\n"), std::string::npos) << videoSetup;
    EXPECT_NE(recordRequest.find("Session: 5A3C9E01"), std::string::npos) << recordRequest;
}

// The stage tells which request was refused, and the server's record shows how far the client got:
// a refused ANNOUNCE must stop it before any SETUP, while RECORD is sent after them.
TEST_F(Interop_python3_clientstream, ARefusedAnnounceOrRecordEndsInItsOwnStage)
{
    Start();
    struct SCase {
        const char* szRefused;
        int32_t iStage;
        bool bSetupSent;
    };
    const SCase cases[] = {
        {"ANNOUNCE", RtspClientStageAnnounceRefused, false},
        {"RECORD", RtspClientStageRecordRefused, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szRefused);
        const int iPort = FreeLoopbackTcpPort();
        const std::string requestsFile = Path(std::string(c.szRefused) + ".txt");
        CBackgroundTool server;
        server.Run("timeout 40 /usr/bin/python3 " + Script("rtsp_record_server.py") + " " + std::to_string(iPort) +
                   " " + c.szRefused + " " + requestsFile);
        ASSERT_TRUE(relay_test::WaitFor([&] { return IsLoopbackTcpListening(iPort); }, kStartWaitMs));
        // Push isn't used here because it releases the link, and this test still needs it to
        // disconnect.
        CMessagingConnectionContext* pLink = Relay()->StartStreamToServer(
            &Relay().Provider(), ("rtsp://127.0.0.1:" + std::to_string(iPort) + "/live/x").c_str(), 1, 0, 0, L"",
            L"", GUEST_CARRIER_CONNECTION);
        ASSERT_NE(pLink, nullptr);
        const int32_t iGuestID = pLink->GetGuestMonitorId();
        EXPECT_TRUE(WaitForStage(iGuestID, c.iStage)) << "stage " << Stage(iGuestID);
        // Disconnecting comes before the join so that the server sees the link close and writes
        // its file, which is read last.
        pLink->Disconnect();
        pLink->Release();
        server.Join();
        EXPECT_EQ(ReadText(requestsFile).find("SETUP ") != std::string::npos, c.bSetupSent);
    }
}

TEST_F(Interop_python3_clientstream, AnRtmpServerThatNeverMakesTheStreamEndsTheAttemptAtItsTimeOut)
{
    Start();
    // Shortened so that the step runs out well within the wait below.
    Relay()->SetRtmpClientStepTimeout(1);
    const int iPort = FreeLoopbackTcpPort();
    const std::string resultFile = Path("rtmp.txt");
    CBackgroundTool server;
    server.Run("timeout 40 /usr/bin/python3 " + Script("rtmp_silent_server.py") + " " + std::to_string(iPort) + " " +
               resultFile);
    ASSERT_TRUE(relay_test::WaitFor([&] { return IsLoopbackTcpListening(iPort); }, kStartWaitMs));
    // A guest id means just that the attempt has begun. Its failure comes later and is seen in the
    // log.
    ASSERT_NE(Push("rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/x", 0), 0);
    EXPECT_TRUE(relay_test::WaitFor(
        [&] { return Relay().Logger().Count("RTMP client step timed out") > 0; }, kStartWaitMs));
    // The stream is asked for once and not retried after the time-out.
    EXPECT_EQ(Relay().Logger().Count("Create Stream"), 1);
    server.Join();
    // The server's own account confirms that the relay closed the connection, and the last check
    // that it didn't report a successful connect.
    EXPECT_EQ(ReadText(resultFile), "closed");
    EXPECT_EQ(Relay().Logger().Count("RTMP Client Connect"), 0);
}

TEST_F(Interop_nginx_clientstream, AStreamPublishedToNginxIsRecordedAsAPlayableFlv)
{
    REQUIRE_TOOL("nginx");
    REQUIRE_TOOL("ffprobe");
    // The nginx program can be present without this module, so the module file is looked for
    // separately.
    if (access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK) != 0)
        GTEST_SKIP() << "nginx's RTMP module (libnginx-mod-rtmp) is not installed";
    Start();
    const int iPort = FreeLoopbackTcpPort();
    const std::string folder = m_files.Native();
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before nginx reads it.
    std::ofstream(folder + "/nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\nuser root;\nworker_processes 1;\n"
        << "error_log " << folder << "/error.log;\npid " << folder << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << iPort << ";\n"
        << "  application live { live on; record all; record_path " << folder << "; } } }\n";
    CBackgroundTool nginx;
    // Kept in the foreground, so that "timeout" governs nginx itself and the join waits for its
    // real end.
    nginx.Run("timeout 30 /usr/sbin/nginx -p " + folder + " -c " + folder + "/nginx.conf -g 'daemon off;'");
    ASSERT_TRUE(relay_test::WaitFor([&] { return IsLoopbackTcpListening(iPort); }, kStartWaitMs))
        << ReadText(folder + "/error.log");
    ASSERT_NE(Push("rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/x", 0), 0);
    // The lambda puts the whole relay log into the failure message; it runs only if the wait
    // fails.
    EXPECT_TRUE(relay_test::WaitFor([&] { return Relay().Logger().Count("RTMP Client Connect") > 0; }, kStartWaitMs))
        << [&] {
               std::string lines;
               for (const std::string& line : Relay().Logger().Lines())
                   lines += line + "\n";
               return lines;
           }();
    // Some seconds of media, then the publisher leaves and nginx closes the file.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    m_pStreaming.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // QUIT asks nginx for a graceful stop. Without it the join would last until the 30 second
    // limit.
    RunTool("kill -QUIT $(cat " + folder + "/nginx.pid) 2>/dev/null", "");
    nginx.Join();
    // The recording is named after the stream, the "x" of /live/x.
    EXPECT_EQ(ProbeStreams(folder + "/x.flv"), "aac\nh264\n") << ReadText(folder + "/error.log");
}

// An address must be turned down before any connection is tried. The RTMP one lacks a stream name,
// the RTSP one has port 0 and the last has a scheme that isn't supported.
TEST_F(ClientStreams, AddressesWithoutAStreamOrWithPortZeroStartNothing)
{
    // No media source is needed, since nothing gets as far as streaming.
    CRunningRelay<> relay;
    struct SCase {
        const char* szUrl;
        const char* szLogged;  // null: nothing
    };
    const SCase cases[] = {
        {"rtmp://127.0.0.1:1935/live", "RTMP address must contain both app and obj"},
        {"rtsp://127.0.0.1:0/live/x", nullptr},
        {"udp://127.0.0.1:5000/x", nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szUrl);
        EXPECT_EQ(relay->StartStreamToServer(&relay.Provider(), c.szUrl, 1, 0, 0, L"", L"", 1), nullptr);
        if (c.szLogged != nullptr) {
            // Only the incomplete RTMP path has a message to check; for the other two the null
            // link is the sole sign in this loop.
            EXPECT_EQ(relay.Logger().Count(c.szLogged), 1);
        }
    }
    // Checked once after the loop, so it covers the three addresses together.
    EXPECT_EQ(relay.Logger().Count("Connecting client stream"), 0);
}

}  // namespace client_streams_interop_test
