// The session against real TLS peers on loopback: OpenSSL's and GnuTLS's
// command-line client and server, and SSL 3.0 checked with Python's hashlib.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/ConnectionProtocolManagement.h"
#include "net/ReliableConnection.h"
#include "net/SocketTrafficListener.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestConnectionsProvider.h"
#include "security/tests/TlsTestSupport.h"

using Access = SStdSecureSessionTestAccess;

namespace {

// Reads in binary mode, so DER bytes come back unchanged. A file that cannot be opened gives an
// empty string, not an error: MakeToolCredentials turns that into bMade = false, and KeyLogMaster
// finds no line in it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The unnamed stream is closed at the end of the statement, so the bytes are in the file before a
// child started on the next lines opens it. Earlier content is replaced.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// An outside program with stdin and stdout on files; killed when dropped.
class CChildProcess {
public:
    // A failed ASSERT returns from the middle of a test, so the child has to be ended here and not
    // only at the end of the test body.
    ~CChildProcess() { Stop(); }

    // True means only that the fork worked. A program that cannot be run shows up later, as exit
    // code 127 from Wait. The program name is looked up on PATH by execvp.
    bool Start(const std::vector<std::string>& args, const std::string& input, const std::string& output,
               const std::vector<std::string>& environment = {})
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int in = open(input.c_str(), O_RDONLY);
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Output and error output are duplicates of one open file and share its position, so
            // neither overwrites what the other wrote. Tests print this file when an expectation
            // fails.
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            // putenv keeps the pointer instead of copying the text. The strings belong to the
            // caller's vector, which the child still holds when it calls execvp.
            for (const std::string& variable : environment)
                putenv(const_cast<char*>(variable.c_str()));
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            // execvp finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when execvp failed. _exit leaves out the exit handlers and the flushing
            // of stdio buffers copied from the test process, which would otherwise print buffered
            // test output twice.
            _exit(127);
        }
        return m_pid > 0;
    }
    // The exit code, or -1 when it had to be killed after the time.
    int Wait(int iMilliseconds)
    {
        // Polls without blocking every 20 ms, so Wait(5000) sleeps about 250 times before it gives
        // up and kills the child. With no child running the loop is skipped and the result is -1,
        // as it is for a child ended by a signal.
        for (int waited = 0; m_pid > 0; waited += 20) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // waitpid has released this process id and the system may give it to another
                // process, so Stop must not send a signal to it afterwards.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (waited >= iMilliseconds)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
        return -1;
    }
    // May be called repeatedly, since m_pid is -1 once the child has been collected. SIGKILL
    // cannot be caught, so the blocking waitpid that follows does not depend on the program's
    // cooperation.
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

int ListenLoopback(int* piPort)
{
    // Close-on-exec keeps the socket out of the tools started by CChildProcess. An inherited copy
    // would hold the port or connection open after the test had closed its own.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *piPort = ntohs(address.sin_port);
    return fd;
}

// Lets the kernel pick a port and gives it back at once, because openssl s_server and gnutls-serv
// are told their port on the command line and must bind it themselves.
int FreePort()
{
    int iPort = 0;
    const int fd = ListenLoopback(&iPort);
    close(fd);
    return iPort;
}

