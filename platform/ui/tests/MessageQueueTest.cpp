/*
 * Checks the per-thread message queue: the order of posts, who frees a payload, quit handling and
 * waiting. The tests hand CountDeletion to their posts and read g_iDeleted to see how many
 * messages the queue freed itself, as opposed to handing them to a receiver. Because that counter
 * is shared, each test that reads it sets it to 0 first. Tests that create a queue on the test
 * thread also destroy it, so the next one starts without leftovers.
 */
#include "platform/ui/ThreadMessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/PlatformSystemInfo.h"
#include "platform/Thread.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

// Atomic because the deleter runs on whichever thread refuses or discards the message, which may
// be a worker.
std::atomic<int> g_iDeleted{0};

void CountDeletion(LPARAM)
{
    ++g_iDeleted;
}

// Copies the message out through the argument, so the caller's MSG must stay alive until the
// thread is joined.
int WaitForOneMessage(void* pArgument)
{
    MSG msg;
    GetMessage(&msg, nullptr, 0, 0);
    *static_cast<MSG*>(pArgument) = msg;
    return 0;
}

} // namespace

TEST(UiMessageQueue, FailedPostsRunTheDeleter)
{
    CUiTestWindows windows;
    const HWND hWndDead = windows.Create(nullptr);
    DestroyWindow(hWndDead);
    uint32_t dwThreadWithoutQueue = 0;
    // The thread is joined at once, so its id belongs to a thread that never made a queue and has
    // already ended.
    std::thread([&] { dwThreadWithoutQueue = PlatformGetCurrentThreadId(); }).join();

    struct SCase {
        const char* szName;
        // A plain function pointer, so the lambdas below cannot capture; the dead window and the
        // thread id come in as arguments instead.
        bool (*post)(HWND hWndDead, uint32_t dwThread);
    };
    const SCase cases[] = {
        {"dead window", [](HWND hWnd, uint32_t) { return PostMessage(hWnd, WM_USER + 5, 1, 0, &CountDeletion); }},
        {"thread without a queue",
         [](HWND, uint32_t dwThread) { return PostThreadMessage(dwThread, WM_USER + 2, 1, 0, &CountDeletion); }},
        {"thread id 0", [](HWND, uint32_t) { return PostThreadMessage(0, WM_USER + 2, 1, 0, &CountDeletion); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        g_iDeleted = 0;
        EXPECT_FALSE(c.post(hWndDead, dwThreadWithoutQueue));
        // Exactly one: 0 would leak the payload, 2 would free it twice.
        EXPECT_EQ(g_iDeleted, 1);
    }
}

TEST(UiMessageQueue, PostsArriveInOrderAndTheHandlerKeepsThePayload)
{
    CUiTestWindows windows;
    std::vector<WPARAM> seen;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT*) {
        if (uMsg != WM_USER + 17)
            return false;
        seen.push_back(wParam);
        // The handler takes over the payload here, so the queue must not run the deleter for a
        // message it has dispatched. That is why the count stays at 0 after five posts.
        delete reinterpret_cast<int*>(lParam);
        return true;
    });
    g_iDeleted = 0;
    for (WPARAM i = 0; i < 5; ++i)
        ASSERT_TRUE(PostMessage(hWnd, WM_USER + 17, i, reinterpret_cast<LPARAM>(new int(1)), &CountDeletion));
    CUiTestWindows::Pump();
    EXPECT_EQ(seen, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
    EXPECT_EQ(g_iDeleted, 0);
}

TEST(UiMessageQueue, MessagesQueuedForAWindowThatDiesAreFreedNotDispatched)
{
    CUiTestWindows windows;
    int iDispatched = 0;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        iDispatched += uMsg == WM_USER + 11;
        return false;
    });
    g_iDeleted = 0;
    ASSERT_TRUE(PostMessage(hWnd, WM_USER + 11, 0, 0, &CountDeletion));
    ASSERT_TRUE(PostMessage(hWnd, WM_USER + 11, 0, 0, &CountDeletion));
    // The window dies with both messages still queued. The pump afterwards must find nothing to
    // dispatch, and both deleters must have run by its end.
    DestroyWindow(hWnd);
    CUiTestWindows::Pump();
    EXPECT_EQ(iDispatched, 0);
    EXPECT_EQ(g_iDeleted, 2);
}

TEST(UiMessageQueue, ADiscardedQueueFreesWhatItHeld)
{
    g_iDeleted = 0;
    // The queue has to exist before the thread can post to itself.
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessage(dwSelf, WM_USER + 16, 0, 0, &CountDeletion));
    ASSERT_TRUE(PostThreadMessage(dwSelf, WM_USER + 16, 0, 0, &CountDeletion));
    UiDestroyThreadMessageQueue();
    EXPECT_EQ(g_iDeleted, 2);
    // With the queue gone the post is refused, and its own deleter brings the count from 2 to 3.
    EXPECT_FALSE(PostThreadMessage(dwSelf, WM_USER + 16, 0, 0, &CountDeletion));
    EXPECT_EQ(g_iDeleted, 3);
}

TEST(UiMessageQueue, AThreadsEndDiscardsItsQueue)
{
    g_iDeleted = 0;
    uint32_t dwWorker = 0;
    // The worker never destroys its queue. Its end does that, and join returns after the end, so
    // the count can be read straight away.
    std::thread([&] {
        UiCreateThreadMessageQueue();
        dwWorker = PlatformGetCurrentThreadId();
        PostThreadMessage(dwWorker, WM_USER + 3, 0, 0, &CountDeletion);
    }).join();
    EXPECT_EQ(g_iDeleted, 1);
    // A post without a deleter is allowed; the refusal then has nothing to run.
    EXPECT_FALSE(PostThreadMessage(dwWorker, WM_USER + 3, 0, 0, nullptr));
}

