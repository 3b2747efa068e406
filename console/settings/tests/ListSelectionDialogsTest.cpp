// The two "Select From List" dialogs driven on the built dialogs: entries
// shown sorted but answered by their own identifiers, the preselection,
// Cancel, and the multiple form's empty answer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "console/settings/ListMultipleSelection.h"
#include "console/settings/ListSelectionDlg.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "testing/ScratchFolder.h"

namespace list_selection_test {

// Runs the single- and multiple-choice list dialogs through scripted modal runs and checks result
// codes, list contents and the selected member. Each run registers its callback before DoModal,
// because that call returns only after the callback has pressed a button that closes the dialog.
// Values that exist only while the window does are captured in the callback and compared
// afterwards. The same two Run functions serve both backends, and each test starts its backend
// before calling them.
std::vector<std::wstring> ListTexts(HWND hList)
{
    std::vector<std::wstring> texts;
    for (int i = 0; i < static_cast<int>(SendMessage(hList, LB_GETCOUNT, 0, 0)); ++i) {
        wchar_t text[64] = {};
        SendMessage(hList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        texts.emplace_back(text);
    }
    return texts;
}

// Puts BN_CLICKED in the high word, which both dialog procedures test. SendMessage returns after
// the message has been handled, so a callback can look at the outcome at once.
void ClickButton(HWND hDlg, int iID) { SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(iID), BN_CLICKED), 0); }

void RunSingleSelection()
{
    struct SCase {
        const char* szName;
        int32_t iPreselect;
        int iChoose;  // list position, -1 none
        int iButton;
        int iShown;   // the preselected position
        INT_PTR nResult;
        int32_t iSelected;
    };
    // The sorted rows are a, a, b, and the two equal texts are expected in the order they were
    // added: row 0 is 20, row 1 is 30, row 2 is 10. So preselecting 10 shows row 2, and choosing
    // row 1 answers 30.
    const SCase cases[] = {
        {"choose a", -1, 0, IDOK, -1, IDOK, 20},
        {"preselected b", 10, -1, IDOK, 2, IDOK, 10},
        {"an identifier no entry carries", 99, 1, IDOK, -1, IDOK, 30},
        {"cancel after a change", -1, 0, IDCANCEL, -1, IDCANCEL, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CListSelectionDlg dialog;
        dialog.AddItem(10, L"b");
        dialog.AddItem(20, L"a");
        dialog.AddItem(30, L"a");  // the same text twice
        dialog.selected = c.iPreselect;
        std::vector<std::wstring> texts;
        // Neither a row nor the -1 of an empty selection, so a callback that never ran fails the
        // comparison below.
        int iShown = -2;
        CScriptedResponder responder;
        responder.ExpectDialogRun(CListSelectionDlg::kDialogID, [&](HWND hDlg) {
            const HWND hList = GetDlgItem(hDlg, CListSelectionDlg::kListID);
            texts = ListTexts(hList);
            iShown = static_cast<int>(SendMessage(hList, LB_GETCURSEL, 0, 0));
            // Setting the selection by message is enough, because the dialog reads it only when OK
            // arrives. With -1 the preselection stands and is what OK returns.
            if (c.iChoose >= 0)
                SendMessage(hList, LB_SETCURSEL, static_cast<WPARAM>(c.iChoose), 0);
            ClickButton(hDlg, c.iButton);
        });
        EXPECT_EQ(dialog.DoModal(nullptr), c.nResult);
        EXPECT_EQ(texts, (std::vector<std::wstring>{L"a", L"a", L"b"}));
        EXPECT_EQ(iShown, c.iShown);
        EXPECT_EQ(dialog.selected, c.iSelected);
    }
    // OK without a selection says so and stays open.
    CListSelectionDlg dialog;
    dialog.AddItem(1, L"x");
    CScriptedResponder responder;
    responder.ExpectDialogRun(CListSelectionDlg::kDialogID, [&](HWND hDlg) {
        // The refused OK leaves the dialog running, so the Cancel after it is what lets DoModal
        // return.
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(IsWindow(hDlg));
        ClickButton(hDlg, IDCANCEL);
    });
    responder.ExpectBox(L"List Selection", L"No item selected", IDOK);
    EXPECT_EQ(dialog.DoModal(nullptr), IDCANCEL);
}

void RunMultipleSelection()
{
    for (const bool bChoose : {true, false}) {
        SCOPED_TRACE(bChoose ? "two chosen" : "none chosen");
        CListMultipleSelection dialog;
        dialog.AddItem(9, L"Bus");
        dialog.AddItem(5, L"Device 5");
        dialog.AddItem(3, L"Van");
        // 42 belongs to no entry, so it must be gone after OK; with nothing chosen this shows that
        // the old content is cleared and not merely added to.
        dialog.selected = {42};
        DWORD dwStyle = 0;
        CScriptedResponder responder;
        responder.ExpectDialogRun(CListMultipleSelection::kDialogID, [&](HWND hDlg) {
            const HWND hList = GetDlgItem(hDlg, CListMultipleSelection::kListID);
            // Read during the run, since the list no longer exists once DoModal has returned.
            dwStyle = static_cast<DWORD>(GetWindowLongPtr(hList, GWL_STYLE));
            EXPECT_EQ(SendMessage(hList, LB_GETSELCOUNT, 0, 0), 0) << "nothing selected at first";
            if (bChoose) {
                // LB_SETSEL takes the state first and the row second. Rows 0 and 2 are Bus and
                // Van, hence the identifiers 9 and 3.
                SendMessage(hList, LB_SETSEL, 1, 0);
                SendMessage(hList, LB_SETSEL, 1, 2);
            }
            ClickButton(hDlg, IDOK);
        });
        EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
        EXPECT_EQ(dwStyle & LBS_MULTIPLESEL, LBS_MULTIPLESEL);
        EXPECT_EQ(dialog.selected, bChoose ? (std::set<int32_t>{3, 9}) : std::set<int32_t>{});
    }
}

}  // namespace list_selection_test

using namespace list_selection_test;

TEST(ListSelectionDialogs, OnTheHeadlessBackend)
{
    UiStartBackend(true);
    RunSingleSelection();
    RunMultipleSelection();
}

TEST(ListSelectionDialogs, OnTheDesktopBackend)
{
    // A platform already chosen in the environment is kept; otherwise Qt's offscreen platform lets
    // the test run without a display. Both variables are set before the backend starts.
    if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CScratchFolder scratch;
    setenv("XDG_RUNTIME_DIR", scratch.Native().c_str(), 1);
    RegisterDesktopBackend();
    // The desktop backend has to be registered before this start. If another one answers, the test
    // is skipped, as its runs would say nothing about the desktop.
    if (UiStartBackend(false).backend != EUiBackend::Desktop)
        GTEST_SKIP() << "no desktop backend";
    RunSingleSelection();
    RunMultipleSelection();
}
