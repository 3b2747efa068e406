// "Find Media Recordings" with the layer's calendar at 1 May 2012 and a
// main frame that records every command: the day's lists it asks for under
// the date-query token, the device box narrowed by the answers, and the
// search OK starts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "console/history/FindMediaRecordingsDlg.h"
#include "console/history/tests/EventsWindowTestSupport.h"
#include "console/settings/DialogTextHelpers.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "testing/ScratchFolder.h"

namespace find_media_recordings_test {

using events_window_support::PinCalendarToday;

// "role device storage token directory", one per request.
std::vector<std::string> Requests(const std::vector<SCaptureDeviceCommand>& commands)
{
    std::vector<std::string> lines;
    for (const SCaptureDeviceCommand& command : commands) {
        EXPECT_EQ(command.m_eType, CaptureDeviceCommandGetRecordingsList);
        // Role 2, device 3, storage 1 and token 1 for 1 May give "2 3 1 1 2012/05 May/01".
        lines.push_back(std::to_string(command.GetMachineRole()) + " " + std::to_string(command.m_iDeviceID) + " " +
                        std::to_string(command.m_iStorageSource) + " " + std::to_string(command.m_iReceiveToken) + " " +
                        std::string(command.m_directory.begin(), command.m_directory.end()));
    }
    return lines;
}

// Keeps the order of the box, which the tests expect sorted by text and not by the order in which
// devices were added.
std::vector<std::wstring> BoxTexts(HWND hBox)
{
    std::vector<std::wstring> texts;
    const int iCount = static_cast<int>(SendMessage(hBox, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < iCount; ++i) {
        wchar_t buffer[128] = {};
        SendMessage(hBox, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer));
        texts.emplace_back(buffer);
    }
    return texts;
}

// Fills the two fields these tests vary. They expect types 1, 2 and 3 to count as a recording of
// the device, and 0, 4 and 9 not to.
SMediaFileEntry Recording(int32_t iType, int32_t iDevice)
{
    SMediaFileEntry entry;
    entry.m_iMediaType = iType;
    entry.m_iDeviceID = iDevice;
    return entry;
}

class FindMediaRecordings : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        // Pinned before the window is created, so the calendar opens on this day. The pin is
        // process-wide, which is why TearDown removes it.
        PinCalendarToday(2012, 5, 1);
        m_monitor.deviceNames[7] = L"Truck7";
        m_monitor.bSeparateDownloadsFolder = true;
        m_monitor.serversWithDownloads = {3};
        // Devices and servers are added out of id order, while the expected requests go by id: 7
        // before 12, and server 1 before 3.
        for (int32_t iDevice : {12, 7, 30})
            m_dialog.AddDevice(iDevice);
        m_dialog.AddServer(3);
        m_dialog.AddServer(1);
        m_dialog.SetDateQueryToken(1);
    }
    void TearDown() override { UiSetTodayForTests(nullptr); }

    // Also used after a Cancel, when Create is expected to give back the same window and
    // ShowWindow brings it up again. Null means that creation failed.
    HWND Open()
    {
        const HWND hDlg = m_dialog.Create(m_monitor.GetMainWindow());
        if (hDlg != nullptr)
            ShowWindow(hDlg, SW_SHOWNORMAL);
        return hDlg;
    }
    HWND Box() { return GetDlgItem(m_dialog.GetWindow(), CFindMediaRecordingsDlg::kDeviceBoxID); }
    // Puts the text in the device box and sends OK. New requests join those already recorded, so a
    // test that compares them clears the monitor's list first.
    void TypeAndSearch(const wchar_t* wszText)
    {
        SetWindowText(Box(), wszText);
        SendMessage(m_dialog.GetWindow(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }

    CFakeUserMonitor m_monitor;
    CFindMediaRecordingsDlg m_dialog{&m_monitor};
};

TEST_F(FindMediaRecordings, OpeningAsksEveryStorageForTodayAndTheAnswersNarrowTheBox)
{
    const HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    SYSTEMTIME selected;
    SendDlgItemMessage(hDlg, CFindMediaRecordingsDlg::kCalendarID, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&selected));
    EXPECT_EQ(selected.wYear, 2012);
    EXPECT_EQ(selected.wMonth, 5);
    EXPECT_EQ(selected.wDay, 1);
    EXPECT_EQ(m_dialog.GetDateText(), L"2012/05 May/01");
    // Each machine is asked for storage 1; the console and server 3, which have downloads, are
    // asked for storage 3 as well. That makes 2 + 3 + 3 = 8 requests.
    const std::vector<std::string> expected = {
        "3 0 1 1 2012/05 May/01", "3 0 3 1 2012/05 May/01",  // the console, and its downloads
        "2 1 1 1 2012/05 May/01",                            // the servers in id order
        "2 3 1 1 2012/05 May/01", "2 3 3 1 2012/05 May/01",  // one announced downloads
        "1 7 1 1 2012/05 May/01", "1 12 1 1 2012/05 May/01", "1 30 1 1 2012/05 May/01",
    };
    EXPECT_EQ(Requests(m_monitor.commands), expected);
    EXPECT_EQ(BoxTexts(Box()), (std::vector<std::wstring>{L"Device 12", L"Device 30", L"Truck7"}));

    // Other folders, and entries of other types, change nothing.
    m_dialog.HandleMediaFilesList(L"2012/05 May/02", {Recording(2, 12)});
    m_dialog.HandleMediaFilesList(L"2012/05 May/01", {Recording(0, 30), Recording(4, 30)});
    EXPECT_EQ(BoxTexts(Box()).size(), 3u);
    // The first answer that fits replaces the full list: 12 and 7 stay, and 30 goes because its
    // type 9 does not count.
    m_dialog.HandleMediaFilesList(L"2012/05 May/01", {Recording(2, 12), Recording(1, 7), Recording(9, 30)});
    EXPECT_EQ(BoxTexts(Box()), (std::vector<std::wstring>{L"Device 12", L"Truck7"}));
    // Later answers for the same day add to the set and do not replace it, so 30 joins 12 and 7
    // again.
    m_dialog.HandleMediaFilesList(L"2012/05 May/01", {Recording(3, 30)});
    EXPECT_EQ(BoxTexts(Box()).size(), 3u);
}

