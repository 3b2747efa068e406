/*
 * Runs dialog boxes on top of the layer's windows: building them from templates, the modal loop,
 * keyboard handling, and helpers that reach controls by ID. BuildDialog makes the window hidden,
 * hands its SDialogState over in WM_CREATE, adds the controls and sends WM_INITDIALOG; its callers
 * then show it. Messages go through DialogWindowProc, which asks the program's procedure first and
 * falls back to the default handling. A modal dialog ends when EndDialog marks the state and
 * RunModalDialog's loop sees the mark; a modeless one relies on the program to pass messages
 * through IsDialogMessage and to destroy the window.
 */
#include "platform/ui/Dialog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Responder.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

struct SDialogState {
    DLGPROC proc = nullptr;
    LPARAM initParam = 0;
    bool bModal = false;
    bool bEnded = false;
    INT_PTR nResult = 0;
    HWND hWndSavedFocus = nullptr;
    LONG_PTR msgResult = 0;
    int iDefaultID = 0;  // 0: the BS_DEFPUSHBUTTON, else IDOK
};

// Shift as the dialog's keyboard has seen it (Shift+Tab goes backwards).
thread_local bool t_bDialogShiftDown = false;

// Null for a window that is not a dialog or has no state. The class check must come first, as
// pControlState is untyped and other window classes may keep something else in it. Callers look
// the state up again after running program code, which may have destroyed the dialog.
SDialogState* DialogStateOf(HWND hDlg)
{
    SWindowRecord* pRecord = window_table::FindOwn(hDlg);
    if (pRecord == nullptr || pRecord->className != WC_DIALOG || !pRecord->pControlState)
        return nullptr;
    return static_cast<SDialogState*>(pRecord->pControlState.get());
}

DWORD StyleOf(HWND hWnd)
{
    return static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE));
}

// The button type is a number in the masked bits, not a set of flags, so it is compared whole: in
// Win32 BS_AUTORADIOBUTTON is 9, and a bit test for BS_DEFPUSHBUTTON, which is 1, would match it.
bool IsButtonOfType(HWND hWnd, DWORD type)
{
    return GetClassName(hWnd) == WC_BUTTON && (StyleOf(hWnd) & BS_TYPEMASK) == type;
}

bool IsPushButton(HWND hWnd)
{
    return IsButtonOfType(hWnd, BS_PUSHBUTTON) || IsButtonOfType(hWnd, BS_DEFPUSHBUTTON);
}

bool IsRadioButton(HWND hWnd)
{
    return IsButtonOfType(hWnd, BS_RADIOBUTTON) || IsButtonOfType(hWnd, BS_AUTORADIOBUTTON);
}

bool CanTakeFocus(HWND hWnd)
{
    return IsWindowVisible(hWnd) && IsWindowEnabled(hWnd);
}

int DefaultButtonID(HWND hDlg)
{
    const LRESULT defID = SendMessage(hDlg, DM_GETDEFID, 0, 0);
    return HIWORD(static_cast<uintptr_t>(defID)) == DC_HASDEFID ? static_cast<int>(LOWORD(static_cast<uintptr_t>(defID))) : IDOK;
}

// The checked radio button of the group the control is in, else the control.
HWND CheckedOfGroup(HWND hDlg, HWND hCtl)
{
    if (!IsRadioButton(hCtl) || SendMessage(hCtl, BM_GETCHECK, 0, 0) == BST_CHECKED)
        return hCtl;
    HWND hWnd = hCtl;
    // The walk goes round the group and stops when it comes back to hCtl, so hCtl must be able to
    // take the focus. IsDialogMessage gets it from GetNextDlgTabItem, which returns no other kind.
    for (;;) {
        hWnd = GetNextDlgGroupItem(hDlg, hWnd, false);
        if (hWnd == nullptr || hWnd == hCtl)
            return hCtl;
        if (IsRadioButton(hWnd) && SendMessage(hWnd, BM_GETCHECK, 0, 0) == BST_CHECKED)
            return hWnd;
    }
}

