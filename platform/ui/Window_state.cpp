/*
 * Carries out the Win32-style window calls on the SWindowRecord that window_table finds for a
 * handle. Changes of position or size, from a caller or from the backend, end in ApplyRect, which
 * stores the new rectangle before it sends messages. SetWindowText and GetWindowText go by message
 * too, and DefWindowProc does the default work on the record. Handlers run inside SendMessage and
 * may destroy the window, so code that goes on using it afterwards must look the record up again
 * or ask IsWindow.
 */
#include <algorithm>
#include <cstring>
#include <cwctype>

#include "platform/ui/Menu.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowSurface.h"
#include "platform/ui/WindowTable.h"

namespace {

// All bits set, a value no SIZE_ kind has, so it can tell ApplyRect to pick the kind from the
// style.
constexpr WPARAM kSizeUnchanged = ~WPARAM{0};

// The rectangle takes effect in the layer first; the backend follows (unless
// it reported the change itself), then WM_MOVE and WM_SIZE go out. A
// size kind is sent even without a change of size.
void ApplyRect(HWND hWnd, const RECT& rect, WPARAM sizeKind, bool bFromBackend)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    // Reversed edges give an empty rectangle: left 50 and right 30 make -20, which is clamped to
    // 0, and SetRect then stores 50 as the right edge.
    const int32_t width = std::max(rect.right - rect.left, 0);
    const int32_t height = std::max(rect.bottom - rect.top, 0);
    // Copied before SetRect overwrites it, because the moved and sized tests compare old with new.
    const RECT old = pRecord->rect;
    window_table::SetRect(pRecord, RECT{rect.left, rect.top, rect.left + width, rect.top + height});
    const bool bMoved = old.left != rect.left || old.top != rect.top;
    bool bSized = old.right - old.left != width || old.bottom - old.top != height;
    // The surface is resized before any message goes out, so the handlers of WM_MOVE and WM_SIZE
    // run with that already done.
    if (bSized && pRecord->pSurface)
        pRecord->pSurface->Resize(width, height);
    if (!bFromBackend && (bMoved || bSized))
        UiBackendForThisThread().WindowMoved(hWnd);
    if (sizeKind == kSizeUnchanged)
        sizeKind = (pRecord->style & WS_MAXIMIZE) != 0 ? SIZE_MAXIMIZED : SIZE_RESTORED;
    else
        bSized = true;
    if (bMoved)
        SendMessage(hWnd, WM_MOVE, 0, MAKELPARAM(rect.left, rect.top));
    // Width and height are locals, so nothing here reads the record, which a WM_MOVE handler may
    // have removed.
    if (bSized)
        SendMessage(hWnd, WM_SIZE, sizeKind, MAKELPARAM(width, height));
}

// Flips WS_MINIMIZE and leaves the stored rectangle alone, so the window can come back to its old
// place. The backend is not called from here; ShowWindow tells it afterwards through WindowShown.
// Asking for the state the window already has sends nothing.
void SetMinimized(HWND hWnd, bool bMinimized)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr || ((pRecord->style & WS_MINIMIZE) != 0) == bMinimized)
        return;
    if (bMinimized) {
        pRecord->style |= WS_MINIMIZE;
        SendMessage(hWnd, WM_SIZE, SIZE_MINIMIZED, 0);
        return;
    }
    pRecord->style &= ~WS_MINIMIZE;
    const RECT rect = pRecord->rect;
    // The rectangle is the stored one, so there is no WM_MOVE; the explicit kind is what makes
    // ApplyRect send WM_SIZE. WS_MAXIMIZE survives minimizing, so a window that was maximized
    // comes back as SIZE_MAXIMIZED.
    ApplyRect(hWnd, rect, (pRecord->style & WS_MAXIMIZE) != 0 ? SIZE_MAXIMIZED : SIZE_RESTORED, true);
}

