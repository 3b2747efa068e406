// The historic activity window's requests, lists, devices, events and
// playback commands, on the headless backend with the main frame and the
// relay core faked.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "console/history/MediaDownloadStatusDlg.h"
#include "console/history/tests/HistoricActivityTestSupport.h"
#include "platform/SystemTime.h"
#include "recording/MediaRecorderConfiguration.h"
#include "testing/RunTool.h"
#include "testing/ScopedEnvironment.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace historic_activity_window_test {

using namespace historic_activity_support;

// Checks what the activity window asks for, what it keeps and what it sends, without looking at
// its drawing. Requests are compared as the short strings made by Describe, answers are fed in
// through SetRecordingsList, and the commands are drained between steps so that a step is judged
// only by its own. Event logs are read from the scratch folder or fetched by the download dialog
// through fake transfer agents, which have to be pumped by hand. Playback is tested by calling
// PlayRecordingAt with a list and a moment.
const std::string kFolder = "2024/05 May/17";
// Role 3 with device 0 is the console itself, role 1 a capture device and role 2 a server.
const std::string kLocal = "35 r3 d0 t1 " + kFolder;
const std::string kDevice42 = "35 r1 d42 t1 " + kFolder;
std::string Server(int iID)
{
    return "35 r2 d" + std::to_string(iID) + " t1 " + kFolder;
}

class HistoricActivityWindow : public CActivityWindowFixture {};

// The cases share one window and run in order, each starting from the answers the earlier ones
// left, so a case cannot be moved or removed alone.
TEST_F(HistoricActivityWindow, RequestsGoToWhoeverHasNotAnsweredForTheDayShown)
{
    struct SCase {
        const char* szName;
        std::function<void(CHistoricActivityWindow&)> act;
        std::vector<std::string> expected;
    };
    // One list serves as everybody's answer, since here it only matters that a source answered.
    const std::vector<SMediaFileEntry> list = {Entry(5, 0, -1, L"2024/05/17 10:00:00", L"2024/05/17 11:00:00")};
    const SCase cases[] = {
        {"nothing answered: the console, the device, the servers in id order",
         [](CHistoricActivityWindow& w) { w.ReloadAll(); },
         {kLocal, kDevice42, Server(3), Server(8)}},
        {"only the unanswered again",
         [&](CHistoricActivityWindow& w) {
             w.SetRecordingsList(0, 3, L"2024/05 May/17", list);
             w.SetRecordingsList(8, 2, L"2024/05 May/17", list);
             w.ReloadAll();
         },
         {kDevice42, Server(3)}},
        {"a new server is asked at once, though hidden", [](CHistoricActivityWindow& w) { w.AddServer(5); },
         {Server(5)}},
        {"a device list for another device is dropped",
         [&](CHistoricActivityWindow& w) {
             // Device 77 is not the selected one, so its list does not count as the answer of 42,
             // which is asked again.
             w.SetRecordingsList(77, 1, L"2024/05 May/17", list);
             w.ReloadAll();
         },
         {kDevice42, Server(3), Server(5)}},
        {"everyone answers", [&](CHistoricActivityWindow& w) {
             w.SetRecordingsList(42, 1, L"2024/05 May/17", list);
             w.SetRecordingsList(3, 2, L"2024/05 May/17", list);
             w.SetRecordingsList(5, 2, L"2024/05 May/17", list);
             w.ReloadAll();
         },
         {}},
        {"a new day asks everyone again, and a late list of the old day changes nothing",
         [&](CHistoricActivityWindow& w) {
             // Answers belong to a day. After the change the lists still arriving for the 17th are
             // recognised by their folder and ignored, so the sources that had answered are asked
             // anew for the 18th.
             w.SetDate(2024, 5, 18);
             w.SetRecordingsList(0, 3, L"2024/05 May/17", list);
             w.SetRecordingsList(3, 2, L"2024/05 May/17", list);
             w.ReloadAll();
         },
         {"35 r3 d0 t1 2024/05 May/18", "35 r1 d42 t1 2024/05 May/18", "35 r2 d3 t1 2024/05 May/18",
          "35 r2 d5 t1 2024/05 May/18", "35 r2 d8 t1 2024/05 May/18"}},
    };
    m_window.AddServer(8);
    m_window.AddServer(3);
    // New servers are asked in the order they were added, 8 before 3, while a reload goes by id.
    EXPECT_EQ(TakeCommands(), (std::vector<std::string>{Server(8), Server(3)}));
    m_window.AddDevice(42);
    m_window.SetRecordingsList(0, 3, L"2024/05 May/17", list);  // answered, so the combo is filled quietly
    m_window.ReloadAll();
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kDevicesComboID, 42));
    // Sets the day again so that the first case begins with nobody having answered, the console
    // included, and then throws away the requests sent during the set-up.
    m_window.SetDate(2024, 5, 17);
    TakeCommands();
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.szName);
        row.act(m_window);
        EXPECT_EQ(TakeCommands(), row.expected);
    }
    EXPECT_EQ(m_window.GetDayFolder(), L"2024/05 May/18");
}

