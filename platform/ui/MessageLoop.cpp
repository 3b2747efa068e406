/*
 * Retrieves, waits for and dispatches the messages of one thread, and runs its main and modal
 * loops. GetMessage and PeekMessage share Retrieve, which on each pass handles termination
 * signals, presents changed surfaces and then looks for a quit, a posted message, a paint or a due
 * timer, in that order. When there is nothing and the caller wants to wait, the thread sleeps in
 * its UI backend until woken. Loop state is thread-local, so a modal loop can be ended only from
 * the thread that runs it.
 */
#include "platform/ui/MessageLoop.h"

#include <algorithm>
#include <memory>

#include "platform/ui/Accelerator.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/ListView.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowSurface.h"
#include "platform/ui/WindowTable.h"

namespace {

// Also what a caller sees if EndModal is given -1, so a dialog that must tell the two apart needs
// other result values.
constexpr INT_PTR kModalEndedByQuit = -1;

struct SModalLoop {
    HWND hWnd;
    bool bEnded;
    INT_PTR nResult;
};

thread_local CMessageLoop* t_pLoop = nullptr;
// A stack with the innermost loop last. RunModalLoop adds and removes its own entry; EndModal only
// marks one.
thread_local std::vector<SModalLoop> t_modalLoops;
thread_local uint64_t t_wakeUps = 0;

void MakeQuit(MSG* pMsg, int iExitCode)
{
    *pMsg = MSG{};
    pMsg->message = WM_QUIT;
    // Widened with its sign, so that an exit code of -1 comes back as -1 when the loops below cast
    // wParam down to int.
    pMsg->wParam = static_cast<WPARAM>(static_cast<intptr_t>(iExitCode));
}

bool TakePaint(CThreadMessageQueue& queue, HWND hWndFilter, MSG* pMsg)
{
    HWND hWnd = nullptr;
    while (queue.TakePaintRequest(hWndFilter, &hWnd)) {
        SWindowRecord* pRecord = window_table::FindOwn(hWnd);
        // Requests whose window is gone, has no surface or no longer needs the paint are dropped,
        // and the next one is tried.
        if (pRecord == nullptr || !pRecord->pSurface || !pRecord->pSurface->PaintRequestTaken())
            continue;
        *pMsg = MSG{};
        pMsg->hwnd = hWnd;
        pMsg->message = WM_PAINT;
        return true;
    }
    return false;
}

// A range of 0 to 0 means no filter. Otherwise both ends are included.
bool InRange(UINT uMsg, UINT uMin, UINT uMax)
{
    return (uMin == 0 && uMax == 0) || (uMsg >= uMin && uMsg <= uMax);
}

// One pass over what the thread has, in the system's order.
bool TakeNext(CThreadMessageQueue& queue, MSG* pMsg, HWND hWnd, UINT uMin, UINT uMax, bool bRemove)
{
    int iExitCode = 0;
    // Turned into a request in the queue first, so that a peek without removal can report it and
    // still leave it for the next call.
    if (queue.TakeFatalQuit(&iExitCode))
        queue.RequestQuit(iExitCode, true);
    // This quit goes ahead of posted messages and ignores the window and range filters. The one
    // further down waits until no posted message matches, and needs a call without a window
    // filter.
    if (queue.TakeQuit(bRemove, true, &iExitCode)) {
        MakeQuit(pMsg, iExitCode);
        return true;
    }
    while (queue.TakePosted(hWnd, uMin, uMax, bRemove, pMsg)) {
        if (pMsg->hwnd == nullptr || IsWindow(pMsg->hwnd))
            return true;
        // A peek left the dead window's message in the queue. It is taken out now, as the loop
        // would otherwise find it again forever.
        if (!bRemove)
            queue.TakePosted(hWnd, uMin, uMax, true, pMsg);
        // The window died first: nobody will handle the payload.
        if (pMsg->deleter != nullptr)
            pMsg->deleter(pMsg->lParam);
    }
    if (hWnd == nullptr && queue.TakeQuit(bRemove, false, &iExitCode)) {
        MakeQuit(pMsg, iExitCode);
        return true;
    }
    if (InRange(WM_PAINT, uMin, uMax) && TakePaint(queue, hWnd, pMsg)) {
        // TakePaint has already removed the request, so a peek puts it back for the call that will
        // really take it.
        if (!bRemove)
            queue.RequestPaint(pMsg->hwnd);
        return true;
    }
    return InRange(WM_TIMER, uMin, uMax) && queue.TakeDueTimer(hWnd, UiNowMilliseconds(), bRemove, pMsg);
}

// Milliseconds the wait may last: to the next timer, rounded up by one so
// that a wake-up never comes before the due time, and to the limit given.
int WaitTime(const CThreadMessageQueue& queue, int64_t limit)
{
    const int64_t next = queue.MillisecondsToNextTimer(UiNowMilliseconds());
    // -1 means no timer and no end to the wait. A timer due in 15 ms gives 16, or 10 with a limit
    // of 10; one due in 70000 ms gives 60000, after which the caller looks again and waits anew.
    int64_t wait = next < 0 ? -1 : std::min<int64_t>(next + 1, 60000);
    if (limit >= 0)
        wait = wait < 0 ? limit : std::min(wait, limit);
    return static_cast<int>(wait);
}

// Sleeps until a post, a signal or the next due timer; on the desktop the
// toolkit's events are handled meanwhile.
void Wait(CThreadMessageQueue& queue)
{
    UiBackendForThisThread().Wait(queue, UiTerminationSignalDescriptorForThisThread(), WaitTime(queue, -1));
    // Drained before the caller looks at the queue again. A message posted in between is then
    // found by that look, even though its wake-up was swallowed.
    queue.DrainWake();
    ++t_wakeUps;
}

// Surfaces released since the last pass are shown, on the window's thread.
void PresentChangedSurfaces(CThreadMessageQueue& queue)
{
    HWND hWnd = nullptr;
    while (queue.TakePresentRequest(&hWnd)) {
        SWindowRecord* pRecord = window_table::FindOwn(hWnd);
        RECT changed;
        // Several releases may leave one request, or none worth showing: the backend is called
        // only if the surface still reports a changed area.
        if (pRecord != nullptr && pRecord->pSurface && pRecord->pSurface->TakeChanged(&changed))
            UiBackendForThisThread().SurfaceChanged(hWnd, changed);
    }
}

bool Retrieve(MSG* pMsg, HWND hWnd, UINT uMin, UINT uMax, bool bRemove, bool bWait)
{
    const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(true);
    if (!pQueue)
        return false;
    for (;;) {
        UiHandleTerminationSignals();
        PresentChangedSurfaces(*pQueue);
        if (TakeNext(*pQueue, pMsg, hWnd, uMin, uMax, bRemove))
            return true;
        if (!bWait) {
            pQueue->DrainWake();
            // The second look is needed because the drain may have swallowed the wake-up of a
            // message that arrived after the first one.
            return TakeNext(*pQueue, pMsg, hWnd, uMin, uMax, bRemove);
        }
        Wait(*pQueue);
    }
}

// Messages that come in streams or by themselves do not start another round of idle work;
// otherwise each mouse move or paint would run all idle handlers.
bool IsIdleMessage(const MSG& msg)
{
    return msg.message != WM_MOUSEMOVE && msg.message != WM_NCMOUSEMOVE && msg.message != WM_PAINT &&
           msg.message != WM_SYSTIMER;
}

} // namespace