// Switches between a maximized area and normalRect, the rectangle saved on the way in. The
// minimized bit is cleared in either direction.
void SetMaximized(HWND hWnd, bool bMaximized, bool bFromBackend)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return;
    const bool bWasMinimized = (pRecord->style & WS_MINIMIZE) != 0;
    pRecord->style &= ~WS_MINIMIZE;
    // The maximized bit already fits, but a window that was minimized has just come back and still
    // needs a WM_SIZE with its current size.
    if (((pRecord->style & WS_MAXIMIZE) != 0) == bMaximized) {
        if (bWasMinimized)
            ApplyRect(hWnd, pRecord->rect, bMaximized ? SIZE_MAXIMIZED : SIZE_RESTORED, true);
        return;
    }
    if (bMaximized) {
        // Saved only on the change into the maximized state. A repeated request has returned
        // above; otherwise it would save the maximized rectangle as the normal one.
        pRecord->normalRect = pRecord->rect;
        pRecord->style |= WS_MAXIMIZE;
        RECT area = UiBackendForThisThread().WorkArea();
        // A child fills its parent, in the parent's coordinates and so from 0,0: a parent of {100,
        // 50, 500, 350} gives {0, 0, 400, 300}. Without a record for the parent the child keeps
        // its rectangle.
        if (pRecord->hWndParent != nullptr) {
            const SWindowRecord* pParent = window_table::FindOwn(pRecord->hWndParent);
            area = pParent != nullptr ? RECT{0, 0, pParent->rect.right - pParent->rect.left,
                                             pParent->rect.bottom - pParent->rect.top}
                                      : pRecord->rect;
        }
        ApplyRect(hWnd, area, SIZE_MAXIMIZED, bFromBackend);
        return;
    }
    // Cleared before ApplyRect sends messages, so a handler that asks IsZoomed gets the new state.
    pRecord->style &= ~WS_MAXIMIZE;
    ApplyRect(hWnd, pRecord->normalRect, SIZE_RESTORED, bFromBackend);
}

// Class names compare without regard to case.
std::wstring LowerCase(std::wstring value)
{
    std::transform(value.begin(), value.end(), value.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return value;
}

} // namespace

LRESULT DefWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return 0;
    switch (uMsg) {
    case WM_SETTEXT: {
        const wchar_t* wszText = reinterpret_cast<const wchar_t*>(lParam);
        // A null pointer sets an empty text. SetWindowText turns the 1 returned below into true.
        window_table::SetText(pRecord, wszText != nullptr ? wszText : L"");
        UiBackendForThisThread().WindowTextChanged(hWnd);
        return 1;
    }
    case WM_SETICON: {
        HICON& hSlot = wParam == ICON_BIG ? pRecord->hIconBig : pRecord->hIconSmall;
        // hSlot refers to the record's field, so the old icon must be read before the assignment.
        // It goes back to the sender; nothing is destroyed here.
        const HICON hOld = hSlot;
        hSlot = reinterpret_cast<HICON>(lParam);
        UiBackendForThisThread().WindowIconChanged(hWnd);
        return reinterpret_cast<LRESULT>(hOld);
    }
    case WM_GETICON:
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? pRecord->hIconBig : pRecord->hIconSmall);
    case WM_GETTEXT: {
        wchar_t* pBuffer = reinterpret_cast<wchar_t*>(lParam);
        if (pBuffer == nullptr || wParam == 0)
            return 0;
        std::wstring text;
        window_table::ReadNames(hWnd, nullptr, &text);
        // One place is kept for the terminator: a text of 10 characters and a buffer of 5 give 4
        // copied and 4 returned. wParam is at least 1 here, so the subtraction cannot wrap.
        const size_t count = std::min<size_t>(text.size(), wParam - 1);
        std::wmemcpy(pBuffer, text.data(), count);
        pBuffer[count] = L'\0';
        return static_cast<LRESULT>(count);
    }
    case WM_GETTEXTLENGTH: {
        std::wstring text;
        window_table::ReadNames(hWnd, nullptr, &text);
        return static_cast<LRESULT>(text.size());
    }
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        return UiDefSysCommand(hWnd, wParam, lParam);
    case WM_ACTIVATE:
        // An activated window takes the focus unless it is minimized.
        if ((wParam & 0xFFFF) != WA_INACTIVE && (pRecord->style & WS_MINIMIZE) == 0)
            SetFocus(hWnd);
        return 0;
    case WM_RBUTTONUP: {
        // The mouse message holds client coordinates and WM_CONTEXTMENU carries screen ones, so
        // the point is converted in between.
        POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ClientToScreen(hWnd, &screen);
        SendMessage(hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), MAKELPARAM(screen.x, screen.y));
        return 0;
    }
    case WM_KEYUP:
        // The menu key asks for the context menu at the keyboard's place.
        if (wParam == VK_APPS)
            SendMessage(hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), MAKELPARAM(-1, -1));
        return 0;
    // wParam goes up unchanged, so an ancestor that shows the menu still learns which window it
    // was asked for.
    case WM_CONTEXTMENU:
        // A child leaves it to its parent.
        if (pRecord->hWndParent != nullptr)
            return SendMessage(pRecord->hWndParent, WM_CONTEXTMENU, wParam, lParam);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(hWnd, &paint);
        EndPaint(hWnd, &paint);
        return 0;
    }
    default:
        return 0;
    }
}

