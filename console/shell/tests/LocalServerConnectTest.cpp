// Connecting as the console's own server, read on the status bar and in
// the socket tables. The ports are fixed, so these run only in network
// namespaces of their own (CTest starts them so); anywhere else they skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "console/shell/MainFrame.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogRecorder.h"
#include "platform/ui/Window.h"

namespace {

// Starts the whole main frame on a session file and compares what its status bar says with the
// sockets the system reports. StartWith() writes the session, creates the frame and pumps messages
// until its connect has run; Listeners() then asks ss for TCP port 12654 or UDP port 12655.
// LoggedText() adds the frame's own log for the failure case. SetUp skips the tests unless the
// environment variable read here is exactly "1".
bool InOwnNamespace()
{
    const char* szFlag = std::getenv("CORVANE_OWN_NETNS");
    return szFlag != nullptr && std::string(szFlag) == "1";
}

// Local addresses of the listening sockets on a port, from ss.
std::set<std::string> Listeners(const char* szKind, int iPort)
{
    std::set<std::string> found;
    // The -H option drops the heading line and -n keeps ports as numbers, which the match on the
    // port text needs. If ss cannot be started the set is empty.
    FILE* pipe = popen((std::string("ss -H -n ") + szKind).c_str(), "r");
    if (pipe == nullptr)
        return found;
    char line[512];
    // The colon belongs to the suffix, so a search for port 80 does not match an address ending in
    // :8080.
    const std::string suffix = ":" + std::to_string(iPort);
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string state, receive, send, local;
        // With one socket kind asked for, ss prints the state, the two queue sizes and then the
        // local address, so the fourth field is the one to compare.
        fields >> state >> receive >> send >> local;
        if (local.size() > suffix.size() && local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.insert(local);
    }
    pclose(pipe);
    return found;
}

std::string Session(const std::string& localServer)
{
    // An empty argument leaves the LocalServer element out altogether, which one of the cases
    // needs. Network time is switched off, so no time server is involved.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cvn:MonitorApplicationParameters xmlns:cvn=\"urn:corvane:cvn\"><cvn:ConnectionParameters>"
           "<cvn:ConnectionType>Connection as a server</cvn:ConnectionType>" + localServer +
           "<cvn:NetworkTime><cvn:Enable>False</cvn:Enable></cvn:NetworkTime>"
           "</cvn:ConnectionParameters></cvn:MonitorApplicationParameters>";
}

class Labeled_namespaces : public testing::Test {
protected:
    void SetUp() override
    {
        if (!InOwnNamespace())
            GTEST_SKIP() << "needs a network namespace of its own (fixed ports 12654 and 12655)";
        StartHeadlessUi();
        UiSetThreadMessageLoop(&m_loop);
        ASSERT_TRUE(CreateDirectoryPath(m_xdg.DataPath(L"CVN")));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp and after a test that has dropped its frame, so
        // there may be no frame or no window here.
        if (m_pFrame && IsWindow(m_pFrame->GetWindow()))
            DestroyWindow(m_pFrame->GetWindow());
        // Messages left over from destroying the window are delivered while the frame still
        // exists, and the frame goes before the thread loses its message loop.
        Pump();
        m_pFrame.reset();
        UiSetThreadMessageLoop(nullptr);
    }
    void Pump()
    {
        MSG msg;
        // A quit message is removed but not acted on, because one test closes the frame and starts
        // another in the same thread.
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.message != WM_QUIT)
                DispatchMessage(&msg);
    }
    // Starts the console on the session and waits for its connect.
    void StartWith(const std::string& session)
    {
        // No file is named on the command line below, so the frame loads the default session. It
        // must therefore be written here before the frame starts.
        const std::wstring path = m_xdg.DataPath(L"CVN/DefaultSession.cvn");
        std::ofstream(std::string(path.begin(), path.end())) << session;
        m_pFrame = std::make_unique<CMainFrame>();
        ASSERT_NE(m_pFrame->CreateMainWindow(), nullptr);
        m_pFrame->ProcessCommandLine({});
        m_pFrame->ApplyInitialSettings();
        // The connect comes some time after the settings are applied and needs messages to be
        // handled, so each try of the wait pumps first.
        ASSERT_TRUE(WaitUntil([this] {
            Pump();
            return m_pFrame->GetConnectCount() == 1;
        }));
    }
    std::string LoggedText()
    {
        std::string all;
        CLogRecorder* pRecorder = m_pFrame->GetLogRecorder();
        // The total is read once, so each index is looked up against the same number. Messages
        // that cannot be read are passed over, and each one read ends in a newline.
        const int iTotal = pRecorder->GetTotalCount();
        for (int i = 0; i < pRecorder->GetMessageCount(); ++i) {
            uint64_t time = 0;
            CXMLDocument document;
            std::string text;
            if (pRecorder->GetMessage(i, iTotal, time, document)) {
                document.ToUTF8Text(text);
                all += text + "\n";
            }
        }
        return all;
    }