// Connects to a server that may still be starting.
int ConnectLoopback(int iPort)
{
    // 250 attempts with 20 ms between them allow the server about five seconds to start listening.
    // Each attempt uses a new socket, since the state of a socket after a failed connect is
    // unspecified.
    for (int attempt = 0; attempt < 250; ++attempt) {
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

// Waits with poll first, because a plain accept would block forever if the tool died before
// connecting. Gives -1 on timeout or error; the listener stays open and belongs to the caller.
int AcceptWithin(int listener, int iMilliseconds)
{
    pollfd waiter{listener, POLLIN, 0};
    if (poll(&waiter, 1, iMilliseconds) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A key and self-signed certificate from `openssl req`, as files and as
// the base64 texts of their DER forms.
struct SToolCredentials {
    // The paths name PEM files for the outside tools, while texts holds the same key and
    // certificate for our session. bMade turns true only when every openssl step succeeded and
    // both DER files had content, so callers assert it first.
    std::string keyPath, certificatePath;
    STestCredentials texts;
    bool bMade = false;
};

SToolCredentials MakeToolCredentials(const CScratchFolder& folder, int iBits)
{
    SToolCredentials made;
    const std::string base = folder.Native() + "/server";
    made.keyPath = base + ".key";
    made.certificatePath = base + ".pem";
    const std::string quiet = " >/dev/null 2>&1";
    const bool bOk =
        RunTool("openssl req -x509 -newkey rsa:" + std::to_string(iBits) + " -nodes -keyout '" + made.keyPath +
                    "' -out '" + made.certificatePath +
                    "' -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + quiet,
                "")
                .exitCode == 0 &&
        RunTool("openssl x509 -in '" + made.certificatePath + "' -outform DER -out '" + base + ".crt.der'" + quiet, "")
                .exitCode == 0 &&
        RunTool("openssl rsa -in '" + made.keyPath + "' -traditional -outform DER -out '" + base + ".key.der'" + quiet,
                "")
                .exitCode == 0;
    if (!bOk)
        return made;
    const std::string certificate = ReadFile(base + ".crt.der");
    const std::string key = ReadFile(base + ".key.der");
    // Base64 makes four characters from every three bytes, and the 8 extra cover a last partial
    // group with room to spare: 100 bytes get 33 * 4 + 8 = 140 characters, of which 136 are
    // needed. The resize then cuts the text to the length the encoder returned.
    auto ToText = [](const std::string& der) {
        std::string text(der.size() / 3 * 4 + 8, '\0');
        text.resize(Base64Encode(reinterpret_cast<const uint8_t*>(der.data()), der.size(), text.data(), text.size()));
        return text;
    };
    made.texts.certificateText = ToText(certificate);
    made.texts.privateKeyText = ToText(key);
    made.texts.certificateDer.assign(certificate.begin(), certificate.end());
    made.bMade = !certificate.empty() && !key.empty();
    return made;
}

// Runs the session until its link closes or the time is up.
void PumpSocket(CStdSecureSession& session, CSocketConnectionImpl& link, Bytes& received, int iMilliseconds,
                const std::function<bool()>& done = nullptr)
{
    // The steady clock keeps the limit right even if the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The wait is kept to 20 ms so that the deadline and the caller's condition are looked at
        // again even when the peer sends nothing.
        link.WaitReadable(20);
        const int iStatus = session.GetReadQueueState();
        // Draining comes before the check for a closed link, so bytes that arrived together with
        // the close still reach the caller. An empty done is treated as no condition, which leaves
        // only the close and the deadline to end the loop.
        DrainApplicationBytes(session, received);
        if (iStatus == READ_QUEUE_STATE_CLOSED || (done && done()))
            return;
    }
}

// The master secret the peer logged for our client random.
std::string KeyLogMaster(const std::string& keyLog, const std::string& clientRandomHex)
{
    // Each useful line has the form "CLIENT_RANDOM <random> <master>" in hex. Lines with fewer
    // than three words are skipped, and the label check drops the others. Matching on the random
    // picks the right connection out of a log with several. No match gives an empty string, which
    // cannot equal the 96 hex digits the callers compare with.
    std::istringstream lines(keyLog);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label, random, master;
        if (!(fields >> label >> random >> master))
            continue;
        // Both fields are lowered so that the tool's choice of hex case does not matter. The cast
        // is needed because tolower is undefined for negative char values.
        for (char& c : random)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : master)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (label == "CLIENT_RANDOM" && random == clientRandomHex)
            return master;
    }
    return "";
}

std::string Contents(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Our client against `openssl s_server` limited to one suite.
void RunClientAgainstSServer(const char* szSuite)
{
    // Declared first and so destroyed last: the child has been stopped before the folder holding
    // its files goes away.
    CScratchFolder folder;
    const SToolCredentials credentials = MakeToolCredentials(folder, 2048);
    // A failed ASSERT leaves only this function. The caller's loop still goes on to the next
    // suite, and the destructors end the child.
    ASSERT_TRUE(credentials.bMade);
    const std::string keyLog = folder.Native() + "/keys.log";
    const std::string input = folder.Native() + "/in";
    WriteFile(input, "");
    const int iPort = FreePort();
    CChildProcess server;
    // -www makes the server answer a GET with a page naming the negotiated suite, and -naccept 1
    // makes it exit after one connection so that Wait can collect it. @SECLEVEL=0 admits TLS 1.0
    // where OpenSSL's default level refuses it.
    ASSERT_TRUE(server.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(iPort), "-cert",
                              credentials.certificatePath, "-key", credentials.keyPath, "-tls1", "-cipher",
                              std::string(szSuite) + ":@SECLEVEL=0", "-www", "-naccept", "1", "-keylogfile",
                              keyLog},
                             input, folder.Native() + "/out"));
    // The first connect that succeeds uses up the single connection allowed by -naccept 1, so it
    // has to be the one the session runs on. A separate probe for readiness would end the server.
    const int fd = ConnectLoopback(iPort);
    ASSERT_GE(fd, 0);
    CStickyPtr<CSocketConnection> link(new CSocketConnection(fd));
    CTestXMLLogger log;  // outlives the session that logs to it
    CTestSecureSession client;
    client.SetConnection(link.Get());
    client.SetLogger(&log);
    client.AddTrustAnchor(credentials.texts.certificateDer.data(), credentials.texts.certificateDer.size());
    client.SetPeerHostName("localhost");
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // No handshake byte has come back yet, but Send must already report the whole length. The page
    // can arrive only if the request goes out once PumpSocket has carried the handshake through.
    ASSERT_EQ(client.Send(request.data(), static_cast<int>(request.size()), nullptr), static_cast<int>(request.size()));
    Bytes page;
    PumpSocket(client, *link.Get(), page, 10000,
               [&] { return Contents(page).find("</HTML>") != std::string::npos; });
    EXPECT_EQ(client.GetHandshakeState(), CStdSecureSession::HANDSHAKE_ESTABLISHED) << log.All();
    // The suite name comes from the server's page, so this checks what the other end believes was
    // negotiated.
    EXPECT_NE(Contents(page).find(std::string("Cipher is ") + szSuite), std::string::npos) << Contents(page);
    // Closing the link lets the server finish, and waiting for its exit means the key log is
    // complete before it is read.
    link->Disconnect();
    server.Wait(5000);
    // Both ends must have derived the same 48-byte master secret. The 32-byte client random, 64
    // hex digits, is the key for finding it in the log.
    EXPECT_EQ(KeyLogMaster(ReadFile(keyLog), ToHex(Access::ClientRandom(client), 32)),
              ToHex(Access::MasterSecret(client), 48));
}

