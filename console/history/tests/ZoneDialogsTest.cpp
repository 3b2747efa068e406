// The zone dialogs run modally and driven on the built dialogs, on the
// headless backend and on the desktop one: a zone's properties and its
// actions, and the report of a point tested against the zones.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "console/history/ZoneDialogs.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/ListView.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/PicturePixels.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "records/device/GeoFencesList.h"
#include "testing/ScratchFolder.h"

namespace zone_dialogs_test {

// Answers the colour chooser with one colour and notes what it was given.
class CColourResponder final : public CScriptedResponder {
public:
    // The properties run looks for this colour both in the button's pixels and in the stored zone,
    // so the literals 12, 34, 56 there must change together with it.
    COLORREF answer = RGB(12, 34, 56);
    COLORREF shownColour = 0;
    DWORD shownFlags = 0;
    int iColourDialogs = 0;

    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        // A request of another kind is left unanswered and uncounted, so iColourDialogs counts
        // colour choosers alone.
        if (request.kind != ESystemDialog::Colour)
            return false;
        ++iColourDialogs;
        // The same request carries the colour in and out, so the incoming value has to be noted
        // before the answer overwrites it.
        shownColour = request.colour;
        shownFlags = request.flags;
        request.colour = answer;
        request.bOk = true;
        return true;
    }
};

// Sends the notification a real button click would send. SendMessage returns only when the dialog
// has handled it, so whatever the click opened has closed again by the next line.
void Click(HWND hDlg, int iID)
{
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(iID), BN_CLICKED),
                reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iID)));
}

// Picks a row of the port list as a user would. CB_SETCURSEL by itself raises no CBN_SELCHANGE, so
// the notification is sent by hand; otherwise the dialog would not hear of the change. Row 0 is
// "None", so port n sits on row n + 1.
void SelectPort(HWND hDlg, int iIndex)
{
    SendDlgItemMessage(hDlg, CZoneActionsDlg::kPortListID, CB_SETCURSEL, static_cast<WPARAM>(iIndex), 0);
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(CZoneActionsDlg::kPortListID), CBN_SELCHANGE),
                reinterpret_cast<LPARAM>(GetDlgItem(hDlg, CZoneActionsDlg::kPortListID)));
}

std::vector<std::wstring> ComboTexts(HWND hCombo)
{
    std::vector<std::wstring> texts;
    const int iCount = static_cast<int>(SendMessage(hCombo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < iCount; ++i) {
        // CB_GETLBTEXT takes no buffer size, so a name read here must fit in 127 characters and
        // the terminator.
        wchar_t buffer[128] = {};
        SendMessage(hCombo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer));
        texts.emplace_back(buffer);
    }
    return texts;
}

SGeoFence Zone(const wchar_t* wszName, std::vector<SGeoFenceVertex> boundary)
{
    SGeoFence zone;
    zone.Name = wszName;
    // A COLORREF holds red in its lowest byte, so this value is pure red.
    zone.Color = 0x0000FF;
    zone.Boundary = std::move(boundary);
    return zone;
}

