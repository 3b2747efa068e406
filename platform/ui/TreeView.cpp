// The tree view: nodes, expansion, selection and the notifications a
// person's input gives, with the begin-drag of a node.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Input.h"
#include "platform/ui/Surface.h"
#include "platform/ui/ItemViewCommon.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

// Named, as the layer's files build as one unit beside the list view's.
namespace tree_view {
namespace {

// How far a pressed pointer moves before it drags (the system's 4 pixels).
constexpr int32_t kDragDistance = 4;
// InsertItem answers null once the tree holds this many nodes, so the count always fits the
// int32_t row arithmetic used for painting and scrolling.
constexpr size_t kMaximumNodes = 1000000;

using item_view::PointOf;
using item_view::Style;

// Callers fetch the state again after each notification they must survive, because the parent's
// handler can destroy the window or delete nodes while it runs. The answer is tested for null for
// the same reason.
STreeViewState* StateOf(HWND hWnd)
{
    return window_table::ControlState<STreeViewState>(hWnd);
}

// Reports a change of the items through the shared item view code. This is separate from
// NotifyTree, which asks or informs the parent window.
void Tell(HWND hWnd, EItemsChange kind, HTREEITEM hItem = nullptr, HTREEITEM hParent = nullptr)
{
    SItemsChange change;
    change.kind = kind;
    change.hItem = hItem;
    change.hParent = hParent;
    item_view::Tell(hWnd, change);
}

// A handle is looked up in the map and not cast to a pointer, so a handle whose node has been
// deleted gives null instead of a dangling node. The invisible root is not in the map, so it is
// never found here.
STreeNode* Find(STreeViewState& state, HTREEITEM hItem)
{
    const auto it = state.nodes.find(hItem);
    return it != state.nodes.end() ? it->second : nullptr;
}

// TVI_ROOT and null are the invisible root.
STreeNode* ParentNode(STreeViewState& state, HTREEITEM hParent)
{
    return hParent == nullptr || hParent == TVI_ROOT ? &state.root : Find(state, hParent);
}

// A linear scan of the siblings. The node must have a parent, so the invisible root may not be
// passed; callers get their node from Find, which cannot return the root.
size_t IndexInParent(const STreeNode& node)
{
    const auto& siblings = node.pParent->children;
    for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == &node)
            return i;
    return siblings.size();
}

// Counts the steps up to the invisible root, starting at -1 so that the root itself does not
// count. A top-level node takes one step and gives 0, its child gives 1; the root and null both
// give -1.
int32_t Depth(const STreeNode* pNode)
{
    int32_t depth = -1;
    for (; pNode != nullptr && pNode->pParent != nullptr; pNode = pNode->pParent)
        ++depth;
    return depth;
}

// Walks parents before their children, in the order of the rows on screen, and goes below a node
// only when it is expanded. An expanded node inside a collapsed one is therefore left out together
// with its parent's other children.
void CollectVisible(const STreeNode& node, std::vector<STreeNode*>& out)
{
    for (const auto& pChild : node.children) {
        out.push_back(pChild.get());
        if ((pChild->state & TVIS_EXPANDED) != 0)
            CollectVisible(*pChild, out);
    }
}

// The list is built anew on each call and its index is the row number, with row 0 the first
// top-level node whatever the scroll position. The pointers are borrowed from the tree and hold
// only until a node is deleted.
std::vector<STreeNode*> Visible(STreeViewState& state)
{
    std::vector<STreeNode*> out;
    CollectVisible(state.root, out);
    return out;
}

// Gives -1 for a node under a collapsed ancestor, and for null. A node that is merely scrolled out
// of the window still has its row.
int32_t VisibleIndex(STreeViewState& state, const STreeNode* pNode)
{
    const std::vector<STreeNode*> visible = Visible(state);
    const auto it = std::find(visible.begin(), visible.end(), pNode);
    return it != visible.end() ? static_cast<int32_t>(it - visible.begin()) : -1;
}

// Counts whole rows only, so a row cut off at the bottom is not included. The minimum of 1 keeps
// the scroll arithmetic sensible in a window lower than one row.
int32_t RowsPerPage(HWND hWnd)
{
    RECT client;
    GetClientRect(hWnd, &client);
    return std::max<int32_t>(1, client.bottom / kTreeViewRowHeight);
}

// Keeps the last page full where there are enough rows: with 10 rows and 4 to a page, top can be
// at most 6. With fewer rows than a page it becomes 0. It has to run after any change that can
// shorten the list of rows, such as a collapse or a deletion.
void ClampTop(HWND hWnd, STreeViewState& state)
{
    const int32_t count = static_cast<int32_t>(Visible(state).size());
    state.top = std::clamp(state.top, 0, std::max<int32_t>(0, count - RowsPerPage(hWnd)));
}

void ScrollTo(HWND hWnd, STreeViewState& state, int32_t top)
{
    item_view::ScrollTo(hWnd, state, top, &ClampTop);
}

// Measures in a temporary memory DC with the same stock font that Paint selects, so the label's
// hit area and its painted background agree. The old font goes back before the DC is deleted,
// since a DC should not be deleted with a foreign object selected.
int32_t TextWidth(const std::wstring& text)
{
    const HDC hDC = CreateCompatibleDC(nullptr);
    const HGDIOBJ hOld = SelectObject(hDC, GetStockObject(DEFAULT_GUI_FONT));
    SIZE size;
    GetTextExtentPoint32(hDC, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(hDC, hOld);
    DeleteDC(hDC);
    return size.cx;
}

// A width of 0 means that no icon column is laid out, and Paint then draws no images.
int32_t IconWidth(const STreeViewState& state)
{
    int cx = 0;
    int cy = 0;
    return ImageList_GetIconSize(state.hImages, &cx, &cy) ? cx : 0;
}

// Where a node's parts lie in its row.
struct SNodeLayout {
    // In client coordinates, so it is negative for a row scrolled off above the window.
    int32_t top = 0;
    int32_t itemLeft = 0;  // the icon's left (the label's without images)
    int32_t labelLeft = 0;
    int32_t labelRight = 0;
};

// Hit testing, painting and TVM_GETITEMRECT all take their geometry from here, so a change of the
// spacing stays consistent between them. The caller passes the node's row, as finding it would
// mean building the visible list again.
SNodeLayout LayoutOf(HWND hWnd, STreeViewState& state, const STreeNode& node, int32_t visibleIndex)
{
    SNodeLayout layout;
    layout.top = (visibleIndex - state.top) * kTreeViewRowHeight;
    // With lines at the root even top-level nodes leave one indent on their left, which is where
    // their button goes. At depth 2 the item then starts at three indents, without the style at
    // two.
    const int32_t origin = (Style(hWnd) & TVS_LINESATROOT) != 0 ? kTreeViewIndent : 0;
    layout.itemLeft = origin + Depth(&node) * kTreeViewIndent;
    const int32_t icon = IconWidth(state);
    // A 16-pixel icon puts the label 18 pixels right of the item's left edge; without icons the
    // label starts at that edge itself.
    layout.labelLeft = layout.itemLeft + (icon > 0 ? icon + 2 : 0);
    // The 4 extra pixels are the label's padding: Paint moves the text 2 pixels in from the left,
    // which leaves 2 on the right.
    layout.labelRight = layout.labelLeft + TextWidth(node.text) + 4;
    return layout;
}

// Fills the flags and the handle in pInfo and also returns the node. A point outside the client
// area is answered before any row is looked at, and can carry two flags, such as above and to the
// left.
STreeNode* HitTest(HWND hWnd, STreeViewState& state, TVHITTESTINFO* pInfo)
{
    RECT client;
    GetClientRect(hWnd, &client);
    const POINT pt = pInfo->pt;
    pInfo->hItem = nullptr;
    pInfo->flags = 0;
    if (pt.y < 0)
        pInfo->flags |= TVHT_ABOVE;
    if (pt.y >= client.bottom)
        pInfo->flags |= TVHT_BELOW;
    if (pt.x < 0)
        pInfo->flags |= TVHT_TOLEFT;
    if (pt.x >= client.right)
        pInfo->flags |= TVHT_TORIGHT;
    if (pInfo->flags != 0)
        return nullptr;
    const std::vector<STreeNode*> visible = Visible(state);
    // Division truncates, but pt.y cannot be negative here, so each row covers exactly its own
    // height.
    const int32_t row = state.top + pt.y / kTreeViewRowHeight;
    if (row < 0 || static_cast<size_t>(row) >= visible.size()) {
        pInfo->flags = TVHT_NOWHERE;
        return nullptr;
    }
    STreeNode* pNode = visible[static_cast<size_t>(row)];
    const SNodeLayout layout = LayoutOf(hWnd, state, *pNode, row);
    // Only the one indent directly left of the item counts as the button, and only if the node has
    // children and the view has the buttons style. Further left, or without these, the point is on
    // the indent. A top-level node without the lines-at-root style starts at 0 and so has no
    // button area.
    if (pt.x < layout.itemLeft)
        pInfo->flags = pt.x >= layout.itemLeft - kTreeViewIndent && !pNode->children.empty() &&
                               (Style(hWnd) & TVS_HASBUTTONS) != 0
                           ? TVHT_ONITEMBUTTON
                           : TVHT_ONITEMINDENT;
    else if (pt.x < layout.labelLeft)
        pInfo->flags = TVHT_ONITEMICON;
    else if (pt.x < layout.labelRight)
        pInfo->flags = TVHT_ONITEMLABEL;
    else
        pInfo->flags = TVHT_ONITEMRIGHT;
    pInfo->hItem = pNode->hItem;
    return pNode;
}

// The item is cleared first, so a null node leaves an empty item with a null handle, which is how
// a missing old or new side is reported. The text is not passed, and the mask says so by leaving
// out TVIF_TEXT.
void FillItem(const STreeNode* pNode, TVITEM* pItem)
{
    *pItem = TVITEM();
    if (pNode == nullptr)
        return;
    pItem->mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    pItem->hItem = pNode->hItem;
    pItem->state = pNode->state;
    pItem->stateMask = 0xFFFF;
    pItem->lParam = pNode->data;
    pItem->iImage = pNode->image;
    pItem->iSelectedImage = pNode->selectedImage;
}

// Returns the parent's answer. Select and Expand take a nonzero answer as a refusal when asking
// before a change, and ignore it when reporting afterwards.
LRESULT NotifyTree(HWND hWnd, UINT uCode, UINT action, const STreeNode* pOld, const STreeNode* pNew, POINT pt = POINT())
{
    NMTREEVIEW info;
    info.action = action;
    FillItem(pOld, &info.itemOld);
    FillItem(pNew, &info.itemNew);
    info.ptDrag = pt;
    return NotifyParent(hWnd, uCode, &info.hdr);
}

// Declared ahead because Select opens the ancestors of the new caret, while Expand moves the caret
// when a collapse hides it.
bool Expand(HWND hWnd, HTREEITEM hItem, UINT code, bool bByPerson);

// Moves the caret; the parent hears of it first and may refuse.
bool Select(HWND hWnd, HTREEITEM hNew, UINT action)
{
    STreeViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return false;
    STreeNode* pNew = Find(*pState, hNew);
    if (hNew != nullptr && pNew == nullptr)
        return false;
    // Selecting the present caret succeeds without a notification, and so does clearing a
    // selection that is already empty.
    if (pState->hSelected == hNew)
        return true;
    STreeNode* pOld = Find(*pState, pState->hSelected);
    if (NotifyTree(hWnd, TVN_SELCHANGINGW, action, pOld, pNew) != 0)
        return false;
    // The handler just called may have destroyed the window, deleted either node or moved the
    // caret itself, so everything found before the call is looked up again.
    pState = StateOf(hWnd);
    if (pState == nullptr)
        return false;
    pOld = Find(*pState, pState->hSelected);
    pNew = Find(*pState, hNew);
    if (hNew != nullptr && pNew == nullptr)
        return false;
    // The selected flag and hSelected describe the same thing and have to change together: the old
    // node loses its flag before the new one gets it, so that one node at most is drawn as the
    // caret.
    if (pOld != nullptr) {
        pOld->state &= ~TVIS_SELECTED;
        Tell(hWnd, EItemsChange::Changed, pOld->hItem);
    }
    pState->hSelected = hNew;
    if (pNew != nullptr) {
        pNew->state |= TVIS_SELECTED;
        // The caret is never hidden under a collapsed parent.
        std::vector<HTREEITEM> ancestors;
        // The loop stops below the invisible root, which has no parent and cannot be expanded.
        // Handles are kept instead of pointers because each expansion can run the parent's code.
        for (STreeNode* pUp = pNew->pParent; pUp != nullptr && pUp->pParent != nullptr; pUp = pUp->pParent)
            ancestors.push_back(pUp->hItem);
        // Opens from the outermost ancestor inwards. These count as the program's expansions, so a
        // node that has been expanded once before opens without a notification.
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
            Expand(hWnd, *it, TVE_EXPAND, false);
        Tell(hWnd, EItemsChange::Changed, hNew);
        SendMessage(hWnd, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(hNew));
    }
    // The expansions and the scroll may have run the parent's handlers. If the window is gone the
    // caret had still moved, so the answer is true, but nobody is left to notify.
    pState = StateOf(hWnd);
    if (pState == nullptr)
        return true;
    STreeNode copyOld;
    if (pOld != nullptr && Find(*pState, pOld->hItem) == pOld) {
        copyOld.hItem = pOld->hItem;
        copyOld.state = pOld->state;
        copyOld.data = pOld->data;
        copyOld.image = pOld->image;
        copyOld.selectedImage = pOld->selectedImage;
    }
    // The new node is looked up once more, and if it has gone the parent receives an empty item.
    // The move is already done, so the answer to this notification is not used.
    NotifyTree(hWnd, TVN_SELCHANGEDW, action, copyOld.hItem != nullptr ? &copyOld : nullptr, Find(*pState, hNew));
    return true;
}

// A node counts as inside itself, and every node in the tree is inside the invisible root.
// DeleteItem relies on both, to see whether the caret goes with a single node or with the whole
// tree.
bool IsInside(const STreeNode* pNode, const STreeNode* pAncestor)
{
    for (; pNode != nullptr; pNode = pNode->pParent)
        if (pNode == pAncestor)
            return true;
    return false;
}

// The program's expansions notify only the first time (until the node's
// "expanded once" state is cleared); a person's always.
bool Expand(HWND hWnd, HTREEITEM hItem, UINT code, bool bByPerson)
{
    STreeViewState* pState = StateOf(hWnd);
    STreeNode* pNode = pState != nullptr ? Find(*pState, hItem) : nullptr;
    if (pNode == nullptr)
        return false;
    const bool bExpanded = (pNode->state & TVIS_EXPANDED) != 0;
    // TVE_TOGGLE has both the collapse and the expand bit, so it serves as the mask too: a toggle
    // becomes the opposite of the present state, and any other code is reduced to those two bits.
    // Flags outside them have no effect here.
    const UINT action = (code & TVE_TOGGLE) == TVE_TOGGLE ? (bExpanded ? TVE_COLLAPSE : TVE_EXPAND) : (code & TVE_TOGGLE);
    if (action != TVE_EXPAND && action != TVE_COLLAPSE)
        return false;
    // A node already in the wanted state counts as success, with no notification and no change.
    if ((action == TVE_EXPAND) == bExpanded)
        return true;
    if (pNode->children.empty())
        return false;
    // The expanded-once flag is set by a successful expansion and survives a collapse, so the
    // program's later calls are silent in both directions. TVM_SETITEMW can clear it, after which
    // the next such call notifies again.
    const bool bNotify = bByPerson || (pNode->state & TVIS_EXPANDEDONCE) == 0;
    if (bNotify && NotifyTree(hWnd, TVN_ITEMEXPANDINGW, action, nullptr, pNode) != 0)
        return false;
    // The node is found again by its handle, as the parent may have filled in or deleted nodes
    // while it was being asked.
    pState = StateOf(hWnd);
    pNode = pState != nullptr ? Find(*pState, hItem) : nullptr;
    if (pNode == nullptr)
        return false;
    if (action == TVE_EXPAND)
        pNode->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
    else
        pNode->state &= ~TVIS_EXPANDED;
    // A collapse can take away rows above or below the first one shown, so top may now lie past
    // the last full page.
    ClampTop(hWnd, *pState);
    Tell(hWnd, EItemsChange::Changed, hItem);
    if (bNotify)
        NotifyTree(hWnd, TVN_ITEMEXPANDEDW, action, nullptr, pNode);
    // A collapse that hides the caret takes it to the collapsed node.
    pState = StateOf(hWnd);
    if (action == TVE_COLLAPSE && pState != nullptr && Find(*pState, hItem) != nullptr) {
        // The collapsed node itself may hold the caret and keeps it; only a caret strictly below
        // it moves. The move goes through Select, so the parent is asked about it like any other
        // change of selection.
        STreeNode* pSelected = Find(*pState, pState->hSelected);
        if (pSelected != nullptr && pSelected != Find(*pState, hItem) && IsInside(pSelected, Find(*pState, hItem)))
            Select(hWnd, hItem, TVC_UNKNOWN);
    }
    return true;
}

// Builds the node completely before linking it into the tree. The answer is null, with nothing
// changed, for a null structure, a full tree or a parent that is not found.
HTREEITEM InsertItem(HWND hWnd, STreeViewState& state, const TVINSERTSTRUCT* pInsert)
{
    if (pInsert == nullptr || state.nodes.size() >= kMaximumNodes)
        return nullptr;
    STreeNode* pParent = ParentNode(state, pInsert->hParent);
    if (pParent == nullptr)
        return nullptr;
    auto pNode = std::make_unique<STreeNode>();
    const TVITEM& item = pInsert->item;
    // A callback marker is not real text and must not be read as a string; such a node starts with
    // an empty label.
    if ((item.mask & TVIF_TEXT) != 0 && item.pszText != nullptr && item.pszText != LPSTR_TEXTCALLBACKW)
        pNode->text = item.pszText;
    if ((item.mask & TVIF_IMAGE) != 0)
        pNode->image = item.iImage;
    if ((item.mask & TVIF_SELECTEDIMAGE) != 0)
        pNode->selectedImage = item.iSelectedImage;
    if ((item.mask & TVIF_PARAM) != 0)
        pNode->data = item.lParam;
    // The selected flag is not accepted here, because it would not match hSelected. The expanded
    // flag is, so children inserted later under this node show at once, without an expansion and
    // its notifications.
    if ((item.mask & TVIF_STATE) != 0)
        pNode->state = item.state & item.stateMask & (TVIS_BOLD | TVIS_EXPANDED | TVIS_CUT);
    size_t at = pParent->children.size();
    const HTREEITEM hAfter = pInsert->hInsertAfter;
    if (hAfter == TVI_FIRST) {
        at = 0;
    } else if (hAfter == TVI_SORT) {
        // After the last sibling that does not sort after it.
        at = 0;
        // Assumes the siblings are already in order. Between "apple" and "Pear", a new "Banana"
        // passes the first and stops at the second, giving position 1. A text equal to an existing
        // one goes after it.
        while (at < pParent->children.size() && CompareTextIgnoringCase(pParent->children[at]->text, pNode->text) <= 0)
            ++at;
    } else if (hAfter != TVI_LAST && hAfter != nullptr) {
        // A handle that is unknown or belongs to another parent is ignored, and the node stays at
        // the end.
        STreeNode* pAfter = Find(state, hAfter);
        if (pAfter != nullptr && pAfter->pParent == pParent)
            at = IndexInParent(*pAfter) + 1;
    }
    // The counter only goes up here, so the handle of a deleted node is not given to a new one and
    // a stale handle fails in Find.
    pNode->hItem = reinterpret_cast<HTREEITEM>(state.nextHandle++);
    pNode->pParent = pParent;
    // Copied out because pNode is empty once it has been moved into the parent's children.
    const HTREEITEM hItem = pNode->hItem;
    // The map holds a plain pointer while the parent's child list owns the node. Moving the owner,
    // or shifting it among its siblings, leaves the node at the same address, so the map stays
    // valid.
    state.nodes[hItem] = pNode.get();
    pParent->children.insert(pParent->children.begin() + static_cast<ptrdiff_t>(at), std::move(pNode));
    Tell(hWnd, EItemsChange::Inserted, hItem, pParent->hItem);
    return hItem;
}

// Children come before their parent and the starting node comes last: for A with children B and C
// the order is B, C, A. DeleteItem uses this to drop the invisible root with a single pop_back.
void CollectSubtree(STreeNode& node, std::vector<STreeNode*>& out)
{
    for (const auto& pChild : node.children)
        CollectSubtree(*pChild, out);
    out.push_back(&node);
}

// Works in stages: move the caret out, notify the parent for each node that goes, announce the
// removal, then drop the map entries and finally the nodes. The parent's code can run in the first
// two, so the state and the node are looked up again after them. Null and TVI_ROOT delete
// everything.
LRESULT DeleteItem(HWND hWnd, HTREEITEM hItem)
{
    STreeViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return 0;
    const bool bAll = hItem == nullptr || hItem == TVI_ROOT;
    STreeNode* pNode = bAll ? &pState->root : Find(*pState, hItem);
    if (pNode == nullptr)
        return 0;
    // The caret leaves the nodes that go: to the next sibling, else the
    // previous one, else the parent.
    STreeNode* pSelected = Find(*pState, pState->hSelected);
    if (pSelected != nullptr && IsInside(pSelected, pNode)) {
        HTREEITEM hNext = nullptr;
        if (!bAll) {
            // With siblings A, B and C, deleting B moves the caret to C and deleting C moves it to
            // B. Deleting an only child moves it to the parent; for a top-level node that is the
            // invisible root's own handle.
            const size_t at = IndexInParent(*pNode);
            const auto& siblings = pNode->pParent->children;
            if (at + 1 < siblings.size())
                hNext = siblings[at + 1]->hItem;
            else if (at > 0)
                hNext = siblings[at - 1]->hItem;
            else
                hNext = pNode->pParent->hItem;
        }
        Select(hWnd, hNext, TVC_UNKNOWN);
        pState = StateOf(hWnd);
        pNode = pState == nullptr ? nullptr : bAll ? &pState->root : Find(*pState, hItem);
        // The parent's handler already deleted the node or destroyed the window, so the work
        // counts as done.
        if (pNode == nullptr)
            return 1;
        if (Find(*pState, pState->hSelected) != nullptr && IsInside(Find(*pState, pState->hSelected), pNode))
            pState->hSelected = nullptr;  // the parent refused the move
    }
    std::vector<STreeNode*> going;
    CollectSubtree(*pNode, going);
    if (bAll)
        going.pop_back();  // the invisible root stays
    // The nodes are remembered by handle for the notifications, since a handler may delete some of
    // them before their turn; those are then skipped.
    std::vector<HTREEITEM> handles;
    for (STreeNode* pGoing : going)
        handles.push_back(pGoing->hItem);
    for (const HTREEITEM hGoing : handles) {
        pState = StateOf(hWnd);
        STreeNode* pGoing = pState != nullptr ? Find(*pState, hGoing) : nullptr;
        if (pGoing == nullptr)
            continue;
        NMTREEVIEW info;
        // Only the old side is filled: it carries the handle and the program's own data, which
        // lets the parent release what it attached to the node.
        FillItem(pGoing, &info.itemOld);
        NotifyParent(hWnd, TVN_DELETEITEMW, &info.hdr);
    }
    pState = StateOf(hWnd);
    pNode = pState == nullptr ? nullptr : bAll ? &pState->root : Find(*pState, hItem);
    if (pNode == nullptr)
        return 1;
    // Collected again because the handlers may have added or removed nodes in this subtree. From
    // here on the list is used without asking the parent again.
    going.clear();
    CollectSubtree(*pNode, going);
    if (bAll)
        going.pop_back();
    if (bAll) {
        Tell(hWnd, EItemsChange::Reset);
    } else {
        // Sent while the node is still in the tree and in the map, so it can still be looked up by
        // its handle; Removed follows once it is gone.
        Tell(hWnd, EItemsChange::Removing, hItem, pNode->pParent->hItem);
    }
    // The map entries go before the owners do. The other way round, the map would hold pointers to
    // destroyed nodes, and the handles read here would come from freed memory.
    for (STreeNode* pGoing : going) {
        pState->nodes.erase(pGoing->hItem);
        if (pState->hSelected == pGoing->hItem)
            pState->hSelected = nullptr;
    }
    // Read now, because erasing the node from its siblings destroys it, and pNode may not be used
    // after that.
    const HTREEITEM hParent = pNode->pParent != nullptr ? pNode->pParent->hItem : nullptr;
    if (bAll) {
        pState->root.children.clear();
        pState->top = 0;
        Tell(hWnd, EItemsChange::Reset);
    } else {
        auto& siblings = pNode->pParent->children;
        // Erasing the owner destroys the node with its whole subtree, as each node owns its
        // children. The top row is clamped afterwards, when the list of rows has its new length.
        siblings.erase(siblings.begin() + static_cast<ptrdiff_t>(IndexInParent(*pNode)));
        ClampTop(hWnd, *pState);
        Tell(hWnd, EItemsChange::Removed, hItem, hParent);
    }
    return 1;
}

// Answers from the tree as it stands and changes nothing. A null answer means that there is no
// such node, or that the code is not one handled here.
HTREEITEM GetNextItem(STreeViewState& state, UINT code, HTREEITEM hItem)
{
    STreeNode* pNode = Find(state, hItem);
    switch (code) {
    case TVGN_ROOT:
        return state.root.children.empty() ? nullptr : state.root.children.front()->hItem;
    case TVGN_CARET:
        return state.hSelected;
    case TVGN_CHILD: {
        // Null or TVI_ROOT asks for the first top-level node; an unknown handle gives null instead
        // of falling back to the root.
        const STreeNode* pParent = hItem == nullptr || hItem == TVI_ROOT ? &state.root : pNode;
        return pParent != nullptr && !pParent->children.empty() ? pParent->children.front()->hItem : nullptr;
    }
    case TVGN_PARENT:
        return pNode != nullptr && pNode->pParent != nullptr ? pNode->pParent->hItem : nullptr;
    case TVGN_NEXT:
    case TVGN_PREVIOUS: {
        if (pNode == nullptr)
            return nullptr;
        const size_t at = IndexInParent(*pNode);
        const auto& siblings = pNode->pParent->children;
        if (code == TVGN_NEXT)
            return at + 1 < siblings.size() ? siblings[at + 1]->hItem : nullptr;
        return at > 0 ? siblings[at - 1]->hItem : nullptr;
    }
    case TVGN_FIRSTVISIBLE:
    // The last visible node is the last row of the whole expanded tree, even when it lies below
    // the window. The first visible one does follow the scroll position, clamped to the rows there
    // are.
    case TVGN_LASTVISIBLE: {
        const std::vector<STreeNode*> visible = Visible(state);
        if (visible.empty())
            return nullptr;
        if (code == TVGN_LASTVISIBLE)
            return visible.back()->hItem;
        return visible[static_cast<size_t>(std::clamp<int32_t>(state.top, 0, static_cast<int32_t>(visible.size()) - 1))]->hItem;
    }
    // Visible here means not hidden by a collapsed ancestor; the scroll position plays no part.
    // The arrow keys use these codes, so they step from a node into its open children and out
    // again.
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
        const std::vector<STreeNode*> visible = Visible(state);
        const auto it = std::find(visible.begin(), visible.end(), pNode);
        if (pNode == nullptr || it == visible.end())
            return nullptr;
        if (code == TVGN_NEXTVISIBLE)
            return it + 1 != visible.end() ? (*(it + 1))->hItem : nullptr;
        return it != visible.begin() ? (*(it - 1))->hItem : nullptr;
    }
    default:
        return nullptr;
    }
}

// Opens the ancestors from the outside in, then scrolls as little as possible. Expanding can
// notify the parent, so the node is looked up again before its row is worked out.
LRESULT EnsureVisible(HWND hWnd, HTREEITEM hItem)
{
    STreeViewState* pState = StateOf(hWnd);
    STreeNode* pNode = pState != nullptr ? Find(*pState, hItem) : nullptr;
    if (pNode == nullptr)
        return 0;
    std::vector<HTREEITEM> ancestors;
    for (STreeNode* pUp = pNode->pParent; pUp != nullptr && pUp->pParent != nullptr; pUp = pUp->pParent)
        ancestors.push_back(pUp->hItem);
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        Expand(hWnd, *it, TVE_EXPAND, false);
    pState = StateOf(hWnd);
    pNode = pState != nullptr ? Find(*pState, hItem) : nullptr;
    if (pNode == nullptr)
        return 0;
    const int32_t row = VisibleIndex(*pState, pNode);
    const int32_t page = RowsPerPage(hWnd);
    // A row above the window becomes the first row and a row below it becomes the last. With top 0
    // and 5 rows to a page, row 7 gives top 3, which shows rows 3 to 7; a row already on the page
    // does not scroll.
    if (row < pState->top)
        ScrollTo(hWnd, *pState, row);
    else if (row >= pState->top + page)
        ScrollTo(hWnd, *pState, row - page + 1);
    return 1;
}

void SortChildren(HWND hWnd, STreeViewState& state, HTREEITEM hParent, bool bRecurse, PFNTVCOMPARE pCompare,
                  LPARAM lParamSort)
{
    STreeNode* pParent = ParentNode(state, hParent);
    if (pParent == nullptr)
        return;
    // The list serves as a queue that grows while it is read, so the loop goes by index: an
    // iterator would not survive the push_back. Without recursion it keeps its one entry.
    std::vector<STreeNode*> parents{pParent};
    for (size_t i = 0; i < parents.size(); ++i) {
        auto& children = parents[i]->children;
        // Both sorts are stable, so children that compare equal keep their order. The program's
        // function gets the two nodes' data, not their handles, and a negative answer puts the
        // first one ahead.
        if (pCompare != nullptr)
            std::stable_sort(children.begin(), children.end(), [&](const auto& a, const auto& b) {
                return pCompare(a->data, b->data, lParamSort) < 0;
            });
        else
            std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
                return CompareTextIgnoringCase(a->text, b->text) < 0;
            });
        // Sent for each parent by itself, naming the parent, as a recursive sort reorders several
        // lists of children.
        Tell(hWnd, EItemsChange::Reordered, nullptr, parents[i]->hItem);
        if (bRecurse)
            for (const auto& pChild : children)
                parents.push_back(pChild.get());
    }
}

