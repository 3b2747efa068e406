// The camera control pane on the headless layer: the pad, the buttons and
// the slider, the lists, stored locations with "Select Location", and
// joystick 1 through a FIFO that stands for its device.
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include "console/live/GraphicDirectionSelection.h"
#include "console/live/SelectLocationDialog.h"
#include "console/live/tests/CameraControlTestSupport.h"
#include "core/xml/XMLDocument.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Joystick.h"
#include "platform/ui/ListView.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/JoystickFifo.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "core/xml/XMLSystemNamespace.h"
#include "testing/SteppingRawClock.h"

namespace camera_control_test {

using camera_support::CCameraMainFrame;
using camera_support::ChooseItem;
using camera_support::Click;
using camera_support::kCameraDevice;
using camera_support::kCameraEngine;
using camera_support::PressPad;
using C = CMainCameraControlDlg;

// Each test starts with a created pane that has no camera yet. Tests that need stored locations or
// presets put them into m_main.status before SelectCamera, because that is when the lists are
// filled.
class CameraControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        // No joystick unless a test gives one.
        UiSetJoystickDevicePath(JOYSTICKID1, "/nonexistent/js0");
        m_pDialog = std::make_unique<CMainCameraControlDlg>(&m_main);
        m_hDlg = m_pDialog->Create(m_main.GetMainWindow());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use both
        // window handles unchecked.
        ASSERT_NE(m_hDlg, nullptr);
        m_hPad = m_pDialog->GetPad()->GetWindow();
        ASSERT_NE(m_hPad, nullptr);
    }
    void TearDown() override
    {
        // The pane has to go here and not with the fixture's members: in CameraJoystick the FIFO
        // and the clocks are members of the derived class and would be destroyed before it. The
        // device path is reset because it is set through a global function and would otherwise
        // carry over to the next test.
        m_pDialog.reset();
        UiSetJoystickDevicePath(JOYSTICKID1, "");
    }
    void SelectCamera()
    {
        // The camera comes first, since the lists are filled for the camera that is set.
        m_pDialog->SetCamera(kCameraDevice, kCameraEngine);
        m_pDialog->FillLists();
    }
    void SetSlider(int iPosition) { SendDlgItemMessage(m_hDlg, C::kDurationSliderID, TBM_SETPOS, 1, iPosition); }

    CCameraMainFrame m_main;
    std::unique_ptr<CMainCameraControlDlg> m_pDialog;
    HWND m_hDlg = nullptr;
    HWND m_hPad = nullptr;
};

// Presses on an 80-pixel pad (radius 40): the angle is clockwise from up,
// snapped to an axis within 15 degrees, the speed the share of the radius;
// presses inside 10 % or beyond 90 % send nothing.
TEST_F(CameraControl, PadPressesSendTheirAngleAndSpeedOnceAndOnlyInsideTheRing)
{
    SelectCamera();
    MoveWindow(m_hPad, 0, 0, 80, 80, false);
    // Offsets are counted from the pad's centre with dy upwards, so "straight down" is -30. For
    // (-20, -20) the distance is 28.28 of 40, or 70.7 %, and 70 is expected: the speed is rounded
    // down. Up can come out as 0 or 360: exactly up gives 0, while (-2, 20) lies at about 354
    // degrees and snaps to 360. Both limits belong to the ring: 4 and 36 pixels still send, 3 and
    // 37 do not.
    struct SPress {
        const char* szName;
        int dx, dy;
        bool bSends;
        int iAngle, iSpeed;
    } presses[] = {
        {"half the radius right", 20, 0, true, 90, 50},
        {"100 degrees", 20, -4, true, 90, 50},
        {"110 degrees", 19, -7, true, 110, 50},
        {"355 degrees", -2, 20, true, 360, 50},
        {"straight down", 0, -30, true, 180, 75},
        {"225 degrees", -20, -20, true, 225, 70},
        {"at 10 %", 4, 0, true, 90, 10},
        {"at 90 %", 0, 36, true, 0, 90},
        {"inside 10 %", 0, 3, false, 0, 0},
        {"beyond 90 %", 37, 0, false, 0, 0},
        {"the centre", 0, 0, false, 0, 0},
    };
    for (const SPress& p : presses) {
        SCOPED_TRACE(p.szName);
        PressPad(m_hPad, p.dx, p.dy);
        // Take returns what was sent since the last call and empties the record, so every case
        // counts only its own commands.
        const std::vector<SCaptureDeviceCommand> sent = m_main.Take();
        // Fatal, because the checks below read the first element.
        ASSERT_EQ(sent.size(), p.bSends ? 1u : 0u);
        if (!p.bSends)
            continue;
        EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandMoveCamera);
        EXPECT_EQ(sent[0].m_iDeviceID, kCameraDevice);
        EXPECT_EQ(sent[0].m_iIndex, kCameraEngine);
        EXPECT_EQ(sent[0].m_iAngle, p.iAngle);
        EXPECT_EQ(sent[0].m_iCameraSpeed, p.iSpeed);
        // The pad uses the slider's duration too, which is 1000 ms at its start position.
        EXPECT_EQ(sent[0].m_iTimeInMilliseconds, 1000);
        EXPECT_EQ(m_main.options.back(), 1);
    }
    // Holding the button (moves, time) repeats nothing; the release clears
    // the press.
    PressPad(m_hPad, 20, 0, false);
    // The false argument leaves out the release, so the pad still counts as pressed during the
    // moves that follow.
    EXPECT_TRUE(m_pDialog->GetPad()->IsPressed());
    for (int i = 0; i < 5; ++i)
        SendMessage(m_hPad, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(61, 40 - i));
    camera_support::PumpCamera(m_hDlg);
    // The single command is the one from the press itself; neither the five moves nor the pumping
    // added another.
    EXPECT_EQ(m_main.Take().size(), 1u);
    SendMessage(m_hPad, WM_LBUTTONUP, 0, MAKELPARAM(61, 40));
    EXPECT_FALSE(m_pDialog->GetPad()->IsPressed());
}

