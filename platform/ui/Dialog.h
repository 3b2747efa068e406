#pragma once
// Dialogs from C++ tables. A template gives the dialog's size and its
// controls' rectangles in dialog units; one fixed conversion turns them into
// pixels (the 8-point dialog font's x·3/2 and y·13/8, rounded as MulDiv
// rounds). The dialog manager runs the procedure, the keyboard (Tab, the
// arrows in a group, Enter and Esc) and the modal loop as the system does.
#include <string>
#include <vector>

#include "platform/ui/DialogTypes.h"

struct SDialogItemTemplate {
    const wchar_t* wszClass = nullptr;
    int iID = 0;
    const wchar_t* wszText = nullptr;
    int32_t x = 0;
    int32_t y = 0;
    int32_t cx = 0;
    int32_t cy = 0;
    DWORD style = 0;  // WS_CHILD and WS_VISIBLE are added
    DWORD exStyle = 0;
};

struct SDialogTemplate {
    int iID = 0;
    const wchar_t* wszCaption = nullptr;
    int32_t x = 0;  // from the owner's top left (a child: the parent's client)
    int32_t y = 0;
    int32_t cx = 0;
    int32_t cy = 0;
    // WS_POPUP | WS_CAPTION (a dialog box) or WS_CHILD (a child dialog).
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    std::vector<SDialogItemTemplate> items;
};

// MulDiv's rounding: half away from zero; -1 for a zero divisor.
int32_t MulDiv(int32_t nNumber, int32_t nNumerator, int32_t nDenominator);
// Dialog units to pixels, in place.
bool MapDialogRect(HWND hDlg, RECT* pRect);
RECT DialogUnitsToPixels(const RECT& units);

// Builds the dialog, disables the owner and runs the modal loop until
// EndDialog; the owner is enabled again before the dialog goes. Without a
// person (no display or an off-screen one) and no responder it gives
// IDCANCEL unbuilt; a responder answers it, or drives the built dialog.
// -1 when it cannot be built.
INT_PTR DialogBoxParam(const SDialogTemplate& dialog, HWND hWndOwner, DLGPROC pProc, LPARAM lInitParam);
// A modeless dialog (the template's popup style) or a child dialog
// (WS_CHILD); visible when the template says WS_VISIBLE.
HWND CreateDialogParam(const SDialogTemplate& dialog, HWND hWndParent, DLGPROC pProc, LPARAM lInitParam);
// A modal dialog's loop ends with the result; a modeless one is hidden.
bool EndDialog(HWND hDlg, INT_PTR nResult);
// The keyboard of the dialog: true when the message was the dialog's (it is
// then handled, and must not be dispatched again).
bool IsDialogMessage(HWND hDlg, MSG* pMsg);

// The procedure's answer to a message that wants a value (WM_NOTIFY).
constexpr int DWLP_MSGRESULT = 0;
LONG_PTR SetDialogResult(HWND hDlg, LONG_PTR result);

bool IsChild(HWND hWndParent, HWND hWnd);
HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, bool bPrevious);
HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, bool bPrevious);
// Centres the window on the other one (null: its owner or parent, else the
// work area), kept inside the work area.
bool CenterWindow(HWND hWnd, HWND hWndCenter = nullptr);

LRESULT SendDlgItemMessage(HWND hDlg, int nID, UINT uMsg, WPARAM wParam, LPARAM lParam);
bool SetDlgItemText(HWND hDlg, int nID, const wchar_t* wszText);
// The length copied, at most nMaxCount - 1 characters and the terminator.
UINT GetDlgItemText(HWND hDlg, int nID, wchar_t* pBuffer, int nMaxCount);
std::wstring GetDlgItemText(HWND hDlg, int nID);
bool SetDlgItemInt(HWND hDlg, int nID, UINT uValue, bool bSigned);
// Leading spaces, a minus sign when signed, then decimal digits to the end;
// anything else, or a value out of range, fails with 0.
UINT GetDlgItemInt(HWND hDlg, int nID, BOOL* pbTranslated, bool bSigned);
// The same rules on a text.
UINT ParseDialogInt(const std::wstring& text, BOOL* pbTranslated, bool bSigned);
bool CheckDlgButton(HWND hDlg, int nID, UINT uCheck);
UINT IsDlgButtonChecked(HWND hDlg, int nID);
// Checks the one, unchecks the others of the range.
bool CheckRadioButton(HWND hDlg, int nIDFirst, int nIDLast, int nIDCheck);