// Makes a new list holding the node's normal image alone, without its label. The tree keeps no
// reference to the list it returns.
HIMAGELIST CreateDragImage(STreeViewState& state, HTREEITEM hItem)
{
    STreeNode* pNode = Find(state, hItem);
    if (pNode == nullptr)
        return nullptr;
    int cx = 16;
    int cy = 16;
    ImageList_GetIconSize(state.hImages, &cx, &cy);
    const HIMAGELIST hDrag = ImageList_Create(cx, cy, ILC_COLOR32 | ILC_MASK, 1, 1);
    std::vector<uint32_t> pixels;
    // If the node's image cannot be read, all-zero pixels of the same size are added, so the list
    // still has its one image.
    if (!UiImageListPixels(state.hImages, pNode->image, &pixels, nullptr, nullptr, nullptr))
        pixels.assign(static_cast<size_t>(cx) * static_cast<size_t>(cy), 0);
    UiImageListAddPixels(hDrag, pixels.data());
    return hDrag;
}

// The parent hears of the key first, and its answer does not stop the handling below. The state is
// fetched only afterwards, because the handler may have destroyed the window.
void KeyDown(HWND hWnd, UINT uKey)
{
    NMTVKEYDOWN info;
    info.wVKey = static_cast<WORD>(uKey);
    NotifyParent(hWnd, TVN_KEYDOWN, &info.hdr);
    STreeViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return;
    const HTREEITEM hCaret = pState->hSelected;
    STreeNode* pCaret = Find(*pState, hCaret);
    switch (uKey) {
    case VK_DOWN:
    case VK_UP: {
        // Without a caret either arrow selects the first top-level node. At the first or last row
        // there is no neighbour, and the caret stays.
        const HTREEITEM hNext = pCaret == nullptr ? GetNextItem(*pState, TVGN_ROOT, nullptr)
                                                  : GetNextItem(*pState, uKey == VK_DOWN ? TVGN_NEXTVISIBLE : TVGN_PREVIOUSVISIBLE, hCaret);
        if (hNext != nullptr)
            Select(hWnd, hNext, TVC_BYKEYBOARD);
        break;
    }
    case VK_RIGHT:
        // The first press opens a closed node, the next one moves to its first child. On a node
        // without children the key does nothing.
        if (pCaret != nullptr && !pCaret->children.empty()) {
            if ((pCaret->state & TVIS_EXPANDED) == 0)
                Expand(hWnd, hCaret, TVE_EXPAND, true);
            else
                Select(hWnd, pCaret->children.front()->hItem, TVC_BYKEYBOARD);
        }
        break;
    case VK_LEFT:
        // The mirror of the right arrow: an expanded node is closed first, otherwise the caret
        // goes to the parent. The test for a grandparent stops at top-level nodes, whose parent is
        // the invisible root.
        if (pCaret != nullptr) {
            if ((pCaret->state & TVIS_EXPANDED) != 0)
                Expand(hWnd, hCaret, TVE_COLLAPSE, true);
            else if (pCaret->pParent != nullptr && pCaret->pParent->pParent != nullptr)
                Select(hWnd, pCaret->pParent->hItem, TVC_BYKEYBOARD);
        }
        break;
    case VK_RETURN: {
        NMHDR header;
        NotifyParent(hWnd, NM_RETURN, &header);
        break;
    }
    default:
        break;
    }
}

