/*
 * Checks the texts and the number of a status bar's panes, through the helper functions and the
 * SB_ messages alike. Each test puts the bar as a child into a frame from CUiTestWindows. Panes
 * count from 0 and must lie below the current number of parts.
 */
#include "platform/ui/StatusBar.h"

#include <gtest/gtest.h>

#include "platform/ui/tests/UiTestWindow.h"

TEST(UiStatusBar, PaneTextsAreSetAndRead)
{
    CUiTestWindows windows;
    const HWND hWndFrame = windows.Create(nullptr);
    const HWND hWndStatus =
        CreateWindowEx(0, STATUSCLASSNAMEW, L"Ready", WS_CHILD | WS_VISIBLE | 0x100, 0, 0, 0, 0, hWndFrame, 0xE801, nullptr);
    ASSERT_NE(hWndStatus, nullptr);
    EXPECT_EQ(GetDlgItem(hWndFrame, 0xE801), hWndStatus);

    // The window text is the text of pane 0.
    SetWindowText(hWndStatus, L"Ready");
    EXPECT_EQ(GetStatusBarText(hWndStatus, 0), L"Ready");
    // Right edges of the three panes; -1 extends the last one to the bar's end.
    const int32_t edges[] = {200, 400, -1};
    EXPECT_EQ(SendMessage(hWndStatus, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges)), 1);
    EXPECT_EQ(SendMessage(hWndStatus, SB_GETPARTS, 0, 0), 3);
    EXPECT_TRUE(SetStatusBarText(hWndStatus, 2, L"Server is listening"));
    EXPECT_TRUE(SetStatusBarText(hWndStatus, 0, L"Connecting..."));
    EXPECT_EQ(GetStatusBarText(hWndStatus, 0), L"Connecting...");
    EXPECT_EQ(GetStatusBarText(hWndStatus, 1), L"");
    EXPECT_EQ(GetStatusBarText(hWndStatus, 2), L"Server is listening");
    // 6 + 1 + 2 + 1 + 9 characters, without a terminator.
    EXPECT_EQ(SendMessage(hWndStatus, SB_GETTEXTLENGTHW, 2, 0), 19);
}

TEST(UiStatusBar, PanesBeyondThePartsAndBadPartCountsAreRefused)
{
    CUiTestWindows windows;
    const HWND hWndFrame = windows.Create(nullptr);
    const HWND hWndStatus = CreateWindowEx(0, STATUSCLASSNAMEW, L"", WS_CHILD, 0, 0, 0, 0, hWndFrame, 1, nullptr);
    // A new bar has one part, so pane 1 does not exist yet.
    EXPECT_FALSE(SetStatusBarText(hWndStatus, 1, L"no such pane"));
    EXPECT_EQ(GetStatusBarText(hWndStatus, 1), L"");
    const int32_t edges[1] = {-1};
    EXPECT_EQ(SendMessage(hWndStatus, SB_SETPARTS, 0, reinterpret_cast<LPARAM>(edges)), 0);
    // The array has a single entry, so the count must be refused before the edges are read.
    EXPECT_EQ(SendMessage(hWndStatus, SB_SETPARTS, kStatusBarMaximumParts + 1, reinterpret_cast<LPARAM>(edges)), 0);
    // The refused calls left the single part as it was.
    EXPECT_EQ(SendMessage(hWndStatus, SB_GETPARTS, 0, 0), 1);
    // Not a status bar.
    EXPECT_FALSE(SetStatusBarText(hWndFrame, 0, L"text"));
}
