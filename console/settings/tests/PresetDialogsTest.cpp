// "Default Camera Preset" and "Special Presets" on the headless layer, over
// a console that answers with a device status and keeps what is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/settings/DefaultCameraPresetDlg.h"
#include "console/settings/SpecialPresetsDlg.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "testing/TestUserMonitor.h"

namespace preset_dialogs_test {

// Both dialogs are opened for this device and engine, and each command sent must carry the pair
// back as m_iDeviceID and m_iIndex.
constexpr int32_t kDevice = 21;
constexpr int32_t kEngine = 0;

class CPresetConsole : public CTestUserMonitor {
public:
    // The numbers are picked so that mix-ups show. Location 1 is "Yard", neither the first nor the
    // last of three, and the preset numbers 5 and 9 differ from their list rows 0 and 1, so
    // sending a row in place of a preset number fails the test.
    CPresetConsole()
    {
        status.DeviceID = kDevice;
        status.PtzEngines.resize(1);
        SPtzEngineStatus& engine = status.PtzEngines[0];
        engine.PtzLocations = {L"Gate", L"Yard", L"Dock"};
        engine.PtzPresets = {{5, L"Home"}, {9, L"Door"}};
        engine.DefaultLocationIndex = 1;
        engine.DefaultLocationTime = 30;
    }
    CCaptureDeviceStatus status;
    std::vector<SCaptureDeviceCommand> commands;

    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& out) override
    {
        // A dialog that asks for another device gets no status, so passing on the wrong id leaves
        // it without the locations and presets that the tests expect to see.
        if (iDeviceID != kDevice)
            return false;
        out = status;
        return true;
    }
    bool SendDeviceCommand(const SCaptureDeviceCommand& command, int) override
    {
        // Commands are only recorded. The status does not change in answer to them, so presets 5
        // and 9 stay listed until a test edits status itself.
        commands.push_back(command);
        return true;
    }
};

// Delivers the click notification straight to the dialog and waits until it is handled. The
// control itself is not clicked, so a check box keeps its state unless the test changes it first.
void Press(HWND hDlg, int iID)
{
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(iID, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, iID)));
}

