/*
 * Drives a list view, a tree view and image lists through messages and simulated input, and checks
 * the results. A fixture makes a parent window with both views; the parent's window procedure
 * turns their notifications into text lines in Heard(), which the runs compare with expected
 * transcripts. The procedure finds the views and the state of a drag in Windows(), so only one
 * fixture can be in use on a thread at a time. A run usually clears the log, acts, pumps the
 * message queue and then compares. Where the backend has real widgets, the reader passed in must
 * show the same as the messages report.
 */
#pragma once
// The list view, tree view and image list tables that run on both
// backends: headless, and on the desktop with each row also read back from
// the view's widget.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/ImageList.h"
#include "platform/ui/ListView.h"
#include "platform/ui/TreeView.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestItemViews.h"
#include "platform/ui/Window.h"

// What a backend shows of a list or tree view; headless there is nothing.
class IItemViewReader {
public:
    virtual ~IItemViewReader() = default;
    // The runs ask this before they use any other method of the reader, so without views the other
    // results don't matter.
    virtual bool HasViews() const = 0;
    virtual int32_t RowCount(HWND hView) = 0;  // a tree: the rows shown
    virtual std::wstring CellText(HWND hView, int32_t row, int32_t column) = 0;
    virtual std::vector<int32_t> SelectedRows(HWND hView) = 0;
    virtual std::wstring HeaderText(HWND hView, int32_t column) = 0;
    virtual int32_t ColumnWidth(HWND hView, int32_t column) = 0;
};

// For a backend without widgets. The empty results are never compared, because HasViews() turns
// those checks off.
class CNoItemViews final : public IItemViewReader {
public:
    bool HasViews() const override { return false; }
    int32_t RowCount(HWND) override { return 0; }
    std::wstring CellText(HWND, int32_t, int32_t) override { return {}; }
    std::vector<int32_t> SelectedRows(HWND) override { return {}; }
    std::wstring HeaderText(HWND, int32_t) override { return {}; }
    int32_t ColumnWidth(HWND, int32_t) override { return 0; }
};

