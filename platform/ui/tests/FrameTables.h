/*
 * The Run functions are test tables that drive the UI layer through its window calls and simulated
 * input and check the outcome with gtest. Each one makes its windows through its own
 * CUiTestWindows, so no window is shared between tables. The usual path is to clear a log, queue a
 * click or key, let messages run, then compare the log and the window states. Resources such as
 * menu 228 are registered before a call looks them up by number. The menu and property sheet
 * tables also take an IFrameViewReader, for checks that depend on what the backend shows.
 */
#pragma once
// Frame tables that both backends run (menus, accelerators, update-UI,
// layout, splitters): the headless and the desktop test files call them
// with their view reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Accelerator.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/FrameLayout.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Module.h"
#include "platform/ui/Resources.h"
#include "platform/ui/PropertySheet.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/ToolBar.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace frame_tables {

// Cuts each wide character down to one char with no encoding step, so the result is right for
// ASCII text alone. The labels compared in these tables are ASCII, and narrow strings print
// readably when a check fails.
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

// The part of the tables that differs between backends. RunMenuTable asks HasViews before it uses
// BarTitles and BarPopup, so a reader without views may return empty lists there.
// RunPropertySheetTable calls ClickTab and ShownTab without asking, so these two must work in any
// reader.
class IFrameViewReader {
public:
    virtual ~IFrameViewReader() = default;
    virtual bool HasViews() const = 0;
    // The items of the bar's popup at the position, as they are shown.
    virtual std::vector<SShownItem> BarPopup(HWND hWnd, int iPos) = 0;
    // Titles come with their ampersand: the menu table expects "&Effects!", not "Effects!".
    virtual std::vector<std::wstring> BarTitles(HWND hWnd) = 0;
    // A person's click on the tab; the tab the view shows.
    virtual bool ClickTab(HWND hWndTab, int index) = 0;
    virtual int ShownTab(HWND hWndTab) = 0;
};

// Clicks a tab through the tab control itself, for a reader that has no view to click. It returns
// false when the control gives no rectangle for the index, so a wrong index fails the caller's
// assertion instead of clicking at the origin.
inline bool ClickTabOfLayer(HWND hWndTab, int index)
{
    RECT rect{};
    if (SendMessage(hWndTab, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&rect)) == 0)
        return false;
    return UiTestClick(hWndTab, POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2});
}

// The reader for a backend without views. The bar methods give empty lists, which RunMenuTable
// does not look at because HasViews is false, while the tab methods go to the tab control.
class CNoFrameViews final : public IFrameViewReader {
public:
    bool HasViews() const override { return false; }
    std::vector<SShownItem> BarPopup(HWND, int) override { return {}; }
    std::vector<std::wstring> BarTitles(HWND) override { return {}; }
    bool ClickTab(HWND hWndTab, int index) override { return ClickTabOfLayer(hWndTab, index); }
    // The control's own selection stands in for the shown tab, so with this reader ShownTab and a
    // direct TCM_GETCURSEL ask the same thing.
    int ShownTab(HWND hWndTab) override { return static_cast<int>(SendMessage(hWndTab, TCM_GETCURSEL, 0, 0)); }
};

