// The notification dialogs (271, 313, 318, 319) run modally and driven on
// the built window, on either backend; and the beep's one-at-a-time rule.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/history/AlarmSettingsDlg.h"
#include "console/history/BatteryAlarmSettingsDlg.h"
#include "console/history/BeepThread.h"
#include "console/history/NotificationListDlg.h"
#include "console/history/tests/SystemDialogResponder.h"
#include "platform/audio/Sound.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveApi.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace notification_dialogs_test {

// BM_CLICK makes the button act as if the user had pressed it: a check box toggles and its parent
// gets BN_CLICKED. The dialog's own handlers therefore run, which setting the check state directly
// would not cause.
void Click(HWND hDlg, int iID)
{
    SendDlgItemMessage(hDlg, iID, BM_CLICK, 0, 0);
}

bool Checked(HWND hDlg, int iID)
{
    return IsDlgButtonChecked(hDlg, iID) == BST_CHECKED;
}

bool Enabled(HWND hDlg, int iID)
{
    return IsWindowEnabled(GetDlgItem(hDlg, iID));
}

// Reads the text of the chosen list entry, or an empty string when nothing is selected. The buffer
// holds 64 characters with the terminator, so the list entries read through it must be shorter
// than that.
std::wstring SelectedText(HWND hDlg, int iID)
{
    const LRESULT nItem = SendDlgItemMessage(hDlg, iID, CB_GETCURSEL, 0, 0);
    wchar_t buffer[64] = {};
    if (nItem != CB_ERR)
        SendDlgItemMessage(hDlg, iID, CB_GETLBTEXT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// CB_SETCURSEL changes the selection without notifying the parent. The CBN_SELCHANGE is therefore
// sent by hand, as a user's choice would send it; without it the dialog would not enable fields or
// swap records.
void SelectItem(HWND hDlg, int iID, int iItem)
{
    SendDlgItemMessage(hDlg, iID, CB_SETCURSEL, static_cast<WPARAM>(iItem), 0);
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iID, CBN_SELCHANGE), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iID)));
}

// Sends the button's command straight to the dialog, which is how the handlers below finish a
// modal run. SendMessage returns after the command is handled, so End belongs last in a handler.
void End(HWND hDlg, int iButton)
{
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iButton, BN_CLICKED), 0);
}

