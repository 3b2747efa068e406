/*
 * Keeps two child panes and a bar inside one window, with the state held per window and looked up
 * from the handle by each public function. The bar's place exists in two forms, a pixel position
 * and a share of the room. A drag or a pixel position refreshes the share, and a given share
 * becomes pixels at the next layout that has room. Changes of place, panes or mode, and WM_SIZE,
 * go through LayOutSplitter, which settles the position, moves the panes and asks for a repaint.
 */
#include "platform/ui/Splitter.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/ui/Gdi.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

constexpr COLORREF kSplitterBarFace = RGB(240, 240, 240);

struct SSplitterState {
    bool bVertical = true;
    bool bProportional = true;
    HWND panes[2] = {nullptr, nullptr};
    int32_t pos = -1;  // -1: not placed yet
    int32_t proportion = kSplitterProportionMaximum / 2;
    // Set when a share is given and cleared once a layout with room has turned it into pixels, so
    // a share given at zero size is not lost.
    bool bProportionPending = false;
    int singlePane = SPLIT_PANE_NONE;
    int32_t lastRoom = -1;  // the room of the last layout
    bool bDragging = false;
    // Pointer position less the bar's edge at the press, so the bar does not jump under the
    // pointer: pressed at 102 on a bar at 100, a move to 150 puts the bar at 148.
    int32_t dragOffset = 0;
};

// Null for a window of another class, which is how the public functions refuse a handle that is
// not a splitter.
SSplitterState* SplitterState(HWND hWnd)
{
    if (GetClassName(hWnd) != kSplitterClassName)
        return nullptr;
    return window_table::ControlState<SSplitterState>(hWnd);
}

// The room the bar moves in.
int32_t SplitterExtent(HWND hWnd, const SSplitterState& state)
{
    RECT client{};
    GetClientRect(hWnd, &client);
    return state.bVertical ? client.right : client.bottom;
}

// The highest position the bar can take: a client 204 pixels wide leaves 200. A window narrower
// than the bar gives 0, not a negative number, because std::clamp needs its bounds in order.
int32_t SplitterRoom(HWND hWnd, const SSplitterState& state)
{
    return std::max(SplitterExtent(hWnd, state) - kSplitterBarWidth, 0);
}

void ClampSplitterPos(HWND hWnd, SSplitterState& state)
{
    state.pos = std::clamp(state.pos, 0, SplitterRoom(hWnd, state));
}

// Keeps the share in step with a position set in pixels: 50 in a room of 200 is stored as 2500.
// The product is taken in 64 bits since a position above 214748 would overflow 32. Without room
// the old share stays, which also avoids dividing by zero.
void RememberProportion(HWND hWnd, SSplitterState& state)
{
    const int32_t room = SplitterRoom(hWnd, state);
    if (room > 0)
        state.proportion = static_cast<int32_t>(int64_t{state.pos} * kSplitterProportionMaximum / room);
}

// Does not look at single-pane mode, in which no bar is shown; callers check that first.
RECT SplitterBar(HWND hWnd, const SSplitterState& state)
{
    RECT client{};
    GetClientRect(hWnd, &client);
    if (state.bVertical)
        return RECT{state.pos, 0, state.pos + kSplitterBarWidth, client.bottom};
    return RECT{0, state.pos, client.right, state.pos + kSplitterBarWidth};
}

// False, with the rectangle untouched, only for the pane that single-pane mode hides; the chosen
// one gets the whole client area, bar strip included. Otherwise any index but 0 means the second
// pane, so callers pass 0 or 1.
bool PaneRect(HWND hWnd, const SSplitterState& state, int nPane, RECT* pRect)
{
    RECT client{};
    GetClientRect(hWnd, &client);
    if (state.singlePane != SPLIT_PANE_NONE) {
        if (nPane != state.singlePane)
            return false;
        *pRect = client;
        return true;
    }
    const RECT bar = SplitterBar(hWnd, state);
    if (state.bVertical)
        *pRect = nPane == 0 ? RECT{0, 0, bar.left, client.bottom} : RECT{bar.right, 0, client.right, client.bottom};
    else
        *pRect = nPane == 0 ? RECT{0, 0, client.right, bar.top} : RECT{0, bar.bottom, client.right, client.bottom};
    return true;
}

