// "Export Recordings" over a recordings root written with the recording
// subsystem's own set writer: device 12 on three days, device 15 on one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/history/EditBoxTextLogger.h"
#include "console/history/ExportRecordingsDlg.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "console/history/tests/SystemDialogResponder.h"
#include "core/text/DateTime.h"
#include "platform/SystemTime.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/tests/ExportTestSupport.h"
#include "testing/RecordingProcessLauncher.h"
#include "testing/ScopedEnvironment.h"
#include "testing/ScratchFolder.h"

namespace export_recordings_test {

// Counts back in 24-hour steps of 864000000000 ticks of 100 ns. Starting from midday keeps the
// result on the wanted day even if an hour is gained or lost on the way; one day before 1 March
// gives 28 or 29 February. The result does not keep the caller's time of day.
SDateTime DaysBefore(const SDateTime& day, int iDays)
{
    uint64_t qwTime = 0;
    SDateTime midday = day;
    midday.hour = 12;
    midday.minute = 0;
    midday.second = 0;
    DateTimeToFileTime(qwTime, midday);
    SDateTime result{};
    FileTimeToDateTime(qwTime - uint64_t(iDays) * 864000000000ULL, result);
    return result;
}

// Builds the year, month and day levels of the recordings tree, for example 2012/05 May/01. The
// month must be 1 to 12, since it indexes the table, and the names are English whatever the
// locale.
std::wstring DayFolder(const SDateTime& day)
{
    static const wchar_t* const kMonths[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                             L"July",    L"August",   L"September", L"October", L"November", L"December"};
    wchar_t buffer[64];
    swprintf(buffer, 64, L"%04d/%02d %ls/%02d", day.year, day.month, kMonths[day.month - 1], day.day);
    return buffer;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Moves the picker and nothing else; the tests click kUpdateID to have the device list read again.
void SetPicker(HWND hDlg, int iID, const SDateTime& day)
{
    SYSTEMTIME picked;
    DateTimeToSystemTime(picked, day);
    SendDlgItemMessage(hDlg, iID, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&picked));
}

// An entry has to fit in 127 characters, because CB_GETLBTEXT is given no buffer size. A count of
// CB_ERR, which is -1, skips the loop and gives an empty list.
std::vector<std::wstring> ListTexts(HWND hDlg)
{
    std::vector<std::wstring> texts;
    const auto nCount = SendDlgItemMessage(hDlg, CExportRecordingsDlg::kDeviceListID, CB_GETCOUNT, 0, 0);
    for (LRESULT n = 0; n < nCount; ++n) {
        wchar_t buffer[128] = {};
        SendDlgItemMessage(hDlg, CExportRecordingsDlg::kDeviceListID, CB_GETLBTEXT, static_cast<WPARAM>(n),
                           reinterpret_cast<LPARAM>(buffer));
        texts.emplace_back(buffer);
    }
    return texts;
}

// Sent and not posted, so the handler has returned when this does; the tests read the list and the
// log on the next line.
void Click(HWND hDlg, int iID)
{
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iID, BN_CLICKED), 0);
}