bool GetMessage(MSG* pMsg, HWND hWnd, UINT uMsgFilterMin, UINT uMsgFilterMax)
{
    Retrieve(pMsg, hWnd, uMsgFilterMin, uMsgFilterMax, true, true);
    UiNoteKeyMessage(*pMsg);
    return pMsg->message != WM_QUIT;
}

bool PeekMessage(MSG* pMsg, HWND hWnd, UINT uMsgFilterMin, UINT uMsgFilterMax, UINT uRemoveMsg)
{
    const bool bRemove = (uRemoveMsg & PM_REMOVE) != 0;
    const bool bTaken = Retrieve(pMsg, hWnd, uMsgFilterMin, uMsgFilterMax, bRemove, false);
    // Only a removed message is noted, so one that is peeked and then taken does not count twice.
    if (bTaken && bRemove)
        UiNoteKeyMessage(*pMsg);
    return bTaken;
}

LRESULT DispatchMessage(const MSG* pMsg)
{
    if (pMsg == nullptr || pMsg->hwnd == nullptr)
        return 0;
    const SWindowRecord* pRecord = window_table::FindOwn(pMsg->hwnd);
    if (pRecord == nullptr) {
        // The payload is freed only when the window no longer exists. If it exists but is not
        // found as this thread's own, the message is ignored and its payload left alone.
        if (pMsg->deleter != nullptr && IsWindow(pMsg->hwnd) == false)
            pMsg->deleter(pMsg->lParam);
        return 0;
    }
    UiNoteMessagePos(*pMsg);
    // A timer killed after its tick was taken sends nothing.
    if (pMsg->message == WM_TIMER && !(pRecord->pQueue && pRecord->pQueue->HasTimer(pMsg->hwnd, pMsg->wParam)))
        return 0;
    return SendMessage(pMsg->hwnd, pMsg->message, pMsg->wParam, pMsg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, bool bWaitAll, DWORD dwMilliseconds, DWORD dwWakeMask)
{
    (void)pHandles;
    (void)bWaitAll;
    const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(false);
    // Only the queue can be waited for here.
    if (nCount != 0 || !pQueue || (dwWakeMask & QS_ALLINPUT) == 0)
        return WAIT_FAILED;
    const uint64_t start = UiNowMilliseconds();
    for (;;) {
        const uint64_t now = UiNowMilliseconds();
        // Input is checked before the time limit, so a timeout of 0 still reports input that is
        // already there.
        if (pQueue->HasInput(now))
            return WAIT_OBJECT_0;
        int64_t left = -1;
        if (dwMilliseconds != INFINITE) {
            left = static_cast<int64_t>(dwMilliseconds) - static_cast<int64_t>(now - start);
            if (left <= 0)
                return WAIT_TIMEOUT;
        }
        // Passes -1 where Wait passes the descriptor for termination signals, and does not add to
        // the wake-up count.
        UiBackendForThisThread().Wait(*pQueue, -1, WaitTime(*pQueue, left));
        pQueue->DrainWake();
    }
}

uint64_t UiWakeUpsOfThisThread()
{
    return t_wakeUps;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR uIDEvent, UINT uElapse)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr || !pRecord->pQueue)
        return 0;
    // The system's bounds of a period.
    uElapse = std::clamp<UINT>(uElapse, 10, 0x7FFFFFFF);
    pRecord->pQueue->SetTimer(hWnd, uIDEvent, uElapse, UiNowMillisecondsRoundedUp());
    // 0 is the failure answer, so a timer with id 0 reports 1. The queue was given the id 0
    // itself.
    return uIDEvent != 0 ? uIDEvent : 1;
}

