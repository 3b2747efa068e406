#pragma once
// The layer's own view of the window records (not for callers of the layer).
// Fields that other threads read (life, thread, queue, surface, text,
// parent, class, rectangle) change only under the table's lock; the rest
// belong to the window's thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/WindowTypes.h"

class CWindowSurface;

struct SWindowRecord {
    uint32_t generation = 1;
    bool bAlive = false;
    bool bDestroying = false;
    uint32_t dwThreadID = 0;
    std::shared_ptr<CThreadMessageQueue> pQueue;
    std::shared_ptr<CWindowSurface> pSurface;
    std::wstring className;
    std::wstring text;
    HWND hWndParent = nullptr;
    HWND hWndOwner = nullptr;
    uint64_t creationOrder = 0;

    WNDPROC proc = nullptr;
    RECT rect;
    RECT normalRect;  // where a maximized window goes back to
    HICON hIconSmall = nullptr;
    HICON hIconBig = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    intptr_t id = 0;
    LONG_PTR userData = 0;
    std::vector<HWND> children;
    std::shared_ptr<void> pControlState;  // the layer's own controls
};

// What another thread may take from a live window.
struct SWindowLink {
    uint32_t dwThreadID = 0;
    std::shared_ptr<CThreadMessageQueue> pQueue;
    std::shared_ptr<CWindowSurface> pSurface;
};

namespace window_table {

// A live record of the calling thread made from the initial one; fills
// the handle (null when the table is full).
SWindowRecord* Allocate(SWindowRecord&& initial, HWND* phWnd);
// The record of a live window of the calling thread, else null. A live
// window of another thread is also reported as the call's fault, when the
// check is on.
SWindowRecord* FindOwn(HWND hWnd, const char* szCall = __builtin_FUNCTION());
bool Link(HWND hWnd, SWindowLink* pLink);
// The window's thread moves it; any thread reads its client size.
void SetRect(SWindowRecord* pRecord, const RECT& rect);
bool ReadClientRect(HWND hWnd, RECT* pRect);
// The handle is dead from here on; the slot may serve a later window.
void Retire(HWND hWnd);
void SetText(SWindowRecord* pRecord, const std::wstring& text);
std::vector<HWND> TopLevelWindows();
bool ReadNames(HWND hWnd, std::wstring* pClassName, std::wstring* pText);

// A control's own state on its live record, made on first use; null for a
// window that is not live on this thread.
template <typename TState>
TState* ControlState(HWND hWnd, const char* szCall = __builtin_FUNCTION())
{
    SWindowRecord* pRecord = FindOwn(hWnd, szCall);
    if (pRecord == nullptr)
        return nullptr;
    if (!pRecord->pControlState)
        pRecord->pControlState = std::make_shared<TState>();
    return static_cast<TState*>(pRecord->pControlState.get());
}

} // namespace window_table