// Cuts the text at each CR LF and leaves "at" just past the last one. For "a", CR LF, "b" it
// returns one line with "at" 3 and size 4, so the check below fails. An empty log gives no lines
// and passes.
std::vector<std::wstring> LogLines(HWND hDlg)
{
    const std::wstring text = GetDlgItemText(hDlg, CExportRecordingsDlg::kLogID);
    std::vector<std::wstring> lines;
    size_t at = 0;
    for (size_t end; (end = text.find(L"\r\n", at)) != std::wstring::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "every line ends with CR LF";
    return lines;
}

class ExportRecordingsDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        ASSERT_TRUE(m_scratch.IsValid());
        SMediaRecorderSettings settings;
        settings.RootDirectory = Root();
        m_config.SetSettings(settings);
        m_owner.pRecorderConfiguration = &m_config;
        // Only device 12 gets a name, which is why the list test expects device 15 as "15: ".
        m_owner.deviceNames[12] = L"Car 12";
        // Read once, so the sets written here and the paths the tests expect name the same day.
        GetLocalDateTime(m_today);
        SSetSpec spec;
        spec.blocks = {{0, MEDIA_INDEX_FLAG_KEY_FRAME}, {1, MEDIA_INDEX_FLAG_KEY_FRAME}, {2, MEDIA_INDEX_FLAG_KEY_FRAME}};
        for (int iDay = 0; iDay < 3; ++iDay) {
            spec.iDevice = 12;
            ASSERT_NO_FATAL_FAILURE(WriteSet(Root() + L"/" + DayFolder(DaysBefore(m_today, iDay)), L"10_20_30_0012_1", spec));
        }
        spec.iDevice = 15;
        ASSERT_NO_FATAL_FAILURE(WriteSet(Root() + L"/" + DayFolder(m_today), L"11_00_00_0015_1", spec));
    }
    std::wstring Root() const { return m_scratch.Path(L"rec"); }
    std::wstring Out() const { return m_scratch.Path(L"out"); }

    // Runs the dialog with the driver, which is to meet these boxes; the
    // dialog's end code.
    INT_PTR Run(CSystemDialogResponder& responder, const std::function<void(HWND)>& driver,
                const std::vector<const wchar_t*>& boxes = {})
    {
        // DoModal blocks until the dialog ends, so the driver and the boxes have to be registered
        // before it. The driver runs inside the dialog, and the Close click after it lets DoModal
        // return, so drivers need not close the dialog themselves.
        responder.ExpectDialogRun(CExportRecordingsDlg::kDialogID, [&](HWND hDlg) {
            driver(hDlg);
            Click(hDlg, CExportRecordingsDlg::kCloseID);
        });
        for (const wchar_t* wszBox : boxes)
            responder.ExpectBox(L"Start export", wszBox, IDOK);
        CExportRecordingsDlg dialog;
        dialog.SetUserMonitor(&m_owner);
        return dialog.DoModal(m_owner.GetMainWindow());
    }

    CScratchFolder m_scratch;
    CMediaRecorderConfiguration m_config;
    CFakeUserMonitor m_owner;
    SDateTime m_today{};
};

// Both devices recorded today, the period at opening. The period from two days ago to yesterday
// leaves device 12, and nine to eight days ago leaves nothing. CB_ERR as the selection means that
// no device is chosen in advance.
TEST_F(ExportRecordingsDlgTest, TheListShowsTheDevicesOfThePeriodReadAtOpeningOrAtUpdate)
{
    CSystemDialogResponder responder;
    std::vector<std::wstring> atOpening;
    std::vector<std::wstring> afterUpdate;
    std::vector<std::wstring> emptyPeriod;
    LRESULT nSelected = 0;
    const INT_PTR nEnd = Run(responder, [&](HWND hDlg) {
        atOpening = ListTexts(hDlg);
        nSelected = SendDlgItemMessage(hDlg, CExportRecordingsDlg::kDeviceListID, CB_GETCURSEL, 0, 0);
        SetPicker(hDlg, CExportRecordingsDlg::kStartDateID, DaysBefore(m_today, 2));
        SetPicker(hDlg, CExportRecordingsDlg::kEndDateID, DaysBefore(m_today, 1));
        Click(hDlg, CExportRecordingsDlg::kUpdateID);
        afterUpdate = ListTexts(hDlg);
        SetPicker(hDlg, CExportRecordingsDlg::kStartDateID, DaysBefore(m_today, 9));
        SetPicker(hDlg, CExportRecordingsDlg::kEndDateID, DaysBefore(m_today, 8));
        Click(hDlg, CExportRecordingsDlg::kUpdateID);
        emptyPeriod = ListTexts(hDlg);
    });
    EXPECT_EQ(nEnd, 1);
    EXPECT_EQ(atOpening, (std::vector<std::wstring>{L"12: Car 12", L"15: "}));
    EXPECT_EQ(nSelected, CB_ERR);
    EXPECT_EQ(afterUpdate, (std::vector<std::wstring>{L"12: Car 12"}));
    EXPECT_TRUE(emptyPeriod.empty());
}