TEST_F(HistoricActivityWindow, ADeviceListsEntriesTakeTheListsDeviceAndOnlyTheSelectedDevicesListIsKept)
{
    SelectDevice(42);
    // The entries carry ids 5 and 0, neither of them the selected device's, so the last check can
    // pass only if the ids were rewritten to 42.
    const std::vector<SMediaFileEntry> list = {Entry(5, 0, -1, L"2024/05/17 10:00:00", L"2024/05/17 11:00:00"),
                                               Entry(0, -1, 1, L"2024/05/17 12:00:00", L"2024/05/17 13:00:00")};
    // Two refusals come before the accepted list: the right day from the wrong device, then the
    // right device with the wrong day. The kept list stays empty through both.
    m_window.SetRecordingsList(41, 1, L"2024/05 May/17", list);
    EXPECT_TRUE(m_window.GetDeviceRecordings().empty());
    m_window.SetRecordingsList(42, 1, L"2024/05 May/16", list);
    EXPECT_TRUE(m_window.GetDeviceRecordings().empty());
    m_window.SetRecordingsList(42, 1, L"2024/05 May/17", list);
    ASSERT_EQ(m_window.GetDeviceRecordings().size(), 2u);
    for (const SMediaFileEntry& entry : m_window.GetDeviceRecordings())
        EXPECT_EQ(entry.m_iDeviceID, 42);
}

// Static helpers of the date test: the clock pinned at 22:30 UTC.
uint64_t LateEveningUtc()
{
    SYSTEMTIME st;
    st.wYear = 2024;
    st.wMonth = 5;
    st.wDay = 17;
    st.wHour = 22;
    st.wMinute = 30;
    uint64_t qwTime = 0;
    PlatformSystemTimeToFileTime(&st, &qwTime);
    return qwTime;
}

TEST(HistoricActivityDate, TheFirstDayIsTheLocalDateNotTheUtcOne)
{
    UiStartBackend(true);
    // The sign in these zone names is reversed: Etc/GMT-2 lies two hours east of UTC. 22:30 on the
    // 17th in UTC is therefore 00:30 on the 18th locally, and the two dates differ.
    CScopedEnvironment zone("TZ", "Etc/GMT-2");
    tzset();
    // Clock and zone are set before the window exists, because the day is never given to it and it
    // has to find its own.
    PlatformSetSystemFileTimeSourceForTesting(&LateEveningUtc);
    CFakeUserMonitor owner;
    {
        CHistoricActivityWindow window;
        window.SetUserMonitor(&owner);
        window.ReloadAll();
        ASSERT_FALSE(owner.commands.empty());
        // The first request's folder shows which day the window chose.
        EXPECT_EQ(owner.commands[0].m_directory, L"2024/05 May/18");
    }
    PlatformSetSystemFileTimeSourceForTesting(nullptr);
    // The scoped variable is still in force here, so TZ is removed before tzset; otherwise the
    // library would read the test's zone again.
    unsetenv("TZ");
    tzset();
}

