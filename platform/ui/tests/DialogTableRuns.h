/*
 * Runs one set of dialog checks against whichever backend the calling test has started. The table
 * functions open a dialog that records its notifications, send control messages or play a person's
 * input, and compare replies, control state and the transcript; where the reader has views, what
 * they show must agree. In the control tables the rows run in order on one dialog, so a row can
 * build on the state left by the row before. Notifications are read after a pump. The last
 * functions cover modal and modeless dialogs as a whole.
 */
#pragma once
// The table bodies both backends run (headless and desktop test files call
// them with their view reader).
#include "platform/ui/UiTestInput.h"
#include "platform/ui/tests/DialogTables.h"

namespace dialog_tables {

// One message to a control, the reply it must give and the selection it must leave. A row has no
// state of its own, so moving or removing one changes what the later rows meet.
struct SMessageRow {
    const char* szName;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT expected;
    int32_t expectedSelection;      // CB_GETCURSEL / LB_GETCURSEL after the row
    const wchar_t* wszShown;        // the view's current text (null: not read)
};

// Sends the rows to one control and, after each, reads the items back twice, by message and from
// the view, so that a model and a view that drift apart are caught at the row that did it.
// uGetCurSel is passed in because the extended list box is asked for its caret instead of a
// selection.
inline void RunItemRows(CSinkDialog& sink, int iID, UINT uGetCurSel, const std::vector<SMessageRow>& rows,
                        IDialogViewReader& views)
{
    const HWND hCtl = sink.Item(iID);
    for (const SMessageRow& row : rows) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(sink.Send(iID, row.uMsg, row.wParam, row.lParam), row.expected);
        EXPECT_EQ(sink.Send(iID, uGetCurSel), row.expectedSelection);
        if (views.HasViews()) {
            const LRESULT count = sink.Send(iID, iID == kList || iID == kExtendedList ? LB_GETCOUNT : CB_GETCOUNT);
            // Stops this run on a mismatch, since the loop below would ask the view for items it
            // does not have.
            ASSERT_EQ(views.Count(hCtl), count);
            for (int32_t i = 0; i < count; ++i) {
                // The length excludes the end mark, but the text message writes it: "delta" needs
                // 6 characters here, and the resize below brings the string back to 5.
                std::wstring item(static_cast<size_t>(sink.Send(iID, iID == kList || iID == kExtendedList ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, i)) + 1, L'\0');
                sink.Send(iID, iID == kList || iID == kExtendedList ? LB_GETTEXT : CB_GETLBTEXT, i, Text(item.data()));
                item.resize(item.size() - 1);
                EXPECT_EQ(Narrow(views.ItemText(hCtl, i)), Narrow(item)) << "item " << i;
            }
            if (row.wszShown != nullptr) {
                EXPECT_EQ(Narrow(views.Text(hCtl)), Narrow(row.wszShown));
            }
            // For the extended list the row holds the caret, which is not the view's selected
            // index.
            if (iID != kExtendedList) {
                EXPECT_EQ(views.Index(hCtl), row.expectedSelection);
            }
        }
    }
    // The program's own calls notify nobody.
    sink.Pump();
    EXPECT_TRUE(Transcript().empty()) << Narrow(Transcript().front());
}

inline void RunComboTable(IDialogViewReader& views)
{
    CSinkDialog sink;
    // The four sorted adds give Bravo, BRAVO, charlie, delta, and zulu is put in front, which
    // leaves charlie at 3 with data 77. Adding alpha at 0 moves charlie, its data and the
    // selection to 4. The prefix br then finds Bravo at 2, and the search starting after 2 finds
    // BRAVO at 3. Deleting item 0 moves that selection to 2; deleting item 2 clears it. Setting
    // index -1 clears the selection and still answers CB_ERR.
    const std::vector<SMessageRow> rows = {
        {"sorted add lands in place", CB_ADDSTRING, 0, Text(L"delta"), 0, -1, L""},
        {"before it", CB_ADDSTRING, 0, Text(L"Bravo"), 0, -1, L""},
        {"case-insensitive between", CB_ADDSTRING, 0, Text(L"charlie"), 1, -1, L""},
        {"equal goes after", CB_ADDSTRING, 0, Text(L"BRAVO"), 1, -1, L""},
        {"insert ignores the order", CB_INSERTSTRING, 0, Text(L"zulu"), 0, -1, L""},
        {"insert past the end fails", CB_INSERTSTRING, 9, Text(L"x"), CB_ERR, -1, L""},
        {"data set", CB_SETITEMDATA, 3, 77, 0, -1, L""},
        {"select by index", CB_SETCURSEL, 3, 0, 3, 3, L"charlie"},
        {"sorted add before the selection moves it", CB_ADDSTRING, 0, Text(L"alpha"), 0, 4, L"charlie"},
        {"the data moved with its item", CB_GETITEMDATA, 4, 0, 77, 4, L"charlie"},
        {"count", CB_GETCOUNT, 0, 0, 6, 4, L"charlie"},
        {"exact find ignores case", CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), Text(L"DELTA"), 5, 4, L"charlie"},
        {"exact find of a prefix fails", CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), Text(L"del"), CB_ERR, 4, L"charlie"},
        {"select by prefix", CB_SELECTSTRING, static_cast<WPARAM>(-1), Text(L"br"), 2, 2, L"Bravo"},
        {"prefix search starts after the index", CB_SELECTSTRING, 2, Text(L"br"), 3, 3, L"BRAVO"},
        {"unknown prefix keeps the selection", CB_SELECTSTRING, static_cast<WPARAM>(-1), Text(L"q"), CB_ERR, 3, L"BRAVO"},
        {"delete before the selection", CB_DELETESTRING, 0, 0, 5, 2, L"BRAVO"},
        {"delete the selection", CB_DELETESTRING, 2, 0, 4, -1, L""},
        {"bad index", CB_GETLBTEXTLEN, 9, 0, CB_ERR, -1, L""},
        {"no selection", CB_SETCURSEL, static_cast<WPARAM>(-1), 0, CB_ERR, -1, L""},
        {"reset", CB_RESETCONTENT, 0, 0, 0, -1, L""},
    };
    RunItemRows(sink, kListCombo, CB_GETCURSEL, rows, views);
    wchar_t buffer[16] = {};
    EXPECT_EQ(sink.Send(kListCombo, CB_GETLBTEXT, 0, Text(buffer)), CB_ERR);

    // A person's choice: CBN_SELCHANGE, the text follows; the drop-down's edit.
    for (const wchar_t* wszItem : {L"one", L"two", L"three"})
        sink.Send(kListCombo, CB_ADDSTRING, 0, Text(wszItem));
    // The box sorts its items to one, three, two, so the choice ends at index 2 although it was
    // added second.
    ASSERT_TRUE(UiTestSelectText(sink.Item(kListCombo), L"two"));
    sink.Pump();
    EXPECT_EQ(sink.Send(kListCombo, CB_GETCURSEL), 2);
    EXPECT_EQ(Narrow(GetDlgItemText(sink.Dialog(), kListCombo)), "two");
    if (views.HasViews()) {
        EXPECT_EQ(Narrow(views.Text(sink.Item(kListCombo))), "two");
    }
    ASSERT_TRUE(UiTestType(sink.Item(kEditCombo), L"hi"));
    sink.Pump();
    EXPECT_EQ(Narrow(GetDlgItemText(sink.Dialog(), kEditCombo)), "hi");
    // Each line is the control's id and the notification code: one CBN_SELCHANGE (1) for the
    // choice, then a CBN_EDITCHANGE (5) for each of the two typed letters. The adds left no line.
    const std::vector<std::wstring> expected = {L"COMMAND 103 1", L"COMMAND 104 5", L"COMMAND 104 5"};
    EXPECT_EQ(Transcript(), expected);
}