// Each button sends its type and direction with the slider's duration
// (1000 ms at the start, 3000 and 100 at the ends); the duration is part of
// the XML only for move, zoom, focus and iris.
TEST_F(CameraControl, ButtonsSendTheirTypeAndDirectionWithTheSlidersDuration)
{
    SelectCamera();
    // The pointer to member names the field that carries the direction for this command type, so
    // one loop can check zoom, focus and iris alike. The number is what the command holds, the
    // word what its XML shows.
    struct SButton {
        int iID;
        ECaptureDeviceCommandType eType;
        int32_t SCaptureDeviceCommand::*pDirection;
        int iDirection;
        const wchar_t* wszDirection;
    } buttons[] = {
        {C::kZoomInID, CaptureDeviceCommandZoomCamera, &SCaptureDeviceCommand::m_iZoomDirection, 1, L"In"},
        {C::kZoomOutID, CaptureDeviceCommandZoomCamera, &SCaptureDeviceCommand::m_iZoomDirection, 2, L"Out"},
        {C::kFocusNearID, CaptureDeviceCommandFocus, &SCaptureDeviceCommand::m_iFocusDirection, 1, L"Near"},
        {C::kFocusFarID, CaptureDeviceCommandFocus, &SCaptureDeviceCommand::m_iFocusDirection, 2, L"Far"},
        {C::kFocusAutomaticID, CaptureDeviceCommandFocus, &SCaptureDeviceCommand::m_iFocusDirection, 3, L"Automatic"},
        {C::kIrisOpenID, CaptureDeviceCommandSetIris, &SCaptureDeviceCommand::m_iIrisDirection, 1, L"Open"},
        {C::kIrisCloseID, CaptureDeviceCommandSetIris, &SCaptureDeviceCommand::m_iIrisDirection, 2, L"Close"},
        {C::kIrisAutomaticID, CaptureDeviceCommandSetIris, &SCaptureDeviceCommand::m_iIrisDirection, 3, L"Automatic"},
    };
    // The scale runs backwards: the slider's minimum stands for the longest time and its maximum
    // for the shortest.
    const struct {
        int iPosition;
        int32_t iMilliseconds;
    } sliders[] = {{C::kSliderStart, 1000}, {C::kSliderMinimum, 3000}, {C::kSliderMaximum, 100}};
    // Read before the loop moves the slider, so this is the position the pane was created with.
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kDurationSliderID, TBM_GETPOS, 0, 0), C::kSliderStart);
    for (const auto& slider : sliders) {
        SetSlider(slider.iPosition);
        for (const SButton& b : buttons) {
            SCOPED_TRACE(std::to_string(b.iID) + " at " + std::to_string(slider.iPosition));
            Click(m_hDlg, b.iID);
            std::vector<SCaptureDeviceCommand> sent = m_main.Take();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].m_eType, b.eType);
            EXPECT_EQ(sent[0].*b.pDirection, b.iDirection);
            EXPECT_EQ(sent[0].m_iTimeInMilliseconds, slider.iMilliseconds);
            EXPECT_EQ(sent[0].m_iDeviceID, kCameraDevice);
            EXPECT_EQ(sent[0].m_iIndex, kCameraEngine);
            CXMLDocument document;
            CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
            ASSERT_TRUE(sent[0].WriteXML(root));
            std::wstring xml;
            ASSERT_TRUE(document.ToText(xml));
            // The angle brackets tie the word to a whole element text. A bare "In" would also be
            // found inside the name TimeInMilliseconds and prove nothing.
            EXPECT_NE(xml.find(L">" + std::wstring(b.wszDirection) + L"<"), std::wstring::npos) << std::string(xml.begin(), xml.end());
            EXPECT_NE(xml.find(L"cvn:TimeInMilliseconds>" + std::to_wstring(slider.iMilliseconds) + L"<"), std::wstring::npos);
        }
    }
    // The duration travels only with the types that have one.
    for (const ECaptureDeviceCommandType eType :
         {CaptureDeviceCommandSaveCameraLocation, CaptureDeviceCommandMoveCameraToLocation,
          CaptureDeviceCommandSetCameraLocationName, CaptureDeviceCommandEmptyLocationsList,
          CaptureDeviceCommandGoToPresetNumber, CaptureDeviceCommandMoveCamera}) {
        // The time is set for every type, so its absence from the XML comes from WriteXML leaving
        // it out and not from an empty value.
        SCaptureDeviceCommand command;
        command.m_eType = eType;
        command.m_iTimeInMilliseconds = 1000;
        CXMLDocument document;
        CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
        ASSERT_TRUE(command.WriteXML(root));
        std::wstring xml;
        ASSERT_TRUE(document.ToText(xml));
        // One comparison covers both directions: the element must be there for the move and must
        // be missing for the other five types.
        EXPECT_EQ(xml.find(L"TimeInMilliseconds") != std::wstring::npos, eType == CaptureDeviceCommandMoveCamera) << eType;
    }
}

