/*
 * Keeps the menus of each thread as records in a map and hands out the map keys as menu handles,
 * so a handle is looked up and never followed as a pointer. Changes find a record or an item,
 * alter it, and where a window shows that menu as its bar, ask the backend to show the bar again.
 * Popups are menus of their own, tied to an item by handle, which makes searches, loop checks and
 * destruction recursive. TrackPopupMenu first lets the owner adjust the popup, then takes a choice
 * from the backend or from a scripted test choice, and returns it or posts it as WM_COMMAND.
 */
#include "platform/ui/Menu.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "platform/ui/DialogTypes.h"
#include "platform/ui/Input.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"

namespace {

// A non-null hPopup makes the item a popup, and searches by command then pass over its uID. uState
// holds only the three flags named below; separator and popup are kept apart and are added back by
// GetMenuState.
struct SMenuEntry {
    std::wstring text;
    UINT uID = 0;
    UINT uState = 0;  // MF_CHECKED, MF_GRAYED, MF_DISABLED
    bool bSeparator = false;
    HMENU hPopup = nullptr;
};

struct SMenuRecord {
    bool bPopup = false;
    std::vector<SMenuEntry> items;
};

// Menus belong to the GUI thread, as their windows do.
struct SMenuStore {
    // Starts at 1 so that no menu gets the null handle. Keys are not handed out again after a menu
    // is destroyed, so a stale handle finds nothing instead of a newer menu.
    uintptr_t next = 1;
    // Adding other menus does not move a record, as the elements of an unordered_map keep their
    // address. A pointer from FindMenu holds until that menu itself is erased.
    std::unordered_map<uintptr_t, SMenuRecord> menus;
    std::unordered_map<HWND, HMENU> bars;
    // A flag of its own, because 0 is a valid scripted choice: the menu is dismissed.
    bool bChoiceScripted = false;
    UINT uScriptedChoice = 0;
};

// Each thread counts its handles from 1 in its own store. A handle is therefore meaningful only on
// the thread that made it; on another it finds nothing, or that thread's menu of the same number.
SMenuStore& MenuStore()
{
    static thread_local SMenuStore store;
    return store;
}

// Null for an unknown, destroyed or null handle. The callers rely on this as their check of the
// handle.
SMenuRecord* FindMenu(HMENU hMenu)
{
    auto it = MenuStore().menus.find(reinterpret_cast<uintptr_t>(hMenu));
    return it == MenuStore().menus.end() ? nullptr : &it->second;
}

HMENU NewMenu(bool bPopup)
{
    SMenuStore& store = MenuStore();
    const uintptr_t key = store.next++;
    store.menus[key].bPopup = bPopup;
    return reinterpret_cast<HMENU>(key);
}

// The item by command (searching popups) or by position; its menu too.
SMenuEntry* FindMenuEntry(HMENU hMenu, UINT uItem, bool bByPosition, int iDepth = 0)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    // The menu asked for is depth 0, so popups down to depth 16 are searched. That matches
    // BuildMenu, which makes none deeper.
    if (pMenu == nullptr || iDepth > 16)
        return nullptr;
    if (bByPosition)
        return uItem < pMenu->items.size() ? &pMenu->items[uItem] : nullptr;
    // The menu's own items are tried before any popup is entered. With a popup holding id 5
    // followed by a plain item with id 5, the plain item is found.
    for (SMenuEntry& item : pMenu->items)
        if (item.hPopup == nullptr && !item.bSeparator && item.uID == uItem)
            return &item;
    for (SMenuEntry& item : pMenu->items)
        if (item.hPopup != nullptr)
            if (SMenuEntry* pFound = FindMenuEntry(item.hPopup, uItem, false, iDepth + 1))
                return pFound;
    return nullptr;
}