bool SetWindowText(HWND hWnd, const wchar_t* wszText)
{
    if (window_table::FindOwn(hWnd) == nullptr)
        return false;
    return SendMessage(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wszText)) != 0;
}

std::wstring GetWindowText(HWND hWnd)
{
    std::wstring text;
    if (window_table::FindOwn(hWnd) == nullptr) {
        // Another thread's window: its stored text, as the system reads it.
        window_table::ReadNames(hWnd, nullptr, &text);
        return text;
    }
    const LRESULT length = SendMessage(hWnd, WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0)
        return text;
    // One place more than the length, for the terminator that WM_GETTEXT writes: length 5 gives a
    // buffer of 6, cut back to 5 below.
    text.resize(static_cast<size_t>(length) + 1);
    const LRESULT copied = SendMessage(hWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    // A window procedure may answer the two messages inconsistently, so the count is held between
    // 0 and the length first given.
    text.resize(static_cast<size_t>(std::clamp<LRESULT>(copied, 0, length)));
    return text;
}

HWND FindWindow(const wchar_t* wszClassName, const wchar_t* wszWindowName)
{
    // The first match in the table's order wins. A null argument matches anything, so two nulls
    // give the first window whose names can be read. The window text must match exactly, case
    // included.
    for (HWND hWnd : window_table::TopLevelWindows()) {
        std::wstring className;
        std::wstring text;
        if (!window_table::ReadNames(hWnd, &className, &text))
            continue;
        if (wszWindowName != nullptr && text != wszWindowName)
            continue;
        if (wszClassName != nullptr && LowerCase(wszClassName) != LowerCase(className))
            continue;
        return hWnd;
    }
    return nullptr;
}

bool GetWindowRect(HWND hWnd, RECT* pRect)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr || pRect == nullptr)
        return false;
    *pRect = pRecord->rect;
    return true;
}

bool GetClientRect(HWND hWnd, RECT* pRect)
{
    return pRect != nullptr && window_table::ReadClientRect(hWnd, pRect);
}

bool MoveWindow(HWND hWnd, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, bool bRepaint)
{
    if (window_table::FindOwn(hWnd) == nullptr)
        return false;
    nWidth = std::max(nWidth, 0);
    nHeight = std::max(nHeight, 0);
    ApplyRect(hWnd, RECT{x, y, x + nWidth, y + nHeight}, kSizeUnchanged, false);
    // Asked for after ApplyRect, and even if the rectangle did not change.
    if (bRepaint)
        InvalidateRect(hWnd, nullptr, true);
    return true;
}

