// The report-style list view: columns, rows, selection and the
// notifications a person's input gives.
#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Input.h"
#include "platform/ui/Surface.h"
#include "platform/ui/ItemViewCommon.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

// Declared here because one registration at the end of the file binds both the list's and the
// tree's window procedure.
LRESULT TreeViewProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Named, as the layer's files build as one unit beside the list box's.
namespace list_view {
namespace {

// PressButton scrolls the chosen row into view and comes before the definition.
LRESULT EnsureVisible(HWND hWnd, SListViewState& state, intptr_t at);

// Rows take at most this many cells; more columns than that are refused.
constexpr size_t kMaximumColumns = 256;
// Texts handed out by LVM_GETSTRINGWIDTH's and the column sizing's measure.
constexpr int32_t kColumnTextPadding = 12;

using item_view::PointOf;
using item_view::Style;

bool IsSingleSelection(HWND hWnd)
{
    return (Style(hWnd) & LVS_SINGLESEL) != 0;
}

// Looked up afresh after calls that run the parent's code, since a notification may change the
// list or destroy the window; null then means stop.
SListViewState* StateOf(HWND hWnd)
{
    return window_table::ControlState<SListViewState>(hWnd);
}

void Tell(HWND hWnd, EItemsChange kind, int32_t first = 0, int32_t count = 0)
{
    SItemsChange change;
    change.kind = kind;
    change.first = first;
    change.count = count;
    item_view::Tell(hWnd, change);
}

bool ValidRow(const SListViewState& state, intptr_t row)
{
    return row >= 0 && static_cast<size_t>(row) < state.rows.size();
}

int32_t RowCount(const SListViewState& state)
{
    return static_cast<int32_t>(state.rows.size());
}

// Zero without a header, so rows start at y 0 and the tests for a point in the header fail by
// themselves for any y from 0 up.
int32_t HeaderHeight(HWND hWnd)
{
    return (Style(hWnd) & LVS_NOCOLUMNHEADER) != 0 ? 0 : kListViewHeaderHeight;
}

// Counts whole rows only. The result is at least 1, even when the client area is smaller than the
// header, so paging with the keys always moves and the scroll sums stay valid.
int32_t RowsPerPage(HWND hWnd)
{
    RECT client;
    GetClientRect(hWnd, &client);
    return std::max<int32_t>(1, (client.bottom - HeaderHeight(hWnd)) / kListViewRowHeight);
}

// The sum of the widths before the column; an index past the end gives the full width. With widths
// 50, 80 and 30, column 2 starts at 130 and index 3 gives 160, so ColumnLeft(i + 1) serves as the
// right edge of column i.
int32_t ColumnLeft(const SListViewState& state, int32_t column)
{
    int32_t left = 0;
    for (int32_t i = 0; i < column && static_cast<size_t>(i) < state.columns.size(); ++i)
        left += state.columns[static_cast<size_t>(i)].width;
    return left;
}

int32_t TotalWidth(const SListViewState& state)
{
    return ColumnLeft(state, static_cast<int32_t>(state.columns.size()));
}

int32_t SmallIconWidth(const SListViewState& state)
{
    int cx = 0;
    int cy = 0;
    return ImageList_GetIconSize(state.hImages[LVSIL_SMALL], &cx, &cy) ? cx : 0;
}

// Keeps the last page full where there are enough rows: with 10 rows and 4 to a page, top stays
// within 0 to 6. With fewer rows than a page it is 0.
void ClampTop(HWND hWnd, SListViewState& state)
{
    const int32_t last = std::max<int32_t>(0, RowCount(state) - RowsPerPage(hWnd));
    state.top = std::clamp(state.top, 0, last);
}

void ScrollTo(HWND hWnd, SListViewState& state, int32_t top)
{
    item_view::ScrollTo(hWnd, state, top, &ClampTop);
}

// Gives client coordinates, so a row scrolled off above gets a negative or header-covered top; the
// row is not checked here. Icon and label share the first column, with the label starting where
// the icon ends. Without a small image list the icon rectangle has no width and the label starts
// at 0.
RECT ItemRect(HWND hWnd, const SListViewState& state, int32_t row, int code)
{
    RECT rect;
    rect.top = HeaderHeight(hWnd) + (row - state.top) * kListViewRowHeight;
    rect.bottom = rect.top + kListViewRowHeight;
    const int32_t firstWidth = state.columns.empty() ? 0 : state.columns.front().width;
    const int32_t iconRight = SmallIconWidth(state) > 0 ? kListViewIconMargin + SmallIconWidth(state) : 0;
    switch (code) {
    case LVIR_ICON:
        rect.left = iconRight > 0 ? kListViewIconMargin : 0;
        rect.right = iconRight;
        break;
    case LVIR_LABEL:
        rect.left = iconRight;
        // A first column narrower than the icon would give a negative width; the label then ends
        // where it starts.
        rect.right = std::max(iconRight, firstWidth);
        break;
    case LVIR_SELECTBOUNDS:
        rect.left = 0;
        rect.right = (state.exStyle & LVS_EX_FULLROWSELECT) != 0 ? TotalWidth(state) : std::max(iconRight, firstWidth);
        break;
    default:
        rect.left = 0;
        rect.right = TotalWidth(state);
        break;
    }
    return rect;
}

// Where a client point lies: the row (or -1), its column, the flags.
int32_t HitTest(HWND hWnd, const SListViewState& state, LVHITTESTINFO* pInfo, bool bSubItems)
{
    RECT client;
    GetClientRect(hWnd, &client);
    const POINT pt = pInfo->pt;
    pInfo->flags = 0;
    pInfo->iItem = -1;
    pInfo->iSubItem = 0;
    // Outside the client area the flags can combine, such as above and to the left, and no row is
    // looked for. Inside it the answer starts as LVHT_NOWHERE and changes only once a row is
    // found.
    if (pt.y < 0)
        pInfo->flags |= LVHT_ABOVE;
    if (pt.y >= client.bottom)
        pInfo->flags |= LVHT_BELOW;
    if (pt.x < 0)
        pInfo->flags |= LVHT_TOLEFT;
    if (pt.x >= client.right)
        pInfo->flags |= LVHT_TORIGHT;
    if (pInfo->flags != 0)
        return -1;
    pInfo->flags = LVHT_NOWHERE;
    const int32_t y = pt.y - HeaderHeight(hWnd);
    // The header and the space right of the last column belong to no row. With no columns the
    // total width is 0, so no point hits a row.
    if (y < 0 || pt.x >= TotalWidth(state))
        return -1;
    const int32_t row = state.top + y / kListViewRowHeight;
    if (!ValidRow(state, row))
        return -1;
    int32_t column = 0;
    // Moves right while the point is at or past the next column's left edge. With widths 50 and
    // 80, x 49 is column 0 and x 50 is column 1.
    while (static_cast<size_t>(column + 1) < state.columns.size() && pt.x >= ColumnLeft(state, column + 1))
        ++column;
    // Without full-row selection only the first column holds the item.
    if (column > 0 && !bSubItems && (state.exStyle & LVS_EX_FULLROWSELECT) == 0)
        return -1;
    const RECT icon = ItemRect(hWnd, state, row, LVIR_ICON);
    pInfo->flags = column == 0 && pt.x < icon.right ? LVHT_ONITEMICON : LVHT_ONITEMLABEL;
    pInfo->iItem = row;
    pInfo->iSubItem = column;
    return row;
}

// Rows hold cells only as far as they were set, so a shorter row is normal and gives null unless
// bCreate lets it grow. Growing moves the cells, so earlier cell pointers into the same row are
// then dead.
SListCell* Cell(SListRow& row, int32_t column, bool bCreate)
{
    if (column < 0 || static_cast<size_t>(column) >= kMaximumColumns)
        return nullptr;
    if (static_cast<size_t>(column) >= row.cells.size()) {
        if (!bCreate)
            return nullptr;
        row.cells.resize(static_cast<size_t>(column) + 1);
    }
    return &row.cells[static_cast<size_t>(column)];
}

void SetCellText(SListCell& cell, const wchar_t* wszText)
{
    // LPSTR_TEXTCALLBACKW is a marker, not a string, so it is compared before anything reads
    // through the pointer. A null text stores an empty one.
    cell.bCallback = wszText == LPSTR_TEXTCALLBACKW;
    cell.text = cell.bCallback || wszText == nullptr ? std::wstring() : std::wstring(wszText);
}

// A callback text, asked of the parent; its buffer is good only during the
// call, so the text is copied at once.
std::wstring AskText(HWND hWnd, const SListRow& row, int32_t row_index, int32_t column)
{
    // The parent may fill this buffer or point pszText at a string of its own. The last place is
    // forced to zero afterwards, so at most 1023 characters come back from the buffer.
    std::vector<wchar_t> buffer(1024, L'\0');
    NMLVDISPINFO info;
    info.item.mask = LVIF_TEXT;
    info.item.iItem = row_index;
    info.item.iSubItem = column;
    info.item.pszText = buffer.data();
    info.item.cchTextMax = static_cast<int>(buffer.size());
    info.item.lParam = row.data;
    NotifyParent(hWnd, LVN_GETDISPINFOW, &info.hdr);
    const wchar_t* wszText = info.item.pszText;
    if (wszText == nullptr || wszText == LPSTR_TEXTCALLBACKW)
        return std::wstring();
    // The parent's own text, or what it wrote into the buffer (cut at its end).
    if (wszText == buffer.data()) {
        buffer.back() = L'\0';
        return std::wstring(buffer.data());
    }
    return std::wstring(wszText);
}

// A missing row or cell reads as empty. A callback text runs the parent's code, so references a
// caller holds into the rows may be dead after this returns.
std::wstring CellText(HWND hWnd, SListViewState& state, int32_t row, int32_t column)
{
    if (!ValidRow(state, row))
        return std::wstring();
    SListRow& item = state.rows[static_cast<size_t>(row)];
    const SListCell* pCell = Cell(item, column, false);
    if (pCell == nullptr)
        return std::wstring();
    if (!pCell->bCallback)
        return pCell->text;
    const SListRow copy = item;  // the parent may change the list meanwhile
    return AskText(hWnd, copy, row, column);
}

// Indexes shift as rows come and go, but ids are handed out in rising order and not reused, so a
// lookup by id finds the same row or gives -1.
int32_t FindRow(const SListViewState& state, uint64_t id)
{
    for (size_t i = 0; i < state.rows.size(); ++i)
        if (state.rows[i].id == id)
            return static_cast<int32_t>(i);
    return -1;
}

void NotifyChanged(HWND hWnd, int32_t row, int32_t column, UINT uNew, UINT uOld, UINT uChanged, LPARAM data)
{
    NMLISTVIEW info;
    info.iItem = row;
    info.iSubItem = column;
    info.uNewState = uNew;
    info.uOldState = uOld;
    info.uChanged = uChanged;
    info.lParam = data;
    NotifyParent(hWnd, LVN_ITEMCHANGED, &info.hdr);
}

// Gives each row the state the rule says, the target last; a row whose
// state changes is told to the parent at once, as the system does. The
// parent may change the list meanwhile: rows are found again by their id.
void UpdateStates(HWND hWnd, int32_t target, const std::function<UINT(bool bTarget, UINT old)>& rule)
{
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return;
    // The plan is made from ids before anything is told. Rows the rule would leave alone are
    // skipped, so they cost no notification.
    std::vector<uint64_t> planned;
    for (size_t i = 0; i < pState->rows.size(); ++i) {
        const int32_t row = static_cast<int32_t>(i);
        if (row != target && rule(false, pState->rows[i].state) != pState->rows[i].state)
            planned.push_back(pState->rows[i].id);
    }
    // Ids start at 1, so 0 can stand for no target; for row -1 the rule then treats each row as
    // one of the others.
    const uint64_t targetId = ValidRow(*pState, target) ? pState->rows[static_cast<size_t>(target)].id : 0;
    if (targetId != 0)
        planned.push_back(targetId);
    for (const uint64_t id : planned) {
        pState = StateOf(hWnd);
        if (pState == nullptr)
            return;
        const int32_t row = FindRow(*pState, id);
        if (row < 0)
            continue;
        SListRow& item = pState->rows[static_cast<size_t>(row)];
        const UINT old = item.state;
        // The rule is applied again to the state as it is now, since the parent may have changed
        // this row while an earlier one was reported.
        const UINT now = rule(id == targetId, old);
        if (now == old)
            continue;
        item.state = now;
        Tell(hWnd, EItemsChange::Changed, row, 1);
        NotifyChanged(hWnd, row, 0, now, old, LVIF_STATE, item.data);
    }
}

// The program's LVM_SETITEMSTATE (row -1: every row). One selected row in
// a single-selection list, one focused row in any.
void SetItemState(HWND hWnd, int32_t row, UINT state, UINT mask)
{
    // Only setting a bit on a single row takes it from the others; clearing one, or addressing
    // every row, does not. In a single-selection list with row 2 selected and focused, selecting
    // row 5 with only LVIS_SELECTED in the mask clears row 2's selection first, then sets row 5's,
    // and the focus stays on row 2.
    const bool bSelect = (mask & LVIS_SELECTED) != 0 && (state & LVIS_SELECTED) != 0 && row >= 0;
    const bool bFocus = (mask & LVIS_FOCUSED) != 0 && (state & LVIS_FOCUSED) != 0 && row >= 0;
    UINT clearOthers = 0;
    if (bSelect && IsSingleSelection(hWnd))
        clearOthers |= LVIS_SELECTED;
    if (bFocus)
        clearOthers |= LVIS_FOCUSED;
    UpdateStates(hWnd, row, [=](bool bTarget, UINT old) -> UINT {
        if (row == -1 || bTarget)
            return (old & ~mask) | (state & mask);
        return old & ~clearOthers;
    });
}

// A person's choice of a row (-1: none): it alone is selected and focused;
// with Ctrl in a multiple-selection list it toggles.
void ChooseRow(HWND hWnd, int32_t row, bool bToggle)
{
    // Ctrl flips the selection of the target and moves the focus to it, while the other rows lose
    // only their focus and stay selected.
    if (bToggle && !IsSingleSelection(hWnd) && row >= 0) {
        UpdateStates(hWnd, row, [=](bool bTarget, UINT old) -> UINT {
            if (bTarget)
                return (old ^ LVIS_SELECTED) | LVIS_FOCUSED;
            return old & ~LVIS_FOCUSED;
        });
        return;
    }
    UpdateStates(hWnd, row, [=](bool bTarget, UINT old) -> UINT {
        if (bTarget)
            return old | LVIS_SELECTED | LVIS_FOCUSED;
        // A click on empty space clears the selection but leaves the focus where it was, so the
        // arrow keys go on from that row.
        return row >= 0 ? old & ~(LVIS_SELECTED | LVIS_FOCUSED) : old & ~LVIS_SELECTED;
    });
}

UINT KeyFlags(WPARAM keys)
{
    UINT flags = 0;
    if ((keys & MK_CONTROL) != 0)
        flags |= LVKF_CONTROL;
    if ((keys & MK_SHIFT) != 0)
        flags |= LVKF_SHIFT;
    return flags;
}

// Hit-tests with sub-items, so the clicked column is reported even where it does not select.
// Without full-row selection a click on column 2 of a row gives iItem -1 and iSubItem 2; a click
// beside the rows gives -1 and 0.
LRESULT NotifyActivate(HWND hWnd, UINT uCode, POINT client, WPARAM keys)
{
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return 0;
    LVHITTESTINFO hit;
    hit.pt = client;
    HitTest(hWnd, *pState, &hit, true);
    NMITEMACTIVATE info;
    info.iItem = (pState->exStyle & LVS_EX_FULLROWSELECT) != 0 || hit.iSubItem == 0 ? hit.iItem : -1;
    info.iSubItem = hit.iItem >= 0 ? hit.iSubItem : 0;
    info.ptAction = client;
    info.uKeyFlags = KeyFlags(keys);
    return NotifyParent(hWnd, uCode, &info.hdr);
}

// Finds the first column whose right edge lies beyond the point. A column of width 0 is never
// found, as its right edge equals its left; space after the last column gives -1.
int32_t HeaderColumnAt(HWND hWnd, const SListViewState& state, POINT client)
{
    if (client.y < 0 || client.y >= HeaderHeight(hWnd) || client.x < 0)
        return -1;
    for (size_t i = 0; i < state.columns.size(); ++i)
        if (client.x < ColumnLeft(state, static_cast<int32_t>(i) + 1))
            return static_cast<int32_t>(i);
    return -1;
}

void PressButton(HWND hWnd, POINT client, WPARAM keys, bool bRight)
{
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return;
    // A press in the header changes neither focus nor selection. It only notes the column for
    // ReleaseLeft, and a right press clears that note.
    if (client.y < HeaderHeight(hWnd)) {
        pState->pressedColumn = bRight ? -1 : HeaderColumnAt(hWnd, *pState, client);
        return;
    }
    if (GetFocus() != hWnd)
        SetFocus(hWnd);
    LVHITTESTINFO hit;
    hit.pt = client;
    const int32_t row = HitTest(hWnd, *pState, &hit, false);
    // A right press keeps a selection it lands in.
    if (bRight && row >= 0 && (pState->rows[static_cast<size_t>(row)].state & LVIS_SELECTED) != 0)
        return;
    // Only a left press toggles with Ctrl. A right press outside the selection chooses its row
    // alone, or clears the selection on empty space.
    ChooseRow(hWnd, row, !bRight && (keys & MK_CONTROL) != 0);
    // Choosing the row notifies the parent, which may have destroyed the list, so the state is
    // fetched again before scrolling.
    if (row >= 0 && StateOf(hWnd) != nullptr)
        EnsureVisible(hWnd, *StateOf(hWnd), row);
}

void ReleaseLeft(HWND hWnd, POINT client, WPARAM keys)
{
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return;
    const int32_t pressed = pState->pressedColumn;
    // The note is cleared before the parent is told, so one press gives at most one column click.
    // If the button comes up over another column, or LVS_NOSORTHEADER is set, the release ends
    // here without a notification.
    pState->pressedColumn = -1;
    if (pressed >= 0) {
        if (HeaderColumnAt(hWnd, *pState, client) == pressed && (Style(hWnd) & LVS_NOSORTHEADER) == 0) {
            NMLISTVIEW info;
            info.iItem = -1;
            info.iSubItem = pressed;
            NotifyParent(hWnd, LVN_COLUMNCLICK, &info.hdr);
        }
        return;
    }
    if (client.y >= HeaderHeight(hWnd))
        NotifyActivate(hWnd, NM_CLICK, client, keys);
}

// The parent hears of the key first, and the state is read only afterwards because its handler may
// empty or destroy the list. Return gives NM_RETURN and moves nothing; keys outside the switch
// stop after the notification.
void KeyDown(HWND hWnd, UINT uKey)
{
    NMLVKEYDOWN info;
    info.wVKey = static_cast<WORD>(uKey);
    NotifyParent(hWnd, LVN_KEYDOWN, &info.hdr);
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr || pState->rows.empty())
        return;
    if (uKey == VK_RETURN) {
        NMHDR header;
        NotifyParent(hWnd, NM_RETURN, &header);
        return;
    }
    // Stays -1 when no row has the focus. Down then starts at row 0, and Page Down counts from row
    // 0, each kept within the last row.
    int32_t focused = -1;
    for (size_t i = 0; i < pState->rows.size(); ++i)
        if ((pState->rows[i].state & LVIS_FOCUSED) != 0)
            focused = static_cast<int32_t>(i);
    const int32_t last = RowCount(*pState) - 1;
    int32_t row = focused;
    switch (uKey) {
    case VK_DOWN: row = focused < 0 ? 0 : std::min(focused + 1, last); break;
    case VK_UP: row = std::max(focused - 1, 0); break;
    case VK_HOME: row = 0; break;
    case VK_END: row = last; break;
    case VK_NEXT: row = std::min(std::max(focused, 0) + RowsPerPage(hWnd), last); break;
    case VK_PRIOR: row = std::max(focused - RowsPerPage(hWnd), 0); break;
    default: return;
    }
    ChooseRow(hWnd, row, false);
    // Sent as a message so that the window procedure looks the state up again: ChooseRow has just
    // notified the parent, and pState may no longer be valid.
    SendMessage(hWnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), 0);
}