// The playback frame's menu (228).
inline const SMenuTemplate& PlaybackMenu()
{
    // The tables depend on positions and start states here. In the first popup the separator holds
    // position 2, which puts "&Close" at 3, and "Go to time" starts grayed so that enabling it is
    // a visible change. The popups themselves carry id 0 and are addressed by position.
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

// The playback menu as the test program's own menu resource 228.
inline HMENU LoadPlaybackMenu()
{
    // The resource must exist before LoadMenu looks up 228. Being static, it is made on the first
    // call and stays registered for the later tables that load the same menu.
    static const CUiMenuResource resource(228, PlaybackMenu());
    return LoadMenu(GetModuleHandle(nullptr), MAKEINTRESOURCE(228));
}

// What a window heard, in order.
struct SHeard {
    std::vector<std::string> lines;
    // Set by the test while TrackPopupMenu runs, so that a WM_COMMAND delivered during the call is
    // logged with " inside" and can be told from one that comes after it.
    bool bInsideTrack = false;
};

// Builds a window handler that writes four kinds of message to the log and leaves others
// unrecorded. It holds just the pointer, so the SHeard must be alive whenever one of those four
// arrives.
inline UiTestHandler Recorder(SHeard* pHeard)
{
    return [pHeard](HWND, UINT uMsg, WPARAM wParam, LPARAM, LRESULT*) {
        // The low word is the command id and the high word its source: 0 for a menu, 1 for an
        // accelerator. Choosing 501 from a menu gives "COMMAND 501 0".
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
        // False passes the message on to the default handling. WM_SYSCOMMAND needs this, as the
        // default handling is what turns SC_CLOSE into the WM_CLOSE expected next in the log.
        return false;
    };
}

// Runs one menu through its whole life: load, change, show, track, close, destroy. The steps build
// on each other: the view checks expect the states and texts set earlier, so a change near the top
// must be carried through to the lower expectations.
inline void RunMenuTable(IFrameViewReader& views)
{
    CUiTestWindows windows;
    SHeard heard;
    const HWND hFrame = windows.Create(Recorder(&heard));
    ASSERT_NE(hFrame, nullptr);
    ShowWindow(hFrame, SW_SHOW);
    const HMENU hMenu = LoadPlaybackMenu();
    ASSERT_TRUE(IsMenu(hMenu));
    ASSERT_TRUE(SetMenu(hFrame, hMenu));
    EXPECT_EQ(GetMenu(hFrame), hMenu);
    EXPECT_EQ(GetMenuItemCount(hMenu), 3);
    const HMENU hFile = GetSubMenu(hMenu, 0);
    const HMENU hEffects = GetSubMenu(hMenu, 1);
    ASSERT_NE(hFile, nullptr);
    EXPECT_EQ(GetMenuItemCount(hFile), 4);
    EXPECT_EQ(GetMenuItemID(hFile, 3), 57602u);
    // An item that opens a popup has no command id, so the answer is the error value and not the 0
    // from the template.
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
    // The four menu calls run while this list is being filled, in the order written, so all the
    // changes are made before the loop starts. The later GetMenuState checks still hold because
    // each row touches a different item.
    const std::vector<SRow> rows = {
        {"check by id", CheckMenuItem(hMenu, 32878, MF_BYCOMMAND | MF_CHECKED), 32878, MF_BYCOMMAND, MF_CHECKED},
        {"enable the grayed by id", EnableMenuItem(hMenu, 32923, MF_BYCOMMAND | MF_ENABLED), 32923, MF_BYCOMMAND, 0},
        {"gray by position", EnableMenuItem(hFile, 0, MF_BYPOSITION | MF_GRAYED), 0, MF_BYPOSITION, MF_GRAYED},
        {"check by position", CheckMenuItem(hFile, 3, MF_BYPOSITION | MF_CHECKED), 3, MF_BYPOSITION, MF_CHECKED},
    };
    // The calls return the state from before the change. Only "Go to time" had one, MF_GRAYED from
    // the template; the other three items started plain.
    const UINT uExpectedOld[] = {0, MF_GRAYED, 0, 0};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].szName);
        EXPECT_EQ(rows[i].uResult, uExpectedOld[i]);
        // A position counts within one popup, so those rows ask the File popup. An id is searched
        // for below the bar, so those rows can start from the bar's own handle.
        const HMENU hIn = rows[i].uByFlag == MF_BYPOSITION ? hFile : hMenu;
        EXPECT_EQ(GetMenuState(hIn, rows[i].uItem, rows[i].uByFlag), rows[i].uStateAfter);
    }
    EXPECT_EQ(CheckMenuItem(hMenu, 4242, MF_CHECKED), kMenuError);
    // The same item asked through its own popup, to show that the change made through the bar
    // reached the one shared item.
    EXPECT_EQ(GetMenuState(hEffects, 32923, MF_BYCOMMAND), 0u);

    MENUITEMINFO info;
    // The mask names the text alone, so the other properties must stay. Item 0 was grayed above,
    // and the read further down expects the new text together with MF_GRAYED.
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
    // Renaming the bar item must leave its popup attached.
    EXPECT_EQ(read.hSubMenu, hEffects);
    EXPECT_EQ(Narrow(GetMenuString(hMenu, 32954, MF_BYCOMMAND)), "Clone\tCtrl+K");

    // Built by calls: insert before an id, delete by position.
    EXPECT_TRUE(InsertMenu(hFile, 57602, MF_BYCOMMAND | MF_STRING, 41000, L"Inserted"));
    // "&Close" was at position 3. Inserting before its id puts 41000 at 3 and moves "&Close" to 4;
    // the delete then brings it back to 3.
    EXPECT_EQ(GetMenuItemID(hFile, 3), 41000u);
    EXPECT_TRUE(DeleteMenu(hFile, 3, MF_BYPOSITION));
    EXPECT_EQ(GetMenuItemID(hFile, 3), 57602u);
    EXPECT_FALSE(DeleteMenu(hFile, 9, MF_BYPOSITION));
    // No menu may hold itself, however deep.
    EXPECT_FALSE(AppendMenu(hFile, MF_POPUP, reinterpret_cast<UINT_PTR>(hMenu), L"Loop"));
    EXPECT_FALSE(InsertMenu(hFile, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(hFile), L"Loop"));
    // A third way to make a loop: giving an existing bar item the bar itself as its popup. The
    // append above tried it one level down, and the insert tried a popup inside itself.
    MENUITEMINFO loop;
    loop.fMask = MIIM_SUBMENU;
    loop.hSubMenu = hMenu;
    EXPECT_FALSE(SetMenuItemInfo(hMenu, 0, true, &loop));
    // The refused calls must not leave a half-added item behind.
    EXPECT_EQ(GetMenuItemCount(hFile), 4);

    if (views.HasViews()) {
        // The titles were changed after SetMenu, so the bar is redrawn before the view is read.
        DrawMenuBar(hFrame);
        const std::vector<std::wstring> titles = views.BarTitles(hFrame);
        ASSERT_EQ(titles.size(), 3u);
        EXPECT_EQ(Narrow(titles[1]), "&Effects!");
        // What the view shows is the sum of the earlier steps: "Download file" grayed by position,
        // "Save Image" checked by id, "&Close" checked by position.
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
        // Changed after the popup was already read once, and with no redraw call in between: a
        // popup must show the current state at the time it is read.
        CheckMenuItem(hMenu, 32851, MF_CHECKED);
        EXPECT_TRUE(views.BarPopup(hFrame, 1)[0].bChecked);
        const std::vector<SShownItem> section = views.BarPopup(hFrame, 2);
        ASSERT_EQ(section.size(), 3u);
        EXPECT_EQ(Narrow(section[2].text), "Clone\tCtrl+K");
    }
    // Lets messages left from showing the frame run out before the log is cleared, so that the
    // next comparison sees the context menu's messages alone.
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
    // The choice is set up beforehand because TrackPopupMenu does not return until the menu has
    // closed.
    UiTestChooseNextMenuItem(503);
    heard.bInsideTrack = true;
    EXPECT_EQ(TrackPopupMenu(hContext, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hFrame, nullptr), 503u);
    UiTestChooseNextMenuItem(501);
    // Without TPM_RETURNCMD the result is just success, 1, and the id travels as WM_COMMAND. The
    // log expects "COMMAND 501 0" without " inside", so the message has to arrive in the pump
    // below, after the flag is cleared.
    EXPECT_EQ(TrackPopupMenu(hContext, TPM_RIGHTBUTTON, at.x, at.y, 0, hFrame, nullptr), 1u);
    heard.bInsideTrack = false;
    CUiTestWindows::Pump();
    // A grayed item cannot be chosen; nobody chooses nothing.
    UiTestChooseNextMenuItem(502);
    EXPECT_EQ(TrackPopupMenu(hContext, TPM_RETURNCMD, at.x, at.y, 0, hFrame, nullptr), 0u);
    EXPECT_EQ(TrackPopupMenu(hContext, 0, 5000, 5000, 0, hFrame, nullptr), 0u);
    CUiTestWindows::Pump();
    // One INITMENUPOPUP per TrackPopupMenu call, four in all, even where nothing gets chosen. The
    // command stands after the second because the queue is pumped before the third call. Choosing
    // 503 leaves no command line, as that id was the return value.
    const std::vector<std::string> expected = {"INITMENUPOPUP", "INITMENUPOPUP", "COMMAND 501 0", "INITMENUPOPUP",
                                               "INITMENUPOPUP"};
    EXPECT_EQ(heard.lines, expected);
    // This menu was never attached to a window, so no window destroys it and the test has to.
    EXPECT_TRUE(DestroyMenu(hContext));
    EXPECT_FALSE(IsMenu(hContext));

    // The window menu's Close.
    heard.lines.clear();
    // The recorder swallows WM_CLOSE, so the frame survives this and can take the close box test
    // with the same expected log.
    ASSERT_TRUE(UiChooseSystemMenuClose(hFrame));
    CUiTestWindows::Pump();
    const std::vector<std::string> closing = {"SYSCOMMAND " + std::to_string(SC_CLOSE), "CLOSE"};
    EXPECT_EQ(heard.lines, closing);
    // The close box is the same Close.
    heard.lines.clear();
    ASSERT_TRUE(UiTestCloseBox(hFrame));
    CUiTestWindows::Pump();
    EXPECT_EQ(heard.lines, closing);

    // The menu goes with its window.
    DestroyWindow(hFrame);
    EXPECT_FALSE(IsMenu(hMenu));
    EXPECT_FALSE(IsMenu(hFile));
}

