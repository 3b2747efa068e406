/*
 * Edits the numbered presets of a camera engine in a modeless window that works on its own copy of
 * the last device status. Open creates or reuses the window and points it at a device and engine;
 * UpdateFromStatus refreshes the copy and rebuilds the list, whose rows carry their index into
 * that copy. The number and name fields, not the selected row, decide which of Set and Delete is
 * enabled and what they send. Sending changes nothing locally: the list follows when
 * UpdateFromStatus runs on a newer status. A non-null m_hWnd means that the window exists.
 */
#include "console/settings/SpecialPresetsDlg.h"

#include <string>

#include "console/common/DialogObject.h"
#include "console/common/IUserMonitor.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"

namespace special_presets {

using S = CSpecialPresetsDlg;

const SDialogTemplate& SpecialPresetsTemplate()
{
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = S::kDialogID;
        t.wszCaption = L"Special Presets";
        t.cx = 220;
        t.cy = 130;
        // Without WS_VISIBLE the window is created hidden and appears when Open shows it, after
        // the refresh.
        t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
        const DWORD button = BS_PUSHBUTTON | WS_TABSTOP;
        t.items = {
            {WC_LISTBOX, S::kPresetListID, L"", 7, 7, 110, 116, WS_BORDER | WS_VSCROLL | WS_TABSTOP},
            {WC_STATIC, -1, L"Number:", 124, 9, 30, 10, SS_LEFT},
            {WC_EDIT, S::kNumberEditID, L"", 156, 7, 57, 13, ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_STATIC, -1, L"Name:", 124, 27, 30, 10, SS_LEFT},
            {WC_EDIT, S::kNameEditID, L"", 156, 25, 57, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, S::kSetID, L"Set", 124, 46, 89, 14, button},
            {WC_BUTTON, S::kDeleteID, L"Delete", 124, 64, 89, 14, button},
            {WC_BUTTON, S::kDeleteAllID, L"Delete All", 124, 82, 89, 14, button},
            {WC_BUTTON, S::kCloseID, L"Close", 124, 109, 89, 14, button},
        };
        return t;
    }();
    return dialog;
}

}  // namespace special_presets

// m_pStatus is created here and later only assigned through, so the other methods use it without a
// null test.
CSpecialPresetsDlg::CSpecialPresetsDlg(IUserMonitor* pConsole)
    : m_pConsole(pConsole), m_pStatus(std::make_unique<CCaptureDeviceStatus>())
{
}

// The window holds a raw pointer to this object, so it has to go first; its WM_DESTROY still
// writes to the members.
CSpecialPresetsDlg::~CSpecialPresetsDlg()
{
    Close();
}

// hWndParent counts only when a window is created; an open window keeps the parent it has.
void CSpecialPresetsDlg::Open(HWND hWndParent, int32_t iDeviceID, int32_t iEngine)
{
    if (m_hWnd == nullptr) {
        m_hWnd = CreateDialogParam(special_presets::SpecialPresetsTemplate(), hWndParent,
                                   &CSpecialPresetsDlg::DialogProc, reinterpret_cast<LPARAM>(this));
        if (m_hWnd == nullptr)
            return;
        m_hList = GetDlgItem(m_hWnd, kPresetListID);
    }
    // Set before UpdateFromStatus, which finds the status by device and the presets by engine.
    m_iDeviceID = iDeviceID;
    m_iEngine = iEngine;
    UpdateFromStatus();
    ShowWindow(m_hWnd, SW_SHOW);
}