TEST_F(HistoricActivityWindow, TheDevicesComboListsEveryKnownDeviceAndKeepsItsSelection)
{
    // Device 8 appears in the log alone, 11 only in the console's list, 12 only in the server's
    // and 42 only as connected, so each way of learning of a device is covered by itself.
    WriteFile(LocalLogPath(), LogText({EventAt(8, CaptureDeviceEventDeviceConnected, At(2024, 5, 17, 9, 0, 0)),
                                       EventAt(8, CaptureDeviceEventZoneEntry, At(2024, 5, 17, 9, 5, 0))}));
    m_owner.deviceNames[11] = L"Truck";
    // The entry with device 0 must not show up in the combo.
    m_window.SetRecordingsList(0, 3, L"2024/05 May/17",
                               {Entry(0, 0, -1, L"2024/05/17 01:00:00", L"2024/05/17 02:00:00"),
                                Entry(11, 0, -1, L"2024/05/17 01:00:00", L"2024/05/17 02:00:00")});
    m_window.AddServer(4);
    m_window.SetRecordingsList(4, 2, L"2024/05 May/17",
                               {Entry(12, 0, -1, L"2024/05/17 01:00:00", L"2024/05/17 02:00:00")});
    m_window.AddDevice(42);
    m_window.ReloadAll();
    const HWND hCombo = GetDlgItem(m_hWnd, CHistoricActivityWindow::kDevicesComboID);
    auto items = [&] {
        std::vector<std::string> texts;
        const int iCount = static_cast<int>(SendMessage(hCombo, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < iCount; ++i) {
            // CB_GETLBTEXT takes no length and copies the whole text, so the buffer has to be
            // longer than the longest item.
            wchar_t buffer[64] = {};
            SendMessage(hCombo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer));
            texts.push_back(Narrow(buffer) + "=" +
                            std::to_string(SendMessage(hCombo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0)));
        }
        return texts;
    };
    // The order is by text and not by id, so "Device 8" follows "Device 42" and the named device
    // comes last.
    EXPECT_EQ(items(), (std::vector<std::string>{"Device 12=12", "Device 42=42", "Device 8=8", "Truck=11"}));
    EXPECT_EQ(SendMessage(hCombo, CB_GETCURSEL, 0, 0), CB_ERR) << "no device chosen yet";

    ASSERT_TRUE(Choose(CHistoricActivityWindow::kDevicesComboID, 8));
    EXPECT_EQ(m_window.GetSelectedDevice(), 8);
    ASSERT_TRUE(m_window.AreEventsLoaded());
    const int32_t iEvents = m_window.GetEventsHistory().GetCount();
    EXPECT_EQ(iEvents, 2);
    // The log changes on disk: a device change does not read it again.
    WriteFile(LocalLogPath(), LogText({EventAt(8, CaptureDeviceEventDeviceConnected, At(2024, 5, 17, 9, 0, 0))}));
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kDevicesComboID, 12));
    EXPECT_TRUE(m_window.AreEventsLoaded());
    // The file now holds one event, so a count still at 2 shows that the loaded log was reused.
    EXPECT_EQ(m_window.GetEventsHistory().GetCount(), iEvents);

    m_window.AddDevice(50);
    m_window.ReloadAll();
    EXPECT_EQ(items().size(), 5u);
    const LRESULT selected = SendMessage(hCombo, CB_GETCURSEL, 0, 0);
    ASSERT_NE(selected, CB_ERR);
    // The selection is checked by the item's data, because a refilled list may put the device at
    // another index.
    EXPECT_EQ(SendMessage(hCombo, CB_GETITEMDATA, static_cast<WPARAM>(selected), 0), 12);
}

