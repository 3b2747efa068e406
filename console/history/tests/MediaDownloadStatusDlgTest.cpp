// The download dialog over the fake relay core's transfer agents: what it
// shows, where it writes, what it does after success, failure and Cancel,
// and its close racing an agent's report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/history/MediaDownloadStatusDlg.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "recording/MediaRecorderConfiguration.h"
#include "testing/RecordingProcessLauncher.h"
#include "testing/RunTool.h"
#include "testing/ScopedEnvironment.h"
#include "testing/ScratchFolder.h"
#include "testing/SteppingRawClock.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace {

// Checks the download dialog without a network or real programs. The fixture joins a fake relay,
// whose remote side delivers blocks only when pumped, with an owner that collects the dialog's
// posted messages. A test creates a dialog, starts a request or calls the agent's report methods
// itself, pumps the window, and then looks at the texts, the files written, the programs launched
// and the owner's folder requests. The dialog deletes through a posted request, so m_pDialog must
// be set to null whenever that request is taken. Reports come from other threads in several tests,
// while the widgets are read on the test's thread.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// The relay core's transfer side faked, with a downloads folder that keeps
// devices apart, the owner and a dialog created on it.
class MediaDownloadStatusDlgTest : public ::testing::Test {
protected:
    // The configuration is filled before the relay gets its address, and the owner exists before
    // any dialog is created on its window.
    void SetUp() override
    {
        UiStartBackend(true);
        Configure(true, true);
        m_relay.SetRecordingConfiguration(&m_configuration);
        // The first request asks for the whole file.
        m_relay.Downloads().SetChunkSize(1 << 20);
        m_pOwner = std::make_unique<CFakeUserMonitor>();
    }
    // Also cleans up after a test that stopped early with its dialog open. The order matters: the
    // dialog is closed and deleted while relay and owner still live, then the relay shuts down,
    // and the owner goes last.
    void TearDown() override
    {
        if (m_pDialog != nullptr)
            m_pDialog->Close();
        m_pDialog = nullptr;
        m_pOwner->TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
        m_relay.Shutdown();
        m_pOwner.reset();
    }

    // May be called again within a test to change the folders for the next dialog. An empty
    // downloads root stands for having no downloads folder.
    void Configure(bool bDownloadsFolder, bool bSeparateDevices)
    {
        SMediaRecorderSettings settings;
        settings.RootDirectory = m_scratch.Path(L"recordings");
        settings.DownloadsRootDirectory = bDownloadsFolder ? m_scratch.Path(L"downloads") : std::wstring();
        settings.DownloadsSeparateDeviceFolders = bSeparateDevices;
        m_configuration.SetSettings(settings);
    }

    // A dialog for a plain file of device 12, owned by the fake frame.
    CMediaDownloadStatusDlg* NewDialog(const std::wstring& directory, const std::wstring& name)
    {
        // No smart pointer owns it: the delete request that follows its close does, so m_pDialog
        // only observes.
        m_pDialog = new CMediaDownloadStatusDlg;
        m_pDialog->SetOwner(m_pOwner.get());
        m_pDialog->SetDownloadSource(&m_relay);
        m_pDialog->SetDownloadFile(12, 1, 1, directory, name);
        EXPECT_NE(m_pDialog->Create(m_pOwner->GetMainWindow()), nullptr);
        return m_pDialog;
    }