inline void RunListTable(IDialogViewReader& views)
{
    CSinkDialog sink;
    // The sorted adds give Apple, fig, pear. Inserting zz at 0 moves pear from 2 to 3 together
    // with its data 5 and the selection, so deleting item 3 leaves three items and no selection.
    const std::vector<SMessageRow> rows = {
        {"sorted", LB_ADDSTRING, 0, Text(L"pear"), 0, -1, nullptr},
        {"sorted before", LB_ADDSTRING, 0, Text(L"Apple"), 0, -1, nullptr},
        {"sorted between", LB_ADDSTRING, 0, Text(L"fig"), 1, -1, nullptr},
        {"data", LB_SETITEMDATA, 2, 5, 0, -1, nullptr},
        {"select", LB_SETCURSEL, 2, 0, 2, 2, nullptr},
        {"insert before moves it", LB_INSERTSTRING, 0, Text(L"zz"), 0, 3, nullptr},
        {"the data moved", LB_GETITEMDATA, 3, 0, 5, 3, nullptr},
        {"selected", LB_GETSEL, 3, 0, 1, 3, nullptr},
        {"not selected", LB_GETSEL, 0, 0, 0, 3, nullptr},
        {"no counts on a single-selection box", LB_GETSELCOUNT, 0, 0, LB_ERR, 3, nullptr},
        {"exact", LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), Text(L"FIG"), 2, 3, nullptr},
        {"text length", LB_GETTEXTLEN, 1, 0, 5, 3, nullptr},
        {"delete", LB_DELETESTRING, 3, 0, 3, -1, nullptr},
    };
    RunItemRows(sink, kList, LB_GETCURSEL, rows, views);

    // A box that allows several selections refuses LB_SETCURSEL; its items are switched one by one
    // with LB_SETSEL, where wParam 1 selects and lParam is the index. The refused index 7 leaves
    // the caret at 0.
    const std::vector<SMessageRow> multipleRows = {
        {"a", LB_ADDSTRING, 0, Text(L"a"), 0, -1, nullptr},
        {"b", LB_ADDSTRING, 0, Text(L"b"), 1, -1, nullptr},
        {"c", LB_ADDSTRING, 0, Text(L"c"), 2, -1, nullptr},
        {"no single selection", LB_SETCURSEL, 1, 0, LB_ERR, -1, nullptr},
        {"select one", LB_SETSEL, 1, 2, 0, 2, nullptr},
        {"select another", LB_SETSEL, 1, 0, 0, 0, nullptr},
        {"count", LB_GETSELCOUNT, 0, 0, 2, 0, nullptr},
        {"bad index", LB_SETSEL, 1, 7, LB_ERR, 0, nullptr},
    };
    // Asks for the caret, which follows the item switched last: first 2, then 0.
    RunItemRows(sink, kExtendedList, LB_GETCARETINDEX, multipleRows, views);
    int32_t items[4] = {-1, -1, -1, -1};
    // Gives the selected indices in ascending order, 0 before 2, although 2 was selected first;
    // the reply is how many were written.
    EXPECT_EQ(sink.Send(kExtendedList, LB_GETSELITEMS, 4, reinterpret_cast<LPARAM>(items)), 2);
    EXPECT_EQ(items[0], 0);
    EXPECT_EQ(items[1], 2);
    if (views.HasViews()) {
        EXPECT_EQ(views.Selection(sink.Item(kExtendedList)), (std::vector<int32_t>{0, 2}));
    }

    // A person's click in the extended box selects that one alone.
    ASSERT_TRUE(UiTestSelect(sink.Item(kExtendedList), 1));
    sink.Pump();
    EXPECT_EQ(sink.Send(kExtendedList, LB_GETSELCOUNT), 1);
    EXPECT_EQ(sink.Send(kExtendedList, LB_GETSEL, 1), 1);
    if (views.HasViews()) {
        EXPECT_EQ(views.Selection(sink.Item(kExtendedList)), (std::vector<int32_t>{1}));
    }
    ASSERT_TRUE(UiTestDoubleClickItem(sink.Item(kList), 0));
    sink.Pump();
    EXPECT_EQ(sink.Send(kList, LB_GETCURSEL), 0);
    // The double click gives two lines for the list: LBN_SELCHANGE (1), then LBN_DBLCLK (2). The
    // delete had left that list without a selection.
    const std::vector<std::wstring> expected = {L"COMMAND 106 1", L"COMMAND 105 1", L"COMMAND 105 2"};
    EXPECT_EQ(Transcript(), expected);
}