// The first click has a folder but no device, the second a device but no folder, so each meets one
// box. The test does not create the output folder, so its absence afterwards shows that nothing
// was written.
TEST_F(ExportRecordingsDlgTest, StartWithoutADeviceOrAFolderShowsItsBoxAndExportsNothing)
{
    CSystemDialogResponder responder;
    EXPECT_EQ(Run(responder,
                  [&](HWND hDlg) {
                      SetDlgItemText(hDlg, CExportRecordingsDlg::kOutputFolderID, Out().c_str());
                      Click(hDlg, CExportRecordingsDlg::kStartID);
                      SetDlgItemText(hDlg, CExportRecordingsDlg::kOutputFolderID, L"");
                      SendDlgItemMessage(hDlg, CExportRecordingsDlg::kDeviceListID, CB_SETCURSEL, 0, 0);
                      Click(hDlg, CExportRecordingsDlg::kStartID);
                      EXPECT_TRUE(GetDlgItemText(hDlg, CExportRecordingsDlg::kLogID).empty());
                  },
                  {L"No device selected!", L"No output folder selected!"}),
              1);
    EXPECT_FALSE(std::filesystem::exists(Narrow(Out())));
}

// The pickers are moved without "Update": the export keeps the period read
// at opening (today only). A second export empties the log first.
TEST_F(ExportRecordingsDlgTest, ACopyExportOfTheChosenDeviceGivesTheExpectedTree)
{
    CSystemDialogResponder responder;
    std::filesystem::create_directories(Narrow(Out()));
    responder.answers = {Out()};
    std::vector<std::wstring> firstLog;
    std::vector<std::wstring> secondLog;
    Run(responder, [&](HWND hDlg) {
        // If the export read the pickers, it would add device 12's sets of the two earlier days
        // and the diff below would fail.
        SetPicker(hDlg, CExportRecordingsDlg::kStartDateID, DaysBefore(m_today, 2));
        Click(hDlg, CExportRecordingsDlg::kBrowseID);
        EXPECT_EQ(GetDlgItemText(hDlg, CExportRecordingsDlg::kOutputFolderID), Out());
        // Entry 0 is device 12. Device 15 also recorded today, so its files would turn up as
        // extras if the choice were ignored.
        SendDlgItemMessage(hDlg, CExportRecordingsDlg::kDeviceListID, CB_SETCURSEL, 0, 0);
        Click(hDlg, CExportRecordingsDlg::kStartID);
        firstLog = LogLines(hDlg);
        Click(hDlg, CExportRecordingsDlg::kStartID);
        secondLog = LogLines(hDlg);
    });
    ASSERT_EQ(responder.requests.size(), 1u);
    EXPECT_EQ(responder.requests[0].kind, ESystemDialog::Folder);
    EXPECT_EQ(responder.requests[0].caption, L"Select Output Folder");
    const std::string expected = m_scratch.Native() + "/expected/" + Narrow(DayFolder(m_today));
    std::filesystem::create_directories(expected);
    for (const char* szSuffix : {".mfd", ".mif", ".H264"})
        std::filesystem::copy_file(Narrow(Root()) + "/" + Narrow(DayFolder(m_today)) + "/10_20_30_0012_1" + szSuffix,
                                   expected + "/10_20_30_0012_1" + szSuffix);
    // diff exits with 0 only when both trees hold the same files with the same content, so missing
    // and extra files fail alike. It runs after the second export and so also covers exporting
    // again into a filled folder. The quotes keep a path with spaces in one piece.
    const std::string command = "diff -r '" + m_scratch.Native() + "/expected' '" + Narrow(Out()) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // A fatal check, since back() on an empty log would be undefined. If the log were not emptied,
    // the second reading would hold 8 lines instead of 4.
    ASSERT_EQ(firstLog.size(), 4u);
    EXPECT_EQ(firstLog.back(), L"File export done.");
    EXPECT_EQ(secondLog, firstLog);
}

