// Handshakes per second of our TLS server under `openssl s_time -new`, beside
// `openssl s_server` in the same run, and bulk throughput of our client into
// our server and into `openssl s_server`; medians of three runs each.
// Loopback only.
// Usage: tls_session_bench [seconds per handshake run, default 3] [MiB, default 64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/tests/TlsTestSupport.h"
#include "testing/ScratchFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns one unbroken Base64 string into PEM text by cutting it into lines of 64 characters. substr
// stops at the end of the string, so 130 characters give lines of 64, 64 and 2. The label must
// name the kind of data that the Base64 holds.
std::string Pem(const char* szLabel, const std::string& base64)
{
    std::string pem = std::string("-----BEGIN ") + szLabel + "-----\n";
    for (size_t i = 0; i < base64.size(); i += 64)
        pem += base64.substr(i, 64) + "\n";
    return pem + "-----END " + szLabel + "-----\n";
}

// Takes its own copy, so sorting leaves the caller's list in run order. Three runs give index 1,
// the true middle; an even count gives the upper of the two middle values, and an empty list gives
// 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Binds to port 0, which lets the kernel choose a free loopback port, then reads the choice back
// with getsockname. On failure it returns -1 and leaves *piPort as it was. The caller owns the
// returned descriptor.
int Listen(int* piPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *piPort = ntohs(address.sin_port);
    return fd;
}

