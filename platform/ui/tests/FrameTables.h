#pragma once
// Frame tables that both backends run (menus, accelerators, update-UI,
// layout, splitters): the headless and the desktop test files call them
// with their view reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Accelerator.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Menu.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace frame_tables {

inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A menu item as a backend shows it.
struct SShownItem {
    std::wstring text;
    bool bEnabled = true;
    bool bChecked = false;
};

class IFrameViewReader {
public:
    virtual ~IFrameViewReader() = default;
    virtual bool HasViews() const = 0;
    // The items of the bar's popup at the position, as they are shown.
    virtual std::vector<SShownItem> BarPopup(HWND hWnd, int iPos) = 0;
    virtual std::vector<std::wstring> BarTitles(HWND hWnd) = 0;
};

class CNoFrameViews final : public IFrameViewReader {
public:
    bool HasViews() const override { return false; }
    std::vector<SShownItem> BarPopup(HWND, int) override { return {}; }
    std::vector<std::wstring> BarTitles(HWND) override { return {}; }
};

// The playback frame's menu (228).
inline const SMenuTemplate& PlaybackMenu()
{
    static const SMenuTemplate menu = {
        228,
        {
            {L"&File", 0, MF_STRING, {{L"Download", 32955}, {L"Save Image", 32878}, {nullptr, 0, MF_SEPARATOR}, {L"&Close", 57602}}},
            {L"&Effects", 0, MF_STRING, {{L"Frame rate", 32851}, {L"Speed", 32903}, {L"Go to time", 32923, MF_GRAYED}}},
            {L"&Section", 0, MF_STRING, {{L"Set start point", 32952}, {L"Set end point", 32953}, {L"Clone\tCtrl+K", 32954}}},
        },
    };
    return menu;
}

// What a window heard, in order.
struct SHeard {
    std::vector<std::string> lines;
    bool bInsideTrack = false;
};

inline UiTestHandler Recorder(SHeard* pHeard)
{
    return [pHeard](HWND, UINT uMsg, WPARAM wParam, LPARAM, LRESULT*) {
        if (uMsg == WM_COMMAND)
            pHeard->lines.push_back("COMMAND " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)) +
                                    (pHeard->bInsideTrack ? " inside" : ""));
        else if (uMsg == WM_INITMENUPOPUP)
            pHeard->lines.push_back("INITMENUPOPUP");
        else if (uMsg == WM_SYSCOMMAND)
            pHeard->lines.push_back("SYSCOMMAND " + std::to_string(wParam));
        else if (uMsg == WM_CLOSE) {
            pHeard->lines.push_back("CLOSE");
            return true;  // the window stays
        }
        return false;
    };
}

