#pragma once
// Property sheets: pages from dialog templates under a tab control, with
// OK, Cancel and Apply, run modal or modeless; and the tab control they
// use. Every page is built when the sheet is, so each hears PSN_APPLY and
// PSN_RESET.
#include <string>
#include <vector>

#include "platform/ui/Dialog.h"

inline constexpr const wchar_t* WC_TABCONTROL = L"SysTabControl32";

constexpr UINT TCM_FIRST = 0x1300;
constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
constexpr UINT TCM_GETITEMRECT = TCM_FIRST + 10;
constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
constexpr UINT TCM_GETITEMW = TCM_FIRST + 60;
constexpr UINT TCM_INSERTITEMW = TCM_FIRST + 62;
constexpr UINT TCIF_TEXT = 0x0001;
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);
// The strip of tabs at the control's top.
constexpr int32_t kTabStripHeight = 22;

struct TCITEM {
    UINT mask = TCIF_TEXT;
    const wchar_t* pszText = nullptr;
    std::wstring text;  // TCM_GETITEMW reads it here
};

void RegisterTabControlClass();
// A person's choice of a tab (the backends' report): TCN_SELCHANGING, which
// the parent may refuse with TRUE, then the change and TCN_SELCHANGE.
bool UiTabChosenByUser(HWND hWndTab, int32_t index);

// Sheets.
constexpr DWORD PSH_NOAPPLYNOW = 0x00000080;
constexpr DWORD PSH_MODELESS = 0x00000400;

constexpr UINT PSN_SETACTIVE = static_cast<UINT>(-200);
constexpr UINT PSN_KILLACTIVE = static_cast<UINT>(-201);
constexpr UINT PSN_APPLY = static_cast<UINT>(-202);
constexpr UINT PSN_RESET = static_cast<UINT>(-203);
constexpr LONG_PTR PSNRET_NOERROR = 0;
constexpr LONG_PTR PSNRET_INVALID = 1;

constexpr UINT PSM_SETCURSEL = WM_USER + 101;
constexpr UINT PSM_CHANGED = WM_USER + 104;
constexpr UINT PSM_UNCHANGED = WM_USER + 109;
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
constexpr UINT PSM_ISDIALOGMESSAGE = WM_USER + 117;
constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;
constexpr WPARAM PSBTN_OK = 3;
constexpr WPARAM PSBTN_APPLYNOW = 4;
constexpr WPARAM PSBTN_CANCEL = 5;
constexpr int ID_APPLY_NOW = 0x3021;
constexpr int kSheetTabID = 0x3020;

struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam = 0;  // PSN_APPLY: TRUE for OK, FALSE for Apply
};

struct PROPSHEETPAGE {
    const SDialogTemplate* pTemplate = nullptr;
    DLGPROC pfnDlgProc = nullptr;
    LPARAM lParam = 0;
    const wchar_t* pszTitle = nullptr;  // null: the template's caption
};

struct PROPSHEETHEADER {
    DWORD dwFlags = 0;
    HWND hwndParent = nullptr;
    const wchar_t* pszCaption = nullptr;
    UINT nStartPage = 0;
    std::vector<PROPSHEETPAGE> pages;
    // The sheet's own dialog id, by which a responder knows it.
    int iSheetID = 0;
};

// Modal: 1 after OK, 0 after Cancel (or unbuilt with nobody there), -1
// when it cannot be built. Modeless (PSH_MODELESS): the sheet's handle;
// after OK or Cancel it hides and PSM_GETCURRENTPAGEHWND gives null, and
// its owner destroys it.
INT_PTR PropertySheet(const PROPSHEETHEADER* pHeader);
// The pages' windows in order.
std::vector<HWND> UiPropertySheetPages(HWND hWndSheet);