// Retries while nobody listens yet, because a freshly spawned server needs time to open its port.
// 250 tries with 20 ms between them wait about 5 seconds before giving up with -1.
int Connect(int iPort)
{
    for (int attempt = 0; attempt < 250; ++attempt) {
        // Each try gets a new socket, since the state of a socket after a failed connect is
        // unspecified by POSIX.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int FreePort()
{
    int iPort = 0;
    close(Listen(&iPort));
    return iPort;
}

// Starts a program found on PATH with its standard streams on /dev/null and returns its pid, or -1
// when fork fails. An empty config leaves the inherited OPENSSL_CONF setting alone.
pid_t Spawn(const std::vector<std::string>& args, const std::string& config)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (!config.empty())
            setenv("OPENSSL_CONF", config.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    // The test keeps a failed fork's -1 away from kill, where -1 means every process that may be
    // signalled. waitpid then reaps the child so that no zombie stays behind.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Connections per second from `openssl s_time -new` against the port.
double TimeHandshakes(int iPort, int iSeconds, const std::string& config)
{
    // The variable is set for this one command only. The configuration file allows TLS 1.0 and
    // security level 0, which the fixed legacy cipher needs on the client side.
    const std::string command = "OPENSSL_CONF='" + config + "' openssl s_time -connect 127.0.0.1:" +
                                std::to_string(iPort) + " -new -cipher AES256-SHA -time " +
                                std::to_string(iSeconds) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    char line[512];
    double dRate = 0;
    // Reads to the end of the output, and a later matching line replaces the rate. 900 connections
    // in 4 seconds give 225; output without a match leaves 0.
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        long connections = 0;
        double dSeconds = 0;
        // "N connections in T real seconds, ..."
        if (std::sscanf(line, "%ld connections in %lf real seconds", &connections, &dSeconds) == 2 && dSeconds > 0)
            dRate = static_cast<double>(connections) / dSeconds;
    }
    pclose(pipe);
    return dRate;
}

// Our server: one connection at a time until stopped.
void ServeConnections(int listener, std::atomic<bool>& stop, std::atomic<long>& handshakes, std::atomic<long>& bytes)
{
    while (!stop) {
        pollfd waiter{listener, POLLIN, 0};
        // The 50 ms limit lets the thread notice stop even when no client comes. While one
        // connection is served, later ones wait in the listen backlog.
        if (poll(&waiter, 1, 50) != 1)
            continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // As the TCP connection does: small handshake records go out at once.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        CStickyPtr<CSocketConnection> link(new CSocketConnection(fd));
        CTestSecureSession server;
        server.SetConnection(link.Get());
        server.SetServerRole(true);
        std::vector<uint8_t> buffer(65536);
        bool bCounted = false;
        while (!stop) {
            link->WaitReadable(50);
            // The state is taken before the drain below and acted on after it, so bytes that
            // arrived ahead of the close are still received and counted.
            const int iStatus = server.GetReadQueueState();
            for (int n; (n = server.Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
                bytes += n;
            // bCounted makes a connection count once, however many rounds of this loop see the
            // established state.
            if (!bCounted && server.GetHandshakeState() == CStdSecureSession::HANDSHAKE_ESTABLISHED) {
                ++handshakes;
                bCounted = true;
            }
            if (iStatus == READ_QUEUE_STATE_CLOSED)
                break;
        }
    }
}

// MiB per second of our client writing into the port.
double Bulk(int iPort, int iMiB, const Bytes& trustedCertificate)
{
    const int fd = Connect(iPort);
    if (fd < 0)
        return 0;
    CStickyPtr<CSocketConnection> link(new CSocketConnection(fd));
    CTestSecureSession client;
    client.SetConnection(link.Get());
    // The certificate is generated for each run of the program and no public authority signed it,
    // so the client has to be given it as an anchor before the handshake begins.
    client.AddTrustAnchor(trustedCertificate.data(), trustedCertificate.size());
    // This byte goes in before the handshake is waited for, and it stays outside the timed
    // transfer.
    client.Send("x", 1, nullptr);
    const auto handshakeEnd = Clock::now() + std::chrono::seconds(10);
    // Ends on success, on failure or after 10 seconds. The state is tested again below because
    // leaving the loop does not tell which of these happened.
    while (client.GetHandshakeState() == CStdSecureSession::HANDSHAKING && Clock::now() < handshakeEnd) {
        link->WaitReadable(20);
        client.GetReadQueueState();
    }
    if (client.GetHandshakeState() != CStdSecureSession::HANDSHAKE_ESTABLISHED)
        return 0;
    // 16384 bytes is the largest plaintext one TLS record may carry. The default 64 MiB makes 4096
    // such chunks.
    const Bytes chunk = Pattern(16384, 5);
    const long total = static_cast<long>(iMiB) * 1024 * 1024;
    const auto start = Clock::now();
    for (long sent = 0; sent < total; sent += static_cast<long>(chunk.size())) {
        if (client.Send(chunk.data(), static_cast<int>(chunk.size()), nullptr) <= 0)
            return 0;
    }
    // The clock stops when the last Send returns, without waiting for the peer to read everything.
    // 64 MiB in 0.5 seconds gives 128.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Our server handles a single connection at a time, so this one must end before the next run
    // can be served.
    link->Disconnect();
    return dSeconds > 0 ? iMiB / dSeconds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int iSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int iMiB = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
    // A peer that closes during a write would otherwise end the whole benchmark with SIGPIPE
    // instead of a failed call.
    signal(SIGPIPE, SIG_IGN);
    CScratchFolder folder;
    STestCredentials credentials;
    if (!folder.IsValid() ||
        !GenerateServerCredentials(2048, "localhost", credentials.certificateText, credentials.privateKeyText)) {
        std::fprintf(stderr, "no scratch folder or key\n");
        return 1;
    }
    // The same certificate is used in two forms: Base64 text for the PEM file of the openssl
    // server, and decoded bytes for our client's trust anchor.
    credentials.certificateDer = DecodeBase64(credentials.certificateText);
    UseServerCredentials(credentials);
    const std::string certificatePath = folder.Native() + "/server.pem";
    const std::string keyPath = folder.Native() + "/server.key";
    const std::string config = folder.Native() + "/openssl.cnf";
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // openssl process opens it.
    std::ofstream(certificatePath) << Pem("CERTIFICATE", credentials.certificateText);
    std::ofstream(keyPath) << Pem("RSA PRIVATE KEY", credentials.privateKeyText);
    chmod(keyPath.c_str(), 0600);
    std::ofstream(config) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\n"
                             "MinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n"
                             "Options = UnsafeLegacyServerConnect\n";

    int iPort = 0;
    const int listener = Listen(&iPort);
    std::atomic<bool> stop{false};
    std::atomic<long> handshakes{0};
    std::atomic<long> bytes{0};
    std::thread serverThread(ServeConnections, listener, std::ref(stop), std::ref(handshakes), std::ref(bytes));

    const int iToolPort = FreePort();
    // No configuration file is passed here; the security level is lowered through the cipher
    // argument instead.
    const pid_t toolServer = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(iToolPort),
                                    "-cert", certificatePath, "-key", keyPath, "-tls1", "-cipher",
                                    "AES256-SHA:@SECLEVEL=0", "-quiet"},
                                   "");
    // Connect retries until the spawned server accepts, so its start-up time does not fall into
    // the first measured run.
    close(Connect(iToolPort));  // started

    constexpr int kRuns = 3;
    std::vector<double> ours, tool, bulkOurs, bulkTool;
    // Alternating the two servers spreads slow changes in machine load over both sides of the
    // ratio.
    for (int run = 0; run < kRuns; ++run) {
        ours.push_back(TimeHandshakes(iPort, iSeconds, config));
        tool.push_back(TimeHandshakes(iToolPort, iSeconds, config));
    }
    for (int run = 0; run < kRuns; ++run) {
        bulkOurs.push_back(Bulk(iPort, iMiB, credentials.certificateDer));
        bulkTool.push_back(Bulk(iToolPort, iMiB, credentials.certificateDer));
    }
    const double dOurs = Median(ours), dTool = Median(tool);
    const double dBulkOurs = Median(bulkOurs), dBulkTool = Median(bulkTool);
    // The counter is read after the bulk runs, so it includes their handshakes as well as those
    // made by s_time.
    std::printf("handshakes/s (TLS 1.0, AES256-SHA, RSA 2048, medians of %d): ours %.1f, openssl s_server %.1f "
                "(our server counted %ld)\n",
                kRuns, dOurs, dTool, handshakes.load());
    std::printf("bulk MiB/s (our client, %d MiB, medians of %d): into our server %.1f, into openssl s_server %.1f\n",
                iMiB, kRuns, dBulkOurs, dBulkTool);
    std::printf("ratio tls_handshakes_vs_openssl %.2f\n", dTool > 0 ? dOurs / dTool : 0.0);
    std::printf("ratio tls_bulk_into_ours_vs_openssl %.2f\n", dBulkTool > 0 ? dBulkOurs / dBulkTool : 0.0);

    stop = true;
    // The thread polls the listener until it ends, so the join has to come before the close;
    // otherwise it could poll a closed or reused descriptor.
    serverThread.join();
    close(listener);
    Stop(toolServer);
    // Only our own results decide the exit code. A zero from openssl shows up as a ratio of 0.00
    // instead.
    return dOurs > 0 && dBulkOurs > 0 ? 0 : 1;
}