void LayOutSplitter(HWND hWnd, SSplitterState& state)
{
    // A share is turned into pixels when it is given and when the room
    // changes, so that a position dragged or set stays to the pixel.
    const int32_t room = SplitterRoom(hWnd, state);
    // Turning a share back into pixels can lose one: 100 in a room of 300 is stored as 3333, which
    // gives 99. A layout in an unchanged room must therefore leave the position alone.
    const bool bResized = room != state.lastRoom;
    if (room > 0 && (state.pos < 0 || state.bProportionPending || (state.bProportional && bResized))) {
        state.pos = static_cast<int32_t>(int64_t{state.proportion} * room / kSplitterProportionMaximum);
        state.bProportionPending = false;
    }
    if (room > 0)
        state.lastRoom = room;
    ClampSplitterPos(hWnd, state);
    for (int nPane = 0; nPane < 2; ++nPane) {
        const HWND hPane = state.panes[nPane];
        // A pane may have been destroyed since it was set, or never given; its slot is passed
        // over.
        if (!IsWindow(hPane))
            continue;
        RECT rect{};
        if (PaneRect(hWnd, state, nPane, &rect)) {
            MoveWindow(hPane, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, true);
            // Shown without being activated, so a layout does not take the activation from another
            // window.
            if (!IsWindowVisible(hPane))
                ShowWindow(hPane, SW_SHOWNA);
        } else {
            ShowWindow(hPane, SW_HIDE);
        }
    }
    InvalidateRect(hWnd, nullptr, true);
}

// The right and bottom edges are outside: a vertical bar at 100 is hit from x 100 to 103.
bool OnSplitterBar(HWND hWnd, const SSplitterState& state, POINT point)
{
    if (state.singlePane != SPLIT_PANE_NONE)
        return false;
    const RECT bar = SplitterBar(hWnd, state);
    return point.x >= bar.left && point.x < bar.right && point.y >= bar.top && point.y < bar.bottom;
}

LRESULT SplitterProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SSplitterState* pState = SplitterState(hWnd);
    if (pState == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // Only the mouse messages carry a point here. The coordinates are signed: with the capture
    // held, a pointer left of the window gives a negative x, which the clamp turns into position
    // 0.
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (uMsg) {
    case WM_CREATE: {
        const auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        // The direction is settled here and does not change later: no creation parameter means a
        // vertical bar, any other value a horizontal one.
        pState->bVertical = pCreate == nullptr || pCreate->lpCreateParams == nullptr;
        return 0;
    }
    case WM_SIZE:
        LayOutSplitter(hWnd, *pState);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (const HDC hDC = BeginPaint(hWnd, &paint)) {
            if (pState->singlePane == SPLIT_PANE_NONE) {
                const RECT bar = SplitterBar(hWnd, *pState);
                const HBRUSH hBrush = CreateSolidBrush(kSplitterBarFace);
                FillRect(hDC, &bar, hBrush);
                DeleteObject(hBrush);
            }
            EndPaint(hWnd, &paint);
        }
        return 0;
    }
    case WM_LBUTTONDOWN:
        if (OnSplitterBar(hWnd, *pState, point)) {
            pState->bDragging = true;
            pState->dragOffset = (pState->bVertical ? point.x : point.y) - pState->pos;
            // With the capture, moves and the release still arrive when the pointer leaves the
            // narrow bar or the window.
            SetCapture(hWnd);
        }
        return 0;
    case WM_MOUSEMOVE:
        if (pState->bDragging) {
            pState->pos = (pState->bVertical ? point.x : point.y) - pState->dragOffset;
            ClampSplitterPos(hWnd, *pState);
            // After the clamp, so that the stored share stays between 0 and the maximum.
            RememberProportion(hWnd, *pState);
            LayOutSplitter(hWnd, *pState);
        }
        return 0;
    case WM_LBUTTONUP:
        if (pState->bDragging) {
            // The release point counts as a last move. It has to be sent while bDragging is still
            // set, since the move is ignored otherwise.
            SendMessage(hWnd, WM_MOUSEMOVE, wParam, lParam);
            pState->bDragging = false;
            ReleaseCapture();
        }
        return 0;
    case WM_CAPTURECHANGED:
        // Losing the capture to another window ends the drag; the bar stays where the last move
        // put it.
        pState->bDragging = false;
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

} // namespace

// May be called any number of times from any thread; the class is registered once.
void RegisterSplitterClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS splitterClass;
        splitterClass.lpfnWndProc = &SplitterProc;
        splitterClass.lpszClassName = kSplitterClassName;
        RegisterClass(&splitterClass);
    });
}