// Measures in the GUI font on a memory DC, the font Paint draws with. The old font is selected
// back before the DC is deleted, as GDI asks for objects on loan to a DC.
int32_t StringWidth(const wchar_t* wszText)
{
    if (wszText == nullptr)
        return 0;
    const HDC hDC = CreateCompatibleDC(nullptr);
    const HGDIOBJ hOld = SelectObject(hDC, GetStockObject(DEFAULT_GUI_FONT));
    SIZE size;
    GetTextExtentPoint32(hDC, wszText, static_cast<int>(wcslen(wszText)), &size);
    SelectObject(hDC, hOld);
    DeleteDC(hDC);
    return size.cx;
}

// An index past the end appends, and the index really used is returned; -1 means refused. Fields
// the mask leaves out keep the defaults of SListColumn, left-aligned and 50 wide.
LRESULT InsertColumn(HWND hWnd, SListViewState& state, intptr_t at, const LVCOLUMN* pColumn)
{
    if (pColumn == nullptr || at < 0 || state.columns.size() >= kMaximumColumns)
        return -1;
    const size_t index = std::min<size_t>(static_cast<size_t>(at), state.columns.size());
    SListColumn column;
    if ((pColumn->mask & LVCF_TEXT) != 0 && pColumn->pszText != nullptr)
        column.text = pColumn->pszText;
    if ((pColumn->mask & LVCF_WIDTH) != 0)
        column.width = std::max(pColumn->cx, 0);
    if ((pColumn->mask & LVCF_FMT) != 0)
        column.fmt = pColumn->fmt & LVCFMT_JUSTIFYMASK;
    state.columns.insert(state.columns.begin() + static_cast<ptrdiff_t>(index), column);
    // Cells to the right of the new column move along with their columns. A row with no cell at or
    // after that place needs nothing, since a missing cell reads as empty.
    for (SListRow& row : state.rows)
        if (row.cells.size() > index)
            row.cells.insert(row.cells.begin() + static_cast<ptrdiff_t>(index), SListCell());
    Tell(hWnd, EItemsChange::Columns);
    return static_cast<LRESULT>(index);
}