// The events of a server or of the device come through the download
// dialog over the fake relay core's transfer agents.
class HistoricActivityEvents : public CActivityWindowFixture {
protected:
    void SetUp() override
    {
        // The base makes the window first. The transfer services are connected only at the end,
        // and no download can be sent before that.
        CActivityWindowFixture::SetUp();
        SMediaRecorderSettings settings;
        settings.RootDirectory = m_scratch.Path(L"recordings");
        settings.DownloadsRootDirectory = m_scratch.Path(L"downloads");
        // Puts a device's downloads under a folder of its own, which the expected path of the
        // device's log includes.
        settings.DownloadsSeparateDeviceFolders = true;
        m_configuration.SetSettings(settings);
        m_transfer.SetRecordingConfiguration(&m_configuration);
        // A chunk of one mebibyte holds the short log whole.
        m_transfer.Downloads().SetChunkSize(1 << 20);
        m_relay.pTransfer = &m_transfer;
        m_log = LogText({EventAt(42, CaptureDeviceEventDeviceConnected, At(2024, 5, 17, 9, 0, 0)),
                         EventAt(42, CaptureDeviceEventVisualMotionDetected, At(2024, 5, 17, 9, 1, 0)),
                         EventAt(42, CaptureDeviceEventDeviceDisconnected, At(2024, 5, 17, 9, 2, 0))});
        // The remote side offers the log under its plain daily name; the different local names
        // come from the window.
        m_transfer.Remote().AddFile(L"EventsLog_2024_05_17.txt", m_log);
    }
    void TearDown() override
    {
        // The order matters: the window handles what is still queued, dialogs that asked to be
        // deleted are taken away, and only then are the transfer agents shut down.
        PumpWindow(m_hWnd);
        m_owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
        m_transfer.Shutdown();
    }
    // Runs the download to its end: true when the dialog asked to go.
    bool RunDownload()
    {
        int iDeleted = 0;
        // The dialog's own messages, and this window's.
        const HWND hDialog = FindWindow(nullptr, L"Download Status");
        // Nothing moves by itself here. Each round lets the remote side answer and the window
        // handle its messages, until a dialog asks its owner to delete it.
        return PumpUntil(hDialog, [&] {
            m_transfer.Remote().Pump();
            PumpWindow(m_hWnd);
            iDeleted += m_owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
            return iDeleted > 0;
        });
    }
    std::string Find(const std::string& pattern)
    {
        // Gives one path per match, relative to the scratch folder and ended by a newline, or an
        // empty string. The quotes leave the pattern to find and not to the shell.
        return RunTool("cd '" + m_scratch.Native() + "' && find . -name '" + pattern + "'", "").output;
    }

    CMediaRecorderConfiguration m_configuration;
    CFakeTransferRelay m_transfer;
    std::string m_log;
};

TEST_F(HistoricActivityEvents, TheLocalSourceReadsTheDaysLogOfTheConsole)
{
    WriteFile(LocalLogPath(), m_log);
    SelectDevice(42);
    m_window.ReloadAll();
    ASSERT_TRUE(m_window.AreEventsLoaded());
    ASSERT_EQ(m_window.GetEventsHistory().GetCount(), 3);
    int32_t iSequence = 0;
    uint64_t qwTime = 0;
    SCaptureDeviceEvent event;
    // Entries count from 0 in log order, so 1 is the motion event of 09:01.
    ASSERT_TRUE(m_window.GetEventsHistory().GetEventEntry(1, iSequence, qwTime, event));
    EXPECT_EQ(event.m_eType, CaptureDeviceEventVisualMotionDetected);
    EXPECT_EQ(event.m_iDeviceID, 42);
    EXPECT_TRUE(m_relay.judged.empty()) << "nothing downloaded";
}

TEST_F(HistoricActivityEvents, AServersLogComesFromTheSmallestIdIntoAFileNamedAfterItsAddress)
{
    struct SRow {
        const char* szReported;
        const char* szLocalFile;
    };
    const SRow rows[] = {
        {"192.168.1.5:8000", "ServerEvents_192.168.1.5_8000.txt"},
        // A peer's text with folders in it stays one name in the downloads folder.
        {"../x/y", "ServerEvents_.._x_y.txt"},
        {"", "ServerEvents.txt"},
    };
    // The larger id is added first, so picking the first server added and picking the smallest id
    // would give different results.
    m_window.AddServer(9);
    m_window.AddServer(4);
    SelectDevice(42);
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szReported);
        m_relay.addresses[4] = row.szReported;
        // Server 9 has an address too, so choosing it by mistake would show in the name of the
        // local file.
        m_relay.addresses[9] = "10.0.0.9:8000";
        m_relay.judged.clear();
        // Going to the local source and back makes the choice of the server a fresh one, and the
        // log is fetched again for every row.
        ASSERT_TRUE(Choose(CHistoricActivityWindow::kEventsSourceComboID, CHistoricActivityWindow::SourceLocal));
        ASSERT_TRUE(Choose(CHistoricActivityWindow::kEventsSourceComboID, CHistoricActivityWindow::SourceServer));
        EXPECT_FALSE(m_window.AreEventsLoaded()) << "until the file arrives";
        ASSERT_EQ(m_relay.judged.size(), 1u);
        EXPECT_EQ(m_relay.judged[0].m_eType, CaptureDeviceCommandRequestFileContent);
        EXPECT_EQ(m_relay.judged[0].GetMachineRole(), 2);
        EXPECT_EQ(m_relay.judged[0].m_iDeviceID, 4);
        EXPECT_EQ(m_relay.judged[0].m_iStorageSource, 1);
        EXPECT_EQ(m_relay.judged[0].m_directory, L"2024/05 May/17");
        ASSERT_TRUE(RunDownload());
        const std::vector<std::string> requests = m_transfer.Remote().Requests();
        ASSERT_FALSE(requests.empty());
        // The remote file is asked for by the same name whichever server holds it; only the local
        // copy is named after the address.
        EXPECT_EQ(requests.back().rfind("EventsLog_2024_05_17.txt ", 0), 0u) << requests.back();
        // In "../x/y" each slash becomes an underscore and the dots stay, so the name ends in
        // .._x_y. A server's log goes straight into the day's folder, with no device folder above
        // it.
        EXPECT_EQ(Find(row.szLocalFile), std::string("./downloads/2024/05 May/17/") + row.szLocalFile + "\n");
        EXPECT_TRUE(m_window.AreEventsLoaded());
        EXPECT_EQ(m_window.GetEventsHistory().GetCount(), 3);
    }
    EXPECT_EQ(Find("y.txt"), "") << "nothing in another folder";
}