// Visibility changes first, then the minimized or maximized state, then the backend is told and
// the window activated. The result is whether the window was visible before, not success, so false
// also stands for a handle without a record.
bool ShowWindow(HWND hWnd, int nCmdShow)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return false;
    const bool bWasVisible = (pRecord->style & WS_VISIBLE) != 0;
    const bool bVisible = nCmdShow != SW_HIDE;
    if (bVisible != bWasVisible) {
        if (bVisible)
            pRecord->style |= WS_VISIBLE;
        else
            pRecord->style &= ~WS_VISIBLE;
        SendMessage(hWnd, WM_SHOWWINDOW, bVisible ? 1 : 0, 0);
    }
    switch (nCmdShow) {
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        SetMinimized(hWnd, true);
        break;
    case SW_SHOWMAXIMIZED:
        SetMaximized(hWnd, true, false);
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        // A minimized window returns to the state it had, maximized or normal. Only a further call
        // takes a maximized one back to normalRect.
        if (IsIconic(hWnd))
            SetMinimized(hWnd, false);
        else
            SetMaximized(hWnd, false, false);
        break;
    default:
        break;
    }
    // The messages sent above may have destroyed the window, so the earlier pointer must not be
    // used any more.
    pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return bWasVisible;
    UiBackendForThisThread().WindowShown(hWnd);
    // Showing a top-level window activates it, as the system does.
    const bool bActivating = nCmdShow == SW_SHOW || nCmdShow == SW_SHOWNORMAL || nCmdShow == SW_SHOWMAXIMIZED ||
                             nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWDEFAULT;
    // SW_SHOWNA is not among the activating commands, which is how SetWindowPos shows a window
    // under SWP_NOACTIVATE.
    if (bActivating && (pRecord->style & WS_CHILD) == 0 && GetActiveWindow() != hWnd)
        SetForegroundWindow(hWnd);
    return bWasVisible;
}

bool IsWindowVisible(HWND hWnd)
{
    // Walks up the parents: a shown child of a hidden parent is not visible. True comes only from
    // reaching a window without a parent, so an ancestor without a record gives false.
    for (const SWindowRecord* pRecord = window_table::FindOwn(hWnd); pRecord != nullptr;
         pRecord = window_table::FindOwn(pRecord->hWndParent)) {
        if ((pRecord->style & WS_VISIBLE) == 0)
            return false;
        if (pRecord->hWndParent == nullptr)
            return true;
    }
    return false;
}

bool EnableWindow(HWND hWnd, bool bEnable)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return false;
    const bool bWasDisabled = (pRecord->style & WS_DISABLED) != 0;
    // Already as asked, so no WM_ENABLE: enabling an enabled window compares false with false.
    if (bWasDisabled == !bEnable)
        return bWasDisabled;
    if (bEnable)
        pRecord->style &= ~WS_DISABLED;
    else
        pRecord->style |= WS_DISABLED;
    SendMessage(hWnd, WM_ENABLE, bEnable ? 1 : 0, 0);
    return bWasDisabled;
}

bool IsWindowEnabled(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    return pRecord != nullptr && (pRecord->style & WS_DISABLED) == 0;
}

LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return 0;
    switch (nIndex) {
    case GWL_STYLE:
        return static_cast<LONG_PTR>(pRecord->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(pRecord->exStyle);
    case GWLP_ID:
        return pRecord->id;
    case GWLP_USERDATA:
        return pRecord->userData;
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(pRecord->proc);
    default:
        return 0;
    }
}

LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR value)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return 0;
    // Read before the switch overwrites the field. For GWLP_WNDPROC the caller needs it to pass
    // messages on to the previous procedure.
    const LONG_PTR old = GetWindowLongPtr(hWnd, nIndex);
    switch (nIndex) {
    // Style bits are only stored: unlike ShowWindow and EnableWindow, this sends no message and
    // does not tell the backend.
    case GWL_STYLE:
        pRecord->style = static_cast<DWORD>(value);
        break;
    case GWL_EXSTYLE:
        pRecord->exStyle = static_cast<DWORD>(value);
        break;
    case GWLP_ID:
        pRecord->id = value;
        break;
    case GWLP_USERDATA:
        pRecord->userData = value;
        break;
    case GWLP_WNDPROC:
        // A null procedure is not stored, but the current one is still returned.
        if (value != 0)
            pRecord->proc = reinterpret_cast<WNDPROC>(value);
        break;
    default:
        return 0;
    }
    return old;
}