// True when the menu can be reached from the popup: it would then hold
// itself, which no menu may.
bool MenuReaches(HMENU hFrom, HMENU hTarget, int iDepth = 0)
{
    // Also catches a menu being put straight into itself, before any item is looked at.
    if (hFrom == hTarget)
        return true;
    SMenuRecord* pMenu = FindMenu(hFrom);
    // An unknown menu reaches nothing. One nested too deep counts as reaching the target, so the
    // callers refuse it rather than recurse without end.
    if (pMenu == nullptr || iDepth > 64)
        return pMenu != nullptr;
    for (const SMenuEntry& item : pMenu->items)
        if (item.hPopup != nullptr && MenuReaches(item.hPopup, hTarget, iDepth + 1))
            return true;
    return false;
}

// Starts at the popup to be added and looks for the menu that would receive it. If A already holds
// B, adding A to B walks from A to B and is refused.
bool WouldHoldItself(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem)
{
    return (uFlags & MF_POPUP) != 0 && MenuReaches(reinterpret_cast<HMENU>(uIDNewItem), hMenu);
}

SMenuEntry MakeMenuEntry(UINT uFlags, UINT_PTR uIDNewItem, const wchar_t* wszNewItem)
{
    SMenuEntry item;
    item.bSeparator = (uFlags & MF_SEPARATOR) != 0;
    // Only the lasting state bits are kept; flags that merely steer the call, such as
    // MF_BYPOSITION, fall away here.
    item.uState = uFlags & (MF_CHECKED | MF_GRAYED | MF_DISABLED);
    // With MF_POPUP but a handle that names no menu, the item becomes a plain command and the
    // handle's number, cut to a UINT, is its id.
    if ((uFlags & MF_POPUP) != 0 && FindMenu(reinterpret_cast<HMENU>(uIDNewItem)) != nullptr)
        item.hPopup = reinterpret_cast<HMENU>(uIDNewItem);
    else
        item.uID = static_cast<UINT>(uIDNewItem);
    // Null text leaves the item's text empty, and a separator drops any text given.
    if (!item.bSeparator && wszNewItem != nullptr)
        item.text = wszNewItem;
    return item;
}

void BuildMenu(HMENU hMenu, const std::vector<SMenuItemTemplate>& items, int iDepth)
{
    for (const SMenuItemTemplate& entry : items) {
        // A table nested beyond the depth limit is not followed: its entry is added as a plain
        // item with its own id.
        if (!entry.popup.empty() && iDepth < 16) {
            const HMENU hPopup = NewMenu(true);
            BuildMenu(hPopup, entry.popup, iDepth + 1);
            // MF_SEPARATOR is taken out because MakeMenuEntry would otherwise mark the popup as a
            // separator and drop its text.
            AppendMenu(hMenu, (entry.uFlags & ~MF_SEPARATOR) | MF_POPUP, reinterpret_cast<UINT_PTR>(hPopup), entry.wszText);
        } else {
            AppendMenu(hMenu, entry.uFlags, entry.uID, entry.wszText);
        }
    }
}

UINT MenuEntryState(const SMenuEntry& item)
{
    return item.uState;
}

// Replaces the bits under uMask and leaves the others alone. With state 0x9 (checked and grayed),
// mask 0x3 and flags 0, the answer is 0x1 and the state becomes 0x8. MF_BYPOSITION can travel in
// uFlags because it lies outside the masks the callers use.
UINT SetMenuEntryState(HMENU hMenu, UINT uItem, UINT uFlags, UINT uMask)
{
    SMenuEntry* pItem = FindMenuEntry(hMenu, uItem, (uFlags & MF_BYPOSITION) != 0);
    if (pItem == nullptr)
        return kMenuError;
    const UINT uOld = pItem->uState & uMask;
    pItem->uState = (pItem->uState & ~uMask) | (uFlags & uMask);
    return uOld;
}