// Sends key chords through a message loop with an accelerator table in front and checks which
// command, if any, the frame hears.
inline void RunAcceleratorTable()
{
    // Modifiers must match exactly. VK_F1 + 5 is F6, listed twice: with Shift it gives 57681 and
    // without it 57680. VK_F1 + 4 is F5, listed plain, so Ctrl+F5 must give nothing.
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
    static const CUiAcceleratorResource resource(128, table);
    CUiTestWindows windows;
    SHeard heard;
    const HWND hFrame = windows.Create(Recorder(&heard));
    ASSERT_NE(hFrame, nullptr);
    ShowWindow(hFrame, SW_SHOW);
    // Keyboard input goes to the focus window, so the frame takes the foreground and the focus
    // before the first chord.
    SetForegroundWindow(hFrame);
    SetFocus(hFrame);
    const HACCEL hAccel = LoadAccelerators(GetModuleHandle(nullptr), MAKEINTRESOURCE(128));
    ASSERT_NE(hAccel, nullptr);
    EXPECT_EQ(LoadAccelerators(GetModuleHandle(nullptr), MAKEINTRESOURCE(999)), nullptr);

    struct SRow {
        const char* szName;
        UINT uKey;
        WPARAM modifiers;
        const char* szHeard;  // null: no command
    };
    // The 1 at the end of an expected line is the high word of WM_COMMAND, which marks an
    // accelerator.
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
        // A message the table has translated must not be dispatched as well, or the frame would
        // get the key on top of the command. The limit of 50 keeps a steady flow of messages from
        // hanging the test.
        for (int i = 0; i < 50 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
            if (!TranslateAccelerator(hFrame, hAccel, &msg))
                DispatchMessage(&msg);
        if (row.szHeard == nullptr) {
            // The text after the check is evaluated only when the check fails, and then the log
            // has at least one line, so front() has something to return.
            EXPECT_TRUE(heard.lines.empty()) << heard.lines.front();
        } else {
            ASSERT_EQ(heard.lines.size(), 1u);
            EXPECT_EQ(heard.lines[0], row.szHeard);
        }
        // GetKeyState is negative while a key is down. A Ctrl left down would change the meaning
        // of the rows that follow.
        EXPECT_GE(GetKeyState(VK_CONTROL), 0) << "every key came up again";
    }
    EXPECT_TRUE(DestroyAcceleratorTable(hAccel));
    // F5 gave a command in the rows above, so a false result here comes from the destroyed table
    // and not from an unmatched key.
    MSG key{hFrame, WM_KEYDOWN, VK_F1 + 4, 0};
    EXPECT_FALSE(TranslateAccelerator(hFrame, hAccel, &key));
}

// The playback frame's toolbar (228): three buttons, each image one colour.
inline const SToolBarTemplate& PlaybackToolBar()
{
    // Filled once by the lambda on the first call; later calls return the same object, so its
    // address stays valid for registration.
    static const SToolBarTemplate toolBar = [] {
        SToolBarTemplate made;
        made.iID = 228;
        made.buttons = {32834, 32835, 32836};
        const uint32_t colours[] = {0xFF00A000, 0xFFE0A000, 0xFFC00000};
        // One strip holds the three images side by side, each 16 wide and 15 high: rows of 48
        // pixels, 720 in total.
        made.strip.resize(static_cast<size_t>(3 * 16 * 15));
        // Pixels are stored row by row. Within an image, columns 3 to 12 of rows 2 to 12 get its
        // colour and the rest stay 0. For x = 20, y = 2 the index is 2 * 48 + 20 = 116; 20 % 16 =
        // 4 is inside the block, and 20 / 16 = 1 picks the second colour.
        for (int32_t y = 0; y < 15; ++y)
            for (int32_t x = 0; x < 48; ++x)
                made.strip[static_cast<size_t>(y * 48 + x)] = (x % 16 >= 3 && x % 16 < 13 && y >= 2 && y < 13) ? colours[x / 16] : 0;
        return made;
    }();
    return toolBar;
}

// Takes the button's position in the bar, not its command id, unlike the enable and check messages
// used in the tables. The point is in the toolbar's own coordinates, as UiTestClick is given the
// toolbar window.
inline POINT ButtonCentre(HWND hWndToolBar, int index)
{
    RECT rect{};
    SendMessage(hWndToolBar, TB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&rect));
    return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// A state set inside a command shows on the menu item and the button after