// Gives the selection as "start,end"; equal numbers mean a caret without a selection. EM_GETSEL
// writes both ends through the pointers, so they are not limited to the 16 bits each has in its
// reply.
inline std::wstring EditSelection(CSinkDialog& sink, int iID)
{
    DWORD start = 0;
    DWORD end = 0;
    sink.Send(iID, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return std::to_wstring(start) + L"," + std::to_wstring(end);
}

inline void RunEditTable(IDialogViewReader& views)
{
    CSinkDialog sink;
    struct SEditRow {
        const char* szName;
        int iID;
        UINT uMsg;
        WPARAM wParam;
        LPARAM lParam;
        const wchar_t* wszText;       // WM_GETTEXT after the row
        const wchar_t* wszSelection;  // EM_GETSEL after the row
        int changes;                  // EN_CHANGE sent by the row
    };
    // Selecting from 4 to 1 is reported as 1,4, and putting EL over "ell" gives hELo with the
    // caret at 3. In the log edit the first line has 8 characters with its line end, so the second
    // append leaves the caret at 14. With a limit of 6, hELo has room for xy and z is dropped.
    const std::vector<SEditRow> rows = {
        {"set text notifies", kEdit, WM_SETTEXT, 0, Text(L"hello"), L"hello", L"0,0", 1},
        {"select all", kEdit, EM_SETSEL, 0, -1, L"hello", L"0,5", 0},
        {"select backwards", kEdit, EM_SETSEL, 4, 1, L"hello", L"1,4", 0},
        {"replace the selection", kEdit, EM_REPLACESEL, 0, Text(L"EL"), L"hELo", L"3,3", 1},
        {"caret to the end", kEdit, EM_SETSEL, static_cast<WPARAM>(-1), -1, L"hELo", L"4,4", 0},
        {"append as a log does", kMultiEdit, EM_REPLACESEL, 0, Text(L"line 1\r\n"), L"line 1\r\n", L"8,8", 1},
        {"append again", kMultiEdit, EM_REPLACESEL, 0, Text(L"line 2"), L"line 1\r\nline 2", L"14,14", 1},
        {"limit", kEdit, EM_LIMITTEXT, 6, 0, L"hELo", L"4,4", 0},
        {"replace cut at the limit", kEdit, EM_REPLACESEL, 0, Text(L"xyz"), L"hELoxy", L"6,6", 1},
        {"read-only", kEdit, EM_SETREADONLY, 1, 0, L"hELoxy", L"6,6", 0},
    };
    for (const SEditRow& row : rows) {
        SCOPED_TRACE(row.szName);
        Transcript().clear();
        sink.Send(row.iID, row.uMsg, row.wParam, row.lParam);
        sink.Pump();
        EXPECT_EQ(Narrow(GetDlgItemText(sink.Dialog(), row.iID)), Narrow(row.wszText));
        EXPECT_EQ(Narrow(EditSelection(sink, row.iID)), Narrow(row.wszSelection));
        // Counts the lines of this control with code 768, which is EN_CHANGE; other notifications
        // are allowed here.
        int changes = 0;
        for (const std::wstring& line : Transcript())
            changes += line == L"COMMAND " + std::to_wstring(row.iID) + L" 768" ? 1 : 0;
        EXPECT_EQ(changes, row.changes);
        if (views.HasViews()) {
            EXPECT_EQ(Narrow(views.Text(sink.Item(row.iID))), Narrow(row.wszText));
        }
    }
    EXPECT_EQ(sink.Send(kEdit, EM_GETLIMITTEXT), 6);
    EXPECT_NE(static_cast<DWORD>(GetWindowLongPtr(sink.Item(kEdit), GWL_STYLE)) & ES_READONLY, 0u);
    if (views.HasViews()) {
        EXPECT_TRUE(views.ReadOnly(sink.Item(kEdit)));
    }

    // A person's typing: refused when read-only, digits only in a number edit,
    // the limit holds, the password edit keeps the real text.
    Transcript().clear();
    sink.Send(kNumberEdit, EM_LIMITTEXT, 4);
    // The letter is refused without a notification, 1234 fills the limit of 4, and the 5 is
    // refused with one.
    EXPECT_TRUE(UiTestType(sink.Item(kNumberEdit), L"12a345"));
    EXPECT_TRUE(UiTestType(sink.Item(kPasswordEdit), L"pw"));
    sink.Pump();
    EXPECT_EQ(Narrow(GetDlgItemText(sink.Dialog(), kNumberEdit)), "1234");
    EXPECT_EQ(Narrow(GetDlgItemText(sink.Dialog(), kPasswordEdit)), "pw");
    EXPECT_EQ(Narrow(GetDlgItemText(sink.Dialog(), kEdit)), "hELoxy");
    if (views.HasViews()) {
        EXPECT_EQ(Narrow(views.Text(sink.Item(kNumberEdit))), "1234");
        EXPECT_EQ(Narrow(views.Text(sink.Item(kPasswordEdit))), "pw");
    }
    // Four EN_CHANGE (768) for 1, 2, 3 and 4, an EN_MAXTEXT (1281) for the refused 5, then two
    // EN_CHANGE from the password edit.
    const std::vector<std::wstring> expected = {L"COMMAND 118 768", L"COMMAND 118 768",  L"COMMAND 118 768",
                                                L"COMMAND 118 768", L"COMMAND 118 1281", L"COMMAND 119 768",
                                                L"COMMAND 119 768"};
    EXPECT_EQ(Transcript(), expected);
}

inline void RunButtonTable(IDialogViewReader& views)
{
    CSinkDialog sink;
    const HWND hDlg = sink.Dialog();
    // The expected fields give the check box and the three radio buttons after the act, so a row
    // also catches a change to one it did not touch.
    struct SButtonRow {
        const char* szName;
        std::function<void()> act;
        UINT check;
        UINT radio1, radio2, radio3;
        int clicks;  // BN_CLICKED heard
    };
    // CheckDlgButton and CheckRadioButton change the state silently, while a person's click,
    // BM_CLICK and the check helper each send one BN_CLICKED. Checking one radio button clears the
    // others: 2 is set by the range call, 3 by the click, 1 by BM_CLICK.
    const std::vector<SButtonRow> rows = {
        {"set check is silent", [&] { CheckDlgButton(hDlg, kCheck, BST_CHECKED); }, BST_CHECKED, 0, 0, 0, 0},
        {"radio range", [&] { CheckRadioButton(hDlg, kRadio1, kRadio3, kRadio2); }, BST_CHECKED, 0, 1, 0, 0},
        {"a person's click toggles", [&] { UiTestClickControl(GetDlgItem(hDlg, kCheck)); }, BST_UNCHECKED, 0, 1, 0, 1},
        {"a person's radio click moves the check", [&] { UiTestClickControl(GetDlgItem(hDlg, kRadio3)); }, BST_UNCHECKED,
         0, 0, 1, 1},
        {"BM_CLICK is a click", [&] { SendDlgItemMessage(hDlg, kRadio1, BM_CLICK, 0, 0); }, BST_UNCHECKED, 1, 0, 0, 1},
        {"check helper", [&] { UiTestCheck(GetDlgItem(hDlg, kCheck), BST_CHECKED); }, BST_CHECKED, 1, 0, 0, 1},
        {"a push button only clicks", [&] { UiTestClickControl(GetDlgItem(hDlg, kColorButton)); }, BST_CHECKED, 1, 0, 0, 1},
    };
    for (const SButtonRow& row : rows) {
        SCOPED_TRACE(row.szName);
        Transcript().clear();
        row.act();
        sink.Pump();
        EXPECT_EQ(IsDlgButtonChecked(hDlg, kCheck), row.check);
        EXPECT_EQ(IsDlgButtonChecked(hDlg, kRadio1), row.radio1);
        EXPECT_EQ(IsDlgButtonChecked(hDlg, kRadio2), row.radio2);
        EXPECT_EQ(IsDlgButtonChecked(hDlg, kRadio3), row.radio3);
        EXPECT_EQ(static_cast<int>(Transcript().size()), row.clicks);
        for (const std::wstring& line : Transcript()) {
            // A line ends with its code, and 0 is BN_CLICKED; with the size check above, the row
            // allows clicks and nothing else.
            EXPECT_EQ(line.substr(line.size() - 2), L" 0") << Narrow(line);
        }
        if (views.HasViews()) {
            EXPECT_EQ(views.Checked(GetDlgItem(hDlg, kCheck)), row.check);
            EXPECT_EQ(views.Checked(GetDlgItem(hDlg, kRadio1)), row.radio1);
            EXPECT_EQ(views.Checked(GetDlgItem(hDlg, kRadio2)), row.radio2);
            EXPECT_EQ(views.Checked(GetDlgItem(hDlg, kRadio3)), row.radio3);
        }
    }
    // Images and texts are kept and given back.
    const HICON hIcon = CreateIconFromPixels(1, 1, &kColorButtonFill);
    // STM_SETICON and BM_SETIMAGE answer with the image they replace; there was none, hence 0.
    EXPECT_EQ(sink.Send(kLabel, STM_SETICON, reinterpret_cast<WPARAM>(hIcon)), 0);
    EXPECT_EQ(sink.Send(kLabel, STM_GETICON), reinterpret_cast<LRESULT>(hIcon));
    EXPECT_EQ(sink.Send(kCheck, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(hIcon)), 0);
    EXPECT_EQ(sink.Send(kCheck, BM_GETIMAGE, IMAGE_ICON), reinterpret_cast<LRESULT>(hIcon));
    // The image is given back only under the kind it was set as.
    EXPECT_EQ(sink.Send(kCheck, BM_GETIMAGE, IMAGE_BITMAP), 0);
    // Taken off both controls before the icon is destroyed, as they would otherwise keep a handle
    // to an icon that is gone.
    sink.Send(kLabel, STM_SETICON, 0);
    sink.Send(kCheck, BM_SETIMAGE, IMAGE_ICON, 0);
    DestroyIcon(hIcon);
    EXPECT_TRUE(SetDlgItemText(hDlg, kLabel, L"Renamed:"));
    EXPECT_EQ(Narrow(GetDlgItemText(hDlg, kLabel)), "Renamed:");
    if (views.HasViews()) {
        EXPECT_EQ(Narrow(views.Text(sink.Item(kLabel))), "Renamed:");
        EXPECT_EQ(Narrow(views.Text(sink.Item(IDOK))), "OK");
    }
}

inline void RunRangeTable(IDialogViewReader& views)
{
    CSinkDialog sink;
    struct SRangeRow {
        const char* szName;
        int iID;
        UINT uMsg;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT expected;
        UINT uGetPos;
        int32_t pos;
    };
    // MAKELPARAM packs the minimum low and the maximum high. The trackbar ends at its new minimum
    // 10 and later holds 99 at 60. The progress messages answer with the old value: range 0 to
    // 100, step 10, then each position. Stepping by 15 goes 20, 35, 50; the next step would pass
    // 50 and starts over at 15. The scroll bar's limits travel in a parameter each, so 200000
    // fits.
    const std::vector<SRangeRow> rows = {
        {"trackbar range", kTrackbar, TBM_SETRANGE, 1, MAKELPARAM(10, 60), 0, TBM_GETPOS, 10},
        {"trackbar pos", kTrackbar, TBM_SETPOS, 1, 35, 0, TBM_GETPOS, 35},
        {"trackbar clamps", kTrackbar, TBM_SETPOS, 1, 99, 0, TBM_GETPOS, 60},
        {"trackbar range max", kTrackbar, TBM_GETRANGEMAX, 0, 0, 60, TBM_GETPOS, 60},
        {"progress range gives the old", kProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 50), MAKELPARAM(0, 100), PBM_GETPOS, 0},
        {"progress pos gives the old", kProgress, PBM_SETPOS, 20, 0, 0, PBM_GETPOS, 20},
        {"progress step", kProgress, PBM_SETSTEP, 15, 0, 10, PBM_GETPOS, 20},
        {"step it", kProgress, PBM_STEPIT, 0, 0, 20, PBM_GETPOS, 35},
        {"step it again", kProgress, PBM_STEPIT, 0, 0, 35, PBM_GETPOS, 50},
        {"past the end starts over", kProgress, PBM_STEPIT, 0, 0, 50, PBM_GETPOS, 15},
        {"progress clamps", kProgress, PBM_SETPOS, 80, 0, 15, PBM_GETPOS, 50},
        {"scroll range gives the old pos", kScrollBar, SBM_SETRANGE, 0, 200000, 0, SBM_GETPOS, 0},
        {"scroll pos", kScrollBar, SBM_SETPOS, 150000, 1, 0, SBM_GETPOS, 150000},
    };
    for (const SRangeRow& row : rows) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(sink.Send(row.iID, row.uMsg, row.wParam, row.lParam), row.expected);
        EXPECT_EQ(sink.Send(row.iID, row.uGetPos), row.pos);
        if (views.HasViews()) {
            EXPECT_EQ(views.Value(sink.Item(row.iID)), row.pos);
        }
    }
    if (views.HasViews()) {
        EXPECT_EQ(views.Minimum(sink.Item(kTrackbar)), 10);
        EXPECT_EQ(views.Maximum(sink.Item(kTrackbar)), 60);
        EXPECT_EQ(views.Maximum(sink.Item(kProgress)), 50);
    }
    // The page keeps the position inside; SIF_TRACKPOS has what 16 bits cannot.
    SCROLLINFO info;
    // Changes the page alone; the range keeps its values because the mask does not name it.
    info.fMask = SIF_PAGE;
    info.nPage = 100000;
    // The last position is maximum - page + 1: 200000 - 100000 + 1 = 100001, so 150000 is pulled
    // back to it.
    EXPECT_EQ(SetScrollInfo(sink.Item(kScrollBar), SB_CTL, &info, true), 100001);
    sink.Pump();
    Transcript().clear();
    ASSERT_TRUE(UiTestScroll(sink.Item(kScrollBar), SB_THUMBTRACK, 70000));
    sink.Pump();
    info.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(sink.Item(kScrollBar), SB_CTL, &info));
    EXPECT_EQ(info.nMin, 0);
    EXPECT_EQ(info.nMax, 200000);
    EXPECT_EQ(info.nPage, 100000u);
    EXPECT_EQ(info.nPos, 100001);  // the bar reports; the program moves it
    EXPECT_EQ(info.nTrackPos, 70000);
    // The held thumb stays where the person has it; let go, it shows the
    // program's position again.
    if (views.HasViews()) {
        EXPECT_EQ(views.Value(sink.Item(kScrollBar)), 70000);
    }
    ASSERT_TRUE(UiTestScroll(sink.Item(kScrollBar), SB_THUMBPOSITION, 70000));
    sink.Pump();
    // The fields are code, position and control id. Tracking (5) and release (4) report 70000 as
    // 65535, the most their 16 bits hold, which is why the program asks for nTrackPos; 8 ends the
    // scroll.
    const std::vector<std::wstring> expected = {L"HSCROLL 5 65535 113", L"HSCROLL 4 65535 113", L"HSCROLL 8 0 113"};
    EXPECT_EQ(Transcript(), expected);
    if (views.HasViews()) {
        EXPECT_EQ(views.Value(sink.Item(kScrollBar)), 100001);
    }

    // A window's own bar.
    info = SCROLLINFO();
    // The fresh structure leaves nMin at 0. With a maximum of 99 and a page of 10 the last
    // position is 90, so 95 is cut to it.
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMax = 99;
    info.nPage = 10;
    info.nPos = 95;
    EXPECT_EQ(SetScrollInfo(sink.Dialog(), SB_VERT, &info, true), 90);
    EXPECT_EQ(GetScrollPos(sink.Dialog(), SB_VERT), 90);
    UiWindowScrolledByUser(sink.Dialog(), SB_VERT, SB_THUMBTRACK, 42);
    info.fMask = SIF_TRACKPOS;
    ASSERT_TRUE(GetScrollInfo(sink.Dialog(), SB_VERT, &info));
    EXPECT_EQ(info.nTrackPos, 42);
}

