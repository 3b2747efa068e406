/*
 * Runs the camera control pane: it turns clicks, list choices and joystick strokes into device
 * commands for one camera. SetCamera names the camera and starts the joystick capture, and
 * ClearCamera takes the camera away again. DialogProc hands window messages to OnCommand and the
 * two joystick handlers, which build commands; SendCameraCommand then adds the device and engine
 * and passes them to the main frame, or drops them when no camera is set. FillLists loads both
 * lists from the last device status, and their item data carries the numbers that OnMoveTo and
 * OnSpecialSelected send.
 */
#include "console/live/MainCameraControlDlg.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "console/common/DialogObject.h"
#include "console/common/IUserMonitor.h"
#include "console/live/GraphicDirectionSelection.h"
#include "console/live/SelectLocationDialog.h"
#include "core/TraceScope.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Joystick.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace camera_control {

using C = CMainCameraControlDlg;

constexpr double kPi = 3.14159265358979323846;
constexpr int kJoystickDeadZone = 2047;
constexpr UINT kJoystickThreshold = 2048;
constexpr UINT kJoystickPeriod = 200;
// A deflection must last longer than this to count.
constexpr int64_t kShortestDeflection = 100000;  // microseconds
constexpr const wchar_t* kCaption = L"Camera Control";

// The template is built once, on the first call, and shared afterwards. Its English texts are only
// the start: TranslateTexts replaces those listed in kTextKeys.
const SDialogTemplate& CameraControlTemplate()
{
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = C::kDialogID;
        t.cx = 173;
        t.cy = 178;
        t.style = WS_CHILD | WS_VISIBLE;
        const DWORD button = BS_PUSHBUTTON | WS_TABSTOP;
        // The locations list sorts itself, so its row numbers say nothing about location indices.
        // The specials list must stay unsorted, because OnSpecialSelected takes row 0 for the
        // heading.
        t.items = {
            {WC_COMBOBOX, C::kLocationsComboID, L"", 40, 7, 103, 16, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP},
            {WC_STATIC, 1079, L"Move to:", 7, 7, 29, 11, SS_LEFT},
            {WC_STATIC, C::kPadPlaceholderID, L"", 45, 24, 54, 48, SS_LEFT},
            {WC_STATIC, 1081, L"Name:", 7, 79, 23, 11, SS_LEFT},
            {WC_EDIT, C::kNameEditID, L"", 31, 76, 109, 14, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, C::kSaveID, L"Save", 7, 98, 36, 13, button},
            {WC_BUTTON, C::kSaveAsID, L"Save As ...", 43, 98, 54, 13, button},
            {TRACKBAR_CLASS, C::kDurationSliderID, L"", 111, 28, 25, 47, TBS_VERT | WS_TABSTOP},
            {WC_BUTTON, C::kZoomInID, L"Zoom In", 7, 24, 36, 18, button},
            {WC_BUTTON, C::kZoomOutID, L"Zoom Out", 7, 55, 35, 17, button},
            {WC_STATIC, 1080, L"Duration", 107, 22, 35, 8, SS_LEFT},
            {WC_STATIC, -1, L"1s", 105, 54, 9, 9, SS_LEFT},
            {WC_STATIC, -1, L"2s", 105, 43, 10, 8, SS_LEFT},
            {WC_BUTTON, C::kClearListID, L"Clear List", 101, 98, 46, 13, button},
            {WC_STATIC, C::kJoystickStateID, L"JS?", 7, 43, 35, 11, SS_LEFT},
            {WC_STATIC, 1143, L"Focus", 7, 129, 45, 8, SS_LEFT},
            {WC_BUTTON, C::kFocusNearID, L"Near", 8, 115, 44, 12, button},
            {WC_BUTTON, C::kFocusFarID, L"Far", 7, 139, 44, 13, button},
            {WC_BUTTON, C::kFocusAutomaticID, L"Automatic", 7, 156, 44, 13, button},
            {WC_STATIC, 1146, L"Iris", 57, 128, 43, 8, SS_LEFT},
            {WC_BUTTON, C::kIrisOpenID, L"Open", 56, 115, 45, 12, button},
            {WC_BUTTON, C::kIrisCloseID, L"Close", 56, 139, 45, 13, button},
            {WC_BUTTON, C::kIrisAutomaticID, L"Automatic", 56, 156, 45, 13, button},
            {WC_COMBOBOX, C::kSpecialsComboID, L"", 105, 115, 61, 53, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, C::kSpecialsID, L"Specials", 104, 139, 62, 13, button},
            {WC_BUTTON, C::kDefaultPresetID, L"Default", 103, 157, 63, 12, button},
        };
        return t;
    }();
    return dialog;
}