// the next idle time, and not before.
inline void RunUpdateUITable()
{
    // CreateSimpleToolBar below finds the template by the number 228, so it must be registered
    // first.
    UiRegisterToolBarTemplate(&PlaybackToolBar());
    CUiTestWindows windows;
    // Lists which commands the updater knows and where each is shown. A setter for an id outside
    // this map returns false, as the handler checks with 4242.
    CUpdateUI updateUI({{32923, UPDUI_MENUPOPUP}, {32955, UPDUI_MENUPOPUP}, {32835, UPDUI_TOOLBAR}});
    // Declared before the frame because its handler captures them by reference; they are filled in
    // once the frame exists. The handler compares lParam with the toolbar, so a command from
    // elsewhere is not taken for the click.
    HWND hToolBar = nullptr;
    HMENU hMenu = nullptr;
    std::vector<std::string> seen;
    const HWND hFrame = windows.Create([&](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT*) {
        if (uMsg == WM_COMMAND && LOWORD(wParam) == 32834 && reinterpret_cast<HWND>(lParam) == hToolBar) {
            // These calls just note the new states. The menu and button change when
            // UIUpdateMenuBar and UIUpdateToolBar run in the idle handler.
            EXPECT_TRUE(updateUI.UIEnable(32923, false));
            EXPECT_TRUE(updateUI.UISetText(32955, L"Download now"));
            EXPECT_TRUE(updateUI.UISetCheck(32835, 1));
            EXPECT_FALSE(updateUI.UIEnable(4242, false)) << "not in the map";
            seen.push_back("command");
        }
        return false;
    });
    ShowWindow(hFrame, SW_SHOW);
    hMenu = LoadPlaybackMenu();
    SetMenu(hFrame, hMenu);
    hToolBar = CreateSimpleToolBar(hFrame, 228, 0, 0xE800);
    ASSERT_NE(hToolBar, nullptr);
    EXPECT_EQ(SendMessage(hToolBar, TB_BUTTONCOUNT, 0, 0), 3);
    CFrameLayout layout;
    layout.m_hWndToolBar = hToolBar;
    layout.UpdateLayout(hFrame);
    updateUI.UISetFrame(hFrame);
    updateUI.UIAddToolBar(hToolBar);
    // The template has this item grayed. Enabling it here means that the MF_GRAYED expected at the
    // end can come only from the updater.
    EnableMenuItem(hMenu, 32923, MF_ENABLED);
    CUiTestWindows::Pump();

    // Passes the idle call to a std::function, so that the lambda below can reach the table's
    // local variables.
    class CIdle final : public CIdleHandler {
    public:
        std::function<void()> run;
        bool OnIdle() override
        {
            run();
            return false;
        }
    } idle;
    // The click is queued before the loop runs: its first idle time comes
    // after the command.
    idle.run = [&] {
        seen.push_back("idle");
        updateUI.UIUpdateMenuBar();
        updateUI.UIUpdateToolBar();
        // Ends loop.Run after the first idle time; without it the loop would wait for more
        // messages and the test would not finish.
        PostQuitMessage(0);
    };
    CMessageLoop loop;
    loop.AddIdleHandler(&idle);
    ASSERT_TRUE(UiTestClick(hToolBar, ButtonCentre(hToolBar, 0)));
    // Before the idle time the menu and the button show the old states.
    EXPECT_EQ(GetMenuState(hMenu, 32923, MF_BYCOMMAND), 0u);
    EXPECT_EQ(SendMessage(hToolBar, TB_ISBUTTONCHECKED, 32835, 0), 0);
    // The loop dispatches the queued click, the toolbar sends its command and the handler notes
    // the states; then the queue is empty, the idle handler applies them and asks the loop to
    // quit.
    loop.Run();
    const std::vector<std::string> expected = {"command", "idle"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(GetMenuState(hMenu, 32923, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(Narrow(GetMenuString(hMenu, 32955, MF_BYCOMMAND)), "Download now");
    EXPECT_EQ(SendMessage(hToolBar, TB_ISBUTTONCHECKED, 32835, 0), 1);
    // The updater set a check alone, so the button must still be enabled.
    EXPECT_EQ(SendMessage(hToolBar, TB_ISBUTTONENABLED, 32835, 0), 1);

    // A disabled button gives no command.
    seen.clear();
    // Addressed by command id; the low word 0 disables. The click that follows goes to position 0,
    // which is this same button.
    EXPECT_EQ(SendMessage(hToolBar, TB_ENABLEBUTTON, 32834, MAKELPARAM(0, 0)), 1);
    EXPECT_EQ(SendMessage(hToolBar, TB_ISBUTTONENABLED, 32834, 0), 0);
    ASSERT_TRUE(UiTestClick(hToolBar, ButtonCentre(hToolBar, 0)));
    CUiTestWindows::Pump();
    EXPECT_TRUE(seen.empty());
}

// The client window, toolbar and status bar after each step.
inline void RunLayoutTable()
{
    UiRegisterToolBarTemplate(&PlaybackToolBar());
    // The flags are not independent: a rebar row needs bMenu, since its command bar takes the menu
    // from the frame, and it makes its own toolbar, so bToolBar stays false there.
    struct SRow {
        const char* szName;
        bool bToolBar;
        bool bRebar;
        bool bMenu;
    };
    const SRow rows[] = {
        {"status bar only", false, false, false},
        {"toolbar and menu", true, false, true},
        {"rebar with two bands", false, true, true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        CUiTestWindows windows;
        CFrameLayout layout;
        HWND hFrame = nullptr;
        hFrame = windows.Create([&](HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM, LRESULT*) {
            // WM_SIZE can arrive while the frame is still being created, before hFrame is set and
            // the bars exist; those are passed over. wParam goes along because it tells a
            // minimised frame from an ordinary resize.
            if (uMsg == WM_SIZE && hFrame != nullptr)
                layout.OnSize(hWnd, wParam);
            return false;
        });
        ShowWindow(hFrame, SW_SHOW);
        if (row.bMenu)
            SetMenu(hFrame, LoadPlaybackMenu());
        HWND hToolBar = nullptr;
        if (row.bToolBar) {
            hToolBar = CreateSimpleToolBar(hFrame, 228, 0, 0xE800);
            layout.m_hWndToolBar = hToolBar;
        }
        HWND hRebar = nullptr;
        HWND hCommandBar = nullptr;
        if (row.bRebar) {
            hRebar = CreateWindowEx(0, REBARCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 10, hFrame, 0xE803, nullptr);
            hCommandBar = CreateWindowEx(0, kCommandBarClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 100, kCommandBarHeight,
                                         hRebar, 0xE802, nullptr);
            // The order matters: the command bar takes the menu from the frame, so the frame must
            // still have it at this point. It is taken off the frame afterwards, which frees the
            // frame's own menu strip.
            ASSERT_TRUE(UiCommandBarAttachMenu(hCommandBar, GetMenu(hFrame)));
            SetMenu(hFrame, nullptr);  // the bar shows it now
            hToolBar = CreateSimpleToolBar(hRebar, 228, 0, 0xE800);
            // One structure serves both bands. The second adds RBBS_BREAK, which starts a new row,
            // so the two heights add up. Index -1 appends, which puts id 1 at index 0 and id 2 at
            // index 1.
            REBARBANDINFO band;
            band.fMask = RBBIM_CHILD | RBBIM_ID | RBBIM_STYLE;
            band.hwndChild = hCommandBar;
            band.wID = 1;
            EXPECT_EQ(SendMessage(hRebar, RB_INSERTBANDW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&band)), 1);
            band.hwndChild = hToolBar;
            band.wID = 2;
            band.fStyle = RBBS_BREAK;
            EXPECT_EQ(SendMessage(hRebar, RB_INSERTBANDW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&band)), 1);
            EXPECT_EQ(SendMessage(hRebar, RB_GETBANDCOUNT, 0, 0), 2);
            EXPECT_EQ(SendMessage(hRebar, RB_IDTOINDEX, 2, 0), 1);
            // The layout sees the whole rebar as its toolbar, so it places one window however many
            // bands are inside.
            layout.m_hWndToolBar = hRebar;
        }
        const HWND hClient = CreateWindowEx(0, CUiTestWindows::kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, hFrame, 1, nullptr);
        layout.m_hWndClient = hClient;
        ASSERT_NE(layout.CreateSimpleStatusBar(hFrame), nullptr);
        EXPECT_EQ(Narrow(GetStatusBarText(layout.m_hWndStatusBar, SB_SIMPLEID)), "Ready");
        EXPECT_TRUE(IsStatusBarSimple(layout.m_hWndStatusBar));
        // The menu takes height from the frame only while the frame holds it; in the rebar row it
        // has moved into the command bar and counts there.
        const int32_t menu = row.bMenu && !row.bRebar ? kMenuBarHeight : 0;
        // A toolbar is its 15 pixel image plus the button padding and a margin above and below.
        // The rebar has the command bar's row on top of that same height.
        const int32_t bar = row.bToolBar ? 15 + kToolBarButtonPadding + 2 * kToolBarMargin
                          : row.bRebar   ? kCommandBarHeight + 15 + kToolBarButtonPadding + 2 * kToolBarMargin
                                         : 0;
        for (const SIZE size : {SIZE{400, 300}, SIZE{640, 480}, SIZE{200, 150}}) {
            // No layout call is made here: the move sends WM_SIZE, and the frame's handler passes
            // it to OnSize. The sizes go up and then down, so growing and shrinking are both
            // covered.
            MoveWindow(hFrame, 10, 10, static_cast<int32_t>(size.cx), static_cast<int32_t>(size.cy), true);
            RECT rect;
            // The rectangle of a child is expected relative to its parent: the frame stands at 10,
            // 10, yet the client's left edge is 0. With the status bar alone at 640 x 480, the
            // client is 0, 0 to 640, 480 - kStatusBarHeight.
            GetWindowRect(hClient, &rect);
            EXPECT_EQ(rect.top, menu + bar);
            EXPECT_EQ(rect.left, 0);
            EXPECT_EQ(rect.right, size.cx);
            EXPECT_EQ(rect.bottom, size.cy - kStatusBarHeight);
            GetWindowRect(layout.m_hWndStatusBar, &rect);
            EXPECT_EQ(rect.top, size.cy - kStatusBarHeight);
            EXPECT_EQ(rect.right, size.cx);
            if (layout.m_hWndToolBar != nullptr) {
                GetWindowRect(layout.m_hWndToolBar, &rect);
                EXPECT_EQ(rect.top, menu);
                EXPECT_EQ(rect.bottom, menu + bar);
                EXPECT_EQ(rect.right, size.cx);
            }
        }
        // Minimised, the layout stays; restored, it is the same again.
        RECT before;
        GetWindowRect(hClient, &before);
        ShowWindow(hFrame, SW_MINIMIZE);
        RECT during;
        GetWindowRect(hClient, &during);
        EXPECT_EQ(during.bottom, before.bottom);
        EXPECT_EQ(during.right, before.right);
        ShowWindow(hFrame, SW_RESTORE);
        RECT after;
        GetWindowRect(hClient, &after);
        EXPECT_EQ(after.bottom, before.bottom);
        if (row.bRebar) {
            // A hidden band gives its height to the client.
            EXPECT_EQ(SendMessage(hRebar, RB_SHOWBAND, 1, 0), 1);
            // Hiding a band does not resize the frame, so no WM_SIZE comes and the layout has to
            // be run by hand. The rebar is then one row high and the client starts at
            // kCommandBarHeight.
            layout.UpdateLayout(hFrame);
            GetWindowRect(hClient, &after);
            EXPECT_EQ(after.top, kCommandBarHeight);
            EXPECT_FALSE(IsWindowVisible(hToolBar));
            // The command bar's popup: the frame gets the command.
            std::vector<std::string> heard;
            RECT button{};
            // Button 2 is the third title, "&Section", whose popup holds the command 32954 chosen
            // next.
            ASSERT_TRUE(UiCommandBarButtonRect(hCommandBar, 2, &button));
            UiTestChooseNextMenuItem(32954);
            ASSERT_TRUE(UiTestClick(hCommandBar, POINT{(button.left + button.right) / 2, 5}));
            MSG msg;
            bool bCommand = false;
            // The queue is read here instead of through Pump so that the posted WM_COMMAND can be
            // seen on its way to the frame. Dispatching the click opens the popup, and the
            // scripted choice then posts the command.
            for (int i = 0; i < 50 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
                if (msg.hwnd == hFrame && msg.message == WM_COMMAND && LOWORD(msg.wParam) == 32954)
                    bCommand = true;
                DispatchMessage(&msg);
            }
            EXPECT_TRUE(bCommand);
        }
    }
}

// Starts from -1 on all sides, the same value the splitter table uses for a pane that is not
// shown, so a rectangle left untouched compares equal to it.
inline RECT PaneOf(HWND hWndSplitter, int nPane)
{
    RECT rect{-1, -1, -1, -1};
    SplitterGetPaneRect(hWndSplitter, nPane, &rect);
    return rect;
}

// The -1 start keeps a failed call from passing as a window at the origin.
inline RECT WindowRectOf(HWND hWnd)
{
    RECT rect{-1, -1, -1, -1};
    GetWindowRect(hWnd, &rect);
    return rect;
}

// Compares side by side, so a failure names the edge that is off and carries the caller's label.
inline void ExpectRect(const RECT& actual, const RECT& expected, const char* szWhat)
{
    EXPECT_EQ(actual.left, expected.left) << szWhat;
    EXPECT_EQ(actual.top, expected.top) << szWhat;
    EXPECT_EQ(actual.right, expected.right) << szWhat;
    EXPECT_EQ(actual.bottom, expected.bottom) << szWhat;
}

// Single-pane mode, shares and a person's drag of the bar.
inline void RunSplitterTable()
{
    // The frame is just a parent here; the splitters are placed and resized directly. The first
    // part checks fixed settings on a fresh splitter per row, the second follows one splitter
    // through resizes and drags, where each step starts from the position the last one left.
    CUiTestWindows windows;
    const HWND hFrame = windows.Create(nullptr);
    ShowWindow(hFrame, SW_SHOW);
    MoveWindow(hFrame, 10, 10, 640, 480, true);
    struct SRow {
        const char* szName;
        bool bVertical;
        int singlePane;
        int32_t percent;
        RECT first;   // {-1...}: not shown
        RECT second;
    };
    // 404 x 304 leaves 400 x 300 beside the bar.
    const RECT none{-1, -1, -1, -1};
    // The bar takes 4 pixels. At 60 % of a height of 304 the first pane gets 60 % of 300 = 180 and
    // the second starts at 184. A single pane takes the full 404 x 304, bar included, whatever the
    // share says. Pane rectangles count from the splitter's corner, not from 5, 35.
    const SRow rows[] = {
        {"100 % with the left pane alone", true, SPLIT_PANE_LEFT, 100, {0, 0, 404, 304}, none},
        {"both panes at 50 %", true, SPLIT_PANE_NONE, 50, {0, 0, 200, 304}, {204, 0, 404, 304}},
        {"the right pane alone at 0 %", true, SPLIT_PANE_RIGHT, 0, none, {0, 0, 404, 304}},
        {"60 % / 40 % top and bottom", false, SPLIT_PANE_NONE, 60, {0, 0, 404, 180}, {0, 184, 404, 304}},
        {"the top pane alone", false, SPLIT_PANE_TOP, 60, {0, 0, 404, 304}, none},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const HWND hSplitter = CreateSplitterWindow(hFrame, RECT{5, 35, 409, 339}, row.bVertical);
        ASSERT_NE(hSplitter, nullptr);
        const HWND hFirst = CreateWindowEx(0, CUiTestWindows::kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, hSplitter, 1, nullptr);
        const HWND hSecond = CreateWindowEx(0, CUiTestWindows::kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, hSplitter, 2, nullptr);
        ASSERT_TRUE(SplitterSetPanes(hSplitter, hFirst, hSecond));
        ASSERT_TRUE(SplitterSetSinglePaneMode(hSplitter, row.singlePane));
        ASSERT_TRUE(SplitterSetPosPct(hSplitter, row.percent));
        EXPECT_EQ(SplitterGetSinglePaneMode(hSplitter), row.singlePane);
        ExpectRect(PaneOf(hSplitter, 0), row.first, "first pane");
        ExpectRect(PaneOf(hSplitter, 1), row.second, "second pane");
        // A pane that is not shown has no expected window rectangle; for it just the visibility is
        // checked below.
        if (row.first.left >= 0)
            ExpectRect(WindowRectOf(hFirst), row.first, "first window");
        EXPECT_EQ(IsWindowVisible(hFirst), row.first.left >= 0);
        EXPECT_EQ(IsWindowVisible(hSecond), row.second.left >= 0);
        DestroyWindow(hSplitter);
    }
    EXPECT_FALSE(SplitterSetPos(hFrame, 10)) << "not a splitter";

    // The share stays across resizes; a drag moves the bar and the new
    // share stays in turn.
    const HWND hSplitter = CreateSplitterWindow(hFrame, RECT{0, 0, 404, 304}, true);
    const HWND hLeft = CreateWindowEx(0, CUiTestWindows::kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, hSplitter, 1, nullptr);
    const HWND hRight = CreateWindowEx(0, CUiTestWindows::kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, hSplitter, 2, nullptr);
    SplitterSetPanes(hSplitter, hLeft, hRight);
    SplitterSetPosPct(hSplitter, 50);
    struct SResize {
        int32_t width;
        int32_t expectedPos;
    };
    // The share of 50 % is kept and the position is worked out anew: (804 - 4) / 2 = 400, (104 -
    // 4) / 2 = 50, and back at 404 again 200.
    for (const SResize& step : {SResize{804, 400}, SResize{104, 50}, SResize{404, 200}}) {
        MoveWindow(hSplitter, 0, 0, step.width, 304, true);
        EXPECT_EQ(SplitterGetPos(hSplitter), step.expectedPos) << step.width;
        EXPECT_EQ(SplitterGetPosPct(hSplitter), 50);
        ExpectRect(WindowRectOf(hRight), RECT{step.expectedPos + kSplitterBarWidth, 0, step.width, 304}, "right pane");
    }
    // The bar covers 200 to 203 after the last resize. The press at 201 is 1 pixel into it and
    // that offset is kept, so letting go at 301 puts the bar at 300.
    ASSERT_TRUE(UiTestDrag(hSplitter, POINT{201, 150}, POINT{301, 150}));
    CUiTestWindows::Pump();
    EXPECT_EQ(SplitterGetPos(hSplitter), 300);
    EXPECT_EQ(GetCapture(), nullptr) << "the drag let go";
    ExpectRect(WindowRectOf(hLeft), RECT{0, 0, 300, 304}, "left pane after the drag");
    // 300 of 400 is a share of 75 %, so at a width of 804 the bar must be at 75 % of 800 = 600.
    MoveWindow(hSplitter, 0, 0, 804, 304, true);
    EXPECT_EQ(SplitterGetPos(hSplitter), 600);
    EXPECT_EQ(SplitterGetPosPct(hSplitter), 75);
    // A press beside the bar drags nothing.
    ASSERT_TRUE(UiTestDrag(hLeft, POINT{100, 150}, POINT{200, 150}));
    CUiTestWindows::Pump();
    EXPECT_EQ(SplitterGetPos(hSplitter), 600);
    // Pixels and the middle; a position past the end stays inside.
    SplitterSetPos(hSplitter, -1);
    EXPECT_EQ(SplitterGetPos(hSplitter), 400);
    SplitterSetPos(hSplitter, 5000);
    EXPECT_EQ(SplitterGetPos(hSplitter), 800);
    // A share given before the splitter has a size applies once it has one.
    const HWND hLater = CreateSplitterWindow(hFrame, RECT{0, 0, 0, 0}, true);
    // The proportion is in parts of 10000. With no width there is no position to set, so the share
    // itself must be kept; at a width of 1004 it gives 1000 * 2700 / 10000 = 270.
    SplitterSetPosProportion(hLater, 2700);
    MoveWindow(hLater, 0, 0, 1004, 100, true);
    EXPECT_EQ(SplitterGetPos(hLater), 270);
}

// Each page's notifications, in order ("1 SETACTIVE", "2 APPLY ok", ...).
struct SSheetLog {
    std::vector<std::string> lines;
    // Read by SheetPageProc on PSN_KILLACTIVE; while true, the active page refuses to be left.
    bool bRefuseLeave = false;
};

// The page procedure is a plain function with no argument for the log, so it finds it through this
// per-thread pointer. It is returned by reference so that the table can set and clear it; while it
// is null the pages log nothing.
inline SSheetLog*& SheetLog()
{
    static thread_local SSheetLog* pLog = nullptr;
    return pLog;
}

inline INT_PTR SheetPageProc(HWND hPage, UINT uMsg, WPARAM, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        // The page number, 1 or 2 from OptionsSheet, arrives with this message alone. It is kept
        // in the window so that later notifications can be logged under it.
        SetWindowLongPtr(hPage, GWLP_USERDATA, lParam);
        return 1;
    }
    if (uMsg != WM_NOTIFY || SheetLog() == nullptr)
        return 0;
    const auto* pNotify = reinterpret_cast<const PSHNOTIFY*>(lParam);
    const std::string page = std::to_string(GetWindowLongPtr(hPage, GWLP_USERDATA));
    switch (pNotify->hdr.code) {
    case PSN_SETACTIVE:
        SheetLog()->lines.push_back(page + " SETACTIVE");
        return 1;
    case PSN_KILLACTIVE:
        SheetLog()->lines.push_back(page + " KILLACTIVE");
        // The answer goes through SetDialogResult: 1 keeps the page, 0 lets it go. The return
        // value 1 just says that the notification was handled.
        SetDialogResult(hPage, SheetLog()->bRefuseLeave ? 1 : 0);
        return 1;
    case PSN_APPLY:
        // A nonzero lParam means that the sheet closes with OK; the Apply button sends 0. So the
        // log tells "APPLY ok" from "APPLY".
        SheetLog()->lines.push_back(page + (pNotify->lParam != 0 ? " APPLY ok" : " APPLY"));
        SetDialogResult(hPage, PSNRET_NOERROR);
        return 1;
    case PSN_RESET:
        SheetLog()->lines.push_back(page + " RESET");
        return 1;
    default:
        return 0;
    }
}

// The templates are static because OptionsSheet stores their addresses in the header. Any number
// other than 202 gives the second one.
inline const SDialogTemplate& SheetPageTemplate(int iID)
{
    static const SDialogTemplate first = {202, L"List Options", 0, 0, 200, 80, WS_CHILD,
                                          {{WC_EDIT, 1001, L"", 10, 10, 100, 14, WS_TABSTOP}}};
    static const SDialogTemplate second = {201, L"Map Options", 0, 0, 180, 100, WS_CHILD,
                                           {{WC_EDIT, 1003, L"", 10, 10, 100, 14, WS_TABSTOP}}};
    return iID == 202 ? first : second;
}

inline PROPSHEETHEADER OptionsSheet(DWORD dwFlags, HWND hWndOwner)
{
    PROPSHEETHEADER header;
    header.dwFlags = dwFlags;
    header.hwndParent = hWndOwner;
    header.pszCaption = L"Options";
    header.iSheetID = 9001;
    // Page 1 uses template 202 and page 2 template 201; the logs name pages by their order, not by
    // template number.
    header.pages = {{&SheetPageTemplate(202), &SheetPageProc, 1, nullptr}, {&SheetPageTemplate(201), &SheetPageProc, 2, nullptr}};
    return header;
}

// The result has two meanings: a modeless sheet returns its window handle, a modal one 1 for OK
// and 0 for Cancel.
inline INT_PTR RunSheet(const PROPSHEETHEADER& header)
{
    return PropertySheet(&header);
}

inline void RunPropertySheetTable(IFrameViewReader& views)
{
    CUiTestWindows windows;
    const HWND hOwner = windows.Create(nullptr);
    ShowWindow(hOwner, SW_SHOW);
    SSheetLog log;
    // Must be set before a sheet is built, since the first page already reports SETACTIVE during
    // the build.
    SheetLog() = &log;

    // Modeless: Apply follows PSM_CHANGED and applies every page.
    const auto hSheet = reinterpret_cast<HWND>(RunSheet(OptionsSheet(PSH_MODELESS, hOwner)));
    ASSERT_NE(hSheet, nullptr);
    const std::vector<HWND> pages = UiPropertySheetPages(hSheet);
    ASSERT_EQ(pages.size(), 2u);
    const HWND hApply = GetDlgItem(hSheet, ID_APPLY_NOW);
    const auto hTab = reinterpret_cast<HWND>(SendMessage(hSheet, PSM_GETTABCONTROL, 0, 0));
    ASSERT_NE(hTab, nullptr);
    EXPECT_EQ(SendMessage(hTab, TCM_GETITEMCOUNT, 0, 0), 2);
    EXPECT_TRUE(IsWindowVisible(hApply));
    EXPECT_FALSE(IsWindowEnabled(hApply));
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessage(hSheet, PSM_GETCURRENTPAGEHWND, 0, 0)), pages[0]);
    EXPECT_TRUE(IsWindowVisible(pages[0]));
    EXPECT_FALSE(IsWindowVisible(pages[1]));
    SendMessage(hSheet, PSM_CHANGED, reinterpret_cast<WPARAM>(pages[0]), 0);
    EXPECT_TRUE(IsWindowEnabled(hApply));
    // Drops what was logged while the sheet was built, so the comparison starts with the Apply
    // click.
    log.lines.clear();
    ASSERT_TRUE(UiTestClickControl(hApply));
    CUiTestWindows::Pump();
    // The visible page is asked first whether it can be left, then both pages apply, also page 2,
    // which has not been shown yet.
    std::vector<std::string> expected = {"1 KILLACTIVE", "1 APPLY", "2 APPLY"};
    EXPECT_EQ(log.lines, expected);
    EXPECT_FALSE(IsWindowEnabled(hApply));

    // A person's tab: the page that goes hears it first.
    log.lines.clear();
    ASSERT_TRUE(views.ClickTab(hTab, 1));
    CUiTestWindows::Pump();
    expected = {"1 KILLACTIVE", "2 SETACTIVE"};
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(views.ShownTab(hTab), 1);
    EXPECT_TRUE(IsWindowVisible(pages[1]));
    EXPECT_FALSE(IsWindowVisible(pages[0]));
    // A page that refuses to go keeps its tab.
    log.lines.clear();
    log.bRefuseLeave = true;
    ASSERT_TRUE(views.ClickTab(hTab, 0));
    CUiTestWindows::Pump();
    expected = {"2 KILLACTIVE"};
    EXPECT_EQ(log.lines, expected);
    // The view and the control are asked separately, since a click could move the one while the
    // other keeps the refusing page.
    EXPECT_EQ(views.ShownTab(hTab), 1);
    EXPECT_EQ(SendMessage(hTab, TCM_GETCURSEL, 0, 0), 1);
    log.bRefuseLeave = false;

    // The loop's dialog-message test of the modeless sheet: Esc in a page cancels.
    log.lines.clear();
    const HWND hEdit = GetDlgItem(pages[1], 1003);
    SetFocus(hEdit);
    ASSERT_TRUE(UiTestKey(hEdit, VK_ESCAPE));
    MSG msg;
    // A message the sheet has used as a dialog key must not be dispatched again. The count of 20
    // bounds the loop, as in the accelerator table.
    for (int i = 0; i < 20 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
        if (SendMessage(hSheet, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(&msg)) == 0)
            DispatchMessage(&msg);
    expected = {"1 RESET", "2 RESET"};
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(SendMessage(hSheet, PSM_GETCURRENTPAGEHWND, 0, 0), 0) << "done: its owner destroys it";
    EXPECT_FALSE(IsWindowVisible(hSheet));
    DestroyWindow(hSheet);

    // Without Apply; modal, driven by the responder: OK applies every page.
    {
        CScriptedResponder responder;
        log.lines.clear();
        // The script is given before RunSheet because a modal sheet does not return until a button
        // is pressed; the responder calls this while the sheet is running.
        responder.ExpectDialogRun(9001, [](HWND hModal) {
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(hModal, ID_APPLY_NOW)));
            SendMessage(hModal, PSM_PRESSBUTTON, PSBTN_OK, 0);
        });
        EXPECT_EQ(RunSheet(OptionsSheet(PSH_NOAPPLYNOW, hOwner)), 1);
        expected = {"1 SETACTIVE", "1 KILLACTIVE", "1 APPLY ok", "2 APPLY ok"};
        EXPECT_EQ(log.lines, expected);
        log.lines.clear();
        responder.ExpectDialogRun(9001, [](HWND hModal) { SendMessage(hModal, PSM_PRESSBUTTON, PSBTN_CANCEL, 0); });
        EXPECT_EQ(RunSheet(OptionsSheet(0, hOwner)), 0);
        // Cancel does not ask the active page for leave: there is no KILLACTIVE before the resets.
        expected = {"1 SETACTIVE", "1 RESET", "2 RESET"};
        EXPECT_EQ(log.lines, expected);
    }
    // Nobody there: Cancel, unbuilt.
    log.lines.clear();
    // The responder went with the block above, so nothing answers the sheet. The empty log shows
    // that no page became active.
    EXPECT_EQ(RunSheet(OptionsSheet(0, hOwner)), 0);
    EXPECT_TRUE(log.lines.empty());
    // The log is a local variable, so the pointer is cleared before it goes out of scope.
    SheetLog() = nullptr;
}

} // namespace frame_tables