// Runs the contact alarm dialog once per row and compares the whole values struct afterwards, then
// once more to follow the unit list and Cancel. The rows check how a number of seconds is split
// into a number and a unit: 7200 shows as 2 Hours, 180 as 3 Minutes, while 90 is no whole number
// of minutes and stays 90 Seconds.
void RunContactAlarmTable()
{
    using C = CAlarmSettingsDlg;
    struct SRow {
        const char* szName;
        int32_t iSeconds;
        const wchar_t* wszNumber;  // shown
        const wchar_t* wszUnit;
        bool bNumberEnabled;
        // What is done before OK: uncheck "View Default Video Channel",
        // type into the number field (null: nothing).
        bool bUncheckView;
        const wchar_t* wszTyped;
        // The seconds expected after OK. It differs from iSeconds in the last row, where the typed
        // "abc" is read as 0.
        int32_t iSecondsAfter;
    };
    const SRow rows[] = {
        {"two hours", 7200, L"2", L"Hours", true, false, nullptr, 7200},
        {"ninety seconds", 90, L"90", L"Seconds", true, false, nullptr, 90},
        {"three minutes", 180, L"3", L"Minutes", true, false, nullptr, 180},
        {"immediately", 0, L"", L"Immediately", false, false, nullptr, 0},
        {"unchecking the view keeps the time", 7200, L"2", L"Hours", true, true, nullptr, 7200},
        {"a number that is none", 90, L"90", L"Seconds", true, false, L"abc", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        CSystemDialogResponder responder;
        C dialog;
        dialog.values.bViewDefaultVideoChannel = true;
        dialog.values.bCloseChannelAfter = true;
        dialog.values.bNavigateTree = true;
        dialog.values.bRecordAudioOnAlarm = true;
        dialog.values.iCloseAfterSeconds = row.iSeconds;
        dialog.values.soundFile = L"/sounds/alarm.wav";
        // Copied before the run, so fields that nothing below touches must come back unchanged.
        // The handler and the lines after DoModal add the expected differences.
        C::SValues expected = dialog.values;
        std::wstring caption;
        // The handler is called from inside DoModal, while the window exists. The caption has to
        // be fetched there, since the window is gone by the time it is compared.
        responder.ExpectDialogRun(C::kDialogID, [&](HWND hDlg) {
            caption = GetWindowText(hDlg);
            EXPECT_EQ(GetDlgItemText(hDlg, C::kCloseNumberID), row.wszNumber);
            EXPECT_EQ(SelectedText(hDlg, C::kCloseUnitID), row.wszUnit);
            EXPECT_EQ(Enabled(hDlg, C::kCloseNumberID), row.bNumberEnabled);
            // The unit list stays enabled even for "Immediately", where the number field is off;
            // otherwise the user could not choose a timed unit again.
            EXPECT_TRUE(Enabled(hDlg, C::kCloseUnitID));
            EXPECT_TRUE(Checked(hDlg, C::kRecordAudioID));
            EXPECT_FALSE(Checked(hDlg, C::kBeepID));
            EXPECT_EQ(GetDlgItemText(hDlg, C::kSoundFileID), L"/sounds/alarm.wav");
            if (row.bUncheckView) {
                // Closing the channel makes sense only if it was opened, so unchecking the view
                // clears the close box and disables it with its number and unit. The seconds
                // survive this: the row still expects 7200.
                Click(hDlg, C::kViewVideoID);
                EXPECT_FALSE(Checked(hDlg, C::kCloseAfterID));
                EXPECT_FALSE(Enabled(hDlg, C::kCloseAfterID));
                EXPECT_FALSE(Enabled(hDlg, C::kCloseUnitID));
                EXPECT_FALSE(Enabled(hDlg, C::kCloseNumberID));
                expected.bViewDefaultVideoChannel = false;
                expected.bCloseChannelAfter = false;
            }
            if (row.wszTyped != nullptr)
                SetDlgItemText(hDlg, C::kCloseNumberID, row.wszTyped);
            // The beep box started unchecked, so one click turns it on. This gives every row a
            // change that OK has to store.
            Click(hDlg, C::kBeepID);
            End(hDlg, IDOK);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(caption, L"Contact Alarm Settings");
        expected.bBeep = true;
        expected.iCloseAfterSeconds = row.iSecondsAfter;
        EXPECT_EQ(dialog.values, expected);
    }

    // The unit follows its list: "Immediately" turns the number off, and
    // Cancel keeps every value.
    CSystemDialogResponder responder;
    C dialog;
    dialog.values.bViewDefaultVideoChannel = true;
    dialog.values.bCloseChannelAfter = true;
    dialog.values.iCloseAfterSeconds = 60;
    // A snapshot for the Cancel check. The handler below changes the unit, the close box and the
    // beep box, and none of that may reach the values.
    const C::SValues before = dialog.values;
    responder.ExpectDialogRun(C::kDialogID, [&](HWND hDlg) {
        EXPECT_EQ(SelectedText(hDlg, C::kCloseUnitID), L"Minutes");
        // Entry 0 is "Immediately", which needs no number; entry 1 is a timed unit, so the number
        // field comes back.
        SelectItem(hDlg, C::kCloseUnitID, 0);
        EXPECT_FALSE(Enabled(hDlg, C::kCloseNumberID));
        SelectItem(hDlg, C::kCloseUnitID, 1);
        EXPECT_TRUE(Enabled(hDlg, C::kCloseNumberID));
        // The close box starts checked, so this click clears it. Both fields must then go off,
        // although the number had just been enabled by the unit.
        Click(hDlg, C::kCloseAfterID);
        EXPECT_FALSE(Enabled(hDlg, C::kCloseUnitID));
        EXPECT_FALSE(Enabled(hDlg, C::kCloseNumberID));
        Click(hDlg, C::kBeepID);
        End(hDlg, IDCANCEL);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.values, before);
}

// Drives the Browse button with a scripted answer in place of the system's file dialog, then
// checks three things: what was asked for, what the sound field showed afterwards, and what OK
// stored.
void RunBrowseTable()
{
    CScratchFolder scratch;
    const std::wstring chosen = scratch.Path(L"ring.mp3");
    // Creates an empty file under the chosen name, because the request checked below carries the
    // flags that demand an existing file and path.
    fclose(fopen((scratch.Native() + "/ring.mp3").c_str(), "w"));
    CSystemDialogResponder responder;
    responder.answers = {chosen};
    CBatteryAlarmSettingsDlg dialog;
    dialog.reaction.soundFile = L"/old/ding.wav";
    dialog.reaction.bPopupAlarmsWindow = true;
    std::wstring caption;
    std::wstring afterBrowse;
    responder.ExpectDialogRun(CBatteryAlarmSettingsDlg::kDialogID, [&](HWND hDlg) {
        caption = GetWindowText(hDlg);
        EXPECT_TRUE(Checked(hDlg, CBatteryAlarmSettingsDlg::kPopupAlarmsID));
        // The answer is already in the responder, so the click runs the whole browse and the next
        // line can read the field at once.
        Click(hDlg, CBatteryAlarmSettingsDlg::kBrowseID);
        afterBrowse = GetDlgItemText(hDlg, CBatteryAlarmSettingsDlg::kSoundFileID);
        Click(hDlg, CBatteryAlarmSettingsDlg::kDisplayLocationID);
        End(hDlg, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(caption, L"Battery Alarm Settings");
    // Fatal on purpose, because the next line indexes the first request.
    ASSERT_EQ(responder.requests.size(), 1u);
    const SSystemDialogRequest& request = responder.requests[0];
    EXPECT_EQ(request.kind, ESystemDialog::OpenFile);
    EXPECT_EQ(request.initialName, L"/old/ding.wav");
    EXPECT_TRUE(request.defaultExtension.empty());
    // The mask picks out the two flags that matter here, so others may be set without failing the
    // test.
    EXPECT_EQ(request.flags & (OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST), OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
    using SFilter = std::pair<std::wstring, std::wstring>;
    EXPECT_EQ(request.filters, (std::vector<SFilter>{{L"Wave Files (*.wav)", L"*.wav"},
                                                     {L"mp3 files (*.mp3)", L"*.mp3"},
                                                     {L"Windows Media Audio Files (*.wma)", L"*.wma"},
                                                     {L"All Files (*.*)", L"*.*"}}));
    EXPECT_EQ(afterBrowse, chosen);
    // Built from the defaults plus three fields. Choosing a sound file must therefore not switch
    // on beeping or playing by itself.
    SNotificationReaction expected;
    expected.bPopupAlarmsWindow = true;
    expected.bDisplayDeviceLocation = true;
    expected.soundFile = chosen;
    EXPECT_EQ(dialog.reaction, expected);
}

// Checks the dialogs that edit several records through one set of controls. Edits have to be
// stored when the selection moves to another event type, shown again on return, and handed out by
// GetEntry only as OK or Cancel decides.
void RunListTables()
{
    using C = CNotificationListDlg;
    const std::vector<std::wstring> names = {L"Device Connection", L"Device Disconnection", L"Device Oversleep"};
    SNotificationReaction first;
    first.soundFile = L"/a.wav";
    SNotificationReaction second;
    second.bPopupAlarmsWindow = true;
    SNotificationReaction third;
    third.bPlaySoundFile = true;
    third.bDisplayDeviceLocation = true;  // no box for it in 318: kept
    const std::vector<SNotificationReaction> records = {first, second, third};

    struct SRow {
        const char* szName;
        INT_PTR nEnd;
    };
    // The same edits are made under both endings, so the two rows differ just in which records
    // GetEntry should return.
    for (const SRow& row : {SRow{"OK keeps the first type's changes", IDOK}, SRow{"Cancel changes nothing", IDCANCEL}}) {
        SCOPED_TRACE(row.szName);
        CSystemDialogResponder responder;
        CConnectionNotificationsDlg dialog;
        for (size_t n = 0; n < names.size(); ++n)
            dialog.AddEntry(names[n], records[n]);
        std::wstring caption;
        responder.ExpectDialogRun(CConnectionNotificationsDlg::kDialogID, [&](HWND hDlg) {
            caption = GetWindowText(hDlg);
            // With no such box in this dialog GetDlgItem gives null. The third record still has
            // its location flag set, and storing that record from the controls must not clear it.
            EXPECT_EQ(GetDlgItem(hDlg, C::kDisplayLocationID), nullptr);
            EXPECT_EQ(SelectedText(hDlg, C::kEventTypeID), L"Device Connection");
            EXPECT_EQ(GetDlgItemText(hDlg, C::kSoundFileID), L"/a.wav");
            Click(hDlg, C::kBeepID);
            SetDlgItemText(hDlg, C::kSoundFileID, L"/b.wav");
            // Moving from entry 0 to entry 2 has to store the beep and "/b.wav" for the first type
            // and load the third, whose play box is on and beep box off.
            SelectItem(hDlg, C::kEventTypeID, 2);
            EXPECT_TRUE(Checked(hDlg, C::kPlayID));
            EXPECT_FALSE(Checked(hDlg, C::kBeepID));
            // Unticks playing for the third type. Selecting entry 0 next has to store that, and
            // the two checks after it show that the first type's edits were kept.
            Click(hDlg, C::kPlayID);
            SelectItem(hDlg, C::kEventTypeID, 0);
            EXPECT_TRUE(Checked(hDlg, C::kBeepID));
            EXPECT_EQ(GetDlgItemText(hDlg, C::kSoundFileID), L"/b.wav");
            // The run ends on the second type, which was never edited. OK must store it as it was,
            // and must also keep the changes to the two types that are no longer shown.
            SelectItem(hDlg, C::kEventTypeID, 1);
            End(hDlg, row.nEnd);
        });
        EXPECT_EQ(dialog.DoModal(), row.nEnd);
        EXPECT_EQ(caption, L"Connection Notification");
        std::vector<SNotificationReaction> expected = records;
        // Only OK changes the expected records. After Cancel the originals are expected, even
        // though the edits were visible in the dialog while it ran.
        if (row.nEnd == IDOK) {
            expected[0].bBeep = true;
            expected[0].soundFile = L"/b.wav";
            expected[2].bPlaySoundFile = false;
        }
        for (int i = 0; i < 3; ++i) {
            SNotificationReaction taken;
            ASSERT_TRUE(dialog.GetEntry(i, taken));
            EXPECT_EQ(taken, expected[static_cast<size_t>(i)]) << i;
        }
        // Indexes just outside the three entries, -1 and 3, must be refused, and the caller's
        // record must be left at its defaults.
        SNotificationReaction untouched;
        EXPECT_FALSE(dialog.GetEntry(-1, untouched));
        EXPECT_FALSE(dialog.GetEntry(3, untouched));
        EXPECT_EQ(untouched, SNotificationReaction());
    }

    // 319 has the location box, and its sorted list shows every entry.
    CSystemDialogResponder responder;
    CDeviceProblemsNotificationDlg problems;
    SNotificationReaction battery;
    battery.bPopupAlarmsWindow = true;
    problems.AddEntry(L"Battery", battery);
    problems.AddEntry(L"Temperature", SNotificationReaction());
    std::wstring caption;
    responder.ExpectDialogRun(CDeviceProblemsNotificationDlg::kDialogID, [&](HWND hDlg) {
        caption = GetWindowText(hDlg);
        EXPECT_EQ(SendDlgItemMessage(hDlg, C::kEventTypeID, CB_GETCOUNT, 0, 0), 2);
        // "Battery" sorts before "Temperature", so list position 1 is also the second entry added,
        // and GetEntry(1) below reads the record edited here.
        SelectItem(hDlg, C::kEventTypeID, 1);
        EXPECT_EQ(SelectedText(hDlg, C::kEventTypeID), L"Temperature");
        Click(hDlg, C::kDisplayLocationID);
        End(hDlg, IDOK);
    });
    EXPECT_EQ(problems.DoModal(), IDOK);
    EXPECT_EQ(caption, L"Device Problems Notification");
    SNotificationReaction taken;
    ASSERT_TRUE(problems.GetEntry(0, taken));
    // The first entry was shown when the dialog opened and then left without an edit, so it must
    // come back equal to what was added.
    EXPECT_EQ(taken, battery);
    ASSERT_TRUE(problems.GetEntry(1, taken));
    EXPECT_TRUE(taken.bDisplayDeviceLocation);
}

void RunNotificationTables()
{
    RunContactAlarmTable();
    RunBrowseTable();
    RunListTables();
}

// Counts this process's threads with the given name by reading the comm file of each task in
// Linux's /proc. The result is a snapshot, as threads may start or end during the scan; -1 means
// the task folder could not be opened.
int CountTasksNamed(const std::string& name)
{
    int iCount = 0;
    DIR* pTasks = opendir("/proc/self/task");
    if (pTasks == nullptr)
        return -1;
    while (const dirent* pEntry = readdir(pTasks)) {
        if (pEntry->d_name[0] == '.')
            continue;
        FILE* pFile = fopen(("/proc/self/task/" + std::string(pEntry->d_name) + "/comm").c_str(), "r");
        // A thread can end between the directory read and this open. It is then gone and is simply
        // not counted.
        if (pFile == nullptr)
            continue;
        char comm[32] = {};
        // The kernel ends the name in comm with a newline, so the comparison adds one.
        if (fgets(comm, sizeof comm, pFile) != nullptr && std::string(comm) == name + "\n")
            ++iCount;
        fclose(pFile);
    }
    closedir(pTasks);
    return iCount;
}

// Polls every 5 ms until no beep is reported as sounding and no thread is named "Beep". Both are
// checked because the flag and the thread need not end at the same moment. The time limit is
// looked at only while something is still busy, so an already quiet process returns true at once.
bool WaitForQuiet(int iLimitMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (CBeepThread::IsSounding() || CountTasksNamed("Beep") > 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Puts the process-wide audio choice back when the test leaves its scope, including by a failed
// ASSERT, so later tests do not play into this test's file.
struct SVirtualOutputGuard {
    ~SVirtualOutputGuard()
    {
        AudioResetVirtualDevices();
        AudioSetOutputDevice(WAVE_MAPPER);
    }
};

// Sends the output to a WAV file by way of the virtual device, which is looked up by its name.
// WAVE_MAPPER as the result counts as not found and stops here, before a device is chosen.
void PlayIntoVirtualSink(const std::string& path)
{
    AudioSetVirtualSink({SVirtualAudioSink::EKind::WavFile, path, nullptr});
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    ASSERT_NE(uDevice, WAVE_MAPPER);
    AudioSetOutputDevice(uDevice);
}

// Takes one number from sox's statistics. They are printed on stderr, hence the redirection. From
// "Length (seconds):  1.000000" it finds the label, moves past the next colon and lets strtod skip
// the blanks, giving 1.0. A missing label gives -1, which is outside the ranges the test accepts.
double SoxFigure(const std::string& path, const char* szLabel)
{
    const std::string text = RunTool("sox '" + path + "' -n stat 2>&1", "").output;
    const size_t at = text.find(szLabel);
    return at == std::string::npos ? -1.0 : strtod(text.c_str() + text.find(':', at) + 1, nullptr);
}

TEST(NotificationDialogs, OnTheHeadlessBackend)
{
    UiStartBackend(true);
    RunNotificationTables();
}

// Runs the same tables as the headless test, so a difference between the two backends shows up as
// a failure in one of them.
TEST(NotificationDialogs, OnTheDesktopBackend)
{
    CScratchFolder scratch;
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    RunNotificationTables();
}

// The sink's WAV shows what sounded: one 1 s tone of 1000 Hz, however many
// requests came while it played.
TEST(Interop_sox, OneBeepSoundsAtATimeAndRequestsMeanwhileAreDropped)
{
    if (RunTool("command -v sox", "").exitCode != 0)
        GTEST_SKIP() << "sox is not installed";
    SVirtualOutputGuard guard;
    CScratchFolder scratch;
    const std::string sink = scratch.Native() + "/beep.wav";
    PlayIntoVirtualSink(sink);
    // A beep still sounding would make the first request below be dropped, so the test starts from
    // silence.
    ASSERT_TRUE(WaitForQuiet(20000));
    ASSERT_TRUE(CBeepThread::StartBeepThread(1000, 1000));
    // Starts at 1 for the request just asserted. Any of the 49 requests below that is accepted
    // raises it and fails the check after the loop.
    int iStarted = 1;
    int iMostThreads = 0;
    // The requests are spread over 100 ms, well inside the 1000 ms tone, so they arrive while it
    // plays.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (int i = 0; i < 49; ++i) {
        iStarted += CBeepThread::StartBeepThread(1000, 1000) ? 1 : 0;
        // A thread the beep starts carries its name until it renames
        // itself: only a second "Beep" that lasts is a second beep.
        int iThreads = CountTasksNamed("Beep");
        if (iThreads > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            iThreads = CountTasksNamed("Beep");
        }
        iMostThreads = std::max(iMostThreads, iThreads);
        // Sleeps to a fixed timetable: round 0 ends 98 ms before the limit and round 48 ends 2 ms
        // before it, which is one request every 2 ms. After a 20 ms recheck the next times have
        // already passed, so the loop catches up without sleeping.
        std::this_thread::sleep_until(until - std::chrono::milliseconds(2 * (49 - i)));
    }
    EXPECT_EQ(iStarted, 1);
    EXPECT_LE(iMostThreads, 1);
    // The file is measured only after the beep and its thread have ended, so that the whole tone
    // is in it.
    ASSERT_TRUE(WaitForQuiet(30000));
    // A second tone played after the first would bring the length near 2 seconds, so 1.0 within
    // 0.02 shows that the dropped requests were not queued.
    EXPECT_NEAR(SoxFigure(sink, "Length (seconds)"), 1.0, 0.02);
    EXPECT_NEAR(SoxFigure(sink, "Rough   frequency"), 1000, 10);
    // Once it has sounded, the next request beeps again.
    EXPECT_TRUE(CBeepThread::StartBeepThread(1000, 50));
    // Lets the short beep finish before the guard resets the audio devices at the end of the test.
    EXPECT_TRUE(WaitForQuiet(30000));
}

}  // namespace notification_dialogs_test
