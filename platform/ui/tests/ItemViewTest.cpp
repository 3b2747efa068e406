// The list view, tree view and image list tables on the headless backend.
#include <gtest/gtest.h>

#include "platform/ui/tests/ItemViewTableRuns.h"

namespace {

using namespace item_view_tables;

// Runs the shared tables against the list view, tree view and image list, then checks what the
// controls paint. Each test that needs views builds its own, so no rows or selection pass from one
// test to the next through them. The last test gives a list and a tree the same image list, pumps
// their messages, and compares single pixels with the strip's colours.
TEST(ItemViewTables, ListViewMessagesOnNineColumnsAndAThousandRows)
{
    CNoItemViews views;
    RunListTable(views);
}

TEST(ItemViewTables, ListViewNotificationsOfAPersonsInput)
{
    CNoItemViews views;
    RunListTranscript(views);
}

TEST(ItemViewTables, ListViewRefillTellsDeletionsAndNoSelectionChange)
{
    CNoItemViews views;
    RunRefillTranscript(views);
}

TEST(ItemViewTables, ListViewCallbackTextsAreAskedAtEveryRead)
{
    CNoItemViews views;
    RunCallbackTexts(views);
}

TEST(ItemViewTables, TreeViewInsertsNavigationSortSelectionAndDrag)
{
    CNoItemViews views;
    RunTreeTable(views);
}

TEST(ItemViewTables, ImageListSplitsAStripAndKeepsItsImages)
{
    RunImageListTable();
}

} // namespace

namespace {

// Headless the layer draws the rows itself: the grab shows the images at
// their places and the selected row's band across every column.
TEST(ItemViewTables, HeadlessSurfacesShowTheImagesAndTheSelectedBand)
{
    CItemViewFixture views;
    const HIMAGELIST hImages = MakeStripImages();
    views.List(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    views.List(LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(hImages));
    views.Tree(TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(hImages));
    // Three columns of 110 pixels cover x from 0 to 330; the band samples below depend on that
    // width.
    for (int i = 0; i < 3; ++i)
        InsertColumn(views, i, kHeaders[i], 110);
    for (int row = 0; row < 4; ++row) {
        LVITEM item;
        item.mask = LVIF_TEXT | LVIF_IMAGE;
        item.iItem = row;
        item.pszText = const_cast<wchar_t*>(L"row");
        item.iImage = row;
        views.List(LVM_INSERTITEMW, 0, Ptr(&item));
    }
    SetState(views, 1, LVIS_SELECTED, LVIS_SELECTED);
    const HTREEITEM hRoot = InsertNode(views, TVI_ROOT, TVI_LAST, L"Monitor", 0, 0);
    const HTREEITEM hChild = InsertNode(views, hRoot, TVI_LAST, L"Camera", 0, 2);
    // A child of a collapsed node has no rectangle, so TVM_GETITEMRECT would fail for hChild
    // without this.
    views.Tree(TVM_EXPAND, TVE_EXPAND, Ptr(hRoot));
    views.Pump();
    if (const char* szKeep = getenv("CORVANE_KEEP_ITEM_VIEWS_SHOT"))
        UiTestGrab(views.Parent(), szKeep);
    for (int row = 0; row < 4; ++row) {
        RECT icon;
        // The message reads left as the code of the part wanted, then overwrites the whole
        // rectangle with the answer.
        icon.left = LVIR_ICON;
        ASSERT_TRUE(views.List(LVM_GETITEMRECT, static_cast<WPARAM>(row), Ptr(&icon)));
        EXPECT_EQ(UiTestPixel(views.List(), icon.left + 4, (icon.top + icon.bottom) / 2), kStripColours[row]) << row;
    }
    const POINT selected = UiTestListCellPoint(views.List(), 1, 0);
    const POINT other = UiTestListCellPoint(views.List(), 2, 0);
    const uint32_t band = UiTestPixel(views.List(), 20, selected.y);
    EXPECT_NE(band, 0xFFFFFFFFu);
    // One sample or more in each column: 20 in the first, 115 in the second, 225 and 325 in the
    // third, the last just short of the edge at 330.
    for (const int32_t x : {20, 115, 225, 325})
        EXPECT_EQ(UiTestPixel(views.List(), x, selected.y), band) << x;
    EXPECT_EQ(UiTestPixel(views.List(), 115, other.y), 0xFFFFFFFFu);
    for (const auto& [hItem, image] : {std::pair{hRoot, 0}, std::pair{hChild, 2}}) {
        const POINT label = UiTestTreeNodePoint(views.Tree(), hItem);
        RECT rect;
        // TVM_GETITEMRECT takes the item's handle from the first bytes of the rectangle it will
        // fill, hence the copy before each call.
        std::memcpy(static_cast<void*>(&rect), &hItem, sizeof(hItem));
        ASSERT_TRUE(views.Tree(TVM_GETITEMRECT, 1, Ptr(&rect)));
        // With wParam 1 the rectangle holds the label only, so the image is found by stepping left
        // from it.
        EXPECT_EQ(UiTestPixel(views.Tree(), rect.left - 2 - 8, label.y), kStripColours[image]);
    }
    ImageList_Destroy(hImages);
}

} // namespace