namespace item_view_tables {

// The ids given to the two views at creation. ParentProc matches them against idFrom as well as
// checking the window handle.
constexpr int kListID = 6543;
constexpr int kTreeID = 5456;

// The log of notifications, in order of arrival. It is one log per thread, shared by every source
// file that includes this header, and it keeps growing until a run clears it. A clear before each
// action is what makes an exact comparison possible.
inline std::vector<std::string>& Heard()
{
    static thread_local std::vector<std::string> heard;
    return heard;
}

// What ParentProc needs to know about the running fixture, as a plain function has no object to
// ask. The drag fields are set at TVN_BEGINDRAGW; the button release reads them and clears
// bDragging.
struct SItemViewWindows {
    HWND hParent = nullptr;
    HWND hList = nullptr;
    HWND hTree = nullptr;
    bool bDragging = false;
    HTREEITEM hDragged = nullptr;
};

// One instance per thread, so the window procedure must run on the thread that made the fixture.
inline SItemViewWindows& Windows()
{
    static thread_local SItemViewWindows windows;
    return windows;
}

// Casts each character to char, which is exact for the plain ASCII texts used here and for nothing
// wider.
inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// No item reads as "(none)", so the transcripts can name a missing caret or drop target. The
// buffer starts zeroed, so a query that writes nothing gives an empty string. Texts have to fit 64
// characters with the terminator.
inline std::string NodeText(HWND hTree, HTREEITEM hItem)
{
    if (hItem == nullptr)
        return "(none)";
    wchar_t buffer[64] = {};
    TVITEM item;
    item.mask = TVIF_TEXT;
    item.hItem = hItem;
    item.pszText = buffer;
    item.cchTextMax = 64;
    SendMessage(hTree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return Narrow(buffer);
}

// Both the notification handler and the expected transcripts build their lines here, so the two
// can't drift apart in layout. Selecting and focusing row 3 gives "ITEMCHANGED item=3 sub=0 new=3
// old=0 changed=8", where 3 is LVIS_SELECTED (2) plus LVIS_FOCUSED (1) and 8 is LVIF_STATE.
inline std::string Fields(const char* szName, int item, int sub, UINT uNew, UINT uOld, UINT uChanged)
{
    return std::string(szName) + " item=" + std::to_string(item) + " sub=" + std::to_string(sub) + " new=" +
           std::to_string(uNew) + " old=" + std::to_string(uOld) + " changed=" + std::to_string(uChanged);
}

// Callback texts of the list: "cb <row> <column>", written into the
// list's buffer, which is good only during the call.
inline void AnswerDispInfo(NMLVDISPINFO* pInfo)
{
    const std::wstring text = L"cb " + std::to_wstring(pInfo->item.iItem) + L" " + std::to_wstring(pInfo->item.iSubItem);
    // The count is one less than the buffer holds, because wcsncpy adds no terminator when the
    // text fills the whole count.
    wcsncpy(pInfo->item.pszText, text.c_str(), static_cast<size_t>(pInfo->item.cchTextMax) - 1);
}

// Each notification structure starts with an NMHDR, so the code in it decides which cast is right.
// A code that isn't listed leaves no line in the log.
inline LRESULT ListNotify(HWND hList, const NMHDR* pHeader)
{
    switch (pHeader->code) {
    case LVN_ITEMCHANGED: {
        const auto* p = reinterpret_cast<const NMLISTVIEW*>(pHeader);
        Heard().push_back(Fields("ITEMCHANGED", p->iItem, p->iSubItem, p->uNewState, p->uOldState, p->uChanged) +
                          " data=" + std::to_string(p->lParam));
        return 0;
    }
    case LVN_COLUMNCLICK:
        Heard().push_back("COLUMNCLICK sub=" + std::to_string(reinterpret_cast<const NMLISTVIEW*>(pHeader)->iSubItem));
        return 0;
    case NM_CLICK:
    case NM_RCLICK:
    case NM_DBLCLK: {
        // The three click codes share one structure and one line format; only the double click
        // adds the result of a hit test.
        const auto* p = reinterpret_cast<const NMITEMACTIVATE*>(pHeader);
        std::string line = std::string(pHeader->code == NM_CLICK ? "CLICK" : pHeader->code == NM_RCLICK ? "RCLICK" : "DBLCLK") +
                           " item=" + std::to_string(p->iItem) + " sub=" + std::to_string(p->iSubItem) + " pt=" +
                           std::to_string(p->ptAction.x) + "," + std::to_string(p->ptAction.y);
        if (pHeader->code == NM_DBLCLK) {
            // As the recordings list does: where the message's pointer was.
            const DWORD pos = GetMessagePos();
            // GetMessagePos gives screen coordinates, while LVM_HITTEST takes the list's client
            // coordinates. The result is the row, or -1 for a miss, and must agree with the item
            // in the same line.
            LVHITTESTINFO hit;
            hit.pt = POINT{GET_X_MESSAGEPOS(pos), GET_Y_MESSAGEPOS(pos)};
            ScreenToClient(hList, &hit.pt);
            line += " hit=" + std::to_string(SendMessage(hList, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        }
        Heard().push_back(line);
        return 0;
    }
    case LVN_GETDISPINFOW: {
        // The answer is written through the notification, so the const of the shared parameter has
        // to go here.
        auto* p = reinterpret_cast<NMLVDISPINFO*>(const_cast<NMHDR*>(pHeader));
        Heard().push_back("DISPINFO item=" + std::to_string(p->item.iItem) + " sub=" + std::to_string(p->item.iSubItem) +
                          " data=" + std::to_string(p->item.lParam));
        AnswerDispInfo(p);
        return 0;
    }
    case LVN_DELETEALLITEMS:
        Heard().push_back("DELETEALLITEMS");
        return 0;
    case LVN_DELETEITEM: {
        const auto* p = reinterpret_cast<const NMLISTVIEW*>(pHeader);
        Heard().push_back("DELETEITEM item=" + std::to_string(p->iItem) + " data=" + std::to_string(p->lParam));
        return 0;
    }
    case LVN_KEYDOWN:
        Heard().push_back("KEYDOWN vk=" + std::to_string(reinterpret_cast<const NMLVKEYDOWN*>(pHeader)->wVKey));
        return 0;
    default:
        return 0;
    }
}

// Writes the tree's notifications as text and starts the drag that ParentProc finishes.
inline LRESULT TreeNotify(HWND hTree, const NMHDR* pHeader)
{
    // Cast once for the codes that carry an NMTREEVIEW. The click and key cases must not read it,
    // as their structures differ.
    const auto* p = reinterpret_cast<const NMTREEVIEW*>(pHeader);
    switch (pHeader->code) {
    case TVN_SELCHANGEDW:
        Heard().push_back("SELCHANGED old=" + NodeText(hTree, p->itemOld.hItem) + " new=" + NodeText(hTree, p->itemNew.hItem) +
                          " action=" + std::to_string(p->action) + " data=" + std::to_string(p->itemNew.lParam));
        return 0;
    case TVN_ITEMEXPANDINGW:
    case TVN_ITEMEXPANDEDW:
        // The action is the expand code: 2 is TVE_EXPAND.
        Heard().push_back(std::string(pHeader->code == TVN_ITEMEXPANDINGW ? "EXPANDING " : "EXPANDED ") +
                          NodeText(hTree, p->itemNew.hItem) + " action=" + std::to_string(p->action));
        return 0;
    case TVN_BEGINDRAGW: {
        Heard().push_back("BEGINDRAG " + NodeText(hTree, p->itemNew.hItem) + " data=" + std::to_string(p->itemNew.lParam));
        // As the main frame does: a drag image, and the frame's capture.
        const HIMAGELIST hDrag = reinterpret_cast<HIMAGELIST>(
            SendMessage(hTree, TVM_CREATEDRAGIMAGE, 0, reinterpret_cast<LPARAM>(p->itemNew.hItem)));
        ImageList_BeginDrag(hDrag, 0, 0, 0);
        // The drag has begun by now, so it no longer needs this list, which belongs to the caller
        // of TVM_CREATEDRAGIMAGE.
        ImageList_Destroy(hDrag);
        // ptDrag is in the tree's client coordinates. ImageList_DragEnter gets no window here, so
        // it takes the point relative to the screen.
        POINT screen = p->ptDrag;
        ClientToScreen(hTree, &screen);
        ImageList_DragEnter(nullptr, screen.x, screen.y);
        Windows().bDragging = true;
        Windows().hDragged = p->itemNew.hItem;
        // With the capture at the parent, the moves and the button release arrive in ParentProc
        // even while the pointer is over the tree.
        SetCapture(Windows().hParent);
        return 0;
    }
    case NM_DBLCLK:
    case NM_RCLICK:
    case NM_CLICK:
        Heard().push_back(pHeader->code == NM_DBLCLK ? "TREE DBLCLK" : pHeader->code == NM_RCLICK ? "TREE RCLICK" : "TREE CLICK");
        return 0;
    case TVN_KEYDOWN:
        Heard().push_back("TREE KEYDOWN vk=" + std::to_string(reinterpret_cast<const NMTVKEYDOWN*>(pHeader)->wVKey));
        return 0;
    default:
        return 0;
    }
}

// The parent: hears its views' notifications and takes a tree drag's drop.
inline LRESULT ParentProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Held by reference, so ending a drag below changes the shared state itself.
    SItemViewWindows& windows = Windows();
    switch (uMsg) {
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        // Both the handle and the id must match. Otherwise the line "NOTIFY from elsewhere" enters
        // the log and breaks an exact comparison of the whole log.
        if (pHeader->hwndFrom == windows.hList && pHeader->idFrom == kListID)
            return ListNotify(windows.hList, pHeader);
        if (pHeader->hwndFrom == windows.hTree && pHeader->idFrom == kTreeID)
            return TreeNotify(windows.hTree, pHeader);
        Heard().push_back("NOTIFY from elsewhere");
        return 0;
    }
    case WM_MOUSEMOVE:
        // Moves count only during a drag. The point is in the parent's client coordinates, because
        // the parent has the capture.
        if (windows.bDragging) {
            POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ClientToScreen(hWnd, &screen);
            ImageList_DragMove(screen.x, screen.y);
        }
        return 0;
    case WM_LBUTTONUP:
        if (windows.bDragging) {
            // The drop: where the pointer is over the tree.
            ImageList_EndDrag();
            ReleaseCapture();
            windows.bDragging = false;
            // The release comes in the parent's client coordinates, so the point goes by way of
            // the screen to the tree's own before the hit test.
            POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ClientToScreen(hWnd, &screen);
            TVHITTESTINFO hit;
            hit.pt = screen;
            ScreenToClient(windows.hTree, &hit.pt);
            const HTREEITEM hTarget = reinterpret_cast<HTREEITEM>(SendMessage(windows.hTree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
            // Only the log records the drop; the tree isn't changed. A release away from the nodes
            // has no target and reads "(none)".
            Heard().push_back("DROP " + NodeText(windows.hTree, windows.hDragged) + " on " + NodeText(windows.hTree, hTarget));
        }
        return 0;
    case WM_CONTEXTMENU:
        // wParam names the window the menu was asked for. Anything but the list is logged as the
        // tree.
        Heard().push_back("CONTEXTMENU from " + std::string(reinterpret_cast<HWND>(wParam) == windows.hList ? "list" : "tree"));
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// A parent with a report list (nine columns) and a tree beside it.
class CItemViewFixture {
public:
    // The log and the shared state start empty, so nothing from an earlier fixture shows. The
    // style parameter applies to the list only and is added to the fixed child window styles.
    explicit CItemViewFixture(DWORD listStyle = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS)
    {
        Heard().clear();
        Windows() = SItemViewWindows();
        WNDCLASS parentClass;
        parentClass.lpfnWndProc = &ParentProc;
        parentClass.lpszClassName = L"CorvaneItemViewParent";
        RegisterClass(&parentClass);
        m_hParent = CreateWindowEx(0, L"CorvaneItemViewParent", L"Views", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 30, 40, 900, 480,
                                   nullptr, 0, nullptr);
        m_hList = CreateWindowEx(WS_EX_CLIENTEDGE, WC_LISTVIEW, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | listStyle, 0, 0, 640,
                                 400, m_hParent, kListID, nullptr);
        m_hTree = CreateWindowEx(WS_EX_CLIENTEDGE, WC_TREEVIEW, L"",
                                 WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS,
                                 650, 0, 230, 400, m_hParent, kTreeID, nullptr);
        // The handles are known to ParentProc only from here on. Whatever the views sent while
        // they were being created was logged as coming from elsewhere, and the clear after the
        // pump drops it.
        Windows().hParent = m_hParent;
        Windows().hList = m_hList;
        Windows().hTree = m_hTree;
        Pump();
        Heard().clear();
    }
    // Destroying the parent takes both views with it. The shared handles are reset last, so
    // notifications sent during the destruction still find their view.
    ~CItemViewFixture()
    {
        DestroyWindow(m_hParent);
        Pump();
        Windows() = SItemViewWindows();
    }
    HWND Parent() const { return m_hParent; }
    HWND List() const { return m_hList; }
    HWND Tree() const { return m_hTree; }
    // Short form for sending the list a message; the overload without arguments gives the handle.
    // The tree has the same pair.
    LRESULT List(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) const { return SendMessage(m_hList, uMsg, wParam, lParam); }
    LRESULT Tree(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) const { return SendMessage(m_hTree, uMsg, wParam, lParam); }
    void Pump() const { UiTestPump(); }

private:
    HWND m_hParent = nullptr;
    HWND m_hList = nullptr;
    HWND m_hTree = nullptr;
};

// Message parameters are integers, so each structure's address passes through this cast. The
// receiver must agree on the type, as the compiler can no longer check it.
template <typename T>
LPARAM Ptr(T* p)
{
    return reinterpret_cast<LPARAM>(p);
}

// The text field is not const because the same structure also serves for reading, hence the cast.
// The result is the column's index, or -1 when the insertion fails.
inline int InsertColumn(const CItemViewFixture& views, int index, const wchar_t* wszText, int width, int fmt = LVCFMT_CENTER)
{
    LVCOLUMN column;
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    column.pszText = const_cast<wchar_t*>(wszText);
    column.cx = width;
    column.fmt = fmt;
    return static_cast<int>(views.List(LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), Ptr(&column)));
}

// Gives the index where the row landed, which Fill compares with the one it asked for. The text is
// for column 0; the other cells need SetCell.
inline int InsertRow(const CItemViewFixture& views, int row, const std::wstring& text, LPARAM data)
{
    LVITEM item;
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    item.lParam = data;
    return static_cast<int>(views.List(LVM_INSERTITEMW, 0, Ptr(&item)));
}

// The row travels in wParam and the column in iSubItem; the item's own row field isn't used by
// this message.
inline bool SetCell(const CItemViewFixture& views, int row, int column, const std::wstring& text)
{
    LVITEM item;
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    return views.List(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), Ptr(&item)) != 0;
}

// Reads up to 127 characters. For a cell with a callback text the read makes the list ask its
// parent, so it also adds a DISPINFO line to the log.
inline std::wstring GetCell(const CItemViewFixture& views, int row, int column)
{
    wchar_t buffer[128] = {};
    LVITEM item;
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 128;
    views.List(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), Ptr(&item));
    return buffer;
}

// Only the bits in the mask change: state 0 with mask LVIS_SELECTED takes the selection away and
// leaves the focus alone. Row -1 means every row.
inline bool SetState(const CItemViewFixture& views, int row, UINT state, UINT mask)
{
    LVITEM item;
    item.state = state;
    item.stateMask = mask;
    return views.List(LVM_SETITEMSTATE, static_cast<WPARAM>(row), Ptr(&item)) != 0;
}

// The text names the row's number at insertion, as in "r3c1", so a row can still be recognised
// after deletions have moved it.
inline std::wstring CellOf(int row, int column)
{
    return L"r" + std::to_wstring(row) + L"c" + std::to_wstring(column);
}

constexpr int kColumns = 9;
constexpr int kRows = 1000;
inline const wchar_t* const kHeaders[kColumns] = {L"Start", L"End", L"Duration", L"Device", L"Device ID",
                                                 L"Type", L"Format", L"Video", L"Audio"};
// Column 4 has width 0 and takes no part in hit tests, yet it keeps its index and its texts.
inline const int kWidths[kColumns] = {80, 80, 80, 150, 0, 60, 60, 60, 60};

// Nine columns (one hidden at width 0) and 1,000 rows with sub-items;
// each row's data is 7000 + its number.
inline void Fill(const CItemViewFixture& views)
{
    for (int i = 0; i < kColumns; ++i)
        ASSERT_EQ(InsertColumn(views, i, kHeaders[i], kWidths[i]), i);
    for (int row = 0; row < kRows; ++row) {
        // An ASSERT leaves only this function, not the test that called it. Row 500 gets the data
        // 7500, which the list run reads back.
        ASSERT_EQ(InsertRow(views, row, CellOf(row, 0), 7000 + row), row);
        // Column 0 already has its text from the insertion.
        for (int column = 1; column < kColumns; ++column)
            ASSERT_TRUE(SetCell(views, row, column, CellOf(row, column)));
    }
}

// Starts before the first row with -1 and continues from each row found until the list answers -1,
// so the rows come out in ascending order.
inline std::vector<int> SelectedByMessages(const CItemViewFixture& views)
{
    std::vector<int> rows;
    for (LRESULT row = views.List(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED); row >= 0;
         row = views.List(LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED))
        rows.push_back(static_cast<int>(row));
    return rows;
}

// Compares what the widget shows with what the list answers to messages. The cell loop covers all
// nine columns, so with rows to check the list must have been set up by Fill. An empty row list
// checks just the row count and the selection.
inline void CheckView(const CItemViewFixture& views, IItemViewReader& reader, const std::vector<int>& expectedCells)
{
    if (!reader.HasViews())
        return;
    const HWND hList = views.List();
    // Fatal on a mismatch, because reading cells by row makes little sense when the counts differ.
    ASSERT_EQ(reader.RowCount(hList), views.List(LVM_GETITEMCOUNT));
    EXPECT_EQ(reader.SelectedRows(hList), SelectedByMessages(views));
    for (const int row : expectedCells)
        for (int column = 0; column < kColumns; ++column)
            EXPECT_EQ(Narrow(reader.CellText(hList, row, column)), Narrow(GetCell(views, row, column)))
                << "row " << row << " column " << column;
}

// Runs one filled list through selection, deletion, hit tests, rectangles, scrolling and emptying.
// The stages build on one another: later numbers count on the two rows deleted on the way.
inline void RunListTable(IItemViewReader& reader)
{
    CItemViewFixture views;
    // A mask of 0 in wParam applies every style bit given.
    views.List(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    Fill(views);
    views.Pump();
    if (reader.HasViews()) {
        for (int i = 0; i < kColumns; ++i) {
            EXPECT_EQ(Narrow(reader.HeaderText(views.List(), i)), Narrow(kHeaders[i]));
            EXPECT_EQ(reader.ColumnWidth(views.List(), i), kWidths[i]);
        }
    }
    EXPECT_EQ(views.List(LVM_GETITEMCOUNT), kRows);
    EXPECT_EQ(views.List(LVM_GETCOLUMNWIDTH, 4), 0);
    EXPECT_EQ(Narrow(GetCell(views, 999, 8)), "r999c8");
    LVITEM data;
    // Asks for the row's data alone, so no text buffer is needed. The structure is used again
    // after the deletions.
    data.mask = LVIF_PARAM;
    data.iItem = 500;
    ASSERT_TRUE(views.List(LVM_GETITEMW, 0, Ptr(&data)));
    EXPECT_EQ(data.lParam, 7500);
    CheckView(views, reader, {0, 1, 17, 999});

    // One step and the state expected after it. The steps run in order on the same list, so each
    // starts from what the one before left.
    struct SRow {
        const char* szName;
        std::function<void()> act;
        std::vector<int> selected;
        int focused;
    };
    // Selection and focus are tracked apart. Selecting row 998 without the focus bit leaves the
    // focus on 5, and clearing the selection doesn't move it either. Deleting row 2 then shifts
    // the selection from 10 to 9 and the focus from 5 to 4, and deleting row 9 removes the
    // selected row itself.
    const std::vector<SRow> rows = {
        {"select one", [&] { SetState(views, 3, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED); }, {3}, 3},
        {"move it: a single-selection list keeps one", [&] { SetState(views, 5, LVIS_SELECTED | LVIS_FOCUSED, 15); }, {5}, 5},
        {"select far down", [&] { SetState(views, 998, LVIS_SELECTED, LVIS_SELECTED); }, {998}, 5},
        {"clear every row's selection", [&] { SetState(views, -1, 0, LVIS_SELECTED); }, {}, 5},
        {"select again", [&] { SetState(views, 10, LVIS_SELECTED, LVIS_SELECTED); }, {10}, 5},
        {"delete a row before it: it moves up", [&] { views.List(LVM_DELETEITEM, 2); }, {9}, 4},
        {"delete the selected row", [&] { views.List(LVM_DELETEITEM, 9); }, {}, 4},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        row.act();
        // Lets pending work reach the widget before CheckView reads it.
        views.Pump();
        EXPECT_EQ(SelectedByMessages(views), row.selected);
        EXPECT_EQ(views.List(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), row.focused);
        EXPECT_EQ(views.List(LVM_GETSELECTEDCOUNT), static_cast<LRESULT>(row.selected.size()));
        CheckView(views, reader, {0, 2, 8, 9});
    }
    EXPECT_EQ(views.List(LVM_GETITEMCOUNT), kRows - 2);
    // Row 2 is gone, so the row inserted as 3 now stands at index 2.
    EXPECT_EQ(Narrow(GetCell(views, 2, 1)), "r3c1");
    // Index 8 holds the row inserted as 9, because only the deletion of row 2 was above it. Its
    // data is therefore 7009.
    data.iItem = 8;
    views.List(LVM_GETITEMW, 0, Ptr(&data));
    EXPECT_EQ(data.lParam, 7009) << "each row keeps its data";

    // Hit tests at row centres and outside, and the rectangles.
    struct SHit {
        const char* szName;
        POINT pt;
        int item;
        UINT flags;
        int subItem;
    };
    // Adds up to 630, so x = 629 is the last pixel of column 8 and x = 635 lies right of the
    // columns but still within the 640 wide list.
    const int32_t total = 80 + 80 + 80 + 150 + 0 + 60 * 4;
    // The third row's point is two and a half rows below the header. Its x = 200 falls between 160
    // and 240, which is column 2. Points on no row expect item -1 and column 0.
    const std::vector<SHit> hits = {
        {"first row", {40, kListViewHeaderHeight + kListViewRowHeight / 2}, 0, LVHT_ONITEMLABEL, 0},
        {"third row's duration", {200, kListViewHeaderHeight + 2 * kListViewRowHeight + kListViewRowHeight / 2}, 2, LVHT_ONITEMLABEL, 2},
        {"last column", {total - 1, kListViewHeaderHeight + 5}, 0, LVHT_ONITEMLABEL, 8},
        {"the header", {40, kListViewHeaderHeight / 2}, -1, LVHT_NOWHERE, 0},
        {"right of the columns", {total + 5, kListViewHeaderHeight + 5}, -1, LVHT_NOWHERE, 0},
        {"above", {40, -3}, -1, LVHT_ABOVE, 0},
        {"left", {-3, 40}, -1, LVHT_TOLEFT, 0},
        {"below", {40, 2000}, -1, LVHT_BELOW, 0},
    };
    for (const SHit& hit : hits) {
        SCOPED_TRACE(hit.szName);
        LVHITTESTINFO info;
        info.pt = hit.pt;
        // The item comes back both as the result and in the structure, and the two must agree.
        EXPECT_EQ(views.List(LVM_SUBITEMHITTEST, 0, Ptr(&info)), hit.item);
        EXPECT_EQ(info.iItem, hit.item);
        EXPECT_EQ(info.flags, hit.flags);
        EXPECT_EQ(info.iSubItem, hit.subItem);
    }
    RECT rect;
    // On input the left field chooses which rectangle is wanted, and the answer overwrites it, so
    // it has to be set again before each call.
    rect.left = LVIR_BOUNDS;
    ASSERT_TRUE(views.List(LVM_GETITEMRECT, 4, Ptr(&rect)));
    EXPECT_EQ(rect.top, kListViewHeaderHeight + 4 * kListViewRowHeight);
    EXPECT_EQ(rect.bottom - rect.top, kListViewRowHeight);
    // The bounds span all columns, 630 wide, while the label rectangle further down ends with
    // column 0 at 80.
    EXPECT_EQ(rect.right, total);
    rect.left = LVIR_LABEL;
    ASSERT_TRUE(views.List(LVM_GETITEMRECT, 4, Ptr(&rect)));
    EXPECT_EQ(rect.right, 80);
    // Only 998 rows are left, so index 1000 is out of range and must be refused.
    EXPECT_FALSE(views.List(LVM_GETITEMRECT, static_cast<WPARAM>(kRows), Ptr(&rect)));

    // Scrolled: the rows keep their place in the hit test.
    ASSERT_TRUE(views.List(LVM_ENSUREVISIBLE, 700, 0));
    views.Pump();
    const LRESULT top = views.List(LVM_GETTOPINDEX);
    EXPECT_GT(top, 600);
    LVHITTESTINFO info;
    // The point is taken after the scroll, so finding row 700 there shows that the hit test takes
    // the scroll position into account.
    info.pt = UiTestListCellPoint(views.List(), 700, 3);
    EXPECT_EQ(views.List(LVM_HITTEST, 0, Ptr(&info)), 700);
    rect.left = LVIR_BOUNDS;
    views.List(LVM_GETITEMRECT, 700, Ptr(&rect));
    // The list is 400 high, so the whole row must have come into view and not just its top.
    EXPECT_LE(rect.bottom, 400);

    views.List(LVM_DELETEALLITEMS);
    views.Pump();
    EXPECT_EQ(views.List(LVM_GETITEMCOUNT), 0);
    EXPECT_EQ(views.List(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
    CheckView(views, reader, {});
}

// Keeps the lines that begin with one of the prefixes, in their order. The break keeps a line from
// being added twice when two prefixes fit. As the match is at the start, "CLICK" takes neither
// "RCLICK" nor "COLUMNCLICK", while "DELETE" takes both deletion lines.
inline std::vector<std::string> Only(const std::vector<std::string>& heard, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> kept;
    for (const std::string& line : heard)
        for (const std::string& prefix : prefixes)
            if (line.rfind(prefix, 0) == 0) {
                kept.push_back(line);
                break;
            }
    return kept;
}

// The same "x,y" form that ListNotify writes after "pt=".
inline std::string Point(POINT pt)
{
    return std::to_string(pt.x) + "," + std::to_string(pt.y);
}

// Plays a person's clicks and keys on a small list and compares the exact order of the
// notifications.
inline void RunListTranscript(IItemViewReader& reader)
{
    CItemViewFixture views;
    views.List(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    for (int i = 0; i < 3; ++i)
        InsertColumn(views, i, kHeaders[i], 100);
    for (int row = 0; row < 8; ++row) {
        InsertRow(views, row, CellOf(row, 0), 100 + row);
        SetCell(views, row, 1, CellOf(row, 1));
        SetCell(views, row, 2, CellOf(row, 2));
    }
    views.Pump();
    // Drops what the filling logged, so the transcript starts with the first click.
    Heard().clear();
    const POINT at3 = UiTestListCellPoint(views.List(), 3, 1);
    const POINT at5 = UiTestListCellPoint(views.List(), 5, 2);
    // The queue is pumped after each action, so the notifications of one action are all in the log
    // before the next begins.
    ASSERT_TRUE(UiTestClickListRow(views.List(), 3, 1));
    views.Pump();
    ASSERT_TRUE(UiTestClickListRow(views.List(), 5, 2));
    views.Pump();
    if (reader.HasViews()) {
        EXPECT_EQ(reader.SelectedRows(views.List()), std::vector<int32_t>{5});
    }
    ASSERT_TRUE(UiTestClickListHeader(views.List(), 2));
    views.Pump();
    ASSERT_TRUE(UiTestDoubleClick(views.List(), at5));
    views.Pump();
    ASSERT_TRUE(UiTestClickListRow(views.List(), 6, 0, EUiTestButton::Right));
    views.Pump();
    ASSERT_TRUE(UiTestKeyInView(views.List(), VK_DOWN));
    views.Pump();
    // A click that moves the selection first tells of the old row's loss (3 to 0), then of the new
    // row's gain (0 to 3), and only then of the click itself. The right button moves the selection
    // too, before RCLICK and the context menu. For the Down key, 40, the KEYDOWN comes first and
    // the move from row 6 to 7 after it.
    const std::vector<std::string> expected = {
        Fields("ITEMCHANGED", 3, 0, 3, 0, LVIF_STATE) + " data=103",
        "CLICK item=3 sub=1 pt=" + Point(at3),
        Fields("ITEMCHANGED", 3, 0, 0, 3, LVIF_STATE) + " data=103",
        Fields("ITEMCHANGED", 5, 0, 3, 0, LVIF_STATE) + " data=105",
        "CLICK item=5 sub=2 pt=" + Point(at5),
        "COLUMNCLICK sub=2",
        // The double click's first click changes nothing.
        "CLICK item=5 sub=2 pt=" + Point(at5),
        "DBLCLK item=5 sub=2 pt=" + Point(at5) + " hit=5",
        Fields("ITEMCHANGED", 5, 0, 0, 3, LVIF_STATE) + " data=105",
        Fields("ITEMCHANGED", 6, 0, 3, 0, LVIF_STATE) + " data=106",
        "RCLICK item=6 sub=0 pt=" + Point(UiTestListCellPoint(views.List(), 6, 0)),
        "CONTEXTMENU from list",
        "KEYDOWN vk=40",
        Fields("ITEMCHANGED", 6, 0, 0, 3, LVIF_STATE) + " data=106",
        Fields("ITEMCHANGED", 7, 0, 3, 0, LVIF_STATE) + " data=107",
    };
    EXPECT_EQ(Only(Heard(), {"ITEMCHANGED", "CLICK", "COLUMNCLICK", "DBLCLK", "RCLICK", "CONTEXTMENU", "KEYDOWN"}), expected);

    // Without a sort header a header click gives nothing.
    SetWindowLongPtr(views.List(), GWL_STYLE, GetWindowLongPtr(views.List(), GWL_STYLE) | LVS_NOSORTHEADER);
    Heard().clear();
    // The click itself must still succeed; it is the notification that has to stay away.
    ASSERT_TRUE(UiTestClickListHeader(views.List(), 1));
    views.Pump();
    EXPECT_TRUE(Only(Heard(), {"COLUMNCLICK"}).empty());
}

// Empties and refills a list that has a selected row, and checks which notifications that gives.
inline void RunRefillTranscript(IItemViewReader& reader)
{
    CItemViewFixture views;
    for (int i = 0; i < 2; ++i)
        InsertColumn(views, i, kHeaders[i], 100);
    for (int row = 0; row < 3; ++row)
        InsertRow(views, row, CellOf(row, 0), 10 + row);
    ASSERT_TRUE(UiTestClickListRow(views.List(), 1));
    views.Pump();
    Heard().clear();
    // The recordings list's refill: every row goes, the new ones come.
    views.List(LVM_DELETEALLITEMS);
    for (int row = 0; row < 2; ++row) {
        InsertRow(views, row, CellOf(row + 10, 0), 20 + row);
        SetCell(views, row, 1, CellOf(row + 10, 1));
    }
    views.Pump();
    // One line for the whole list, then one for each row in ascending order with its data. Row 1
    // was selected, yet its removal gives no ITEMCHANGED, which is why the filter below lets those
    // lines through.
    const std::vector<std::string> expected = {"DELETEALLITEMS", "DELETEITEM item=0 data=10", "DELETEITEM item=1 data=11",
                                               "DELETEITEM item=2 data=12"};
    EXPECT_EQ(Only(Heard(), {"DELETE", "ITEMCHANGED"}), expected);
    // The new row 1 must not inherit the selection of the old one.
    EXPECT_EQ(views.List(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
    if (reader.HasViews()) {
        EXPECT_EQ(reader.RowCount(views.List()), 2);
        EXPECT_TRUE(reader.SelectedRows(views.List()).empty());
        EXPECT_EQ(Narrow(reader.CellText(views.List(), 1, 1)), "r11c1");
    }
}

// Checks cells whose text the list doesn't store but asks its parent for.
inline void RunCallbackTexts(IItemViewReader& reader)
{
    CItemViewFixture views;
    for (int i = 0; i < 2; ++i)
        InsertColumn(views, i, i == 0 ? L"Index" : L"Name", i == 0 ? 80 : 200, LVCFMT_LEFT);
    // Asks for the wide form of the notifications, LVN_GETDISPINFOW, which is the one ListNotify
    // answers.
    views.List(LVM_SETUNICODEFORMAT, 1);
    for (int row = 0; row < 3; ++row) {
        LVITEM item;
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = row;
        // A marker value in place of a pointer to text. It tells the list to ask the parent
        // whenever the text is needed.
        item.pszText = LPSTR_TEXTCALLBACKW;
        item.lParam = row;
        views.List(LVM_INSERTITEMW, 0, Ptr(&item));
        LVITEM name;
        name.iSubItem = 1;
        name.pszText = LPSTR_TEXTCALLBACKW;
        views.List(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), Ptr(&name));
    }
    Heard().clear();
    EXPECT_EQ(Narrow(GetCell(views, 2, 1)), "cb 2 1");
    // One read gives one question, which carries the row's data along with its place.
    EXPECT_EQ(Only(Heard(), {"DISPINFO"}), std::vector<std::string>{"DISPINFO item=2 sub=1 data=2"});
    // Asked again at every read: nothing is kept.
    EXPECT_EQ(Narrow(GetCell(views, 2, 1)), "cb 2 1");
    // The log wasn't cleared between the two reads, so it now holds both questions.
    EXPECT_EQ(Only(Heard(), {"DISPINFO"}).size(), 2u);
    if (reader.HasViews()) {
        Heard().clear();
        EXPECT_EQ(Narrow(reader.CellText(views.List(), 1, 0)), "cb 1 0");
        // Looks for at least one question and not for an exact number, as a widget may ask more
        // than once.
        EXPECT_FALSE(Only(Heard(), {"DISPINFO item=1 sub=0"}).empty()) << "the view asks when it shows the text";
    }
}

// hAfter is either a sibling's handle or one of TVI_FIRST, TVI_LAST and TVI_SORT. The normal and
// the selected image are the same, so selecting a node doesn't change its picture.
inline HTREEITEM InsertNode(const CItemViewFixture& views, HTREEITEM hParent, HTREEITEM hAfter, const wchar_t* wszText,
                            LPARAM data, int image = 0)
{
    TVINSERTSTRUCT insert;
    insert.hParent = hParent;
    insert.hInsertAfter = hAfter;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    insert.item.pszText = const_cast<wchar_t*>(wszText);
    insert.item.lParam = data;
    insert.item.iImage = image;
    insert.item.iSelectedImage = image;
    return reinterpret_cast<HTREEITEM>(views.Tree(TVM_INSERTITEMW, 0, Ptr(&insert)));
}

// One step through the tree. Codes such as TVGN_ROOT and TVGN_CARET start from no item, so null is
// passed with them.
inline HTREEITEM Next(const CItemViewFixture& views, UINT code, HTREEITEM hItem)
{
    return reinterpret_cast<HTREEITEM>(views.Tree(TVM_GETNEXTITEM, code, Ptr(hItem)));
}

// Lists direct children only, in sibling order, whether or not the parent is expanded.
inline std::vector<std::string> ChildTexts(const CItemViewFixture& views, HTREEITEM hParent)
{
    std::vector<std::string> texts;
    for (HTREEITEM hChild = Next(views, TVGN_CHILD, hParent); hChild != nullptr; hChild = Next(views, TVGN_NEXT, hChild))
        texts.push_back(NodeText(views.Tree(), hChild));
    return texts;
}

// The sort of the alarm device first (7 before every other, then by id).
inline int CompareDevices(LPARAM a, LPARAM b, LPARAM first)
{
    if (a == first)
        return -1;
    if (b == first)
        return 1;
    // The ids compared here are 3, 5 and 7, so the difference fits an int. With 7 as the first
    // one, the order 3, 7, 5 becomes 7, 3, 5.
    return static_cast<int>(a - b);
}

// Walks the rows that messages report as shown and compares them with the widget's rows by
// position.
inline void CheckTreeView(const CItemViewFixture& views, IItemViewReader& reader)
{
    if (!reader.HasViews())
        return;
    std::vector<std::string> shown;
    // TVGN_NEXTVISIBLE passes over the children of collapsed nodes, so the place in this walk is
    // the row number in the widget.
    for (HTREEITEM h = Next(views, TVGN_ROOT, nullptr); h != nullptr; h = Next(views, TVGN_NEXTVISIBLE, h))
        shown.push_back(NodeText(views.Tree(), h));
    ASSERT_EQ(reader.RowCount(views.Tree()), static_cast<int32_t>(shown.size()));
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(Narrow(reader.CellText(views.Tree(), static_cast<int32_t>(i), 0)), shown[i]) << "row " << i;
    std::vector<int32_t> selected;
    const HTREEITEM hCaret = Next(views, TVGN_CARET, nullptr);
    // The caret's row is found by its text, so the names of the shown nodes must be distinct.
    // Without a caret, or with one that isn't shown, no row is expected to be selected.
    for (size_t i = 0; i < shown.size(); ++i)
        if (hCaret != nullptr && shown[i] == NodeText(views.Tree(), hCaret))
            selected.push_back(static_cast<int32_t>(i));
    EXPECT_EQ(reader.SelectedRows(views.Tree()), selected);
}

// Builds one tree and takes it through navigation, expansion, selection, hit tests, mouse and key
// input, a drag and a deletion. Each part counts on the expansion and the caret that the parts
// before it left, so their order matters.
inline void RunTreeTable(IItemViewReader& reader)
{
    CItemViewFixture views;
    const HTREEITEM hRoot = InsertNode(views, TVI_ROOT, TVI_LAST, L"CVN", 0);
    const HTREEITEM hOnline = InsertNode(views, hRoot, TVI_LAST, L"Online Devices", 0);
    const HTREEITEM hOffline = InsertNode(views, hRoot, TVI_LAST, L"Offline Devices", 0);
    const HTREEITEM hMonitor = InsertNode(views, hRoot, TVI_FIRST, L"My Monitor", 0);
    // Goes in after a given sibling, which puts it between My Monitor and Online Devices.
    const HTREEITEM hServer = InsertNode(views, hRoot, hMonitor, L"My Server", 0);
    ASSERT_NE(hServer, nullptr);
    // Needs the children to exist already, as a node without any can't be expanded. Without this
    // step the navigation below would find only the root visible.
    views.Tree(TVM_EXPAND, TVE_EXPAND, Ptr(hRoot));
    EXPECT_EQ(ChildTexts(views, hRoot), (std::vector<std::string>{"My Monitor", "My Server", "Online Devices", "Offline Devices"}));
    // Added out of order on purpose, so that each insertion has to find its place among those
    // already there.
    for (const wchar_t* wszName : {L"delta", L"Alpha", L"charlie", L"Bravo"})
        InsertNode(views, hOffline, TVI_SORT, wszName, 0);
    EXPECT_EQ(ChildTexts(views, hOffline), (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));
    HTREEITEM hDevice7 = nullptr;
    for (const int id : {3, 7, 5}) {
        const std::wstring name = L"Device " + std::to_wstring(id);
        const HTREEITEM hDevice = InsertNode(views, hOnline, TVI_LAST, name.c_str(), id);
        if (id == 7)
            hDevice7 = hDevice;
    }
    // A child below one of the devices to be sorted. It has to stay with Device 7 when that node
    // moves to the front.
    const HTREEITEM hChannel = InsertNode(views, hDevice7, TVI_LAST, L"Camera 1", 0);
    TVSORTCB sort;
    sort.hParent = hOnline;
    sort.lpfnCompare = &CompareDevices;
    sort.lParam = 7;
    ASSERT_TRUE(views.Tree(TVM_SORTCHILDRENCB, 0, Ptr(&sort)));
    EXPECT_EQ(ChildTexts(views, hOnline), (std::vector<std::string>{"Device 7", "Device 3", "Device 5"}));
    // The root, its 4 children, 4 offline names, 3 devices and 1 camera make 13; nodes under
    // collapsed parents count too.
    EXPECT_EQ(views.Tree(TVM_GETCOUNT), 13);

    // Every navigation code.
    struct SNavigation {
        const char* szName;
        UINT code;
        HTREEITEM hFrom;
        const char* szExpected;
    };
    // Only the root is expanded at this point, so Offline Devices is the last visible row although
    // it has four children.
    const std::vector<SNavigation> navigation = {
        {"root", TVGN_ROOT, nullptr, "CVN"},
        {"child", TVGN_CHILD, hRoot, "My Monitor"},
        {"next", TVGN_NEXT, hMonitor, "My Server"},
        {"previous", TVGN_PREVIOUS, hOnline, "My Server"},
        {"no previous of the first", TVGN_PREVIOUS, hMonitor, "(none)"},
        {"parent", TVGN_PARENT, hOnline, "CVN"},
        {"a top item has none", TVGN_PARENT, hRoot, "(none)"},
        {"first visible", TVGN_FIRSTVISIBLE, nullptr, "CVN"},
        {"next visible skips a collapsed node's children", TVGN_NEXTVISIBLE, hOnline, "Offline Devices"},
        {"previous visible", TVGN_PREVIOUSVISIBLE, hServer, "My Monitor"},
        {"last visible", TVGN_LASTVISIBLE, nullptr, "Offline Devices"},
        {"no caret yet", TVGN_CARET, nullptr, "(none)"},
    };
    for (const SNavigation& row : navigation) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(NodeText(views.Tree(), Next(views, row.code, row.hFrom)), row.szExpected);
    }
    views.Pump();
    CheckTreeView(views, reader);

    // Expand by the program: the first time notifies, as the system does.
    Heard().clear();
    // Three calls in a row but a single pair of notifications: neither the collapse nor the second
    // expansion sends any.
    EXPECT_TRUE(views.Tree(TVM_EXPAND, TVE_EXPAND, Ptr(hOnline)));
    EXPECT_TRUE(views.Tree(TVM_EXPAND, TVE_COLLAPSE, Ptr(hOnline)));
    EXPECT_TRUE(views.Tree(TVM_EXPAND, TVE_EXPAND, Ptr(hOnline)));
    EXPECT_FALSE(views.Tree(TVM_EXPAND, TVE_EXPAND, Ptr(hChannel))) << "no children";
    EXPECT_EQ(Heard(), (std::vector<std::string>{"EXPANDING Online Devices action=2", "EXPANDED Online Devices action=2"}));
    // The sort has put Device 7 first, so it is the row right after its opened parent.
    EXPECT_EQ(NodeText(views.Tree(), Next(views, TVGN_NEXTVISIBLE, hOnline)), "Device 7");
    views.Pump();
    CheckTreeView(views, reader);

    // Select: old and new.
    Heard().clear();
    ASSERT_TRUE(views.Tree(TVM_SELECTITEM, TVGN_CARET, Ptr(hServer)));
    ASSERT_TRUE(views.Tree(TVM_SELECTITEM, TVGN_CARET, Ptr(hChannel)));
    EXPECT_EQ(NodeText(views.Tree(), Next(views, TVGN_CARET, nullptr)), "Camera 1");
    // Action 0 marks a change made by the program and not by mouse or key. Selecting Camera 1 also
    // opens Device 7, so just the SELCHANGED lines are compared.
    EXPECT_EQ(Only(Heard(), {"SELCHANGED"}),
              (std::vector<std::string>{"SELCHANGED old=(none) new=My Server action=0 data=0",
                                        "SELCHANGED old=My Server new=Camera 1 action=0 data=0"}));
    EXPECT_EQ(views.Tree(TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(hDevice7), TVIS_EXPANDED), TVIS_EXPANDED)
        << "the caret's parents open";
    views.Pump();
    CheckTreeView(views, reader);

    // Hit tests on the rows.
    const POINT onServer = UiTestTreeNodePoint(views.Tree(), hServer);
    TVHITTESTINFO hit;
    hit.pt = onServer;
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(views.Tree(TVM_HITTEST, 0, Ptr(&hit))), hServer);
    EXPECT_EQ(hit.flags, TVHT_ONITEMLABEL);
    // Nine rows are shown by now. Height 380 is below the last of them but still inside the 400
    // high tree.
    hit.pt = POINT{onServer.x, 380};
    EXPECT_EQ(views.Tree(TVM_HITTEST, 0, Ptr(&hit)), 0);
    EXPECT_EQ(hit.flags, TVHT_NOWHERE);
    // Camera 1 is three levels down, Device 7 two (with its button).
    hit.pt = POINT{kTreeViewIndent + 5, UiTestTreeNodePoint(views.Tree(), hChannel).y};
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(views.Tree(TVM_HITTEST, 0, Ptr(&hit))), hChannel);
    EXPECT_EQ(hit.flags, TVHT_ONITEMINDENT);
    // Each level takes one indent, and the root has a button column of its own. Device 7 is two
    // levels down, so its button fills the third column, with its middle at 2.5 indents.
    hit.pt = POINT{2 * kTreeViewIndent + kTreeViewIndent / 2, UiTestTreeNodePoint(views.Tree(), hDevice7).y};
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(views.Tree(TVM_HITTEST, 0, Ptr(&hit))), hDevice7);
    EXPECT_EQ(hit.flags, TVHT_ONITEMBUTTON);

    // A person's clicks, double click, right click and key.
    Heard().clear();
    ASSERT_TRUE(UiTestClickTreeNode(views.Tree(), hOffline));
    views.Pump();
    ASSERT_TRUE(UiTestDoubleClickTreeNode(views.Tree(), hOffline));
    views.Pump();
    ASSERT_TRUE(UiTestClickTreeNode(views.Tree(), hServer, EUiTestButton::Right));
    views.Pump();
    ASSERT_TRUE(UiTestKeyInView(views.Tree(), VK_UP));
    views.Pump();
    // Action 1 is the mouse and 2 the keyboard. The double click's first click finds its node
    // already selected, and its second opens the node for the first time, hence the expansion
    // pair. The right click doesn't move the caret: the Up key, 38, still starts from Offline
    // Devices and goes to the row above, Device 5, whose data is its id.
    const std::vector<std::string> expected = {
        "SELCHANGED old=Camera 1 new=Offline Devices action=1 data=0",
        "TREE CLICK",
        "TREE CLICK",
        "TREE DBLCLK",
        "EXPANDING Offline Devices action=2",
        "EXPANDED Offline Devices action=2",
        "TREE RCLICK",
        "CONTEXTMENU from tree",
        "TREE KEYDOWN vk=38",
        "SELCHANGED old=Offline Devices new=Device 5 action=2 data=5",
    };
    // The whole log is compared without a filter, so one stray notification fails the test.
    EXPECT_EQ(Heard(), expected);
    views.Pump();
    CheckTreeView(views, reader);

    // A drag of one node onto another: begin-drag, then the frame's drop.
    Heard().clear();
    const POINT onMonitor = UiTestTreeNodePoint(views.Tree(), hMonitor);
    // The tree starts the drag, TreeNotify hands the capture to the parent, and the parent's
    // button-up case logs the drop.
    ASSERT_TRUE(UiTestDragTreeNode(views.Tree(), hChannel, onMonitor));
    views.Pump();
    EXPECT_EQ(Heard(), (std::vector<std::string>{"BEGINDRAG Camera 1 data=0", "DROP Camera 1 on My Monitor"}));
    // After the drop neither the capture nor a drag image may be left over.
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_FALSE(UiCurrentDragImage().bDragging);

    // Deleting the caret's node moves the caret; every node gone is told.
    Heard().clear();
    ASSERT_TRUE(views.Tree(TVM_SELECTITEM, TVGN_CARET, Ptr(hChannel)));
    // Selecting Camera 1 again has logged lines of its own, which are dropped here.
    Heard().clear();
    // Takes the child Camera 1 along, so the count falls from 13 to 11. The caret was inside the
    // deleted part and moves to the next sibling, Device 3.
    ASSERT_TRUE(views.Tree(TVM_DELETEITEM, 0, Ptr(hDevice7)));
    EXPECT_EQ(NodeText(views.Tree(), Next(views, TVGN_CARET, nullptr)), "Device 3");
    EXPECT_EQ(views.Tree(TVM_GETCOUNT), 11);
    TVITEM gone;
    // Camera 1 went with its parent and was not deleted by name, yet its handle must be dead as
    // well.
    gone.mask = TVIF_TEXT;
    gone.hItem = hChannel;
    EXPECT_EQ(views.Tree(TVM_GETITEMW, 0, Ptr(&gone)), 0) << "a dead handle finds nothing";
    views.Pump();
    CheckTreeView(views, reader);
}

// Four 16x16 images in one strip, each of one colour, the last one's
// right half masked out.
inline HIMAGELIST MakeStripImages()
{
    const HIMAGELIST hImages = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 10, 10);
    const HDC hDC = CreateCompatibleDC(nullptr);
    const HBITMAP hStrip = CreateCompatibleBitmap(hDC, 64, 16);
    const HBITMAP hMask = CreateCompatibleBitmap(hDC, 64, 16);
    const COLORREF colours[4] = {RGB(200, 0, 0), RGB(0, 160, 0), RGB(0, 0, 220), RGB(240, 200, 0)};
    // The DC's own bitmap, selected again at the end so that the mask is free to be deleted. The
    // strip is already free once the mask takes its place.
    HGDIOBJ hOld = SelectObject(hDC, hStrip);
    for (int i = 0; i < 4; ++i) {
        const HBRUSH hBrush = CreateSolidBrush(colours[i]);
        const RECT rect{16 * i, 0, 16 * i + 16, 16};
        FillRect(hDC, &rect, hBrush);
        DeleteObject(hBrush);
    }
    SelectObject(hDC, hMask);
    const HBRUSH hWhite = CreateSolidBrush(RGB(255, 255, 255));
    // Image 3 covers x from 48 to 63, so 56 to 63 is its right half. White in the mask means
    // transparent, and the part left unpainted counts as opaque.
    const RECT masked{56, 0, 64, 16};
    FillRect(hDC, &masked, hWhite);
    DeleteObject(hWhite);
    SelectObject(hDC, hOld);
    DeleteDC(hDC);
    // The width decides how many images go in: 64 / 16 = 4. The result is the index of the first
    // one added, 0 in an empty list.
    EXPECT_EQ(ImageList_Add(hImages, hStrip, hMask), 0);
    DeleteObject(hStrip);
    DeleteObject(hMask);
    return hImages;
}

// The strip's colours as the list returns them, with alpha at the top and then red, green and
// blue. RGB(200, 0, 0) becomes 0xFFC80000, as 200 is 0xC8; a COLORREF itself holds red in its
// lowest byte.
constexpr uint32_t kStripColours[4] = {0xFFC80000u, 0xFF00A000u, 0xFF0000DCu, 0xFFF0C800u};

// Pixels are stored row by row. A failed read gives a value that matches none of the expected
// colours, so it shows up as a failed comparison.
inline uint32_t ImagePixel(HIMAGELIST hImages, int i, int x, int y)
{
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    if (!UiImageListPixels(hImages, i, &pixels, &width, nullptr, nullptr))
        return 0x12345678u;
    return pixels[static_cast<size_t>(y * width + x)];
}

// Takes one image list through masks, added icons, added pixels, a replacement, a removal and its
// destruction. The indices follow from one step to the next.
inline void RunImageListTable()
{
    const HIMAGELIST hImages = MakeStripImages();
    ASSERT_EQ(ImageList_GetImageCount(hImages), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ImagePixel(hImages, i, 0, 0), kStripColours[i]);
        EXPECT_EQ(ImagePixel(hImages, i, 7, 15), kStripColours[i]);
    }
    // Image 3 is masked from its own x = 8 on, so (8, 8) is the first transparent column and (7,
    // 15) above is still opaque.
    EXPECT_EQ(ImagePixel(hImages, 3, 8, 8), 0u) << "masked: transparent";
    EXPECT_EQ(ImagePixel(hImages, 3, 15, 0), 0u);
    // An icon, pixels, a replacement and a removal.
    std::vector<uint32_t> pixels(16 * 16, 0xFF101010u);
    const HICON hIcon = CreateIconFromPixels(16, 16, pixels.data());
    EXPECT_EQ(ImageList_AddIcon(hImages, hIcon), 4);
    DestroyIcon(hIcon);
    // The same grey serves for the added image and for the replacement of image 0 below.
    pixels.assign(16 * 16, 0xFF202020u);
    EXPECT_EQ(UiImageListAddPixels(hImages, pixels.data()), 5);
    uint64_t before = 0;
    uint64_t after = 0;
    // Only the last output is wanted, so the others are null. Its value must change with a
    // replacement, although the index stays the same.
    UiImageListPixels(hImages, 0, nullptr, nullptr, nullptr, &before);
    const HICON hReplacement = CreateIconFromPixels(16, 16, pixels.data());
    EXPECT_EQ(ImageList_ReplaceIcon(hImages, 0, hReplacement), 0);
    DestroyIcon(hReplacement);
    UiImageListPixels(hImages, 0, nullptr, nullptr, nullptr, &after);
    EXPECT_NE(before, after) << "a replaced image is new to the views";
    EXPECT_EQ(ImagePixel(hImages, 0, 3, 3), 0xFF202020u);
    // Six images become five and the later ones move down by one, so the blue image from index 2
    // is then found at 1.
    EXPECT_TRUE(ImageList_Remove(hImages, 1));
    EXPECT_EQ(ImageList_GetImageCount(hImages), 5);
    EXPECT_EQ(ImagePixel(hImages, 1, 0, 0), kStripColours[2]);
    // With five images left, index 9 is out of range and nothing is removed.
    EXPECT_FALSE(ImageList_Remove(hImages, 9));
    EXPECT_TRUE(ImageList_Destroy(hImages));
    EXPECT_EQ(ImageList_GetImageCount(hImages), 0) << "a dead list is refused";
    EXPECT_EQ(ImageList_Add(hImages, nullptr, nullptr), -1);
}

} // namespace item_view_tables