LRESULT SetColumn(HWND hWnd, SListViewState& state, intptr_t at, const LVCOLUMN* pColumn)
{
    if (pColumn == nullptr || at < 0 || static_cast<size_t>(at) >= state.columns.size())
        return 0;
    SListColumn& column = state.columns[static_cast<size_t>(at)];
    if ((pColumn->mask & LVCF_TEXT) != 0)
        column.text = pColumn->pszText != nullptr ? pColumn->pszText : L"";
    if ((pColumn->mask & LVCF_WIDTH) != 0)
        column.width = std::max(pColumn->cx, 0);
    if ((pColumn->mask & LVCF_FMT) != 0)
        column.fmt = pColumn->fmt & LVCFMT_JUSTIFYMASK;
    Tell(hWnd, EItemsChange::Columns);
    return 1;
}

LRESULT GetColumn(const SListViewState& state, intptr_t at, LVCOLUMN* pColumn)
{
    if (pColumn == nullptr || at < 0 || static_cast<size_t>(at) >= state.columns.size())
        return 0;
    const SListColumn& column = state.columns[static_cast<size_t>(at)];
    if ((pColumn->mask & LVCF_TEXT) != 0 && pColumn->pszText != nullptr && pColumn->cchTextMax > 0)
        CopyTextOut(column.text, static_cast<WPARAM>(pColumn->cchTextMax), reinterpret_cast<LPARAM>(pColumn->pszText));
    if ((pColumn->mask & LVCF_WIDTH) != 0)
        pColumn->cx = column.width;
    if ((pColumn->mask & LVCF_FMT) != 0)
        pColumn->fmt = column.fmt;
    if ((pColumn->mask & LVCF_SUBITEM) != 0)
        pColumn->iSubItem = static_cast<int>(at);
    return 1;
}