void FocusControl(HWND hCtl)
{
    SetFocus(hCtl);
    // As the system does for a control reached by the keyboard: its text selected.
    if ((SendMessage(hCtl, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0)
        SendMessage(hCtl, EM_SETSEL, 0, -1);
}

// A missing button does not stop the command, so Escape sends IDCANCEL, with a null lParam, even
// in a dialog without a Cancel button. A disabled one does stop it.
void SendButtonCommand(HWND hDlg, int iID)
{
    const HWND hButton = GetDlgItem(hDlg, iID);
    if (hButton != nullptr && !IsWindowEnabled(hButton))
        return;
    SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(iID), BN_CLICKED), reinterpret_cast<LPARAM>(hButton));
}

void RestoreFocus(HWND hDlg, SDialogState& state)
{
    if (state.hWndSavedFocus != nullptr && IsChild(hDlg, state.hWndSavedFocus)) {
        SetFocus(state.hWndSavedFocus);
        return;
    }
    if (const HWND hFirst = GetNextDlgTabItem(hDlg, nullptr, false))
        FocusControl(hFirst);
}

LRESULT DialogWindowProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CREATE) {
        auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        if (SWindowRecord* pRecord = window_table::FindOwn(hDlg); pRecord != nullptr && pCreate != nullptr) {
            // lpCreateParams points to BuildDialog's local shared_ptr and is good only during
            // CreateWindowEx, so the pointer is copied into the record here.
            if (auto* pState = static_cast<std::shared_ptr<SDialogState>*>(pCreate->lpCreateParams))
                pRecord->pControlState = *pState;
        }
    }
    SDialogState* pState = DialogStateOf(hDlg);
    if (pState != nullptr && pState->proc != nullptr) {
        // Cleared for each message so that an old answer is not returned for a new one. A message
        // the procedure sends to its own dialog clears it too, so SetDialogResult belongs after
        // such calls.
        pState->msgResult = 0;
        const INT_PTR nAnswer = pState->proc(hDlg, uMsg, wParam, lParam);
        pState = DialogStateOf(hDlg);
        // WM_INITDIALOG answers with the procedure's own value, which BuildDialog reads to decide
        // on the focus; other handled messages answer with msgResult. If the dialog is gone, the
        // plain value is all that is left.
        if (nAnswer != 0)
            return uMsg == WM_INITDIALOG || pState == nullptr ? nAnswer : pState->msgResult;
    }
    switch (uMsg) {
    case WM_CLOSE:
        // Closing becomes a Cancel command and does not destroy the window here; the procedure
        // decides, for instance by calling EndDialog.
        SendButtonCommand(hDlg, IDCANCEL);
        return 0;
    case WM_ACTIVATE:
        if (pState == nullptr)
            return 0;
        if ((wParam & 0xFFFF) == WA_INACTIVE) {
            if (IsChild(hDlg, GetFocus()))
                pState->hWndSavedFocus = GetFocus();
        } else {
            RestoreFocus(hDlg, *pState);
        }
        return 0;
    case WM_SETFOCUS:
        if (pState != nullptr)
            RestoreFocus(hDlg, *pState);
        return 0;
    case DM_GETDEFID: {
        int iID = pState != nullptr ? pState->iDefaultID : 0;
        // With no ID set by DM_SETDEFID, the first BS_DEFPUSHBUTTON child counts. The low word of
        // the answer carries the ID, and DC_HASDEFID in the high word tells DefaultButtonID that
        // there is one.
        if (iID == 0) {
            for (HWND hWnd : GetChildWindows(hDlg))
                if (IsButtonOfType(hWnd, BS_DEFPUSHBUTTON)) {
                    iID = GetDlgCtrlID(hWnd);
                    break;
                }
        }
        return iID != 0 ? static_cast<LRESULT>(MAKEWPARAM(static_cast<uint32_t>(iID), DC_HASDEFID)) : 0;
    }
    case DM_SETDEFID:
        if (pState != nullptr)
            pState->iDefaultID = static_cast<int>(wParam);
        for (HWND hWnd : GetChildWindows(hDlg)) {
            // Check boxes and radio buttons are passed over, since BM_SETSTYLE would turn them
            // into push buttons.
            if (!IsPushButton(hWnd))
                continue;
            const bool bDefault = GetDlgCtrlID(hWnd) == static_cast<int>(wParam);
            SendMessage(hWnd, BM_SETSTYLE, bDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, 1);
        }
        return 1;
    default:
        return DefWindowProc(hDlg, uMsg, wParam, lParam);
    }
}