// The engine's default location and time are shown; OK checks the time and
// the location when the return is on, and sends them (or none) to the device.
TEST(DefaultCameraPresetDlg, ShowsTheDefaultLocationAndSendsTheChoiceOrRefusesAnInvalidOne)
{
    UiStartBackend(true);
    CPresetConsole console;
    struct SCase {
        const char* szName;
        bool bReturn;
        const wchar_t* wszTime;
        int iSelect;  // -2 leaves the selection as shown
        const wchar_t* wszBox;
        // What the command must carry: "no return" is sent as location -1 with time 0. Rows that
        // end in a message box hold 0, 0 here, which is not compared, because such a case leaves
        // the loop body early.
        int32_t iLocation, iTime;
    } cases[] = {
        {"as shown", true, nullptr, -2, nullptr, 1, 30},
        {"another location", true, L"12", 2, nullptr, 2, 12},
        {"no return", false, nullptr, -2, nullptr, -1, 0},
        {"time 0", true, L"0", -2, L"Invalid return time", 0, 0},
        {"no time", true, L"", -2, L"Invalid return time", 0, 0},
        {"no location", true, L"5", -1, L"No location selected", 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // One console serves every case, so the commands of the previous case must go before the
        // count of exactly one is checked.
        console.commands.clear();
        CScriptedResponder responder;
        // DoModal does not return until the dialog ends, so the steps are queued here beforehand
        // and run while it is open. The status is the same for each case, so each dialog must
        // start with "Yard", 30 and the return box checked.
        responder.ExpectDialogRun(CDefaultCameraPresetDlg::kDialogID, [&](HWND hDlg) {
            EXPECT_EQ(SendDlgItemMessage(hDlg, CDefaultCameraPresetDlg::kPresetListID, CB_GETCOUNT, 0, 0), 3);
            EXPECT_EQ(SendDlgItemMessage(hDlg, CDefaultCameraPresetDlg::kPresetListID, CB_GETCURSEL, 0, 0), 1);
            EXPECT_EQ(IsDlgButtonChecked(hDlg, CDefaultCameraPresetDlg::kReturnBoxID), BST_CHECKED);
            EXPECT_EQ(GetDlgItemText(hDlg, CDefaultCameraPresetDlg::kTimeEditID), L"30");
            if (!c.bReturn) {
                // Press sends only the notification, so the box is unchecked by hand first; the
                // dialog then reads the new state and disables the time edit.
                CheckDlgButton(hDlg, CDefaultCameraPresetDlg::kReturnBoxID, BST_UNCHECKED);
                Press(hDlg, CDefaultCameraPresetDlg::kReturnBoxID);
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, CDefaultCameraPresetDlg::kTimeEditID)));
            }
            if (c.wszTime != nullptr)
                SetDlgItemText(hDlg, CDefaultCameraPresetDlg::kTimeEditID, c.wszTime);
            // A selection of -1 clears the combo box, which is how the "no location" case gets
            // past a valid time of 5 to the location check.
            if (c.iSelect != -2)
                SendDlgItemMessage(hDlg, CDefaultCameraPresetDlg::kPresetListID, CB_SETCURSEL,
                                   static_cast<WPARAM>(c.iSelect), 0);
            Press(hDlg, IDOK);
            // A refused OK leaves the dialog open. Cancel then ends it, which is why these cases
            // expect IDCANCEL from DoModal.
            if (c.wszBox != nullptr)
                Press(hDlg, IDCANCEL);
        });
        if (c.wszBox != nullptr)
            responder.ExpectBox(L"Default Camera Preset", c.wszBox, IDOK);
        CDefaultCameraPresetDlg dialog(&console, kDevice, kEngine);
        const INT_PTR nEnd = dialog.DoModal(console.GetMainWindow());
        if (c.wszBox != nullptr) {
            EXPECT_EQ(nEnd, IDCANCEL);
            EXPECT_TRUE(console.commands.empty());
            continue;
        }
        EXPECT_EQ(nEnd, IDOK);
        // This has to be an ASSERT, since the next line indexes the first command.
        ASSERT_EQ(console.commands.size(), 1u);
        const SCaptureDeviceCommand& sent = console.commands[0];
        EXPECT_EQ(sent.m_eType, CaptureDeviceCommandSetDefaultCameraLocation);
        EXPECT_EQ(sent.m_iDeviceID, kDevice);
        EXPECT_EQ(sent.m_iIndex, kEngine);
        EXPECT_EQ(sent.m_iLocationIndex, c.iLocation);
        EXPECT_EQ(sent.m_iTime, c.iTime);
    }
}

