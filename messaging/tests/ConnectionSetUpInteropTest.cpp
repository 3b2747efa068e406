// Outgoing links against real peers: a name that dnsmasq starts answering
// late (one dnsmasq per test on 127.0.53.N, port 53; needs root), and a
// socat listener that appears after the first connect attempts failed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/SocketTrafficListener.h"
#include "net/resolve/HostAddressResolution.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/LoopbackTcpPorts.h"
#include "testing/MemoryConnection.h"
#include "testing/RunTool.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/ConnectionEventRouter.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

// Drives outgoing links by calling PollConnection by hand and checks at which polls they try to
// connect, with real dnsmasq and socat processes as peers. Free helpers find, start and stop a
// program and wait for a condition, while CSocketPolling services the traffic listener on its own
// thread, so that DNS answers and socket events arrive between polls. Both tests let the first
// attempts fail, start the peer midway, record the polls that made an attempt and compare them
// with a rhythm of ten polls.
extern char** environ;

// Named, so that these helpers' common names meet no other file's when the
// test files compile together.
namespace connection_set_up_test {

// Returns the first executable match, or an empty string when no folder holds one, which the
// dnsmasq test takes as not installed.
std::string FindProgram(const std::string& name)
{
    const char* szPath = std::getenv("PATH");
    // The sbin folders come last, so a match in PATH wins; they are added because daemons often
    // live there and a plain user's PATH may lack them. With PATH unset the list starts with a
    // colon, and the empty first folder is skipped below.
    std::stringstream folders(std::string(szPath != nullptr ? szPath : "") + ":/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Starts args[0] without a PATH search, so it must be a full path and args must not be empty.
// Returns -1 on failure; otherwise the caller owns the child and has to hand the pid to Stop.
pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers lead into args, which outlives the call; posix_spawn wants char* but does not
    // write to the strings.
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams of the child go to /dev/null, so that its messages do not mix with the
    // test report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and after a failure the content of pid cannot
    // be relied on, hence the reset to -1.
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends and reaps a child started by Spawn. The pid is set to -1 afterwards, so a second call does
// nothing.
void Stop(pid_t& pid)
{
    // The guard matters: kill with -1 would signal every process the caller may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        int iStatus = 0;
        // Blocks until the child has ended, so that it leaves no zombie and its port is free on
        // return.
        waitpid(pid, &iStatus, 0);
    }
    pid = -1;
}

// The condition is tested before the clock, so it runs at least once and a condition that already
// holds succeeds even with a limit of 0. A slow condition can stretch the limit, because time is
// looked at only between its calls.
bool WaitFor(const std::function<bool()>& condition, int iLimitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The relay core's polling thread, for the sockets only.
class CSocketPolling {
public:
    // The listener is captured by reference, so it must outlive this object. Both tests declare it
    // earlier, which makes the thread end first.
    explicit CSocketPolling(CSocketTrafficListener& traffic)
        : m_thread([this, &traffic] {
              while (!m_bStop.load())
                  traffic.Wait(5);
          })
    {
    }
    // The flag has to be set before the join, or the loop would never end and the join would
    // block.
    ~CSocketPolling()
    {
        m_bStop = true;
        m_thread.join();
    }

private:
    // Declared before m_thread, because members are initialised in this order and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

class Interop_dnsmasq : public ::testing::Test {
protected:
    // Also runs when an ASSERT left the test body early, so no dnsmasq stays behind on the
    // address.
    ~Interop_dnsmasq() override { Stop(m_pid); }

    // Started on an address no other test holds; ready once it answers a
    // resolver of its own.
    bool StartDnsmasq(const std::string& program, const std::string& address)
    {
        // The process must stay in the foreground, or the pid kept here would be that of a parent
        // that has already exited. The system's configuration, resolvers and hosts file are shut
        // out, which leaves the two host records as the known names. Binding just the listen
        // address avoids a clash with another DNS server on port 53.
        m_pid = Spawn({program, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                       "--bind-interfaces", "--listen-address=" + address, "--port=53", "--pid-file=",
                       "--host-record=target.corvane.test,127.0.0.77", "--host-record=ready.corvane.test,127.0.0.78"});
        // Tells only that the process was started; whether it answers yet is for the test to find
        // out.
        return m_pid > 0;
    }

    pid_t m_pid = -1;
};

TEST_F(Interop_dnsmasq, ALateAnswerTurnsConnectAttemptsFromTheNameToTheNumber)
{
    const std::string program = FindProgram("dnsmasq");
    if (program.empty())
        SKIP_OUTSIDE_CI("dnsmasq is not installed (Debian package dnsmasq-base)");
    if (geteuid() != 0)
        SKIP_OUTSIDE_CI("dnsmasq needs root to bind port 53");
    // The last octet falls between 30 and 229: pid 12345 gives 145 + 30 = 175, so 127.0.53.175.
    const std::string server = "127.0.53." + std::to_string(static_cast<int>(getpid() % 200) + 30);
    SHostResolutionSettings settings;
    settings.hostsFilePath.clear();
    CHostAddressResolution::SetDefaultSettings(settings);

    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{0};
    CSocketTrafficListener traffic;
    CTestConnectionsProvider provider(&traffic);
    provider.AddDNSServer(server);
    CSocketPolling polling(traffic);
    CMemoryConnection connection;
    connection.SetState(CONNECTION_STATE_DISCONNECTED);
    // Each attempt fails and leaves the connection disconnected, so the link keeps trying and its
    // rhythm can be recorded.
    connection.SetConnectAnswer(false, CONNECTION_STATE_DISCONNECTED);
    LinkPtr link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, false, "target.corvane.test", "", 4999, false, &logger,
                                 &provider, ConnectionFormatXml, false);

    std::vector<std::string> attempts;
    std::vector<int> queries;
    for (int i = 1; i <= 26; ++i) {
        if (i == 4) {
            ASSERT_TRUE(StartDnsmasq(program, server));
            // Answering: a query of the test's own resolver comes back.
            ASSERT_TRUE(WaitFor(
                [&] {
                    // Every try uses a new listener, provider and resolver, so a query lost while
                    // dnsmasq was starting is simply sent again. The separate provider also keeps
                    // these queries out of the count checked below, and the separate name leaves
                    // the link's own target untouched.
                    CSocketTrafficListener probeTraffic;
                    CTestConnectionsProvider probeProvider(&probeTraffic);
                    probeProvider.AddDNSServer(server);
                    auto* pProbe = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
                    pProbe->AddRef();
                    pProbe->SetProvider(&probeProvider);
                    pProbe->Resolve("ready.corvane.test", 0, nullptr, nullptr);
                    probeTraffic.Wait(50);
                    const bool bAnswered = pProbe->GetAddressText() == "127.0.0.78";
                    pProbe->Disconnect();
                    pProbe->Release();
                    return bAnswered;
                },
                5000));
        }
        // A second of the raw clock per poll.
        relay.Clock().Advance(1000000);
        const int iBefore = connection.GetConnectCount();
        link->PollConnection();
        // Poll 5 sends the second query. Waiting for its answer here ensures that poll 6 at the
        // latest knows the number.
        if (i == 5) {
            ASSERT_TRUE(WaitFor([&] { return !link->GetTcpRemoteAddress().empty(); }, 5000));
        }
        // The first query goes out at poll 1. At poll 4 exactly 3 s have passed, which is not
        // enough; at poll 5 it is 4 s, so the count turns to 2.
        queries.push_back(provider.GetDNSQueries());
        if (connection.GetConnectCount() > iBefore)
            attempts.push_back(std::to_string(i) + " " + connection.GetLastConnectHost());
    }
    // The unanswered name is asked again only once more than 3 s passed,
    // and then answered; nothing of the failure stayed.
    EXPECT_EQ(std::vector<int>(queries.begin(), queries.begin() + 6), (std::vector<int>{1, 1, 1, 1, 2, 2}));
    // The answer comes from another thread: it may land while poll 5 is
    // still running, and then poll 5 already connects to the number.
    const bool bAnsweredInPoll5 = attempts.size() > 1 && attempts[1].rfind("5 ", 0) == 0;
    // A newly known number is tried at once instead of at poll 11, and the ten polls count from
    // there: 5, 15, 25 or 6, 16, 26. The loop runs 26 polls to cover the later case.
    const std::vector<std::string> expected =
        bAnsweredInPoll5 ? std::vector<std::string>{"1 target.corvane.test", "5 127.0.0.77", "15 127.0.0.77",
                                                    "25 127.0.0.77"}
                         : std::vector<std::string>{"1 target.corvane.test", "6 127.0.0.77", "16 127.0.0.77",
                                                    "26 127.0.0.77"};
    EXPECT_EQ(attempts, expected);
    // Logged last by the answer's thread.
    EXPECT_TRUE(WaitFor([&] { return logger.Count("Target address resolved") == 1; }, 5000));
    link->ReleaseResources();
    relay.AbortSchedulers();
}

// A missing or empty file gives an empty string, so the function can be called repeatedly while
// another process is still writing.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Interop_socat_link, AttemptsEveryTenPollsUntilAListenerAppearsThenTheConversationStarts)
{
    REQUIRE_TOOL("socat");
    const std::string program = FindProgram("socat");
    const int iPort = FreeLoopbackTcpPort();
    ASSERT_NE(iPort, 0);
    char szOutput[] = "/tmp/corvane-socat-XXXXXX";
    // mkstemp writes the unique name into the array, which therefore must be writable. Only the
    // name is needed, as socat opens the file itself.
    const int fd = mkstemp(szOutput);
    ASSERT_GE(fd, 0);
    close(fd);

    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{0};
    CSocketTrafficListener traffic;
    CTestConnectionsProvider provider(&traffic);
    CConnectionEventRouter router(&relay, &logger);
    relay.SetConnectionEventHandler(&router);
    const std::string first = "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:First/></cvn:Message>";
    const std::string application = "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:Application/></cvn:Message>";
    relay.SetConnectionMessages({first});
    relay.SetApplicationMessage(application);
    // The test holds its own reference until the end, because it still asks for the state after
    // polls.
    IInternetConnection* pConnection = provider.CreateReliableConnection();
    pConnection->AddRef();
    LinkPtr link = NewLink();
    link->StartTcpClientProtocol(&relay, pConnection, false, "127.0.0.1", "127.0.0.1", iPort, false, &logger,
                                 &provider, ConnectionFormatXml, false);
    router.AddOutgoing(link.get(), pConnection);
    pid_t pid = -1;
    {
        CSocketPolling polling(traffic);
        std::vector<int> attempts;
        int iBeginning = 0;
        for (int i = 1; i <= 35 && iBeginning == 0; ++i) {
            // Poll 25 lies between the attempts at 21 and 31, so 31 is the first attempt that can
            // find a listener.
            if (i == 25) {
                // With -u data flows one way, from the accepted connection into the file.
                pid = Spawn({program, "-u", "TCP-LISTEN:" + std::to_string(iPort) + ",bind=127.0.0.1,reuseaddr",
                             std::string("OPEN:") + szOutput + ",creat,trunc"});
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(WaitFor([&] { return IsLoopbackTcpListening(iPort); }, 5000));
            }
            const int iBefore = link->GetConnectAttempts();
            link->PollConnection();
            if (link->GetConnectAttempts() > iBefore)
                attempts.push_back(i);
            // A refused or accepted connect settles before the next poll.
            WaitFor([&] { return pConnection->GetConnectionState() != CONNECTION_STATE_CONNECTING; }, 2000);
            if (logger.Count("Reliable Connection Beginning") > 0) {
                // If the conversation begins at 31 with the count already reset, the last recorded
                // attempt is 21, less than 30, and 31 is added. If it begins at 32, attempt 31 is
                // already recorded and nothing is added.
                iBeginning = i;
                // An attempt that opened at once has reset the count.
                if (attempts.empty() || attempts.back() < i - 1)
                    attempts.push_back(i);
            }
        }
        EXPECT_EQ(attempts, (std::vector<int>{1, 11, 21, 31}));
        EXPECT_TRUE(iBeginning == 31 || iBeginning == 32) << iBeginning;
        relay.DrainSchedulers();
        // Equality checks the order of the two messages and that no other bytes were sent.
        const bool bArrived = WaitFor([&] { return ReadFile(szOutput) == first + application; }, 5000);
        EXPECT_TRUE(bArrived) << ReadFile(szOutput);
        link->Disconnect();
    }
    // socat may have ended by itself when the link closed; it still has to be reaped.
    Stop(pid);
    unlink(szOutput);
    pConnection->Release();
    relay.AbortSchedulers();
}

}  // namespace connection_set_up_test