    CScratchXdgFolders m_xdg;
    CMessageLoop m_loop;
    std::unique_ptr<CMainFrame> m_pFrame;
};

} // namespace

// The same start with another connection type opens no TCP port, which shows that the listeners in
// the other tests come from the server type.
TEST_F(Labeled_namespaces, NoConnectionType)
{
    StartWith("<?xml version=\"1.0\"?><cvn:MonitorApplicationParameters xmlns:cvn=\"urn:corvane:cvn\">"
              "<cvn:ConnectionParameters><cvn:ConnectionType>No Connection</cvn:ConnectionType>"
              "</cvn:ConnectionParameters></cvn:MonitorApplicationParameters>");
    EXPECT_EQ(m_pFrame->GetStatusText(), L"No connection");
    EXPECT_TRUE(Listeners("-ltn", 12654).empty());
}

TEST_F(Labeled_namespaces, LocalServerListensWhereTheSessionSays)
{
    struct SCase {
        const char* szName;
        std::string localServer;
        std::string address;
        std::string datagramAddress;
    };
    // Without an address the datagram side listens on each local address,
    // and this namespace has loopback alone.
    const SCase cases[] = {
        {"loopback", "<cvn:LocalServer><cvn:Address>127.0.0.1</cvn:Address></cvn:LocalServer>", "127.0.0.1",
         "127.0.0.1"},
        {"empty address", "<cvn:LocalServer><cvn:Address></cvn:Address></cvn:LocalServer>", "0.0.0.0", "127.0.0.1"},
        {"no element", "", "0.0.0.0", "127.0.0.1"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        StartWith(Session(c.localServer));
        EXPECT_EQ(m_pFrame->GetStatusText(), L"Server is listening");
        // Whole sets are compared, so an additional listener on the same port fails the case just
        // as a missing one does.
        EXPECT_EQ(Listeners("-ltn", 12654), std::set<std::string>{c.address + ":12654"});
        EXPECT_EQ(Listeners("-lun", 12655), std::set<std::string>{c.datagramAddress + ":12655"});
        // Each pass has to close its frame completely, since the next one binds the same two ports
        // again.
        SendMessage(m_pFrame->GetWindow(), WM_CLOSE, 0, 0);
        Pump();
        m_pFrame.reset();
        EXPECT_TRUE(Listeners("-ltn", 12654).empty());
        EXPECT_TRUE(Listeners("-lun", 12655).empty());
    }
}

TEST_F(Labeled_namespaces, ATakenPortFailsTheServer)
{
    // This socket takes the TCP port before the frame starts and must stay open until the checks
    // are done, or the server could start after all.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(12654);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    StartWith(Session("<cvn:LocalServer><cvn:Address>127.0.0.1</cvn:Address></cvn:LocalServer>"));
    EXPECT_EQ(m_pFrame->GetStatusText(), L"Server failed to start");
    const std::string logged = LoggedText();
    const size_t at = logged.find("Start TCP Server");
    ASSERT_NE(at, std::string::npos) << logged;
    // Cut at the newline that LoggedText() puts behind each message, so a "False" in a later
    // message does not count.
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(line.find("\"Result\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"False\""), std::string::npos) << line;
    // The datagram listener started first is gone again.
    EXPECT_TRUE(Listeners("-lun", 12655).empty());
    close(fd);
}
