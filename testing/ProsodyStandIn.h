#pragma once
// Debian's prosody on loopback as the push service's XMPP endpoint, with the
// test modules of messaging/tests/prosody standing in for the service's
// accounts and behaviour, and a test CA whose anchors the client trusts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/RunTool.h"

namespace prosody_stand_in {

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

inline bool WaitFor(const std::function<bool()>& done, int iMilliseconds = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline bool CanConnect(const std::string& address, int iPort)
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

inline SCertificates MakeCertificates(const std::string& folder, const std::string& subjectAltName)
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

    // The stand-in's modules come from modulesFolder; lines appended to
    // InjectPath() go up to the client as message stanzas.
    bool Start(const std::string& folder, const std::string& address, const SCertificates& certificates,
               const std::string& modulesFolder)
    {
        recordPath = folder + "/downstream.log";
        injectPath = folder + "/upstream.jsonl";
        logPath = folder + "/prosody.log";
        const std::string config = folder + "/prosody.cfg.lua";
        std::ofstream(config)
            << "run_as_root = true\n"
               "pidfile = \"" << folder << "/prosody.pid\"\n"
               "data_path = \"" << folder << "\"\n"
               "plugin_paths = { \"" << modulesFolder << "\" }\n"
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
               "fcm_test_inject = \"" << injectPath << "\"\n"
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

    // Sends one JSON text up, as the push service relays a device's message.
    void Inject(const std::string& json) { std::ofstream(injectPath, std::ios::app) << json << "\n"; }

    std::string recordPath;
    std::string injectPath;
    std::string logPath;

private:
    pid_t m_pid = -1;
};

} // namespace prosody_stand_in