struct STextKey {
    int iID;
    const wchar_t* wszKey;
};

// The plain numbers must match the template's static controls. Controls not listed keep their
// template text, such as the 1s and 2s marks, which share the ID -1 and cannot be looked up
// singly.
constexpr STextKey kTextKeys[] = {
    {1079, L"MOVE_TO"},      {1081, L"NAME"},       {C::kSaveID, L"SAVE"},           {C::kSaveAsID, L"SAVE_AS"},
    {C::kZoomInID, L"ZOOM_IN"}, {C::kZoomOutID, L"ZOOM_OUT"}, {1080, L"DURATION"},    {C::kClearListID, L"CLEAR_LIST"},
    {1143, L"FOCUS"},        {C::kFocusNearID, L"NEAR"}, {C::kFocusFarID, L"FAR"},    {C::kFocusAutomaticID, L"AUTOMATIC"},
    {1146, L"IRIS"},         {C::kIrisOpenID, L"OPEN"}, {C::kIrisCloseID, L"CLOSE"},  {C::kIrisAutomaticID, L"AUTOMATIC"},
    {C::kSpecialsID, L"SPECIALS"}, {C::kDefaultPresetID, L"DEFAULT"},
};

// The buttons that send a type with a direction.
struct SDirectionButton {
    int iID;
    int iType;
    int iDirection;
};

// OnCommand searches this table before its switch, so a new button of this kind needs only a row
// here, plus a branch in SendDirectionCommand if its type is new.
constexpr SDirectionButton kDirectionButtons[] = {
    {C::kZoomInID, CaptureDeviceCommandZoomCamera, 1},     {C::kZoomOutID, CaptureDeviceCommandZoomCamera, 2},
    {C::kFocusNearID, CaptureDeviceCommandFocus, 1},       {C::kFocusFarID, CaptureDeviceCommandFocus, 2},
    {C::kFocusAutomaticID, CaptureDeviceCommandFocus, 3},  {C::kIrisOpenID, CaptureDeviceCommandSetIris, 1},
    {C::kIrisCloseID, CaptureDeviceCommandSetIris, 2},     {C::kIrisAutomaticID, CaptureDeviceCommandSetIris, 3},
};

std::wstring Translated(IUserMonitor* pMainFrame, const wchar_t* wszKey, const wchar_t* wszDefault)
{
    std::wstring text = wszDefault;
    if (CLanguageTexts* pTexts = pMainFrame != nullptr ? pMainFrame->GetLanguageTexts() : nullptr)
        pTexts->Translate(wszKey, text);
    return text;
}

}  // namespace camera_control

CMainCameraControlDlg::CMainCameraControlDlg(IUserMonitor* pMainFrame)
    : m_pMainFrame(pMainFrame), m_pPad(std::make_unique<CGraphicDirectionSelection>(this))
{
}

