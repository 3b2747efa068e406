// Posts from many threads into one window's queue, surfaces used from other
// threads, and posts to threads right after their start.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Surface.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

#ifdef CORVANE_TSAN_BUILD
constexpr int kPostsPerThread = 10000;
#else
// With 8 posters this makes 800000 payloads that must get through, against 80000 in the other
// build; the destroy point at half scales with it.
constexpr int kPostsPerThread = 100000;
#endif
constexpr int kPosters = 8;
constexpr UINT kPayloadMessage = WM_USER + 17;
constexpr UINT kPosterDone = WM_USER + 100;

// Both counters are atomic because payloads are made on the posting threads and freed either
// there, by a refused post, or on the window's thread. Each test resets them before its first
// post.
std::atomic<int64_t> g_iAllocated{0};
std::atomic<int64_t> g_iFreed{0};

struct SPayload {
    SPayload(int iPoster, int iSequence) : iPoster(iPoster), iSequence(iSequence) { ++g_iAllocated; }
    ~SPayload() { ++g_iFreed; }
    int iPoster;
    int iSequence;
};

// Posts until it works or the window is gone (a full queue refuses for a
// while); every refused payload was freed by the failed post.
void PostSequence(HWND hWnd, int iPoster)
{
    for (int i = 0; i < kPostsPerThread; ++i) {
        for (;;) {
            // Each attempt needs a new payload, since the refused one is already gone. The
            // sequence number stays the same, so retries leave no gap and do not disturb the order
            // the receiver checks.
            SPayload* pPayload = new SPayload(iPoster, i);
            if (PostMessage(hWnd, kPayloadMessage, 0, reinterpret_cast<LPARAM>(pPayload), &DeletePayload<SPayload>))
                break;
            // Without this check a poster would retry for ever once the window is destroyed,
            // because no later post to it can work.
            if (!IsWindow(hWnd))
                return;
            std::this_thread::yield();
        }
    }
}

// Blocks until a message arrives and frees its payload. The counter goes up whatever the message
// was, so a count of 100 shows that the threads ran to their end, while the freed count shows that
// the payloads were taken.
int TakeOneThreadMessage(void* pArgument)
{
    MSG msg;
    if (GetMessage(&msg, nullptr, 0, 0) && msg.message == WM_USER + 2)
        delete reinterpret_cast<SPayload*>(msg.lParam);
    static_cast<std::atomic<int>*>(pArgument)->fetch_add(1);
    return 0;
}

} // namespace

TEST(UiMessageQueueStress, EightPostersAndADestroyHalfWay)
{
    g_iAllocated = 0;
    g_iFreed = 0;
    CUiTestWindows windows;
    const uint32_t dwGuiThread = PlatformGetCurrentThreadId();
    // Starts at -1 so that sequence 0 counts as an increase.
    std::vector<int> lastSequence(kPosters, -1);
    int iOutOfOrder = 0;
    int64_t iDispatched = 0;
    bool bDestroyed = false;
    int iAfterDestroy = 0;
    const HWND hWnd = windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM lParam, LRESULT*) {
        if (uMsg != kPayloadMessage)
            return false;
        SPayload* pPayload = reinterpret_cast<SPayload*>(lParam);
        iAfterDestroy += bDestroyed;
        // Only the order within one poster is checked; the posters may interleave freely. A
        // repeated or lower number adds 1, a higher one adds 0.
        iOutOfOrder += pPayload->iSequence <= lastSequence[pPayload->iPoster];
        lastSequence[pPayload->iPoster] = pPayload->iSequence;
        ++iDispatched;
        // A dispatched payload belongs to the handler. The deleter given to PostMessage covers
        // those that are refused or thrown away, so each payload is freed by one of the two.
        delete pPayload;
        return true;
    });

    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i) {
        posters.emplace_back([hWnd, i, dwGuiThread] {
            PostSequence(hWnd, i);
            // The done message must not get lost: the loop below waits for all eight. It goes to
            // the thread and not the window, so it still arrives after the window is destroyed.
            while (!PostThreadMessage(dwGuiThread, kPosterDone, 0, 0))
                std::this_thread::yield();
        });
    }
    int iDone = 0;
    MSG msg;
    // Goes on after the destroy, which keeps emptying the queue so that the posters can get their
    // done messages in.
    while (iDone < kPosters && GetMessage(&msg, nullptr, 0, 0)) {
        if (msg.hwnd == nullptr && msg.message == kPosterDone) {
            ++iDone;
            continue;
        }
        DispatchMessage(&msg);
        // Destroys the window between two dispatches, on its own thread, while posters are still
        // busy. With 100000 posts each the limit is 8 * 100000 / 2 = 400000.
        if (!bDestroyed && iDispatched >= int64_t{kPosters} * kPostsPerThread / 2) {
            DestroyWindow(hWnd);
            bDestroyed = true;
        }
    }
    for (std::thread& poster : posters)
        poster.join();
    CUiTestWindows::Pump();

    EXPECT_TRUE(bDestroyed);
    EXPECT_EQ(iAfterDestroy, 0);
    EXPECT_EQ(iOutOfOrder, 0);
    // The sums match only if refused, dispatched and discarded payloads were each freed once; the
    // allocated count includes every retry.
    EXPECT_EQ(g_iFreed.load(), g_iAllocated.load());
}