TEST_F(HistoricActivityEvents, NothingIsFetchedWithoutAServerOrPermissionAndAFailedSendIsTriedAgain)
{
    SelectDevice(42);
    // No server connected.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kEventsSourceComboID, CHistoricActivityWindow::SourceServer));
    // Without a server there is nobody to ask, so the relay is not even consulted and no dialog is
    // made.
    EXPECT_TRUE(m_relay.judged.empty());
    EXPECT_EQ(m_owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage), 0);
    // The relay core refuses.
    m_relay.bAllowed = false;
    // The relay is asked before a dialog exists, so a refusal leaves nothing to clean up.
    ASSERT_TRUE(Choose(CHistoricActivityWindow::kEventsSourceComboID, CHistoricActivityWindow::SourceDevice));
    ASSERT_EQ(m_relay.judged.size(), 1u);
    EXPECT_EQ(m_relay.judged[0].GetMachineRole(), 1);
    EXPECT_EQ(m_relay.judged[0].m_iDeviceID, 42);
    EXPECT_EQ(m_owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage), 0) << "no dialog made";
    EXPECT_TRUE(m_transfer.Remote().Requests().empty());
    // A dialog that cannot send is closed, and the next reload tries again.
    m_relay.bAllowed = true;
    // Permission is given but there are no transfer services, so this time a dialog is made, fails
    // to send and asks to be deleted, hence the one request below.
    m_relay.pTransfer = nullptr;
    m_window.ReloadAll();
    EXPECT_EQ(m_owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage), 1);
    EXPECT_FALSE(m_window.AreEventsLoaded());
    m_relay.pTransfer = &m_transfer;
    // The failed attempt did not count as loaded, so a plain reload is enough to start the
    // download again.
    m_window.ReloadAll();
    ASSERT_TRUE(RunDownload());
    EXPECT_EQ(Find("DeviceEvents_42.txt"), "./downloads/Device 42/2024/05 May/17/DeviceEvents_42.txt\n");
    EXPECT_TRUE(m_window.AreEventsLoaded());
    EXPECT_EQ(m_window.GetEventsHistory().GetCount(), 3);
}

