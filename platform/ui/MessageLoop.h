#pragma once
// Taking and dispatching messages on a window's thread, timers, the
// thread's message loop with its filters and idle handlers, and nested
// modal loops.
//
// A message taken by GetMessage or PeekMessage (with PM_REMOVE) hands its
// payload to the caller: DispatchMessage gives it to the window procedure,
// or frees it when the window has died in between. Thread messages (no
// window) are the caller's to handle.
#include <vector>

#include "platform/ui/WindowTypes.h"

// Waits for the next message: posted messages first, then the quit, paint
// requests and due timers. False for WM_QUIT (its code in wParam).
bool GetMessage(MSG* pMsg, HWND hWnd, UINT uMsgFilterMin, UINT uMsgFilterMax);
// The same without waiting; false when there is nothing.
bool PeekMessage(MSG* pMsg, HWND hWnd, UINT uMsgFilterMin, UINT uMsgFilterMax, UINT uRemoveMsg);
LRESULT DispatchMessage(const MSG* pMsg);

// A wait of at most the time given (INFINITE: none) for the calling
// thread's queue: WAIT_OBJECT_0 once it has a message, WAIT_TIMEOUT after
// the time, WAIT_FAILED without a queue. Only the queue is waited for: with
// handles, or without QS_ALLINPUT, it fails.
using HANDLE = void*;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD QS_ALLINPUT = 0x04FF;
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, bool bWaitAll, DWORD dwMilliseconds, DWORD dwWakeMask);

// How often the calling thread's GetMessage woke from its wait.
uint64_t UiWakeUpsOfThisThread();

// Starts or replaces (and restarts) the window's timer; 0 without a window
// or for a window of another thread. WM_TIMER comes after posted messages, at most one per
// timer waiting, and a stall gives one tick.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR uIDEvent, UINT uElapse);
bool KillTimer(HWND hWnd, UINT_PTR uIDEvent);

class CMessageFilter {
public:
    virtual ~CMessageFilter() = default;
    // True when the message was consumed before dispatching.
    virtual bool PreTranslateMessage(MSG* pMsg) = 0;
};

class CIdleHandler {
public:
    virtual ~CIdleHandler() = default;
    // True when more idle work waits.
    virtual bool OnIdle() = 0;
};

class CMessageLoop {
public:
    void AddMessageFilter(CMessageFilter* pFilter);
    void RemoveMessageFilter(CMessageFilter* pFilter);
    void AddIdleHandler(CIdleHandler* pHandler);
    void RemoveIdleHandler(CIdleHandler* pHandler);
    // Runs until WM_QUIT; returns its code.
    int Run();

private:
    bool PreTranslateMessage(MSG* pMsg);
    bool OnIdle();

    std::vector<CMessageFilter*> m_filters;
    std::vector<CIdleHandler*> m_idleHandlers;
};

// The calling thread's loop, for objects that register with it.
void UiSetThreadMessageLoop(CMessageLoop* pLoop);
CMessageLoop* UiGetThreadMessageLoop();

// Runs a nested loop until EndModal of the window; returns the result that
// EndModal gave. A WM_QUIT ends every nested loop (each returns -1) and
// reaches the outermost GetMessage with its code.
INT_PTR RunModalLoop(HWND hWnd);
bool EndModal(HWND hWnd, INT_PTR nResult);
