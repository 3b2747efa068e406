// The push client against Debian's prosody on loopback, with two small
// test modules standing in for the push service's accounts and behaviour.
// Port 5235 is fixed, so every test has its own address 127.0.52.N.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "messaging/tests/PushTestSupport.h"
#include "net/SocketTrafficListener.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestConnectionsProvider.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

bool WaitFor(const std::function<bool()>& done, int iMilliseconds = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool CanConnect(const std::string& address, int iPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool bConnected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
    close(fd);
    return bConnected;
}

// A test CA, a server certificate issued by it and the CA in a folder of
// trust anchors in OpenSSL's hashed layout.
struct SCertificates {
    bool bMade = false;
    std::string anchors;
    std::string certificate;
    std::string key;
};

SCertificates MakeCertificates(const std::string& folder, const std::string& subjectAltName)
{
    SCertificates made;
    const std::string q = " > /dev/null 2>&1";
    made.anchors = folder + "/anchors";
    made.certificate = folder + "/server.crt";
    made.key = folder + "/server.key";
    std::ofstream(folder + "/ext.cnf") << "subjectAltName=" << subjectAltName << "\n";
    const bool bMade =
        RunTool("mkdir -p '" + made.anchors + "'", "").exitCode == 0 &&
        RunTool("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Corvane Test Push CA' -keyout '" +
                    folder + "/ca.key' -out '" + made.anchors + "/ca.pem' -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign" + q,
                "")
                .exitCode == 0 &&
        RunTool("openssl req -newkey rsa:2048 -nodes -subj '/CN=push endpoint' -keyout '" + made.key + "' -out '" +
                    folder + "/server.csr'" + q,
                "")
                .exitCode == 0 &&
        RunTool("openssl x509 -req -days 2 -in '" + folder + "/server.csr' -CA '" + made.anchors + "/ca.pem' -CAkey '" +
                    folder + "/ca.key' -CAcreateserial -extfile '" + folder + "/ext.cnf' -out '" + made.certificate +
                    "'" + q,
                "")
                .exitCode == 0 &&
        RunTool("openssl rehash '" + made.anchors + "'" + q, "").exitCode == 0;
    made.bMade = bMade;
    return made;
}

// prosody as a child in the foreground, from a config and data folder of
// its own; killed when dropped.
class CProsody {
public:
    ~CProsody() { Stop(); }

    bool Start(const std::string& folder, const std::string& address, const SCertificates& certificates)
    {
        recordPath = folder + "/downstream.log";
        logPath = folder + "/prosody.log";
        const std::string config = folder + "/prosody.cfg.lua";
        std::ofstream(config)
            << "run_as_root = true\n"
               "pidfile = \"" << folder << "/prosody.pid\"\n"
               "data_path = \"" << folder << "\"\n"
               "plugin_paths = { \"" CORVANE_SOURCE_DIR "/messaging/tests/prosody\" }\n"
               "interfaces = { \"" << address << "\" }\n"
               "c2s_ports = { }\n"
               "s2s_ports = { }\n"
               "c2s_direct_tls_ports = { 5235 }\n"
               "c2s_close_timeout = 0.5\n"
               "modules_enabled = { \"saslauth\" }\n"
               "modules_disabled = { \"s2s\", \"s2s_auth_certs\", \"offline\" }\n"
               "log = { debug = \"" << logPath << "\" }\n"
               "ssl = { certificate = \"" << certificates.certificate << "\", key = \"" << certificates.key
            << "\", protocol = \"tlsv1+\", ciphers = \"AES256-SHA:@SECLEVEL=0\" }\n"
               "fcm_test_record = \"" << recordPath << "\"\n"
               "VirtualHost \"fcm.test\"\n"
               "  authentication = \"fcm_test\"\n"
               "  fcm_test_accounts = { [\"1234\"] = \"secret-key\" }\n"
               "  modules_enabled = { \"fcm_stand_in\" }\n";
        m_pid = fork();
        if (m_pid == 0) {
            // Gone with the test, also when the test dies.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = open((folder + "/prosody.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execlp("prosody", "prosody", "-F", "--config", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0)
            return false;
        return WaitFor([&] { return CanConnect(address, 5235); });
    }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // The gcm JSON texts the stand-in received, in order.
    std::vector<std::string> Downstream() { return Lines(ReadText(recordPath)); }

    std::string recordPath;
    std::string logPath;

private:
    pid_t m_pid = -1;
};

// One test: prosody on 127.0.52.N and the push connections with
// application "app" (sender 1234) on a polling thread.
class CProsodyBench {
public:
    explicit CProsodyBench(int n, bool bWrongName = false, bool bNoAnchors = false)
        : address("127.0.52." + std::to_string(n)), provider(&listener)
    {
        certificates = MakeCertificates(folder.Native(), bWrongName ? "DNS:other.example,IP:127.0.52.250"
                                                                    : "IP:" + address);
        bStarted = certificates.bMade && prosody.Start(folder.Native(), address, certificates);
        polling = std::thread([this] {
            while (!bStop.load()) {
                const int iResult = listener.Wait(5);
                if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        connections.SetCallback(&callback);
        connections.SetLogger(&log);
        SFCMServiceSettings settings;
        settings.endpointHost = address;
        settings.senderDomain = "fcm.test";
        settings.trustAnchorFolder = bNoAnchors ? folder.Native() + "/no-anchors" : certificates.anchors;
        connections.SetServiceSettings(settings);
        connections.AddApplication("app", 1234, "secret-key");
    }
    ~CProsodyBench()
    {
        connections.DisconnectAll();
        bStop = true;
        polling.join();
        prosody.Stop();
    }
    SFCMClientStatus Status()
    {
        SFCMClientStatus status;
        connections.GetStatus(&status, 1);
        return status;
    }
    bool WaitForState(const char* szState)
    {
        return WaitFor([&] { return Status().stateName == szState; });
    }
    bool Send(const std::string& token)
    {
        CJSONObject data;
        data.SetMemberString(L"text", "hi");
        return connections.EnqueueDownstreamMessage("app", token, nullptr, &data);
    }
    std::string Diagnosis() { return ReadText(prosody.logPath) + "\n--- client log\n" + Joined(log.Lines()); }
    static std::string Joined(const std::vector<std::string>& lines)
    {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }

    std::string address;
    CScratchFolder folder;
    SCertificates certificates;
    CProsody prosody;
    bool bStarted = false;
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider;
    std::atomic<bool> bStop{false};
    std::thread polling;
    CCapturingXMLLogger log{0};
    CFakeFCMAppCallback callback;
    CFCMConnections connections;
};

#define REQUIRE_PROSODY()          \
    do {                           \
        REQUIRE_TOOL("prosody");   \
        REQUIRE_TOOL("openssl");   \
    } while (0)

std::string MessageID(const std::string& json)
{
    return Member(ParseJson(json), L"message_id");
}

} // namespace

TEST(Interop_prosody, QueuedMessagesGoOutNumberedAtReadyAndTheTwentyFirstIsRefused)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(1);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(bench.Send("ack-me"));
    EXPECT_FALSE(bench.Send("ack-me"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(WaitFor([&] { return bench.Status().dwAcks == 20; })) << bench.Diagnosis();
    const std::vector<std::string> down = bench.prosody.Downstream();
    ASSERT_EQ(down.size(), 20u);
    const std::string first = MessageID(down[0]);
    ASSERT_GT(first.size(), 1u);
    const std::string prefix = first.substr(0, first.size() - 1);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(MessageID(down[i]), prefix + std::to_string(i + 1));
    // The server key went only into the SASL exchange.
    for (const std::string& line : bench.log.Lines())
        EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
}

TEST(Interop_prosody, ANackReportsTheDeviceFailure)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(2);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("receipt-me"));
    ASSERT_TRUE(bench.Send("nack-me"));
    ASSERT_TRUE(WaitFor([&] { return !bench.callback.Failures().empty(); })) << bench.Diagnosis();
    EXPECT_EQ(bench.Status().dwNacks, 1u);
    EXPECT_EQ(bench.Status().dwReceipts, 1u);
    EXPECT_EQ(bench.callback.Failures(), (std::vector<std::string>{"app nack-me"}));
}

TEST(Interop_prosody, AnUpstreamMessageReachesTheCallbackAndIsAcknowledged)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(3);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("upstream-me"));
    ASSERT_TRUE(WaitFor([&] { return bench.prosody.Downstream().size() == 2; })) << bench.Diagnosis();
    EXPECT_EQ(bench.callback.Upstream(), (std::vector<std::string>{"app device-up { \"hello\":\"wor>ld\" }"}));
    const CJSONObject ack = ParseJson(bench.prosody.Downstream()[1]);
    EXPECT_EQ(Member(ack, L"message_type"), "ack");
    EXPECT_EQ(Member(ack, L"message_id"), "up-1");
    EXPECT_EQ(Member(ack, L"to"), "device-up");
    EXPECT_EQ(bench.Status().dwUpstreamMessages, 1u);
}

TEST(Interop_prosody, DrainingThenALossStaysDraining)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(4);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("drain-me"));
    ASSERT_TRUE(bench.WaitForState("Draining")) << bench.Diagnosis();
    ASSERT_TRUE(WaitFor([&] { return bench.log.Count("Disconnected from FCM XMPP server.") > 0; }))
        << bench.Diagnosis();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bench.Status().stateName, "Draining");
    EXPECT_EQ(bench.Status().dwReconnections, 0u);
}

