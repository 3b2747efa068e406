/*
 * Checks dialogs with no desktop behind them: the conversion of dialog units to pixels, integers
 * read from and written to controls, the answer of a modal call, centring, painting, and the
 * shared control tables. The table tests hand a CNoViews reader to the table runs, so there is no
 * widget to compare with. A test that makes a dialog declares its CUiTestWindows first, and some
 * also take the owner window from it.
 */
#include <gtest/gtest.h>

#include "platform/ui/tests/DialogTableRuns.h"

namespace {

using namespace dialog_tables;

struct SConversionRow {
    const char* szName;
    RECT units;
    RECT pixels;
};

// The expected pixels are x * 6 / 4 and y * 13 / 8, rounded to the nearest whole number, with each
// edge converted on its own. For the combo, 91 gives 136.5 and so 137, while 52 gives 84.5 and so
// 85.
TEST(DialogUnits, ConvertAsTheDialogFontDoes)
{
    const std::vector<SConversionRow> rows = {
        {"dialog 301", {0, 0, 258, 135}, {0, 0, 387, 219}},
        {"dialog 301's OK", {60, 114, 110, 128}, {90, 185, 165, 208}},
        {"dialog 301's faster combo", {91, 52, 184, 131}, {137, 85, 276, 213}},
        {"dialog 321", {0, 0, 186, 97}, {0, 0, 279, 158}},
        {"dialog 321's edit", {57, 36, 136, 49}, {86, 59, 204, 80}},
        {"dialog 321's label", {58, 17, 166, 27}, {87, 28, 249, 44}},
        {"half rounds away from zero", {1, 4, -1, -4}, {2, 7, -2, -7}},
    };
    for (const SConversionRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const RECT pixels = DialogUnitsToPixels(row.units);
        EXPECT_EQ(pixels.left, row.pixels.left);
        EXPECT_EQ(pixels.top, row.pixels.top);
        EXPECT_EQ(pixels.right, row.pixels.right);
        EXPECT_EQ(pixels.bottom, row.pixels.bottom);
    }
    // MulDiv() reports failure as -1, both for a zero divisor and for a result that does not fit
    // in 32 bits.
    EXPECT_EQ(MulDiv(5, 1, 0), -1);
    EXPECT_EQ(MulDiv(INT32_MAX, 2, 1), -1);
}

// The built dialogs: the window's client size and a control's rectangle.
TEST(DialogUnits, BuiltDialogsHaveThosePixels)
{
    CUiTestWindows windows;
    const HWND hOwner = windows.Create([](HWND, UINT, WPARAM, LPARAM, LRESULT*) { return false; });
    SDialogTemplate speed;
    speed.iID = 301;
    speed.wszCaption = L"Set Playback Speed";
    speed.cx = 258;
    speed.cy = 135;
    speed.items = {{WC_BUTTON, 1, L"OK", 60, 114, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
                   {WC_COMBOBOX, 1014, L"", 91, 52, 93, 79, CBS_DROPDOWNLIST | WS_TABSTOP}};
    SDialogTemplate child;
    child.iID = 221;
    child.style = WS_CHILD | WS_VISIBLE;
    child.x = 10;
    child.y = 8;
    child.cx = 100;
    child.cy = 40;
    child.items = {{TRACKBAR_CLASS, 1200, L"", 5, 5, 90, 15, WS_TABSTOP}};
    struct SBuiltRow {
        const SDialogTemplate* pTemplate;
        HWND hParent;
        RECT client;
        int iItem;
        RECT item;
        RECT where;  // the child dialog in its parent
    };
    // A built control has its position and its size rounded separately, so an edge can differ from
    // the table above. The combo's left is 137 and its width 93 rounds from 139.5 to 140, giving a
    // right edge of 277, where converting 184 directly gives 276.
    const std::vector<SBuiltRow> rows = {
        {&speed, hOwner, {0, 0, 387, 219}, 1, {90, 185, 165, 208}, {}},
        {&speed, hOwner, {0, 0, 387, 219}, 1014, {137, 85, 277, 213}, {}},
        {&child, hOwner, {0, 0, 150, 65}, 1200, {8, 8, 143, 32}, {15, 13, 165, 78}},
    };
    for (const SBuiltRow& row : rows) {
        SCOPED_TRACE(row.pTemplate->iID);
        const HWND hDlg = CreateDialogParam(*row.pTemplate, row.hParent, &RecordingDialogProc, 0);
        ASSERT_NE(hDlg, nullptr);
        RECT rect;
        GetClientRect(hDlg, &rect);
        EXPECT_EQ(rect.right, row.client.right);
        EXPECT_EQ(rect.bottom, row.client.bottom);
        // The expected rectangle is relative to the dialog: the trackbar is expected at 8,8
        // although its dialog stands at 15,13 in the owner.
        GetWindowRect(GetDlgItem(hDlg, row.iItem), &rect);
        EXPECT_EQ(rect.left, row.item.left);
        EXPECT_EQ(rect.top, row.item.top);
        EXPECT_EQ(rect.right, row.item.right);
        EXPECT_EQ(rect.bottom, row.item.bottom);
        // Only the child row fills in where, and its control ID is the template's iID.
        if ((row.pTemplate->style & WS_CHILD) != 0) {
            EXPECT_EQ(GetParent(hDlg), hOwner);
            EXPECT_EQ(GetDlgCtrlID(hDlg), 221);
            GetWindowRect(hDlg, &rect);
            EXPECT_EQ(rect.left, row.where.left);
            EXPECT_EQ(rect.top, row.where.top);
            EXPECT_EQ(rect.right, row.where.right);
            EXPECT_EQ(rect.bottom, row.where.bottom);
        }
        DestroyWindow(hDlg);
    }
}

TEST(DialogItemInt, TranslatesAsTheSystemDoes)
{
    struct SIntRow {
        const wchar_t* wszText;
        bool bSigned;
        UINT value;
        BOOL bTranslated;
    };
    // Leading spaces are accepted, but trailing letters, an empty string or a lone minus fail with
    // value 0. Unsigned reading refuses any minus, even "-0", and takes values up to 4294967295.
    // Signed reading runs from -2147483648, which comes back as 0x80000000, and refuses
    // 2147483648.
    const std::vector<SIntRow> rows = {
        {L"7", true, 7, 1},
        {L"7", false, 7, 1},
        {L" 7", true, 7, 1},
        {L" 7", false, 7, 1},
        {L"7a", true, 0, 0},
        {L"7a", false, 0, 0},
        {L"", true, 0, 0},
        {L"", false, 0, 0},
        {L"-0", true, 0, 1},
        {L"-0", false, 0, 0},
        {L"-7", true, static_cast<UINT>(-7), 1},
        {L"-7", false, 0, 0},
        {L"4294967295", true, 0, 0},
        {L"4294967295", false, 4294967295u, 1},
        {L"2147483648", true, 0, 0},
        {L"2147483648", false, 2147483648u, 1},
        {L"-2147483648", true, 0x80000000u, 1},
        {L"4294967296", false, 0, 0},
        {L"-", true, 0, 0},
    };
    CUiTestWindows windows;
    SDialogTemplate dialog;
    dialog.items = {{WC_EDIT, 10, L"", 0, 0, 50, 12, ES_AUTOHSCROLL}};
    const HWND hDlg = CreateDialogParam(dialog, nullptr, &RecordingDialogProc, 0);
    for (const SIntRow& row : rows) {
        SCOPED_TRACE(std::string(Narrow(row.wszText)) + (row.bSigned ? " signed" : " unsigned"));
        SetDlgItemText(hDlg, 10, row.wszText);
        // Starts at neither 0 nor 1, so a call that leaves the flag unwritten fails the
        // comparison.
        BOOL bTranslated = -1;
        EXPECT_EQ(GetDlgItemInt(hDlg, 10, &bTranslated, row.bSigned), row.value);
        EXPECT_EQ(bTranslated, row.bTranslated);
    }
    EXPECT_TRUE(SetDlgItemInt(hDlg, 10, static_cast<UINT>(-12), true));
    EXPECT_EQ(Narrow(GetDlgItemText(hDlg, 10)), "-12");
    // The same 32 bits written as unsigned: 4294967296 - 12 is 4294967284.
    EXPECT_TRUE(SetDlgItemInt(hDlg, 10, static_cast<UINT>(-12), false));
    EXPECT_EQ(Narrow(GetDlgItemText(hDlg, 10)), "4294967284");
    // Set to 1 beforehand to show that a control ID the dialog lacks clears the flag as well as
    // giving 0.
    BOOL bTranslated = 1;
    EXPECT_EQ(GetDlgItemInt(hDlg, 99, &bTranslated, true), 0u);
    EXPECT_EQ(bTranslated, 0);
    DestroyWindow(hDlg);
}

TEST(DialogCalls, NobodyToAnswerGivesCancelUnbuilt)
{
    CUiTestWindows windows;
    int built = 0;
    // Counts WM_INITDIALOG through the pointer passed as the dialog's parameter. The count staying
    // at 0 shows that neither call below initialised a dialog, whether the answer was the default
    // cancel or a scripted one.
    struct SCount {
        static INT_PTR Proc(HWND, UINT uMsg, WPARAM, LPARAM lParam)
        {
            if (uMsg == WM_INITDIALOG)
                ++*reinterpret_cast<int*>(lParam);
            return 0;
        }
    };
    EXPECT_EQ(DialogBoxParam(SinkTemplate(), nullptr, &SCount::Proc, reinterpret_cast<LPARAM>(&built)), IDCANCEL);
    {
        // The inner scope ends the responder's life before the count is checked.
        CScriptedResponder responder;
        responder.ExpectDialog(kSinkDialogID, IDOK);
        EXPECT_EQ(DialogBoxParam(SinkTemplate(), nullptr, &SCount::Proc, reinterpret_cast<LPARAM>(&built)), IDOK);
    }
    EXPECT_EQ(built, 0);
}

TEST(DialogCalls, CentresOnTheOwner)
{
    CUiTestWindows windows;
    const HWND hOwner = windows.Create([](HWND, UINT, WPARAM, LPARAM, LRESULT*) { return false; });  // 10,20 300 x 200
    SDialogTemplate dialog;
    dialog.cx = 100;
    dialog.cy = 40;  // 150 x 65 pixels
    dialog.style |= DS_CENTER;
    const HWND hDlg = CreateDialogParam(dialog, hOwner, &RecordingDialogProc, 0);
    RECT rect;
    GetWindowRect(hDlg, &rect);
    EXPECT_EQ(rect.left, 10 + (300 - 150) / 2);
    // The halves are taken separately, 20 + 100 - 32 = 88. Halving the difference instead, 135 / 2
    // = 67, would give 87, one pixel higher.
    EXPECT_EQ(rect.top, 20 + 200 / 2 - 65 / 2);
    DestroyWindow(hDlg);
}

TEST(DialogBehaviour, Headless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunDialogBehaviourTable(views);
    RunModelessDialog(views);
}

TEST(DialogControls, ButtonsHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunButtonTable(views);
}

TEST(DialogControls, EditsHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunEditTable(views);
}

TEST(DialogControls, CombosHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunComboTable(views);
}

TEST(DialogControls, ListsHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunListTable(views);
}

TEST(DialogControls, RangesHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunRangeTable(views);
}

TEST(DialogControls, DatesHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunDateTable(views);
}

TEST(DialogControls, TranscriptHeadless)
{
    CUiTestWindows windows;
    CNoViews views;
    RunTranscript(views);
}

TEST(DialogControls, OwnerDrawnButtonPaintsThroughItsParent)
{
    CUiTestWindows windows;
    CSinkDialog sink;
    const HWND hButton = sink.Item(kColorButton);
    struct SProbe {
        static uint32_t Centre(HWND hWnd)
        {
            const HDC hDC = GetDC(hWnd);
            SSurfacePixels pixels;
            GetSurfacePixels(hDC, &pixels);
            // The stride is in bytes and pPixels is indexed in 32-bit pixels, hence the division
            // by 4.
            const uint32_t value = pixels.pPixels[(pixels.height / 2) * (pixels.stride / 4) + pixels.width / 2];
            ReleaseDC(hWnd, hDC);
            return value;
        }
    };
    sink.Pump();
    EXPECT_EQ(SProbe::Centre(hButton), kColorButtonFill);
    // Pushed, it is drawn ODS_SELECTED.
    SendMessage(hButton, BM_SETSTATE, 1, 0);
    // The pump lets the repaint happen before the pixel is read, since the new fill appears only
    // once the parent has handled WM_DRAWITEM.
    sink.Pump();
    EXPECT_EQ(SProbe::Centre(hButton), kColorButtonPushedFill);
    // The state holds other bits too, such as focus, so only the pushed bit is compared.
    EXPECT_EQ(SendMessage(hButton, BM_GETSTATE, 0, 0) & BST_PUSHED, static_cast<LRESULT>(BST_PUSHED));
}

} // namespace
