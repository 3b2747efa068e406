#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "platform/ui/Responder.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"

namespace {

// A loopback web server standing in for a map service: it serves one
// script and writes down every request line it gets.
class CScriptStandIn {
public:
    CScriptStandIn()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_listener, 8) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_iPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CScriptStandIn()
    {
        m_bStop = true;
        m_thread.join();
        close(m_listener);
    }
    int Port() const { return m_iPort; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            pollfd wait{m_listener, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
                continue;
            const int s = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                continue;
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                pollfd readable{s, POLLIN, 0};
                if (poll(&readable, 1, 5000) <= 0)
                    break;
                const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string body = "document.title = 'served';\n";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(s);
        }
    }

    int m_listener = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

std::vector<std::wstring> g_requestLogLines;

void CollectRequestLog(void*, int iLevel, const std::wstring& line)
{
    g_requestLogLines.push_back(std::to_wstring(iLevel) + L" " + line);
}

std::string ScriptPage(const std::string& source)
{
    return "<!DOCTYPE html><html><head><script src=\"" + source + "\"></script></head><body>requests</body></html>";
}

class WebEngineRequests : public BrowserHostTest {};

TEST_F(WebEngineRequests, AHostNotNamedIsRefusedAndLoggedOnceAndItsServerSeesNothing)
{
    CScriptStandIn standIn;
    ASSERT_GT(standIn.Port(), 0);
    SWebEngineBrowserSettings settings = BrowserTestSettings();
    // The same address on another port is another host.
    settings.allowedHosts = {"127.0.0.1:" + std::to_string(standIn.Port() == 65535 ? 1 : standIn.Port() + 1)};
    RegisterWebEngineBrowserHost(settings);
    g_requestLogLines.clear();
    UiSetLogSink(&CollectRequestLog, nullptr);
    const std::string source = "http://127.0.0.1:" + std::to_string(standIn.Port()) + "/served.js";
    ASSERT_TRUE(ShowPage(ScriptPage(source)));
    // A second page asks again: the refusal is logged once.
    m_pHost->Write(std::wstring(L"<script src=\"") + std::wstring(source.begin(), source.end()) + L"?again\"></script>");
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_events.Count(L"DownloadComplete") == 2; }));
    PumpBrowserFor(300);
    UiSetLogSink(nullptr, nullptr);
    EXPECT_TRUE(standIn.Requests().empty()) << standIn.Requests().front();
    EXPECT_FALSE(m_events.Heard(L"Title served"));
    size_t nRefusals = 0;
    for (const std::wstring& line : g_requestLogLines)
        if (line.find(L"refused a request to http://127.0.0.1:" + std::to_wstring(standIn.Port())) != std::wstring::npos)
            ++nRefusals;
    EXPECT_EQ(nRefusals, 1u);
}

TEST_F(WebEngineRequests, ANamedLoopbackHostAndThePageFolderAreServedAndOtherFilesAreNot)
{
    CScriptStandIn standIn;
    ASSERT_GT(standIn.Port(), 0);
    SWebEngineBrowserSettings settings = BrowserTestSettings();
    settings.allowedHosts = {"127.0.0.1:" + std::to_string(standIn.Port())};
    RegisterWebEngineBrowserHost(settings);
    g_requestLogLines.clear();
    UiSetLogSink(&CollectRequestLog, nullptr);
    WriteBrowserTestFile(BrowserTestPageFolder() + "/local.js", "document.title += ' local';\n");
    char outside[] = "/tmp/corvane-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string outsideScript = std::string(outside) + "/outside.js";
    WriteBrowserTestFile(outsideScript, "document.title += ' outside';\n");
    const std::string page = "<!DOCTYPE html><html><head><script src=\"http://127.0.0.1:" + std::to_string(standIn.Port()) +
                             "/served.js\"></script><script src=\"local.js\"></script><script src=\"file://" + outsideScript +
                             "\"></script><script src=\"../" + std::string(outside).substr(5) +
                             "/outside.js\"></script></head><body>served</body></html>";
    ASSERT_TRUE(ShowPage(page));
    ASSERT_TRUE(WaitForTitle(L"served local"));
    PumpBrowserFor(300);
    UiSetLogSink(nullptr, nullptr);
    EXPECT_FALSE(m_events.Heard(L"Title served local outside"));
    size_t nFileRefusals = 0;
    for (const std::wstring& line : g_requestLogLines)
        nFileRefusals += line.find(L"refused a request to file://") != std::wstring::npos ? 1 : 0;
    EXPECT_EQ(nFileRefusals, 1u) << "two files outside the folder, one line";
    const std::vector<std::string> requests = standIn.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /served.js HTTP/1.1");
    std::remove(outsideScript.c_str());
    rmdir(outside);
}

} // namespace
