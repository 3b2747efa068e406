/*
 * Arranges a frame's tool bar, status bar and client window, and keeps the state of its commands
 * in step with menus and tool bars. A size message leads through OnSize to UpdateLayout, which
 * places the bars and gives the client window what ClientArea leaves. CUpdateUI works in two
 * stages: setters record a change and mark it dirty, and the update methods later send it out and
 * clear the mark. A small string table supplies the status bar's first text.
 */
#include "platform/ui/FrameLayout.h"

#include <algorithm>

#include "platform/ui/Menu.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/ToolBar.h"
#include "platform/ui/Window.h"

namespace {

// One table per thread: a string registered on one thread is not found from another. It is built
// at the first call, so registration does not depend on the order in which globals are
// initialised.
std::map<UINT, std::wstring>& StringTable()
{
    static thread_local std::map<UINT, std::wstring> table = {{ATL_IDS_IDLEMESSAGE, L"Ready"}};
    return table;
}

// A bar counts by its own style, so that a frame not shown yet lays out
// as it will be shown.
bool HasVisibleStyle(HWND hWnd)
{
    return IsWindow(hWnd) && (static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE)) & WS_VISIBLE) != 0;
}

// Gives 0 for a missing or hidden bar, so callers can add the result without a check of their own.
int32_t TopBarHeight(HWND hWndBar)
{
    if (!HasVisibleStyle(hWndBar))
        return 0;
    const std::wstring className = GetClassName(hWndBar);
    if (className == REBARCLASSNAMEW)
        return static_cast<int32_t>(SendMessage(hWndBar, RB_GETBARHEIGHT, 0, 0));
    if (className == TOOLBARCLASSNAMEW)
        return UiToolBarHeight(hWndBar);
    // A bar of another class counts with its present outer height, so it must have been given one
    // before the layout runs.
    RECT rect;
    GetWindowRect(hWndBar, &rect);
    return rect.bottom - rect.top;
}

} // namespace

// Registering an ID again replaces its text, and a null text is stored as an empty one.
void UiRegisterString(UINT uID, const wchar_t* wszText)
{
    StringTable()[uID] = wszText != nullptr ? wszText : L"";
}

// An unknown ID gives an empty string; the lookup uses find so that asking does not add an entry.
std::wstring UiLoadString(UINT uID)
{
    auto it = StringTable().find(uID);
    return it == StringTable().end() ? std::wstring() : it->second;
}

// The bar is created with no size and gets its place at the next UpdateLayout. When creation
// fails, the member and the result are null and the layout goes on without a status bar.
HWND CFrameLayout::CreateSimpleStatusBar(HWND hWndFrame, UINT uTextID, UINT uID)
{
    const std::wstring text = UiLoadString(uTextID);
    m_hWndStatusBar = CreateWindowEx(0, STATUSCLASSNAMEW, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                     hWndFrame, uID, nullptr);
    if (m_hWndStatusBar != nullptr) {
        SendMessage(m_hWndStatusBar, SB_SIMPLE, 1, 0);
        SendMessage(m_hWndStatusBar, SB_SETTEXTW, SB_SIMPLEID, reinterpret_cast<LPARAM>(text.c_str()));
    }
    return m_hWndStatusBar;
}

RECT CFrameLayout::ClientArea(HWND hWndFrame) const
{
    RECT client{};
    GetClientRect(hWndFrame, &client);
    // The menu bar's strip stays free.
    if (GetMenu(hWndFrame) != nullptr)
        client.top += kMenuBarHeight;
    client.top += TopBarHeight(m_hWndToolBar);
    if (HasVisibleStyle(m_hWndStatusBar))
        client.bottom -= kStatusBarHeight;
    // In a frame too low for its bars, say top 50 and bottom 40, the bottom is raised to 50, so
    // the client window gets height 0 and not -10.
    client.bottom = std::max(client.bottom, client.top);
    return client;
}

void CFrameLayout::UpdateLayout(HWND hWndFrame)
{
    RECT whole{};
    if (!GetClientRect(hWndFrame, &whole))
        return;
    const int32_t top = GetMenu(hWndFrame) != nullptr ? kMenuBarHeight : 0;
    const int32_t barHeight = TopBarHeight(m_hWndToolBar);
    if (barHeight > 0)
        MoveWindow(m_hWndToolBar, 0, top, whole.right, barHeight, true);
    if (HasVisibleStyle(m_hWndStatusBar))
        MoveWindow(m_hWndStatusBar, 0, whole.bottom - kStatusBarHeight, whole.right, kStatusBarHeight, true);
    // Comes after the bars are moved because ClientArea measures the tool bar again; should its
    // height change with the new width, the client window starts below the new height.
    const RECT client = ClientArea(hWndFrame);
    // Unlike the bars, the client window is moved even while hidden.
    if (IsWindow(m_hWndClient))
        MoveWindow(m_hWndClient, client.left, client.top, client.right - client.left, client.bottom - client.top, true);
}

// A minimized frame is skipped, so its children keep their places instead of being squeezed into
// an empty area.
void CFrameLayout::OnSize(HWND hWndFrame, WPARAM sizeType)
{
    if (sizeType != SIZE_MINIMIZED)
        UpdateLayout(hWndFrame);
}