inline void RunDateTable(IDialogViewReader& views)
{
    const SYSTEMTIME today = Day(2026, 12, 19);
    // Set before the dialog is made, because the calendar takes its first selection from today;
    // withdrawn at the end, so later tests see the real date again.
    UiSetTodayForTests(&today);
    {
        CSinkDialog sink;
        SYSTEMTIME date;
        EXPECT_EQ(sink.Send(kCalendar, MCM_GETTODAY, 0, reinterpret_cast<LPARAM>(&date)), 1);
        EXPECT_EQ(Narrow(DateText(date)), "2026-12-19");
        EXPECT_EQ(date.wDayOfWeek, 6);  // a Saturday
        EXPECT_EQ(sink.Send(kCalendar, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&date)), 1);
        EXPECT_EQ(Narrow(DateText(date)), "2026-12-19");
        struct SDateRow {
            const char* szName;
            SYSTEMTIME date;
            LRESULT expected;
            const char* szShown;
        };
        // 2024 is a leap year and 2023 is not. A refused date leaves the earlier one selected, so
        // the two bad rows still show 2024-02-29.
        const std::vector<SDateRow> rows = {
            {"a day", Day(2024, 2, 29), 1, "2024-02-29"},
            {"no such day", Day(2023, 2, 29), 0, "2024-02-29"},
            {"month 13", Day(2023, 13, 1), 0, "2024-02-29"},
            {"another", Day(2027, 1, 31), 1, "2027-01-31"},
        };
        for (const SDateRow& row : rows) {
            SCOPED_TRACE(row.szName);
            EXPECT_EQ(sink.Send(kCalendar, MCM_SETCURSEL, 0, reinterpret_cast<LPARAM>(&row.date)), row.expected);
            sink.Send(kCalendar, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&date));
            EXPECT_EQ(DateText(date), std::wstring(row.szShown, row.szShown + strlen(row.szShown)));
            if (views.HasViews()) {
                EXPECT_EQ(Narrow(DateText(views.Date(sink.Item(kCalendar)))), row.szShown);
            }
        }
        RECT rect;
        EXPECT_EQ(sink.Send(kCalendar, MCM_GETMINREQRECT, 0, reinterpret_cast<LPARAM>(&rect)), 1);
        EXPECT_EQ(rect.right, kMonthCalendarWidth);
        EXPECT_EQ(rect.bottom, kMonthCalendarHeight);

        // The picker keeps the time of day as well, although its view is compared by date alone.
        const SYSTEMTIME moment = Day(2025, 3, 4, 5, 6, 7);
        EXPECT_EQ(sink.Send(kDatePicker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&moment)), 1);
        EXPECT_EQ(sink.Send(kDatePicker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&date)), GDT_VALID);
        EXPECT_EQ(Narrow(DateText(date) + L" " + TimeText(date)), "2025-03-04 05:06:07");
        // GDT_NONE needs DTS_SHOWNONE.
        EXPECT_EQ(sink.Send(kDatePicker, DTM_SETSYSTEMTIME, GDT_NONE, 0), 0);
        if (views.HasViews()) {
            EXPECT_EQ(Narrow(DateText(views.Date(sink.Item(kDatePicker)))), "2025-03-04");
        }
        sink.Pump();
        EXPECT_TRUE(Transcript().empty());

        // The same day is picked twice on purpose: the first pick sends MCN_SELCHANGE (-749) and
        // MCN_SELECT (-746), the second only MCN_SELECT, since the selection did not change. The
        // two dates in a line are the first and last day of the selection, here the same.
        ASSERT_TRUE(UiTestPickDate(sink.Item(kCalendar), Day(2027, 2, 3)));
        ASSERT_TRUE(UiTestPickDate(sink.Item(kCalendar), Day(2027, 2, 3)));
        // Sends DTN_DATETIMECHANGE (-759); the 0 after it in the transcript is GDT_VALID, and the
        // time comes along with the date.
        ASSERT_TRUE(UiTestPickDate(sink.Item(kDatePicker), Day(2026, 6, 7, 10, 11, 12)));
        sink.Pump();
        const std::vector<std::wstring> expected = {
            L"NOTIFY 114 -749 2027-02-03 2027-02-03 day 3", L"NOTIFY 114 -746 2027-02-03 2027-02-03 day 3",
            L"NOTIFY 114 -746 2027-02-03 2027-02-03 day 3", L"NOTIFY 115 -759 0 2026-06-07 10:11:12"};
        EXPECT_EQ(Transcript(), expected);
        if (views.HasViews()) {
            EXPECT_EQ(Narrow(DateText(views.Date(sink.Item(kCalendar)))), "2027-02-03");
        }
    }
    UiSetTodayForTests(nullptr);
}