// The dialog tables, on whichever backend the test started.
void RunActionsTable()
{
    CFakeUserMonitor frame;
    struct SCase {
        const char* szName;
        std::vector<std::wstring> ports;
        int32_t iPortIndex;
        int iSelectPort;  // -1: left alone
        std::vector<std::wstring> shown;
        bool bValueEnabled;
        int32_t iStoredPort;
    };
    // The stored index counts from zero and -1 means no port, while the list puts "None" first:
    // index 2 opens on row 3, "Switch 3", and choosing row 0 stores -1.
    const SCase cases[] = {
        {"no output ports", {}, -1, -1, {L"None"}, false, -1},
        {"port 2 opens on the third name", {L"Switch 1", L"Switch 2", L"Switch 3"}, 2, -1,
         {L"None", L"Switch 1", L"Switch 2", L"Switch 3"}, true, 2},
        {"None then OK", {L"Switch 1", L"Switch 2", L"Switch 3"}, 2, 0,
         {L"None", L"Switch 1", L"Switch 2", L"Switch 3"}, true, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        frame.outputPortNames = c.ports;
        SFenceAlarmAction action;
        action.OutputPortIndex = c.iPortIndex;
        action.OutputPortValue = 1;
        action.Alarm = true;
        CScriptedResponder responder;
        std::vector<std::wstring> shown;
        // CB_GETCURSEL answers -1 when nothing is selected, so -2 can only mean that the script
        // below did not run.
        int iShownSelection = -2;
        bool bValueEnabled = false;
        bool bAlarmChecked = false;
        // The script has to be registered before DoModal, which does not return until the dialog
        // closes. It copies the controls' state into locals because the controls are gone by the
        // time the checks run.
        responder.ExpectDialogRun(CZoneActionsDlg::kDialogID, [&](HWND hDlg) {
            const HWND hPorts = GetDlgItem(hDlg, CZoneActionsDlg::kPortListID);
            shown = ComboTexts(hPorts);
            iShownSelection = static_cast<int>(SendMessage(hPorts, CB_GETCURSEL, 0, 0));
            bValueEnabled = IsWindowEnabled(GetDlgItem(hDlg, CZoneActionsDlg::kValueListID));
            bAlarmChecked = IsDlgButtonChecked(hDlg, CZoneActionsDlg::kAlarmCheckID) == BST_CHECKED;
            // The state above was read before this change, which is why the "None then OK" case
            // still expects the value list to be enabled.
            if (c.iSelectPort >= 0)
                SelectPort(hDlg, c.iSelectPort);
            Click(hDlg, IDOK);
        });
        CZoneActionsDlg dialog(7, &frame, action);
        EXPECT_EQ(dialog.DoModal(frame.GetMainWindow()), IDOK);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(iShownSelection, c.iPortIndex + 1);
        EXPECT_EQ(bValueEnabled, c.bValueEnabled);
        EXPECT_TRUE(bAlarmChecked);
        EXPECT_EQ(dialog.GetAction().OutputPortIndex, c.iStoredPort);
        // This holds for the "None" cases too: having no port does not reset the value that came
        // in with the action.
        EXPECT_EQ(dialog.GetAction().OutputPortValue, 1) << "the value is kept";
        EXPECT_TRUE(dialog.GetAction().Alarm);
        EXPECT_FALSE(dialog.GetAction().SMS);
    }
}

// Makes the same edits twice and ends them once with Cancel and once with OK, so the Cancel pass
// shows that a new colour, name and entry action are all dropped. The colour chooser and the
// actions dialog open from inside the properties dialog's own script.
void RunPropertiesTable(const std::string& shotPath)
{
    CFakeUserMonitor frame;
    frame.outputPortNames = {L"Switch 1", L"Switch 2"};
    const SGeoFence zone = Zone(L"Yard", {{1, 1}, {1, 2}, {2, 2}});
    for (const bool bOk : {false, true}) {
        SCOPED_TRACE(bOk ? "OK" : "Cancel");
        // A new responder for each pass starts the chooser count at zero, so the check for exactly
        // one chooser holds in both.
        CColourResponder responder;
        SRgb buttonCentre;
        SRgb buttonCorner;
        responder.ExpectDialogRun(CZonePropertiesDlg::kDialogID, [&](HWND hDlg) {
            EXPECT_EQ(GetDlgItemText(hDlg, CZonePropertiesDlg::kNameEditID), L"Yard");
            Click(hDlg, CZonePropertiesDlg::kColorButtonID);
            // The chooser has already answered at this point; pumping lets the button repaint in
            // the new colour before the picture is taken.
            UiTestPump(hDlg);
            SUiImage shot;
            if (GrabPicture(hDlg, shotPath, &shot)) {
                RECT button;  // in the dialog's coordinates
                GetWindowRect(GetDlgItem(hDlg, CZonePropertiesDlg::kColorButtonID), &button);
                buttonCentre = PixelOf(shot, (button.left + button.right) / 2, (button.top + button.bottom) / 2);
                buttonCorner = PixelOf(shot, button.left, button.top);
            }
            // Opens the actions dialog within this script. The script registered next answers it,
            // and the click returns only when that dialog has closed, so the name is changed after
            // the entry action is settled.
            Click(hDlg, CZonePropertiesDlg::kEntryButtonID);
            SetDlgItemText(hDlg, CZonePropertiesDlg::kNameEditID, L"Gate");
            Click(hDlg, bOk ? IDOK : IDCANCEL);
        });
        responder.ExpectDialogRun(CZoneActionsDlg::kDialogID, [&](HWND hDlg) {
            // Row 2 is "Switch 2", which is port index 1 in the stored action.
            SelectPort(hDlg, 2);
            // No notification follows this selection, unlike the port's, so the dialog has to
            // arrive at the value 0 without one.
            SendDlgItemMessage(hDlg, CZoneActionsDlg::kValueListID, CB_SETCURSEL, 0, 0);
            CheckDlgButton(hDlg, CZoneActionsDlg::kSmsCheckID, BST_CHECKED);
            Click(hDlg, IDOK);
        });
        CZonePropertiesDlg dialog(7, &frame, zone);
        EXPECT_EQ(dialog.DoModal(frame.GetMainWindow()), bOk ? IDOK : IDCANCEL);
        EXPECT_EQ(responder.iColourDialogs, 1);
        EXPECT_EQ(responder.shownColour, static_cast<COLORREF>(zone.Color));
        // Masking leaves the dialog free to pass other flags beside this one.
        EXPECT_EQ(responder.shownFlags & CC_FULLOPEN, CC_FULLOPEN);
        EXPECT_TRUE(NearColour(buttonCentre, SRgb{12, 34, 56}, 2))
            << buttonCentre.r << "," << buttonCentre.g << "," << buttonCentre.b;
        EXPECT_FALSE(NearColour(buttonCorner, SRgb{12, 34, 56}, 2)) << "the corners are rounded off";
        if (!bOk) {
            EXPECT_EQ(dialog.GetZone(), zone) << "Cancel keeps the zone as it was";
            continue;
        }
        EXPECT_EQ(dialog.GetZone().Name, L"Gate");
        EXPECT_EQ(dialog.GetZone().Color, static_cast<int32_t>(RGB(12, 34, 56)));
        EXPECT_EQ(dialog.GetZone().Entry.OutputPortIndex, 1);
        EXPECT_EQ(dialog.GetZone().Entry.OutputPortValue, 0);
        EXPECT_TRUE(dialog.GetZone().Entry.SMS);
        // Only the entry button was used, so the exit action and the boundary must come through OK
        // unchanged.
        EXPECT_EQ(dialog.GetZone().Exit, zone.Exit);
        EXPECT_EQ(dialog.GetZone().Boundary, zone.Boundary);
    }
}

// Tests one point against a line, two squares sharing an edge and a distant diamond, and reads the
// report back from the list control. The zones are chosen for the awkward cases: too few corners,
// a point on an edge, a ray through corners and an empty name.
void RunReport()
{
    CGeoFencesList zones;
    // Two corners enclose no area, so this zone gets a result of its own instead of inside or
    // outside.
    zones.Add(Zone(L"line", {{0, 0}, {1, 1}}));
    zones.Add(Zone(L"west square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    zones.Add(Zone(L"east square", {{0, 1}, {1, 1}, {1, 2}, {0, 2}}));
    zones.Add(Zone(L"", {{0, 5}, {1, 6}, {0, 7}, {-1, 6}}));  // a diamond round (0, 6)
    CScriptedResponder responder;
    std::vector<std::wstring> columns;
    std::vector<int> widths;
    std::vector<std::pair<std::wstring, std::wstring>> rows;
    // The cells are copied out while the dialog is open, since the list control does not outlive
    // it.
    responder.ExpectDialogRun(CHitTestReportDlg::kDialogID, [&](HWND hDlg) {
        const HWND hList = GetDlgItem(hDlg, CHitTestReportDlg::kListID);
        for (int i = 0; i < 2; ++i) {
            wchar_t buffer[64] = {};
            LVCOLUMN column;
            column.mask = LVCF_TEXT;
            column.pszText = buffer;
            column.cchTextMax = 64;
            SendMessage(hList, LVM_GETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
            columns.emplace_back(buffer);
            widths.push_back(static_cast<int>(SendMessage(hList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0)));
        }
        const int iCount = static_cast<int>(SendMessage(hList, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < iCount; ++i) {
            std::wstring cells[2];
            for (int j = 0; j < 2; ++j) {
                wchar_t buffer[64] = {};
                LVITEM item;
                item.mask = LVIF_TEXT;
                item.iItem = i;
                item.iSubItem = j;
                item.pszText = buffer;
                item.cchTextMax = 64;
                // LVM_GETITEMW takes the row and column from the structure and wants zero as its
                // first parameter, unlike the column messages above, which take the index there.
                SendMessage(hList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
                cells[j] = buffer;
            }
            rows.emplace_back(cells[0], cells[1]);
        }
        Click(hDlg, IDOK);
    });
    // On the edge the two squares share, the diamond's middle at its own
    // corners' height.
    CHitTestReportDlg::ShowPointReport(nullptr, zones, 0.5, 1.0);
    EXPECT_EQ(columns, (std::vector<std::wstring>{L"Zone", L"Result"}));
    EXPECT_EQ(widths, (std::vector<int>{120, 120}));
    // The rows keep the order of the zones. The point (0.5, 1.0) lies on the edge where the second
    // coordinate is 1, and both squares count it as inside; the diamond, which spans 5 to 7 in
    // that coordinate, does not reach it.
    EXPECT_EQ(rows, (std::vector<std::pair<std::wstring, std::wstring>>{{L"line", L"not a polygon"},
                                                                         {L"west square", L"inside"},
                                                                         {L"east square", L"inside"},
                                                                         {L"", L"outside"}}));
    // Index 3 is the diamond. A line through (0, 6) along the second coordinate meets the corners
    // (0, 5) and (0, 7), where a careless crossing count would take a corner twice or not at all.
    EXPECT_EQ(CHitTestReportDlg::TestPoint(zones, 0.0, 6.0)[3].second, L"inside") << "a ray through two corners";
    EXPECT_EQ(CHitTestReportDlg::TestPoint(zones, 5.0, 5.0)[1].second, L"outside");

    // With no zones a message box takes the place of the report dialog, so the script expects a
    // box only.
    CScriptedResponder empty;
    empty.ExpectBox(L"Point Click", L"No fences defined", IDOK);
    CHitTestReportDlg::ShowPointReport(nullptr, CGeoFencesList(), 1.0, 1.0);
}

}  // namespace zone_dialogs_test

using namespace zone_dialogs_test;

TEST(ZoneDialogs, OnTheHeadlessBackend)
{
    UiStartBackend(true);
    CScratchFolder scratch;
    RunActionsTable();
    RunPropertiesTable(scratch.Native() + "/zone-properties.png");
    RunReport();
}

TEST(ZoneDialogs, OnTheDesktopBackend)
{
    // A platform already chosen in the environment is kept, so the test can be run on a real
    // display. An empty value counts as unset, and the last argument of setenv is needed to
    // replace it.
    if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CScratchFolder scratch;
    // The runtime folder must be set before the backend starts, and the scratch folder has to
    // outlive the dialogs that run under it.
    setenv("XDG_RUNTIME_DIR", scratch.Native().c_str(), 1);
    RegisterDesktopBackend();
    // The start call reports which backend it really started; if that is not the desktop one, the
    // run would only repeat the headless test, so it is skipped.
    if (UiStartBackend(false).backend != EUiBackend::Desktop)
        GTEST_SKIP() << "no desktop backend";
    RunActionsTable();
    RunPropertiesTable(scratch.Native() + "/zone-properties.png");
    RunReport();
}
