// "Go to time" run as a modal dialog, its OK and Cancel pressed on the
// built window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/history/FindPlaybackTimeDlg.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/tests/ScriptedResponder.h"

namespace {

// Runs one table of typed inputs through the real modal dialog. For each row a callback is queued
// before DoModal and then runs inside it, typing the text and pressing OK. Accepted input ends the
// dialog with IDOK and leaves the seconds in GetResult; refused input raises a box and leaves the
// dialog open, so the callback has to press Cancel or DoModal would not return. The box is queued
// before DoModal as well, since it appears during the run.
TEST(FindPlaybackTimeDlg, TypedTimesGiveSecondsAfterTheStartOrABoxThatKeepsTheDialogOpen)
{
    UiStartBackend(true);
    struct SRow {
        const wchar_t* wszStart;
        const wchar_t* wszInput;
        const wchar_t* wszBox;  // null: accepted
        int32_t iSeconds;
    };
    const wchar_t* kStart = L"2020/01/01 10:15:00";
    // Length is judged before format, so 10:2 fails on length while 10-20 has a good length and
    // fails on its separator. Hours and minutes have no upper limit: 99:99 is 362340 seconds, less
    // 36900 for 10:15, which gives 325440.
    const SRow rows[] = {
        {kStart, L"10:20", nullptr, 300},
        {kStart, L"10:15:30", nullptr, 30},
        {kStart, L"10:15", nullptr, 0},
        {kStart, L"10:14", L"Time before beginning", 0},
        {kStart, L"1:20", L"Invalid length of input", 0},
        {kStart, L"10:2", L"Invalid length of input", 0},
        {kStart, L"", L"Invalid length of input", 0},
        {kStart, L"10-20", L"Invalid input format", 0},
        {kStart, L"1a:20", L"Invalid input format", 0},
        {kStart, L"10:20-30", L"Invalid input format", 0},
        {kStart, L"99:99", nullptr, 99 * 3600 + 99 * 60 - (10 * 3600 + 15 * 60)},
        // An unparsable start counts from midnight.
        {L"yesterday", L"08:30:05", nullptr, 8 * 3600 + 30 * 60 + 5},
        // A recording that began before midnight cannot reach past it.
        {L"2020/01/01 23:50:00", L"00:10", L"Time before beginning", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.wszInput, row.wszInput + wcslen(row.wszInput)));
        CScriptedResponder responder;
        std::wstring shownStart;
        // The lambda captures by reference, so shownStart can be compared after DoModal has
        // returned and the controls are gone.
        responder.ExpectDialogRun(CFindPlaybackTimeDlg::kDialogID, [&](HWND hDlg) {
            shownStart = GetDlgItemText(hDlg, CFindPlaybackTimeDlg::kStartTextID);
            SetDlgItemText(hDlg, CFindPlaybackTimeDlg::kTimeEditID, row.wszInput);
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            // Still open after a box: Cancel ends it.
            if (row.wszBox != nullptr)
                SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        if (row.wszBox != nullptr)
            responder.ExpectBox(L"Go to time", row.wszBox, IDOK);
        CFindPlaybackTimeDlg dialog;
        dialog.SetStartingTime(row.wszStart);
        const INT_PTR nEnd = dialog.DoModal(nullptr);
        EXPECT_EQ(shownStart, row.wszStart);
        if (row.wszBox == nullptr) {
            EXPECT_EQ(nEnd, IDOK);
            EXPECT_EQ(dialog.GetResult(), row.iSeconds);
        } else {
            // IDCANCEL shows that OK did not end the dialog, because an accepted time would have
            // returned IDOK first.
            EXPECT_EQ(nEnd, IDCANCEL);
            // The caption and an OK button only.
            ASSERT_EQ(responder.Transcript().size(), 2u);
            EXPECT_EQ(responder.Transcript()[1],
                      std::wstring(L"box Go to time: ") + row.wszBox + L" (" + std::to_wstring(MB_OK) + L")");
        }
    }
}

}  // namespace
