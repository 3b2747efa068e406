// The list view, tree view and image list tables on the desktop backend,
// each row also read back from the QTreeView, and the views grabbed.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/ui/desktop/QtBackend.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "platform/ui/tests/ItemViewTableRuns.h"

namespace {

using namespace item_view_tables;

// Reads the rows back from the views' QTreeView and its model.
class CQtItemViews final : public IItemViewReader {
public:
    bool HasViews() const override { return true; }
    int32_t RowCount(HWND hView) override
    {
        QTreeView* pView = View(hView);
        // -1 tells a missing view from an empty one, which gives 0.
        if (pView == nullptr)
            return -1;
        // The model's plain rowCount covers just the top level. A tree's rows are therefore
        // counted by walking what the view shows, children of expanded nodes included.
        if (IsTree(hView))
            return static_cast<int32_t>(Shown(pView).size());
        return pView->model()->rowCount();
    }
    std::wstring CellText(HWND hView, int32_t row, int32_t column) override
    {
        QTreeView* pView = View(hView);
        if (pView == nullptr)
            return {};
        if (IsTree(hView)) {
            const std::vector<QModelIndex> shown = Shown(pView);
            // The column plays no part for a tree, and a row outside the shown ones gives an empty
            // text.
            return row >= 0 && static_cast<size_t>(row) < shown.size() ? shown[static_cast<size_t>(row)].data().toString().toStdWString()
                                                                       : std::wstring();
        }
        return pView->model()->index(row, column).data().toString().toStdWString();
    }
    std::vector<int32_t> SelectedRows(HWND hView) override
    {
        QTreeView* pView = View(hView);
        std::vector<int32_t> rows;
        if (pView == nullptr)
            return rows;
        // A tree row is its position in the walk, so the result is already in ascending order. A
        // node under a collapsed parent is not in the walk and is not reported.
        if (IsTree(hView)) {
            const std::vector<QModelIndex> shown = Shown(pView);
            for (size_t i = 0; i < shown.size(); ++i)
                if (pView->selectionModel()->isSelected(shown[i]))
                    rows.push_back(static_cast<int32_t>(i));
            return rows;
        }
        // selectedRows gives the rows selected across all their columns, in no promised order; the
        // sort below lets tests compare against a plain list.
        for (const QModelIndex& index : pView->selectionModel()->selectedRows())
            rows.push_back(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::wstring HeaderText(HWND hView, int32_t column) override
    {
        QTreeView* pView = View(hView);
        return pView != nullptr ? pView->model()->headerData(column, Qt::Horizontal).toString().toStdWString() : std::wstring();
    }
    int32_t ColumnWidth(HWND hView, int32_t column) override
    {
        QTreeView* pView = View(hView);
        return pView != nullptr ? pView->header()->sectionSize(column) : -1;
    }

    // Public and static so that tests can reach the widget without a reader. A missing view is
    // recorded as a failure but null is still returned, because a fatal assertion cannot leave a
    // function that returns a value. Callers therefore have to check the result.
    static QTreeView* View(HWND hView)
    {
        auto* pBackend = dynamic_cast<CQtBackend*>(&UiBackendForThisThread());
        auto* pView = qobject_cast<QTreeView*>(pBackend != nullptr ? pBackend->WidgetOf(hView) : nullptr);
        EXPECT_NE(pView, nullptr) << "no QTreeView";
        return pView;
    }

private:
    static bool IsTree(HWND hView) { return GetClassName(hView) == WC_TREEVIEW; }
    // The rows the tree shows, top to bottom.
    static std::vector<QModelIndex> Shown(QTreeView* pView)
    {
        std::vector<QModelIndex> shown;
        // indexBelow steps to the next row on display, entering expanded nodes and passing over
        // the children of collapsed ones, and turns invalid after the last. A root with one child
        // gives two rows when expanded and one when collapsed; an empty model gives none.
        for (QModelIndex index = pView->model()->index(0, 0); index.isValid(); index = pView->indexBelow(index))
            shown.push_back(index);
        return shown;
    }
};

class DesktopItemViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!StartDesktopForTest())
            GTEST_SKIP() << "no desktop backend";
    }
    // Runs after the windows local to the test body are gone, so messages and Qt events they leave
    // behind are handled before the next test starts.
    void TearDown() override
    {
        UiTestPump();
        LetQtRun();
    }
    CQtItemViews m_views;
};

TEST_F(DesktopItemViews, ListViewMessagesOnNineColumnsAndAThousandRows)
{
    RunListTable(m_views);
}

TEST_F(DesktopItemViews, ListViewNotificationsOfAPersonsInput)
{
    RunListTranscript(m_views);
}

