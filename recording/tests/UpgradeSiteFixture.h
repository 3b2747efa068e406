/*
 * Runs the upgrader against a real web server in a child process while its visible effects are
 * logged in memory. The server lives as long as its CUpgradeSite object and reports its port
 * through a file that the constructor polls, so a test must check the port before it builds URLs.
 * The window and owner doubles lock their logs and hand out copies, since a message may arrive on
 * another thread while the test reads. The launcher double swaps itself in on construction, so it
 * has to exist before a setup is run.
 */
#pragma once
// A loopback download site for the upgrader tests: /usr/bin/python3's
// http.server over a folder, optionally wrapped in TLS, with two extra
// paths: /to-http/<rest> redirects to the given URL + <rest>, /chunked sends
// a chunked body. Plus the recording window, owner and launcher stubs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "recording/tests/TransferTestSupport.h"
#include "recording/transfer/ApplicationUpgrade.h"

extern char** environ;

// Port 0 lets the system pick a free port. The socket already listens, with TLS in place if
// wanted, when the port is printed, so a client that has read the port can connect at once. A
// redirect is plain joining of two strings, hence the redirect URL needs its trailing slash. In
// the chunked body the hex length precedes each part: 8 for 'chunked ', 4 for 'body', and the 0
// chunk ends it.
inline const char* kUpgradeSiteScript = R"(import functools, http.server, ssl, sys
root, cert, key, redirect = sys.argv[1:5]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith('/to-http/'):
            self.send_response(302)
            self.send_header('Location', redirect + self.path[len('/to-http/'):])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path == '/chunked':
            self.protocol_version = 'HTTP/1.1'
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.send_header('Connection', 'close')
            self.end_headers()
            for part in (b'chunked ', b'body'):
                self.wfile.write(b'%x\r\n%s\r\n' % (len(part), part))
            self.wfile.write(b'0\r\n\r\n')
            return
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
if cert != '-':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

class CUpgradeSite {
public:
    // Serves root; cert and key '-' for plain http.
    CUpgradeSite(const std::string& scratch, const std::string& root, const std::string& cert = "-",
                 const std::string& key = "-", const std::string& redirect = "http://127.0.0.1:1/")
    {
        const std::string script = scratch + "/site.py";
        // The object's address keeps the port files of two sites apart when both live in one
        // scratch folder. The script can be shared, as its text is the same for both.
        const std::string portFile = scratch + "/site-port-" + std::to_string(reinterpret_cast<uintptr_t>(this));
        WriteFileBytes(script, kUpgradeSiteScript);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"/usr/bin/python3", script, root, cert, key, redirect};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay unchanged until the spawn. The
        // list ends with a null pointer, as posix_spawn requires.
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The port line, within 20 s even on a loaded machine.
        for (int i = 0; i < 400 && m_pid > 0 && m_port == 0; ++i) {
            // The newline marks the port as complete. Without that test a half-written "80" of
            // "8080" could be taken for the port. If the time runs out, m_port stays 0.
            const std::string text = ReadFileBytes(portFile);
            if (!text.empty() && text.back() == '\n')
                m_port = std::atoi(text.c_str());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~CUpgradeSite()
    {
        // The guard matters because kill with pid -1 would signal all processes this user may
        // signal. Waiting after the signal reaps the child, so no zombie is left behind.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CUpgradeSite(const CUpgradeSite&) = delete;
    CUpgradeSite& operator=(const CUpgradeSite&) = delete;

    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

class CRecordingWindow final : public IUpgradeProgressWindow {
public:
    void CreateProgressWindow() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_created;
    }
    void PostWindowMessage(const SUpgradeWindowMessage& message) override
    {
        // The hook is copied under the lock but called after its release. A hook may cause another
        // message to this window, as one that cancels the upgrade might, and locking the mutex a
        // second time on the same thread would be undefined.
        std::function<void(const SUpgradeWindowMessage&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(message);
            hook = m_hook;
        }
        if (hook)
            hook(message);
    }
    // Messages other than status texts and progress.
    std::vector<SUpgradeWindowMessage> Outcomes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SUpgradeWindowMessage> out;
        for (const SUpgradeWindowMessage& m : m_messages) {
            if (m.message != UPGRADE_STATUS_TEXT && m.message != UPGRADE_PROGRESS)
                out.push_back(m);
        }
        return out;
    }
    std::vector<SUpgradeWindowMessage> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    int Created()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_created;
    }
    void SetHook(std::function<void(const SUpgradeWindowMessage&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    std::mutex m_mutex;
    std::vector<SUpgradeWindowMessage> m_messages;
    std::function<void(const SUpgradeWindowMessage&)> m_hook;
    int m_created = 0;
};

class CRecordingOwner final : public IUpgradeOwner {
public:
    void PostOwnerMessage(uint32_t message, CApplicationUpgrade*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }
    std::vector<uint32_t> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_messages;
};

struct SLaunch {
    std::string program;
    std::vector<std::string> arguments;
    mode_t mode = 0;
};

// Records what would have been started; put in place for its lifetime.
class CStubLauncher final : public IProcessLauncher {
public:
    CStubLauncher() { PlatformSetProcessLauncherForTesting(this); }
    ~CStubLauncher() { PlatformSetProcessLauncherForTesting(nullptr); }
    bool Launch(const std::string& program, const std::vector<std::string>& arguments) override
    {
        // The zeroed struct gives mode 0 when the program does not exist. The mask drops the file
        // type bits and keeps the permissions: 0100700 of a regular file is recorded as 0700.
        struct stat st {};
        stat(program.c_str(), &st);
        launches.push_back({program, arguments, st.st_mode & 07777});
        return true;
    }
    std::vector<SLaunch> launches;
};
