#pragma once
// Windows of the headless backend: a class registry and a table of window
// records that lives in memory. Handles carry a generation, so a destroyed
// window's handle never becomes valid again. The handle table may be read
// from any thread (IsWindow, PostMessage); everything that changes a window
// or calls its procedure runs on the thread that created it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

struct WNDCLASS {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    const wchar_t* lpszClassName = nullptr;
};

// Names compare without regard to ASCII case. 0 when the name is taken or
// the class is incomplete; else the class's atom.
uint16_t RegisterClass(const WNDCLASS* pClass);
bool UnregisterClass(const wchar_t* wszClassName);

// Sends WM_CREATE with the CREATESTRUCT; an answer of -1 destroys the window
// again and gives null. A child's hMenu is its control id; a popup's
// parent is its owner.
HWND CreateWindowEx(DWORD dwExStyle, const wchar_t* wszClassName, const wchar_t* wszWindowName, DWORD dwStyle, int32_t x,
                    int32_t y, int32_t nWidth, int32_t nHeight, HWND hWndParent, intptr_t hMenu, void* lpParam);
// Sends WM_DESTROY to the window, then to its children; owned popups go
// first. Its timers end and its queued messages are dropped with their
// payloads.
bool DestroyWindow(HWND hWnd);

bool IsWindow(HWND hWnd);  // any thread
uint32_t GetWindowThreadId(HWND hWnd);  // any thread; 0 for a dead handle

// Only on the window's thread; 0 from any other thread or for a dead handle.
LRESULT SendMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Any thread. False for a dead window or a full queue; the deleter then
// runs on the payload. A null window posts to the calling thread.
bool PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, PayloadDeleter deleter = nullptr);

bool SetWindowText(HWND hWnd, const wchar_t* wszText);
std::wstring GetWindowText(HWND hWnd);
// Among top-level windows, in creation order; null when none matches. A
// null class or text matches any.
HWND FindWindow(const wchar_t* wszClassName, const wchar_t* wszWindowName);

bool GetWindowRect(HWND hWnd, RECT* pRect);  // in the parent's coordinates
bool GetClientRect(HWND hWnd, RECT* pRect);
// Sends WM_MOVE and WM_SIZE when they change.
bool MoveWindow(HWND hWnd, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, bool bRepaint);

bool ShowWindow(HWND hWnd, int nCmdShow);  // true when it was visible
bool IsWindowVisible(HWND hWnd);
bool EnableWindow(HWND hWnd, bool bEnable);  // true when it was disabled
bool IsWindowEnabled(HWND hWnd);

LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR value);  // the old value

HWND GetParent(HWND hWnd);
HWND GetWindowOwner(HWND hWnd);
int GetDlgCtrlID(HWND hWnd);
HWND GetDlgItem(HWND hWndParent, int nID);
std::vector<HWND> GetChildWindows(HWND hWnd);
std::wstring GetClassName(HWND hWnd);