TEST_F(FindMediaRecordings, OkSearchesTheTypedDeviceInEveryStorageAndItsOwnFolders)
{
    ASSERT_NE(Open(), nullptr);
    m_monitor.commands.clear();
    // The fixture did not add 57 as a device; a typed id is enough for a search.
    TypeAndSearch(L"57");
    EXPECT_EQ(m_monitor.Count("PrepareRecordingsSearch 57 '2012/05 May/01'"), 1);
    EXPECT_EQ(m_dialog.GetSelectedDeviceID(), 57);
    // The search carries token 2 where the day query had 1. The console, the servers and device 57
    // are asked for the day folder, which makes 6 requests. The console and servers are then asked
    // for the same day under "Device 57", which makes 5 more.
    const std::vector<std::string> expected = {
        "3 0 1 2 2012/05 May/01",           "3 0 3 2 2012/05 May/01",           "2 1 1 2 2012/05 May/01",
        "2 3 1 2 2012/05 May/01",           "2 3 3 2 2012/05 May/01",           "1 57 1 2 2012/05 May/01",
        "3 0 1 2 Device 57/2012/05 May/01", "3 0 3 2 Device 57/2012/05 May/01", "2 1 1 2 Device 57/2012/05 May/01",
        "2 3 1 2 Device 57/2012/05 May/01", "2 3 3 2 Device 57/2012/05 May/01",
    };
    EXPECT_EQ(Requests(m_monitor.commands), expected);

    // Texts that are no device id keep the selected one.
    for (const wchar_t* wszText : {L"abc", L"0", L"-3", L"5x"}) {
        // The whole text must be a positive number, so "5x" is not read as 5. OK still starts a
        // search each time, for the device kept from before: 1 + 4 gives the 5 counted below.
        TypeAndSearch(wszText);
        EXPECT_EQ(m_dialog.GetSelectedDeviceID(), 57);
    }
    EXPECT_EQ(m_monitor.Count("PrepareRecordingsSearch 57 '2012/05 May/01'"), 5);
}