HWND CreateSplitterWindow(HWND hWndParent, const RECT& rect, bool bVertical, UINT uID)
{
    RegisterSplitterClass();
    // The creation parameter says horizontal.
    static int s_horizontal = 1;
    // Only whether the parameter is null matters to WM_CREATE; the number it points to is not
    // read.
    return CreateWindowEx(0, kSplitterClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, rect.left,
                          rect.top, rect.right - rect.left, rect.bottom - rect.top, hWndParent, uID,
                          bVertical ? nullptr : &s_horizontal);
}

// The panes must already be children of the splitter. A dead handle or another window's child
// leaves its slot empty, and the call still returns true. Panes that are replaced are neither
// hidden nor moved.
bool SplitterSetPanes(HWND hWndSplitter, HWND hWndLeftOrTop, HWND hWndRightOrBottom)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    if (pState == nullptr)
        return false;
    const HWND panes[2] = {hWndLeftOrTop, hWndRightOrBottom};
    for (int nPane = 0; nPane < 2; ++nPane) {
        // Only the splitter's own children can be its panes.
        pState->panes[nPane] = IsWindow(panes[nPane]) && GetParent(panes[nPane]) == hWndSplitter ? panes[nPane] : nullptr;
    }
    LayOutSplitter(hWndSplitter, *pState);
    return true;
}

bool SplitterSetPos(HWND hWndSplitter, int32_t pos)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    if (pState == nullptr)
        return false;
    // A negative position means the middle, so a room of 200 gives 100; one beyond the room is
    // clamped to its end below.
    pState->pos = pos < 0 ? SplitterRoom(hWndSplitter, *pState) / 2 : pos;
    // A share still waiting would replace these pixels at the layout.
    pState->bProportionPending = false;
    ClampSplitterPos(hWndSplitter, *pState);
    RememberProportion(hWndSplitter, *pState);
    LayOutSplitter(hWndSplitter, *pState);
    return true;
}

// The left or top edge of the bar as last laid out, or -1 when the window is no splitter.
int32_t SplitterGetPos(HWND hWndSplitter)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    return pState != nullptr ? pState->pos : -1;
}

bool SplitterSetPosProportion(HWND hWndSplitter, int32_t tenThousandths)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    if (pState == nullptr)
        return false;
    pState->proportion = std::clamp(tenThousandths, 0, kSplitterProportionMaximum);
    // Makes the layout convert the share even if the room has not changed or the splitter is not
    // proportional.
    pState->bProportionPending = true;
    LayOutSplitter(hWndSplitter, *pState);
    return true;
}

// Whole percents become ten-thousandths: 25 is passed on as 2500, and 120 is cut to 100 first.
bool SplitterSetPosPct(HWND hWndSplitter, int32_t percent)
{
    return SplitterSetPosProportion(hWndSplitter, std::clamp(percent, 0, 100) * (kSplitterProportionMaximum / 100));
}

// Read from the stored share and rounded down, so 3333 gives 33. With proportional mode off, a
// resize moves neither the bar nor this share, unless the bar no longer fits.
int32_t SplitterGetPosPct(HWND hWndSplitter)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    return pState != nullptr ? pState->proportion / (kSplitterProportionMaximum / 100) : -1;
}

// Moves nothing by itself; the flag is looked at when a later layout finds a changed room.
bool SplitterSetProportional(HWND hWndSplitter, bool bProportional)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    if (pState == nullptr)
        return false;
    pState->bProportional = bProportional;
    return true;
}

// Accepts SPLIT_PANE_NONE and the two pane numbers. The position is still kept up in single-pane
// mode, so the bar has its place when both panes return.
bool SplitterSetSinglePaneMode(HWND hWndSplitter, int nPane)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    if (pState == nullptr || nPane < SPLIT_PANE_NONE || nPane > SPLIT_PANE_RIGHT)
        return false;
    pState->singlePane = nPane;
    LayOutSplitter(hWndSplitter, *pState);
    return true;
}

int SplitterGetSinglePaneMode(HWND hWndSplitter)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    return pState != nullptr ? pState->singlePane : SPLIT_PANE_NONE;
}

bool SplitterGetPaneRect(HWND hWndSplitter, int nPane, RECT* pRect)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    return pState != nullptr && pRect != nullptr && nPane >= 0 && nPane <= 1 && PaneRect(hWndSplitter, *pState, nPane, pRect);
}

bool SplitterGetBarRect(HWND hWndSplitter, RECT* pRect)
{
    SSplitterState* pState = SplitterState(hWndSplitter);
    if (pState == nullptr || pRect == nullptr || pState->singlePane != SPLIT_PANE_NONE)
        return false;
    *pRect = SplitterBar(hWndSplitter, *pState);
    return true;
}