// `openssl s_client` limited to one suite against our server.
void RunSClientAgainstServer(const char* szSuite)
{
    CScratchFolder folder;
    const SToolCredentials credentials = MakeToolCredentials(folder, 2048);
    ASSERT_TRUE(credentials.bMade);
    // Has to happen before the handshake below, so that our server presents the certificate that
    // s_client is told to trust.
    UseServerCredentials(credentials.texts);
    int iPort = 0;
    // The listener is open before the client starts, so an early connect waits in the backlog and
    // no retry is needed.
    const int listener = ListenLoopback(&iPort);
    ASSERT_GE(listener, 0);
    const std::string keyLog = folder.Native() + "/keys.log";
    const std::string input = folder.Native() + "/in";
    const std::string output = folder.Native() + "/out";
    WriteFile(input, "ping\n");
    CChildProcess peer;
    // The self-signed certificate serves as its own CA file. With -verify_return_error a bad chain
    // or host name ends the handshake, so receiving "ping" also shows that our certificate was
    // accepted. -quiet keeps s_client connected after its input file ends, which leaves time for
    // the answer.
    ASSERT_TRUE(peer.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(iPort), "-tls1",
                            "-legacy_server_connect", "-cipher", std::string(szSuite) + ":@SECLEVEL=0", "-CAfile",
                            credentials.certificatePath, "-verify_return_error", "-verify_hostname", "localhost",
                            "-keylogfile", keyLog, "-quiet"},
                           input, output));
    const int fd = AcceptWithin(listener, 10000);
    close(listener);
    ASSERT_GE(fd, 0);
    CStickyPtr<CSocketConnection> link(new CSocketConnection(fd));
    CTestXMLLogger log;  // outlives the session that logs to it
    CTestSecureSession server;
    server.SetConnection(link.Get());
    server.SetServerRole(true);
    server.SetLogger(&log);
    Bytes received;
    // Waits for the newline instead of the first bytes, because the line may arrive in more than
    // one piece.
    PumpSocket(server, *link.Get(), received, 10000,
               [&] { return Contents(received).find('\n') != std::string::npos; });
    EXPECT_EQ(Contents(received), "ping\n") << log.All();
    const std::string answer = "pong\n";
    EXPECT_EQ(server.Send(answer.data(), 5, nullptr), 5);
    // Gives s_client time to read and print the answer before the link is closed under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Disconnect();
    // The output and key log are read only after the client has exited or been killed, when
    // nothing writes to them any more.
    peer.Wait(5000);
    EXPECT_NE(ReadFile(output).find("pong"), std::string::npos) << ReadFile(output);
    EXPECT_EQ(KeyLogMaster(ReadFile(keyLog), ToHex(Access::ClientRandom(server), 32)),
              ToHex(Access::MasterSecret(server), 48));
}

} // namespace

