// "Set Playback Speed" driven on the built dialog, on the headless backend
// and on real widgets off screen, and its texts read back from a grab.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "console/live/PlaybackSpeedDlg.h"
#include "console/live/tests/PlaybackTestSupport.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Image.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/PicturePixels.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace playback_speed_dlg_test {

using D = CPlaybackSpeedDlg;

// What the dialog shows.
struct SShown {
    int iChecked = 0;  // the checked radio's id
    bool bFasterEnabled = false;
    bool bSlowerEnabled = false;
    // -1 is what CB_GETCURSEL returns for a combo box without a selection (CB_ERR).
    int iFasterSelection = -1;
    int iSlowerSelection = -1;
};

// Reads the state back from the controls rather than from the dialog object, so the same checks
// serve both backends. iChecked stays 0 when none of the three radios is checked.
SShown Look(HWND hDlg)
{
    SShown shown;
    for (const int iID : {D::kOriginalID, D::kFasterID, D::kSlowerID})
        if (IsDlgButtonChecked(hDlg, iID) == BST_CHECKED)
            shown.iChecked = iID;
    shown.bFasterEnabled = IsWindowEnabled(GetDlgItem(hDlg, D::kFasterListID));
    shown.bSlowerEnabled = IsWindowEnabled(GetDlgItem(hDlg, D::kSlowerListID));
    shown.iFasterSelection = static_cast<int>(SendDlgItemMessage(hDlg, D::kFasterListID, CB_GETCURSEL, 0, 0));
    shown.iSlowerSelection = static_cast<int>(SendDlgItemMessage(hDlg, D::kSlowerListID, CB_GETCURSEL, 0, 0));
    return shown;
}

// BM_CLICK is sent, not posted, so the dialog has handled the click by the time this returns.
void Click(HWND hDlg, int iID)
{
    SendMessage(GetDlgItem(hDlg, iID), BM_CLICK, 0, 0);
}

// CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that a user's choice would cause
// is sent by hand, with the list's ID in the low word and the code in the high word.
void Choose(HWND hDlg, int iListID, int iIndex)
{
    SendDlgItemMessage(hDlg, iListID, CB_SETCURSEL, static_cast<WPARAM>(iIndex), 0);
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iListID, CBN_SELCHANGE),
                reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iListID)));
}

struct SRun {
    SShown opened;
    INT_PTR nEnd = 0;
    int32_t iNumerator = 0;
    int32_t iDenominator = 0;
};

// Runs the dialog once, from SetSpeed to the getters. DoModal does not return until the dialog
// ends, so the work on the open dialog goes into a callback registered beforehand: it records the
// opening state, runs act if there is one, then clicks iEndID.
SRun RunDialog(int32_t iNumerator, int32_t iDenominator, const std::function<void(HWND)>& act, int iEndID = IDOK)
{
    SRun run;
    CScriptedResponder responder;
    responder.ExpectDialogRun(D::kDialogID, [&](HWND hDlg) {
        run.opened = Look(hDlg);
        if (act)
            act(hDlg);
        Click(hDlg, iEndID);
    });
    D dialog;
    dialog.SetSpeed(iNumerator, iDenominator);
    run.nEnd = dialog.DoModal(nullptr);
    // Read whatever button ended the dialog. A cancelled run can hand back a changed speed, so
    // nEnd has to be looked at before the numbers are used.
    run.iNumerator = dialog.GetNumerator();
    run.iDenominator = dialog.GetDenominator();
    return run;
}

