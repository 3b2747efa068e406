/*
 * Holds each thread's focus, capture, active window and cursor, and also makes the icons and
 * cursors the layer hands out. A program's calls change the thread's state, tell the backend and
 * send the matching messages, while the ByUser functions take in changes that come from the user
 * and do not pass focus or capture back to the backend. State is written before a message is sent,
 * because a handler may call back into these functions. UiForgetWindowState drops a window from
 * this state without sending it anything.
 */
#include <cstring>
#include <memory>

#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

// Each thread has its own focus, capture and active window, as each has
// its own input state on the system.
thread_local HWND t_hWndFocus = nullptr;
thread_local HWND t_hWndCapture = nullptr;
thread_local HWND t_hWndActive = nullptr;
thread_local HCURSOR t_hCursor = nullptr;

// Climbs hWndParent until a window has none; an owner is not followed, so an owned popup counts as
// its own top level. A handle that is not live on this thread stops the climb and is returned as
// it is, so the caller must check the result.
HWND TopLevelOf(HWND hWnd)
{
    for (const SWindowRecord* pRecord = window_table::FindOwn(hWnd); pRecord != nullptr && pRecord->hWndParent != nullptr;
         pRecord = window_table::FindOwn(hWnd))
        hWnd = pRecord->hWndParent;
    return hWnd;
}

// The layer's state changes first, then the messages, as the system sends them.
HWND MoveFocus(HWND hWnd)
{
    const HWND hWndOld = t_hWndFocus;
    if (hWnd == hWndOld)
        return hWndOld;
    t_hWndFocus = hWnd;
    if (hWndOld != nullptr && IsWindow(hWndOld))
        SendMessage(hWndOld, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    // The WM_KILLFOCUS handler may have moved the focus again. If A loses it to B but A's handler
    // gives it to C, the nested call has already told C, and B must not get WM_SETFOCUS now.
    if (hWnd != nullptr && t_hWndFocus == hWnd)
        SendMessage(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(hWndOld), 0);
    return hWndOld;
}

// Follows MoveFocus, with the same check after the first message. The state reaches just the newly
// active window; a null window leaves the thread with no active one.
void Activate(HWND hWnd, WPARAM state)
{
    const HWND hWndOld = t_hWndActive;
    if (hWnd == hWndOld)
        return;
    t_hWndActive = hWnd;
    if (hWndOld != nullptr && IsWindow(hWndOld))
        SendMessage(hWndOld, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hWnd));
    if (hWnd != nullptr && t_hWndActive == hWnd)
        SendMessage(hWnd, WM_ACTIVATE, state, reinterpret_cast<LPARAM>(hWndOld));
}

// An HCURSOR is the address of one of the two static objects below, so cursors need no freeing.
struct SCursor {
    EUiCursor kind;
};

SCursor g_arrow{EUiCursor::Arrow};
SCursor g_wait{EUiCursor::Wait};

} // namespace

// The icon owns a copy of its pixels, width * height of them.
struct HICON__ {
    int32_t width;
    int32_t height;
    std::vector<uint32_t> pixels;
};

// Null clears the focus. A null result means either that nothing had the focus or that the window
// is not live on this thread.
HWND SetFocus(HWND hWnd)
{
    if (hWnd != nullptr && window_table::FindOwn(hWnd) == nullptr)
        return nullptr;
    const HWND hWndOld = MoveFocus(hWnd);
    // Skipped if a handler moved the focus on during MoveFocus, so the backend is not told of a
    // stale window.
    if (hWnd != nullptr && t_hWndFocus == hWnd)
        UiBackendForThisThread().FocusChanged(hWnd);
    return hWndOld;
}

HWND GetFocus()
{
    return t_hWndFocus;
}

// Null is refused here; capture is given up through ReleaseCapture.
HWND SetCapture(HWND hWnd)
{
    if (window_table::FindOwn(hWnd) == nullptr)
        return nullptr;
    const HWND hWndOld = t_hWndCapture;
    if (hWndOld == hWnd)
        return hWndOld;
    t_hWndCapture = hWnd;
    UiBackendForThisThread().CaptureChanged(hWnd);
    if (hWndOld != nullptr && IsWindow(hWndOld))
        SendMessage(hWndOld, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hWnd));
    return hWndOld;
}

bool ReleaseCapture()
{
    const HWND hWndOld = t_hWndCapture;
    if (hWndOld == nullptr)
        return true;
    // Cleared before the message, so a handler that calls ReleaseCapture again returns at once
    // instead of recursing.
    t_hWndCapture = nullptr;
    UiBackendForThisThread().CaptureChanged(nullptr);
    if (IsWindow(hWndOld))
        SendMessage(hWndOld, WM_CAPTURECHANGED, 0, 0);
    return true;
}