// Helper actions on every kind, then the program's own sets (which give
// nothing but where the system sends: WM_SETTEXT on an edit, BM_CLICK).
inline void RunTranscript(IDialogViewReader&)
{
    CSinkDialog sink;
    const HWND hDlg = sink.Dialog();
    sink.Send(kListCombo, CB_ADDSTRING, 0, Text(L"x"));
    sink.Send(kListCombo, CB_ADDSTRING, 0, Text(L"y"));
    sink.Send(kList, LB_ADDSTRING, 0, Text(L"p"));
    sink.Send(kList, LB_ADDSTRING, 0, Text(L"q"));
    sink.Send(kTrackbar, TBM_SETPOS, 1, 10);
    sink.Pump();
    Transcript().clear();
    UiTestClickControl(sink.Item(kCheck));
    UiTestClickControl(sink.Item(kRadio2));
    UiTestType(sink.Item(kEdit), L"ab");
    UiTestSelect(sink.Item(kListCombo), 1);
    UiTestSelect(sink.Item(kList), 1);
    // Item 1 is selected at this point, so the double click on item 0 reports the change before
    // the double click itself.
    UiTestDoubleClickItem(sink.Item(kList), 0);
    UiTestScroll(sink.Item(kTrackbar), TB_LINEDOWN);
    // A held thumb reports code 5 with 40; letting go reports code 4 with 40 and then the closing
    // 8, whose position is 0.
    UiTestScroll(sink.Item(kTrackbar), TB_THUMBTRACK, 40);
    UiTestScroll(sink.Item(kTrackbar), TB_THUMBPOSITION, 40);
    UiTestScroll(sink.Item(kScrollBar), SB_LINEDOWN);
    UiTestPickDate(sink.Item(kCalendar), Day(2027, 5, 3));
    UiTestPickDate(sink.Item(kDatePicker), Day(2027, 6, 7, 8, 9, 10));
    UiTestClickControl(sink.Item(kColorButton));
    sink.Pump();
    const std::vector<std::wstring> expected = {
        L"COMMAND 107 0",
        L"COMMAND 109 0",
        L"COMMAND 101 768",
        L"COMMAND 101 768",
        L"COMMAND 103 1",
        L"COMMAND 105 1",
        L"COMMAND 105 1",
        L"COMMAND 105 2",
        L"HSCROLL 1 0 111",
        L"HSCROLL 8 0 111",
        L"HSCROLL 5 40 111",
        L"HSCROLL 4 40 111",
        L"HSCROLL 8 0 111",
        L"HSCROLL 1 0 113",
        L"HSCROLL 8 0 113",
        L"NOTIFY 114 -749 2027-05-03 2027-05-03 day 1",
        L"NOTIFY 114 -746 2027-05-03 2027-05-03 day 1",
        L"NOTIFY 115 -759 0 2027-06-07 08:09:10",
        L"COMMAND 116 0",
    };
    EXPECT_EQ(Transcript(), expected);
    // The trackbar moves itself to where the person let go; a scroll bar leaves that to the
    // program.
    EXPECT_EQ(sink.Send(kTrackbar, TBM_GETPOS), 40);

    Transcript().clear();
    const SYSTEMTIME day = Day(2028, 1, 2);
    CheckDlgButton(hDlg, kCheck, BST_UNCHECKED);
    CheckRadioButton(hDlg, kRadio1, kRadio3, kRadio1);
    sink.Send(kListCombo, CB_SETCURSEL, 0);
    sink.Send(kList, LB_SETCURSEL, 1);
    sink.Send(kExtendedList, LB_SETSEL, 1, -1);
    sink.Send(kTrackbar, TBM_SETPOS, 1, 5);
    sink.Send(kProgress, PBM_SETPOS, 5);
    sink.Send(kScrollBar, SBM_SETPOS, 5, 1);
    sink.Send(kCalendar, MCM_SETCURSEL, 0, reinterpret_cast<LPARAM>(&day));
    sink.Send(kDatePicker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&day));
    // Unlike a plain edit, the combo box does not report text the program sets.
    sink.Send(kEditCombo, WM_SETTEXT, 0, Text(L"typed"));
    sink.Pump();
    EXPECT_TRUE(Transcript().empty()) << Narrow(Transcript().front());
    // These two do notify: the edit sends EN_CHANGE (768) when its text is set, and BM_CLICK
    // counts as a click.
    SetDlgItemText(hDlg, kEdit, L"set");
    sink.Send(kCheck, BM_CLICK);
    sink.Pump();
    const std::vector<std::wstring> sent = {L"COMMAND 101 768", L"COMMAND 107 0"};
    EXPECT_EQ(Transcript(), sent);
}

