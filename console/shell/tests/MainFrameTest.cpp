// The main frame in this process: what its constructor builds, the close
// through the Exit command, the teardown that leaves no thread and no
// logger pointer behind, and the private messages.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "console/history/MediaDownloadStatusDlg.h"
#include "console/live/NetworkConnectionsProviderLibraries.h"
#include "console/shell/ExceptionsLogLink.h"
#include "console/shell/MainFrame.h"
#include "console/shell/PCApplicationMonitorBehavior.h"
#include "console/shell/PrivateMessages.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/io/FileWrappers.h"
#include "core/log/MultipleLoggers.h"
#include "net/packets/BinaryPacketRecords.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "streams/MonitorHandler.h"

namespace {

// Scans the kernel's task list of this process and compares the name of each thread with the one
// given. Linux keeps at most 15 characters of a thread name, so a caller has to pass a longer name
// already cut to that length.
bool HasThreadNamed(const std::string& name)
{
    bool bFound = false;
    if (DIR* pDir = opendir("/proc/self/task")) {
        while (dirent* pEntry = readdir(pDir)) {
            // Skips the "." and ".." entries; the remaining entries are thread ids.
            if (pEntry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
            std::string text;
            // getline drops the newline that ends comm, which makes the exact comparison below
            // possible. If the thread ended after readdir listed it, the open fails and the text
            // stays empty, so it matches no name asked for here.
            std::getline(comm, text);
            // Collects the result instead of returning at the first match, so that closedir is
            // reached on the way out.
            bFound = bFound || text == name;
        }
        closedir(pDir);
    }
    return bFound;
}

// Only a negative count means that the folder is missing. An existing folder without subfolders
// gives 0 and still passes.
bool IsFolder(const std::wstring& path)
{
    std::vector<std::wstring> names;
    return FindFolders(path, names) >= 0;
}

// Gives each test a fresh frame over scratch data folders, without a main window: a test that
// needs one calls CreateMainWindow itself.
class MainFrame : public testing::Test {
protected:
    void SetUp() override
    {
        StartHeadlessUi();
        // The loop is registered before the frame is built. The thread keeps a plain pointer to
        // this member, which is why TearDown has to clear it.
        UiSetThreadMessageLoop(&m_loop);
        m_pFrame = std::make_unique<CMainFrame>();
    }
    void TearDown() override
    {
        // Covers three states: a test may have dropped the frame, may never have made the window,
        // or may have closed it already.
        if (m_pFrame && IsWindow(m_pFrame->GetWindow()))
            DestroyWindow(m_pFrame->GetWindow());
        // Empties the queue after the window is gone but while the frame still exists, so nothing
        // queued for this frame is left to the next test.
        DrainThreadQueue();
        m_pFrame.reset();
        UiSetThreadMessageLoop(nullptr);
    }

    // Closes through the window's own path and runs the loop to its end.
    int CloseAndRun(UINT uMsg, WPARAM wParam)
    {
        // Posts rather than sends, because the loop is not running yet: the message waits in the
        // queue until Run fetches it. The result is the exit code of the loop.
        PostMessage(m_pFrame->GetWindow(), uMsg, wParam, 0);
        return m_loop.Run();
    }

    // Declared first, so it is built before the frame and destroyed after it; the frame looks up
    // its data folders under these scratch paths.
    CScratchXdgFolders m_xdg;
    CMessageLoop m_loop;
    std::unique_ptr<CMainFrame> m_pFrame;
};

} // namespace

TEST_F(MainFrame, ConstructionBuildsFoldersLoggersProvidersAndTheListenerThread)
{
    EXPECT_TRUE(IsFolder(m_xdg.DataPath(L"CVN/EventLogs")));
    EXPECT_TRUE(IsFolder(m_xdg.DataPath(L"CVN/Locations")));
    EXPECT_TRUE(IsFolder(m_xdg.DataPath(L"CVN/Devices")));
    EXPECT_EQ(m_pFrame->GetDefaultSessionPath(), m_xdg.DataPath(L"CVN/DefaultSession.cvn"));
    EXPECT_FALSE(m_pFrame->IsDefaultSessionAutomatic());
    // The path is filled in although no such file exists, and that absence is what keeps the
    // session from being automatic.
    EXPECT_FALSE(FileExists(m_pFrame->GetDefaultSessionPath()));

    ITextLogger* pFanOut = m_pFrame->GetFanOutLogger();
    // The constructor publishes one logger under both global pointers. They are plain pointers
    // into the frame, so the teardown has to reset them; the close test below checks that.
    EXPECT_EQ(ShellGetGlobalLogger(), pFanOut);
    EXPECT_EQ(ShellGetExceptionsLog(), pFanOut);
    EXPECT_EQ(pFanOut->GetLogLevel(), 1);  // the daily log's level is the lowest

    const CNetworkConnectionsProviderLibraries* pProviders = m_pFrame->GetNetworkProviders();
    ASSERT_EQ(pProviders->GetCount(), 1);
    EXPECT_EQ(pProviders->Get(0)->name, L"Windows Sockets");
    // The test program's folder holds no player or map plug-ins.
    EXPECT_EQ(m_pFrame->GetCurrentPlayerLibrary(), nullptr);
    EXPECT_EQ(m_pFrame->GetCurrentLocationsViewerLibrary(), nullptr);
    EXPECT_EQ(m_pFrame->GetCurrentMap(), -1);

    // The last name is cut to 15 characters, as the kernel reports it. The check polls, since a
    // new thread may not carry its name yet when the constructor returns.
    for (const char* szName : {"CVN Polling", "storage", "Sending Thread", "Serial ports li"})
        EXPECT_TRUE(WaitUntil([&] { return HasThreadNamed(szName); })) << szName;
    EXPECT_TRUE(m_pFrame->HasRelayCore());
    // No window yet: the behaviour has nowhere to post.
    EXPECT_EQ(m_pFrame->GetBehavior()->GetMainWindow(), nullptr);
}

TEST_F(MainFrame, ADefaultSessionFileMakesTheSessionAutomatic)
{
    // The flag is decided during construction, so the fixture's frame goes first and a second one
    // is built once the file exists. The first frame has also made the CVN folder, which ofstream
    // would not create.
    m_pFrame.reset();
    const std::wstring path = m_xdg.DataPath(L"CVN/DefaultSession.cvn");
    {
        // Narrowing character by character is right only for ASCII paths. The inner block closes
        // the file, and so flushes it, before the new frame looks for it.
        std::string narrow(path.begin(), path.end());
        std::ofstream file(narrow);
        file << "<x/>";
    }
    m_pFrame = std::make_unique<CMainFrame>();
    EXPECT_TRUE(m_pFrame->IsDefaultSessionAutomatic());
}

TEST_F(MainFrame, TheBehaviourRegistersWithTheRelayCoreOnceTheWindowExists)
{
    // Index 0 stands for "not registered". Creating the window yields a positive index, and the
    // behaviour carries the same number as its monitor id.
    EXPECT_EQ(m_pFrame->GetBehaviorHandlerIndex(), 0);
    ASSERT_NE(m_pFrame->CreateMainWindow(), nullptr);
    CPCApplicationMonitorBehavior* pBehavior = m_pFrame->GetBehavior();
    EXPECT_GT(m_pFrame->GetBehaviorHandlerIndex(), 0);
    EXPECT_EQ(pBehavior->GetMonitorId(), m_pFrame->GetBehaviorHandlerIndex());
    EXPECT_EQ(pBehavior->GetMainWindow(), m_pFrame->GetWindow());
    EXPECT_EQ(GetWindowText(m_pFrame->GetWindow()), kMainFrameTitle);
}

// Does without the fixture, because the threads have to be counted before a frame exists.
TEST(MainFrameClose, CloseAndExitEndTheLoopWithZeroAndTheTeardownLeavesNothingBehind)
{
    struct SCase {
        const char* szName;
        UINT uMsg;
        WPARAM wParam;
    };
    const SCase cases[] = {
        {"WM_CLOSE", WM_CLOSE, 0},
        {"Exit command", WM_COMMAND, kCommandExit},
    };
    StartHeadlessUi();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CScratchXdgFolders xdg;
        // Taken after StartHeadlessUi, so threads started there are in both counts and only the
        // frame's own threads can make a difference.
        const int iThreadsBefore = CountProcessThreads();
        CMessageLoop loop;
        UiSetThreadMessageLoop(&loop);
        auto pFrame = std::make_unique<CMainFrame>();
        ASSERT_NE(pFrame->CreateMainWindow(), nullptr);
        // Borrowed without AddRef, so it is read only up to the reset of the frame below.
        CPCApplicationMonitorBehavior* pBehavior = pFrame->GetBehavior();
        PostMessage(pFrame->GetWindow(), c.uMsg, c.wParam, 0);
        EXPECT_EQ(loop.Run(), 0);
        EXPECT_FALSE(IsWindow(pFrame->GetWindow()));
        EXPECT_TRUE(pBehavior->IsClosing());
        EXPECT_EQ(pBehavior->GetMainWindow(), nullptr);

        pFrame.reset();
        UiSetThreadMessageLoop(nullptr);
        EXPECT_EQ(ShellGetGlobalLogger(), nullptr);
        EXPECT_EQ(ShellGetExceptionsLog(), nullptr);
        // Polled rather than read once, to give threads that are still ending time to leave the
        // process.
        EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iThreadsBefore; }))
            << CountProcessThreads() << " threads, " << iThreadsBefore << " before";
    }
}

