#pragma once
// What the list and the tree view do alike (not for callers of the layer):
// their state on the window record, telling the backend of a change, the
// scrolled row and the messages both answer the same way.
#include <algorithm>
#include <memory>

#include "platform/ui/Input.h"
#include "platform/ui/ItemViewState.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace item_view {

inline DWORD Style(HWND hWnd)
{
    return static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE));
}

inline void Tell(HWND hWnd, const SItemsChange& change)
{
    UiBackendForThisThread().ItemsChanged(hWnd, change);
    InvalidateRect(hWnd, nullptr, false);
}

inline POINT PointOf(LPARAM lParam)
{
    return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

// What a view gives the shared code: its own clamp, key and paint.
template <typename TState>
struct SViewHooks {
    void (*pClampTop)(HWND hWnd, TState& state);
    void (*pKeyDown)(HWND hWnd, UINT uKey);
    void (*pPaint)(HWND hWnd);
};

template <typename TState>
void ScrollTo(HWND hWnd, TState& state, int32_t top, void (*pClampTop)(HWND hWnd, TState& state))
{
    const int32_t before = state.top;
    state.top = top;
    pClampTop(hWnd, state);
    if (state.top != before)
        Tell(hWnd, SItemsChange{EItemsChange::Scrolled});
}

// Answers the messages both views treat alike; false for any other.
template <typename TState>
bool AnswerCommonMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, TState& state,
                         const SViewHooks<TState>& hooks, LRESULT* pResult)
{
    *pResult = 0;
    switch (uMsg) {
    case WM_MOUSEWHEEL:
        ScrollTo(hWnd, state, state.top - GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3, hooks.pClampTop);
        return true;
    case WM_KEYDOWN:
        hooks.pKeyDown(hWnd, static_cast<UINT>(wParam));
        return true;
    case WM_SIZE:
        hooks.pClampTop(hWnd, state);
        Tell(hWnd, SItemsChange{EItemsChange::Scrolled});
        *pResult = DefWindowProc(hWnd, uMsg, wParam, lParam);
        return true;
    case WM_GETDLGCODE:
        *pResult = DLGC_WANTARROWS | DLGC_WANTCHARS;
        return true;
    case WM_PAINT:
        hooks.pPaint(hWnd);
        return true;
    default:
        return false;
    }
}

} // namespace item_view