// Dialog behaviour, run modally through the responder's driver.
struct SDialogRun {
    INT_PTR result = 0;
    std::vector<std::wstring> transcript;
};

// Runs a dialog to its end under a scripted driver and gives back its result and transcript. The
// drive function has to bring the dialog to an end, or DialogBoxParam does not return. The owner
// is made here and looked at afterwards, so each run also checks that the modal loop enabled it
// again.
inline SDialogRun RunModal(const SDialogTemplate& dialog, DLGPROC pProc, std::function<void(HWND hDlg, HWND hOwner)> drive)
{
    SDialogRun run;
    const HWND hOwner = CreateOwner();
    {
        CScriptedResponder responder;
        // Registered first, because DialogBoxParam blocks until the dialog has ended.
        responder.ExpectDialogRun(dialog.iID, [&](HWND hDlg) { drive(hDlg, hOwner); });
        Transcript().clear();
        run.result = DialogBoxParam(dialog, hOwner, pProc, 0);
        run.transcript = Transcript();
    }
    EXPECT_TRUE(IsWindowEnabled(hOwner)) << "the owner is enabled again";
    DestroyWindow(hOwner);
    UiTestPump();
    return run;
}

// Handles the first message itself and leaves the rest to RecordingDialogProc, so that the two
// procedures differ in the starting focus alone.
inline INT_PTR OwnFocusDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetFocus(GetDlgItem(hDlg, kMultiEdit));
        return 0;  // keeps the focus it set
    }
    return RecordingDialogProc(hDlg, uMsg, wParam, lParam);
}

