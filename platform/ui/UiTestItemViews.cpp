/*
 * Turns a list row, a column header or a tree node into the pointer input a person would give
 * there. The place comes from asking the view itself for item rectangles and column widths. A
 * point of (-1, -1) says that the view gave no rectangle, and the helpers that click or drag then
 * return false without sending input. Only the drag pumps the queue, between its steps.
 */
#include "platform/ui/UiTestItemViews.h"

#include <cstring>

#include "platform/ui/UiTestControls.h"
#include "platform/ui/Window.h"

namespace {

POINT Middle(const RECT& rect)
{
    return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

bool InjectAt(EUiTestInput kind, HWND hWnd, POINT point)
{
    SUiTestInput input;
    input.kind = kind;
    input.hWnd = hWnd;
    input.point = point;
    return UiTestInject(input);
}

} // namespace

POINT UiTestListCellPoint(HWND hList, int32_t row, int32_t column)
{
    RECT rect;
    // LVM_GETITEMRECT reads the wanted part from rect.left before it fills the rectangle, so this
    // must be set before the call.
    rect.left = column == 0 ? LVIR_LABEL : LVIR_BOUNDS;
    if (SendMessage(hList, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&rect)) == 0)
        return POINT{-1, -1};
    // The row's rectangle keeps its top and bottom, and the column widths give the sides. With
    // widths 100, 60 and 80, column 2 spans 160 to 240 and its middle is 200.
    if (column > 0) {
        int32_t left = 0;
        for (int32_t i = 0; i < column; ++i)
            left += static_cast<int32_t>(SendMessage(hList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0));
        const int32_t width = static_cast<int32_t>(SendMessage(hList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
        rect.left = left;
        rect.right = left + width;
    }
    return Middle(rect);
}

bool UiTestClickListRow(HWND hList, int32_t row, int32_t column, EUiTestButton button)
{
    const POINT at = UiTestListCellPoint(hList, row, column);
    return at.x >= 0 && UiTestClick(hList, at, button);
}

bool UiTestClickListHeader(HWND hList, int32_t column)
{
    int32_t left = 0;
    for (int32_t i = 0; i < column; ++i)
        left += static_cast<int32_t>(SendMessage(hList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0));
    const int32_t width = static_cast<int32_t>(SendMessage(hList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
    // A column without width offers no place to click.
    return width > 0 && UiTestClick(hList, POINT{left + width / 2, kListViewHeaderHeight / 2});
}

POINT UiTestTreeNodePoint(HWND hTree, HTREEITEM hItem)
{
    RECT rect;
    // TVM_GETITEMRECT expects the item's handle in the first bytes of the rectangle it will fill.
    // A 64-bit handle covers both left and top, hence the byte copy. The 1 passed with the message
    // asks for the label alone, not the whole row.
    std::memcpy(static_cast<void*>(&rect), &hItem, sizeof(hItem));
    if (SendMessage(hTree, TVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&rect)) == 0)
        return POINT{-1, -1};
    return Middle(rect);
}

bool UiTestClickTreeNode(HWND hTree, HTREEITEM hItem, EUiTestButton button)
{
    const POINT at = UiTestTreeNodePoint(hTree, hItem);
    return at.x >= 0 && UiTestClick(hTree, at, button);
}

bool UiTestDoubleClickTreeNode(HWND hTree, HTREEITEM hItem)
{
    const POINT at = UiTestTreeNodePoint(hTree, hItem);
    return at.x >= 0 && UiTestDoubleClick(hTree, at);
}

bool UiTestDragTreeNode(HWND hTree, HTREEITEM hItem, POINT to)
{
    const POINT from = UiTestTreeNodePoint(hTree, hItem);
    if (from.x < 0 || !InjectAt(EUiTestInput::Press, hTree, from))
        return false;
    UiTestPump();
    if (!InjectAt(EUiTestInput::Move, hTree, POINT{from.x + 10, from.y + 10}))
        return false;
    UiTestPump();
    if (!InjectAt(EUiTestInput::Move, hTree, to))
        return false;
    UiTestPump();
    // The result is kept until after the last pump, so the queue is emptied even when the release
    // was refused.
    const bool bReleased = InjectAt(EUiTestInput::Release, hTree, to);
    UiTestPump();
    return bReleased;
}

bool UiTestKeyInView(HWND hView, UINT uVirtualKey)
{
    // A view that already has the focus is left alone, so it gets no needless focus messages
    // before the key.
    if (GetFocus() != hView)
        SetFocus(hView);
    return UiTestKey(hView, uVirtualKey);
}