    // The dialog deleted as the main window would do it.
    bool CloseDialogAndDelete()
    {
        // True only for exactly one delete request, so a close that asks for none or for two fails
        // the caller. The pointer is cleared first because taking the request deletes the dialog.
        m_pDialog->Close();
        m_pDialog = nullptr;
        return m_pOwner->TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage) == 1;
    }

    // Runs the download to its end: the remote's blocks, then the dialog's
    // messages until it asked to be deleted.
    bool RunToTheEnd()
    {
        // The handle is fetched up front, as the dialog may be gone after the first round of the
        // loop. One pump of the remote is enough for a plain file that fits into the first
        // request; a recording needs it inside the loop.
        const HWND hDlg = m_pDialog->GetWindow();
        m_relay.Remote().Pump();
        int iDeleted = 0;
        const bool bEnded = PumpUntil(hDlg, [&] {
            iDeleted += m_pOwner->TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
            return iDeleted > 0;
        });
        // On a timeout the pointer is kept, so that TearDown can still close the dialog.
        if (bEnded)
            m_pDialog = nullptr;
        return bEnded && iDeleted == 1;
    }

    // A stand-in xdg-open in the scratch folder's tools/, for the shell to
    // open with (PATH and DISPLAY are the caller's).
    std::string InstallXdgOpen()
    {
        // Call it once per test: a second mkdir of the same folder would fail the check. The
        // script needs its execute right to be found as a program through PATH.
        const std::string tools = m_scratch.Native() + "/tools";
        EXPECT_EQ(mkdir(tools.c_str(), 0700), 0);
        const std::string xdgOpen = tools + "/xdg-open";
        std::ofstream(xdgOpen) << "#!/bin/sh\nexit 0\n";
        chmod(xdgOpen.c_str(), 0700);
        return xdgOpen;
    }

    // Reads through m_pDialog, so it works only until the dialog is deleted.
    std::wstring Text(int iID) const { return GetDlgItemText(m_pDialog->GetWindow(), iID); }
    int BarPosition() const
    {
        return static_cast<int>(SendDlgItemMessage(m_pDialog->GetWindow(), CMediaDownloadStatusDlg::kProgressBarID,
                                                   PBM_GETPOS, 0, 0));
    }

    // Members are destroyed in reverse order, so the configuration, whose address the relay holds,
    // outlives the relay, and the scratch folder outlives them both.
    CScratchFolder m_scratch;
    CMediaRecorderConfiguration m_configuration;
    CFakeTransferRelay m_relay;
    std::unique_ptr<CFakeUserMonitor> m_pOwner;
    CMediaDownloadStatusDlg* m_pDialog = nullptr;
};

TEST_F(MediaDownloadStatusDlgTest, AReportFromAnAgentsThreadShowsSizesShareSpeedAndBar)
{
    // The fake relay core's raw clock, which the dialog's throttle reads.
    CSteppingRawClock& clock = m_relay.Clock();
    NewDialog(L"logs", L"events.xml");
    const HWND hDlg = m_pDialog->GetWindow();
    EXPECT_EQ(GetWindowText(hDlg), L"Download Status");
    EXPECT_EQ(Text(CMediaDownloadStatusDlg::kStatusTextID), L"");
    EXPECT_EQ(Text(CMediaDownloadStatusDlg::kSpeedTextID), L"Download Status 3") << "until the first report";
    struct SRow {
        int64_t received;
        int64_t total;
        int64_t bytesPerSecond;
        const char* szProgress;
        const char* szSpeed;
        int iBar;
    };
    // The text rounds while the bar cuts off: 1023 of 1024 is 99.9% with the bar at 99, and 1 MB
    // of 1 GB is 0.1% with the bar at 0. Sizes count bytes and speeds count bits, both in steps of
    // 1024: 127 bytes per second are 1016 bps, 131072 are 1.00 Mb/s.
    const SRow rows[] = {
        {3000000, 6000000, 125000, "Progress: 2.86 MB / 5.72 MB (50.0%)", "Speed: 976.6 Kbps", 50},
        {1023, 1024, 127, "Progress: 1023 bytes / 1.0 KB (99.9%)", "Speed: 1016 bps", 99},
        {1048576, 1073741824, 131072, "Progress: 1.00 MB / 1.000 GB (0.1%)", "Speed: 1.00 Mb/s", 0},
        {1073741824, 1073741824, 134217728, "Progress: 1.000 GB / 1.000 GB (100.0%)", "Speed: 1.000 Gb/s", 100},
        // Nothing to divide by while the size is unknown.
        {5000, 0, 0, "Progress: 4.9 KB / 0 bytes (0.0%)", "Speed: 0 bps", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szProgress);
        // 300 ms in microseconds, more than the 200 ms throttle; with less, the row's report would
        // be dropped and the texts of the row before would remain.
        clock.Advance(300000);
        // Joined before the pump, so the report is already waiting when the test's thread
        // dispatches it.
        std::thread agent([&] { m_pDialog->OnDownloadProgress(L"events.xml", row.received, row.total, row.bytesPerSecond); });
        agent.join();
        PumpWindow(hDlg);
        EXPECT_EQ(Narrow(Text(CMediaDownloadStatusDlg::kStatusTextID)), "Downloading events.xml");
        EXPECT_EQ(Narrow(Text(CMediaDownloadStatusDlg::kProgressTextID)), row.szProgress);
        EXPECT_EQ(Narrow(Text(CMediaDownloadStatusDlg::kSpeedTextID)), row.szSpeed);
        EXPECT_EQ(BarPosition(), row.iBar);
    }
}