HWND GetCapture()
{
    return t_hWndCapture;
}

// A child is accepted, but its top-level window is the one raised and activated.
bool SetForegroundWindow(HWND hWnd)
{
    const HWND hWndTop = TopLevelOf(hWnd);
    if (window_table::FindOwn(hWndTop) == nullptr)
        return false;
    UiBackendForThisThread().WindowRaised(hWndTop, true);
    Activate(hWndTop, WA_ACTIVE);
    return true;
}

HWND GetActiveWindow()
{
    return t_hWndActive;
}

void UiFocusByUser(HWND hWnd)
{
    if (window_table::FindOwn(hWnd) != nullptr)
        MoveFocus(hWnd);
}

void UiActivatedByUser(HWND hWnd, bool bActive, bool bByClick)
{
    if (window_table::FindOwn(hWnd) == nullptr)
        return;
    // A deactivation counts only for the window that is still active. If B's activation arrives
    // before A's deactivation, the late report about A is ignored and B stays active.
    if (bActive)
        Activate(hWnd, bByClick ? WA_CLICKACTIVE : WA_ACTIVE);
    else if (t_hWndActive == hWnd)
        Activate(nullptr, WA_INACTIVE);
}

void UiCaptureLostByUser(HWND hWnd)
{
    // With no capture held, a null window would equal the stored null, hence the second test.
    if (t_hWndCapture != hWnd || hWnd == nullptr)
        return;
    t_hWndCapture = nullptr;
    SendMessage(hWnd, WM_CAPTURECHANGED, 0, 0);
}

// Works on the calling thread's state, so it has to run on the window's own thread to have effect.
void UiForgetWindowState(HWND hWnd)
{
    if (t_hWndFocus == hWnd)
        t_hWndFocus = nullptr;
    if (t_hWndCapture == hWnd) {
        t_hWndCapture = nullptr;
        UiBackendForThisThread().CaptureChanged(nullptr);
    }
    if (t_hWndActive == hWnd)
        t_hWndActive = nullptr;
}

// Answers the work area query alone, and pvParam must then point to a RECT; other actions fail.
bool SystemParametersInfo(UINT uAction, UINT uParam, void* pvParam, UINT fWinIni)
{
    (void)uParam;
    (void)fWinIni;
    if (uAction != SPI_GETWORKAREA || pvParam == nullptr)
        return false;
    *static_cast<RECT*>(pvParam) = UiBackendForThisThread().WorkArea();
    return true;
}

// The caller's buffer must hold width * height pixels and can be released afterwards, as they are
// copied. The side limit caps an icon at 1024 * 1024 = 1048576 pixels.
HICON CreateIconFromPixels(int32_t width, int32_t height, const uint32_t* pPixels)
{
    // An icon larger than this is no icon.
    constexpr int32_t kMaximumSide = 1024;
    if (pPixels == nullptr || width <= 0 || height <= 0 || width > kMaximumSide || height > kMaximumSide)
        return nullptr;
    auto* pIcon = new HICON__{width, height, {}};
    pIcon->pixels.assign(pPixels, pPixels + static_cast<size_t>(width) * static_cast<size_t>(height));
    return pIcon;
}

bool DestroyIcon(HICON hIcon)
{
    delete hIcon;
    return hIcon != nullptr;
}

bool GetIconPixels(HICON hIcon, int32_t* pWidth, int32_t* pHeight, std::vector<uint32_t>* pPixels)
{
    if (hIcon == nullptr)
        return false;
    *pWidth = hIcon->width;
    *pHeight = hIcon->height;
    *pPixels = hIcon->pixels;
    return true;
}

// Names are compared as pointers, not as text, so only the IDC_ constants themselves match.
HCURSOR LoadCursor(void* hInstance, const wchar_t* wszCursorName)
{
    (void)hInstance;
    if (wszCursorName == IDC_ARROW)
        return reinterpret_cast<HCURSOR>(&g_arrow);
    if (wszCursorName == IDC_WAIT)
        return reinterpret_cast<HCURSOR>(&g_wait);
    return nullptr;
}

// The handle is read as an SCursor, so it must be null or come from LoadCursor. Null shows the
// arrow but is stored as null, and the next call returns it as such.
HCURSOR SetCursor(HCURSOR hCursor)
{
    const HCURSOR hOld = t_hCursor;
    t_hCursor = hCursor;
    const auto* pCursor = reinterpret_cast<const SCursor*>(hCursor);
    UiBackendForThisThread().CursorChanged(pCursor != nullptr ? pCursor->kind : EUiCursor::Arrow);
    return hOld;
}