// A bar shown by a window is shown again after a change of its items.
void MenuBarShownAgain(HMENU hMenu)
{
    // Several windows may show the same menu, so the search does not stop at the first match. Only
    // the bar's own handle matches, not that of a popup below it.
    for (const auto& entry : MenuStore().bars)
        if (entry.second == hMenu)
            UiBackendForThisThread().MenuBarChanged(entry.first);
}

} // namespace

HMENU LoadMenuIndirect(const SMenuTemplate& menu)
{
    const HMENU hMenu = NewMenu(false);
    BuildMenu(hMenu, menu.items, 0);
    return hMenu;
}

HMENU CreateMenu()
{
    return NewMenu(false);
}

HMENU CreatePopupMenu()
{
    return NewMenu(true);
}

bool DestroyMenu(HMENU hMenu)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    if (pMenu == nullptr)
        return false;
    // The popup handles are copied first, since erasing the record frees its items. The record
    // goes before the recursion, so a chain leading back here finds nothing and stops.
    std::vector<HMENU> popups;
    for (const SMenuEntry& item : pMenu->items)
        if (item.hPopup != nullptr)
            popups.push_back(item.hPopup);
    MenuStore().menus.erase(reinterpret_cast<uintptr_t>(hMenu));
    for (HMENU hPopup : popups)
        DestroyMenu(hPopup);
    return true;
}

bool IsMenu(HMENU hMenu)
{
    return FindMenu(hMenu) != nullptr;
}

bool SetMenu(HWND hWnd, HMENU hMenu)
{
    if (!IsWindow(hWnd) || (hMenu != nullptr && FindMenu(hMenu) == nullptr))
        return false;
    // The store is changed before the backend is told, so a backend that asks for the window's
    // menu during the call gets the new one.
    if (hMenu == nullptr)
        MenuStore().bars.erase(hWnd);
    else
        MenuStore().bars[hWnd] = hMenu;
    UiBackendForThisThread().MenuBarChanged(hWnd);
    return true;
}

HMENU GetMenu(HWND hWnd)
{
    auto it = MenuStore().bars.find(hWnd);
    // A dead window has no menu, even while its entry is still in the map.
    return it == MenuStore().bars.end() || !IsWindow(hWnd) ? nullptr : it->second;
}

bool DrawMenuBar(HWND hWnd)
{
    if (GetMenu(hWnd) == nullptr)
        return false;
    UiBackendForThisThread().MenuBarChanged(hWnd);
    return true;
}

// Takes the bar entry out first, then destroys the menu with its popups. If the menu was already
// destroyed, DestroyMenu just answers false.
void UiForgetWindowMenu(HWND hWnd)
{
    auto it = MenuStore().bars.find(hWnd);
    if (it == MenuStore().bars.end())
        return;
    const HMENU hMenu = it->second;
    MenuStore().bars.erase(it);
    DestroyMenu(hMenu);
}

// Null has two meanings: the position is out of range, or the item there is not a popup.
HMENU GetSubMenu(HMENU hMenu, int nPos)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    if (pMenu == nullptr || nPos < 0 || static_cast<size_t>(nPos) >= pMenu->items.size())
        return nullptr;
    return pMenu->items[static_cast<size_t>(nPos)].hPopup;
}

int GetMenuItemCount(HMENU hMenu)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    return pMenu == nullptr ? -1 : static_cast<int>(pMenu->items.size());
}

// A separator answers with its stored id, so only popups and bad positions give kMenuError.
UINT GetMenuItemID(HMENU hMenu, int nPos)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    if (pMenu == nullptr || nPos < 0 || static_cast<size_t>(nPos) >= pMenu->items.size())
        return kMenuError;
    const SMenuEntry& item = pMenu->items[static_cast<size_t>(nPos)];
    return item.hPopup != nullptr ? kMenuError : item.uID;
}

bool AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const wchar_t* wszNewItem)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    if (pMenu == nullptr || WouldHoldItself(hMenu, uFlags, uIDNewItem))
        return false;
    pMenu->items.push_back(MakeMenuEntry(uFlags, uIDNewItem, wszNewItem));
    MenuBarShownAgain(hMenu);
    return true;
}