inline void RunDialogBehaviourTable(IDialogViewReader& views)
{
    const SDialogTemplate dialog = SinkTemplate();
    // Where a drive ends the dialog itself, the value it gives EndDialog is the row's verdict: 7
    // for a disabled owner, for example, against 1 for an enabled one.
    struct SBehaviourRow {
        const char* szName;
        DLGPROC proc;
        std::function<void(HWND hDlg, HWND hOwner)> drive;
        INT_PTR result;
    };
    const std::vector<SBehaviourRow> rows = {
        {"Enter presses the default button", &RecordingDialogProc,
         [](HWND hDlg, HWND) { UiTestKey(GetDlgItem(hDlg, kEdit), VK_RETURN); }, IDOK},
        {"Esc is Cancel", &RecordingDialogProc, [](HWND hDlg, HWND) { UiTestKey(GetDlgItem(hDlg, kEdit), VK_ESCAPE); },
         IDCANCEL},
        {"EndDialog's value comes back", &RecordingDialogProc, [](HWND hDlg, HWND) { EndDialog(hDlg, 4242); }, 4242},
        {"the close box is Cancel", &RecordingDialogProc, [](HWND hDlg, HWND) { UiTestCloseBox(hDlg); }, IDCANCEL},
        {"the owner is disabled while it runs", &RecordingDialogProc,
         [](HWND hDlg, HWND hOwner) { EndDialog(hDlg, IsWindowEnabled(hOwner) ? 1 : 7); }, 7},
        {"the owner takes no input while it runs", &RecordingDialogProc,
         [](HWND hDlg, HWND hOwner) {
             // Made while the dialog runs, so the owner is already disabled when its button
             // appears.
             const HWND hButton = CreateWindowEx(0, WC_BUTTON, L"Owner's", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 5, 5, 80,
                                                 20, hOwner, 77, nullptr);
             UiTestClickControl(hButton);
             RECT client;
             GetClientRect(hOwner, &client);
             UiTestClick(hOwner, POINT{client.right - 5, client.bottom - 5});
             // Pumped before the transcript is read, so that a click that got through has been
             // delivered and gives 9 instead of 1.
             UiTestPump(hDlg);
             const bool bHeard = !Transcript().empty();
             EndDialog(hDlg, bHeard ? 9 : 1);
         },
         1},
        {"TRUE from WM_INITDIALOG focuses the first tab stop", &RecordingDialogProc,
         [](HWND hDlg, HWND) { EndDialog(hDlg, GetDlgCtrlID(GetFocus())); }, kEdit},
        {"FALSE keeps the procedure's focus", &OwnFocusDialogProc,
         [](HWND hDlg, HWND) { EndDialog(hDlg, GetDlgCtrlID(GetFocus())); }, kMultiEdit},
        {"Tab order", &RecordingDialogProc,
         [&views](HWND hDlg, HWND) {
             // Five tabs from the first edit, which has the focus at the start. Each key is pumped
             // before the focus is read.
             std::vector<int> order;
             for (int i = 0; i < 5; ++i) {
                 UiTestKey(GetFocus(), VK_TAB);
                 UiTestPump(hDlg);
                 order.push_back(GetDlgCtrlID(GetFocus()));
                 if (views.HasViews()) {
                     EXPECT_TRUE(views.HasFocus(GetFocus())) << GetDlgCtrlID(GetFocus());
                 }
             }
             // Into the radio group: its checked button.
             CheckRadioButton(hDlg, kRadio1, kRadio3, kRadio2);
             // From the check box, Tab lands on radio button 2. Down goes to 3 and then wraps
             // round to 1, which ends up checked, and Shift+Tab from 1 is back at the check box.
             SetFocus(GetDlgItem(hDlg, kCheck));
             UiTestKey(GetFocus(), VK_TAB);
             UiTestPump(hDlg);
             order.push_back(GetDlgCtrlID(GetFocus()));
             // The arrows stay in the group and check as they go.
             UiTestKey(GetFocus(), VK_DOWN);
             UiTestPump(hDlg);
             order.push_back(GetDlgCtrlID(GetFocus()));
             UiTestKey(GetFocus(), VK_DOWN);
             UiTestPump(hDlg);
             order.push_back(GetDlgCtrlID(GetFocus()));
             UiTestShiftTab(GetFocus());
             UiTestPump(hDlg);
             order.push_back(GetDlgCtrlID(GetFocus()));
             const std::vector<int> expected = {kMultiEdit, kListCombo, kEditCombo, kList, kExtendedList,
                                                kRadio2,    kRadio3,    kRadio1,    kCheck};
             EXPECT_EQ(order, expected);
             EXPECT_EQ(IsDlgButtonChecked(hDlg, kRadio1), BST_CHECKED);
             EndDialog(hDlg, 1);
         },
         1},
    };
    for (const SBehaviourRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const SDialogRun run = RunModal(dialog, row.proc, row.drive);
        EXPECT_EQ(run.result, row.result);
    }
    // After the run the owner's controls take a person's clicks again.
    {
        const HWND hOwner = CreateOwner();
        // Made before the modal run and clicked after it, so it has been through both the
        // disabling and the enabling of its owner.
        const HWND hButton =
            CreateWindowEx(0, WC_BUTTON, L"Owner's", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 5, 5, 80, 20, hOwner, 77, nullptr);
        {
            CScriptedResponder responder;
            responder.ExpectDialogRun(dialog.iID, [](HWND hDlg) { EndDialog(hDlg, 1); });
            DialogBoxParam(dialog, hOwner, &RecordingDialogProc, 0);
        }
        Transcript().clear();
        EXPECT_TRUE(UiTestClickControl(hButton));
        UiTestPump();
        EXPECT_EQ(Transcript(), (std::vector<std::wstring>{L"OWNER COMMAND 77 0"}));
        DestroyWindow(hOwner);
        UiTestPump();
    }
    // Enter and Esc reach the procedure as the buttons' commands.
    const SDialogRun enter =
        RunModal(dialog, &RecordingDialogProc, [](HWND hDlg, HWND) { UiTestKey(GetDlgItem(hDlg, kEdit), VK_RETURN); });
    // 1 is IDOK and 0 is BN_CLICKED: the key pressed in the edit arrives as one click on OK.
    EXPECT_EQ(enter.transcript, (std::vector<std::wstring>{L"COMMAND 1 0"}));
}

