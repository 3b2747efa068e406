// The list view, tree view and image list tables on the headless backend.
#include <gtest/gtest.h>

#include "platform/ui/tests/ItemViewTableRuns.h"

namespace {

using namespace item_view_tables;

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