bool SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT uFlags)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return false;
    RECT rect = pRecord->rect;
    if ((uFlags & SWP_NOMOVE) == 0) {
        // The far edges move by the same distance and must do so before left and top are
        // overwritten: {10, 20, 110, 70} moved to 30,40 becomes {30, 40, 130, 90}, still 100 by
        // 50.
        rect.right += x - rect.left;
        rect.bottom += y - rect.top;
        rect.left = x;
        rect.top = y;
    }
    if ((uFlags & SWP_NOSIZE) == 0) {
        rect.right = rect.left + std::max(cx, 0);
        rect.bottom = rect.top + std::max(cy, 0);
    }
    ApplyRect(hWnd, rect, kSizeUnchanged, false);
    // A handler may have destroyed the window during ApplyRect, hence IsWindow. Values other than
    // HWND_TOP leave the stacking order as it is.
    if ((uFlags & SWP_NOZORDER) == 0 && hWndInsertAfter == HWND_TOP && IsWindow(hWnd))
        UiBackendForThisThread().WindowRaised(hWnd, (uFlags & SWP_NOACTIVATE) == 0);
    if ((uFlags & SWP_SHOWWINDOW) != 0)
        ShowWindow(hWnd, (uFlags & SWP_NOACTIVATE) != 0 ? SW_SHOWNA : SW_SHOW);
    else if ((uFlags & SWP_HIDEWINDOW) != 0)
        ShowWindow(hWnd, SW_HIDE);
    return IsWindow(hWnd);
}

bool IsIconic(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    return pRecord != nullptr && (pRecord->style & WS_MINIMIZE) != 0;
}

bool IsZoomed(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    return pRecord != nullptr && (pRecord->style & WS_MAXIMIZE) != 0;
}

bool ClientToScreen(HWND hWnd, POINT* pPoint)
{
    if (pPoint == nullptr || window_table::FindOwn(hWnd) == nullptr)
        return false;
    // The client area is the window's rectangle: no frame of its own.
    for (const SWindowRecord* pRecord = window_table::FindOwn(hWnd); pRecord != nullptr;
         pRecord = window_table::FindOwn(pRecord->hWndParent)) {
        // Each rectangle is relative to the parent, so the offsets add up: point 1,2 in a child at
        // 5,6 whose parent is at 100,200 becomes 106,208.
        pPoint->x += pRecord->rect.left;
        pPoint->y += pRecord->rect.top;
        if (pRecord->hWndParent == nullptr)
            break;
    }
    return true;
}

bool ScreenToClient(HWND hWnd, POINT* pPoint)
{
    POINT origin;
    if (pPoint == nullptr || !ClientToScreen(hWnd, &origin))
        return false;
    pPoint->x -= origin.x;
    pPoint->y -= origin.y;
    return true;
}

void UiWindowMovedByUser(HWND hWnd, const RECT& rect)
{
    // The true keeps ApplyRect from calling WindowMoved on the backend the change came from.
    ApplyRect(hWnd, rect, kSizeUnchanged, true);
}

void UiWindowMinimizedByUser(HWND hWnd, bool bMinimized)
{
    SetMinimized(hWnd, bMinimized);
}

void UiWindowMaximizedByUser(HWND hWnd, bool bMaximized)
{
    SetMaximized(hWnd, bMaximized, true);
}

HWND GetParent(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return nullptr;
    // The parent comes first, and the owner answers only for a window without one.
    return pRecord->hWndParent != nullptr ? pRecord->hWndParent : pRecord->hWndOwner;
}

HWND GetWindowOwner(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    return pRecord != nullptr ? pRecord->hWndOwner : nullptr;
}

int GetDlgCtrlID(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    return pRecord != nullptr ? static_cast<int>(pRecord->id) : 0;
}

HWND GetDlgItem(HWND hWndParent, int nID)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWndParent);
    if (pRecord == nullptr)
        return nullptr;
    // Direct children only; if two share an id, the first in the list wins.
    for (HWND hWndChild : pRecord->children)
        if (GetDlgCtrlID(hWndChild) == nID)
            return hWndChild;
    return nullptr;
}

std::vector<HWND> GetChildWindows(HWND hWnd)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    // The caller gets a copy, so it can destroy children while it goes through them.
    return pRecord != nullptr ? pRecord->children : std::vector<HWND>();
}

std::wstring GetClassName(HWND hWnd)
{
    std::wstring className;
    window_table::ReadNames(hWnd, &className, nullptr);
    return className;
}