// The map fixes which commands are known: the setters refuse other IDs. When an ID occurs twice,
// the last type wins.
CUpdateUI::CUpdateUI(std::vector<SUpdateUIEntry> map)
{
    for (const SUpdateUIEntry& entry : map)
        m_states[entry.uID].uType = entry.uType;
}

// Add bars before the first UIUpdateToolBar. That call clears the dirty marks, so a bar added
// later hears of a command at its next change.
void CUpdateUI::UIAddToolBar(HWND hWndToolBar)
{
    if (std::find(m_toolBars.begin(), m_toolBars.end(), hWndToolBar) == m_toolBars.end())
        m_toolBars.push_back(hWndToolBar);
}

CUpdateUI::SState* CUpdateUI::Find(UINT uID)
{
    auto it = m_states.find(uID);
    return it == m_states.end() ? nullptr : &it->second;
}

// The result tells whether the ID is known, not whether anything changed. Menu and tool bar have
// separate marks because they are updated by separate calls, each clearing its own.
bool CUpdateUI::UIEnable(UINT uID, bool bEnable)
{
    SState* pState = Find(uID);
    if (pState == nullptr)
        return false;
    if (pState->bEnabled != bEnable) {
        pState->bEnabled = bEnable;
        pState->bMenuDirty = pState->bToolBarDirty = true;
    }
    return true;
}

// The number is kept as given, so going from 1 to 2 counts as a change although both are shown as
// checked.
bool CUpdateUI::UISetCheck(UINT uID, int nCheck)
{
    SState* pState = Find(uID);
    if (pState == nullptr)
        return false;
    if (pState->nCheck != nCheck) {
        pState->nCheck = nCheck;
        pState->bMenuDirty = pState->bToolBarDirty = true;
    }
    return true;
}

bool CUpdateUI::UISetText(UINT uID, const wchar_t* wszText)
{
    SState* pState = Find(uID);
    if (pState == nullptr)
        return false;
    const std::wstring text = wszText != nullptr ? wszText : L"";
    // bHasText makes a first text count even when it is empty, and lets menus keep their own
    // captions until a text is set. Only the menu mark is raised, as UIUpdateToolBar sends no
    // text.
    if (!pState->bHasText || pState->text != text) {
        pState->text = text;
        pState->bHasText = true;
        pState->bMenuDirty = true;
    }
    return true;
}

// An unknown command reads as disabled.
bool CUpdateUI::UIIsEnabled(UINT uID) const
{
    auto it = m_states.find(uID);
    return it != m_states.end() && it->second.bEnabled;
}

namespace {

void ApplyToMenu(HMENU hMenu, UINT uID, bool bEnabled, int nCheck, const std::wstring* pText)
{
    // A menu need not hold all the commands of the map; those it lacks are passed over here.
    if (GetMenuState(hMenu, uID, MF_BYCOMMAND) == kMenuError)
        return;
    EnableMenuItem(hMenu, uID, MF_BYCOMMAND | (bEnabled ? MF_ENABLED : MF_GRAYED));
    CheckMenuItem(hMenu, uID, MF_BYCOMMAND | (nCheck != 0 ? MF_CHECKED : MF_UNCHECKED));
    if (pText != nullptr) {
        MENUITEMINFO info;
        info.fMask = MIIM_STRING;
        info.dwTypeData = pText->c_str();
        SetMenuItemInfo(hMenu, uID, false, &info);
    }
}

} // namespace

void CUpdateUI::UIUpdateMenuBar()
{
    const HMENU hMenu = GetMenu(m_hWndFrame);
    for (auto& entry : m_states) {
        SState& state = entry.second;
        // Popup commands are included, since the bar's submenus are searched by command ID too.
        if (!state.bMenuDirty || (state.uType & (UPDUI_MENUBAR | UPDUI_MENUPOPUP)) == 0)
            continue;
        if (hMenu != nullptr)
            ApplyToMenu(hMenu, entry.first, state.bEnabled, state.nCheck, state.bHasText ? &state.text : nullptr);
        state.bMenuDirty = false;
    }
    if (hMenu != nullptr)
        DrawMenuBar(m_hWndFrame);
}

// Sends the full state without looking at the dirty marks, because the given menu may not have
// seen earlier changes. The marks stay as they are, so the menu bar still gets its update.
void CUpdateUI::UIUpdateMenuPopup(HMENU hMenu)
{
    for (auto& entry : m_states)
        if ((entry.second.uType & UPDUI_MENUPOPUP) != 0)
            ApplyToMenu(hMenu, entry.first, entry.second.bEnabled, entry.second.nCheck,
                        entry.second.bHasText ? &entry.second.text : nullptr);
}

void CUpdateUI::UIUpdateToolBar()
{
    for (auto& entry : m_states) {
        SState& state = entry.second;
        if (!state.bToolBarDirty || (state.uType & UPDUI_TOOLBAR) == 0)
            continue;
        for (HWND hWndToolBar : m_toolBars) {
            SendMessage(hWndToolBar, TB_ENABLEBUTTON, entry.first, MAKELPARAM(state.bEnabled ? 1 : 0, 0));
            SendMessage(hWndToolBar, TB_CHECKBUTTON, entry.first, MAKELPARAM(state.nCheck != 0 ? 1 : 0, 0));
        }
        // Cleared once all the bars have been told; clearing it inside the loop would change
        // nothing for them, but with no bars added the change counts as sent here as well.
        state.bToolBarDirty = false;
    }
}