TEST(Interop_openssl, OurClientAgainstSServer)
{
    REQUIRE_TOOL("openssl");
    // The same name selects the suite on the command line and is searched for in the server's
    // page, so it must be spelled as OpenSSL spells it. The trace puts the name into any failure
    // message from the helper.
    for (const char* szSuite : {"AES256-SHA", "AES128-SHA"}) {
        SCOPED_TRACE(szSuite);
        RunClientAgainstSServer(szSuite);
    }
}

TEST(Interop_openssl, SClientAgainstOurServer)
{
    REQUIRE_TOOL("openssl");
    // Both runs use RSA key exchange and differ in the AES key length, which also changes the
    // length of the key block the session has to split.
    for (const char* szSuite : {"AES256-SHA", "AES128-SHA"}) {
        SCOPED_TRACE(szSuite);
        RunSClientAgainstServer(szSuite);
    }
}

namespace {

// The owner of a secure link as the messaging code is: it writes when the
// link connects and reads on the polling thread's events.
class CSecureLinkOwner : public IConnectionProtocolManagement {
public:
    // Keeps only a reference, so the session has to outlive the owner. The test declares the
    // session first for that reason.
    explicit CSecureLinkOwner(CStdSecureSession& session) : m_session(session) {}
    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection*,
                                 int iEvent, INetworkConnectionsProvider*) override
    {
        // The request is sent from inside the connect event, so Send has to work when it is called
        // back from the connection itself.
        if (iEvent == CONNECTION_EVENT_CONNECTED) {
            const std::string request = "GET / HTTP/1.0\r\n\r\n";
            m_session.Send(request.data(), static_cast<int>(request.size()), nullptr);
        } else if (iEvent == CONNECTION_EVENT_READABLE) {
            // The queue state is asked for before draining, in the same order as PumpSocket. Both
            // calls run without the lock, which guards only the page text.
            m_session.GetReadQueueState();
            Bytes received;
            DrainApplicationBytes(m_session, received);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_page.append(received.begin(), received.end());
        } else if (iEvent == CONNECTION_EVENT_CLOSED) {
            // Atomic, because the waiting test thread reads this flag without taking the mutex.
            m_bClosed = true;
        }
        return 0;
    }
    // Returns a copy made under the lock. A reference would let the test thread search the text
    // while an event appends to it.
    std::string Page()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_page;
    }
    std::atomic<bool> m_bClosed{false};

private:
    CStdSecureSession& m_session;
    std::mutex m_mutex;
    std::string m_page;
};

} // namespace