// The whole table on whichever backend runs.
void RunSpeedTable()
{
    struct SCase {
        const char* szName;
        int32_t iNumerator, iDenominator;
        std::function<void(HWND)> act;
        int iEndID;
        SShown opened;
        INT_PTR nEnd;
        int32_t iResultNumerator, iResultDenominator;
    };
    // Speeds are fractions: x6 is 6/1 and /8 is 1/8. Selections are positions in 2, 3, 4, 6, 8,
    // 10, so x6 opens at 3 and /8 at 4. Switching direction without choosing from the list gives a
    // factor of 4. A speed the list lacks, such as 5/1, opens with no selection and survives OK.
    // The cancel row opens at 1/2, clicks Faster and reads 4/1 along with IDCANCEL.
    const SCase cases[] = {
        {"original", 1, 1, nullptr, IDOK, {D::kOriginalID, false, false, -1, -1}, IDOK, 1, 1},
        {"slower untouched", 1, 1, [](HWND h) { Click(h, D::kSlowerID); }, IDOK,
         {D::kOriginalID, false, false, -1, -1}, IDOK, 1, 4},
        {"faster untouched", 1, 1, [](HWND h) { Click(h, D::kFasterID); }, IDOK,
         {D::kOriginalID, false, false, -1, -1}, IDOK, 4, 1},
        {"opened x6", 6, 1, nullptr, IDOK, {D::kFasterID, true, false, 3, -1}, IDOK, 6, 1},
        {"opened /8", 1, 8, nullptr, IDOK, {D::kSlowerID, false, true, -1, 4}, IDOK, 1, 8},
        {"not in the list", 5, 1, nullptr, IDOK, {D::kFasterID, true, false, -1, -1}, IDOK, 5, 1},
        {"x6 to /10", 6, 1, [](HWND h) { Click(h, D::kSlowerID); Choose(h, D::kSlowerListID, 5); }, IDOK,
         {D::kFasterID, true, false, 3, -1}, IDOK, 1, 10},
        {"x3 to original", 3, 1, [](HWND h) { Click(h, D::kOriginalID); }, IDOK,
         {D::kFasterID, true, false, 1, -1}, IDOK, 1, 1},
        {"cancel", 1, 2, [](HWND h) { Click(h, D::kFasterID); }, IDCANCEL,
         {D::kSlowerID, false, true, -1, 0}, IDCANCEL, 4, 1},
    };
    for (const SCase& c : cases) {
        // Names the row in a failure message, since the expectations below are shared by all rows.
        SCOPED_TRACE(c.szName);
        const SRun run = RunDialog(c.iNumerator, c.iDenominator, c.act, c.iEndID);
        EXPECT_EQ(run.opened.iChecked, c.opened.iChecked);
        EXPECT_EQ(run.opened.bFasterEnabled, c.opened.bFasterEnabled);
        EXPECT_EQ(run.opened.bSlowerEnabled, c.opened.bSlowerEnabled);
        EXPECT_EQ(run.opened.iFasterSelection, c.opened.iFasterSelection);
        EXPECT_EQ(run.opened.iSlowerSelection, c.opened.iSlowerSelection);
        EXPECT_EQ(run.nEnd, c.nEnd);
        EXPECT_EQ(run.iNumerator, c.iResultNumerator);
        EXPECT_EQ(run.iDenominator, c.iResultDenominator);
    }
    // The lists' texts and data.
    std::vector<std::wstring> texts;
    std::vector<LRESULT> data;
    // The lists exist while the dialog is open, so they are copied out inside the run and compared
    // after it.
    RunDialog(1, 1, [&](HWND hDlg) {
        for (const int iListID : {D::kFasterListID, D::kSlowerListID}) {
            const auto nCount = SendDlgItemMessage(hDlg, iListID, CB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < nCount; ++i) {
                // CB_GETLBTEXT takes no buffer size. The longest text expected, such as x10, needs
                // four characters with its terminator.
                wchar_t wszText[16] = {};
                SendDlgItemMessage(hDlg, iListID, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(wszText));
                texts.emplace_back(wszText);
                data.push_back(SendDlgItemMessage(hDlg, iListID, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
            }
        }
    });
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"x2", L"x3", L"x4", L"x6", L"x8", L"x10", L"/2", L"/3", L"/4", L"/6",
                                                L"/8", L"/10"}));
    // The item data is the bare factor, the same in both lists: x4 and /4 both carry 4, and the
    // list it comes from tells the direction.
    EXPECT_EQ(data, (std::vector<LRESULT>{2, 3, 4, 6, 8, 10, 2, 3, 4, 6, 8, 10}));
}

TEST(PlaybackSpeedDlg, ShowsTheSpeedItOpensWithAndGivesTheChosenOne)
{
    UiStartBackend(true);
    RunSpeedTable();
}

// Real widgets off screen; false without a desktop backend.
class COffscreenDesktop {
public:
    bool Start() { return m_bStarted = StartOffscreenDesktop(m_scratch.Native()); }
    // The backend is stopped in the destructor's body, while the scratch folder it was started
    // with still exists; members are destroyed after the body. A failed start leaves nothing to
    // stop.
    ~COffscreenDesktop()
    {
        if (m_bStarted)
            UiStopBackend();
    }
    CScratchFolder& Scratch() { return m_scratch; }

private:
    CScratchFolder m_scratch;
    bool m_bStarted = false;
};