bool KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    const SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    return pRecord != nullptr && pRecord->pQueue && pRecord->pQueue->KillTimer(hWnd, uIDEvent);
}

void CMessageLoop::AddMessageFilter(CMessageFilter* pFilter)
{
    m_filters.push_back(pFilter);
}

void CMessageLoop::RemoveMessageFilter(CMessageFilter* pFilter)
{
    std::erase(m_filters, pFilter);
}

void CMessageLoop::AddIdleHandler(CIdleHandler* pHandler)
{
    m_idleHandlers.push_back(pHandler);
}

void CMessageLoop::RemoveIdleHandler(CIdleHandler* pHandler)
{
    std::erase(m_idleHandlers, pHandler);
}

bool CMessageLoop::PreTranslateMessage(MSG* pMsg)
{
    // The last registered filter sees the message first.
    const std::vector<CMessageFilter*> filters = m_filters;
    for (auto it = filters.rbegin(); it != filters.rend(); ++it)
        if ((*it)->PreTranslateMessage(pMsg))
            return true;
    return false;
}

bool CMessageLoop::OnIdle()
{
    bool bMore = false;
    const std::vector<CIdleHandler*> handlers = m_idleHandlers;
    for (CIdleHandler* pHandler : handlers)
        bMore = pHandler->OnIdle() || bMore;
    return bMore;
}

int CMessageLoop::Run()
{
    bool bDoIdle = true;
    MSG msg;
    for (;;) {
        // Idle work goes on while no message waits and a handler asks for more. The peek leaves
        // the message in the queue, so GetMessage below is the one that takes it, a quit included.
        while (bDoIdle && !PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE))
            bDoIdle = OnIdle();
        if (!GetMessage(&msg, nullptr, 0, 0))
            break;
        // A message that a filter has handled is not dispatched, but it still counts for idle work
        // below.
        if (!PreTranslateMessage(&msg))
            DispatchMessage(&msg);
        if (IsIdleMessage(msg))
            bDoIdle = true;
    }
    return static_cast<int>(static_cast<intptr_t>(msg.wParam));
}

void UiSetThreadMessageLoop(CMessageLoop* pLoop)
{
    t_pLoop = pLoop;
}

CMessageLoop* UiGetThreadMessageLoop()
{
    return t_pLoop;
}

// Blocks until EndModal marks this loop or a quit arrives. Messages go straight to
// DispatchMessage: the filters and idle handlers of CMessageLoop do not run here.
INT_PTR RunModalLoop(HWND hWnd)
{
    t_modalLoops.push_back({hWnd, false, 0});
    // An index and not a reference, because a nested loop started by a dispatched message adds to
    // the vector and may move its entries.
    const size_t level = t_modalLoops.size() - 1;
    INT_PTR nResult = kModalEndedByQuit;
    MSG msg;
    for (;;) {
        // Checked before each GetMessage, so a loop ended by the message just dispatched does not
        // sleep again. An outer loop ended from inside a nested one returns only after the nested
        // one has.
        if (t_modalLoops[level].bEnded) {
            nResult = t_modalLoops[level].nResult;
            break;
        }
        if (!GetMessage(&msg, nullptr, 0, 0)) {
            // Handed outwards, so every loop ends and the outermost
            // GetMessage gets the code.
            if (const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(true))
                pQueue->RequestQuit(static_cast<int>(static_cast<intptr_t>(msg.wParam)), true);
            break;
        }
        DispatchMessage(&msg);
    }
    t_modalLoops.resize(level);
    return nResult;
}

// Marks the innermost loop of the window that is still running, so a second call cannot overwrite
// the first result. It does not leave the loop itself: RunModalLoop sees the mark once the current
// message is done.
bool EndModal(HWND hWnd, INT_PTR nResult)
{
    for (auto it = t_modalLoops.rbegin(); it != t_modalLoops.rend(); ++it) {
        if (it->hWnd == hWnd && !it->bEnded) {
            it->bEnded = true;
            it->nResult = nResult;
            return true;
        }
    }
    return false;
}
