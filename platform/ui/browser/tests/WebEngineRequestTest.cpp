/*
 * Checks which addresses a page may load from by writing pages whose scripts change the title. A
 * script that ran shows in the title, a refused one shows in the log, and the loopback server's
 * records tell whether a request reached the network at all. The settings are registered after the
 * server is up, since they name its port, and before the page that makes the requests is shown.
 */
#include "platform/ui/Responder.h"
#include "platform/ui/browser/tests/LoopbackHttpStandIn.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"

namespace {

// The map service's stand-in serves one script.
CLoopbackHttpStandIn::Reply ScriptReply()
{
    // Any request line gets the same answer. The length is taken from the body, 27 bytes here, and
    // "Connection: close" matches the server, which closes after one reply.
    return [](const std::string&) {
        const std::string body = "document.title = 'served';\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
}

std::vector<std::wstring> g_requestLogLines;

void CollectRequestLog(void*, int iLevel, const std::wstring& line)
{
    g_requestLogLines.push_back(std::to_wstring(iLevel) + L" " + line);
}

// The address goes into the attribute as it is, so it must hold no quotation mark.
std::string ScriptPage(const std::string& source)
{
    return "<!DOCTYPE html><html><head><script src=\"" + source + "\"></script></head><body>requests</body></html>";
}

class WebEngineRequests : public BrowserHostTest {};

TEST_F(WebEngineRequests, AHostNotNamedIsRefusedAndLoggedOnceAndItsServerSeesNothing)
{
    CLoopbackHttpStandIn standIn(ScriptReply());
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
    // One DownloadComplete belongs to each of the two pages, so both had their chance to ask
    // before anything is counted.
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_events.Count(L"DownloadComplete") == 2; }));
    PumpBrowserFor(300);
    UiSetLogSink(nullptr, nullptr);
    // An empty record shows that the request was stopped before it reached the server. The message
    // reads the first entry safely, because gtest builds it just when the check fails and the list
    // has one.
    EXPECT_TRUE(standIn.Requests().empty()) << standIn.Requests().front();
    EXPECT_FALSE(m_events.Heard(L"Title served"));
    size_t nRefusals = 0;
    for (const std::wstring& line : g_requestLogLines)
        if (line.find(L"refused a request to http://127.0.0.1:" + std::to_wstring(standIn.Port())) != std::wstring::npos)
            ++nRefusals;
    // The second address differs by "?again" but has the same host and port, so it adds no line.
    EXPECT_EQ(nRefusals, 1u);
}

TEST_F(WebEngineRequests, ANamedLoopbackHostAndThePageFolderAreServedAndOtherFilesAreNot)
{
    CLoopbackHttpStandIn standIn(ScriptReply());
    ASSERT_GT(standIn.Port(), 0);
    SWebEngineBrowserSettings settings = BrowserTestSettings();
    settings.allowedHosts = {"127.0.0.1:" + std::to_string(standIn.Port())};
    RegisterWebEngineBrowserHost(settings);
    g_requestLogLines.clear();
    UiSetLogSink(&CollectRequestLog, nullptr);
    WriteBrowserTestFile(BrowserTestPageFolder() + "/local.js", "document.title += ' local';\n");
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char outside[] = "/tmp/corvane-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string outsideScript = std::string(outside) + "/outside.js";
    WriteBrowserTestFile(outsideScript, "document.title += ' outside';\n");
    // Four scripts run in page order: the server's, one in the page folder, and the outside file
    // by its full address and by a relative one. Cutting the 5 characters of "/tmp/" leaves the
    // folder's name, so "../" reaches the same file when the page folder lies directly under /tmp.
    const std::string page = "<!DOCTYPE html><html><head><script src=\"http://127.0.0.1:" + std::to_string(standIn.Port()) +
                             "/served.js\"></script><script src=\"local.js\"></script><script src=\"file://" + outsideScript +
                             "\"></script><script src=\"../" + std::string(outside).substr(5) +
                             "/outside.js\"></script></head><body>served</body></html>";
    ASSERT_TRUE(ShowPage(page));
    // served.js sets the title and local.js appends to it, so this text proves that both ran, and
    // in that order.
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
    // rmdir removes just an empty folder, so the file has to go first.
    std::remove(outsideScript.c_str());
    rmdir(outside);
}

} // namespace