bool InsertMenu(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, const wchar_t* wszNewItem)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    if (pMenu == nullptr || WouldHoldItself(hMenu, uFlags, uIDNewItem))
        return false;
    // By command, the new item goes before the match, and only this menu's own items are searched,
    // not its popups. Without a match nothing is inserted.
    size_t at = pMenu->items.size();
    if ((uFlags & MF_BYPOSITION) != 0) {
        // Past the end (or -1) appends, as the system does.
        at = std::min<size_t>(uPosition, pMenu->items.size());
    } else {
        auto it = std::find_if(pMenu->items.begin(), pMenu->items.end(),
                               [&](const SMenuEntry& item) { return item.hPopup == nullptr && item.uID == uPosition; });
        if (it == pMenu->items.end())
            return false;
        at = static_cast<size_t>(it - pMenu->items.begin());
    }
    pMenu->items.insert(pMenu->items.begin() + static_cast<std::ptrdiff_t>(at),
                        MakeMenuEntry(uFlags & ~MF_BYPOSITION, uIDNewItem, wszNewItem));
    MenuBarShownAgain(hMenu);
    return true;
}

bool DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    SMenuRecord* pMenu = FindMenu(hMenu);
    if (pMenu == nullptr)
        return false;
    // The size stands for "not found", so the one range check below covers both an unknown id and
    // a position past the end. As in InsertMenu, popups are not searched.
    size_t at = pMenu->items.size();
    if ((uFlags & MF_BYPOSITION) != 0) {
        at = uPosition;
    } else {
        for (size_t i = 0; i < pMenu->items.size(); ++i)
            if (pMenu->items[i].hPopup == nullptr && !pMenu->items[i].bSeparator && pMenu->items[i].uID == uPosition) {
                at = i;
                break;
            }
    }
    if (at >= pMenu->items.size())
        return false;
    // Read before the erase, which destroys the item. The popup is destroyed only after no item
    // here points to it.
    const HMENU hPopup = pMenu->items[at].hPopup;
    pMenu->items.erase(pMenu->items.begin() + static_cast<std::ptrdiff_t>(at));
    if (hPopup != nullptr)
        DestroyMenu(hPopup);
    MenuBarShownAgain(hMenu);
    return true;
}

UINT CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck)
{
    return SetMenuEntryState(hMenu, uIDCheckItem, uCheck, MF_CHECKED);
}

// Both disabling bits are replaced together, so MF_ENABLED, which is 0, clears whichever was set.
UINT EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable)
{
    const UINT uOld = SetMenuEntryState(hMenu, uIDEnableItem, uEnable, MF_GRAYED | MF_DISABLED);
    if (uOld != kMenuError)
        MenuBarShownAgain(hMenu);
    return uOld;
}

// A checked popup, for example, answers 0x18: MF_CHECKED (0x8) with MF_POPUP (0x10).
UINT GetMenuState(HMENU hMenu, UINT uID, UINT uFlags)
{
    const SMenuEntry* pItem = FindMenuEntry(hMenu, uID, (uFlags & MF_BYPOSITION) != 0);
    if (pItem == nullptr)
        return kMenuError;
    return MenuEntryState(*pItem) | (pItem->bSeparator ? MF_SEPARATOR : 0) | (pItem->hPopup != nullptr ? MF_POPUP : 0);
}

