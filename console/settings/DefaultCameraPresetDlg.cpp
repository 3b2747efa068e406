/*
 * Runs a modal dialog that reads one engine's default location and return time from the last
 * device status and, on OK, turns the controls into a single device command. DoModal passes the
 * object as the dialog parameter; DialogProc recovers it and routes initialisation, the check box
 * and OK to the members. m_bReturnToPreset mirrors the check box: it decides whether the time
 * field is enabled and whether OK reads the time and the selection at all. The status index of a
 * location travels as item data of its row, so a selection maps straight back to it.
 */
#include "console/settings/DefaultCameraPresetDlg.h"

#include <string>

#include "console/common/DialogObject.h"
#include "console/common/IUserMonitor.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace default_preset {

using D = CDefaultCameraPresetDlg;

constexpr const wchar_t* kCaption = L"Default Camera Preset";

const SDialogTemplate& DefaultPresetTemplate()
{
    // Built once on first use; being static, it stays valid behind the returned reference.
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = D::kDialogID;
        t.wszCaption = kCaption;
        t.cx = 186;
        t.cy = 92;
        t.items = {
            {WC_STATIC, -1, L"Preset:", 10, 12, 40, 10, SS_LEFT},
            {WC_COMBOBOX, D::kPresetListID, L"", 52, 10, 124, 80, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, D::kReturnBoxID, L"Return to preset after", 10, 34, 92, 12, BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_EDIT, D::kTimeEditID, L"", 104, 33, 40, 13, ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_STATIC, -1, L"seconds.", 148, 35, 32, 10, SS_LEFT},
            {WC_BUTTON, IDOK, L"OK", 36, 68, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 100, 68, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

}  // namespace default_preset

INT_PTR CDefaultCameraPresetDlg::DoModal(HWND hWndParent)
{
    return DialogBoxParam(default_preset::DefaultPresetTemplate(), hWndParent, &CDefaultCameraPresetDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CDefaultCameraPresetDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // A null result leaves the message unhandled, so no member is reached without an object.
    auto* pThis = BindDialogObject<CDefaultCameraPresetDlg>(hDlg, uMsg, lParam);
    if (pThis != nullptr && uMsg == WM_INITDIALOG) {
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    // Only clicks go on. Notifications of the combo box and the time field carry other codes and
    // need no handling, because OK reads both values itself.
    if (pThis == nullptr || uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case kReturnBoxID:
        // BS_AUTOCHECKBOX has already toggled the box when the click arrives, so this reads the
        // new state.
        pThis->m_bReturnToPreset = IsDlgButtonChecked(hDlg, kReturnBoxID) == BST_CHECKED;
        pThis->EnableTime(hDlg);
        return 1;
    case IDOK:
        pThis->OnOK(hDlg);
        return 1;
    case IDCANCEL:
        EndDialog(hDlg, IDCANCEL);
        return 1;
    default:
        return 0;
    }
}

// Works from m_bReturnToPreset and not from the check box, so a caller has to set the member
// first.
void CDefaultCameraPresetDlg::EnableTime(HWND hDlg)
{
    EnableWindow(GetDlgItem(hDlg, kTimeEditID), m_bReturnToPreset);
}

void CDefaultCameraPresetDlg::OnInitDialog(HWND hDlg)
{
    CenterWindow(hDlg, GetParent(hDlg));
    const HWND hList = GetDlgItem(hDlg, kPresetListID);
    SendMessage(hList, CB_RESETCONTENT, 0, 0);
    // Needed before the early return below: without a status the flag keeps its value, false in a
    // new object, and the field has to match it.
    EnableTime(hDlg);
    CCaptureDeviceStatus status;
    if (m_pConsole == nullptr || !m_pConsole->GetLastDeviceStatus(m_iDeviceID, status))
        return;
    // Start values that mean no return: -1 equals no index in the loop, and a time of 0 fails the
    // test after it.
    int32_t iDefault = -1;
    int32_t iTime = 0;
    status.GetPtzDefaultLocation(m_iEngine, iDefault, iTime);
    const int32_t iCount = status.GetPtzLocationsCount(m_iEngine);
    for (int32_t i = 0; i < iCount; ++i) {
        std::wstring name;
        status.GetPtzLocationName(m_iEngine, i, name);
        const LRESULT lItem = SendMessage(hList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        SendMessage(hList, CB_SETITEMDATA, static_cast<WPARAM>(lItem), i);
        if (i == iDefault)
            SendMessage(hList, CB_SETCURSEL, static_cast<WPARAM>(lItem), 0);
    }
    // Both parts are required. Location 2 with 30 seconds checks the box and shows 30; location 2
    // with 0 seconds leaves it unchecked, although row 2 stays selected in the list.
    m_bReturnToPreset = iDefault >= 0 && iTime > 0;
    CheckDlgButton(hDlg, kReturnBoxID, m_bReturnToPreset ? BST_CHECKED : BST_UNCHECKED);
    if (m_bReturnToPreset)
        SetDlgItemInt(hDlg, kTimeEditID, static_cast<UINT>(iTime), false);
    EnableTime(hDlg);
}

// With the box unchecked both checks are skipped and the command carries location -1 and time 0. A
// failed check returns before EndDialog, so the dialog stays open with its input intact.
void CDefaultCameraPresetDlg::OnOK(HWND hDlg)
{
    int32_t iLocation = -1;
    int32_t iTime = 0;
    if (m_bReturnToPreset) {
        BOOL bRead = 0;
        const UINT uTime = GetDlgItemInt(hDlg, kTimeEditID, &bRead, false);
        // bRead is 0 for an empty or unreadable field. The upper bound keeps the later cast to
        // int32_t from turning negative: 2147483647 passes, 2147483648 is refused.
        if (!bRead || uTime < 1 || uTime > 0x7FFFFFFF) {
            MessageBox(hDlg, L"Invalid return time", default_preset::kCaption, MB_OK);
            return;
        }
        const LRESULT lSelected = SendDlgItemMessage(hDlg, kPresetListID, CB_GETCURSEL, 0, 0);
        // CB_GETCURSEL gives -1 when no row is selected, for instance when the default index
        // matched no location.
        if (lSelected < 0) {
            MessageBox(hDlg, L"No location selected", default_preset::kCaption, MB_OK);
            return;
        }
        iTime = static_cast<int32_t>(uTime);
        iLocation = static_cast<int32_t>(
            SendDlgItemMessage(hDlg, kPresetListID, CB_GETITEMDATA, static_cast<WPARAM>(lSelected), 0));
    }
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetDefaultCameraLocation;
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = m_iEngine;
    command.m_iLocationIndex = iLocation;
    command.m_iTime = iTime;
    if (m_pConsole != nullptr)
        m_pConsole->SendDeviceCommand(command, 1);
    EndDialog(hDlg, IDOK);
}