// Only remembers what was pressed; the selection is made on release, so that a press can still
// turn into a drag.
void Press(HWND hWnd, STreeViewState& state, POINT client)
{
    if (GetFocus() != hWnd)
        SetFocus(hWnd);
    state.hPressed = nullptr;
    state.bDragSent = false;
    TVHITTESTINFO hit;
    hit.pt = client;
    STreeNode* pNode = HitTest(hWnd, state, &hit);
    if (pNode == nullptr)
        return;
    // The button acts at once. hPressed stays null, so the release does not select the node and a
    // movement does not drag it.
    if ((hit.flags & TVHT_ONITEMBUTTON) != 0) {
        Expand(hWnd, hit.hItem, TVE_TOGGLE, true);
        return;
    }
    // TVHT_ONITEM covers the icon and the label. A press on the indent or to the right of the
    // label arms neither a selection nor a drag.
    if ((hit.flags & TVHT_ONITEM) != 0) {
        state.hPressed = hit.hItem;
        state.pressedAt = client;
    }
}

// Turns a held press into at most one drag notification. It needs a pressed node, no drag sent
// since the press, and the left button still down.
void MovePressed(HWND hWnd, STreeViewState& state, POINT client, WPARAM keys)
{
    if (state.hPressed == nullptr || state.bDragSent || (keys & MK_LBUTTON) == 0)
        return;
    // One axis is enough, and the distance must be exceeded: a move of 4 by 4 pixels is still a
    // click, 5 by 0 is a drag.
    if (std::abs(client.x - state.pressedAt.x) <= kDragDistance && std::abs(client.y - state.pressedAt.y) <= kDragDistance)
        return;
    const HTREEITEM hDragged = state.hPressed;
    // Cleared before the parent is told, so the release that ends the drag does not select the
    // node as well. This also happens when the style forbids dragging, so there too a long move
    // cancels the click.
    state.hPressed = nullptr;
    state.bDragSent = true;
    if ((Style(hWnd) & TVS_DISABLEDRAGDROP) != 0)
        return;
    // Passes the point where the button went down, not the present one, so the position lies on
    // the node that is dragged.
    NotifyTree(hWnd, TVN_BEGINDRAGW, TVC_BYMOUSE, nullptr, Find(state, hDragged), state.pressedAt);
}