TEST_F(FindMediaRecordings, CancelHidesAndTheNextShowKeepsTheDayTheBoxAndTheSets)
{
    const HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    SYSTEMTIME day;
    day.wYear = 2012;
    day.wMonth = 4;
    day.wDay = 30;
    NMSELCHANGE select;
    select.nmhdr.hwndFrom = GetDlgItem(hDlg, CFindMediaRecordingsDlg::kCalendarID);
    select.nmhdr.idFrom = CFindMediaRecordingsDlg::kCalendarID;
    select.nmhdr.code = MCN_SELECT;
    select.stSelStart = day;
    select.stSelEnd = day;
    // The calendar control itself is not moved, so the new date text has to come from the
    // notification.
    SendMessage(hDlg, WM_NOTIFY, CFindMediaRecordingsDlg::kCalendarID, reinterpret_cast<LPARAM>(&select));
    EXPECT_EQ(m_dialog.GetDateText(), L"2012/04 April/30");
    m_dialog.HandleMediaFilesList(L"2012/04 April/30", {Recording(2, 7)});
    const std::vector<std::wstring> box = BoxTexts(Box());
    const std::wstring text = GetWindowText(Box());
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_FALSE(IsWindowVisible(hDlg));
    // Taken after the day change has made its own requests. The count must be the same after
    // reopening: showing the hidden dialog asks for no lists again.
    const size_t uiCommands = m_monitor.commands.size();
    // The same handle shows that Cancel hid the window and did not destroy it.
    EXPECT_EQ(Open(), hDlg);
    EXPECT_TRUE(IsWindowVisible(hDlg));
    EXPECT_EQ(m_dialog.GetDateText(), L"2012/04 April/30");
    EXPECT_EQ(BoxTexts(Box()), box);
    EXPECT_EQ(GetWindowText(Box()), text);
    EXPECT_EQ(m_monitor.commands.size(), uiCommands);
}

TEST_F(FindMediaRecordings, TranslatedTitleAndLabelsAndAMirroredRightToLeftDialog)
{
    CScratchFolder folder;
    // The stream closes at the end of the statement, before Load reads the file. The escaped angle
    // brackets come back as real ones, which makes translated text easy to tell from the built-in
    // English.
    std::ofstream(folder.Native() + "/texts.xml")
        << "\xEF\xBB\xBF<Texts><Languages Default='he'><lang id='he' rtl='true'>Hebrew</lang></Languages><TextsList>"
        << "<SEARCH><he>&lt;SEARCH&gt;</he></SEARCH><RECORDINGS><he>&lt;RECORDINGS&gt;</he></RECORDINGS>"
        << "<DEVICE><he>&lt;DEVICE&gt;</he></DEVICE></TextsList></Texts>\n";
    CLanguageTexts texts;
    ASSERT_TRUE(texts.Load(folder.Path(L"texts.xml")));
    ASSERT_TRUE(texts.IsRightToLeft());
    m_monitor.pLanguageTexts = &texts;
    const HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    EXPECT_EQ(GetWindowText(hDlg), L"<SEARCH> <RECORDINGS>");
    EXPECT_EQ(GetDlgItemText(hDlg, CFindMediaRecordingsDlg::kDeviceLabelID), L"<DEVICE>:");
    EXPECT_EQ(GetDlgItemText(hDlg, IDCANCEL), L"Cancel");  // no translation: the resource's
    // Device 12 has no name, so its entry is made of the translated word and the id.
    EXPECT_EQ(BoxTexts(Box())[0], L"<DEVICE> 12");
    EXPECT_NE(GetWindowLongPtr(hDlg, GWL_EXSTYLE) & WS_EX_RIGHT, 0);
    const HWND hLabel = GetDlgItem(hDlg, CFindMediaRecordingsDlg::kDeviceLabelID);
    EXPECT_EQ(GetWindowLongPtr(hLabel, GWL_STYLE) & SS_RIGHT, 0);
    EXPECT_NE(GetWindowLongPtr(hLabel, GWL_EXSTYLE) & WS_EX_RTLREADING, 0);
    // The label stood at the left; mirrored it stands at the right.
    RECT label{};
    RECT client{};
    GetWindowRect(hLabel, &label);
    GetClientRect(hDlg, &client);
    EXPECT_GT(label.left, client.right / 2);
}

}  // namespace find_media_recordings_test