void RegisterDialogClass()
{
    static const bool bRegistered = [] {
        WNDCLASS dialogClass;
        dialogClass.lpfnWndProc = &DialogWindowProc;
        dialogClass.lpszClassName = WC_DIALOG;
        RegisterClass(&dialogClass);
        return true;
    }();
    (void)bRegistered;
}

RECT ItemPixels(int32_t x, int32_t y, int32_t cx, int32_t cy)
{
    // Place and size are converted separately, so equal items come out equally wide wherever they
    // stand. With x 1 and cx 1 the edges are 2 and 2 + 2 = 4; converting the right edge, 2 units,
    // directly would give 3.
    const RECT origin = DialogUnitsToPixels(RECT{x, y, x, y});
    const RECT size = DialogUnitsToPixels(RECT{0, 0, cx, cy});
    return RECT{origin.left, origin.top, origin.left + size.right, origin.top + size.bottom};
}

HWND BuildDialog(const SDialogTemplate& dialog, HWND hWndParent, DLGPROC pProc, LPARAM lInitParam, bool bModal)
{
    RegisterDialogClass();
    const bool bChild = (dialog.style & WS_CHILD) != 0;
    RECT area = ItemPixels(dialog.x, dialog.y, dialog.cx, dialog.cy);
    if (!bChild && hWndParent != nullptr) {
        // A dialog box's place is counted from its owner's top left.
        RECT owner;
        if (GetWindowRect(hWndParent, &owner)) {
            POINT origin{0, 0};
            ClientToScreen(hWndParent, &origin);
            area = RECT{area.left + origin.x, area.top + origin.y, area.right + origin.x, area.bottom + origin.y};
        }
    }
    auto pState = std::make_shared<SDialogState>();
    pState->proc = pProc;
    pState->initParam = lInitParam;
    pState->bModal = bModal;
    // WS_VISIBLE is held back so that the dialog appears only after its controls exist and
    // WM_INITDIALOG has run. A child dialog passes its ID where a top level one passes 0.
    const HWND hDlg = CreateWindowEx(0, WC_DIALOG, dialog.wszCaption, dialog.style & ~WS_VISIBLE, area.left, area.top,
                                     area.right - area.left, area.bottom - area.top, hWndParent, bChild ? dialog.iID : 0,
                                     &pState);
    if (hDlg == nullptr)
        return nullptr;
    for (const SDialogItemTemplate& item : dialog.items) {
        const RECT rect = ItemPixels(item.x, item.y, item.cx, item.cy);
        const HWND hCtl = CreateWindowEx(item.exStyle, item.wszClass, item.wszText, item.style | WS_CHILD | WS_VISIBLE,
                                         rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, hDlg,
                                         static_cast<intptr_t>(item.iID), nullptr);
        // One failed control gives up the whole dialog before WM_INITDIALOG is sent, so the
        // procedure is not initialised with controls missing.
        if (hCtl == nullptr) {
            DestroyWindow(hDlg);
            return nullptr;
        }
    }
    if ((dialog.style & DS_CENTER) != 0)
        CenterWindow(hDlg, hWndParent);
    const HWND hFirst = GetNextDlgTabItem(hDlg, nullptr, false);
    // A FALSE answer means the procedure set the focus itself.
    if (SendMessage(hDlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(hFirst), lInitParam) != 0 && hFirst != nullptr)
        FocusControl(hFirst);
    if (SDialogState* pBuilt = DialogStateOf(hDlg); pBuilt != nullptr && IsChild(hDlg, GetFocus()))
        pBuilt->hWndSavedFocus = GetFocus();
    return hDlg;
}