TEST(UiMessageQueueStress, SurfacesFromAWorkerAndPostsToFreshlyStartedThreads)
{
    g_iAllocated = 0;
    g_iFreed = 0;
    CUiTestWindows windows;
    int iPaints = 0;
    int iDone = 0;
    const HWND hWnd = windows.Create([&](HWND hWndSelf, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg == WM_PAINT) {
            PAINTSTRUCT paint;
            SSurfacePixels pixels;
            // Touches the same surface as the painter thread, reading the pixel that thread
            // writes.
            if (GetSurfacePixels(BeginPaint(hWndSelf, &paint), &pixels) && pixels.pPixels != nullptr)
                pixels.pPixels[1] = pixels.pPixels[0];
            EndPaint(hWndSelf, &paint);
            ++iPaints;
            return true;
        }
        // Each of the two worker threads posts this message once as its last step, so a count of 2
        // ends the message loop.
        iDone += uMsg == WM_USER + 1;
        return uMsg == WM_USER + 1;
    });

    std::atomic<int> iSurfaceFailures{0};
    std::thread painter([&] {
        for (int i = 0; i < 1000; ++i) {
            HDC hDC = GetDC(hWnd);
            SSurfacePixels pixels;
            if (hDC == nullptr || !GetSurfacePixels(hDC, &pixels) || pixels.pPixels == nullptr)
                ++iSurfaceFailures;
            else
                pixels.pPixels[0] = static_cast<uint32_t>(i);
            ReleaseDC(hWnd, hDC);
            if (!InvalidateRect(hWnd, nullptr, false))
                ++iSurfaceFailures;
        }
        PostMessage(hWnd, WM_USER + 1, 0, 0);
    });
    std::atomic<int> iFailedPosts{0};
    std::atomic<int> iTaken{0};
    std::thread starter([&] {
        for (int i = 0; i < 100; ++i) {
            SPlatformThreadHandle handle;
            if (UiStartMessageThread(0, &TakeOneThreadMessage, &iTaken, &handle) != 0) {
                ++iFailedPosts;
                continue;
            }
            // Posts with no wait after the start, so the new thread's queue has to exist by the
            // time UiStartMessageThread returns.
            if (!PostThreadMessage(handle.dwThreadID, WM_USER + 2, 0, reinterpret_cast<LPARAM>(new SPayload(0, i)),
                                   &DeletePayload<SPayload>))
                ++iFailedPosts;
            // Joining inside the loop keeps one message thread alive at a time and makes iTaken
            // complete once the starter itself is joined.
            PlatformJoinThread(&handle, nullptr);
        }
        PostMessage(hWnd, WM_USER + 1, 0, 0);
    });
    MSG msg;
    while (iDone < 2 && GetMessage(&msg, nullptr, 0, 0))
        DispatchMessage(&msg);
    painter.join();
    starter.join();
    CUiTestWindows::Pump();

    EXPECT_EQ(iSurfaceFailures.load(), 0);
    EXPECT_EQ(iFailedPosts.load(), 0);
    EXPECT_EQ(iTaken.load(), 100);
    EXPECT_GE(iPaints, 1);
    // Invalidations merge while a paint is pending, so 1000 of them may give anything from 1 to
    // 1000 paints.
    EXPECT_LE(iPaints, 1000);
    EXPECT_EQ(g_iFreed.load(), g_iAllocated.load());
}
