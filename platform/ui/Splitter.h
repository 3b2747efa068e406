#pragma once
// The splitter window: two panes side by side (vertical bar) or one above
// the other (horizontal bar), the bar's position in pixels or as a share,
// and single-pane mode. A proportional splitter (the default) keeps its
// share when it is resized. The layer lays out the panes and paints the
// bar, so the positions are the same on every backend; a person drags the
// bar with the mouse.
#include "platform/ui/WindowTypes.h"

inline constexpr const wchar_t* kSplitterClassName = L"WTL_SplitterWindow";

constexpr int SPLIT_PANE_LEFT = 0;
constexpr int SPLIT_PANE_RIGHT = 1;
constexpr int SPLIT_PANE_TOP = SPLIT_PANE_LEFT;
constexpr int SPLIT_PANE_BOTTOM = SPLIT_PANE_RIGHT;
constexpr int SPLIT_PANE_NONE = -1;

constexpr int32_t kSplitterBarWidth = 4;
// Shares are kept in ten-thousandths.
constexpr int32_t kSplitterProportionMaximum = 10000;

void RegisterSplitterClass();

// A child splitter over the rectangle (in the parent's client coordinates).
HWND CreateSplitterWindow(HWND hWndParent, const RECT& rect, bool bVertical, UINT uID = 0);

// The panes are made the splitter's children and laid out.
bool SplitterSetPanes(HWND hWndSplitter, HWND hWndLeftOrTop, HWND hWndRightOrBottom);
// The bar's left (or top) edge in pixels; -1 puts it in the middle.
bool SplitterSetPos(HWND hWndSplitter, int32_t pos);
int32_t SplitterGetPos(HWND hWndSplitter);
// A share of the room beside the bar for the left (or top) pane. Given
// before the splitter has a size, it applies once it has one.
bool SplitterSetPosPct(HWND hWndSplitter, int32_t percent);
bool SplitterSetPosProportion(HWND hWndSplitter, int32_t tenThousandths);
int32_t SplitterGetPosPct(HWND hWndSplitter);
// Off: the left (or top) pane keeps its pixels on a resize.
bool SplitterSetProportional(HWND hWndSplitter, bool bProportional);
// SPLIT_PANE_LEFT, SPLIT_PANE_RIGHT or SPLIT_PANE_NONE (both shown).
bool SplitterSetSinglePaneMode(HWND hWndSplitter, int nPane);
int SplitterGetSinglePaneMode(HWND hWndSplitter);
// In the splitter's client coordinates; false for a pane not shown.
bool SplitterGetPaneRect(HWND hWndSplitter, int nPane, RECT* pRect);
bool SplitterGetBarRect(HWND hWndSplitter, RECT* pRect);
