// Real players against the RTMP engine on a loopback socket, with the fake
// relay's scripted answers: they must complete the handshake, connect,
// create a stream and play, and read every answer without an error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "messaging/rtmp/RtmpServerSession.h"
#include "messaging/tests/FakeRtmpRelay.h"
#include "messaging/tests/LoopbackCapture.h"
#include "messaging/tests/RtmpTestBytes.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// Writes to a blocking socket and reports either the full length or -1, never a partial send. It
// does not own the descriptor; ServeOne closes it.
class CSocketSink : public IRtmpOutputSink {
public:
    explicit CSocketSink(int fd) : m_fd(fd) {}
    int GetAvailableLength() override { return -1; }
    int Send(const void* pData, int iLength) override
    {
        const char* p = static_cast<const char*>(pData);
        int iLeft = iLength;
        while (iLeft > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the whole test program. send may take fewer bytes than asked, hence the
            // loop.
            const ssize_t n = send(m_fd, p, static_cast<size_t>(iLeft), MSG_NOSIGNAL);
            if (n <= 0)
                return -1;
            p += n;
            iLeft -= static_cast<int>(n);
        }
        return iLength;
    }

private:
    int m_fd;
};

// What ServeOne saw of one player. The test owns it and checks it after the tool has ended; the
// flags stay false if nobody connected.
struct SServedLink {
    bool bAccepted = false;
    bool bHandshake = false;
    CFakeRtmpRelay relay;
};

// Serves one link: answers until the player closes, the engine closes it,
// or a second after the answers to play went out; at most 30 seconds.
void ServeOne(int listener, SServedLink& link)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    pollfd wait{listener, POLLIN, 0};
    // The wait is bounded so that a player that never connects cannot hang the test; bAccepted
    // then stays false.
    if (poll(&wait, 1, 30000) != 1)
        return;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    link.bAccepted = true;
    CRtmpServerSession session(&link.relay, nullptr);
    // The session is local to this function, so once it returns only what the relay recorded may
    // be used, not calls that go through the session.
    link.relay.Attach(&session);
    CMemorySource source;
    CSocketSink sink(fd);
    bool bPrepared = false;
    // closeAt equal to deadline also means that play has not been seen yet; the check further down
    // relies on this to set the closing time just once.
    Clock::time_point closeAt = deadline;
    while (Clock::now() < std::min(deadline, closeAt)) {
        pollfd readable{fd, POLLIN, 0};
        // The short wait lets the loop look at closeAt again while the player is silent; after
        // play it ends at most about 100 ms late.
        if (poll(&readable, 1, 100) < 0)
            break;
        // Any event leads to recv, not just POLLIN: a hangup or an error shows there as a result
        // of 0 or less and ends the loop.
        if (readable.revents != 0) {
            uint8_t buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            source.Append(buffer, static_cast<size_t>(n));
            // The handshake is prepared once, from the first bytes received, and before the first
            // ReadRtmp.
            if (!bPrepared) {
                bPrepared = true;
                if (!session.PrepareRtmpHandshake(source))
                    break;
            }
            if (!session.ReadRtmp(source) || !session.DrainOutput(sink))
                break;
            // Set again after each round in which both calls succeeded, so it keeps the state of
            // the last good round.
            link.bHandshake = session.GetRtmpState() == 3;
            if (!link.relay.playedStream.empty() && closeAt == deadline)
                closeAt = Clock::now() + std::chrono::seconds(1);
        }
    }
    close(fd);
}

// Binds to port 0 of the loopback address, which makes the kernel choose a free port, and reads
// the choice back with getsockname. On failure it returns -1 and leaves iPort as it was; otherwise
// the caller closes the listener.
int Listen(int& iPort)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    iPort = ntohs(address.sin_port);
    return listener;
}

// Runs the command (with the port for every %d) against one served link;
// beforeTool is called with the port first.
SToolResult RunAgainstEngine(const std::string& commandFormat, SServedLink& link,
                             const std::function<bool(int)>& beforeTool = nullptr)
{
    int iPort = 0;
    const int listener = Listen(iPort);
    EXPECT_GE(listener, 0);
    if (listener < 0)
        return {};
    // Called when the port is known and listening but before the player starts, so a capture begun
    // here sees the first packet. If it returns false, no player runs and link stays untouched.
    if (beforeTool && !beforeTool(iPort)) {
        close(listener);
        return {};
    }
    std::string command = commandFormat;
    for (size_t at; (at = command.find("%d")) != std::string::npos;)
        command.replace(at, 2, std::to_string(iPort));
    // The player must run while ServeOne answers it on this thread; a deferred launch would not
    // start it until get(). The 40 seconds outlast ServeOne's 30, and 2>&1 brings the log lines on
    // stderr into the output.
    auto tool = std::async(std::launch::async, [command] { return RunTool("timeout 40 " + command + " 2>&1", ""); });
    ServeOne(listener, link);
    close(listener);
    return tool.get();
}