void ShowDialog(HWND hDlg)
{
    ShowWindow(hDlg, SW_SHOW);
    if ((StyleOf(hDlg) & WS_CHILD) == 0)
        SetForegroundWindow(hDlg);
}

INT_PTR RunModalDialog(const SDialogTemplate& dialog, HWND hWndOwner, DLGPROC pProc, LPARAM lInitParam,
                       const std::function<void(HWND)>& driver)
{
    // An owner that was already disabled, by an outer modal dialog for instance, is neither
    // disabled nor enabled here, so it is still disabled afterwards.
    const bool bOwnerWasEnabled = hWndOwner != nullptr && IsWindowEnabled(hWndOwner);
    if (bOwnerWasEnabled)
        EnableWindow(hWndOwner, false);
    const HWND hDlg = BuildDialog(dialog, hWndOwner, pProc, lInitParam, true);
    // Stays -1 when the dialog could not be built, was destroyed without EndDialog, or a quit
    // message ended the loop.
    INT_PTR nResult = -1;
    SDialogState* pState = DialogStateOf(hDlg);
    // The procedure may already have called EndDialog in WM_INITDIALOG, and then the dialog is not
    // shown at all.
    if (pState != nullptr && !pState->bEnded)
        ShowDialog(hDlg);
    if (pState != nullptr && driver)
        driver(hDlg);
    MSG msg;
    for (;;) {
        // Looked up on each pass because the last message may have destroyed the dialog. The end
        // mark is tested before GetMessage, which would otherwise wait for one more message.
        pState = DialogStateOf(hDlg);
        if (pState == nullptr)
            break;
        if (pState->bEnded) {
            nResult = pState->nResult;
            break;
        }
        if (!GetMessage(&msg, nullptr, 0, 0)) {
            // Every loop ends; the outermost one gets the code.
            if (const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(true))
                pQueue->RequestQuit(static_cast<int>(static_cast<intptr_t>(msg.wParam)), true);
            break;
        }
        if (!IsDialogMessage(hDlg, &msg))
            DispatchMessage(&msg);
    }
    // The owner comes back before the dialog goes, so that it is activated.
    if (bOwnerWasEnabled)
        EnableWindow(hWndOwner, true);
    if (IsWindow(hDlg)) {
        if (hWndOwner != nullptr && IsWindowVisible(hWndOwner) && (StyleOf(hDlg) & WS_CHILD) == 0)
            SetForegroundWindow(hWndOwner);
        // EndDialog only left a mark, so the procedure could finish its message with the window
        // still there; it is destroyed now.
        DestroyWindow(hDlg);
    }
    return nResult;
}

} // namespace

// Rounds halves away from zero: -3 * 3 / 2 is -4.5, worked out as (9 + 1) / 2 = 5 and returned as
// -5. The product needs 64 bits. A zero denominator or a result that does not fit gives -1, which
// can also be a real result.
int32_t MulDiv(int32_t nNumber, int32_t nNumerator, int32_t nDenominator)
{
    if (nDenominator == 0)
        return -1;
    const int64_t product = static_cast<int64_t>(nNumber) * nNumerator;
    const bool bNegative = (product < 0) != (nDenominator < 0);
    const int64_t magnitude = std::llabs(product);
    const int64_t divisor = std::llabs(static_cast<int64_t>(nDenominator));
    const int64_t quotient = (magnitude + divisor / 2) / divisor;
    if (quotient > INT32_MAX)
        return -1;
    return static_cast<int32_t>(bNegative ? -quotient : quotient);
}