TEST_F(HistoricActivityWindow, PlaybackStartsInTheFirstRecordingOfTheRowAroundTheMoment)
{
    SelectDevice(42);
    // The order matters: the clips of device 7 and of channel 1 also cover 10:15 and come first,
    // so they must be passed over by device and channel. "first" and "second" then both match, and
    // the earlier in the list wins.
    const std::vector<SMediaFileEntry> list = {
        Entry(7, 0, -1, L"2024/05/17 10:00:00", L"2024/05/17 11:00:00", L"other device"),
        Entry(42, 1, -1, L"2024/05/17 10:00:00", L"2024/05/17 11:00:00", L"other channel"),
        Entry(42, 0, -1, L"2024/05/17 10:00:00", L"2024/05/17 10:30:00", L"first"),
        Entry(42, 0, -1, L"2024/05/17 09:00:00", L"2024/05/17 12:00:00", L"second"),
        Entry(42, 2, 0, L"2024/05/17 13:00:00", L"2024/05/17 14:00:00", L"both"),
        Entry(42, 3, -1, L"garbage", L"2024/05/17 23:00:00", L"unparsable start"),
        Entry(42, 3, -1, L"2024/05/17 01:00:00", L"later", L"unparsable end"),
        Entry(42, 4, -1, L"2024/05/16 23:50:00", L"2024/05/17 00:20:00", L"over midnight"),
    };
    struct SRow {
        const char* szName;
        SDateTime clicked;
        int iKind;
        int32_t iChannel;
        const wchar_t* wszPlayed;  // null: nothing sent
        int64_t llPosition;
    };
    // The position is the clicked time less the start. 10:15 is 900 seconds into "first"; at
    // exactly 10:00 that clip does not count and "second", begun at 09:00, plays from 3600. From
    // 23:50 to 00:05 is 900 seconds, so the date is part of the sum.
    const SRow rows[] = {
        {"the first around the moment", At(2024, 5, 17, 10, 15, 0), SActivityRow::KindVideo, 0, L"first", 900},
        {"starts are strict", At(2024, 5, 17, 10, 0, 0), SActivityRow::KindVideo, 0, L"second", 3600},
        {"ends are strict", At(2024, 5, 17, 12, 0, 0), SActivityRow::KindVideo, 0, nullptr, 0},
        {"another channel's row", At(2024, 5, 17, 10, 15, 0), SActivityRow::KindVideo, 1, L"other channel", 900},
        {"both channels: the video row", At(2024, 5, 17, 13, 0, 10), SActivityRow::KindVideo, 2, L"both", 10},
        {"both channels: the audio row", At(2024, 5, 17, 13, 0, 20), SActivityRow::KindAudio, 0, L"both", 20},
        {"an audio row matches no video channel", At(2024, 5, 17, 10, 15, 0), SActivityRow::KindAudio, 1, nullptr, 0},
        {"unparsable times never play", At(2024, 5, 17, 12, 0, 0), SActivityRow::KindVideo, 3, nullptr, 0},
        {"an offset across midnight", At(2024, 5, 17, 0, 5, 0), SActivityRow::KindVideo, 4, L"over midnight", 900},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        m_owner.commands.clear();
        // Id 8 and role 2 name the source that holds the clip, not the recorded device 42, and the
        // command has to go to that source.
        const bool bSent = m_window.PlayRecordingAt(row.clicked, list, 8, 2, row.iKind, row.iChannel);
        EXPECT_EQ(bSent, row.wszPlayed != nullptr);
        // Checked with ASSERT, because the lines below take the first command.
        ASSERT_EQ(m_owner.commands.size(), bSent ? 1u : 0u);
        if (!bSent)
            continue;
        const SCaptureDeviceCommand& command = m_owner.commands[0];
        EXPECT_EQ(command.m_eType, CaptureDeviceCommandInitializePlayback);
        EXPECT_EQ(command.m_iDeviceID, 8);
        EXPECT_EQ(command.GetMachineRole(), 2);
        EXPECT_EQ(command.m_directory, L"2024/05 May/17");
        EXPECT_EQ(command.m_name, row.wszPlayed);
        EXPECT_EQ(command.m_llPosition, row.llPosition);
    }
}

TEST(HistoricActivityNames, PeerTextsBecomeOnePlainFileName)
{
    EXPECT_EQ(CHistoricActivityWindow::SafeFileNamePart(L"192.168.1.5:8000"), L"192.168.1.5_8000");
    // ASCII letters, digits, dots, hyphens and underscores stay; slashes, backslashes, colons and
    // spaces each become one underscore, so the result cannot name a folder.
    EXPECT_EQ(CHistoricActivityWindow::SafeFileNamePart(L"../x\\y z"), L".._x_y_z");
    EXPECT_EQ(CHistoricActivityWindow::SafeFileNamePart(L"host-1_a.B"), L"host-1_a.B");
    // Letters outside ASCII are replaced as well, one underscore for each character.
    EXPECT_EQ(CHistoricActivityWindow::SafeFileNamePart(L"\u00e9\u4e2d"), L"__");
}

}  // namespace historic_activity_window_test