TEST(PlaybackSpeedDlg, TheSameOnRealWidgetsOffScreen)
{
    COffscreenDesktop desktop;
    if (!desktop.Start())
        GTEST_SKIP() << "no desktop backend";
    RunSpeedTable();
}

// Checks what is actually painted: the dialog is grabbed to a picture, enlarged and read by
// tesseract, and the three radio labels are looked for in the text.
TEST(Interop_tesseract, TheSpeedDialogShowsItsChoices)
{
    if (!HasTool("tesseract")) {
        // A missing tool fails the test where CI is set, so the check cannot drop out there
        // unnoticed; elsewhere it is skipped.
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    COffscreenDesktop desktop;
    if (!desktop.Start())
        GTEST_SKIP() << "no desktop backend";
    const std::string shot = desktop.Scratch().Native() + "/speed.png";
    SUiImage image;
    bool bGrabbed = false;
    RunDialog(6, 1, [&](HWND hDlg) {
        // Several rounds of pumping let the widgets handle their pending events before the picture
        // is taken.
        for (int i = 0; i < 20; ++i)
            UiTestPump(hDlg);
        // The result is kept for an assertion after the run, because a failed ASSERT in here would
        // leave just the lambda.
        bGrabbed = GrabPicture(hDlg, shot, &image);
    });
    ASSERT_TRUE(bGrabbed);
    if (const char* szKeep = getenv("CORVANE_KEEP_SPEED_SHOT"))
        RunTool("cp '" + shot + "' '" + szKeep + "'", "");
    const std::string large = desktop.Scratch().Native() + "/speed-large.png";
    // Dialog text is small for character recognition, so the whole picture is enlarged three
    // times.
    ASSERT_TRUE(UiEncodeImage(EnlargedPart(image, 0, 0, image.width, image.height, 3), large));
    // Page mode 11 looks for sparse text in no particular order, which suits labels scattered over
    // a dialog.
    const std::string text = RunTool("tesseract '" + large + "' - --psm 11 2>/dev/null", "").output;
    // Recognition may add or lose spaces, so both sides are compared without them: "Original
    // Speed" is searched as "OriginalSpeed". Line breaks stay, so a label has to be read on one
    // line.
    const auto letters = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' '; }), t.end());
        return t;
    };
    for (const char* szText : {"Original Speed", "Faster", "Slower"})
        EXPECT_NE(letters(text).find(letters(szText)), std::string::npos) << szText << " not in: " << text;
}

class PlaybackFrameSpeedTest : public playback_test::PlaybackFrameFixture {};

// The frame's speed command opens the dialog with the frame's speed and
// sends what it gives; the next opening starts from there.
TEST_F(PlaybackFrameSpeedTest, TheSpeedCommandSendsTheDialogsChoiceAndReopensWithIt)
{
    UiStartBackend(true);
    NewFrame();
    const HWND hWnd = m_pFrame->GetWindow();
    // Drops what opening the frame may have sent, so that the count below covers the speed
    // commands alone.
    m_monitor.ClearSent();
    SShown reopened;
    {
        CScriptedResponder responder;
        // The first opening switches to Slower without touching its list, which gives 1/4.
        responder.ExpectDialogRun(D::kDialogID, [](HWND hDlg) {
            Click(hDlg, D::kSlowerID);
            Click(hDlg, IDOK);
        });
        responder.ExpectDialogRun(D::kDialogID, [&](HWND hDlg) {
            reopened = Look(hDlg);
            Click(hDlg, IDCANCEL);
        });
        // Each SendMessage returns after its dialog has closed, so the second opening already sees
        // the speed set by the first.
        SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kSpeedCommand, 0);
        SendMessage(hWnd, WM_COMMAND, CPlaybackFrame::kSpeedCommand, 0);
    }
    const std::vector<playback_test::SSentCommand> sent = m_monitor.Sent();
    ASSERT_EQ(sent.size(), 1u) << "a cancelled dialog sends nothing";
    EXPECT_EQ(sent[0].command.m_eType, CaptureDeviceCommandSetPlaybackSpeed);
    // 1/4 is exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(sent[0].command.m_dPlaybackSpeed, 0.25);
    EXPECT_EQ(reopened.iChecked, D::kSlowerID);
    // Position 2 in the slower list is /4, the speed that was just sent.
    EXPECT_EQ(reopened.iSlowerSelection, 2);
}

}  // namespace playback_speed_dlg_test