RECT DialogUnitsToPixels(const RECT& units)
{
    return RECT{MulDiv(units.left, 3, 2), MulDiv(units.top, 13, 8), MulDiv(units.right, 3, 2), MulDiv(units.bottom, 13, 8)};
}

// Converts the four edges in place, each by itself, so a width can differ by a pixel from the one
// ItemPixels gives: edges 1 and 2 become 2 and 3, while an item one unit wide is 2 pixels.
bool MapDialogRect(HWND hDlg, RECT* pRect)
{
    if (pRect == nullptr || GetClassName(hDlg) != WC_DIALOG)
        return false;
    *pRect = DialogUnitsToPixels(*pRect);
    return true;
}

INT_PTR DialogBoxParam(const SDialogTemplate& dialog, HWND hWndOwner, DLGPROC pProc, LPARAM lInitParam)
{
    std::function<void(HWND)> driver;
    IUiResponder* pResponder = UiGetResponder();
    // A responder that agrees to drive the dialog can fill in driver, and the real dialog is then
    // run with it, headless or not. If it declines, or there is none and the layer is headless,
    // DoModal answers instead and no dialog is built here.
    const bool bDriven = pResponder != nullptr && pResponder->DriveDialog(dialog.iID, hWndOwner, &driver);
    if (!bDriven && (pResponder != nullptr || UiIsHeadless()))
        return DoModal(dialog.iID, hWndOwner);
    const INT_PTR nResult = RunModalDialog(dialog, hWndOwner, pProc, lInitParam, driver);
    UiLog(kUiAnswerLogLevel, L"Dialog " + std::to_wstring(dialog.iID) + L" ended with " + std::to_wstring(nResult));
    return nResult;
}

HWND CreateDialogParam(const SDialogTemplate& dialog, HWND hWndParent, DLGPROC pProc, LPARAM lInitParam)
{
    const HWND hDlg = BuildDialog(dialog, hWndParent, pProc, lInitParam, false);
    SDialogState* pState = DialogStateOf(hDlg);
    if (pState != nullptr && (dialog.style & WS_VISIBLE) != 0)
        ShowDialog(hDlg);
    return hDlg;
}

// Does not destroy the window. A modal dialog is taken down by its loop, which returns nResult; a
// modeless one is only hidden and stays until the program destroys it.
bool EndDialog(HWND hDlg, INT_PTR nResult)
{
    SDialogState* pState = DialogStateOf(hDlg);
    if (pState == nullptr)
        return false;
    pState->bEnded = true;
    pState->nResult = nResult;
    if (!pState->bModal)
        ShowWindow(hDlg, SW_HIDE);
    return true;
}

LONG_PTR SetDialogResult(HWND hDlg, LONG_PTR result)
{
    SDialogState* pState = DialogStateOf(hDlg);
    if (pState == nullptr)
        return 0;
    const LONG_PTR old = pState->msgResult;
    pState->msgResult = result;
    return old;
}