TEST(UiMessageQueue, AFullQueueRefusesPostsUntilItIsEmptied)
{
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    // Fills the queue to its limit. wParam carries the index, so the message taken out below can
    // be recognised as the oldest, number 0.
    for (size_t i = 0; i < kPostedMessageQuota; ++i)
        ASSERT_TRUE(PostThreadMessage(dwSelf, WM_USER + 1, i, 0));
    g_iDeleted = 0;
    EXPECT_FALSE(PostThreadMessage(dwSelf, WM_USER + 1, 0, 0, &CountDeletion));
    EXPECT_EQ(g_iDeleted, 1);
    MSG msg;
    // Removing a single message makes room for exactly the one post that follows.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_TRUE(PostThreadMessage(dwSelf, WM_USER + 1, 0, 0));
    UiDestroyThreadMessageQueue();
}

TEST(UiMessageQueue, AMessageThreadTakesAPostMadeRightAfterItsStart)
{
    MSG received;
    SPlatformThreadHandle handle;
    // The start returns 0 on success, and from then on the thread must accept posts, even if it
    // has not reached GetMessage yet.
    ASSERT_EQ(UiStartMessageThread(0, &WaitForOneMessage, &received, &handle), 0);
    EXPECT_TRUE(PostThreadMessage(handle.dwThreadID, WM_USER + 2, 7, 8));
    PlatformJoinThread(&handle, nullptr);
    EXPECT_EQ(received.message, WM_USER + 2);
    EXPECT_EQ(received.hwnd, nullptr);
    EXPECT_EQ(received.wParam, 7u);
    EXPECT_EQ(received.lParam, 8);
}

TEST(UiMessageQueue, QuitComesAfterThePostedMessagesAndPeekLeavesItInPlace)
{
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    // The quit is requested first but held back until no posted message is left, so WM_USER + 1
    // comes out before it.
    PostQuitMessage(3);
    PostThreadMessage(dwSelf, WM_USER + 1, 0, 0);
    MSG msg;
    ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_USER + 1);
    // PM_NOREMOVE shows the quit without using it up. GetMessage then takes it, returning false
    // with the code 3 in wParam, and the last peek finds nothing.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    UiDestroyThreadMessageQueue();
}

TEST(UiMessageQueue, TheFatalQuitComesBeforeQueuedMessages)
{
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    PostThreadMessage(dwSelf, WM_USER + 1, 0, 0);
    // Unlike PostQuitMessage this works from another thread and overtakes what is queued. The join
    // makes sure the quit is in place before GetMessage looks. The result is 1 while the target
    // has a queue and 0 once it is destroyed.
    std::thread([dwSelf] { EXPECT_EQ(UiPostFatalQuit(dwSelf, 1), 1); }).join();
    MSG msg;
    EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 1u);
    UiDestroyThreadMessageQueue();
    EXPECT_EQ(UiPostFatalQuit(dwSelf, 1), 0);
}

TEST(UiMessageQueue, GetMessageWakesForAPostFromAnotherThread)
{
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    // The post may land before or after GetMessage starts to wait, and both must end the call.
    std::thread poster([dwSelf] { PostThreadMessage(dwSelf, WM_USER + 9, 1, 0); });
    MSG msg;
    ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_USER + 9);
    poster.join();
    UiDestroyThreadMessageQueue();
}

TEST(UiMessageQueue, AWorkersWaitEndsAtAPostOrAfterItsTime)
{
    std::atomic<uint32_t> dwWorker{0};
    // Both results start at 1, which is neither WAIT_OBJECT_0 nor WAIT_TIMEOUT, so a wait that
    // never stored its result cannot pass.
    std::atomic<DWORD> firstWait{1};
    std::atomic<DWORD> secondWait{1};
    std::atomic<bool> bPosted{false};
    std::atomic<bool> bEmptyAfterTimeout{false};
    std::thread worker([&] {
        UiCreateThreadMessageQueue();
        // Stored only after the queue exists: the test thread takes a non-zero id as the sign that
        // it may post.
        dwWorker.store(PlatformGetCurrentThreadId());
        // Long enough that only the post can end it on a loaded machine.
        firstWait.store(MsgWaitForMultipleObjects(0, nullptr, false, 60000, QS_ALLINPUT));
        MSG msg;
        bPosted.store(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_USER + 2);
        const uint64_t start = UiNowMilliseconds();
        secondWait.store(MsgWaitForMultipleObjects(0, nullptr, false, 50, QS_ALLINPUT));
        // Up to one millisecond less than the requested 50 passes. The peek confirms that the wait
        // ended by time and not by a message.
        bEmptyAfterTimeout.store(UiNowMilliseconds() - start >= 49 && !PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
        UiDestroyThreadMessageQueue();
    });
    while (dwWorker.load() == 0)
        std::this_thread::yield();
    // Makes it likely that the worker is already inside its wait when the post comes.
    PlatformSleepMilliseconds(20);
    EXPECT_TRUE(PostThreadMessage(dwWorker.load(), WM_USER + 2, 0, 0));
    worker.join();
    // With no handles to wait for, the index reported for a message is 0, hence WAIT_OBJECT_0.
    EXPECT_EQ(firstWait.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(bPosted.load());
    EXPECT_EQ(secondWait.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(bEmptyAfterTimeout.load());
    // One handle is announced but the array is null, so the call has to fail rather than wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, nullptr, false, 0, QS_ALLINPUT), WAIT_FAILED);
}