// The list shows "number: name"; a typed number of an existing preset with
// its own name enables only Delete, another name only Set; Set, Delete and
// Delete All (after Yes) send their commands.
TEST(SpecialPresetsDlg, ListsThePresetsAndSetsDeletesOrEmptiesThem)
{
    UiStartBackend(true);
    CPresetConsole console;
    CSpecialPresetsDlg dialog(&console);
    // This dialog is modeless: Open returns with the window standing, so the test drives it
    // directly through its handle, without queued steps.
    dialog.Open(console.GetMainWindow(), kDevice, kEngine);
    const HWND hDlg = dialog.GetWindow();
    ASSERT_NE(hDlg, nullptr);
    const HWND hList = GetDlgItem(hDlg, CSpecialPresetsDlg::kPresetListID);
    ASSERT_EQ(SendMessage(hList, LB_GETCOUNT, 0, 0), 2);
    wchar_t text[32] = {};
    SendMessage(hList, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::wstring(text), L"9: Door");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, CSpecialPresetsDlg::kDeleteAllID)));

    // Sets both edits before one explicit change notice, so that the last evaluation of the
    // buttons sees the complete pair of number and name.
    const auto type = [&](const wchar_t* wszNumber, const wchar_t* wszName) {
        SetDlgItemText(hDlg, CSpecialPresetsDlg::kNumberEditID, wszNumber);
        SetDlgItemText(hDlg, CSpecialPresetsDlg::kNameEditID, wszName);
        SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(CSpecialPresetsDlg::kNameEditID, EN_CHANGE), 0);
    };
    const auto enabled = [&](int iID) { return IsWindowEnabled(GetDlgItem(hDlg, iID)); };
    // The rows cover an unchanged preset, a new name for an existing number, an unused number, an
    // empty name and a number that is not numeric. In no row are both buttons enabled.
    const struct {
        const wchar_t* wszNumber;
        const wchar_t* wszName;
        bool bSet, bDelete;
    } states[] = {
        {L"5", L"Home", false, true}, {L"5", L"Hall", true, false}, {L"7", L"New", true, false},
        {L"7", L"", false, false},    {L"x", L"Home", false, false},
    };
    for (const auto& s : states) {
        type(s.wszNumber, s.wszName);
        EXPECT_EQ(enabled(CSpecialPresetsDlg::kSetID), s.bSet) << std::wstring(s.wszNumber) << L" " << s.wszName;
        EXPECT_EQ(enabled(CSpecialPresetsDlg::kDeleteID), s.bDelete) << std::wstring(s.wszNumber) << L" " << s.wszName;
    }
    // Choosing a row fills both edits.
    SendMessage(hList, LB_SETCURSEL, 1, 0);
    // LB_SETCURSEL does not notify the parent, so the selection change has to be sent by hand.
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(CSpecialPresetsDlg::kPresetListID, LBN_SELCHANGE), 0);
    EXPECT_EQ(GetDlgItemText(hDlg, CSpecialPresetsDlg::kNumberEditID), L"9");
    EXPECT_EQ(GetDlgItemText(hDlg, CSpecialPresetsDlg::kNameEditID), L"Door");

    type(L"7", L"Porch");
    Press(hDlg, CSpecialPresetsDlg::kSetID);
    // Preset 9 can still be deleted after the Set above, because the console's status was not
    // touched by that command.
    type(L"9", L"Door");
    Press(hDlg, CSpecialPresetsDlg::kDeleteID);
    {
        CScriptedResponder responder;
        // The first press is answered No and must send nothing; the second is answered Yes.
        // Together with Set and Delete that makes three commands, where an ignored No would make
        // four.
        responder.ExpectBox(L"Clear Presets", L"Are you sure?", IDNO);
        responder.ExpectBox(L"Clear Presets", L"Are you sure?", IDYES);
        Press(hDlg, CSpecialPresetsDlg::kDeleteAllID);
        Press(hDlg, CSpecialPresetsDlg::kDeleteAllID);
    }
    ASSERT_EQ(console.commands.size(), 3u);
    EXPECT_EQ(console.commands[0].m_eType, CaptureDeviceCommandSetCameraPresetName);
    EXPECT_EQ(console.commands[0].m_iValue, 7);
    EXPECT_EQ(console.commands[0].m_name, L"Porch");
    EXPECT_EQ(console.commands[1].m_eType, CaptureDeviceCommandRemoveCameraPreset);
    EXPECT_EQ(console.commands[1].m_iValue, 9);
    EXPECT_EQ(console.commands[2].m_eType, CaptureDeviceCommandEmptyCameraPresetsList);
    for (const SCaptureDeviceCommand& command : console.commands) {
        EXPECT_EQ(command.m_iDeviceID, kDevice);
        EXPECT_EQ(command.m_iIndex, kEngine);
    }

    // A new status refills the list; Close destroys the window, and a later
    // open makes it again.
    console.status.PtzEngines[0].PtzPresets.pop_back();
    // The dialog is told to read the status again after the change. The same list handle is used
    // afterwards, so the refill has to happen in place.
    dialog.UpdateFromStatus();
    EXPECT_EQ(SendMessage(hList, LB_GETCOUNT, 0, 0), 1);
    Press(hDlg, CSpecialPresetsDlg::kCloseID);
    EXPECT_EQ(dialog.GetWindow(), nullptr);
    EXPECT_FALSE(IsWindow(hDlg));
    // Runs with the window already destroyed: a status may arrive after closing, and the object
    // must still be able to open again.
    dialog.UpdateFromStatus();
    dialog.Open(console.GetMainWindow(), kDevice, kEngine);
    EXPECT_NE(dialog.GetWindow(), nullptr);
    dialog.Close();
    EXPECT_EQ(dialog.GetWindow(), nullptr);
}

}  // namespace preset_dialogs_test