LRESULT SetColumnWidth(HWND hWnd, SListViewState& state, intptr_t at, int width)
{
    if (at < 0 || static_cast<size_t>(at) >= state.columns.size())
        return 0;
    if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
        // LVSCW_AUTOSIZE_USEHEADER starts from the header's own text, LVSCW_AUTOSIZE from 0. With
        // a header 40 wide and a widest cell of 55 the column becomes 67; with no rows
        // LVSCW_AUTOSIZE leaves just the padding of 12.
        int32_t widest = width == LVSCW_AUTOSIZE_USEHEADER ? StringWidth(state.columns[static_cast<size_t>(at)].text.c_str()) : 0;
        for (int32_t row = 0; row < RowCount(state); ++row)
            widest = std::max(widest, StringWidth(CellText(hWnd, state, row, static_cast<int32_t>(at)).c_str()));
        width = widest + kColumnTextPadding;
    }
    // Measuring a callback text asks the parent, so the state and the column are looked up again
    // before the width is written.
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr || static_cast<size_t>(at) >= pState->columns.size())
        return 0;
    pState->columns[static_cast<size_t>(at)].width = std::max(width, 0);
    Tell(hWnd, EItemsChange::Columns);
    return 1;
}

LRESULT InsertItem(HWND hWnd, SListViewState& state, const LVITEM* pItem)
{
    if (pItem == nullptr || pItem->iSubItem != 0 || pItem->iItem < 0)
        return -1;
    // An index past the end appends, so the row may land below the place asked for; the
    // notification carries the place really used.
    const int32_t at = std::min(pItem->iItem, RowCount(state));
    SListRow row;
    row.id = state.nextId++;
    row.cells.resize(1);
    if ((pItem->mask & LVIF_TEXT) != 0)
        SetCellText(row.cells[0], pItem->pszText);
    if ((pItem->mask & LVIF_IMAGE) != 0)
        row.image = pItem->iImage;
    if ((pItem->mask & LVIF_PARAM) != 0)
        row.data = pItem->lParam;
    state.rows.insert(state.rows.begin() + at, std::move(row));
    // The backend hears of the row before the parent does, so a parent that queries or changes the
    // list in its handler meets a model that already has the row.
    Tell(hWnd, EItemsChange::Inserted, at, 1);
    NMLISTVIEW info;
    info.iItem = at;
    NotifyParent(hWnd, LVN_INSERTITEM, &info.hdr);
    // A state given at the insert follows the rules of every other set.
    if ((pItem->mask & LVIF_STATE) != 0 && (pItem->stateMask & pItem->state) != 0) {
        SListViewState* pNow = StateOf(hWnd);
        const int32_t row_now = pNow != nullptr ? FindRow(*pNow, state.nextId - 1) : -1;
        if (row_now >= 0)
            SetItemState(hWnd, row_now, pItem->state, pItem->stateMask);
        return row_now;
    }
    return at;
}