// Only the fields asked for in fMask are written; the others keep what the caller had in them.
bool GetMenuItemInfo(HMENU hMenu, UINT uItem, bool bByPosition, MENUITEMINFO* pInfo)
{
    const SMenuEntry* pItem = FindMenuEntry(hMenu, uItem, bByPosition);
    if (pItem == nullptr || pInfo == nullptr)
        return false;
    if ((pInfo->fMask & MIIM_FTYPE) != 0)
        pInfo->fType = pItem->bSeparator ? MFT_SEPARATOR : MFT_STRING;
    if ((pInfo->fMask & MIIM_STATE) != 0)
        pInfo->fState = pItem->uState;
    if ((pInfo->fMask & MIIM_ID) != 0)
        pInfo->wID = pItem->uID;
    if ((pInfo->fMask & MIIM_SUBMENU) != 0)
        pInfo->hSubMenu = pItem->hPopup;
    if ((pInfo->fMask & MIIM_STRING) != 0)
        pInfo->text = pItem->text;
    return true;
}

// The refusals come before the first write, so a false answer leaves the item unchanged.
bool SetMenuItemInfo(HMENU hMenu, UINT uItem, bool bByPosition, const MENUITEMINFO* pInfo)
{
    SMenuEntry* pItem = FindMenuEntry(hMenu, uItem, bByPosition);
    if (pItem == nullptr || pInfo == nullptr)
        return false;
    // The item may sit in a popup of the menu: nothing above it may come back.
    if ((pInfo->fMask & MIIM_SUBMENU) != 0 && pInfo->hSubMenu != nullptr && MenuReaches(pInfo->hSubMenu, hMenu))
        return false;
    if ((pInfo->fMask & MIIM_FTYPE) != 0)
        pItem->bSeparator = (pInfo->fType & MFT_SEPARATOR) != 0;
    if ((pInfo->fMask & MIIM_STATE) != 0)
        pItem->uState = pInfo->fState & (MF_CHECKED | MF_GRAYED | MF_DISABLED);
    if ((pInfo->fMask & MIIM_ID) != 0)
        pItem->uID = pInfo->wID;
    // A null or unknown handle turns the item into a plain one. The popup it had before is only
    // detached, not destroyed.
    if ((pInfo->fMask & MIIM_SUBMENU) != 0)
        pItem->hPopup = FindMenu(pInfo->hSubMenu) != nullptr ? pInfo->hSubMenu : nullptr;
    if ((pInfo->fMask & MIIM_STRING) != 0)
        pItem->text = pInfo->dwTypeData != nullptr ? pInfo->dwTypeData : L"";
    MenuBarShownAgain(hMenu);
    return true;
}

// Empty text means either that no item was found or that the item has none.
std::wstring GetMenuString(HMENU hMenu, UINT uIDItem, UINT uFlags)
{
    const SMenuEntry* pItem = FindMenuEntry(hMenu, uIDItem, (uFlags & MF_BYPOSITION) != 0);
    return pItem == nullptr ? std::wstring() : pItem->text;
}

// The views are copies, so a backend may keep them while the menu changes or is destroyed. An
// unknown menu gives an empty list.
std::vector<SMenuItemView> UiMenuItems(HMENU hMenu)
{
    std::vector<SMenuItemView> views;
    if (SMenuRecord* pMenu = FindMenu(hMenu))
        for (const SMenuEntry& item : pMenu->items) {
            SMenuItemView view;
            view.text = item.text;
            view.uID = item.uID;
            view.bSeparator = item.bSeparator;
            view.bChecked = (item.uState & MF_CHECKED) != 0;
            // Either of the two bits is enough to disable the item.
            view.bEnabled = (item.uState & (MF_GRAYED | MF_DISABLED)) == 0;
            view.hPopup = item.hPopup;
            views.push_back(view);
        }
    return views;
}

// Sent and not posted, so the owner has finished changing the popup's items when this returns.
void UiInitMenuPopup(HWND hWndOwner, HMENU hPopup, int iPos)
{
    if (IsWindow(hWndOwner) && IsMenu(hPopup))
        SendMessage(hWndOwner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(hPopup), MAKELPARAM(iPos, 0));
}

void UiMenuBarCommand(HWND hWnd, UINT uID)
{
    PostMessage(hWnd, WM_COMMAND, MAKEWPARAM(uID, 0), 0);
}

