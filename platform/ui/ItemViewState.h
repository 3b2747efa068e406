#pragma once
// The layer's own state of list and tree views (not for callers of the
// layer): every message is answered from it, and a backend's model reads
// it. A change tells the backend only what it touched.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/ListView.h"
#include "platform/ui/TreeView.h"

struct SListCell {
    std::wstring text;
    bool bCallback = false;  // LPSTR_TEXTCALLBACK: the parent gives it when asked
};

struct SListRow {
    uint64_t id = 0;  // the row's own, kept while others come and go
    std::vector<SListCell> cells;
    int image = I_IMAGENONE;
    LPARAM data = 0;
    UINT state = 0;
};

struct SListColumn {
    std::wstring text;
    int fmt = LVCFMT_LEFT;
    int width = 50;
};

struct SListViewState {
    std::vector<SListColumn> columns;
    std::vector<SListRow> rows;
    DWORD exStyle = 0;
    HIMAGELIST hImages[3] = {nullptr, nullptr, nullptr};
    int32_t top = 0;  // the first row shown
    uint64_t nextId = 1;
    // The header column a press went down on, for the click at its release.
    int32_t pressedColumn = -1;
    // A left press (not a double click's) waits for its release's NM_CLICK.
    bool bLeftPressed = false;
};

struct STreeNode {
    HTREEITEM hItem = nullptr;
    STreeNode* pParent = nullptr;
    std::vector<std::unique_ptr<STreeNode>> children;
    std::wstring text;
    int image = 0;
    int selectedImage = 0;
    LPARAM data = 0;
    UINT state = 0;
};

struct STreeViewState {
    STreeNode root;  // its children are the tree's top items
    // Live handles: numbers never given twice, so a dead one finds nothing.
    std::unordered_map<HTREEITEM, STreeNode*> nodes;
    uintptr_t nextHandle = 0x100;
    HTREEITEM hSelected = nullptr;
    int32_t top = 0;  // the first visible row shown
    HIMAGELIST hImages = nullptr;
    // A left press on a node, for the drag that may follow.
    HTREEITEM hPressed = nullptr;
    POINT pressedAt;
    bool bDragSent = false;
    bool bLeftPressed = false;  // as the list's
};

SListViewState* UiFindListViewState(HWND hWnd);
STreeViewState* UiFindTreeViewState(HWND hWnd);
// The node of a live handle of the tree, else null.
STreeNode* UiTreeNode(HWND hWnd, HTREEITEM hItem);

// A cell's text as shown: a callback text is asked of the parent now.
std::wstring UiListViewCellText(HWND hWnd, int32_t row, int32_t column);
// The rows of a tree as shown, top to bottom (the expanded ones' children).
std::vector<STreeNode*> UiTreeVisibleNodes(HWND hWnd);
int32_t UiTreeDepth(const STreeNode* pNode);

// What a change touched, for a backend's model.
enum class EItemsChange {
    Inserted,   // rows first .. first+count-1 (a tree: the node, under its parent)
    Removing,   // rows first .. first+count-1, or the node, about to go
    Removed,    // the rows or the node are gone
    Reset,      // everything (a list's delete-all)
    Changed,    // rows first .. first+count-1, or the node: texts, image, state
    Columns,    // the columns' texts, widths or formats
    Scrolled,   // the first row shown
    Reordered,  // a tree node's children (hParent) were sorted
    Style,      // extended styles or image lists
};

struct SItemsChange {
    EItemsChange kind = EItemsChange::Changed;
    int32_t first = 0;
    int32_t count = 0;
    HTREEITEM hItem = nullptr;
    HTREEITEM hParent = nullptr;
};

// The layer's private message of a person's scrolling in a backend's view:
// wParam the first row (a tree: its visible row) now shown.
constexpr UINT kUiItemViewScrolledMessage = 0x03F1;