inline void RunMenuTable(IFrameViewReader& views)
{
    UiRegisterMenuTemplate(&PlaybackMenu());
    CUiTestWindows windows;
    SHeard heard;
    const HWND hFrame = windows.Create(Recorder(&heard));
    ASSERT_NE(hFrame, nullptr);
    ShowWindow(hFrame, SW_SHOW);
    const HMENU hMenu = LoadMenu(228);
    ASSERT_TRUE(IsMenu(hMenu));
    ASSERT_TRUE(SetMenu(hFrame, hMenu));
    EXPECT_EQ(GetMenu(hFrame), hMenu);
    EXPECT_EQ(GetMenuItemCount(hMenu), 3);
    const HMENU hFile = GetSubMenu(hMenu, 0);
    const HMENU hEffects = GetSubMenu(hMenu, 1);
    ASSERT_NE(hFile, nullptr);
    EXPECT_EQ(GetMenuItemCount(hFile), 4);
    EXPECT_EQ(GetMenuItemID(hFile, 3), 57602u);
    EXPECT_EQ(GetMenuItemID(hMenu, 0), kMenuError);
    EXPECT_EQ(GetMenuState(hFile, 2, MF_BYPOSITION), MF_SEPARATOR);

    // States and texts by id (found inside the popups) and by position.
    struct SRow {
        const char* szName;
        UINT uResult;
        UINT uItem;
        UINT uByFlag;
        UINT uStateAfter;
    };
    const std::vector<SRow> rows = {
        {"check by id", CheckMenuItem(hMenu, 32878, MF_BYCOMMAND | MF_CHECKED), 32878, MF_BYCOMMAND, MF_CHECKED},
        {"enable the grayed by id", EnableMenuItem(hMenu, 32923, MF_BYCOMMAND | MF_ENABLED), 32923, MF_BYCOMMAND, 0},
        {"gray by position", EnableMenuItem(hFile, 0, MF_BYPOSITION | MF_GRAYED), 0, MF_BYPOSITION, MF_GRAYED},
        {"check by position", CheckMenuItem(hFile, 3, MF_BYPOSITION | MF_CHECKED), 3, MF_BYPOSITION, MF_CHECKED},
    };
    const UINT uExpectedOld[] = {0, MF_GRAYED, 0, 0};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].szName);
        EXPECT_EQ(rows[i].uResult, uExpectedOld[i]);
        const HMENU hIn = rows[i].uByFlag == MF_BYPOSITION ? hFile : hMenu;
        EXPECT_EQ(GetMenuState(hIn, rows[i].uItem, rows[i].uByFlag), rows[i].uStateAfter);
    }
    EXPECT_EQ(CheckMenuItem(hMenu, 4242, MF_CHECKED), kMenuError);
    EXPECT_EQ(GetMenuState(hEffects, 32923, MF_BYCOMMAND), 0u);

    MENUITEMINFO info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = L"Download file";
    EXPECT_TRUE(SetMenuItemInfo(hMenu, 32955, false, &info));
    info.dwTypeData = L"&Effects!";
    EXPECT_TRUE(SetMenuItemInfo(hMenu, 1, true, &info));
    MENUITEMINFO read;
    read.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_SUBMENU;
    ASSERT_TRUE(GetMenuItemInfo(hFile, 0, true, &read));
    EXPECT_EQ(Narrow(read.text), "Download file");
    EXPECT_EQ(read.wID, 32955u);
    EXPECT_EQ(read.fState, MF_GRAYED);
    ASSERT_TRUE(GetMenuItemInfo(hMenu, 1, true, &read));
    EXPECT_EQ(read.hSubMenu, hEffects);
    EXPECT_EQ(Narrow(GetMenuString(hMenu, 32954, MF_BYCOMMAND)), "Clone\tCtrl+K");

    // Built by calls: insert before an id, delete by position.
    EXPECT_TRUE(InsertMenu(hFile, 57602, MF_BYCOMMAND | MF_STRING, 41000, L"Inserted"));
    EXPECT_EQ(GetMenuItemID(hFile, 3), 41000u);
    EXPECT_TRUE(DeleteMenu(hFile, 3, MF_BYPOSITION));
    EXPECT_EQ(GetMenuItemID(hFile, 3), 57602u);
    EXPECT_FALSE(DeleteMenu(hFile, 9, MF_BYPOSITION));

    if (views.HasViews()) {
        DrawMenuBar(hFrame);
        const std::vector<std::wstring> titles = views.BarTitles(hFrame);
        ASSERT_EQ(titles.size(), 3u);
        EXPECT_EQ(Narrow(titles[1]), "&Effects!");
        const std::vector<SShownItem> shown = views.BarPopup(hFrame, 0);
        ASSERT_EQ(shown.size(), 4u);
        EXPECT_EQ(Narrow(shown[0].text), "Download file");
        EXPECT_FALSE(shown[0].bEnabled);
        EXPECT_TRUE(shown[1].bEnabled);
        EXPECT_TRUE(shown[1].bChecked);
        EXPECT_FALSE(shown[2].bChecked);
        EXPECT_EQ(Narrow(shown[3].text), "&Close");
        EXPECT_TRUE(shown[3].bChecked);
        const std::vector<SShownItem> effects = views.BarPopup(hFrame, 1);
        ASSERT_EQ(effects.size(), 3u);
        EXPECT_TRUE(effects[2].bEnabled);
        CheckMenuItem(hMenu, 32851, MF_CHECKED);
        EXPECT_TRUE(views.BarPopup(hFrame, 1)[0].bChecked);
        const std::vector<SShownItem> section = views.BarPopup(hFrame, 2);
        ASSERT_EQ(section.size(), 3u);
        EXPECT_EQ(Narrow(section[2].text), "Clone\tCtrl+K");
    }
    CUiTestWindows::Pump();
    heard.lines.clear();

    // A context menu: the chosen id comes back, or WM_COMMAND once it closed.
    const HMENU hContext = CreatePopupMenu();
    AppendMenu(hContext, MF_STRING, 501, L"&Play");
    AppendMenu(hContext, MF_SEPARATOR, 0, nullptr);
    AppendMenu(hContext, MF_STRING | MF_GRAYED, 502, L"&Stop");
    AppendMenu(hContext, MF_STRING | MF_CHECKED, 503, L"&Loop");
    POINT at{40, 40};
    ClientToScreen(hFrame, &at);
    UiTestChooseNextMenuItem(503);
    heard.bInsideTrack = true;
    EXPECT_EQ(TrackPopupMenu(hContext, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hFrame, nullptr), 503u);
    UiTestChooseNextMenuItem(501);
    EXPECT_EQ(TrackPopupMenu(hContext, TPM_RIGHTBUTTON, at.x, at.y, 0, hFrame, nullptr), 1u);
    heard.bInsideTrack = false;
    CUiTestWindows::Pump();
    // A grayed item cannot be chosen; nobody chooses nothing.
    UiTestChooseNextMenuItem(502);
    EXPECT_EQ(TrackPopupMenu(hContext, TPM_RETURNCMD, at.x, at.y, 0, hFrame, nullptr), 0u);
    EXPECT_EQ(TrackPopupMenu(hContext, 0, 5000, 5000, 0, hFrame, nullptr), 0u);
    CUiTestWindows::Pump();
    const std::vector<std::string> expected = {"INITMENUPOPUP", "INITMENUPOPUP", "COMMAND 501 0", "INITMENUPOPUP",
                                               "INITMENUPOPUP"};
    EXPECT_EQ(heard.lines, expected);
    EXPECT_TRUE(DestroyMenu(hContext));
    EXPECT_FALSE(IsMenu(hContext));

    // The window menu's Close.
    heard.lines.clear();
    ASSERT_TRUE(UiChooseSystemMenuClose(hFrame));
    CUiTestWindows::Pump();
    const std::vector<std::string> closing = {"SYSCOMMAND " + std::to_string(SC_CLOSE), "CLOSE"};
    EXPECT_EQ(heard.lines, closing);

    // The menu goes with its window.
    DestroyWindow(hFrame);
    EXPECT_FALSE(IsMenu(hMenu));
    EXPECT_FALSE(IsMenu(hFile));
}