// "Clear List" asks first; the specials list's first item is its title and
// sends nothing, another sends its preset and the list goes back to the
// title; the preset buttons go to the main frame.
TEST_F(CameraControl, ClearListAsksFirstAndSpecialsSendTheirPresetNumber)
{
    m_main.status.PtzEngines[kCameraEngine].PtzPresets = {{5, L"Home"}, {9, L"Door"}};
    SelectCamera();
    {
        CScriptedResponder responder;
        // The answers are used in order: the first click is refused and sends nothing, the second
        // is confirmed and sends the command.
        responder.ExpectBox(L"Clear Locations", L"Are you sure?", IDNO);
        responder.ExpectBox(L"Clear Locations", L"Are you sure?", IDYES);
        Click(m_hDlg, C::kClearListID);
        EXPECT_TRUE(m_main.Take().empty());
        Click(m_hDlg, C::kClearListID);
        const std::vector<SCaptureDeviceCommand> sent = m_main.Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandEmptyLocationsList);
    }
    // The title and the two presets make three items, with the title selected.
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kSpecialsComboID, CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kSpecialsComboID, CB_GETCURSEL, 0, 0), 0);
    ChooseItem(m_hDlg, C::kSpecialsComboID, 0);
    EXPECT_TRUE(m_main.Take().empty());
    ChooseItem(m_hDlg, C::kSpecialsComboID, 2);
    const std::vector<SCaptureDeviceCommand> sent = m_main.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandGoToPresetNumber);
    // Item 2 is the second preset, and what is sent is its own number 9, not its place in the
    // list.
    EXPECT_EQ(sent[0].m_iValue, 9);
    // With the title selected again, picking the same preset once more is a new choice.
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kSpecialsComboID, CB_GETCURSEL, 0, 0), 0);

    Click(m_hDlg, C::kSpecialsID);
    Click(m_hDlg, C::kDefaultPresetID);
    // These two buttons call the main frame directly, so they are looked up as recorded text
    // instead of as commands.
    EXPECT_EQ(m_main.Count("ShowSpecialPresets 12 1"), 1);
    EXPECT_EQ(m_main.Count("RunDefaultCameraPreset 12 1"), 1);
}