// True means that the message was dealt with, either as a dialog key or by being dispatched here,
// so the caller must not dispatch it again. False means it was not for this dialog and is still
// the caller's to dispatch.
bool IsDialogMessage(HWND hDlg, MSG* pMsg)
{
    if (pMsg == nullptr || DialogStateOf(hDlg) == nullptr || (pMsg->hwnd != hDlg && !IsChild(hDlg, pMsg->hwnd)))
        return false;
    const HWND hCtl = pMsg->hwnd;
    const LRESULT code =
        hCtl != hDlg ? SendMessage(hCtl, WM_GETDLGCODE, pMsg->wParam, reinterpret_cast<LPARAM>(pMsg)) : 0;
    switch (pMsg->message) {
    case WM_KEYDOWN:
        if (pMsg->wParam == VK_SHIFT)
            t_bDialogShiftDown = true;
        if ((code & DLGC_WANTALLKEYS) != 0)
            break;
        switch (pMsg->wParam) {
        case VK_TAB:
            // This break leaves the inner switch and the one after it the outer switch, which
            // leads to the DispatchMessage at the end, so the control gets the key.
            if ((code & DLGC_WANTTAB) != 0)
                break;
            if (HWND hNext = GetNextDlgTabItem(hDlg, GetFocus(), t_bDialogShiftDown)) {
                hNext = CheckedOfGroup(hDlg, hNext);
                FocusControl(hNext);
            }
            return true;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
            if ((code & DLGC_WANTARROWS) != 0)
                break;
            const bool bPrevious = pMsg->wParam == VK_LEFT || pMsg->wParam == VK_UP;
            const HWND hFocus = GetFocus();
            const HWND hNext = IsChild(hDlg, hFocus) ? GetNextDlgGroupItem(hDlg, hFocus, bPrevious) : nullptr;
            if (hNext != nullptr && hNext != hFocus) {
                SetFocus(hNext);
                // An automatic radio button reached by the keyboard is checked.
                if (IsButtonOfType(hNext, BS_AUTORADIOBUTTON))
                    SendMessage(hNext, BM_CLICK, 0, 0);
            }
            return true;
        }
        case VK_RETURN: {
            const HWND hFocus = GetFocus();
            // A push button with the focus is the one Enter presses.
            SendButtonCommand(hDlg, IsChild(hDlg, hFocus) && IsPushButton(hFocus) ? GetDlgCtrlID(hFocus) : DefaultButtonID(hDlg));
            return true;
        }
        case VK_ESCAPE:
            SendButtonCommand(hDlg, IDCANCEL);
            return true;
        default:
            break;
        }
        break;
    case WM_KEYUP:
        if (pMsg->wParam == VK_SHIFT)
            t_bDialogShiftDown = false;
        break;
    case WM_CHAR:
        // The characters of the keys the dialog took.
        if ((code & DLGC_WANTALLKEYS) == 0 &&
            (pMsg->wParam == L'\t' || pMsg->wParam == L'\r' || pMsg->wParam == 0x1B))
            return true;
        break;
    default:
        break;
    }
    DispatchMessage(pMsg);
    return true;
}

bool IsChild(HWND hWndParent, HWND hWnd)
{
    if (hWndParent == nullptr || hWnd == nullptr)
        return false;
    // Along the parents of child windows only: an owned popup is no child.
    for (HWND hUp = hWnd; (StyleOf(hUp) & WS_CHILD) != 0;) {
        hUp = GetParent(hUp);
        if (hUp == nullptr)
            return false;
        if (hUp == hWndParent)
            return true;
    }
    return false;
}

HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, bool bPrevious)
{
    const std::vector<HWND> children = GetChildWindows(hDlg);
    const size_t count = children.size();
    if (count == 0)
        return nullptr;
    const auto it = std::find(children.begin(), children.end(), hCtl);
    // A control that is not found, null included, starts just outside the list: with 4 children,
    // forwards goes from 3 to (3 + 1) % 4 = 0 and backwards from 0 to (0 + 4 - 1) % 4 = 3.
    size_t at = it != children.end() ? static_cast<size_t>(it - children.begin()) : (bPrevious ? 0 : count - 1);
    for (size_t step = 0; step < count; ++step) {
        at = bPrevious ? (at + count - 1) % count : (at + 1) % count;
        const HWND hWnd = children[at];
        if ((StyleOf(hWnd) & WS_TABSTOP) != 0 && CanTakeFocus(hWnd))
            return hWnd;
    }
    return nullptr;
}

HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, bool bPrevious)
{
    const std::vector<HWND> children = GetChildWindows(hDlg);
    const auto it = std::find(children.begin(), children.end(), hCtl);
    if (it == children.end())
        return nullptr;
    // The group: from the nearest WS_GROUP at or before it to the next one.
    size_t first = static_cast<size_t>(it - children.begin());
    while (first > 0 && (StyleOf(children[first]) & WS_GROUP) == 0)
        --first;
    // Starts after the control, as its own WS_GROUP opens this group and does not end it. With
    // WS_GROUP on the first and third of four children, the second gives first 0 and last 2, so
    // the arrows move between the first two.
    size_t last = static_cast<size_t>(it - children.begin()) + 1;
    while (last < children.size() && (StyleOf(children[last]) & WS_GROUP) == 0)
        ++last;
    const size_t count = last - first;
    size_t at = static_cast<size_t>(it - children.begin()) - first;
    for (size_t step = 0; step < count; ++step) {
        at = bPrevious ? (at + count - 1) % count : (at + 1) % count;
        if (CanTakeFocus(children[first + at]))
            return children[first + at];
    }
    return hCtl;
}

bool CenterWindow(HWND hWnd, HWND hWndCenter)
{
    RECT own;
    if (!GetWindowRect(hWnd, &own))
        return false;
    const bool bChild = (StyleOf(hWnd) & WS_CHILD) != 0;
    if (hWndCenter == nullptr)
        hWndCenter = bChild ? GetParent(hWnd) : GetWindowOwner(hWnd);
    RECT work;
    SystemParametersInfo(SPI_GETWORKAREA, 0, &work, 0);
    RECT around = work;
    if (bChild) {
        if (!GetClientRect(GetParent(hWnd), &around))
            return false;
        work = around;
        if (hWndCenter != GetParent(hWnd) && GetWindowRect(hWndCenter, &around)) {
            POINT origin{0, 0};
            ClientToScreen(GetParent(hWnd), &origin);
            POINT centerOrigin{0, 0};
            ClientToScreen(GetParent(hWndCenter), &centerOrigin);
            // The rectangle read for hWndCenter is taken as counted from its own parent, so it is
            // moved by the distance between the two parents: origins at x 300 and 100 give dx 200.
            const int32_t dx = centerOrigin.x - origin.x;
            const int32_t dy = centerOrigin.y - origin.y;
            around = RECT{around.left + dx, around.top + dy, around.right + dx, around.bottom + dy};
        }
    } else if (hWndCenter != nullptr && IsWindow(hWndCenter)) {
        GetWindowRect(hWndCenter, &around);
        if ((StyleOf(hWndCenter) & WS_CHILD) != 0) {
            POINT origin{0, 0};
            ClientToScreen(GetParent(hWndCenter), &origin);
            around = RECT{around.left + origin.x, around.top + origin.y, around.right + origin.x, around.bottom + origin.y};
        }
    }
    const int32_t width = own.right - own.left;
    const int32_t height = own.bottom - own.top;
    int32_t x = (around.left + around.right) / 2 - width / 2;
    int32_t y = (around.top + around.bottom) / 2 - height / 2;
    // Inside the work area, its top left first.
    x = std::max(std::min(x, work.right - width), work.left);
    // With a window 700 high in a work area of 0 to 600 the first limit gives at most -100 and the
    // second 0, so the bottom is cut off and not the top.
    y = std::max(std::min(y, work.bottom - height), work.top);
    return SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT SendDlgItemMessage(HWND hDlg, int nID, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const HWND hCtl = GetDlgItem(hDlg, nID);
    return hCtl != nullptr ? SendMessage(hCtl, uMsg, wParam, lParam) : 0;
}

bool SetDlgItemText(HWND hDlg, int nID, const wchar_t* wszText)
{
    const HWND hCtl = GetDlgItem(hDlg, nID);
    return hCtl != nullptr && SendMessage(hCtl, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wszText != nullptr ? wszText : L"")) != 0;
}

UINT GetDlgItemText(HWND hDlg, int nID, wchar_t* pBuffer, int nMaxCount)
{
    if (pBuffer == nullptr || nMaxCount <= 0)
        return 0;
    // Ended first, so a missing control leaves an empty string in the buffer.
    pBuffer[0] = L'\0';
    return static_cast<UINT>(SendDlgItemMessage(hDlg, nID, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(pBuffer)));
}