// Text, image and data changes are gathered into one notification; a state change goes through
// SetItemState and is reported on its own. A text counts as changed even when it is the same,
// while image and data must differ.
LRESULT SetItem(HWND hWnd, SListViewState& state, const LVITEM* pItem)
{
    if (pItem == nullptr || !ValidRow(state, pItem->iItem))
        return 0;
    SListRow& row = state.rows[static_cast<size_t>(pItem->iItem)];
    if (pItem->iSubItem != 0) {
        // Sub-items keep only a text, and their change notifies nobody.
        SListCell* pCell = (pItem->mask & LVIF_TEXT) != 0 ? Cell(row, pItem->iSubItem, true) : nullptr;
        if (pCell == nullptr)
            return (pItem->mask & LVIF_TEXT) == 0 ? 1 : 0;
        SetCellText(*pCell, pItem->pszText);
        Tell(hWnd, EItemsChange::Changed, pItem->iItem, 1);
        return 1;
    }
    UINT changed = 0;
    if ((pItem->mask & LVIF_TEXT) != 0) {
        SetCellText(row.cells[0], pItem->pszText);
        changed |= LVIF_TEXT;
    }
    if ((pItem->mask & LVIF_IMAGE) != 0 && row.image != pItem->iImage) {
        row.image = pItem->iImage;
        changed |= LVIF_IMAGE;
    }
    if ((pItem->mask & LVIF_PARAM) != 0 && row.data != pItem->lParam) {
        row.data = pItem->lParam;
        changed |= LVIF_PARAM;
    }
    const int32_t at = pItem->iItem;
    const LPARAM data = row.data;
    if (changed != 0) {
        Tell(hWnd, EItemsChange::Changed, at, 1);
        NotifyChanged(hWnd, at, 0, 0, 0, changed, data);
    }
    if ((pItem->mask & LVIF_STATE) != 0 && ValidRow(*StateOf(hWnd), at))
        SetItemState(hWnd, at, pItem->state, pItem->stateMask);
    return 1;
}

LRESULT GetItem(HWND hWnd, SListViewState& state, LVITEM* pItem)
{
    if (pItem == nullptr || !ValidRow(state, pItem->iItem))
        return 0;
    const SListRow& row = state.rows[static_cast<size_t>(pItem->iItem)];
    if ((pItem->mask & LVIF_IMAGE) != 0)
        pItem->iImage = row.image;
    if ((pItem->mask & LVIF_PARAM) != 0)
        pItem->lParam = row.data;
    if ((pItem->mask & LVIF_STATE) != 0)
        pItem->state = row.state & pItem->stateMask;
    // The text comes last because a callback text runs the parent's code, after which row may no
    // longer refer to anything.
    if ((pItem->mask & LVIF_TEXT) != 0 && pItem->pszText != nullptr && pItem->cchTextMax > 0) {
        const std::wstring text = CellText(hWnd, state, pItem->iItem, pItem->iSubItem);
        CopyTextOut(text, static_cast<WPARAM>(pItem->cchTextMax), reinterpret_cast<LPARAM>(pItem->pszText));
    }
    return 1;
}

LRESULT DeleteItem(HWND hWnd, SListViewState& state, intptr_t at)
{
    if (!ValidRow(state, at))
        return 0;
    // The parent is told while the row still exists and may delete it, or others, in its handler.
    // The id finds the row at its present index; if it has already gone, the delete has nothing
    // left to do and still answers 1.
    const uint64_t id = state.rows[static_cast<size_t>(at)].id;
    NMLISTVIEW info;
    info.iItem = static_cast<int>(at);
    info.lParam = state.rows[static_cast<size_t>(at)].data;
    NotifyParent(hWnd, LVN_DELETEITEM, &info.hdr);
    SListViewState* pState = StateOf(hWnd);
    const int32_t row = pState != nullptr ? FindRow(*pState, id) : -1;
    if (row < 0)
        return 1;
    // The backend is told on both sides of the erase, first while the row can still be read, then
    // when it is gone. The scroll position is clamped in between, so the second call already sees
    // a valid top.
    Tell(hWnd, EItemsChange::Removing, row, 1);
    pState->rows.erase(pState->rows.begin() + row);
    ClampTop(hWnd, *pState);
    Tell(hWnd, EItemsChange::Removed, row, 1);
    return 1;
}

