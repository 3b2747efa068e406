#pragma once
// A thread's message queue: posts from any thread, the quit request, paint
// requests and the thread's timers, with an eventfd that wakes the thread's
// wait. Windows post to the queue of the thread that created them; other
// threads take thread messages once they have a queue of their own.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/ui/WindowTypes.h"

// The system's limit of posted messages waiting in one queue; a post
// beyond it fails, so a flood cannot grow memory without bound.
constexpr size_t kPostedMessageQuota = 10000;

class CThreadMessageQueue {
public:
    explicit CThreadMessageQueue(uint32_t dwThreadID);
    ~CThreadMessageQueue();
    CThreadMessageQueue(const CThreadMessageQueue&) = delete;
    CThreadMessageQueue& operator=(const CThreadMessageQueue&) = delete;

    uint32_t ThreadId() const { return m_dwThreadID; }
    int WakeDescriptor() const { return m_iWakeFd; }

    // False once the queue is closed or full; the payload stays the caller's.
    bool Post(const MSG& msg);
    // A mouse move that replaces the window's move when that is still the
    // last message queued.
    bool PostMouseMove(const MSG& msg);
    // Refuses later posts and frees the payloads still queued.
    void Close();

    // The first posted message to the window (any with null) in the range
    // (all with 0, 0); removed when asked.
    bool TakePosted(HWND hWndFilter, UINT uMin, UINT uMax, bool bRemove, MSG* pMsg);
    // A quit before the posted messages ends the loop at once (the fatal
    // quit, or a nested loop handing its quit outwards).
    void RequestQuit(int iExitCode, bool bBeforePosted);
    bool TakeQuit(bool bRemove, bool bOnlyBeforePosted, int* piExitCode);
    // The quit that a fault handler stored, if any; cleared when taken.
    bool TakeFatalQuit(int* piExitCode);

    void RequestPaint(HWND hWnd);
    bool TakePaintRequest(HWND hWndFilter, HWND* phWnd);
    // New pixels to show (a surface released on any thread); the loop
    // hands them to the backend without a WM_PAINT.
    void RequestPresent(HWND hWnd);
    bool TakePresentRequest(HWND* phWnd);

    // Something for GetMessage now: a post, a quit, a paint or a due timer.
    bool HasInput(uint64_t now) const;

    // Timers belong to the queue's own thread and are used only there.
    void SetTimer(HWND hWnd, UINT_PTR uID, UINT uElapse, uint64_t now);
    bool KillTimer(HWND hWnd, UINT_PTR uID);
    bool HasTimer(HWND hWnd, UINT_PTR uID) const;
    void KillTimersOf(HWND hWnd);
    // The due timer that is most overdue; its next period starts now when
    // removed, so a stall gives one tick.
    bool TakeDueTimer(HWND hWndFilter, uint64_t now, bool bRemove, MSG* pMsg);
    // Milliseconds to the next timer, or -1 without timers.
    int64_t MillisecondsToNextTimer(uint64_t now) const;

    // Empties the wake-up descriptor; the caller looks at the queue next.
    void DrainWake();

private:
    struct STimer {
        HWND hWnd;
        UINT_PTR uID;
        UINT uElapse;
        uint64_t due;
    };

    static bool Matches(const MSG& msg, HWND hWndFilter, UINT uMin, UINT uMax);
    void WakeLocked();

    const uint32_t m_dwThreadID;
    int m_iWakeFd;
    int m_iFatalSlot;
    mutable CPlatformMutex m_mutex;
    std::deque<MSG> m_posted;
    std::deque<HWND> m_paintRequests;
    std::deque<HWND> m_presentRequests;
    bool m_bClosed = false;
    bool m_bWakePending = false;
    bool m_bQuit = false;
    bool m_bQuitBeforePosted = false;
    int m_iQuitCode = 0;
    std::vector<STimer> m_timers;  // owner thread only
};

// The calling thread's queue, made on first use when asked.
std::shared_ptr<CThreadMessageQueue> UiCurrentThreadQueue(bool bCreate);
std::shared_ptr<CThreadMessageQueue> UiThreadQueue(uint32_t dwThreadID);

// Makes the calling thread's queue; posts to the thread work from then on.
bool UiCreateThreadMessageQueue();
// Closes the calling thread's queue (a thread's end does the same): later
// posts fail and queued payloads are freed.
void UiDestroyThreadMessageQueue();

// Starts a thread that takes thread messages: its queue exists before this
// returns, so a post right after the start cannot fail.
int UiStartMessageThread(size_t stackSize, PlatformThreadEntry entry, void* pArgument, SPlatformThreadHandle* pHandle);

// False for a thread without a queue or a full queue; the deleter then runs
// on the payload before the call returns. WM_QUIT ends the thread's loop.
bool PostThreadMessage(uint32_t dwThreadID, UINT uMsg, WPARAM wParam, LPARAM lParam, PayloadDeleter deleter = nullptr);

// Asks the calling thread's loop to end with the code once its posted
// messages are handled.
void PostQuitMessage(int iExitCode);

// A quit for a fault handler: stores the code and writes the thread's wake
// descriptor, with no lock and no allocation. Nonzero when the thread has a
// queue. The loop looks at this code before its queue.
int UiPostFatalQuit(uint32_t dwThreadID, int iExitCode);