TEST(Interop_openssl, OurClientOverTheTcpConnection)
{
    REQUIRE_TOOL("openssl");
    CScratchFolder folder;
    const SToolCredentials credentials = MakeToolCredentials(folder, 2048);
    ASSERT_TRUE(credentials.bMade);
    const std::string input = folder.Native() + "/in";
    WriteFile(input, "");
    const int iPort = FreePort();
    CChildProcess server;
    // There is no -naccept limit here, unlike in RunClientAgainstSServer, because the probe below
    // already uses one connection and the session needs a second.
    ASSERT_TRUE(server.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(iPort), "-cert",
                              credentials.certificatePath, "-key", credentials.keyPath, "-tls1", "-cipher",
                              "AES256-SHA:@SECLEVEL=0", "-www"},
                             input, folder.Native() + "/out"));
    // The connection made further down is not retried by this test, so the server must be
    // accepting before it starts. ConnectLoopback does the waiting and its socket is dropped.
    close(ConnectLoopback(iPort));  // listening now

    CSocketTrafficListener listener;
    CTestConnectionsProvider provider(&listener);
    std::atomic<bool> bStop{false};
    // Delivers the socket events, so the owner's code runs on this thread while the test thread
    // only waits. The 2 ms sleep keeps the loop from spinning when there is nothing to wait for or
    // the wait fails.
    std::thread polling([&] {
        while (!bStop.load()) {
            const int iResult = listener.Wait(5);
            if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The test keeps its own reference across the inner block. The session and the owner in that
    // block use the connection, and it is released only after both are gone.
    CReliableConnection* pTcp = new AutoDeleteThreadObjectImpl<CReliableConnection>();
    pTcp->AddRef();
    pTcp->SetProvider(&provider);
    {
        CTestXMLLogger log;
        CTestSecureSession client;
        client.SetConnection(pTcp);
        client.SetLogger(&log);
        client.AddTrustAnchor(credentials.texts.certificateDer.data(), credentials.texts.certificateDer.size());
        // An address and not a name: it is matched by the IP entry that MakeToolCredentials puts
        // into the certificate.
        client.SetPeerHostName("127.0.0.1");
        CSecureLinkOwner owner(client);
        ASSERT_TRUE(client.Connect("127.0.0.1", false, iPort, &owner));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends when the page is complete, when the link closes, or after ten seconds. A failed
        // handshake therefore shows up as soon as the closed event arrives instead of using the
        // whole time.
        while (owner.Page().find("</HTML>") == std::string::npos && !owner.m_bClosed &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(owner.Page().find("Cipher is AES256-SHA"), std::string::npos) << owner.Page() << log.All();
        // The order matters: the link is closed while the polling thread can still serve it, then
        // the thread is stopped and joined, and only then do the owner and the session go out of
        // scope. Without the join an event could reach a destroyed owner.
        client.Disconnect();
        bStop = true;
        polling.join();
    }
    pTcp->Release();
}

TEST(Interop_gnutls_cli, OurClientAgainstGnutlsServWithTripleDES)
{
    REQUIRE_TOOL("gnutls-serv");
    REQUIRE_TOOL("openssl");
    CScratchFolder folder;
    const SToolCredentials credentials = MakeToolCredentials(folder, 2048);
    ASSERT_TRUE(credentials.bMade);
    const std::string input = folder.Native() + "/in";
    WriteFile(input, "");
    const int iPort = FreePort();
    CChildProcess server;
    // The priority string removes all versions, ciphers and key exchanges and adds back one of
    // each, which leaves TLS 1.0 with RSA and 3DES-CBC as the only possible result. A completed
    // echo therefore proves that path.
    ASSERT_TRUE(server.Start({"gnutls-serv", "--echo", "-p", std::to_string(iPort), "--priority",
                              "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA", "--x509certfile",
                              credentials.certificatePath, "--x509keyfile", credentials.keyPath},
                             input, folder.Native() + "/out"));
    const int fd = ConnectLoopback(iPort);
    ASSERT_GE(fd, 0);
    CStickyPtr<CSocketConnection> link(new CSocketConnection(fd));
    CTestXMLLogger log;  // outlives the session that logs to it
    CTestSecureSession client;
    client.SetConnection(link.Get());
    client.SetLogger(&log);
    client.AddTrustAnchor(credentials.texts.certificateDer.data(), credentials.texts.certificateDer.size());
    client.SetPeerHostName("127.0.0.1");
    const std::string line = "echo me\n";
    client.Send(line.data(), static_cast<int>(line.size()), nullptr);
    Bytes echoed;
    // Counts bytes because the echo may come back in several pieces. The comparison below then
    // checks the content.
    PumpSocket(client, *link.Get(), echoed, 10000, [&] { return echoed.size() >= line.size(); });
    EXPECT_EQ(Contents(echoed), line) << log.All() << ReadFile(folder.Native() + "/out");
    std::string description;
    client.GetDescription(description);
    EXPECT_EQ(description, "TLS 1.0 with 3DES");
}

TEST(Interop_gnutls_cli, GnutlsCliAgainstOurServerWithTripleDES)
{
    REQUIRE_TOOL("gnutls-cli");
    REQUIRE_TOOL("openssl");
    CScratchFolder folder;
    const SToolCredentials credentials = MakeToolCredentials(folder, 2048);
    ASSERT_TRUE(credentials.bMade);
    UseServerCredentials(credentials.texts);
    int iPort = 0;
    const int listener = ListenLoopback(&iPort);
    ASSERT_GE(listener, 0);
    const std::string input = folder.Native() + "/in";
    const std::string output = folder.Native() + "/out";
    // gnutls-cli closes at the end of its input: keep it open a moment.
    WriteFile(input, "");
    const std::string script = "{ printf 'ping\\n'; sleep 1; }";
    CChildProcess peer;
    // The child is the shell, so Wait covers the whole pipeline. The empty input file is only the
    // shell's own input; gnutls-cli reads from the pipe.
    ASSERT_TRUE(peer.Start({"sh", "-c",
                            script + " | gnutls-cli --priority "
                                     "'NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA' "
                                     "--x509cafile '" +
                                credentials.certificatePath + "' --verify-hostname localhost -p " +
                                std::to_string(iPort) + " 127.0.0.1"},
                           input, output));
    const int fd = AcceptWithin(listener, 10000);
    close(listener);
    ASSERT_GE(fd, 0);
    CStickyPtr<CSocketConnection> link(new CSocketConnection(fd));
    CTestXMLLogger log;  // outlives the session that logs to it
    CTestSecureSession server;
    server.SetConnection(link.Get());
    server.SetServerRole(true);
    server.SetLogger(&log);
    Bytes received;
    PumpSocket(server, *link.Get(), received, 10000,
               [&] { return Contents(received).find('\n') != std::string::npos; });
    EXPECT_EQ(Contents(received), "ping\n") << log.All() << ReadFile(output);
    EXPECT_EQ(server.Send("pong\n", 5, nullptr), 5);
    // The answer must be printed before the link closes. It also has to arrive within the second
    // for which the script keeps the client's input open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Disconnect();
    // The limit leaves room for the one-second sleep in the script, since the shell does not exit
    // before both sides of the pipe have ended.
    peer.Wait(6000);
    EXPECT_NE(ReadFile(output).find("pong"), std::string::npos) << ReadFile(output);
    std::string description;
    server.GetDescription(description);
    EXPECT_EQ(description, "TLS 1.0 with 3DES");
}

namespace {

// SSL 3.0 key schedule and Finished values, independently, in Python.
const char kSsl3Script[] = R"PY(
import hashlib, json, sys
d = json.load(sys.stdin)
h = lambda s: bytes.fromhex(s)
def expand(secret, a, b, n):
    out = b''
    i = 1
    while len(out) < n:
        letters = bytes([0x40 + i]) * i
        out += hashlib.md5(secret + hashlib.sha1(letters + secret + a + b).digest()).digest()
        i += 1
    return out[:n]
def finished(transcript, sender, master):
    inner_md5 = hashlib.md5(transcript + sender + master + b'\x36' * 48).digest()
    inner_sha = hashlib.sha1(transcript + sender + master + b'\x36' * 40).digest()
    return (hashlib.md5(master + b'\x5c' * 48 + inner_md5).digest() +
            hashlib.sha1(master + b'\x5c' * 40 + inner_sha).digest())
cr, sr, pre = h(d['client_random']), h(d['server_random']), h(d['pre_master'])
master = expand(pre, cr, sr, 48)
block = expand(master, sr, cr, d['key_block_length'])
t = h(d['transcript'])
client_fin = finished(t, b'CLNT', master)
t2 = t + b'\x14\x00\x00\x24' + client_fin
print(json.dumps({'master': master.hex(), 'key_block': block.hex(),
                  'client_finished_again': finished(t2, b'CLNT', master).hex(),
                  'server_finished': finished(t2, b'SRVR', master).hex()}))
)PY";

// The plain handshake messages of one direction, up to its ChangeCipherSpec.
std::vector<Bytes> PlainHandshakeRecords(const Bytes& stream)
{
    // A record starts with five bytes: type, two version bytes and a big-endian length. For 16 03
    // 00 00 84 the type is 22 and n is 132, so the next record starts 137 bytes further on. Only
    // the bodies are returned, since the record headers are not part of the handshake hash.
    std::vector<Bytes> records;
    for (size_t pos = 0; pos + 5 <= stream.size();) {
        const size_t n = static_cast<size_t>(stream[pos + 3] << 8 | stream[pos + 4]);
        // Type 20 is ChangeCipherSpec, after which the bodies are encrypted and useless for the
        // transcript. A record cut off at the end of the stream also stops the loop before
        // anything is read past the end.
        if (stream[pos] == 20 || pos + 5 + n > stream.size())
            break;
        if (stream[pos] == 22)
            records.emplace_back(stream.begin() + pos + 5, stream.begin() + pos + 5 + n);
        pos += 5 + n;
    }
    return records;
}

// Looks for the exact form that Python's json.dumps writes, with one space after the colon, and
// takes the text up to the next quote. That is enough for hex strings, which contain no escapes. A
// missing name gives an empty string, so the comparison with it fails.
std::string JsonField(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\": \"";
    const size_t start = json.find(key);
    if (start == std::string::npos)
        return "";
    const size_t end = json.find('"', start + key.size());
    return json.substr(start + key.size(), end - start - key.size());
}

} // namespace

TEST(Interop_python3, Ssl3OwnClientAgainstOwnServer)
{
    // With CI set in the environment a missing interpreter is a failure, so an automated run
    // cannot pass by skipping the check.
    if (access("/usr/bin/python3", X_OK) != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "/usr/bin/python3 is not installed";
        GTEST_SKIP() << "/usr/bin/python3 is not installed; test skipped";
    }
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    // Minor version 0 in the hello makes the client offer SSL 3.0, and has to be set before the
    // handshake begins.
    Access::ClientHelloMinor(pair.client) = 0;
    ASSERT_TRUE(pair.Handshake(Text("over SSL 3.0"))) << pair.clientLog.All() << pair.serverLog.All();
    EXPECT_EQ(pair.serverReceived, Text("over SSL 3.0"));
    std::string description;
    pair.server.GetDescription(description);
    EXPECT_EQ(description, "SSL 3.0 with AES-256");

    // ClientHello | ServerHello, Certificate, ServerHelloDone | ClientKeyExchange.
    const std::vector<Bytes> fromClient = PlainHandshakeRecords(pair.toServerLog);
    const std::vector<Bytes> fromServer = PlainHandshakeRecords(pair.toClientLog);
    ASSERT_EQ(fromClient.size(), 2u);
    ASSERT_EQ(fromServer.size(), 3u);
    // The Finished hashes depend on the order of the messages, so the transcript is put together
    // as they were exchanged: the client's first, the server's three, then the client's second.
    Bytes transcript = fromClient[0];
    for (const Bytes& record : fromServer)
        transcript.insert(transcript.end(), record.begin(), record.end());
    transcript.insert(transcript.end(), fromClient[1].begin(), fromClient[1].end());
    // No length prefix before the encrypted secret under SSL 3.0.
    EXPECT_EQ(fromClient[1].size(), 4u + 128);

    // The inputs are taken from the server's session. The values are hex or a plain number, so the
    // JSON can be put together without escaping; the length stays unquoted because the script
    // compares it as a number.
    const std::string request =
        "{\"client_random\": \"" + ToHex(Access::ClientRandom(pair.server), 32) + "\", \"server_random\": \"" +
        ToHex(Access::ServerRandom(pair.server), 32) + "\", \"pre_master\": \"" +
        ToHex(Access::PreMasterSecret(pair.server)) + "\", \"key_block_length\": " +
        std::to_string(Access::KeyBlock(pair.server).size()) + ", \"transcript\": \"" + ToHex(transcript) + "\"}";
    CScratchFolder folder;
    const std::string script = folder.Native() + "/ssl3.py";
    WriteFile(script, kSsl3Script);
    const SToolResult result = RunTool("/usr/bin/python3 '" + script + "'", request);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The master secret is compared with the server's copy and the key block with the client's, so
    // the two checks together cover both ends.
    EXPECT_EQ(JsonField(result.output, "master"), ToHex(Access::MasterSecret(pair.server), 48));
    EXPECT_EQ(JsonField(result.output, "key_block"), ToHex(Access::KeyBlock(pair.client)));
    // The server's Finished covers the client's, so a match of the server's
    // value shows both; the kept client value is from the last run, which
    // covers the client's Finished too.
    EXPECT_EQ(JsonField(result.output, "client_finished_again"), ToHex(Access::SslClientFinished(pair.server), 36));
    // These values are 36 bytes, 16 of MD5 followed by 20 of SHA-1. That is also the 0x24 in the
    // message header the script puts before the client's Finished.
    EXPECT_EQ(JsonField(result.output, "server_finished"), ToHex(Access::SslServerFinished(pair.client), 36));
}