LRESULT DeleteAllItems(HWND hWnd, SListViewState& state)
{
    if (state.rows.empty())
        return 1;
    NMLISTVIEW all;
    all.iItem = -1;
    // A nonzero answer spares the parent one notification per row.
    const bool bEach = NotifyParent(hWnd, LVN_DELETEALLITEMS, &all.hdr) == 0;
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return 1;
    if (bEach) {
        // The loop runs over a copy because each notification may change the list. Its indexes are
        // those from before the delete, and the rows themselves stay until all are reported.
        const std::vector<SListRow> rows = pState->rows;
        for (size_t i = 0; i < rows.size(); ++i) {
            NMLISTVIEW info;
            info.iItem = static_cast<int>(i);
            info.lParam = rows[i].data;
            NotifyParent(hWnd, LVN_DELETEITEM, &info.hdr);
        }
        pState = StateOf(hWnd);
        if (pState == nullptr)
            return 1;
    }
    pState->rows.clear();
    pState->top = 0;
    Tell(hWnd, EItemsChange::Reset);
    return 1;
}

LRESULT GetNextItem(const SListViewState& state, intptr_t start, UINT flags)
{
    // Both bits must be present when both are asked for; with neither, any row matches and the
    // call simply steps to the neighbour.
    const UINT wanted = flags & (LVNI_SELECTED | LVNI_FOCUSED);
    const bool bAbove = (flags & LVNI_ABOVE) != 0;
    const intptr_t step = bAbove ? -1 : 1;
    // The search leaves the start row out: from 2 it looks at 3 first, or at 1 with LVNI_ABOVE. A
    // start of -1 begins at row 0, and with LVNI_ABOVE it finds nothing.
    intptr_t row = start < 0 ? (bAbove ? -1 : 0) : start + step;
    for (; ValidRow(state, row); row += step)
        if ((state.rows[static_cast<size_t>(row)].state & wanted) == wanted)
            return row;
    return -1;
}

// Scrolls as little as needed. With top 0 and 10 rows to a page, row 12 moves top to 3, so rows 3
// to 12 show; a row above the page becomes its first.
LRESULT EnsureVisible(HWND hWnd, SListViewState& state, intptr_t at)
{
    if (!ValidRow(state, at))
        return 0;
    const int32_t row = static_cast<int32_t>(at);
    const int32_t page = RowsPerPage(hWnd);
    if (row < state.top)
        ScrollTo(hWnd, state, row);
    else if (row >= state.top + page)
        ScrollTo(hWnd, state, row - page + 1);
    return 1;
}

// The colours the layer draws a view in where no toolkit shows it.
constexpr COLORREF kViewBackground = RGB(255, 255, 255);
constexpr COLORREF kHeaderBackground = RGB(240, 240, 240);
constexpr COLORREF kGridLine = RGB(208, 208, 208);
constexpr COLORREF kSelectionBand = RGB(48, 140, 198);

void FillColour(HDC hDC, const RECT& rect, COLORREF colour)
{
    const HBRUSH hBrush = CreateSolidBrush(colour);
    FillRect(hDC, &rect, hBrush);
    DeleteObject(hBrush);
}

void LineColour(HDC hDC, int x0, int y0, int x1, int y1, COLORREF colour)
{
    const HPEN hPen = CreatePen(PS_SOLID, 1, colour);
    const HGDIOBJ hOld = SelectObject(hDC, hPen);
    MoveToEx(hDC, x0, y0, nullptr);
    LineTo(hDC, x1, y1);
    SelectObject(hDC, hOld);
    DeleteObject(hPen);
}

// DT_NOPREFIX keeps an ampersand in a text as it is instead of underlining the next letter, and a
// text too wide for its cell ends in an ellipsis.
UINT TextFormat(int fmt)
{
    const UINT align = fmt == LVCFMT_CENTER ? DT_CENTER : fmt == LVCFMT_RIGHT ? DT_RIGHT : DT_LEFT;
    return align | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
}

// The rows shown, drawn by the layer on the view's own surface: the
// headless grab shows them (a toolkit's view draws its own).
void Paint(HWND hWnd)
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(hWnd, &paint);
    SListViewState* pState = StateOf(hWnd);
    if (hDC == nullptr || pState == nullptr) {
        // BeginPaint has already run, so EndPaint must follow on this early way out too.
        EndPaint(hWnd, &paint);
        return;
    }
    RECT client;
    GetClientRect(hWnd, &client);
    FillColour(hDC, client, kViewBackground);
    const HGDIOBJ hOldFont = SelectObject(hDC, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(hDC, TRANSPARENT);
    const int32_t header = HeaderHeight(hWnd);
    if (header > 0) {
        FillColour(hDC, RECT{0, 0, client.right, header}, kHeaderBackground);
        for (size_t i = 0; i < pState->columns.size(); ++i) {
            const int32_t left = ColumnLeft(*pState, static_cast<int32_t>(i));
            RECT cell{left + 2, 0, left + pState->columns[i].width - 2, header};
            SetTextColor(hDC, RGB(0, 0, 0));
            DrawText(hDC, pState->columns[i].text.c_str(), -1, &cell, TextFormat(pState->columns[i].fmt));
            LineColour(hDC, left + pState->columns[i].width - 1, 0, left + pState->columns[i].width - 1, header, kGridLine);
        }
    }
    const bool bFullRow = (pState->exStyle & LVS_EX_FULLROWSELECT) != 0;
    // One row more than fits whole is drawn, so a row cut off at the bottom edge still shows.
    const int32_t last = std::min(RowCount(*pState), pState->top + RowsPerPage(hWnd) + 1);
    for (int32_t row = pState->top; row < last; ++row) {
        pState = StateOf(hWnd);  // a callback text's parent may change the list
        if (pState == nullptr || row >= RowCount(*pState))
            break;
        const SListRow& item = pState->rows[static_cast<size_t>(row)];
        // Taken before any text is fetched: CellText may run the parent's code, after which item
        // must not be used.
        const bool bSelected = (item.state & LVIS_SELECTED) != 0;
        const RECT label = ItemRect(hWnd, *pState, row, LVIR_LABEL);
        if (bSelected)
            FillColour(hDC, RECT{label.left, label.top, bFullRow ? TotalWidth(*pState) : label.right, label.bottom}, kSelectionBand);
        if (SmallIconWidth(*pState) > 0)
            ImageList_Draw(pState->hImages[LVSIL_SMALL], item.image, hDC, kListViewIconMargin, label.top + 1, ILD_NORMAL);
        for (size_t i = 0; i < pState->columns.size(); ++i) {
            // The first column's text starts after the icon, the others at their column's edge.
            // The edges and the format are read before CellText, which may change the columns.
            const int32_t left = i == 0 ? label.left : ColumnLeft(*pState, static_cast<int32_t>(i));
            const int32_t right = ColumnLeft(*pState, static_cast<int32_t>(i) + 1);
            const int fmt = pState->columns[i].fmt;
            const std::wstring text = CellText(hWnd, *pState, row, static_cast<int32_t>(i));
            // Fetched again after each text, since a callback may have destroyed the list; the
            // break then also ends the outer loop at its own check, and EndPaint still runs.
            pState = StateOf(hWnd);
            if (pState == nullptr)
                break;
            RECT cell{left + 2, label.top, right - 2, label.bottom};
            SetTextColor(hDC, bSelected && (bFullRow || i == 0) ? RGB(255, 255, 255) : RGB(0, 0, 0));
            DrawText(hDC, text.c_str(), -1, &cell, TextFormat(fmt));
            if ((pState->exStyle & LVS_EX_GRIDLINES) != 0)
                LineColour(hDC, right - 1, label.top, right - 1, label.bottom, kGridLine);
        }
        if (pState != nullptr && (pState->exStyle & LVS_EX_GRIDLINES) != 0)
            LineColour(hDC, 0, label.bottom - 1, TotalWidth(*pState), label.bottom - 1, kGridLine);
    }
    SelectObject(hDC, hOldFont);
    EndPaint(hWnd, &paint);
}