// A modeless dialog lives in the program's own loop, fed through
// IsDialogMessage.
inline void RunModelessDialog(IDialogViewReader&)
{
    const HWND hOwner = CreateOwner();
    SDialogTemplate dialog = SinkTemplate(WS_POPUP | WS_CAPTION | WS_VISIBLE);
    Transcript().clear();
    const HWND hDlg = CreateDialogParam(dialog, hOwner, &RecordingDialogProc, 0);
    ASSERT_NE(hDlg, nullptr);
    EXPECT_TRUE(IsWindowEnabled(hOwner));
    EXPECT_TRUE(IsWindowVisible(hDlg));
    UiTestPump(hDlg);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), kEdit);
    UiTestKey(GetFocus(), VK_TAB);
    UiTestPump(hDlg);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), kMultiEdit);
    UiTestKey(GetFocus(), VK_ESCAPE);
    UiTestPump(hDlg);
    // 2 is IDCANCEL; Esc arrives in the same form as a click on Cancel.
    EXPECT_EQ(Transcript(), (std::vector<std::wstring>{L"COMMAND 2 0"}));
    // EndDialog hides a modeless dialog; the program destroys it.
    EXPECT_FALSE(IsWindowVisible(hDlg));
    EXPECT_TRUE(IsWindow(hDlg));
    // Destroyed by hand and before its owner, so hDlg is still a valid window at this call.
    DestroyWindow(hDlg);
    DestroyWindow(hOwner);
    UiTestPump();
}

} // namespace dialog_tables