TEST(Interop_prosody, ALossInReadyReconnectsAndRestartsTheCounter)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(5);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("close-me"));
    ASSERT_TRUE(WaitFor([&] { return bench.Status().dwReconnections == 1 && bench.Status().stateName == "Ready"; }))
        << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("ack-me"));
    ASSERT_TRUE(WaitFor([&] { return bench.Status().dwAcks == 1; })) << bench.Diagnosis();
    const std::vector<std::string> down = bench.prosody.Downstream();
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(MessageID(down[0]), MessageID(down[1]));
    EXPECT_EQ(MessageID(down[0]).back(), '1');
}

TEST(Interop_prosody, ACertificateForAnotherNameStopsTheClientBeforeSasl)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(6, true);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(WaitFor([&] { return bench.log.Count("Server certificate not accepted") > 0; })) << bench.Diagnosis();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bench.log.Count("Sending authentication reply"), 0);
    const std::string state = bench.Status().stateName;
    EXPECT_TRUE(state == "Connected" || state == "Connecting") << state;
    // prosody saw no authentication attempt.
    EXPECT_EQ(ReadText(bench.prosody.logPath).find("sasl"), std::string::npos);
}

TEST(Interop_prosody, WithoutTrustAnchorsNoEndpointIsTrusted)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(7, false, true);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(WaitFor([&] { return bench.log.Count("Server certificate not accepted") > 0; })) << bench.Diagnosis();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bench.log.Count("Sending authentication reply"), 0);
    EXPECT_EQ(ReadText(bench.prosody.logPath).find("sasl"), std::string::npos);
}