CMainCameraControlDlg::~CMainCameraControlDlg()
{
    // DestroyWindow sends WM_DESTROY while the object is still whole, so OnDestroy can release the
    // joystick and clear m_hWnd.
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

HWND CMainCameraControlDlg::Create(HWND hWndParent)
{
    if (m_hWnd != nullptr)
        return m_hWnd;
    return CreateDialogParam(camera_control::CameraControlTemplate(), hWndParent, &CMainCameraControlDlg::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CMainCameraControlDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = BindDialogObject<CMainCameraControlDlg>(hDlg, uMsg, lParam);
    if (pThis != nullptr && uMsg == WM_INITDIALOG) {
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    if (pThis == nullptr)
        return 0;
    switch (uMsg) {
    case WM_COMMAND:
        pThis->OnCommand(static_cast<int>(LOWORD(wParam)), static_cast<int>(HIWORD(wParam)));
        return 1;
    case MM_JOY1MOVE:
        pThis->OnJoystickMove(lParam);
        return 1;
    case MM_JOY1ZMOVE:
        pThis->OnJoystickZMove(lParam);
        return 1;
    case WM_DESTROY:
        pThis->OnDestroy();
        // Unbinds the object, so a message after WM_DESTROY finds no object to call.
        SetWindowLongPtr(hDlg, GWLP_USERDATA, 0);
        return 1;
    default:
        return 0;
    }
}

void CMainCameraControlDlg::OnInitDialog(HWND hDlg)
{
    // Set first, because TranslateTexts at the end does nothing while m_hWnd is null.
    m_hWnd = hDlg;
    // The static control only marks where the direction pad goes: it is hidden and its rectangle
    // is handed to the pad.
    const HWND hPlaceholder = GetDlgItem(hDlg, kPadPlaceholderID);
    RECT padRect{};
    GetWindowRect(hPlaceholder, &padRect);  // in the dialog's coordinates
    ShowWindow(hPlaceholder, SW_HIDE);
    m_hSlider = GetDlgItem(hDlg, kDurationSliderID);
    SendMessage(m_hSlider, TBM_SETRANGE, 1, MAKELPARAM(kSliderMinimum, kSliderMaximum));
    SendMessage(m_hSlider, TBM_SETPOS, 1, kSliderStart);
    m_hLocations = GetDlgItem(hDlg, kLocationsComboID);
    m_hSpecials = GetDlgItem(hDlg, kSpecialsComboID);
    m_pPad->Create(hDlg, padRect);
    TranslateTexts();
}

void CMainCameraControlDlg::TranslateTexts()
{
    if (m_hWnd == nullptr)
        return;
    CLanguageTexts* pTexts = m_pMainFrame != nullptr ? m_pMainFrame->GetLanguageTexts() : nullptr;
    if (pTexts == nullptr)
        return;
    for (const camera_control::STextKey& key : camera_control::kTextKeys) {
        // The current text goes in and is written back only when the key was found, so an
        // untranslated control keeps what it shows.
        std::wstring text = GetDlgItemText(m_hWnd, key.iID);
        if (pTexts->Translate(key.wszKey, text) != CLanguageTexts::TRANSLATE_NOT_FOUND)
            SetDlgItemText(m_hWnd, key.iID, text.c_str());
    }
}

void CMainCameraControlDlg::OnDestroy()
{
    StopJoystickCapture();
    m_hWnd = nullptr;
    m_hSlider = nullptr;
    m_hLocations = nullptr;
    m_hSpecials = nullptr;
}

void CMainCameraControlDlg::SetCamera(int32_t iDeviceID, int32_t iEngine)
{
    m_iDeviceID = iDeviceID;
    m_iEngine = iEngine;
    m_bHasCamera = true;
    StartJoystickCapture();
}

void CMainCameraControlDlg::ClearCamera()
{
    if (m_hLocations != nullptr)
        SendMessage(m_hLocations, CB_RESETCONTENT, 0, 0);
    if (m_hWnd != nullptr)
        SetDlgItemText(m_hWnd, kNameEditID, L"");
    m_iDeviceID = 0;
    m_iEngine = -1;
    m_bHasCamera = false;
    // A deflection under way belongs to the camera that went.
    m_bStickTiming = false;
    m_bZoomTiming = false;
    m_dLargestDeflection = 0;
}

void CMainCameraControlDlg::FillLists()
{
    if (!m_bHasCamera || m_hWnd == nullptr || m_pMainFrame == nullptr)
        return;
    CCaptureDeviceStatus status;
    if (!m_pMainFrame->GetLastDeviceStatus(m_iDeviceID, status))
        return;
    // The selected row is noted before the list is emptied and selected again below if the new
    // list is long enough. CB_SETCURSEL sends no CBN_SELCHANGE, so refilling does not move the
    // camera.
    const LRESULT lSelected = SendMessage(m_hLocations, CB_GETCURSEL, 0, 0);
    SendMessage(m_hLocations, CB_RESETCONTENT, 0, 0);
    const int32_t iCount = status.GetPtzLocationsCount(m_iEngine);
    for (int32_t i = 0; i < iCount; ++i) {
        std::wstring name;
        if (!status.GetPtzLocationName(m_iEngine, i, name))
            continue;
        // CB_ADDSTRING returns the row where sorting put the name, and that row gets the location
        // index. With locations 0 Gate and 2 Door and no name for 1, the rows are Door with 2 and
        // Gate with 0.
        const LRESULT lItem = SendMessage(m_hLocations, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        SendMessage(m_hLocations, CB_SETITEMDATA, static_cast<WPARAM>(lItem), i);
    }
    if (lSelected >= 0 && lSelected < SendMessage(m_hLocations, CB_GETCOUNT, 0, 0))
        SendMessage(m_hLocations, CB_SETCURSEL, static_cast<WPARAM>(lSelected), 0);

    SendMessage(m_hSpecials, CB_RESETCONTENT, 0, 0);
    // Row 0 is a heading, not a preset; the presets follow from row 1 with their numbers as item
    // data.
    const std::wstring first = camera_control::Translated(m_pMainFrame, L"SPECIALS", L"Specials");
    SendMessage(m_hSpecials, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(first.c_str()));
    SendMessage(m_hSpecials, CB_SETITEMDATA, 0, 0);
    int32_t iNumber = 0;
    std::wstring name;
    for (int32_t j = 0; status.GetPtzPreset(m_iEngine, j, iNumber, name); ++j) {
        const LRESULT lItem = SendMessage(m_hSpecials, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        SendMessage(m_hSpecials, CB_SETITEMDATA, static_cast<WPARAM>(lItem), iNumber);
    }
    SendMessage(m_hSpecials, CB_SETCURSEL, 0, 0);
}

void CMainCameraControlDlg::OnCommand(int iID, int iCode)
{
    // Both lists are handled before the BN_CLICKED test, since their notifications use other
    // codes. That test also stops messages from the name field.
    if (iID == kLocationsComboID) {
        if (iCode == CBN_SELCHANGE)
            OnMoveTo();
        return;
    }
    if (iID == kSpecialsComboID) {
        if (iCode == CBN_SELCHANGE)
            OnSpecialSelected();
        return;
    }
    if (iCode != BN_CLICKED)
        return;
    for (const camera_control::SDirectionButton& button : camera_control::kDirectionButtons) {
        if (button.iID == iID) {
            SendDirectionCommand(button.iType, button.iDirection);
            return;
        }
    }
    switch (iID) {
    case kSaveID:
        SaveLocation(false);
        break;
    case kSaveAsID:
        SaveLocation(true);
        break;
    case kClearListID:
        if (MessageBox(m_hWnd, L"Are you sure?", L"Clear Locations", MB_YESNO) == IDYES) {
            SCaptureDeviceCommand command;
            command.m_eType = CaptureDeviceCommandEmptyLocationsList;
            SendCameraCommand(command);
        }
        break;
    case kSpecialsID:
        if (m_bHasCamera && m_pMainFrame != nullptr)
            m_pMainFrame->ShowSpecialPresets(m_iDeviceID, m_iEngine);
        break;
    case kDefaultPresetID:
        if (m_bHasCamera && m_pMainFrame != nullptr)
            m_pMainFrame->RunDefaultCameraPreset(m_hWnd, m_iDeviceID, m_iEngine);
        break;
    default:
        break;
    }
}

void CMainCameraControlDlg::SendDirectionCommand(int iType, int iDirection)
{
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    // Each type has its own direction field. Whatever is neither zoom nor focus lands in the iris
    // field.
    if (iType == CaptureDeviceCommandZoomCamera)
        command.m_iZoomDirection = iDirection;
    else if (iType == CaptureDeviceCommandFocus)
        command.m_iFocusDirection = iDirection;
    else
        command.m_iIrisDirection = iDirection;
    SendCameraCommand(command);
}

// Completes the caller's command in place with the device, the engine and, if bSliderTime is set,
// the slider's duration. The joystick handlers pass false, because they have measured the time
// themselves.
void CMainCameraControlDlg::SendCameraCommand(SCaptureDeviceCommand& command, bool bSliderTime)
{
    // The main frame hides the pane without a camera, but a click or a
    // joystick move may still come: it has no device to go to.
    if (!m_bHasCamera || m_pMainFrame == nullptr)
        return;
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = m_iEngine;
    // A vertical trackbar has its minimum at the top, while the pane marks 2s above 1s. The
    // subtraction mirrors the position: kSliderMinimum gives kSliderMaximum and the reverse.
    if (bSliderTime && m_hSlider != nullptr)
        command.m_iTimeInMilliseconds =
            kSliderMaximum + kSliderMinimum - static_cast<int32_t>(SendMessage(m_hSlider, TBM_GETPOS, 0, 0));
    m_pMainFrame->SendDeviceCommand(command, 1);
}

void CMainCameraControlDlg::Move(int iAngle, int iSpeed)
{
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandMoveCamera;
    command.m_iAngle = iAngle;
    command.m_iCameraSpeed = iSpeed;
    SendCameraCommand(command);
}

void CMainCameraControlDlg::OnMoveTo()
{
    const LRESULT lSelected = SendMessage(m_hLocations, CB_GETCURSEL, 0, 0);
    if (lSelected < 0 || !m_bHasCamera || m_pMainFrame == nullptr)
        return;
    const int32_t iLocation =
        static_cast<int32_t>(SendMessage(m_hLocations, CB_GETITEMDATA, static_cast<WPARAM>(lSelected), 0));
    CCaptureDeviceStatus status;
    std::wstring name;
    // The list may be older than the status, so the index is checked against the latest one; a
    // location without a name there gets no command.
    if (!m_pMainFrame->GetLastDeviceStatus(m_iDeviceID, status) || !status.GetPtzLocationName(m_iEngine, iLocation, name))
        return;
    // The name also goes into the edit field, so Save then looks this location up by name and
    // stores over it.
    SetDlgItemText(m_hWnd, kNameEditID, name.c_str());
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandMoveCameraToLocation;
    command.m_iLocationIndex = iLocation;
    SendCameraCommand(command);
}

// Nothing is sent until all checks have passed. Save with a known name stores over that location;
// Save As refuses a known name. A new name takes the next slot on Save, or one the user picks on
// Save As or when the list is full.
void CMainCameraControlDlg::SaveLocation(bool bSaveAs)
{
    if (!m_bHasCamera || m_pMainFrame == nullptr)
        return;
    CCaptureDeviceStatus status;
    CCaptureDeviceConfiguration configuration;
    if (!m_pMainFrame->GetLastDeviceStatus(m_iDeviceID, status) ||
        !m_pMainFrame->GetLastDeviceConfiguration(m_iDeviceID, configuration))
        return;
    const std::wstring name = GetDlgItemText(m_hWnd, kNameEditID);
    if (name.empty()) {
        MessageBox(m_hWnd, L"You must provide a name", L"", MB_OK);
        return;
    }
    const int32_t iLimit = configuration.MaxNumberOfPtzStoredLocations;
    if (iLimit <= 0) {
        MessageBox(m_hWnd, L"No locations are defined for camera engines on this device", camera_control::kCaption,
                   MB_OK);
        return;
    }
    int32_t iSlot = status.FindPtzLocation(m_iEngine, name);
    const int32_t iCount = status.GetPtzLocationsCount(m_iEngine);
    if (iSlot < 0) {
        // With 3 locations stored and a limit of 8, Save puts a new name into slot 3. At 8 of 8
        // the dialog is shown instead, and a negative result from it ends the save.
        iSlot = iCount;
        if (bSaveAs || iCount >= iLimit) {
            CSelectLocationDialog select(status, m_iEngine, iLimit);
            iSlot = select.Run(m_hWnd);
            if (iSlot < 0)
                return;
        }
    } else if (bSaveAs) {
        MessageBox(m_hWnd, L"This location name is already used. Please select a different name.",
                   camera_control::kCaption, MB_OK);
        return;
    }
    // Two commands go to the same slot, first the position and then the name.
    SCaptureDeviceCommand save;
    save.m_eType = CaptureDeviceCommandSaveCameraLocation;
    save.m_iLocationIndex = iSlot;
    SendCameraCommand(save);
    SCaptureDeviceCommand naming;
    naming.m_eType = CaptureDeviceCommandSetCameraLocationName;
    naming.m_iLocationIndex = iSlot;
    naming.m_name = name;
    SendCameraCommand(naming);
}

void CMainCameraControlDlg::OnSpecialSelected()
{
    const LRESULT lSelected = SendMessage(m_hSpecials, CB_GETCURSEL, 0, 0);
    // Covers both no selection, which is -1, and the heading in row 0.
    if (lSelected <= 0)
        return;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandGoToPresetNumber;
    command.m_iValue = static_cast<int32_t>(SendMessage(m_hSpecials, CB_GETITEMDATA, static_cast<WPARAM>(lSelected), 0));
    SendCameraCommand(command);
    // Back to the heading, so that choosing the same preset again is a change and sends
    // CBN_SELCHANGE once more.
    SendMessage(m_hSpecials, CB_SETCURSEL, 0, 0);
}

// Runs on every SetCamera but keeps a capture it already has; such calls just clear the running
// values and show the state again. It needs the window, which receives the joystick messages.
void CMainCameraControlDlg::StartJoystickCapture()
{
    CTraceScope trace("MCCD::IJC");
    m_dLargestDeflection = 0;
    m_iLastZoom = 0;
    if (m_hWnd == nullptr)
        return;
    if (!m_bJoystickCaptured && joyGetNumDevs() > 0) {
        JOYINFO info;
        // joyGetNumDevs counts what the driver supports, not what is plugged in, so the position
        // is read to find out. With no supported joystick the label is left as it is.
        m_bJoystickPresent = joyGetPos(JOYSTICKID1, &info) != JOYERR_UNPLUGGED;
        if (m_bJoystickPresent) {
            // With the last argument of joySetCapture true, messages come only when the position
            // has changed by more than this threshold.
            joySetThreshold(JOYSTICKID1, camera_control::kJoystickThreshold);
            m_bJoystickCaptured =
                joySetCapture(m_hWnd, JOYSTICKID1, camera_control::kJoystickPeriod, true) == JOYERR_NOERROR;
        }
        SetDlgItemText(m_hWnd, kJoystickStateID, m_bJoystickCaptured ? L"JS-ON" : L"JS-OFF");
    } else if (m_bJoystickCaptured) {
        SetDlgItemText(m_hWnd, kJoystickStateID, L"JS-ON");
    }
}

void CMainCameraControlDlg::StopJoystickCapture()
{
    CTraceScope trace("MCCD::SJC");
    if (m_bJoystickCaptured) {
        joyReleaseCapture(JOYSTICKID1);
        m_bJoystickCaptured = false;
    }
}

// Nothing is sent while the stick is out; the command follows when it is back in the dead zone,
// with the time measured in between.
void CMainCameraControlDlg::OnJoystickMove(LPARAM lParam)
{
    // Each axis arrives as 0 to 65535; taking off 0x8000 puts the centre at 0, so 65535 becomes
    // 32767.
    const int x = static_cast<int>(LOWORD(static_cast<uintptr_t>(lParam))) - 0x8000;
    const int y = static_cast<int>(HIWORD(static_cast<uintptr_t>(lParam))) - 0x8000;
    if (std::abs(x) > camera_control::kJoystickDeadZone || std::abs(y) > camera_control::kJoystickDeadZone) {
        const double r = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y);
        if (r > m_dLargestDeflection) {
            m_dLargestDeflection = r;
            // Degrees run clockwise from 0 with the stick pushed up, where y is negative. Fully
            // right, atan2 gives 90 degrees, the factor turns it into -90, and 360 + 90 modulo 360
            // is 90; fully left ends at 270.
            m_iDeflectionAngle =
                (360 - static_cast<int>(std::atan2(static_cast<double>(x), static_cast<double>(-y)) * -180.0 /
                                        camera_control::kPi)) % 360;
        }
        if (!m_bStickTiming) {
            m_stickWatch.Start();
            m_bStickTiming = true;
        }
        return;
    }
    if (!m_bStickTiming)
        return;
    m_stickWatch.Stop();
    m_bStickTiming = false;
    const int64_t llMicroseconds = m_stickWatch.GetElapsedMicroseconds();
    if (llMicroseconds <= camera_control::kShortestDeflection)
        return;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandMoveCamera;
    command.m_iAngle = m_iDeflectionAngle;
    // Scaled to the longest possible deflection, a corner with 32768 on both axes. Fully right
    // alone, 32767, gives 70.
    command.m_iCameraSpeed = static_cast<int32_t>(m_dLargestDeflection * 100 / (std::sqrt(2.0) * 32768));
    command.m_iTimeInMilliseconds = static_cast<int32_t>(llMicroseconds / 1000);
    m_dLargestDeflection = 0;
    SendCameraCommand(command, false);
}

// Works like the stick, with the zoom axis. Only the last value outside the dead zone is kept,
// since the command needs its sign and not its size.
void CMainCameraControlDlg::OnJoystickZMove(LPARAM lParam)
{
    const int z = static_cast<int>(LOWORD(static_cast<uintptr_t>(lParam))) - 0x8000;
    if (std::abs(z) > camera_control::kJoystickDeadZone) {
        m_iLastZoom = z;
        if (!m_bZoomTiming) {
            m_zoomWatch.Start();
            m_bZoomTiming = true;
        }
        return;
    }
    if (!m_bZoomTiming)
        return;
    m_zoomWatch.Stop();
    m_bZoomTiming = false;
    const int64_t llMicroseconds = m_zoomWatch.GetElapsedMicroseconds();
    if (llMicroseconds <= camera_control::kShortestDeflection)
        return;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandZoomCamera;
    // The same codes as the zoom buttons: 1 in, 2 out. A kept value of 20000 gives 1 and -20000
    // gives 2.
    command.m_iZoomDirection = m_iLastZoom >= 1 ? 1 : 2;
    command.m_iTimeInMilliseconds = static_cast<int32_t>(llMicroseconds / 1000);
    SendCameraCommand(command, false);
}
