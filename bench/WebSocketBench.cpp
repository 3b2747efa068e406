// JSON messages per second over one WebSocket, with the npm package "ws" as
// the client: cookie logins to accepted links (each answered "Welcome"),
// beside a ws echo server in node on the same machine answering the same
// messages, one connection and the same window each.
// Arguments: [messages per run, default 50000]. Exit code 1 when a step
// fails.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/messages/MonitorIdentification.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"

namespace {

// The script path comes from a build-time definition of the source folder, so the benchmark runs
// from any working directory. The same script serves as client and as echo server, chosen by its
// first argument.
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/bench/websocket_bench.js";
const std::string kNode = "env NODE_PATH=" CORVANE_NODE_MODULES " node ";

// The cookie login without the fake's call log, over its real table.
class CBenchRelay : public CFakeWebRelay {
public:
    // Resolves the cookie against the table that main filled through CreateCookie. An unknown
    // cookie returns false and leaves the context without an identification.
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext, const char* szCookie) override
    {
        std::wstring user;
        if (!Cookies().ResolveCookie(szCookie, user))
            return false;
        CMonitorIdentification identification;
        identification.m_userName = user;
        pContext->SetMonitorIdentification(&identification);
        return true;
    }
};

// The rate the client printed; 0 when it failed.
double RunClient(const std::string& url, int iCount, const std::string& cookie)
{
    // popen runs this through the shell. The timeout ends a client that hangs after 150 seconds,
    // which then counts as a failure, and 2>&1 puts its error text into the output printed below.
    const std::string command = "timeout 150 " + kNode + kScript + " client " + url + " " + std::to_string(iCount) +
                                " '" + cookie + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    std::string output;
    char chunk[256];
    size_t n;
    // Reads up to the end of the output before pclose, so the client never blocks on a full pipe
    // while this side waits for its exit.
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, n);
    const int iStatus = pclose(pipe);
    const size_t at = output.find("rate ");
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0 || at == std::string::npos) {
        std::fprintf(stderr, "client failed: %s\n", output.c_str());
        return 0;
    }
    // Skips the five characters of "rate ", so "rate 41250.5" gives 41250.5.
    return std::atof(output.c_str() + at + 5);
}

// The node echo server, with the port it printed.
struct SEchoServer {
    pid_t pid = -1;
    int iPort = 0;
};

// Forks a node child whose standard output is a pipe, then waits for the line with its port. When
// the pipe, the fork or node fails, the port stays 0, which main takes as no server.
SEchoServer StartEchoServer()
{
    SEchoServer server;
    int fds[2];
    if (pipe(fds) != 0)
        return server;
    server.pid = fork();
    if (server.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("NODE_PATH", CORVANE_NODE_MODULES, 1);
        execlp("node", "node", kScript.c_str(), "echo", static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file here instead
    // of a full wait.
    close(fds[1]);
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole loop. The line may arrive in pieces, so
    // they are joined until a newline shows up.
    while (line.find('\n') == std::string::npos && poll(&wait, 1, 10000) > 0) {
        char ch[64];
        const ssize_t n = read(fds[0], ch, sizeof(ch));
        if (n <= 0)
            break;
        line.append(ch, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.rfind("port ", 0) == 0)
        server.iPort = std::atoi(line.c_str() + 5);
    return server;
}

void StopEchoServer(SEchoServer& server)
{
    // A pid of -1 must not reach kill, where it would address every process the user may signal.
    if (server.pid <= 0)
        return;
    kill(server.pid, SIGTERM);
    int iStatus = 0;
    waitpid(server.pid, &iStatus, 0);
    server.pid = -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int iCount = argc > 1 ? std::atoi(argv[1]) : 50000;
    if (std::system("node --version >/dev/null 2>&1") != 0 ||
        access(CORVANE_NODE_MODULES "/ws/package.json", R_OK) != 0) {
        std::fprintf(stderr, "node and the npm package ws (in %s) are needed\n", CORVANE_NODE_MODULES);
        return 1;
    }
    double dOurs = 0;
    {
        // The block destroys server, logger and relay before the echo server starts, so the two
        // measurements never overlap. The server is declared last and so goes first, while the
        // relay and logger it points to still exist.
        CBenchRelay relay;
        CCapturingXMLLogger logger{4};
        CWebLinkServer server(&relay, &logger);
        std::string cookie;
        if (!server.IsListening() || !relay.Cookies().CreateCookie(cookie, L"operator"))
            return 1;
        dOurs = RunClient("ws://127.0.0.1:" + std::to_string(server.GetPort()) + "/websocket", iCount, cookie);
    }
    SEchoServer echo = StartEchoServer();
    const double dEcho = echo.iPort > 0 ? RunClient("ws://127.0.0.1:" + std::to_string(echo.iPort) + "/", iCount,
                                                    "AAAAAAAAAAAAAA==")
                                        : 0;
    // Stopped before the rates are checked, so a failed run leaves no node process behind.
    StopEchoServer(echo);
    if (dOurs <= 0 || dEcho <= 0)
        return 1;
    std::printf("JSON messages per second over one WebSocket (%d messages, window 64):\n", iCount);
    std::printf("  accepted link, cookie logins answered: %.0f\n", dOurs);
    std::printf("  node ws echo server:                    %.0f\n", dEcho);
    std::printf("  ratio: %.2f\n", dOurs / dEcho);
    return 0;
}