TEST_F(MainFrame, EveryPrivateMessageFreesItsCopyAndAnswersZero)
{
    ASSERT_NE(m_pFrame->CreateMainWindow(), nullptr);
    const HWND hWnd = m_pFrame->GetWindow();
    // Holds a factory instead of a finished pointer, so each copy is allocated just before it is
    // sent. From then on the window procedure owns it, and the test never deletes it.
    struct SCase {
        UINT uMsg;
        LPARAM (*make)();
    };
    const auto message = []() -> LPARAM { return reinterpret_cast<LPARAM>(new SMonitorMessage()); };
    const SCase cases[] = {
        {WMU_NODE_CONNECTION, message},
        {WMU_NODE_DISCONNECTION, message},
        {WMU_MEDIA_FILES_LIST, message},
        {WMU_NEW_MEDIA_SECTION, message},
        {WMU_RECORDING_NOT_FOUND, message},
        {WMU_STORAGE_CONDITIONS, message},
        {WMU_ROUTING_STATISTICS, message},
        {WMU_DEVICE_EVENT, []() -> LPARAM { return reinterpret_cast<LPARAM>(new SCaptureDeviceEvent()); }},
        {WMU_BATTERY_REPORT, []() -> LPARAM { return reinterpret_cast<LPARAM>(new SMeasurements()); }},
        {WMU_VIDEO_CHANNEL_SETTINGS,
         []() -> LPARAM { return reinterpret_cast<LPARAM>(new SVideoChannelSettingsRecord()); }},
        {WMU_ALARM_TEXT, []() -> LPARAM { return reinterpret_cast<LPARAM>(new std::wstring(L"alarm text")); }},
        // A closed download dialog asks to be deleted.
        {WMU_DOWNLOAD_DIALOG_CLOSED, []() -> LPARAM { return reinterpret_cast<LPARAM>(new CMediaDownloadStatusDlg()); }},
        {WMU_WIRELESS_LINK_REPORT,
         []() -> LPARAM {
             static const char kText[] = "abc";
             SDeviceRecord record;
             record.pPayload = reinterpret_cast<const uint8_t*>(kText);
             record.iPayloadLength = 3;
             return reinterpret_cast<LPARAM>(CopyWirelessLinkReport(record));
         }},
    };
    // Leaks of these copies show in the sanitizer build.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.uMsg - WM_USER);
        // Within one thread SendMessage calls the window procedure directly, so the copy has been
        // handled by the time the result is compared.
        EXPECT_EQ(SendMessage(hWnd, c.uMsg, 0, c.make()), 0);
        EXPECT_TRUE(IsWindow(hWnd));
    }
    // These messages carry plain numbers, here 12 in wParam, and no copy that would have to be
    // freed.
    for (UINT uMsg : {WMU_STREAM_TEST_SUCCESS, WMU_INPUT_PORT_REMOVED, WMU_DEVICE_STATUS, WMU_DEVICE_DISCONNECTED}) {
        SCOPED_TRACE(uMsg - WM_USER);
        EXPECT_EQ(SendMessage(hWnd, uMsg, 12, 0), 0);
    }
    // Posted copies go the same way, also those still queued at the close.
    PostMessage(hWnd, WMU_DEVICE_EVENT, 0, reinterpret_cast<LPARAM>(new SCaptureDeviceEvent()),
                &DeletePayload<SCaptureDeviceEvent>);
    EXPECT_EQ(CloseAndRun(WM_CLOSE, 0), 0);
}