// The handles are not reset here: destroying the window sends WM_DESTROY, where DialogProc clears
// them. The Close button and WM_CLOSE end the same way, and a second call does nothing.
void CSpecialPresetsDlg::Close()
{
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

// A modeless dialog has no message loop of its own, so the program's loop has to offer messages
// here for Tab and the other dialog keys to work. True means the message was handled and must not
// be dispatched again.
bool CSpecialPresetsDlg::PreTranslateMessage(MSG* pMsg)
{
    return m_hWnd != nullptr && IsDialogMessage(m_hWnd, pMsg);
}

void CSpecialPresetsDlg::UpdateFromStatus()
{
    if (m_hWnd == nullptr || m_pConsole == nullptr)
        return;
    // Fetched into a local first, so a failed call leaves the copy and the list built from it as
    // they were.
    CCaptureDeviceStatus status;
    if (!m_pConsole->GetLastDeviceStatus(m_iDeviceID, status))
        return;
    *m_pStatus = status;
    SendMessage(m_hList, LB_RESETCONTENT, 0, 0);
    int32_t iNumber = 0;
    std::wstring name;
    int32_t j = 0;
    // Ends at the first index GetPtzPreset refuses, which leaves j as the number of presets
    // listed: 3 enables Delete All, 0 disables it.
    for (; m_pStatus->GetPtzPreset(m_iEngine, j, iNumber, name); ++j) {
        const std::wstring text = std::to_wstring(iNumber) + L": " + name;
        const LRESULT lItem = SendMessage(m_hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The row text, such as "4: Gate", is for display only; the index is what leads back to
        // number and name.
        SendMessage(m_hList, LB_SETITEMDATA, static_cast<WPARAM>(lItem), j);
    }
    EnableWindow(GetDlgItem(m_hWnd, kDeleteAllID), j > 0);
    // The fields keep what was typed, but the presets they are compared with may have changed.
    EvaluateButtons();
}

INT_PTR CSpecialPresetsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = BindDialogObject<CSpecialPresetsDlg>(hDlg, uMsg, lParam);
    // Only the binding is needed here; Open fills the window once CreateDialogParam has returned
    // and m_hWnd is set.
    if (uMsg == WM_INITDIALOG)
        return 1;
    if (pThis == nullptr)
        return 0;
    switch (uMsg) {
    case WM_COMMAND:
        pThis->OnCommand(static_cast<int>(LOWORD(wParam)), static_cast<int>(HIWORD(wParam)));
        return 1;
    case WM_CLOSE:
        DestroyWindow(hDlg);
        return 1;
    case WM_DESTROY:
        // Cuts the window's link to the object. Clearing m_hWnd below makes the next Open build a
        // new window and turns UpdateFromStatus into a no-op.
        SetWindowLongPtr(hDlg, GWLP_USERDATA, 0);
        pThis->m_hList = nullptr;
        pThis->m_hWnd = nullptr;
        return 1;
    default:
        return 0;
    }
}

void CSpecialPresetsDlg::OnCommand(int iID, int iCode)
{
    // A notification code has a meaning only together with its kind of control, so the list and
    // the fields are sorted out before the rest is treated as buttons.
    switch (iID) {
    case kPresetListID:
        if (iCode == LBN_SELCHANGE)
            OnSelection();
        return;
    case kNumberEditID:
    case kNameEditID:
        if (iCode == EN_CHANGE)
            EvaluateButtons();
        return;
    default:
        break;
    }
    if (iCode != BN_CLICKED)
        return;
    int32_t iNumber = 0;
    switch (iID) {
    case kSetID: {
        const std::wstring name = GetDlgItemText(m_hWnd, kNameEditID);
        // The same conditions disable Set in EvaluateButtons; testing them again keeps a click
        // from sending an incomplete preset.
        if (ReadNumber(&iNumber) && !name.empty())
            Send(CaptureDeviceCommandSetCameraPresetName, iNumber, name.c_str());
        break;
    }
    case kDeleteID:
        if (ReadNumber(&iNumber))
            Send(CaptureDeviceCommandRemoveCameraPreset, iNumber, nullptr);
        break;
    case kDeleteAllID:
        if (MessageBox(m_hWnd, L"Are you sure?", L"Clear Presets", MB_YESNO) == IDYES)
            Send(CaptureDeviceCommandEmptyCameraPresetsList, 0, nullptr);
        break;
    case kCloseID:
        DestroyWindow(m_hWnd);
        break;
    default:
        break;
    }
}

void CSpecialPresetsDlg::OnSelection()
{
    const LRESULT lSelected = SendMessage(m_hList, LB_GETCURSEL, 0, 0);
    if (lSelected < 0)
        return;
    // The row's data is an index into m_pStatus, which UpdateFromStatus refills together with the
    // list.
    const int32_t j = static_cast<int32_t>(SendMessage(m_hList, LB_GETITEMDATA, static_cast<WPARAM>(lSelected), 0));
    int32_t iNumber = 0;
    std::wstring name;
    if (!m_pStatus->GetPtzPreset(m_iEngine, j, iNumber, name))
        return;
    SetDlgItemInt(m_hWnd, kNumberEditID, static_cast<UINT>(iNumber), false);
    SetDlgItemText(m_hWnd, kNameEditID, name.c_str());
    // Called once both fields are written, since number and name are judged as a pair.
    EvaluateButtons();
}

// Fails on an empty field and on values above 2147483647, leaving *piNumber untouched; 0 is
// accepted.
bool CSpecialPresetsDlg::ReadNumber(int32_t* piNumber) const
{
    BOOL bRead = 0;
    const UINT uNumber = GetDlgItemInt(m_hWnd, kNumberEditID, &bRead, false);
    if (!bRead || uNumber > 0x7FFFFFFF)
        return false;
    *piNumber = static_cast<int32_t>(uNumber);
    return true;
}

// Set and Delete are never enabled together. If preset 4 is named "Gate", then 4 with "Gate"
// allows Delete, while 4 with "Door", or an unused 5 with "Gate", allows Set. An unreadable number
// disables both.
void CSpecialPresetsDlg::EvaluateButtons()
{
    if (m_hWnd == nullptr)
        return;
    bool bSet = false;
    bool bDelete = false;
    int32_t iNumber = 0;
    if (ReadNumber(&iNumber)) {
        const std::wstring typed = GetDlgItemText(m_hWnd, kNameEditID);
        const int32_t j = m_pStatus->FindPtzPreset(m_iEngine, iNumber);
        std::wstring current;
        int32_t iFound = 0;
        if (j >= 0 && m_pStatus->GetPtzPreset(m_iEngine, j, iFound, current) && current == typed)
            bDelete = true;
        else
            bSet = !typed.empty();
    }
    EnableWindow(GetDlgItem(m_hWnd, kSetID), bSet);
    EnableWindow(GetDlgItem(m_hWnd, kDeleteID), bDelete);
}

void CSpecialPresetsDlg::Send(int iType, int32_t iNumber, const wchar_t* wszName)
{
    if (m_pConsole == nullptr)
        return;
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = m_iEngine;
    command.m_iValue = iNumber;
    // Commands without a name pass null, and m_name keeps its initial value.
    if (wszName != nullptr)
        command.m_name = wszName;
    m_pConsole->SendDeviceCommand(command, 1);
}
