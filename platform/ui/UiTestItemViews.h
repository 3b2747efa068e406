#pragma once
// Test helpers for list and tree views, on both backends: each becomes the
// pointer or key input a person would give at the place the layer's layout
// puts the row, header or node, so the view hears of it through its queue.
// The caller pumps before it looks at the outcome.
#include "platform/ui/ListView.h"
#include "platform/ui/TreeView.h"
#include "platform/ui/UiTestInput.h"

// The middle of a row's cell (the first column's label for column 0).
POINT UiTestListCellPoint(HWND hList, int32_t row, int32_t column = 0);
bool UiTestClickListRow(HWND hList, int32_t row, int32_t column = 0, EUiTestButton button = EUiTestButton::Left);
bool UiTestClickListHeader(HWND hList, int32_t column);
// The middle of a node's label.
POINT UiTestTreeNodePoint(HWND hTree, HTREEITEM hItem);
bool UiTestClickTreeNode(HWND hTree, HTREEITEM hItem, EUiTestButton button = EUiTestButton::Left);
bool UiTestDoubleClickTreeNode(HWND hTree, HTREEITEM hItem);
// Presses on the node, moves past the drag distance and pumps (so that
// the begin-drag is handled and its capture taken), then moves to the
// point (the tree's client coordinates) and releases there, pumping after
// each step.
bool UiTestDragTreeNode(HWND hTree, HTREEITEM hItem, POINT to);
// A key pressed and released in the view (it takes the focus first).
bool UiTestKeyInView(HWND hView, UINT uVirtualKey);