constexpr COLORREF kTreeBackground = RGB(255, 255, 255);
constexpr COLORREF kTreeSelection = RGB(48, 140, 198);
constexpr COLORREF kTreeButton = RGB(128, 128, 128);

void FillTreeColour(HDC hDC, const RECT& rect, COLORREF colour)
{
    const HBRUSH hBrush = CreateSolidBrush(colour);
    FillRect(hDC, &rect, hBrush);
    DeleteObject(hBrush);
}

// The nodes shown, drawn by the layer on the view's own surface: the
// headless grab shows them (a toolkit's view draws its own).
void Paint(HWND hWnd)
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(hWnd, &paint);
    STreeViewState* pState = StateOf(hWnd);
    // EndPaint is called on this path too, since each BeginPaint has to be matched by one.
    if (hDC == nullptr || pState == nullptr) {
        EndPaint(hWnd, &paint);
        return;
    }
    RECT client;
    GetClientRect(hWnd, &client);
    FillTreeColour(hDC, client, kTreeBackground);
    const HGDIOBJ hOldFont = SelectObject(hDC, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(hDC, TRANSPARENT);
    const std::vector<STreeNode*> visible = Visible(*pState);
    // One row more than the page, to draw the row that the bottom edge cuts through.
    const int32_t last = std::min<int32_t>(static_cast<int32_t>(visible.size()), pState->top + RowsPerPage(hWnd) + 1);
    const bool bButtons = (Style(hWnd) & TVS_HASBUTTONS) != 0;
    for (int32_t row = std::max(pState->top, 0); row < last; ++row) {
        const STreeNode& node = *visible[static_cast<size_t>(row)];
        const SNodeLayout layout = LayoutOf(hWnd, *pState, node, row);
        const int32_t middle = layout.top + kTreeViewRowHeight / 2;
        // A node without a full indent on its left, such as a top-level one without lines at the
        // root, has no room for a button.
        if (bButtons && !node.children.empty() && layout.itemLeft >= kTreeViewIndent) {
            const HBRUSH hFrame = CreateSolidBrush(kTreeButton);
            // A 9 by 9 box with its centre in the middle of the indent: the centre is at x + 4.
            // The horizontal bar is 5 pixels wide, and a closed node gets a vertical one of the
            // same length to turn the minus into a plus.
            const int32_t x = layout.itemLeft - kTreeViewIndent / 2 - 4;
            const RECT box{x, middle - 4, x + 9, middle + 5};
            FrameRect(hDC, &box, hFrame);
            FillTreeColour(hDC, RECT{x + 2, middle, x + 7, middle + 1}, kTreeButton);
            if ((node.state & TVIS_EXPANDED) == 0)
                FillTreeColour(hDC, RECT{x + 4, middle - 2, x + 5, middle + 3}, kTreeButton);
            DeleteObject(hFrame);
        }
        if (IconWidth(*pState) > 0) {
            const int image = (node.state & TVIS_SELECTED) != 0 ? node.selectedImage : node.image;
            ImageList_Draw(pState->hImages, image, hDC, layout.itemLeft, layout.top + 1, ILD_NORMAL);
        }
        // The caret and a drop target look the same here; only the caret switches to the selected
        // image above.
        const bool bSelected = (node.state & (TVIS_SELECTED | TVIS_DROPHILITED)) != 0;
        RECT label{layout.labelLeft, layout.top, layout.labelRight, layout.top + kTreeViewRowHeight};
        if (bSelected)
            FillTreeColour(hDC, label, kTreeSelection);
        SetTextColor(hDC, bSelected ? RGB(255, 255, 255) : RGB(0, 0, 0));
        // Moved in after the background is filled, so the highlight covers the full label while
        // the text keeps its distance from the edge.
        label.left += 2;
        DrawText(hDC, node.text.c_str(), -1, &label, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    SelectObject(hDC, hOldFont);
    EndPaint(hWnd, &paint);
}

LRESULT TreeViewProcedure(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    STreeViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return 0;
    STreeViewState& state = *pState;
    // Read for all messages, but a handle only for those that carry one in lParam; the other cases
    // read lParam as their own type.
    const HTREEITEM hItem = reinterpret_cast<HTREEITEM>(lParam);
    switch (uMsg) {
    case TVM_INSERTITEMW:
        return reinterpret_cast<LRESULT>(InsertItem(hWnd, state, reinterpret_cast<const TVINSERTSTRUCT*>(lParam)));
    case TVM_DELETEITEM:
        return DeleteItem(hWnd, hItem);
    case TVM_EXPAND:
        return Expand(hWnd, hItem, static_cast<UINT>(wParam), false) ? 1 : 0;
    case TVM_GETNEXTITEM:
        return reinterpret_cast<LRESULT>(GetNextItem(state, static_cast<UINT>(wParam), hItem));
    case TVM_SELECTITEM:
        if (wParam == TVGN_CARET)
            return Select(hWnd, hItem, TVC_UNKNOWN) ? 1 : 0;
        if (wParam == TVGN_FIRSTVISIBLE) {
            if (EnsureVisible(hWnd, hItem) == 0)
                return 0;
            ScrollTo(hWnd, *StateOf(hWnd), VisibleIndex(*StateOf(hWnd), Find(*StateOf(hWnd), hItem)));
            return 1;
        }
        if (wParam == TVGN_DROPHILITE) {
            // Clears the mark everywhere but on the new target, so one node at most carries it. A
            // null handle only clears, which ends the highlighting. A target already marked is
            // reported as changed once more.
            for (auto& entry : state.nodes)
                if ((entry.second->state & TVIS_DROPHILITED) != 0 && entry.first != hItem) {
                    entry.second->state &= ~TVIS_DROPHILITED;
                    Tell(hWnd, EItemsChange::Changed, entry.first);
                }
            if (STreeNode* pNode = Find(state, hItem)) {
                pNode->state |= TVIS_DROPHILITED;
                Tell(hWnd, EItemsChange::Changed, hItem);
            }
            return 1;
        }
        return 0;
    case TVM_GETITEMW: {
        auto* pItem = reinterpret_cast<TVITEM*>(lParam);
        STreeNode* pNode = pItem != nullptr ? Find(state, pItem->hItem) : nullptr;
        if (pNode == nullptr)
            return 0;
        // The caller's buffer is written only if it exists and has room; its size in characters
        // goes along to the copy.
        if ((pItem->mask & TVIF_TEXT) != 0 && pItem->pszText != nullptr && pItem->cchTextMax > 0)
            CopyTextOut(pNode->text, static_cast<WPARAM>(pItem->cchTextMax), reinterpret_cast<LPARAM>(pItem->pszText));
        if ((pItem->mask & TVIF_IMAGE) != 0)
            pItem->iImage = pNode->image;
        if ((pItem->mask & TVIF_SELECTEDIMAGE) != 0)
            pItem->iSelectedImage = pNode->selectedImage;
        if ((pItem->mask & TVIF_PARAM) != 0)
            pItem->lParam = pNode->data;
        if ((pItem->mask & TVIF_STATE) != 0)
            pItem->state = pNode->state & pItem->stateMask;
        if ((pItem->mask & TVIF_CHILDREN) != 0)
            pItem->cChildren = pNode->children.empty() ? 0 : 1;
        return 1;
    }
    case TVM_SETITEMW: {
        const auto* pItem = reinterpret_cast<const TVITEM*>(lParam);
        STreeNode* pNode = pItem != nullptr ? Find(state, pItem->hItem) : nullptr;
        if (pNode == nullptr)
            return 0;
        // Null and the callback marker both empty the label.
        if ((pItem->mask & TVIF_TEXT) != 0)
            pNode->text = pItem->pszText != nullptr && pItem->pszText != LPSTR_TEXTCALLBACKW ? pItem->pszText : L"";
        if ((pItem->mask & TVIF_IMAGE) != 0)
            pNode->image = pItem->iImage;
        if ((pItem->mask & TVIF_SELECTEDIMAGE) != 0)
            pNode->selectedImage = pItem->iSelectedImage;
        if ((pItem->mask & TVIF_PARAM) != 0)
            pNode->data = pItem->lParam;
        if ((pItem->mask & TVIF_STATE) != 0) {
            // Selection and expansion have their own messages.
            const UINT mask = pItem->stateMask & (TVIS_BOLD | TVIS_CUT | TVIS_EXPANDEDONCE);
            pNode->state = (pNode->state & ~mask) | (pItem->state & mask);
        }
        // Sent once, after all the fields asked for have been taken over.
        Tell(hWnd, EItemsChange::Changed, pItem->hItem);
        return 1;
    }
    case TVM_GETITEMSTATE: {
        const STreeNode* pNode = Find(state, reinterpret_cast<HTREEITEM>(wParam));
        return pNode != nullptr ? static_cast<LRESULT>(pNode->state & static_cast<UINT>(lParam)) : 0;
    }
    case TVM_GETCOUNT:
        return static_cast<LRESULT>(state.nodes.size());
    // Answers how many whole rows fit into the window, not how many nodes are expanded into view.
    case TVM_GETVISIBLECOUNT:
        return RowsPerPage(hWnd);
    case TVM_GETINDENT:
        return kTreeViewIndent;
    case TVM_GETITEMHEIGHT:
        return kTreeViewRowHeight;
    case TVM_SETIMAGELIST: {
        if (wParam != TVSIL_NORMAL)
            return 0;
        const HIMAGELIST hOld = state.hImages;
        // The old list goes back to the caller and is not destroyed here. The change of style is
        // reported because the icon width shifts the labels.
        state.hImages = reinterpret_cast<HIMAGELIST>(lParam);
        Tell(hWnd, EItemsChange::Style);
        return reinterpret_cast<LRESULT>(hOld);
    }
    case TVM_GETIMAGELIST:
        return wParam == TVSIL_NORMAL ? reinterpret_cast<LRESULT>(state.hImages) : 0;
    case TVM_HITTEST: {
        auto* pInfo = reinterpret_cast<TVHITTESTINFO*>(lParam);
        if (pInfo == nullptr)
            return 0;
        HitTest(hWnd, state, pInfo);
        return reinterpret_cast<LRESULT>(pInfo->hItem);
    }
    case TVM_GETITEMRECT: {
        auto* pRect = reinterpret_cast<RECT*>(lParam);
        if (pRect == nullptr)
            return 0;
        // The handle arrives in the first bytes of the rectangle that will hold the answer, so it
        // is copied out before the rectangle is written. memcpy avoids reading a RECT through a
        // pointer to another type.
        HTREEITEM hWanted;
        static_assert(sizeof(HTREEITEM) <= sizeof(RECT), "the handle comes in the rectangle");
        std::memcpy(&hWanted, static_cast<const void*>(pRect), sizeof(hWanted));
        STreeNode* pNode = Find(state, hWanted);
        // A node under a collapsed ancestor has no row and gets 0. One that is only scrolled away
        // gets a rectangle, possibly outside the client area. A nonzero wParam asks for the label
        // alone, zero for the full width of the row.
        const int32_t row = pNode != nullptr ? VisibleIndex(state, pNode) : -1;
        if (row < 0)
            return 0;
        const SNodeLayout layout = LayoutOf(hWnd, state, *pNode, row);
        RECT client;
        GetClientRect(hWnd, &client);
        *pRect = RECT{wParam != 0 ? layout.labelLeft : 0, layout.top, wParam != 0 ? layout.labelRight : client.right,
                      layout.top + kTreeViewRowHeight};
        return 1;
    }
    case TVM_ENSUREVISIBLE:
        return EnsureVisible(hWnd, hItem);
    case TVM_SORTCHILDRENCB: {
        const auto* pSort = reinterpret_cast<const TVSORTCB*>(lParam);
        if (pSort == nullptr || pSort->lpfnCompare == nullptr || ParentNode(state, pSort->hParent) == nullptr)
            return 0;
        SortChildren(hWnd, state, pSort->hParent, wParam != 0, pSort->lpfnCompare, pSort->lParam);
        return 1;
    }
    case TVM_SORTCHILDREN:
        if (ParentNode(state, hItem) == nullptr)
            return 0;
        SortChildren(hWnd, state, hItem, wParam != 0, nullptr, 0);
        return 1;
    case TVM_CREATEDRAGIMAGE:
        return reinterpret_cast<LRESULT>(CreateDragImage(state, hItem));
    case kUiItemViewScrolledMessage:
        // wParam is the wanted first row and is not trusted to be in range, so it is clamped
        // before the scroll is reported.
        state.top = static_cast<int32_t>(wParam);
        ClampTop(hWnd, state);
        Tell(hWnd, EItemsChange::Scrolled);
        return 0;
    case WM_LBUTTONDOWN:
        // Set by a plain press and cleared by a release or a double click. The release at the end
        // of a double click then finds it clear and sends no second NM_CLICK.
        state.bLeftPressed = true;
        Press(hWnd, state, PointOf(lParam));
        return 0;
    case WM_MOUSEMOVE:
        MovePressed(hWnd, state, PointOf(lParam), wParam);
        return 0;
    case WM_LBUTTONUP: {
        // A double click's release notifies nothing more.
        if (!state.bLeftPressed)
            return 0;
        state.bLeftPressed = false;
        // Taken over and cleared before any notification, so a handler that runs during Select
        // finds no press still pending.
        const HTREEITEM hPressed = state.hPressed;
        state.hPressed = nullptr;
        TVHITTESTINFO hit;
        hit.pt = PointOf(lParam);
        HitTest(hWnd, state, &hit);
        // The release has to be on the node that was pressed; sliding to another node within the
        // drag distance selects neither. NM_CLICK is sent in any case, also for a click on empty
        // space.
        if (hPressed != nullptr && hit.hItem == hPressed)
            Select(hWnd, hPressed, TVC_BYMOUSE);
        NMHDR header;
        NotifyParent(hWnd, NM_CLICK, &header);
        return 0;
    }
    case WM_LBUTTONDBLCLK: {
        state.bLeftPressed = false;
        state.hPressed = nullptr;
        TVHITTESTINFO hit;
        hit.pt = PointOf(lParam);
        HitTest(hWnd, state, &hit);
        // Selects before the parent hears of the double click, so its handler finds the clicked
        // node as the caret, unless the parent refused the change.
        if (hit.hItem != nullptr && (hit.flags & TVHT_ONITEM) != 0)
            Select(hWnd, hit.hItem, TVC_BYMOUSE);
        NMHDR header;
        // A zero answer lets the tree open or close the node.
        if (NotifyParent(hWnd, NM_DBLCLK, &header) == 0 && hit.hItem != nullptr && (hit.flags & TVHT_ONITEM) != 0)
            Expand(hWnd, hit.hItem, TVE_TOGGLE, true);
        return 0;
    }
    case WM_RBUTTONDOWN:
        return 0;
    case WM_RBUTTONUP: {
        NMHDR header;
        // A nonzero answer means that the parent dealt with the click, and the default handling is
        // left out.
        if (NotifyParent(hWnd, NM_RCLICK, &header) != 0)
            return 0;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    case WM_DESTROY:
        // The view shows nothing from here on.
        state.root.children.clear();
        // The map's pointers refer to the nodes just destroyed, so it is emptied with them before
        // the reset is reported.
        state.nodes.clear();
        state.hSelected = nullptr;
        state.top = 0;
        Tell(hWnd, EItemsChange::Reset);
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    default: {
        // Gives the shared item view code the three steps that differ for a tree. Messages that it
        // does not answer go to the default procedure.
        static constexpr item_view::SViewHooks<STreeViewState> kHooks{&ClampTop, &KeyDown, &Paint};
        LRESULT result;
        if (item_view::AnswerCommonMessage(hWnd, uMsg, wParam, lParam, state, kHooks, &result))
            return result;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    }
}

} // namespace
} // namespace tree_view

LRESULT TreeViewProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return tree_view::TreeViewProcedure(hWnd, uMsg, wParam, lParam);
}

// Checks the window's class before its state is read as a tree's, because the state is stored per
// window and other controls keep other types there. Null for a window that is not found or is of
// another class.
STreeViewState* UiFindTreeViewState(HWND hWnd)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr || !SameTextIgnoringCase(pRecord->className, WC_TREEVIEW))
        return nullptr;
    return tree_view::StateOf(hWnd);
}

STreeNode* UiTreeNode(HWND hWnd, HTREEITEM hItem)
{
    STreeViewState* pState = UiFindTreeViewState(hWnd);
    return pState != nullptr ? tree_view::Find(*pState, hItem) : nullptr;
}

// A window that is not a tree view gives an empty list, the same as a tree without nodes. The
// pointers belong to the tree and must not be kept across a change to it.
std::vector<STreeNode*> UiTreeVisibleNodes(HWND hWnd)
{
    STreeViewState* pState = UiFindTreeViewState(hWnd);
    return pState != nullptr ? tree_view::Visible(*pState) : std::vector<STreeNode*>();
}

// 0 for a top-level node and -1 for null, so a caller can multiply the depth of a real node by the
// indent directly.
int32_t UiTreeDepth(const STreeNode* pNode)
{
    return tree_view::Depth(pNode);
}