POINT UiPlacePopup(POINT point, int32_t cx, int32_t cy, const RECT& workArea)
{
    POINT at = point;
    // A popup 200 wide at x 1900, in an area ending at 1920, would reach 2100, so it opens
    // leftwards from 1700.
    if (at.x + cx > workArea.right)
        at.x = point.x - cx;
    if (at.y + cy > workArea.bottom)
        at.y = point.y - cy;
    // The left and top edges are applied last and win. A popup larger than the work area thus
    // starts at its left or top edge and runs over the opposite one.
    at.x = std::max(workArea.left, std::min(at.x, workArea.right - cx));
    at.y = std::max(workArea.top, std::min(at.y, workArea.bottom - cy));
    return at;
}

void UiTestChooseNextMenuItem(UINT uID)
{
    MenuStore().bChoiceScripted = true;
    MenuStore().uScriptedChoice = uID;
}

// Hands out a scripted choice once: the flag is cleared on taking it. Without one, *pID stays as
// it was.
bool UiTakeScriptedMenuChoice(UINT* pID)
{
    SMenuStore& store = MenuStore();
    if (!store.bChoiceScripted)
        return false;
    store.bChoiceScripted = false;
    *pID = store.uScriptedChoice;
    return true;
}

UINT_PTR TrackPopupMenu(HMENU hMenu, UINT uFlags, int32_t x, int32_t y, int /*nReserved*/, HWND hWnd, const RECT* /*prcRect*/)
{
    if (!IsMenu(hMenu) || !IsWindow(hWnd))
        return 0;
    // Must come before the menu is shown or searched: the owner may enable or disable items in its
    // answer, and the check of a scripted choice below sees that state.
    UiInitMenuPopup(hWnd, hMenu, 0);
    // The backend shows the real menu (and plays a scripted choice in it);
    // else the scripted choice stands for the person, and nobody chooses
    // nothing.
    UINT uChosen = 0;
    const int64_t shown = UiBackendForThisThread().TrackMenu(hMenu, POINT{x, y}, hWnd);
    // Zero or more is the backend's own answer, 0 meaning that nothing was chosen. A negative
    // value means it made no choice, and the scripted one is used.
    if (shown >= 0) {
        uChosen = static_cast<UINT>(shown);
    } else {
        UINT uScripted = 0;
        // The scripted choice is used up here even if it turns out to be unknown or disabled, so
        // it cannot leak into the next menu.
        if (UiTakeScriptedMenuChoice(&uScripted)) {
            const SMenuEntry* pItem = FindMenuEntry(hMenu, uScripted, false);
            // Only an enabled command of this menu can be chosen.
            if (pItem != nullptr && (pItem->uState & (MF_GRAYED | MF_DISABLED)) == 0)
                uChosen = uScripted;
        }
    }
    // Tested first, so with TPM_RETURNCMD no WM_COMMAND is posted. With TPM_NONOTIFY alone the
    // answer still tells whether an item was chosen.
    if ((uFlags & TPM_RETURNCMD) != 0)
        return uChosen;
    if (uChosen != 0 && (uFlags & TPM_NONOTIFY) == 0)
        PostMessage(hWnd, WM_COMMAND, MAKEWPARAM(uChosen, 0), 0);
    return uChosen != 0 ? 1 : 0;
}

bool UiChooseSystemMenuClose(HWND hWnd)
{
    return UiPostCloseInput(hWnd);
}

LRESULT UiDefSysCommand(HWND hWnd, WPARAM wParam, LPARAM /*lParam*/)
{
    // The low four bits of a WM_SYSCOMMAND value are the system's own and must be masked off:
    // 0xF063 still counts as SC_CLOSE (0xF060).
    if ((wParam & 0xFFF0) == SC_CLOSE)
        SendMessage(hWnd, WM_CLOSE, 0, 0);
    return 0;
}