TEST_F(MediaDownloadStatusDlgTest, ReportsEveryTenMillisecondsAreShownEveryTwoHundredTheFirstAtOnce)
{
    // The fake relay core's raw clock, which the dialog's throttle reads.
    CSteppingRawClock& clock = m_relay.Clock();
    NewDialog(L"logs", L"events.xml");
    const HWND hDlg = m_pDialog->GetWindow();
    std::thread agent([&] {
        // Report i comes at i * 10 ms and carries 1000 + i bytes, so a shown text tells which
        // report it came from.
        for (int i = 0; i < 100; ++i) {
            m_pDialog->OnDownloadProgress(L"events.xml", 1000 + i, 1000000, 1000);
            clock.Advance(10000);
        }
    });
    agent.join();
    std::vector<std::wstring> shown;
    MSG msg;
    // Dispatched one at a time with the text read after each, since pumping them all at once would
    // leave just the last text to see.
    while (PeekMessage(&msg, hDlg, 0, 0, PM_REMOVE)) {
        DispatchMessage(&msg);
        shown.push_back(Text(CMediaDownloadStatusDlg::kProgressTextID));
    }
    // At 0, 210, 420, 630 and 840 ms: more than 200 ms after the last one.
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(Narrow(shown[0]), "Progress: 1000 bytes / 976.6 KB (0.1%)");
    // The report at 200 ms is not yet more than 200 ms after the first; the one at 210 ms is, and
    // it is number 21, hence 1021 bytes.
    EXPECT_EQ(Narrow(shown[1]), "Progress: 1021 bytes / 976.6 KB (0.1%)");
}

