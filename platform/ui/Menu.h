#pragma once
// Menus, the menu bar of a window and popup menus. A menu lives in the
// layer (items, texts, states, popups); a backend shows it each time it
// opens. Menus come from C++ tables by resource id, or are built with the
// calls below. A chosen command reaches the owner once the menu has closed:
// WM_COMMAND (id, 0) posted, or the id returned with TPM_RETURNCMD.
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

struct HMENU__;
using HMENU = HMENU__*;  // a number; never dereferenced

constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_INITMENUPOPUP = 0x0117;
constexpr UINT WM_MENUSELECT = 0x011F;
constexpr WPARAM SC_CLOSE = 0xF060;

// Item flags (AppendMenu, InsertMenu, the tables) and the states they share.
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT MFS_GRAYED = 0x0003;
constexpr UINT MFS_DISABLED = MFS_GRAYED;
constexpr UINT MFS_CHECKED = MF_CHECKED;
constexpr UINT MFS_ENABLED = 0x0000;
constexpr UINT MFT_STRING = 0x0000;
constexpr UINT MFT_SEPARATOR = MF_SEPARATOR;
constexpr UINT kMenuError = 0xFFFFFFFF;  // (DWORD)-1 of CheckMenuItem and friends

// Get/SetMenuItemInfo.
constexpr UINT MIIM_STATE = 0x0001;
constexpr UINT MIIM_ID = 0x0002;
constexpr UINT MIIM_SUBMENU = 0x0004;
constexpr UINT MIIM_STRING = 0x0040;
constexpr UINT MIIM_FTYPE = 0x0100;

struct MENUITEMINFO {
    UINT fMask = 0;
    UINT fType = 0;
    UINT fState = 0;
    UINT wID = 0;
    HMENU hSubMenu = nullptr;
    // MIIM_STRING: the text to set; read back into text.
    const wchar_t* dwTypeData = nullptr;
    std::wstring text;
};

// TrackPopupMenu.
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

// A menu table: a top-level menu's items, popups with their own.
struct SMenuItemTemplate {
    SMenuItemTemplate(const wchar_t* text, UINT id = 0, UINT flags = MF_STRING, std::vector<SMenuItemTemplate> items = {})
        : wszText(text), uID(id), uFlags(flags), popup(std::move(items))
    {
    }
    const wchar_t* wszText = nullptr;  // "&" mnemonics, "\t" shortcut text
    UINT uID = 0;
    UINT uFlags = MF_STRING;  // MF_SEPARATOR, MF_CHECKED, MF_GRAYED, MF_DISABLED
    std::vector<SMenuItemTemplate> popup;  // not empty: a popup
};

struct SMenuTemplate {
    int iID = 0;
    std::vector<SMenuItemTemplate> items;
};

// A module's menus by number: LoadMenu(module, number) in Resources.h.
HMENU LoadMenuIndirect(const SMenuTemplate& menu);

HMENU CreateMenu();
HMENU CreatePopupMenu();
// With its popups.
bool DestroyMenu(HMENU hMenu);
bool IsMenu(HMENU hMenu);

// The window's menu bar; the old one stays the caller's. A window's menu
// goes with the window.
bool SetMenu(HWND hWnd, HMENU hMenu);
HMENU GetMenu(HWND hWnd);
// Shows the bar again after its items changed.
bool DrawMenuBar(HWND hWnd);

HMENU GetSubMenu(HMENU hMenu, int nPos);
int GetMenuItemCount(HMENU hMenu);  // -1 for no menu
UINT GetMenuItemID(HMENU hMenu, int nPos);  // kMenuError for a popup or none
// uIDNewItem is the popup's handle with MF_POPUP (the menu takes it over).
bool AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const wchar_t* wszNewItem);
bool InsertMenu(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, const wchar_t* wszNewItem);
// A popup item's menu is destroyed with it.
bool DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags);
// The old state (MF_CHECKED, or MF_GRAYED | MF_DISABLED), kMenuError for no item.
UINT CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck);
UINT EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable);
UINT GetMenuState(HMENU hMenu, UINT uID, UINT uFlags);
bool GetMenuItemInfo(HMENU hMenu, UINT uItem, bool bByPosition, MENUITEMINFO* pInfo);
bool SetMenuItemInfo(HMENU hMenu, UINT uItem, bool bByPosition, const MENUITEMINFO* pInfo);
// Searches popups too (by command).
std::wstring GetMenuString(HMENU hMenu, UINT uIDItem, UINT uFlags);

// WM_INITMENUPOPUP goes to the owner before the menu shows. The menu is
// kept on the monitor (work area) of the point. With TPM_RETURNCMD the
// chosen id (0: none); else WM_COMMAND is posted after the menu closed and
// the answer is true when an item was chosen.
UINT_PTR TrackPopupMenu(HMENU hMenu, UINT uFlags, int32_t x, int32_t y, int nReserved, HWND hWnd, const RECT* prcRect);

// Where a popup of the size given opens at the screen point: inside the
// work area given, flipped to the point's other side where it does not fit.
POINT UiPlacePopup(POINT point, int32_t cx, int32_t cy, const RECT& workArea);

// The window menu's Close: WM_SYSCOMMAND SC_CLOSE, which the default
// handling turns into WM_CLOSE.
bool UiChooseSystemMenuClose(HWND hWnd);

// The layer's own, for backends: a snapshot of a menu's items.
struct SMenuItemView {
    std::wstring text;
    UINT uID = 0;
    bool bSeparator = false;
    bool bChecked = false;
    bool bEnabled = true;
    HMENU hPopup = nullptr;
};
std::vector<SMenuItemView> UiMenuItems(HMENU hMenu);
// The owner hears of a popup about to show (WM_INITMENUPOPUP).
void UiInitMenuPopup(HWND hWndOwner, HMENU hPopup, int iPos);
// A menu bar's choice from a backend: WM_COMMAND posted to the window.
void UiMenuBarCommand(HWND hWnd, UINT uID);

// The height the menu bar takes at the top of its frame's client area
// (the frame layout leaves it free).
constexpr int32_t kMenuBarHeight = 22;

// Tests: the next popup menu's choice, as a person would make it (0: none,
// the menu is dismissed). On the desktop the real menu opens and the item
// is chosen in it.
void UiTestChooseNextMenuItem(UINT uID);
// The layer's own: takes the scripted choice (false when none waits).
bool UiTakeScriptedMenuChoice(UINT* pID);

// The system's own answer of the default handling (from DefWindowProc).
LRESULT UiDefSysCommand(HWND hWnd, WPARAM wParam, LPARAM lParam);
// The layer's own: forgets a dying window's menu (destroying it).
void UiForgetWindowMenu(HWND hWnd);
