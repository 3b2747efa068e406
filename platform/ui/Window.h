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

// Only on the window's thread (WindowThreadCheck.h); 0 from any other
// thread or for a dead handle.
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
bool GetClientRect(HWND hWnd, RECT* pRect);  // any thread: a decode thread sizes its pictures
// Sends WM_MOVE and WM_SIZE when they change.
bool MoveWindow(HWND hWnd, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, bool bRepaint);

// Also minimizes (WM_SIZE SIZE_MINIMIZED), maximizes to the work area and
// restores.
bool ShowWindow(HWND hWnd, int nCmdShow);  // true when it was visible
bool IsWindowVisible(HWND hWnd);
bool EnableWindow(HWND hWnd, bool bEnable);  // true when it was disabled
bool IsWindowEnabled(HWND hWnd);

LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR value);  // the old value

// HWND_TOP or no z-order change; SWP_SHOWWINDOW and SWP_HIDEWINDOW show
// and hide after the move.
bool SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT uFlags);
bool IsIconic(HWND hWnd);
bool IsZoomed(HWND hWnd);
bool ClientToScreen(HWND hWnd, POINT* pPoint);
bool ScreenToClient(HWND hWnd, POINT* pPoint);

// The calling thread's focus and capture; each returns the window that had it.
// WM_KILLFOCUS and WM_SETFOCUS, WM_CAPTURECHANGED to the window losing it.
HWND SetFocus(HWND hWnd);
HWND GetFocus();
HWND SetCapture(HWND hWnd);
bool ReleaseCapture();
HWND GetCapture();
// Raises and activates the top-level window (WM_ACTIVATE to both).
bool SetForegroundWindow(HWND hWnd);
HWND GetActiveWindow();

// The desktop's area without its panels, in screen coordinates (headless
// a fixed 1920 x 1080).
constexpr UINT SPI_GETWORKAREA = 0x0030;
bool SystemParametersInfo(UINT uAction, UINT uParam, void* pvParam, UINT fWinIni);

// Icons are 32-bit premultiplied ARGB pixels, width × height, rows without
// padding. WM_SETICON (ICON_SMALL, ICON_BIG) takes one and gives the old.
HICON CreateIconFromPixels(int32_t width, int32_t height, const uint32_t* pPixels);
bool DestroyIcon(HICON hIcon);
bool GetIconPixels(HICON hIcon, int32_t* pWidth, int32_t* pHeight, std::vector<uint32_t>* pPixels);

// The arrow and the wait cursor (IDC_ARROW, IDC_WAIT) for the whole program.
inline const wchar_t* const IDC_ARROW = reinterpret_cast<const wchar_t*>(32512);
inline const wchar_t* const IDC_WAIT = reinterpret_cast<const wchar_t*>(32514);
HCURSOR LoadCursor(void* hInstance, const wchar_t* wszCursorName);
HCURSOR SetCursor(HCURSOR hCursor);  // the previous one

// Changes that a person made on the desktop, which the backend reports:
// the layer's state follows first, then the messages go as Windows sends
// them. Only on the window's thread.
void UiWindowMovedByUser(HWND hWnd, const RECT& rect);
void UiWindowMinimizedByUser(HWND hWnd, bool bMinimized);
void UiWindowMaximizedByUser(HWND hWnd, bool bMaximized);
void UiFocusByUser(HWND hWnd);
void UiActivatedByUser(HWND hWnd, bool bActive, bool bByClick);
void UiCaptureLostByUser(HWND hWnd);
// The layer's own: forgets a dying window's focus, capture and activation.
void UiForgetWindowState(HWND hWnd);

HWND GetParent(HWND hWnd);
HWND GetWindowOwner(HWND hWnd);
int GetDlgCtrlID(HWND hWnd);
HWND GetDlgItem(HWND hWndParent, int nID);
std::vector<HWND> GetChildWindows(HWND hWnd);
std::wstring GetClassName(HWND hWnd);
