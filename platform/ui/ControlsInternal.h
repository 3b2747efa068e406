#pragma once
// What the control files share (the layer's own).
#include <memory>

#include "platform/ui/ControlState.h"
#include "platform/ui/Controls.h"

// The layer's private message of a view change; lParam the SViewChange,
// which the control's procedure owns from then on.
constexpr UINT kUiViewChangedMessage = 0x03F0;

// The state of the control, made on first use.
SControlState* ControlStateFor(HWND hWnd, EControlKind kind);
DWORD ControlStyle(HWND hWnd);
// WM_COMMAND (id, code) with the control's handle, to its parent.
void NotifyCommand(HWND hCtl, UINT uCode);
// WM_NOTIFY to the parent; the header's window, id and code are filled.
LRESULT NotifyParent(HWND hCtl, UINT uCode, NMHDR* pHeader);
// The backend shows the state again.
void ControlChanged(HWND hCtl);
// Copies a text into WM_GETTEXT's buffer; the length copied.
LRESULT CopyTextOut(const std::wstring& text, WPARAM size, LPARAM buffer);
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b);
int CompareTextIgnoringCase(const std::wstring& a, const std::wstring& b);

LRESULT StaticProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT ButtonProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT ComboBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT ListBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT TrackbarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT ProgressProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT ScrollBarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT MonthCalendarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT DatePickerProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Takes the payload of a view change over.
inline std::unique_ptr<SViewChange> TakeViewChange(LPARAM lParam)
{
    return std::unique_ptr<SViewChange>(reinterpret_cast<SViewChange*>(lParam));
}