TEST_F(DesktopItemViews, ListViewRefillTellsDeletionsAndNoSelectionChange)
{
    RunRefillTranscript(m_views);
}

TEST_F(DesktopItemViews, ListViewCallbackTextsAreAskedAtEveryRead)
{
    RunCallbackTexts(m_views);
}

TEST_F(DesktopItemViews, TreeViewInsertsNavigationSortSelectionAndDrag)
{
    RunTreeTable(m_views);
}

// A list with grid lines and full-row selection beside a tree, both with
// the strip's images, grabbed off screen.
class CItemViewShot {
public:
    // Fills both views, runs both queues, then grabs and loads the picture. Fatal assertions
    // cannot be used in a constructor, so a failed grab is only recorded here and the tests check
    // the picture for null before they read pixels.
    CItemViewShot()
    {
        m_hImages = MakeStripImages();
        // A mask of 0 in wParam means that the whole set of extended styles is replaced by the
        // given one.
        m_views.List(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
        // The list and the tree use the same image list, so a given index means the same colour in
        // both; the destructor destroys it once.
        m_views.List(LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(m_hImages));
        m_views.Tree(TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(m_hImages));
        const wchar_t* const headers[3] = {L"Start", L"Device", L"Format"};
        for (int i = 0; i < 3; ++i)
            InsertColumn(m_views, i, headers[i], i == 1 ? 160 : 110);
        const wchar_t* const devices[4] = {L"Harbour", L"Gatehouse", L"Warehouse", L"Platform"};
        for (int row = 0; row < 4; ++row) {
            LVITEM item;
            item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
            item.iItem = row;
            // Row 2 gives "10:02:00". The string is a named local because the item keeps only a
            // pointer to it, which must stay valid until the insert message has returned.
            const std::wstring start = L"10:0" + std::to_wstring(row) + L":00";
            item.pszText = const_cast<wchar_t*>(start.c_str());
            item.iImage = row;
            item.lParam = row;
            m_views.List(LVM_INSERTITEMW, 0, Ptr(&item));
            // The row has to exist first: the insert sets column 0, and the other columns are
            // filled afterwards.
            SetCell(m_views, row, 1, devices[row]);
            SetCell(m_views, row, 2, L"mp4");
        }
        // Row 1 is the one selected, which leaves row 2 as the unselected neighbour for the band
        // check.
        SetState(m_views, 1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        m_hRoot = InsertNode(m_views, TVI_ROOT, TVI_LAST, L"Monitor", 0, 0);
        // The child gets image 2 and the root image 0, so the grab can tell the two nodes apart.
        m_hChild = InsertNode(m_views, m_hRoot, TVI_LAST, L"Camera", 0, 2);
        // Done after the child is inserted, since a node without children has nothing to expand.
        // Left collapsed, the root would hide the child from the picture.
        m_views.Tree(TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(m_hRoot));
        m_views.Pump();
        LetQtRun();
        const char* szFolder = getenv("XDG_RUNTIME_DIR");
        m_path = std::string(szFolder != nullptr ? szFolder : "/tmp") + "/item-views-shot.png";
        EXPECT_TRUE(UiTestGrab(m_views.Parent(), m_path));
        m_shot.load(QString::fromStdString(m_path));
        m_shot = m_shot.convertToFormat(QImage::Format_ARGB32);
        if (const char* szKeep = getenv("CORVANE_KEEP_ITEM_VIEWS_SHOT"))
            m_shot.save(QString::fromUtf8(szKeep));
    }
    ~CItemViewShot()
    {
        // The tests read the picture from memory, so the file can go whether or not they passed.
        std::remove(m_path.c_str());
        ImageList_Destroy(m_hImages);
    }
    const CItemViewFixture& Views() const { return m_views; }
    const QImage& Shot() const { return m_shot; }
    const std::string& Path() const { return m_path; }
    HTREEITEM Root() const { return m_hRoot; }
    HTREEITEM Child() const { return m_hChild; }

    // A point of the list or tree in the parent's grab.
    QPoint InParent(HWND hView, POINT point) const
    {
        // Moves a point from the view's own coordinates by the view's corner. With the corner at
        // (200, 10), the point (4, 8) becomes (204, 18).
        RECT place;
        GetWindowRect(hView, &place);
        return QPoint(place.left + point.x, place.top + point.y);
    }

private:
    CItemViewFixture m_views;
    HIMAGELIST m_hImages = nullptr;
    HTREEITEM m_hRoot = nullptr;
    HTREEITEM m_hChild = nullptr;
    std::string m_path;
    QImage m_shot;
};

TEST_F(DesktopItemViews, GrabShowsTheImagesAndTheSelectedRowsBandAcrossEveryColumn)
{
    CItemViewShot shot;
    ASSERT_FALSE(shot.Shot().isNull());
    const HWND hList = shot.Views().List();
    // Each row's image where the layer puts its icon.
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        RECT icon;
        // LVM_GETITEMRECT reads from left which part of the row is wanted, then overwrites the
        // whole rectangle with the answer. The value must be set anew before each call.
        icon.left = LVIR_ICON;
        ASSERT_TRUE(SendMessage(hList, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&icon)));
        EXPECT_EQ(icon.right - icon.left, 16);
        // Probes 4 pixels inside the image's left edge at half its height, where the strip's
        // colour for this row is expected.
        EXPECT_EQ(shot.Shot().pixel(shot.InParent(hList, POINT{icon.left + 4, (icon.top + icon.bottom) / 2})),
                  kStripColours[row]);
    }
    // The selected row's band spans every column; the next row has none.
    QTreeView* pView = CQtItemViews::View(hList);
    ASSERT_NE(pView, nullptr);
    // Taken from the view's own palette, so the check does not depend on the desktop's colour
    // theme.
    const QRgb highlight = pView->palette().highlight().color().rgb();
    int32_t left = 0;
    for (int column = 0; column < 3; ++column) {
        SCOPED_TRACE(column);
        const int32_t width = static_cast<int32_t>(SendMessage(hList, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
        // Column 0 is probed behind its 16 pixel image and the margin, the others 3 pixels inside
        // their left edge. With widths 110, 160 and 110, columns 1 and 2 start at 110 and 270, so
        // their left probes are at 113 and 273.
        const int32_t x = column == 0 ? 16 + kListViewIconMargin + 3 : left + 3;
        const POINT selected = UiTestListCellPoint(hList, 1, column);
        const POINT other = UiTestListCellPoint(hList, 2, column);
        EXPECT_EQ(shot.Shot().pixel(shot.InParent(hList, POINT{x, selected.y})), highlight);
        // 4 pixels before the column's right edge, at 106, 266 and 376 for those widths. Together
        // with the left probe this shows that the band does not end with the text.
        EXPECT_EQ(shot.Shot().pixel(shot.InParent(hList, POINT{left + width - 4, selected.y})), highlight);
        EXPECT_NE(shot.Shot().pixel(shot.InParent(hList, POINT{x, other.y})), highlight);
        left += width;
    }
    // The tree's nodes show their images before their labels.
    const HWND hTree = shot.Views().Tree();
    for (const auto& [hItem, image] : {std::pair{shot.Root(), 0}, std::pair{shot.Child(), 2}}) {
        RECT label;
        // TVM_GETITEMRECT expects the item's handle in the first bytes of the rectangle. Copying
        // the bytes avoids writing a handle through a pointer to a RECT.
        std::memcpy(static_cast<void*>(&label), &hItem, sizeof(hItem));
        // The 1 asks for the label's rectangle alone instead of the whole line, so its left edge
        // can serve to find the image.
        ASSERT_TRUE(SendMessage(hTree, TVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&label)));
        // 2 pixels for the gap and 8 for half of a 16 pixel image lead from the label back to the
        // image's middle.
        EXPECT_EQ(shot.Shot().pixel(shot.InParent(hTree, POINT{label.left - 2 - 8, (label.top + label.bottom) / 2})),
                  kStripColours[image]);
    }
}

// The model tells the view of the rows a change touched: no reset but for
// delete-all, so the view keeps its selection and scroll.
TEST_F(DesktopItemViews, ModelSignalsOnlyTheRowsAChangeTouches)
{
    CItemViewFixture views;
    QTreeView* pView = CQtItemViews::View(views.List());
    ASSERT_NE(pView, nullptr);
    int resets = 0;
    int inserted = 0;
    int removed = 0;
    QObject::connect(pView->model(), &QAbstractItemModel::modelReset, pView, [&] { ++resets; });
    // Both ends of the range are included, hence the 1: rows 3 to 5 count as three. Counting rows
    // instead of signals keeps the result the same if several rows are told in one signal.
    QObject::connect(pView->model(), &QAbstractItemModel::rowsInserted, pView,
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(pView->model(), &QAbstractItemModel::rowsRemoved, pView,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    InsertColumn(views, 0, L"Time", 100);
    InsertColumn(views, 1, L"Device", 100);
    // Starts counting after the columns are in, so a reset caused by them does not matter; from
    // here on just the row changes are measured.
    resets = 0;
    for (int row = 0; row < 2000; ++row) {
        InsertRow(views, row, CellOf(row, 0), row);
        SetCell(views, row, 1, CellOf(row, 1));
    }
    SetState(views, 1500, LVIS_SELECTED, LVIS_SELECTED);
    views.List(LVM_ENSUREVISIBLE, 1500, 0);
    views.Pump();
    LetQtRun();
    // Read after both queues have run, since the scroll asked for above may reach the widget late.
    // This is the position that must survive the changes below.
    const int top = pView->verticalScrollBar()->value();
    EXPECT_EQ(top, views.List(LVM_GETTOPINDEX));
    // A new row at the top, as the events list adds them: the selection
    // moves with its row, the first row shown stays.
    InsertRow(views, 0, L"newest", 9999);
    // Row 5 lies above both the selection and the first row shown, so its removal shifts them up
    // by one.
    views.List(LVM_DELETEITEM, 5);
    views.Pump();
    LetQtRun();
    EXPECT_EQ(resets, 0);
    // 2000 rows from the loop and the one put in at the top.
    EXPECT_EQ(inserted, 2001);
    EXPECT_EQ(removed, 1);
    // The insert at the top moves the selected row from 1500 to 1501, and the deletion of row 5
    // moves it back to 1500. The scroll position makes the same two steps and ends at its old
    // value.
    EXPECT_EQ(CQtItemViews().SelectedRows(views.List()), std::vector<int32_t>{1500});
    EXPECT_EQ(pView->verticalScrollBar()->value(), top);
    views.List(LVM_DELETEALLITEMS);
    views.Pump();
    // Delete-all is told as a single reset, not as 2000 removed rows.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(pView->model()->rowCount(), 0);
}

QWidget* DragImageWidget()
{
    // The drag image is a top-level widget that no window handle leads to here, so it is found by
    // its object name. Null means that no such widget exists.
    for (QWidget* pWidget : QApplication::topLevelWidgets())
        if (pWidget->objectName() == QStringLiteral("CorvaneDragImage"))
            return pWidget;
    return nullptr;
}

TEST_F(DesktopItemViews, DragImageFollowsItsMovesAndGoesAtItsEnd)
{
    const HIMAGELIST hImages = MakeStripImages();
    // Image 1 with its hot spot at (4, 3), the point inside the image that stays under the
    // pointer.
    ASSERT_TRUE(ImageList_BeginDrag(hImages, 1, 4, 3));
    // With no window given, the points are screen coordinates, which lets the widget's position be
    // compared directly.
    ASSERT_TRUE(ImageList_DragEnter(nullptr, 300, 200));
    ASSERT_TRUE(ImageList_DragMove(320, 210));
    LetQtRun();
    QWidget* pImage = DragImageWidget();
    ASSERT_NE(pImage, nullptr);
    EXPECT_TRUE(pImage->isVisible());
    // 320 less 4 gives 316, and 210 less 3 gives 207.
    EXPECT_EQ(pImage->pos(), QPoint(316, 207)) << "the hot spot at the point";
    EXPECT_EQ(pImage->grab().toImage().convertToFormat(QImage::Format_ARGB32).pixel(8, 8), kStripColours[1]);
    ASSERT_TRUE(ImageList_DragLeave(nullptr));
    LetQtRun();
    // Leaving hides the image but does not end the drag, so the same widget can still be asked
    // here.
    EXPECT_FALSE(pImage->isVisible());
    ImageList_EndDrag();
    LetQtRun();
    // Looked up again instead of asking pImage, which may point to a deleted widget once the drag
    // has ended.
    EXPECT_EQ(DragImageWidget(), nullptr);
    EXPECT_FALSE(UiCurrentDragImage().bDragging);
    ImageList_Destroy(hImages);
}

} // namespace

TEST(Interop_tesseract, ReadsTwoCellTextsOfTheListBesideTheTree)
{
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    if (!StartDesktopForTest())
        GTEST_SKIP() << "no desktop backend";
    CItemViewShot shot;
    ASSERT_FALSE(shot.Shot().isNull());
    // Enlarged, as tesseract reads small screen text best.
    const std::string path = shot.Path() + ".large.png";
    shot.Shot().scaled(shot.Shot().size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
    const std::string text = RunTool("tesseract " + path + " - 2>/dev/null", "").output;
    // Device names from rows 0 and 2. Neither is the selected row 1, so both words stand on the
    // plain background and not on the highlight.
    for (const char* szWord : {"Harbour", "Warehouse"})
        EXPECT_NE(text.find(szWord), std::string::npos) << szWord << " not in: " << text;
    std::remove(path.c_str());
}