// DoModal is called directly because Run would add a sent Close, which would be handled before the
// queued input.
TEST_F(ExportRecordingsDlgTest, OnlyCloseEndsTheDialogAndExploreOpensTheFolder)
{
    const std::string tools = m_scratch.Native() + "/tools";
    ASSERT_EQ(mkdir(tools.c_str(), 0700), 0);
    const std::string xdgOpen = tools + "/xdg-open";
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // before it is made executable.
    std::ofstream(xdgOpen) << "#!/bin/sh\nexit 0\n";
    chmod(xdgOpen.c_str(), 0700);
    // With the tools folder as the whole search path, the stub is the one xdg-open that a lookup
    // there can find.
    CScopedEnvironment path("PATH", tools.c_str());
    CScopedEnvironment display("DISPLAY", ":99");
    CRecordingLauncher launcher;
    CSystemDialogResponder responder;
    // Esc, the close box and then "Close" wait in the queue: the modal loop
    // ends at the first that ends the dialog.
    responder.ExpectDialogRun(CExportRecordingsDlg::kDialogID, [&](HWND hDlg) {
        SetDlgItemText(hDlg, CExportRecordingsDlg::kOutputFolderID, Out().c_str());
        Click(hDlg, CExportRecordingsDlg::kExploreID);
        EXPECT_TRUE(UiTestKey(hDlg, VK_ESCAPE));
        SUiTestInput closeBox;
        closeBox.kind = EUiTestInput::CloseBox;
        closeBox.hWnd = hDlg;
        EXPECT_TRUE(UiTestInject(closeBox));
        // Posted so that it waits behind Esc and the close box; a sent command would overtake
        // them.
        PostMessage(hDlg, WM_COMMAND, MAKEWPARAM(CExportRecordingsDlg::kCloseID, BN_CLICKED), 0);
    });
    CExportRecordingsDlg dialog;
    dialog.SetUserMonitor(&m_owner);
    EXPECT_EQ(dialog.DoModal(m_owner.GetMainWindow()), 1);
    using SCall = std::pair<std::string, std::vector<std::string>>;
    EXPECT_EQ(launcher.calls, (std::vector<SCall>{{xdgOpen, {Narrow(Out())}}}));
}

TEST(EditBoxTextLogger, LinesGoInAtTheCaretAndOverlongFormatsAreDropped)
{
    UiStartBackend(true);
    const HWND hEdit = CreateWindowEx(0, WC_EDIT, L"", ES_MULTILINE, 0, 0, 200, 100, nullptr, 0, nullptr);
    ASSERT_NE(hEdit, nullptr);
    CEditBoxTextLogger logger;
    logger.SetEditBox(hEdit);
    // The count starts at 1, so this pair brings it back to 1 and not to 0, which matters for an
    // object on the stack.
    EXPECT_EQ(logger.AddRef(), 2);
    EXPECT_EQ(logger.Release(), 1);
    EXPECT_EQ(logger.GetLogLevel(), 0);
    struct SRow {
        const char* szName;
        std::string arg;
        std::wstring shown;  // empty: dropped
    };
    // The limit applies to the formatted text: 511 characters go in, and 512 are dropped whole,
    // not cut. Empty text adds not even a line end. The two bytes C3 BC come out as the one
    // character U+00FC.
    const SRow rows[] = {
        {"511 characters", std::string(511, 'a'), std::wstring(511, L'a') + L"\r\n"},
        {"512 characters", std::string(512, 'b'), L""},
        {"empty", "", L""},
        {"UTF-8", "Z\xC3\xBCrich", L"Z\u00FCrich\r\n"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        SetWindowText(hEdit, L"before\r\n");
        SendMessage(hEdit, EM_SETSEL, static_cast<WPARAM>(-1), -1);
        logger.LogFormat(3, "%s", row.arg.c_str());
        EXPECT_EQ(GetWindowText(hEdit), L"before\r\n" + row.shown);
    }
    // At the caret, replacing a selection.
    SetWindowText(hEdit, L"one two");
    // Selects "one", which the logged "1" and its CR LF replace; the space before "two" stays.
    SendMessage(hEdit, EM_SETSEL, 0, 3);
    logger.LogText(1, "1");
    EXPECT_EQ(GetWindowText(hEdit), L"1\r\n two");
    DestroyWindow(hEdit);
}

}  // namespace export_recordings_test