TEST_F(MediaDownloadStatusDlgTest, PlainFilesLandUnderTheirRootOrAreRefused)
{
    struct SRow {
        const char* szName;
        bool bDownloadsFolder;
        bool bSeparateDevices;
        std::wstring directory;
        std::wstring name;
        std::wstring expected;  // under the scratch folder; empty: refused
        // Compared only for rows that start; the 0 of the refused rows is not looked at.
        int iFolderType;
    };
    const SRow rows[] = {
        {"device folder under the downloads", true, true, L"2026/12 December/19", L"events.xml",
         L"downloads/Device 12/2026/12 December/19/events.xml", 3},
        {"backslashes separate too", true, false, L"2026\\12 December", L"events.xml",
         L"downloads/2026/12 December/events.xml", 3},
        {"no downloads folder: the recordings root", false, false, L"logs", L"debug.log", L"recordings/logs/debug.log", 1},
        {"parent folder", true, true, L"../../outside", L"events.xml", L"", 0},
        {"absolute folder", true, false, L"/tmp/outside", L"events.xml", L"", 0},
        {"name with a slash", true, true, L"logs", L"../outside.xml", L"", 0},
        {"name with a backslash", true, true, L"logs", L"sub\\outside.xml", L"", 0},
        {"name ..", true, true, L"logs", L"..", L"", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // Set before the dialog is made, as the rows differ in their folders and share one
        // fixture.
        Configure(row.bDownloadsFolder, row.bSeparateDevices);
        CScriptedResponder responder;  // no box expected
        NewDialog(row.directory, row.name);
        const bool bStarted = m_pDialog->SendDownloadFileRequest();
        // A refusal shows in the return value alone: the responder expects no box, and the dialog
        // stays open until it is closed below.
        EXPECT_EQ(bStarted, !row.expected.empty());
        if (bStarted) {
            EXPECT_EQ(m_pDialog->GetLocalPath(), m_scratch.Path(row.expected));
            EXPECT_EQ(m_pDialog->GetFolderType(), row.iFolderType);
            struct stat info;
            // The remote has not been pumped, so the local file must exist from the start of the
            // request on, before any data arrives.
            EXPECT_EQ(stat(Narrow(m_scratch.Path(row.expected)).c_str(), &info), 0);
        }
        EXPECT_TRUE(CloseDialogAndDelete());
        // For a started row the close has to end the running agent too; for a refused row none may
        // have been left behind.
        EXPECT_EQ(m_relay.Downloads().GetCount(), 0);
    }
    // Nothing was made outside the two roots.
    const SToolResult found = RunTool("find '" + m_scratch.Native() + "' -mindepth 1", "");
    ASSERT_EQ(found.exitCode, 0);
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind(m_scratch.Native() + "/downloads", 0) == 0 ||
                    line.rfind(m_scratch.Native() + "/recordings", 0) == 0)
            << line;
    // The row with the absolute folder points outside the scratch folder, where the search above
    // cannot see it, so its target is checked by itself.
    EXPECT_NE(access("/tmp/outside/events.xml", F_OK), 0);
}

namespace {

struct SCallbackSeen {
    std::wstring path;
    void* pContext = nullptr;
    int iTag = 0;
    int iCalls = 0;
};

// The context is the SCallbackSeen to fill in. It is stored as well, so the test can compare the
// pointer that came back with the one it gave.
void RecordCompletion(const std::wstring& path, void* pContext, int iTag)
{
    auto* pSeen = static_cast<SCallbackSeen*>(pContext);
    pSeen->path = path;
    pSeen->pContext = pContext;
    pSeen->iTag = iTag;
    ++pSeen->iCalls;
}

}  // namespace