void ExpectPlayerConversation(const SServedLink& link)
{
    EXPECT_TRUE(link.bAccepted);
    EXPECT_TRUE(link.bHandshake);
    EXPECT_EQ(link.relay.iConnectedReports, 1);
    ASSERT_FALSE(link.relay.commands.empty());
    EXPECT_EQ(link.relay.commands.front(), "connect");
    // Players send further commands of their own in between, so apart from connect being first no
    // position is checked.
    const auto has = [&link](const char* name) {
        return std::find(link.relay.commands.begin(), link.relay.commands.end(), name) != link.relay.commands.end();
    };
    EXPECT_TRUE(has("createStream"));
    EXPECT_TRUE(has("play"));
    // The app and stream names are the two path parts of the address, /live/x.
    EXPECT_EQ(link.relay.app, "live");
    EXPECT_EQ(link.relay.playedStream, "x");
    EXPECT_EQ(link.relay.iUndecodable, 0);
}

} // namespace

TEST(Interop_rtmpdump, ConnectsCreatesAStreamAndPlays)
{
    REQUIRE_TOOL("rtmpdump");
    SServedLink link;
    const SToolResult result =
        RunAgainstEngine("rtmpdump -r rtmp://127.0.0.1:%d/live/x -V -B 3 -m 10 -o /dev/null", link);
    ExpectPlayerConversation(link);
    const std::string& out = result.output;
    EXPECT_NE(out.find("NetConnection.Connect.Success"), std::string::npos) << out;
    EXPECT_NE(out.find("NetStream.Play.Reset"), std::string::npos) << out;
    EXPECT_NE(out.find("NetStream.Play.Start"), std::string::npos) << out;
    // 24 bytes are a string marker, a two-byte length, the 17 characters of "|RtmpSampleAccess"
    // and two booleans of two bytes each.
    EXPECT_NE(out.find("received: notify 24 bytes"), std::string::npos) << out;  // the sample access
    EXPECT_NE(out.find("NetStream.Data.Start"), std::string::npos) << out;
    EXPECT_NE(out.find("chunk size change to 1048576"), std::string::npos) << out;
    EXPECT_NE(out.find("received ctrl. type: 32"), std::string::npos) << out;
}

TEST(Interop_ffmpeg, ConnectsCreatesAStreamAndPlays)
{
    REQUIRE_TOOL("ffmpeg");
    SServedLink link;
    // The lines looked for below are written at debug level. rw_timeout is in microseconds, so
    // ffmpeg gives up after 10 seconds without data, well before the outer limit.
    const SToolResult result = RunAgainstEngine(
        "ffmpeg -nostdin -v debug -rw_timeout 10000000 -i rtmp://127.0.0.1:%d/live/x -f null -", link);
    ExpectPlayerConversation(link);
    const std::string& out = result.output;
    EXPECT_NE(out.find("Window acknowledgement size = 1250000"), std::string::npos) << out;
    EXPECT_NE(out.find("Sending play command for 'x'"), std::string::npos) << out;
    EXPECT_NE(out.find("New incoming chunk size = 1048576"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server error"), std::string::npos) << out;
}

// The wire as Wireshark's RTMP dissector reads it: the handshake, the
// connect result's values and the status codes, and nothing malformed.
TEST(Interop_tshark, ACapturedPlayerExchangeDecodesCleanly)
{
    REQUIRE_TOOL("tshark");
    REQUIRE_TOOL("dumpcap");
    REQUIRE_TOOL("rtmpdump");
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing on lo needs root; test skipped";
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string file = folder.Native() + "/rtmp.pcapng";
    CLoopbackCapture capture;
    int iPort = 0;
    SServedLink link;
    // The lambda keeps the port, since the decode check needs it after the run. The player's
    // output is dropped because the capture file is what gets checked.
    RunAgainstEngine("rtmpdump -r rtmp://127.0.0.1:%d/live/x -B 3 -m 10 -o /dev/null", link, [&](int iListenPort) {
        iPort = iListenPort;
        return capture.Start(iPort, file);
    });
    // The capture is stopped before its file is decoded.
    capture.Stop();
    // iPort is still 0 if the listener could not be opened, as the lambda was then never called.
    ASSERT_GT(iPort, 0);
    ASSERT_TRUE(link.bHandshake) << "the capture did not start or the player did not connect";
    ExpectCleanRtmpDecode(file, iPort);
}
