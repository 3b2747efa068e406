// The frame's sessions: which file the start-up loads, "Automatic" through
// its command, Save and Save As, a failed load and a failed save, the user
// name, and one connect per burst of connection requests on a fake clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "console/shell/MonitorAppParamsStorage.h"
#include "console/shell/PCApplicationMonitorBehavior.h"
#include "console/shell/SessionFileDialogs.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/io/FileWrappers.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "records/console/MonitorConnectionParameters.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecordersCollection.h"
#include "relay/links/ApplicationConnectivity.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// A session whose connection parameters carry a server address.
std::string SessionNamed(const std::string& server)
{
    // The argument becomes the server address and, with "-user" behind it, the remote access user
    // name. A test can thus tell from the address which file was loaded. No connection type is
    // given, so a frame started on such a session reports "No connection".
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cvn:MonitorApplicationParameters xmlns:cvn=\"urn:corvane:cvn\"><cvn:ConnectionParameters>"
           "<cvn:ServerAddress>" + server + "</cvn:ServerAddress><cvn:RemoteAccessConnection><cvn:UserName>" +
           server + "-user</cvn:UserName></cvn:RemoteAccessConnection></cvn:ConnectionParameters>"
           "</cvn:MonitorApplicationParameters>";
}

int FileMode(const std::wstring& path)
{
    // A file that cannot be looked up gives -1, which equals no real mode. The mask removes the
    // file type and keeps the permission bits, such as 0600.
    struct stat st;
    return stat(Native(path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Replaces the clock of the user interface for as long as the object lives. Time stands still
// between calls of Advance(), so a test decides exactly when a delay has passed. Create it before
// the code that reads the time.
class CFakeUiClock : public IUiClock {
public:
    CFakeUiClock() { UiSetClock(this); }
    ~CFakeUiClock() override { UiSetClock(nullptr); }
    uint64_t NowMilliseconds() override { return m_now.load(); }
    void Advance(uint64_t milliseconds) { m_now += milliseconds; }

private:
    // Atomic, so that reading the time on another thread while the test moves it on is well
    // defined.
    std::atomic<uint64_t> m_now{1000};
};

// Answers each file dialog with the next path; Cancel when none is left.
class CScriptedFileDialogs : public IFileDialogResponder {
public:
    CScriptedFileDialogs() { SetFileDialogResponder(this); }
    ~CScriptedFileDialogs() override { SetFileDialogResponder(nullptr); }
    bool AnswerFileDialog(HWND, const SFileDialogRequest& request, std::wstring& path) override
    {
        // Recorded before an answer is looked up, so cancelled dialogs count as requests too.
        m_requests.push_back(request);
        if (m_answers.empty())
            return false;
        path = m_answers.front();
        m_answers.erase(m_answers.begin());
        return true;
    }
    std::vector<std::wstring> m_answers;
    std::vector<SFileDialogRequest> m_requests;
};

// Runs a real frame on scratch folders. Start() keeps the order window, command line, initial
// settings, because the command line decides which session the settings come from. Close() sends
// WM_CLOSE and so takes the closing path with its save, whereas TearDown() only destroys a window
// that is still there.
class MainFrameSession : public testing::Test {
protected:
    void SetUp() override
    {
        StartHeadlessUi();
        UiSetThreadMessageLoop(&m_loop);
        ASSERT_TRUE(CreateDirectoryPath(m_xdg.DataPath(L"CVN")));
    }
    void TearDown() override
    {
        // A test may have closed the window or dropped the frame already, so both are checked
        // before anything is destroyed.
        if (m_pFrame && IsWindow(m_pFrame->GetWindow()))
            DestroyWindow(m_pFrame->GetWindow());
        Pump();
        m_pFrame.reset();
        UiSetThreadMessageLoop(nullptr);
    }
    void Start(const std::vector<std::string>& arguments)
    {
        m_pFrame = std::make_unique<CMainFrame>();
        ASSERT_NE(m_pFrame->CreateMainWindow(), nullptr);
        m_pFrame->ProcessCommandLine(arguments);
        m_pFrame->ApplyInitialSettings();
    }
    void Pump()
    {
        MSG msg;
        // Takes what is waiting and returns. A quit message is dropped, so a test can close one
        // frame and go on with the next.
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.message != WM_QUIT)
                DispatchMessage(&msg);
    }
    // SendMessage returns after the command has been handled, so a test can check the outcome on
    // the next line.
    void Command(UINT uID) { SendMessage(m_pFrame->GetWindow(), WM_COMMAND, uID, 0); }
    void Close()
    {
        SendMessage(m_pFrame->GetWindow(), WM_CLOSE, 0, 0);
        Pump();
    }
    std::wstring DefaultPath() const { return m_xdg.DataPath(L"CVN/DefaultSession.cvn"); }
    const std::wstring& Server() const { return m_pFrame->GetConnectionParameters()->ServerAddress; }

    CScratchXdgFolders m_xdg;
    CMessageLoop m_loop;
    std::unique_ptr<CMainFrame> m_pFrame;
};

} // namespace

// A named file wins over the default session and leaves it untouched. The default session loaded
// by itself switches Automatic on, which makes the close write it again. With neither file the
// frame starts without a server address, and closing does not create a default file.
TEST_F(MainFrameSession, StartUpLoadsTheNamedOrTheDefaultSession)
{
    struct SCase {
        const char* szName;
        bool bDefaultExists;
        bool bNamed;
        const wchar_t* wszServer;
        bool bAutomatic;
        bool bDefaultRewrittenAtClose;
    };
    const SCase cases[] = {
        {"named beside a default", true, true, L"named", false, false},
        {"default alone", true, false, L"default", true, true},
        {"neither", false, false, L"", false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // The case before may have left a default session behind, which would change which file
        // this one loads.
        DeleteFileLogged(DefaultPath());
        const std::string defaultSession = SessionNamed("default");
        if (c.bDefaultExists) {
            WriteFile(DefaultPath(), defaultSession);
            // The mode is set by hand because the one of a new file depends on the process's
            // umask. A rewrite at close leaves 0600, so a remaining 0644 shows that the file was
            // not written again.
            chmod(Native(DefaultPath()).c_str(), 0644);
        }
        const std::wstring named = m_xdg.DataPath(L"named.cvn");
        WriteFile(named, SessionNamed("named"));
        // Only the first argument is taken as a session file; the second one must have no effect.
        Start(c.bNamed ? std::vector<std::string>{Native(named), "ignored"} : std::vector<std::string>{});
        EXPECT_EQ(Server(), c.wszServer);
        EXPECT_EQ(m_pFrame->IsDefaultSessionAutomatic(), c.bAutomatic);
        Close();
        m_pFrame.reset();
        EXPECT_EQ(FileExists(DefaultPath()), c.bDefaultExists);
        if (c.bDefaultExists) {
            EXPECT_EQ(ReadFile(DefaultPath()) != defaultSession, c.bDefaultRewrittenAtClose);
            EXPECT_EQ(FileMode(DefaultPath()), c.bDefaultRewrittenAtClose ? 0600 : 0644);
        }
    }
}

TEST_F(MainFrameSession, AFailedLoadSaysSoAndKeepsTheDefaults)
{
    CScriptedResponder responder;
    responder.ExpectBox(L"CVN", L"File loading failed", IDOK);
    const std::wstring broken = m_xdg.DataPath(L"broken.cvn");
    // The tag is never closed, so the file exists but is not well-formed XML.
    WriteFile(broken, "<cvn:MonitorApplicationParameters");
    m_pFrame = std::make_unique<CMainFrame>();
    ASSERT_NE(m_pFrame->CreateMainWindow(), nullptr);
    // The broken file gives true and the empty list below gives false: the result tells whether a
    // file was named, not whether it could be loaded.
    EXPECT_TRUE(m_pFrame->ProcessCommandLine({Native(broken)}));
    m_pFrame->ApplyInitialSettings();
    EXPECT_TRUE(Server().empty());
    EXPECT_FALSE(m_pFrame->IsDefaultSessionAutomatic());
    EXPECT_FALSE(m_pFrame->ProcessCommandLine({}));
    // The storage keeps the name of the file that failed, even after a second call without
    // arguments.
    EXPECT_EQ(m_pFrame->GetSessionStorage()->GetFileName(), broken);
}

// The command is a switch that acts on the disk straight away. Switching off deletes the default
// session; switching on writes it from the settings in memory, readable and writable by its owner
// only.
TEST_F(MainFrameSession, AutomaticWritesOrDeletesTheDefaultSessionAtOnce)
{
    WriteFile(DefaultPath(), SessionNamed("default"));
    Start({});
    ASSERT_TRUE(m_pFrame->IsDefaultSessionAutomatic());
    Command(kCommandAutomaticSession);
    EXPECT_FALSE(m_pFrame->IsDefaultSessionAutomatic());
    EXPECT_FALSE(FileExists(DefaultPath()));

    // Changed in memory only, so finding this value in the file shows that it was written from the
    // current parameters and not brought back from the deleted session.
    m_pFrame->GetConnectionParameters()->ServerAddress = L"changed";
    Command(kCommandAutomaticSession);
    EXPECT_TRUE(m_pFrame->IsDefaultSessionAutomatic());
    EXPECT_NE(ReadFile(DefaultPath()).find("<cvn:ServerAddress>changed</cvn:ServerAddress>"), std::string::npos);
    EXPECT_EQ(FileMode(DefaultPath()), 0600);
}

TEST_F(MainFrameSession, SaveWithoutAPathAsksLikeSaveAsAndOpenLoads)
{
    CScriptedFileDialogs dialogs;
    WriteFile(DefaultPath(), SessionNamed("default"));
    Start({});
    const std::wstring chosen = m_xdg.DataPath(L"chosen.cvn");
    // Loading the default session gave the storage a path. Emptying it makes Save ask for one
    // instead of writing there.
    m_pFrame->GetSessionStorage()->SetFileName(L"");
    dialogs.m_answers = {chosen};
    Command(kCommandSaveSession);
    ASSERT_EQ(dialogs.m_requests.size(), 1u);
    EXPECT_TRUE(dialogs.m_requests[0].bSave);
    EXPECT_EQ(dialogs.m_requests[0].dwFlags, kSaveDialogFlags);
    EXPECT_EQ(dialogs.m_requests[0].defaultExtension, L"cvn");
    ASSERT_EQ(dialogs.m_requests[0].filters.size(), 3u);
    EXPECT_EQ(dialogs.m_requests[0].filters[0].second, L"*.cvn");
    // The chosen file is now the session in use, so Automatic, which was on after loading the
    // default session, goes off.
    EXPECT_FALSE(m_pFrame->IsDefaultSessionAutomatic());
    EXPECT_NE(ReadFile(chosen).find("<cvn:ServerAddress>default</cvn:ServerAddress>"), std::string::npos);

    // Cancel changes nothing; Open loads and applies.
    Command(kCommandOpenSession);
    EXPECT_EQ(Server(), L"default");
    const std::wstring other = m_xdg.DataPath(L"other.cvn");
    WriteFile(other, SessionNamed("other"));
    dialogs.m_answers = {other};
    Command(kCommandOpenSession);
    EXPECT_EQ(dialogs.m_requests.back().dwFlags, kOpenDialogFlags);
    EXPECT_EQ(Server(), L"other");
    // Opening a session applies its connection settings too. The connect itself comes later, so
    // the status still shows the first step.
    EXPECT_EQ(m_pFrame->GetStatusText(), L"Disconnecting...");

    // Closing never saves a session that is not the default one.
    const std::string before = ReadFile(DefaultPath());
    Close();
    EXPECT_EQ(ReadFile(DefaultPath()), before);
}

TEST_F(MainFrameSession, AFailedSaveShowsABoxOnSaveAndOnlyLogsAtClose)
{
    Start({});
    // The folders in this path do not exist, so writing the file fails.
    m_pFrame->GetSessionStorage()->SetFileName(m_xdg.DataPath(L"no/such/folder/s.cvn"));
    {
        CScriptedResponder responder;
        responder.ExpectBox(L"CVN", L"", IDOK);
        Command(kCommandSaveSession);
    }
    // A folder in the default session's place: the close path's save
    // fails and asks nothing (the responder has no answer scripted).
    Command(kCommandAutomaticSession);
    // Switching on has written the default session and made it the current one. The file is then
    // replaced by a folder of the same name, which cannot be opened for writing.
    ASSERT_TRUE(m_pFrame->IsDefaultSessionAutomatic());
    ASSERT_TRUE(DeleteFileLogged(DefaultPath()));
    ASSERT_TRUE(CreateDirectoryPath(DefaultPath()));
    CScriptedResponder silent;
    Close();
    // A failed save does not stop the window from closing.
    EXPECT_FALSE(IsWindow(m_pFrame->GetWindow()));
}

TEST_F(MainFrameSession, TheUserNameIsFilledOnlyWhenEmpty)
{
    Start({});
    // There is no session file in this test, so the name was filled in by the frame during its
    // start.
    EXPECT_FALSE(m_pFrame->GetConnectionParameters()->UserName.empty());
    m_pFrame->GetConnectionParameters()->UserName = L"saved";
    m_pFrame->FillEmptyUserName();
    EXPECT_EQ(m_pFrame->GetConnectionParameters()->UserName, L"saved");
}

TEST_F(MainFrameSession, RecorderAndUpdateFoldersFollowTheSession)
{
    Start({});
    CMediaRecorderConfiguration* pRecorder = m_pFrame->GetRelayCore()->GetRecordingConfiguration();
    const SMediaRecorderSettings settings = pRecorder->GetSettings();
    // Without a session of its own the frame supplies these values. The folders lie below the
    // scratch data folder, the buffer size is 1024 times 1024, and the split threshold is 128
    // times that.
    EXPECT_EQ(settings.RootDirectory, m_xdg.DataPath(L"CVN/Recordings/"));
    EXPECT_EQ(settings.DownloadsRootDirectory, m_xdg.DataPath(L"CVN/Downloads/"));
    EXPECT_EQ(settings.BufferSize, 1048576);
    EXPECT_EQ(settings.FileSizeSplitThreshold, 134217728);

    // A session's own root and buffer stay.
    SMediaRecorderSettings own = settings;
    own.RootDirectory = m_xdg.DataPath(L"elsewhere/");
    own.BufferSize = 4096;
    // Set directly on the recorder and then applied again, to show that the frame only fills in
    // what is missing.
    pRecorder->SetSettings(own);
    m_pFrame->ApplyRecorderSettings();
    EXPECT_EQ(pRecorder->GetSettings().RootDirectory, own.RootDirectory);
    EXPECT_EQ(pRecorder->GetSettings().BufferSize, 4096);
}

namespace {

// A recordings volume below its low mark whatever is deleted.
bool FullRecordingsDisk(const std::wstring&, uint64_t& total, uint64_t& free)
{
    // One of a hundred billion bytes is free, which is 1 per cent. The answer never changes, so
    // deleting files does not bring the clean-up to an early end.
    total = 100'000'000'000ULL;
    free = 1'000'000'000ULL;
    return true;
}

// The text of the first daily debug log file below the folder.
std::string DebugLogUnder(const std::wstring& folder)
{
    std::error_code error;
    // With an error code the iterator does not throw when the folder is missing but starts at its
    // end. The result is then empty, and a caller that waits for the log can simply ask again.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Native(folder), error)) {
        const std::string path = entry.path().string();
        if (entry.path().filename().string().rfind("DebugLog_", 0) == 0)
            return ReadFile(std::wstring(path.begin(), path.end()));
    }
    return std::string();
}

} // namespace

// A full disk makes the recorders delete old files on the relay's threads;
// the debug log of the run, held open since its first lines, stays.
TEST_F(MainFrameSession, ACleanUpOfAFullDiskKeepsTheDebugLogOfTheRun)
{
    Start({});
    const std::wstring recordings = m_xdg.DataPath(L"CVN/Recordings");
    // The line is matched in full, so this text has to change along with the program's version.
    const std::string version = "Corvane - CVN Monitor Application version 6.6.0.0";
    // The log must have reached the disk before the clean-up runs, or the check afterwards would
    // have nothing to lose.
    ASSERT_TRUE(WaitUntil([&] { return DebugLogUnder(recordings).find(version) != std::string::npos; }, 30000));
    CMediaRecordersCollection* pRecorders = m_pFrame->GetRelayCore()->GetMediaRecordersCollection();
    pRecorders->SetDiskQuery(&FullRecordingsDisk);
    pRecorders->RemoveOldFilesIfNeeded();
    EXPECT_NE(DebugLogUnder(recordings).find(version), std::string::npos);
}

TEST_F(MainFrameSession, AppliedSettingsReachTheBehaviourAndTheRecorders)
{
    Start({});
    // On first and off second, so a setting that is passed on only when it is switched on would be
    // noticed. The noise level goes from 17 back to 0 in the same way.
    for (const bool bOn : {true, false}) {
        SCOPED_TRACE(bOn);
        SLocalMonitorSettings* pSettings = m_pFrame->GetLocalSettings();
        pSettings->VoiceDetectionEnable = bOn;
        pSettings->NoiseLevel = bOn ? 17 : 0;
        pSettings->GetMotionDetection().RecordChannel = bOn;
        m_pFrame->ApplyAllLocalSettings();
        EXPECT_EQ(m_pFrame->GetBehavior()->GetVoiceDetection(), bOn);
        EXPECT_EQ(m_pFrame->GetBehavior()->GetNoiseLevel(), bOn ? 17 : 0);
        EXPECT_EQ(m_pFrame->GetRelayCore()->GetRecordingConfiguration()->GetSettings().RecordIfMotionDetected, bOn);
    }
}

// The session's language comes first, then the one in LANG, and if neither is in the table the
// current choice stays.
TEST_F(MainFrameSession, TheSessionsLanguageOrElseTheEnvironmentsIsChosen)
{
    const std::wstring table = m_xdg.DataPath(L"texts.xml");
    // The position in this list is what the cases count: de is 0 and en is 1. The table's default
    // is en, yet the case without a locale stays at 0, so the default does not replace an existing
    // choice.
    WriteFile(table, "<Texts><Languages Default='en'><lang id='de' locales='1031'>Deutsch</lang>"
                     "<lang id='en' locales='1033'>English</lang></Languages><TextsList/></Texts>");
    struct SCase {
        const char* szName;
        const wchar_t* wszSessionLanguage;
        const char* szLang;
        int32_t iBefore;
        int32_t iChosen;
    };
    // Where a language has to be chosen, the index before differs from the one expected. In the
    // first case the session's en wins over a German locale, and en_GB finds the entry en by its
    // language part.
    const SCase cases[] = {
        {"the session's", L"en", "de_DE.UTF-8", 0, 1},
        {"the locale's", L"", "de_DE.UTF-8", 1, 0},
        {"the locale's language", L"", "en_GB.UTF-8", 0, 1},
        {"no such language keeps the choice", L"", "fr_FR.UTF-8", 1, 1},
        {"no locale keeps the choice", L"", "", 0, 0},
    };
    // The value is copied because a later setenv may make the returned pointer invalid. The
    // pointer itself is only tested for null at the end, which keeps an unset variable apart from
    // an empty one.
    const char* szSaved = std::getenv("LANG");
    const std::string saved = szSaved != nullptr ? szSaved : "";
    Start({});
    CLanguageTexts* pTexts = m_pFrame->GetLanguageTexts();
    ASSERT_TRUE(pTexts->Load(table));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // The relay's threads run: the variable is replaced, never removed.
        setenv("LANG", c.szLang, 1);
        pTexts->m_iCurrent = c.iBefore;
        m_pFrame->GetLocalSettings()->InterfaceLanguageID = c.wszSessionLanguage;
        m_pFrame->ApplyAllLocalSettings();
        EXPECT_EQ(pTexts->m_iCurrent, c.iChosen);
    }
    if (szSaved != nullptr)
        setenv("LANG", saved.c_str(), 1);
    else
        unsetenv("LANG");
}