std::wstring GetDlgItemText(HWND hDlg, int nID)
{
    const HWND hCtl = GetDlgItem(hDlg, nID);
    if (hCtl == nullptr)
        return std::wstring();
    // WM_GETTEXT counts the terminator in its size, hence the extra character, which the resize
    // below drops. Negative answers are taken as 0 before the cast to size_t would make them huge.
    std::wstring text(static_cast<size_t>(std::max<LRESULT>(SendMessage(hCtl, WM_GETTEXTLENGTH, 0, 0), 0)) + 1, L'\0');
    const LRESULT copied = SendMessage(hCtl, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(std::max<LRESULT>(copied, 0)));
    return text;
}

bool SetDlgItemInt(HWND hDlg, int nID, UINT uValue, bool bSigned)
{
    const std::wstring text =
        bSigned ? std::to_wstring(static_cast<int32_t>(uValue)) : std::to_wstring(static_cast<uint32_t>(uValue));
    return SetDlgItemText(hDlg, nID, text.c_str());
}

// Accepts leading spaces, a minus only if bSigned, and then digits to the end; 12a, +5 and a lone
// minus fail. Failure gives 0, so pbTranslated is needed to tell it from a typed 0.
UINT ParseDialogInt(const std::wstring& text, BOOL* pbTranslated, bool bSigned)
{
    if (pbTranslated != nullptr)
        *pbTranslated = 0;
    size_t at = 0;
    while (at < text.size() && text[at] == L' ')
        ++at;
    bool bNegative = false;
    if (bSigned && at < text.size() && text[at] == L'-') {
        bNegative = true;
        ++at;
    }
    if (at == text.size())
        return 0;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < L'0' || text[at] > L'9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(text[at] - L'0');
        // Tested after each digit, so value is at most UINT32_MAX before the next multiplication
        // and cannot overflow 64 bits however long the text is.
        if (value > UINT32_MAX)
            return 0;
    }
    if (bSigned && value > (bNegative ? static_cast<uint64_t>(INT32_MAX) + 1 : static_cast<uint64_t>(INT32_MAX)))
        return 0;
    if (pbTranslated != nullptr)
        *pbTranslated = 1;
    const uint32_t magnitude = static_cast<uint32_t>(value);
    // Negated as unsigned, which is defined for -2147483648 too, the lowest value let through
    // above. -5 comes back as 4294967291, the same bits.
    return bNegative ? 0u - magnitude : magnitude;
}

UINT GetDlgItemInt(HWND hDlg, int nID, BOOL* pbTranslated, bool bSigned)
{
    if (GetDlgItem(hDlg, nID) == nullptr) {
        if (pbTranslated != nullptr)
            *pbTranslated = 0;
        return 0;
    }
    return ParseDialogInt(GetDlgItemText(hDlg, nID), pbTranslated, bSigned);
}

bool CheckDlgButton(HWND hDlg, int nID, UINT uCheck)
{
    const HWND hCtl = GetDlgItem(hDlg, nID);
    if (hCtl == nullptr)
        return false;
    SendMessage(hCtl, BM_SETCHECK, uCheck, 0);
    return true;
}

UINT IsDlgButtonChecked(HWND hDlg, int nID)
{
    return static_cast<UINT>(SendDlgItemMessage(hDlg, nID, BM_GETCHECK, 0, 0));
}

// Goes by the ID range, both ends included, and not by WS_GROUP. An nIDCheck outside the range
// clears them all and gives false.
bool CheckRadioButton(HWND hDlg, int nIDFirst, int nIDLast, int nIDCheck)
{
    bool bFound = false;
    for (HWND hWnd : GetChildWindows(hDlg)) {
        const int iID = GetDlgCtrlID(hWnd);
        if (iID < nIDFirst || iID > nIDLast)
            continue;
        SendMessage(hWnd, BM_SETCHECK, iID == nIDCheck ? BST_CHECKED : BST_UNCHECKED, 0);
        bFound = bFound || iID == nIDCheck;
    }
    return bFound;
}