TEST_F(MainFrame, CompanionProgramsAreFoundBesideTheProgram)
{
    std::wstring folder;
    GetModuleFolder(folder);
    const std::string narrow(folder.begin(), folder.end());
    // The order matters: the second pass removes the files that the first one made. This shows
    // that detection also takes back an earlier success, and it leaves the program's folder as it
    // was.
    for (bool bPresent : {true, false}) {
        SCOPED_TRACE(bPresent);
        for (const char* szName : {"trackreplay", "emulset"}) {
            if (bPresent)
                std::ofstream(narrow + szName) << "#!/bin/sh\n";
            else
                std::remove((narrow + szName).c_str());
        }
        m_pFrame->DetectCompanionPrograms();
        EXPECT_EQ(m_pFrame->HasLocationsViewer(), bPresent);
        EXPECT_EQ(m_pFrame->HasBrowserCompatibilityTool(), bPresent);
    }
}

TEST_F(MainFrame, WithoutAUsableDataFolderTheFolderMembersStayEmpty)
{
    m_pFrame.reset();
    // The application-data folder lies under a plain file: it cannot be made.
    const std::wstring blocker = m_xdg.DataPath(L"");
    CreateDirectoryPath(blocker);
    const std::string file = std::string(blocker.begin(), blocker.end()) + "file";
    // A plain file in the middle of a path makes each attempt to create a folder below it fail,
    // even for root, which missing permissions would not achieve.
    std::ofstream(file) << "x";
    // Has to come before the new frame is built, since the constructor sets up the data folders.
    setenv("XDG_DATA_HOME", (file + "/data").c_str(), 1);
    m_pFrame = std::make_unique<CMainFrame>();
    // A second attempt fails as well, and the paths stay empty instead of holding a location that
    // cannot be used.
    EXPECT_FALSE(m_pFrame->InitDataFolders());
    EXPECT_TRUE(m_pFrame->GetDataFolder().empty());
    EXPECT_TRUE(m_pFrame->GetDevicesFolder().empty());
    EXPECT_TRUE(m_pFrame->GetDefaultSessionPath().empty());
    EXPECT_FALSE(m_pFrame->IsDefaultSessionAutomatic());
}