TEST_F(MainFrameSession, RequestsWithinTheDelayGiveOneConnect)
{
    // Has to exist before Start(), whose initial settings make the first connection request, so
    // that the delay is measured on this clock from the beginning.
    CFakeUiClock clock;
    Start({});
    EXPECT_EQ(m_pFrame->GetStatusText(), L"Disconnecting...");
    EXPECT_EQ(m_pFrame->GetConnectCount(), 0);
    clock.Advance(60);
    Pump();
    m_pFrame->ApplyConnectionSettings();
    clock.Advance(60);  // 120 ms after the first request, 60 after the second
    Pump();
    EXPECT_EQ(m_pFrame->GetConnectCount(), 0);
    // Now 110 ms have passed since the second request and the connect runs. At 120 ms after the
    // first it had not, so a new request starts the delay again instead of adding a second
    // connect.
    clock.Advance(50);
    Pump();
    EXPECT_EQ(m_pFrame->GetConnectCount(), 1);
    // Type 0: no "Connecting...", the result is shown.
    EXPECT_EQ(m_pFrame->GetStatusText(), L"No connection");
    // A further second brings no other connect, so no request is left waiting.
    clock.Advance(1000);
    Pump();
    EXPECT_EQ(m_pFrame->GetConnectCount(), 1);
}