// Without a camera nothing reaches the main frame: no button, no list, no
// press on the pad.
TEST_F(CameraControl, AfterClearCameraNoControlSendsAnything)
{
    // The engine has a location and a preset at first, so the empty list after ClearCamera shows
    // that it was cleared and not that there was nothing to fill in.
    m_main.status.PtzEngines[kCameraEngine].PtzLocations = {L"Gate"};
    m_main.status.PtzEngines[kCameraEngine].PtzPresets = {{5, L"Home"}};
    SelectCamera();
    m_pDialog->ClearCamera();
    EXPECT_FALSE(m_pDialog->HasCamera());
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kLocationsComboID, CB_GETCOUNT, 0, 0), 0);
    // With a name in place, an empty name cannot be the reason why the save buttons send nothing.
    SetDlgItemText(m_hDlg, C::kNameEditID, L"Dock");
    CScriptedResponder responder;
    // The answer is yes, so a refusal cannot be the reason why "Clear List" sends nothing.
    responder.ExpectBox(L"Clear Locations", L"Are you sure?", IDYES);
    for (const int iID : {C::kZoomInID, C::kZoomOutID, C::kFocusNearID, C::kFocusFarID, C::kFocusAutomaticID,
                          C::kIrisOpenID, C::kIrisCloseID, C::kIrisAutomaticID, C::kSaveID, C::kSaveAsID,
                          C::kClearListID, C::kSpecialsID, C::kDefaultPresetID})
        Click(m_hDlg, iID);
    ChooseItem(m_hDlg, C::kSpecialsComboID, 1);
    ChooseItem(m_hDlg, C::kLocationsComboID, 0);
    MoveWindow(m_hPad, 0, 0, 80, 80, false);
    PressPad(m_hPad, 20, 0);
    EXPECT_TRUE(m_main.Take().empty());
    // Neither the former camera's numbers nor 0 and -1 may turn up: the call must not be made at
    // all, rather than made with an empty camera.
    EXPECT_EQ(m_main.Count("ShowSpecialPresets 12 1") + m_main.Count("ShowSpecialPresets 0 -1"), 0);
}

// Reads a row of "Select Location" as the list shows it.
std::wstring RowText(HWND hList, int iRow, int iColumn)
{
    // Zeroed, so a cell that delivers no text reads as an empty string. The message writes into
    // this buffer through pszText, with cchTextMax as its size in characters.
    wchar_t buffer[64] = {};
    LVITEM item;
    item.iSubItem = iColumn;
    item.pszText = buffer;
    item.cchTextMax = 64;
    SendMessage(hList, LVM_GETITEMTEXTW, static_cast<WPARAM>(iRow), reinterpret_cast<LPARAM>(&item));
    return buffer;
}