LRESULT ListViewProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SListViewState* pState = StateOf(hWnd);
    if (pState == nullptr)
        return 0;
    SListViewState& state = *pState;
    // Most messages carry a row or column here. Going through 32 bits keeps -1 negative whether
    // the sender widened it with its sign or not, as in LVM_SETITEMSTATE for every row.
    const intptr_t index = static_cast<intptr_t>(static_cast<int32_t>(wParam));
    switch (uMsg) {
    case LVM_INSERTCOLUMNW:
        return InsertColumn(hWnd, state, index, reinterpret_cast<const LVCOLUMN*>(lParam));
    case LVM_SETCOLUMNW:
        return SetColumn(hWnd, state, index, reinterpret_cast<const LVCOLUMN*>(lParam));
    case LVM_GETCOLUMNW:
        return GetColumn(state, index, reinterpret_cast<LVCOLUMN*>(lParam));
    case LVM_DELETECOLUMN:
        if (index < 0 || static_cast<size_t>(index) >= state.columns.size())
            return 0;
        state.columns.erase(state.columns.begin() + index);
        for (SListRow& row : state.rows)
            if (row.cells.size() > static_cast<size_t>(index))
                row.cells.erase(row.cells.begin() + index);
        Tell(hWnd, EItemsChange::Columns);
        return 1;
    case LVM_GETCOLUMNWIDTH:
        return index >= 0 && static_cast<size_t>(index) < state.columns.size() ? state.columns[static_cast<size_t>(index)].width : 0;
    case LVM_SETCOLUMNWIDTH:
        // The width travels in the low word, and the signed 16-bit step keeps the negative
        // autosize values negative.
        return SetColumnWidth(hWnd, state, index, static_cast<int>(static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam)))));
    case LVM_GETSTRINGWIDTHW:
        return StringWidth(reinterpret_cast<const wchar_t*>(lParam));
    case LVM_INSERTITEMW:
        return InsertItem(hWnd, state, reinterpret_cast<const LVITEM*>(lParam));
    case LVM_SETITEMW:
        return SetItem(hWnd, state, reinterpret_cast<const LVITEM*>(lParam));
    case LVM_GETITEMW:
        return GetItem(hWnd, state, reinterpret_cast<LVITEM*>(lParam));
    case LVM_SETITEMTEXTW: {
        const auto* pText = reinterpret_cast<const LVITEM*>(lParam);
        if (pText == nullptr)
            return 0;
        // The row comes from wParam, whatever iItem the caller's structure holds, so a fresh item
        // is built with only the text in its mask and goes through SetItem's usual path.
        LVITEM item;
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(index);
        item.iSubItem = pText->iSubItem;
        item.pszText = pText->pszText;
        return SetItem(hWnd, state, &item);
    }
    case LVM_GETITEMTEXTW: {
        auto* pText = reinterpret_cast<LVITEM*>(lParam);
        if (pText == nullptr || pText->pszText == nullptr || pText->cchTextMax <= 0 || !ValidRow(state, index))
            return 0;
        const std::wstring text = CellText(hWnd, state, static_cast<int32_t>(index), pText->iSubItem);
        return CopyTextOut(text, static_cast<WPARAM>(pText->cchTextMax), reinterpret_cast<LPARAM>(pText->pszText));
    }
    case LVM_DELETEITEM:
        return DeleteItem(hWnd, state, index);
    case LVM_DELETEALLITEMS:
        return DeleteAllItems(hWnd, state);
    case LVM_GETITEMCOUNT:
        return RowCount(state);
    case LVM_SETITEMSTATE: {
        const auto* pItem = reinterpret_cast<const LVITEM*>(lParam);
        if (pItem == nullptr || (index != -1 && !ValidRow(state, index)))
            return 0;
        SetItemState(hWnd, static_cast<int32_t>(index), pItem->state, pItem->stateMask);
        return 1;
    }
    case LVM_GETITEMSTATE:
        return ValidRow(state, index) ? static_cast<LRESULT>(state.rows[static_cast<size_t>(index)].state & static_cast<UINT>(lParam)) : 0;
    case LVM_GETSELECTEDCOUNT:
        return std::count_if(state.rows.begin(), state.rows.end(), [](const SListRow& row) { return (row.state & LVIS_SELECTED) != 0; });
    case LVM_GETNEXTITEM:
        return GetNextItem(state, index, static_cast<UINT>(lParam));
    case LVM_GETITEMRECT: {
        // The caller passes the LVIR code in left, the same field the answer overwrites.
        auto* pRect = reinterpret_cast<RECT*>(lParam);
        if (pRect == nullptr || !ValidRow(state, index))
            return 0;
        *pRect = ItemRect(hWnd, state, static_cast<int32_t>(index), pRect->left);
        return 1;
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
        auto* pInfo = reinterpret_cast<LVHITTESTINFO*>(lParam);
        return pInfo != nullptr ? HitTest(hWnd, state, pInfo, uMsg == LVM_SUBITEMHITTEST) : -1;
    }
    case LVM_ENSUREVISIBLE:
        return EnsureVisible(hWnd, state, index);
    case LVM_GETTOPINDEX:
        return state.top;
    case LVM_GETCOUNTPERPAGE:
        return RowsPerPage(hWnd);
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        const DWORD old = state.exStyle;
        // A mask of 0 means all bits. With old styles 0x21, mask 0x20 and value 0, the result is
        // 0x01; the old value is returned.
        const DWORD mask = wParam != 0 ? static_cast<DWORD>(wParam) : 0xFFFFFFFFu;
        state.exStyle = (old & ~mask) | (static_cast<DWORD>(lParam) & mask);
        Tell(hWnd, EItemsChange::Style);
        return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return state.exStyle;
    case LVM_SETIMAGELIST: {
        // The check keeps the index within hImages. Only the handle is swapped: the former list
        // goes back to the caller and is not destroyed here.
        if (wParam > LVSIL_STATE)
            return 0;
        const HIMAGELIST hOld = state.hImages[wParam];
        state.hImages[wParam] = reinterpret_cast<HIMAGELIST>(lParam);
        Tell(hWnd, EItemsChange::Style);
        return reinterpret_cast<LRESULT>(hOld);
    }
    case LVM_GETIMAGELIST:
        return wParam <= LVSIL_STATE ? reinterpret_cast<LRESULT>(state.hImages[wParam]) : 0;
    case LVM_SETUNICODEFORMAT:
    case LVM_GETUNICODEFORMAT:
        return 1;  // every text of the layer is wide
    case kUiItemViewScrolledMessage:
        // The position comes from a backend, so it is clamped like any other. Unlike ScrollTo,
        // this tells the backend even if top has not changed, which lets it take over a corrected
        // position.
        state.top = static_cast<int32_t>(wParam);
        ClampTop(hWnd, state);
        Tell(hWnd, EItemsChange::Scrolled);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
        // A right press also ends a left press still waiting, so the left button's release then
        // gives no click.
        state.bLeftPressed = uMsg == WM_LBUTTONDOWN;
        PressButton(hWnd, PointOf(lParam), wParam, uMsg == WM_RBUTTONDOWN);
        return 0;
    case WM_LBUTTONUP:
        // A double click's release notifies nothing more.
        if (state.bLeftPressed) {
            state.bLeftPressed = false;
            ReleaseLeft(hWnd, PointOf(lParam), wParam);
        }
        return 0;
    case WM_LBUTTONDBLCLK:
        // This message stands in for the second press, so PressButton runs here as well. With the
        // flag cleared, the release that follows stays silent.
        state.bLeftPressed = false;
        if (PointOf(lParam).y >= HeaderHeight(hWnd)) {
            PressButton(hWnd, PointOf(lParam), wParam, false);
            NotifyActivate(hWnd, NM_DBLCLK, PointOf(lParam), wParam);
            // The row is tested again after NM_DBLCLK because the parent may have changed the
            // list. LVN_ITEMACTIVATE needs a hit that selects, so without full-row selection only
            // the first column gives it.
            LVHITTESTINFO hit;
            hit.pt = PointOf(lParam);
            if (StateOf(hWnd) != nullptr && HitTest(hWnd, *StateOf(hWnd), &hit, false) >= 0)
                NotifyActivate(hWnd, LVN_ITEMACTIVATE, PointOf(lParam), wParam);
        }
        return 0;
    case WM_RBUTTONUP: {
        if (PointOf(lParam).y < HeaderHeight(hWnd))
            return DefWindowProc(hWnd, uMsg, wParam, lParam);
        // A zero answer lets the context menu follow.
        if (NotifyActivate(hWnd, NM_RCLICK, PointOf(lParam), wParam) != 0)
            return 0;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    case WM_DESTROY:
        // The view shows nothing from here on.
        state.rows.clear();
        state.top = 0;
        Tell(hWnd, EItemsChange::Reset);
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    default: {
        // Wheel, key, size and paint messages go to the code shared with the tree view, which
        // calls back into these three functions; what it does not know gets the default handling.
        static constexpr item_view::SViewHooks<SListViewState> kHooks{&ClampTop, &KeyDown, &Paint};
        LRESULT result;
        if (item_view::AnswerCommonMessage(hWnd, uMsg, wParam, lParam, state, kHooks, &result))
            return result;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    }
}

} // namespace
} // namespace list_view