// Calls Connect() directly, without the delay, and checks its result, the status text and the
// links started. One frame serves all the cases, so each one has to undo its connection at the
// end.
TEST_F(MainFrameSession, ConnectShowsItsResult)
{
    struct SCase {
        const char* szName;
        EConnectionType eType;
        const wchar_t* wszServer;
        bool bNetworkTime;
        int iResult;
        const wchar_t* wszText;
    };
    // Started outgoing links (4) and a list of servers that all started (0)
    // leave "Connecting..." in place.
    const SCase cases[] = {
        {"none", ConnectionTypeNone, L"", true, 1, L"No connection"},
        {"one server", ConnectionTypeToServer, L"127.0.0.1", true, 4, L"Connecting..."},
        {"one server, no time", ConnectionTypeToServer, L"127.0.0.1", false, 4, L"Connecting..."},
        {"an empty list", ConnectionTypeMultiple, L"", false, 0, L"Connecting..."},
    };
    Start({});
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CMonitorConnectionParameters* pParameters = m_pFrame->GetConnectionParameters();
        pParameters->ConnectionType = c.eType;
        pParameters->ServerAddress = c.wszServer;
        pParameters->EnableNetworkTime = c.bNetworkTime;
        pParameters->NetworkTimeServerHostName = L"127.0.0.1";  // nothing may leave loopback
        pParameters->LocalServerAddress = L"127.0.0.1";
        // The name matches no library, so the connect uses the first provider in the list.
        pParameters->NetworkConnectionsProvider = L"no such provider";
        EXPECT_EQ(m_pFrame->Connect(), c.iResult);
        EXPECT_EQ(m_pFrame->GetStatusText(), c.wszText);
        // The session's switch and address reach the connectivity.
        EXPECT_EQ(m_pFrame->GetConnectivity()->GetNetworkTimeSwitch(), c.bNetworkTime);
        EXPECT_EQ(m_pFrame->GetConnectivity()->GetLocalServerAddress(), "127.0.0.1");
        // Applying the settings again drops what the connect started.
        EXPECT_EQ(m_pFrame->GetConnectivity()->GetStartedConnectionsCount(), c.iResult == 4 ? 1 : 0);
        m_pFrame->ApplyConnectionSettings();
        // The next case counts started links again and would be off by one if the link from this
        // case were still there.
        EXPECT_EQ(m_pFrame->GetConnectivity()->GetStartedConnectionsCount(), 0);
    }
}
