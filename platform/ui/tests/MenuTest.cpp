/*
 * Runs the shared tables from FrameTables.h as gtest cases, and checks popup placement with its
 * own rows. The menu and property sheet tables each get a fresh CNoFrameViews that lives for the
 * whole call.
 */
#include <gtest/gtest.h>

#include "platform/ui/tests/FrameTables.h"

namespace {

TEST(HeadlessFrame, MenuTable)
{
    frame_tables::CNoFrameViews views;
    frame_tables::RunMenuTable(views);
}

TEST(HeadlessFrame, AcceleratorTable)
{
    frame_tables::RunAcceleratorTable();
}

TEST(PopupPlacement, StaysOnTheMonitorOfThePoint)
{
    const RECT area{0, 0, 1920, 1080};
    struct SRow {
        POINT point;
        POINT expected;
    };
    // The popup is 200 wide and 300 high. At x 1900 it would reach 2100, past 1920, so it moves to
    // 1900 - 200 = 1700; at y 1070 it would reach 1370, past 1080, giving 770.
    const SRow rows[] = {
        {{100, 100}, {100, 100}},     // fits where it is
        {{1900, 100}, {1700, 100}},   // flipped to the left of the point
        {{100, 1070}, {100, 770}},    // flipped above
        {{-50, -50}, {0, 0}},         // pulled in
    };
    for (const SRow& row : rows) {
        const POINT at = UiPlacePopup(row.point, 200, 300, area);
        EXPECT_EQ(at.x, row.expected.x);
        EXPECT_EQ(at.y, row.expected.y);
    }
}

} // namespace

namespace {

TEST(HeadlessFrame, UpdateUIAppliesOnIdle)
{
    frame_tables::RunUpdateUITable();
}

TEST(HeadlessFrame, LayoutTable)
{
    frame_tables::RunLayoutTable();
}

} // namespace

namespace {

TEST(HeadlessFrame, SplitterTable)
{
    frame_tables::RunSplitterTable();
}

} // namespace

namespace {

TEST(HeadlessFrame, PropertySheetTable)
{
    frame_tables::CNoFrameViews views;
    frame_tables::RunPropertySheetTable(views);
}

} // namespace