TEST_F(MediaDownloadStatusDlgTest, AfterSuccessTheFileIsOpenedCopiedOrHandedOverAsConfigured)
{
    const std::string xdgOpen = InstallXdgOpen();
    CScopedEnvironment path("PATH", (m_scratch.Native() + "/tools").c_str());
    CScopedEnvironment display("DISPLAY", ":99");
    const std::wstring exportFolder = m_scratch.Path(L"export");
    ASSERT_EQ(mkdir(Narrow(exportFolder).c_str(), 0700), 0);

    using SCall = std::pair<std::string, std::vector<std::string>>;
    struct SRow {
        const char* szName;
        std::wstring fileName;
        bool bOpen;
        std::wstring program;
        std::wstring copyFolder;
        bool bCallback;
        int iOwnerTag;
        // Set for the rows where nothing is opened, copied or called back; the success box is then
        // the user's only sign that the download ended.
        bool bSuccessBox;
        // The launches, with "$FILE" for the downloaded path.
        std::vector<SCall> calls;
    };
    const std::string kFile = "$FILE";
    // A program, a copy folder or a callback each takes the place of the default open, and with a
    // copy folder it is the folder that gets opened. The default open takes a.avi and shot.JPG,
    // whose extension is in capitals, but not setup.exe, run.sh or evil.desktop: these launch
    // nothing and get the box.
    const SRow rows[] = {
        {"a program", L"a.avi", true, L"/opt/viewer/play", L"", false, 1, false, {{"/opt/viewer/play", {kFile}}}},
        {"a copy folder", L"a.avi", true, L"", exportFolder, false, 1, false, {{xdgOpen, {Narrow(exportFolder)}}}},
        {"a completion callback", L"a.avi", true, L"", L"", true, 4, false, {}},
        {"default open of a recording", L"a.avi", true, L"", L"", false, 1, false, {{xdgOpen, {kFile}}}},
        {"default open of a picture", L"shot.JPG", true, L"", L"", false, 1, false, {{xdgOpen, {kFile}}}},
        {"a program file", L"setup.exe", true, L"", L"", false, 1, true, {}},
        {"a script", L"run.sh", true, L"", L"", false, 1, true, {}},
        {"a desktop entry", L"evil.desktop", true, L"", L"", false, 1, true, {}},
        {"open after download off", L"a.avi", false, L"", L"", false, 1, true, {}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // Made anew for each row, so the calls compared below are this row's alone.
        CRecordingLauncher launcher;
        CScriptedResponder responder;
        if (row.bSuccessBox)
            responder.ExpectBox(L"Media Download", L"Download Success !", IDOK);
        SCallbackSeen seen;
        const std::wstring directory = L"2026/12 December/19";
        // 5000 bytes lie far below the chunk size set in SetUp, so a single request covers the
        // file.
        m_relay.Remote().AddFile(row.fileName, std::string(5000, 'v'));
        NewDialog(directory, row.fileName);
        m_pDialog->SetOpenAfterDownload(row.bOpen);
        m_pDialog->SetProgram(row.program);
        m_pDialog->SetCopyFolder(row.copyFolder);
        m_pDialog->SetOwnerTag(row.iOwnerTag);
        if (row.bCallback)
            m_pDialog->SetCompletionCallback(&RecordCompletion, &seen, 9);
        ASSERT_TRUE(m_pDialog->SendDownloadFileRequest());
        // Copied now, because RunToTheEnd deletes the dialog.
        const std::wstring localPath = m_pDialog->GetLocalPath();
        EXPECT_EQ(localPath, m_scratch.Path(L"downloads/Device 12/" + directory + L"/" + row.fileName));
        // The owner is shared by the rows, so earlier requests are dropped and the count of one
        // below belongs to this download's end.
        m_pOwner->folderRequests.clear();
        ASSERT_TRUE(RunToTheEnd());

        ASSERT_EQ(m_pOwner->folderRequests.size(), 1u);
        EXPECT_EQ(m_pOwner->folderRequests[0].folder, L"Device 12/" + directory);
        EXPECT_EQ(m_pOwner->folderRequests[0].iFolderType, 3);
        EXPECT_EQ(m_pOwner->folderRequests[0].iTag, row.iOwnerTag);
        std::vector<SCall> expected = row.calls;
        // The downloaded path is known only at this point, so the placeholder in the row's
        // expected arguments is replaced here.
        for (SCall& call : expected)
            for (std::string& argument : call.second)
                if (argument == kFile)
                    argument = Narrow(localPath);
        EXPECT_EQ(launcher.calls, expected);
        if (row.bCallback) {
            EXPECT_EQ(seen.iCalls, 1);
            EXPECT_EQ(seen.path, localPath);
            EXPECT_EQ(seen.pContext, &seen);
            EXPECT_EQ(seen.iTag, 9);
        }
        if (!row.copyFolder.empty()) {
            // The content is compared, not just the name, so an empty or cut copy fails.
            std::ifstream copy(Narrow(exportFolder) + "/" + Narrow(row.fileName));
            std::stringstream bytes;
            bytes << copy.rdbuf();
            EXPECT_EQ(bytes.str(), std::string(5000, 'v'));
        }
    }
}

// A recording's whole set comes through the media agent; its data file is
// the one opened, and the owner hears of the agent's folder.
TEST_F(MediaDownloadStatusDlgTest, ARecordingsSetArrivesAndItsDataFileIsOpened)
{
    const std::string xdgOpen = InstallXdgOpen();
    CScopedEnvironment path("PATH", (m_scratch.Native() + "/tools").c_str());
    CScopedEnvironment display("DISPLAY", ":99");
    CRecordingLauncher launcher;
    CScriptedResponder responder;  // no box
    const std::wstring base = L"10_20_30_0007_2";
    // The description names the extension .avi, which tells which of the set's files holds the
    // data. The request itself gives only the base name.
    m_relay.Remote().AddFile(base + L".mfd",
                             "<cvn:MediaFileDescription xmlns:cvn=\"urn:corvane:cvn\"><cvn:MediaFileExtension>.avi"
                             "</cvn:MediaFileExtension><cvn:DeviceID>12</cvn:DeviceID></cvn:MediaFileDescription>");
    m_relay.Remote().AddFile(base + L".mif", std::string(300, 'i'));
    // An empty member belongs to the set too and must not keep the download from ending.
    m_relay.Remote().AddFile(base + L".sig", std::string());
    m_relay.Remote().AddFile(base + L".avi", std::string(7000, 'a'));
    NewDialog(L"2026/12 December/19", base);
    m_pDialog->SetRecordingTimes(L"2026/12/19 10:20:30", L"2026/12/19 10:25:00");
    m_pDialog->SetOpenAfterDownload(true);
    ASSERT_TRUE(m_pDialog->SendDownloadMediaFileRequest());
    EXPECT_EQ(m_pDialog->GetFolderType(), 3);
    const HWND hDlg = m_pDialog->GetWindow();
    int iDeleted = 0;
    // The remote is pumped in each round, unlike for a plain file, because further requests can
    // follow once the description has arrived.
    ASSERT_TRUE(PumpUntil(hDlg, [&] {
        m_relay.Remote().Pump();
        iDeleted += m_pOwner->TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
        return iDeleted > 0;
    }));
    m_pDialog = nullptr;
    // The data file is stored with _Device added to its base name: 10_20_30_0007_2.avi arrives as
    // 10_20_30_0007_2_Device.avi.
    const std::wstring data = m_scratch.Path(L"downloads/Device 12/2026/12 December/19/" + base + L"_Device.avi");
    struct stat info;
    ASSERT_EQ(stat(Narrow(data).c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 7000);
    ASSERT_EQ(m_pOwner->folderRequests.size(), 1u);
    EXPECT_EQ(m_pOwner->folderRequests[0].folder, L"Device 12/2026/12 December/19");
    EXPECT_EQ(m_pOwner->folderRequests[0].iFolderType, 3);
    using SCall = std::pair<std::string, std::vector<std::string>>;
    EXPECT_EQ(launcher.calls, (std::vector<SCall>{{xdgOpen, {Narrow(data)}}}));
}

TEST_F(MediaDownloadStatusDlgTest, FailuresShowTheFailureBoxAndRequestsThatCannotStartShowNothing)
{
    {
        CScriptedResponder responder;
        responder.ExpectBox(L"Media Download", L"Download Failed !", IDOK);
        NewDialog(L"logs", L"missing.xml");
        ASSERT_TRUE(m_pDialog->SendDownloadFileRequest());
        // The remote side has no such file: its request error ends the agent with 3.
        ASSERT_TRUE(RunToTheEnd());
        // The owner is asked to refresh a folder only after a success.
        EXPECT_TRUE(m_pOwner->folderRequests.empty());
    }
    {
        CScriptedResponder responder;
        responder.ExpectBox(L"Media Download", L"Download Failed !", IDOK);
        NewDialog(L"logs", L"events.xml");
        // Reports the end straight to the dialog, with no request made before, so the code alone
        // has to bring up the failure box and the delete request.
        std::thread agent([&] { m_pDialog->OnDownloadEnded(5); });
        agent.join();
        const HWND hDlg = m_pDialog->GetWindow();
        int iDeleted = 0;
        EXPECT_TRUE(PumpUntil(hDlg, [&] {
            iDeleted += m_pOwner->TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
            return iDeleted > 0;
        }));
        m_pDialog = nullptr;
    }
    {
        CScriptedResponder responder;  // no box at all
        NewDialog(L"logs", L"events.xml");
        // Without a source both kinds of request return false and show no box. The dialog does not
        // close itself then, so the test does it.
        m_pDialog->SetDownloadSource(nullptr);
        EXPECT_FALSE(m_pDialog->SendDownloadFileRequest());
        EXPECT_FALSE(m_pDialog->SendDownloadMediaFileRequest());
        EXPECT_TRUE(CloseDialogAndDelete());
        EXPECT_EQ(responder.Transcript().size(), 0u);
    }
}

TEST_F(MediaDownloadStatusDlgTest, CancelDuringARecordingEndsItsAgentAndClosesWithoutAMessage)
{
    CScriptedResponder responder;  // no box at all
    // The remote is not pumped before the Cancel, so this description never arrives and the agent
    // is still waiting for it.
    m_relay.Remote().AddFile(L"10_20_30_0007_2.mfd", "<cvn:MediaFileDescription/>");
    NewDialog(L"2026/12 December/19", L"10_20_30_0007_2");
    const HWND hDlg = m_pDialog->GetWindow();
    ASSERT_TRUE(m_pDialog->SendDownloadMediaFileRequest());
    EXPECT_EQ(Narrow(Text(CMediaDownloadStatusDlg::kStatusTextID)), "Sending download request...");
    EXPECT_EQ(m_relay.Downloads().GetCount(), 1) << "the description is being fetched";
    // SendMessage returns after the dialog has handled the click, which is why the agent count can
    // be checked on the next line without pumping.
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(m_relay.Downloads().GetCount(), 0) << "cancelled at once";
    int iDeleted = 0;
    ASSERT_TRUE(PumpUntil(hDlg, [&] {
        iDeleted += m_pOwner->TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
        return iDeleted > 0;
    }));
    m_pDialog = nullptr;
    // Uses the handle saved at the start, since the dialog object no longer exists.
    EXPECT_FALSE(IsWindow(hDlg));
    // The remote's late blocks find no agent.
    m_relay.Remote().Pump();
    EXPECT_TRUE(responder.Transcript().empty());
}

// The window closes while the remote side delivers on another thread, to
// a file agent or through a media agent: the close waits for a report in
// progress, and the deleted dialog is never reached afterwards
// (AddressSanitizer and ThreadSanitizer watch).
TEST_F(MediaDownloadStatusDlgTest, StressCloseRacesTheAgentsReports)
{
#ifdef CORVANE_TSAN_BUILD
    // ThreadSanitizer slows the code down a lot, so fewer rounds are run; ten still go through all
    // eight delays below.
    const int kRounds = 10;
#else
    const int kRounds = 40;
#endif
    CScriptedResponder responder;
    m_relay.Remote().AddFile(L"big.bin", std::string(400000, 'b'));
    // A recording's first member, through the media agent.
    m_relay.Remote().AddFile(L"big.mfd", std::string(400000, 'm'));
    for (int iRound = 0; iRound < kRounds; ++iRound) {
        SCOPED_TRACE(iRound);
        // Even rounds download the plain file, odd rounds the recording.
        const bool bRecording = iRound % 2 == 1;
        NewDialog(L"logs", bRecording ? L"big" : L"big.bin");
        ASSERT_TRUE(bRecording ? m_pDialog->SendDownloadMediaFileRequest() : m_pDialog->SendDownloadFileRequest());
        std::atomic<bool> bStop{false};
        // Delivers in steps of one, so the close can fall between two deliveries or into one. It
        // yields when there is nothing to deliver.
        std::thread remote([&] {
            while (!bStop.load())
                if (m_relay.Remote().Pump(1) == 0)
                    std::this_thread::yield();
        });
        // Moves the close along the transfer, from 0 to 1400 microseconds in steps of 200; round
        // 11 waits 600. As the cycle is even, plain files get 0, 400, 800 and 1200, and recordings
        // the delays between.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (iRound % 8)));
        // The remote thread keeps running through the close and the deletion; stopping it earlier
        // would take away the late reports this test is about.
        EXPECT_TRUE(CloseDialogAndDelete());
        bStop.store(true);
        // Joined before the count and the next round, so no delivery of this round can reach the
        // next dialog.
        remote.join();
        EXPECT_EQ(m_relay.Downloads().GetCount(), 0);
    }
}

}  // namespace