inline void RunAcceleratorTable()
{
    static const SAcceleratorTemplate table = {
        128,
        {
            {FVIRTKEY | FCONTROL, 'O', 32778},
            {FVIRTKEY, VK_F1 + 4, 32860},
            {FVIRTKEY | FALT, 'X', 32001},
            {FVIRTKEY | FSHIFT, VK_F1 + 5, 57681},
            {FVIRTKEY, VK_F1 + 5, 57680},
            {FVIRTKEY | FSHIFT, VK_DELETE, 57635},
        },
    };
    UiRegisterAcceleratorTemplate(&table);
    CUiTestWindows windows;
    SHeard heard;
    const HWND hFrame = windows.Create(Recorder(&heard));
    ASSERT_NE(hFrame, nullptr);
    ShowWindow(hFrame, SW_SHOW);
    SetForegroundWindow(hFrame);
    SetFocus(hFrame);
    const HACCEL hAccel = LoadAccelerators(128);
    ASSERT_NE(hAccel, nullptr);
    EXPECT_EQ(LoadAccelerators(999), nullptr);

    struct SRow {
        const char* szName;
        UINT uKey;
        WPARAM modifiers;
        const char* szHeard;  // null: no command
    };
    const std::vector<SRow> rows = {
        {"Ctrl+letter", 'O', MK_CONTROL, "COMMAND 32778 1"},
        {"the letter alone", 'O', 0, nullptr},
        {"F5", VK_F1 + 4, 0, "COMMAND 32860 1"},
        {"Ctrl+F5 is another key", VK_F1 + 4, MK_CONTROL, nullptr},
        {"Alt+letter", 'X', kUiTestAlt, "COMMAND 32001 1"},
        {"a shifted key", VK_F1 + 5, MK_SHIFT, "COMMAND 57681 1"},
        {"the same key unshifted", VK_F1 + 5, 0, "COMMAND 57680 1"},
        {"Shift+Delete", VK_DELETE, MK_SHIFT, "COMMAND 57635 1"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        heard.lines.clear();
        ASSERT_TRUE(UiTestChord(hFrame, row.uKey, row.modifiers));
        // The loop's filter: the table first, then dispatch.
        MSG msg;
        for (int i = 0; i < 50 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
            if (!TranslateAccelerator(hFrame, hAccel, &msg))
                DispatchMessage(&msg);
        if (row.szHeard == nullptr) {
            EXPECT_TRUE(heard.lines.empty()) << heard.lines.front();
        } else {
            ASSERT_EQ(heard.lines.size(), 1u);
            EXPECT_EQ(heard.lines[0], row.szHeard);
        }
        EXPECT_GE(GetKeyState(VK_CONTROL), 0) << "every key came up again";
    }
    EXPECT_TRUE(DestroyAcceleratorTable(hAccel));
    MSG key{hFrame, WM_KEYDOWN, VK_F1 + 4, 0};
    EXPECT_FALSE(TranslateAccelerator(hFrame, hAccel, &key));
}

} // namespace frame_tables
