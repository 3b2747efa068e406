#pragma once
// The frame's layout and its update-UI map. The layout puts the rebar or
// toolbar at the top (below the menu bar), the status bar at the bottom
// and the client window in the rest; a frame calls it on WM_SIZE, and a
// minimised frame keeps its layout. The update-UI map holds command ids
// with their menu items and toolbar buttons: states set at any time are
// applied on idle.
#include <map>
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

struct HMENU__;

// The status bar's idle text.
constexpr UINT ATL_IDS_IDLEMESSAGE = 57345;
// The layer's own texts by id ("Ready" for ATL_IDS_IDLEMESSAGE) and those a
// program adds; empty for an unknown id.
void UiRegisterString(UINT uID, const wchar_t* wszText);
std::wstring UiLoadString(UINT uID);

class CFrameLayout {
public:
    HWND m_hWndToolBar = nullptr;  // the rebar or the toolbar
    HWND m_hWndStatusBar = nullptr;
    HWND m_hWndClient = nullptr;

    // A status bar in simple mode with the idle text (string 57345).
    HWND CreateSimpleStatusBar(HWND hWndFrame, UINT uTextID = ATL_IDS_IDLEMESSAGE, UINT uID = 0xE801);
    void UpdateLayout(HWND hWndFrame);
    // WM_SIZE: the layout, except when minimised.
    void OnSize(HWND hWndFrame, WPARAM sizeType);
    // The client's rectangle the layout gives.
    RECT ClientArea(HWND hWndFrame) const;
};

constexpr UINT UPDUI_MENUPOPUP = 0x0001;
constexpr UINT UPDUI_MENUBAR = 0x0002;
constexpr UINT UPDUI_TOOLBAR = 0x0010;

struct SUpdateUIEntry {
    UINT uID = 0;
    UINT uType = 0;  // UPDUI_MENUPOPUP, UPDUI_MENUBAR, UPDUI_TOOLBAR
};

class CUpdateUI {
public:
    explicit CUpdateUI(std::vector<SUpdateUIEntry> map);

    // The frame whose menu bar UIUpdateMenuBar updates.
    void UISetFrame(HWND hWndFrame) { m_hWndFrame = hWndFrame; }
    void UIAddToolBar(HWND hWndToolBar);

    // False for an id outside the map.
    bool UIEnable(UINT uID, bool bEnable);
    bool UISetCheck(UINT uID, int nCheck);
    bool UISetText(UINT uID, const wchar_t* wszText);
    // The state waiting (or applied) for the id.
    bool UIIsEnabled(UINT uID) const;

    // Applies what changed since the last time (the idle handler calls them).
    void UIUpdateMenuBar();
    void UIUpdateToolBar();
    // WM_INITMENUPOPUP: a popup about to show takes the map's states.
    void UIUpdateMenuPopup(HMENU__* hMenu);

private:
    struct SState {
        UINT uType = 0;
        bool bEnabled = true;
        int nCheck = 0;
        std::wstring text;
        bool bHasText = false;
        bool bMenuDirty = false;
        bool bToolBarDirty = false;
    };
    SState* Find(UINT uID);

    HWND m_hWndFrame = nullptr;
    std::vector<HWND> m_toolBars;
    std::map<UINT, SState> m_states;
};