void RegisterListAndTreeViewClasses()
{
    // Several threads may ask for the classes; the first registers both, and the others wait until
    // that is done.
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS listClass;
        listClass.lpfnWndProc = &list_view::ListViewProc;
        listClass.lpszClassName = WC_LISTVIEW;
        RegisterClass(&listClass);
        WNDCLASS treeClass;
        treeClass.lpfnWndProc = &TreeViewProc;
        treeClass.lpszClassName = WC_TREEVIEW;
        RegisterClass(&treeClass);
    });
}

SListViewState* UiFindListViewState(HWND hWnd)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    // The class is checked first, so that a window of another class is not read as if its state
    // were a list's.
    if (pRecord == nullptr || !SameTextIgnoringCase(pRecord->className, WC_LISTVIEW))
        return nullptr;
    return list_view::StateOf(hWnd);
}

std::wstring UiListViewCellText(HWND hWnd, int32_t row, int32_t column)
{
    SListViewState* pState = UiFindListViewState(hWnd);
    return pState != nullptr ? list_view::CellText(hWnd, *pState, row, column) : std::wstring();
}

namespace {

// One position per thread, so each thread's GetMessagePos answers for the messages it handles
// itself.
thread_local POINT t_messagePos;  // of the message being handled

} // namespace

DWORD GetMessagePos()
{
    // Packs the point into two 16-bit halves. An x of -5 on a screen left of the main one becomes
    // 0xFFFB, and GET_X_LPARAM reads it as -5 again.
    return static_cast<DWORD>(MAKELPARAM(t_messagePos.x, t_messagePos.y));
}

void UiSetMessagePos(POINT screen)
{
    t_messagePos = screen;
}

void UiNoteMessagePos(const MSG& msg)
{
    // The wheel's lParam already holds a screen point, while the other mouse messages carry a
    // client point that needs converting. Messages of other kinds leave the last position
    // standing.
    if (msg.message == WM_MOUSEWHEEL) {
        t_messagePos = list_view::PointOf(msg.lParam);
    } else if (msg.message >= WM_MOUSEMOVE && msg.message <= WM_MBUTTONDBLCLK) {
        POINT screen = list_view::PointOf(msg.lParam);
        ClientToScreen(msg.hwnd, &screen);
        t_messagePos = screen;
    }
}