// Saving and moving to stored locations, with the engine's two stored
// names and a limit of four unless a case says otherwise.
TEST_F(CameraControl, LocationsAreSavedInTheirSlotOrAChosenOneAndMovedTo)
{
    m_main.status.PtzEngines[kCameraEngine].PtzLocations = {L"Gate", L"Yard"};
    SelectCamera();
    const auto save = [&](const wchar_t* wszName, bool bSaveAs) {
        SetDlgItemText(m_hDlg, C::kNameEditID, wszName);
        Click(m_hDlg, bSaveAs ? C::kSaveAsID : C::kSaveID);
    };
    // A save is two commands in a fixed order, first the position and then the name, both for the
    // same zero-based slot. The ASSERT leaves only this lambda, so the case that called it goes
    // on.
    const auto expectSaved = [&](int32_t iSlot, const wchar_t* wszName) {
        const std::vector<SCaptureDeviceCommand> sent = m_main.Take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandSaveCameraLocation);
        EXPECT_EQ(sent[0].m_iLocationIndex, iSlot);
        EXPECT_EQ(sent[1].m_eType, CaptureDeviceCommandSetCameraLocationName);
        EXPECT_EQ(sent[1].m_iLocationIndex, iSlot);
        EXPECT_EQ(sent[1].m_name, wszName);
    };
    {
        SCOPED_TRACE("the boxes");
        CScriptedResponder responder;
        // The boxes are listed in the order of the three saves below: no name, a used name with
        // "Save As", and a limit of 0.
        responder.ExpectBox(L"", L"You must provide a name", IDOK);
        responder.ExpectBox(L"Camera Control", L"This location name is already used. Please select a different name.", IDOK);
        responder.ExpectBox(L"Camera Control", L"No locations are defined for camera engines on this device", IDOK);
        save(L"", false);
        // Only "Save As" refuses a name that is in use; a plain save of "Yard" further down stores
        // to its slot again.
        save(L"Yard", true);
        // The limit is changed without selecting the camera again, so it has to be looked up when
        // the button is clicked.
        m_main.configuration.MaxNumberOfPtzStoredLocations = 0;
        save(L"Dock", false);
        m_main.configuration.MaxNumberOfPtzStoredLocations = 4;
        EXPECT_TRUE(m_main.Take().empty());
    }
    {
        SCOPED_TRACE("a new name below the limit, and an existing one");
        CScriptedResponder responder;
        save(L"Dock", false);
        // Slots 0 and 1 hold "Gate" and "Yard", so a new name takes the next one, 2, without a
        // dialog.
        expectSaved(2, L"Dock");
        save(L"Yard", false);
        expectSaved(1, L"Yard");
    }
    {
        SCOPED_TRACE("at the limit: no free row");
        // Two names and a limit of two leave no slot to add, so even a plain save has to ask which
        // location to replace.
        m_main.configuration.MaxNumberOfPtzStoredLocations = 2;
        CScriptedResponder responder;
        // The function runs while the dialog is open inside save, and has to close it, or save
        // would not return.
        responder.ExpectDialogRun(CSelectLocationDialog::kDialogID, [&](HWND hSelect) {
            const HWND hList = GetDlgItem(hSelect, CSelectLocationDialog::kListID);
            ASSERT_EQ(SendMessage(hList, LVM_GETITEMCOUNT, 0, 0), 2);
            // The list counts from 1 while the commands count from 0: row "2" is slot 1.
            EXPECT_EQ(RowText(hList, 0, 0), L"1");
            EXPECT_EQ(RowText(hList, 0, 1), L"Gate");
            EXPECT_EQ(RowText(hList, 1, 0), L"2");
            EXPECT_EQ(RowText(hList, 1, 1), L"Yard");
            // A search that starts at -1 covers the list from its first row, and the result -1
            // means that nothing is selected. With no free row, the dialog proposes none.
            EXPECT_EQ(SendMessage(hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
            LVITEM state;
            state.state = LVIS_SELECTED;
            state.stateMask = LVIS_SELECTED;
            SendMessage(hList, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
            SendMessage(hSelect, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        save(L"Dock", false);
        // "Dock" goes to the slot of the row chosen in the dialog and so replaces "Yard".
        expectSaved(1, L"Dock");
        // Back to four, since the cases below need a free slot.
        m_main.configuration.MaxNumberOfPtzStoredLocations = 4;
    }
    {
        SCOPED_TRACE("save as: a free row, Cancel, then OK without a row");
        CScriptedResponder responder;
        responder.ExpectDialogRun(CSelectLocationDialog::kDialogID, [&](HWND hSelect) {
            const HWND hList = GetDlgItem(hSelect, CSelectLocationDialog::kListID);
            // The saves above were only recorded and did not change the stored names, so the list
            // has "Gate", "Yard" and one free row. The limit of four does not add a fourth.
            ASSERT_EQ(SendMessage(hList, LVM_GETITEMCOUNT, 0, 0), 3);
            EXPECT_EQ(RowText(hList, 2, 0), L"3");
            EXPECT_EQ(RowText(hList, 2, 1), L"");
            // The free row is selected from the start, so OK alone would store to a new slot.
            EXPECT_EQ(SendMessage(hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 2);
            SendMessage(hSelect, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        responder.ExpectDialogRun(CSelectLocationDialog::kDialogID, [&](HWND hSelect) {
            const HWND hList = GetDlgItem(hSelect, CSelectLocationDialog::kListID);
            // Takes the selection off the free row, so that OK finds no row to use.
            LVITEM state;
            state.stateMask = LVIS_SELECTED;
            SendMessage(hList, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&state));
            SendMessage(hSelect, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            // Still open after the box: Cancel ends it.
            SendMessage(hSelect, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        // Comes after the second dialog in the script because it appears while that dialog is
        // open, in answer to its OK.
        responder.ExpectBox(L"", L"You must select a location", IDOK);
        save(L"Dock", true);
        save(L"Dock", true);
        // Neither the cancelled dialog nor the one without a row may send half of a save.
        EXPECT_TRUE(m_main.Take().empty());
    }
    {
        SCOPED_TRACE("move to");
        ASSERT_EQ(SendDlgItemMessage(m_hDlg, C::kLocationsComboID, CB_GETCOUNT, 0, 0), 2);
        // This list has no title item, unlike the specials, so item 1 is slot 1 directly.
        ChooseItem(m_hDlg, C::kLocationsComboID, 1);
        EXPECT_EQ(GetDlgItemText(m_hDlg, C::kNameEditID), L"Yard");
        const std::vector<SCaptureDeviceCommand> sent = m_main.Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandMoveCameraToLocation);
        EXPECT_EQ(sent[0].m_iLocationIndex, 1);
    }
    {
        SCOPED_TRACE("an unknown device: nothing");
        // Unlike after ClearCamera the pane still has its camera here; it is the main frame that
        // no longer knows the device.
        m_main.bKnown = false;
        save(L"Dock", false);
        ChooseItem(m_hDlg, C::kLocationsComboID, 0);
        EXPECT_TRUE(m_main.Take().empty());
    }
}

// Adds a stick fed through a FIFO and two stepped clocks. m_uiClock decides when the next report
// is due, m_rawClock how long a deflection lasted, so a hold of two seconds takes no real time.
// m_iMoves counts the moves dispatched since the test began, with x and y in the first element and
// z in the second.
class CameraJoystick : public CameraControl {
protected:
    // Dispatches until that many joystick moves of the kind were handled.
    bool PumpMoves(UINT uMsg, int iCount)
    {
        // Real time, apart from the stepped clocks: it ends the wait with a failure if a move
        // never arrives. The count is a total for the whole test, so callers add to the current
        // value and do not pass the number of new moves.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (m_iMoves[uMsg == MM_JOY1MOVE ? 0 : 1] < iCount) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            MSG msg;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == MM_JOY1MOVE)
                    ++m_iMoves[0];
                else if (msg.message == MM_JOY1ZMOVE)
                    ++m_iMoves[1];
                // Dispatched right after counting, so by the time the loop checks the count the
                // pane has already handled the move.
                DispatchMessage(&msg);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // A deflection of the axis held for the time on the stick's clock.
    void Hold(uint8_t axis, int16_t value, int64_t llMicroseconds)
    {
        // Only the z axis has a message of its own; x and y share MM_JOY1MOVE.
        const UINT uMsg = axis == 2 ? MM_JOY1ZMOVE : MM_JOY1MOVE;
        const int iBefore = m_iMoves[axis == 2 ? 1 : 0];
        m_uiClock.Advance(1000);  // the next report is due
        m_fifo.Send(JS_EVENT_AXIS, axis, value);
        ASSERT_TRUE(PumpMoves(uMsg, iBefore + 1));
        // The clock may step only after the deflection has been handled. Otherwise the pane could
        // note the start at the later time and measure a hold that is too short.
        m_rawClock.Advance(llMicroseconds);
        m_uiClock.Advance(1000);
        m_fifo.Send(JS_EVENT_AXIS, axis, 0);
        // The second move is the return to 0. It ends the hold, and only then is the duration of
        // the command known.
        ASSERT_TRUE(PumpMoves(uMsg, iBefore + 2));
    }

    CSteppingRawClock m_rawClock;
    CJoystickFakeClock m_uiClock;
    CJoystickFifo m_fifo;
    int m_iMoves[2] = {0, 0};
};

TEST_F(CameraJoystick, DeflectionsHeldLongerThan100MsMoveOrZoomTheCameraForTheirTime)
{
    // The label has three states: "JS?" before any camera is set, "JS-OFF" when the device cannot
    // be used and "JS-ON" when it can.
    EXPECT_EQ(GetDlgItemText(m_hDlg, C::kJoystickStateID), L"JS?");
    SelectCamera();
    EXPECT_EQ(GetDlgItemText(m_hDlg, C::kJoystickStateID), L"JS-OFF");
    UiSetJoystickDevicePath(JOYSTICKID1, m_fifo.Path());
    // The camera is selected again because the new device path takes effect only then.
    SelectCamera();
    EXPECT_EQ(GetDlgItemText(m_hDlg, C::kJoystickStateID), L"JS-ON");

    // Holds are given in microseconds and expected in milliseconds: 2,000,000 becomes 2000. Full
    // deflection gives speed 70, and a negative y value is up, angle 0. The zoom of exactly 100 ms
    // sends nothing, so a hold must be longer than that.
    struct SHold {
        const char* szName;
        uint8_t axis;
        int16_t value;
        int64_t llMicroseconds;
        bool bSends;
        ECaptureDeviceCommandType eType;
        int iAngle, iSpeed, iDirection, iMilliseconds;
    } holds[] = {
        {"full right for 2 s", 0, 32767, 2000000, true, CaptureDeviceCommandMoveCamera, 90, 70, 0, 2000},
        {"an 80 ms push", 0, 32767, 80000, false, CaptureDeviceCommandMoveCamera, 0, 0, 0, 0},
        {"full up for 300 ms", 1, -32767, 300000, true, CaptureDeviceCommandMoveCamera, 0, 70, 0, 300},
        {"z forward for 500 ms", 2, 32767, 500000, true, CaptureDeviceCommandZoomCamera, 0, 0, 1, 500},
        {"z back for 500 ms", 2, -32767, 500000, true, CaptureDeviceCommandZoomCamera, 0, 0, 2, 500},
        {"a 100 ms zoom", 2, 32767, 100000, false, CaptureDeviceCommandZoomCamera, 0, 0, 0, 0},
    };
    for (const SHold& h : holds) {
        SCOPED_TRACE(h.szName);
        Hold(h.axis, h.value, h.llMicroseconds);
        const std::vector<SCaptureDeviceCommand> sent = m_main.Take();
        ASSERT_EQ(sent.size(), h.bSends ? 1u : 0u);
        if (!h.bSends)
            continue;
        EXPECT_EQ(sent[0].m_eType, h.eType);
        EXPECT_EQ(sent[0].m_iDeviceID, kCameraDevice);
        EXPECT_EQ(sent[0].m_iTimeInMilliseconds, h.iMilliseconds);
        // A zoom has a direction, 1 for z forward and 2 for back, in place of an angle and a
        // speed.
        if (h.eType == CaptureDeviceCommandMoveCamera) {
            EXPECT_EQ(sent[0].m_iAngle, h.iAngle);
            EXPECT_EQ(sent[0].m_iCameraSpeed, h.iSpeed);
        } else {
            EXPECT_EQ(sent[0].m_iZoomDirection, h.iDirection);
        }
    }
    // Without a camera the stick moves nothing.
    m_pDialog->ClearCamera();
    // The same hold that sent a move at the start of the table. Hold still waits for both
    // messages, so the stick is being read and only the command is held back.
    Hold(0, 32767, 2000000);
    EXPECT_TRUE(m_main.Take().empty());
}

// The pane goes while the stick keeps moving: the capture ends with it and
// what was still queued for it finds no window.
TEST_F(CameraJoystick, DestroyingThePaneWhileMovesArriveIsClean)
{
    UiSetJoystickDevicePath(JOYSTICKID1, m_fifo.Path());
    SelectCamera();
    ASSERT_EQ(GetDlgItemText(m_hDlg, C::kJoystickStateID), L"JS-ON");
    // Atomic, since this thread sets it while the stick's thread reads it.
    std::atomic<bool> bStop{false};
    std::thread stick([&] {
        for (int i = 0; !bStop.load(); ++i) {
            // Goes through the three axes with changing sign. Axis 0 gets 30000 at i = 0 and
            // -30000 at i = 3, so every report differs from the axis's last one.
            m_fifo.Send(JS_EVENT_AXIS, static_cast<uint8_t>(i % 3), static_cast<int16_t>(i % 2 == 0 ? 30000 : -30000));
            // Four steps make up the 1000 that Hold uses for one due report, so reports keep
            // coming due while the loop runs.
            m_uiClock.Advance(250);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Three handled moves show that the capture is running before the window is taken away.
    ASSERT_TRUE(PumpMoves(MM_JOY1MOVE, 3));
    // The window goes first, while its object still exists and must drop the handle; the object
    // follows.
    DestroyWindow(m_hDlg);
    EXPECT_EQ(m_pDialog->GetWindow(), nullptr);
    m_pDialog.reset();
    // At least 100 ms of pumping with the stick still writing, so messages queued before the end
    // and reports arriving after it both get their chance to reach the missing window.
    for (int i = 0; i < 50; ++i) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bStop = true;
    // The thread uses m_fifo, m_uiClock and bStop by reference, so it must have ended before the
    // test returns and they are destroyed.
    stick.join();
}

}  // namespace camera_control_test
