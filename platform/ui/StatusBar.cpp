/*
 * Implements the status bar as a window procedure over per-window state: the panes' edges and
 * texts, plus a separate text for simple mode. Messages change the state and then tell the
 * thread's backend, while the helper functions read the state back for showing it. The bar places
 * itself from its parent's client area on creation and on WM_SIZE. The registration of the layer's
 * control classes starts here too.
 */
#include "platform/ui/StatusBar.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Surface.h"
#include "platform/ui/ToolBar.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

// Both vectors keep the same length, at least one: they start with a single pane reaching to the
// end, and only SB_SETPARTS resizes them, together. Code that uses pane 0 relies on this.
struct SStatusBarState {
    std::vector<int32_t> rightEdges{-1};
    std::vector<std::wstring> texts{std::wstring()};
    bool bSimple = false;
    std::wstring simpleText;
};

// Does not check the window's class, so the helpers outside the window procedure compare the class
// name before they call it.
SStatusBarState* StateOf(HWND hWnd)
{
    return window_table::ControlState<SStatusBarState>(hWnd);
}

// SB_SIMPLEID picks the simple-mode text, whether or not that mode is on. Null for an index
// without a pane.
std::wstring* PaneText(SStatusBarState& state, int iPane)
{
    if (iPane == SB_SIMPLEID)
        return &state.simpleText;
    if (iPane < 0 || static_cast<size_t>(iPane) >= state.texts.size())
        return nullptr;
    return &state.texts[static_cast<size_t>(iPane)];
}

// As the system's bar does: along the bottom of the parent's client area,
// whenever it is created or told of a size change.
void LayOut(HWND hWnd)
{
    RECT parent;
    if (!GetClientRect(GetParent(hWnd), &parent))
        return;
    RECT own;
    GetWindowRect(hWnd, &own);
    // In a parent 300 high the bar starts at 278. A parent lower than the bar gives 0, and the bar
    // shrinks to the parent's height.
    const int32_t y = std::max<int32_t>(parent.bottom - kStatusBarHeight, 0);
    // A bar already in place is not moved, because a move can bring another WM_SIZE, which leads
    // back here.
    if (own.left != 0 || own.top != y || own.right != parent.right || own.bottom != parent.bottom)
        MoveWindow(hWnd, 0, y, parent.right, parent.bottom - y, true);
}

LRESULT StatusBarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SStatusBarState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return 0;
    switch (uMsg) {
    case SB_SETPARTS: {
        const int iCount = static_cast<int>(wParam);
        const int32_t* pEdges = reinterpret_cast<const int32_t*>(lParam);
        // A refused request returns 0 and leaves the panes as they were.
        if (iCount < 1 || iCount > kStatusBarMaximumParts || pEdges == nullptr)
            return 0;
        pState->rightEdges.assign(pEdges, pEdges + iCount);
        // Panes that remain keep their texts, new ones start empty, and the texts of dropped panes
        // are gone.
        pState->texts.resize(static_cast<size_t>(iCount));
        UiBackendForThisThread().ControlChanged(hWnd);
        return 1;
    }
    case SB_GETPARTS: {
        int32_t* pEdges = reinterpret_cast<int32_t*>(lParam);
        const size_t count = std::min(pState->rightEdges.size(), static_cast<size_t>(wParam));
        for (size_t i = 0; pEdges != nullptr && i < count; ++i)
            pEdges[i] = pState->rightEdges[i];
        // The full number of panes, even if fewer edges were copied, so a caller can pass a null
        // buffer to learn the size it needs.
        return static_cast<LRESULT>(pState->rightEdges.size());
    }
    case SB_SIMPLE:
        pState->bSimple = wParam != 0;
        UiBackendForThisThread().ControlChanged(hWnd);
        return 0;
    case SB_ISSIMPLE:
        return pState->bSimple ? 1 : 0;
    case SB_SETTEXTW: {
        // Only the low byte is the pane; the bits above it carry drawing styles in this message
        // and are ignored.
        std::wstring* pText = PaneText(*pState, static_cast<int>(wParam & 0xFF));
        if (pText == nullptr)
            return 0;
        const wchar_t* wszText = reinterpret_cast<const wchar_t*>(lParam);
        *pText = wszText != nullptr ? wszText : L"";
        // The text has been copied into the state by now, so the sender's buffer need not outlive
        // the message.
        InvalidateRect(hWnd, nullptr, true);
        UiBackendForThisThread().ControlChanged(hWnd);
        return 1;
    }
    case SB_GETTEXTLENGTHW: {
        const std::wstring* pText = PaneText(*pState, static_cast<int>(wParam));
        // The length sits in the low 16 bits of the answer, so a text of 70000 characters reports
        // 4464. GetStatusBarText returns the text itself and has no such limit.
        return pText != nullptr ? static_cast<LRESULT>(pText->size() & 0xFFFF) : 0;
    }
    case WM_SETTEXT:
        // The default handling still gets the text before it goes to the first pane as well. The
        // result is that of SB_SETTEXTW.
        DefWindowProc(hWnd, uMsg, wParam, lParam);
        return SendMessage(hWnd, SB_SETTEXTW, 0, lParam);
    case WM_CREATE: {
        const auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        // The window name given at creation becomes the first pane's text, as WM_SETTEXT would
        // make it later.
        if (pCreate != nullptr && pCreate->lpszName != nullptr)
            pState->texts[0] = pCreate->lpszName;
        LayOut(hWnd);
        return 0;
    }
    case WM_SIZE:
        // The size in the message is not used; the parent's client area decides. A parent can
        // therefore pass its own WM_SIZE on to the bar.
        LayOut(hWnd);
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

} // namespace

// The once flag covers the status bar class alone; the other three registration functions are run
// at every call.
void RegisterBuiltInControlClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS statusBar;
        statusBar.lpfnWndProc = &StatusBarProc;
        statusBar.lpszClassName = STATUSCLASSNAMEW;
        RegisterClass(&statusBar);
    });
    RegisterDialogControlClasses();
    RegisterListAndTreeViewClasses();
    RegisterFrameControlClasses();
}

// The class is checked first because control message numbers have a meaning only within their own
// class. False also when the pane does not exist.
bool SetStatusBarText(HWND hWndStatusBar, int iPane, const wchar_t* wszText)
{
    if (GetClassName(hWndStatusBar) != STATUSCLASSNAMEW)
        return false;
    return SendMessage(hWndStatusBar, SB_SETTEXTW, static_cast<WPARAM>(iPane), reinterpret_cast<LPARAM>(wszText)) != 0;
}

// Returns a copy, empty for a window that is not a status bar; a real bar has at least one edge.
std::vector<int32_t> GetStatusBarParts(HWND hWndStatusBar)
{
    if (GetClassName(hWndStatusBar) != STATUSCLASSNAMEW)
        return {};
    SStatusBarState* pState = StateOf(hWndStatusBar);
    return pState != nullptr ? pState->rightEdges : std::vector<int32_t>();
}

bool IsStatusBarSimple(HWND hWndStatusBar)
{
    return GetClassName(hWndStatusBar) == STATUSCLASSNAMEW && SendMessage(hWndStatusBar, SB_ISSIMPLE, 0, 0) != 0;
}

std::wstring GetStatusBarText(HWND hWndStatusBar, int iPane)
{
    if (GetClassName(hWndStatusBar) != STATUSCLASSNAMEW)
        return std::wstring();
    SStatusBarState* pState = StateOf(hWndStatusBar);
    const std::wstring* pText = pState != nullptr ? PaneText(*pState, iPane) : nullptr;
    return pText != nullptr ? *pText : std::wstring();
}
