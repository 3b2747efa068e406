/*
 * Nests the window layer's message loops and Qt's event loops inside one another on one thread,
 * and checks that messages, timers and quit codes get through. The window procedures hold the
 * steps: a posted message or a timer tick makes a procedure open the next loop from inside the
 * current one, so the call stack deepens while results come back through globals or a pointer in
 * lParam. Each test starts the backend first and destroys its window and then the thread's message
 * queue last.
 */
#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Responder.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"

namespace {

constexpr UINT kWorkerPost = WM_USER + 7;
constexpr UINT_PTR kLayerTimer = 20;
constexpr int kPhases = 4;  // Run, a QEventLoop, Run again, RunModalLoop

// The counters are indexed by phase. They are touched on the GUI thread alone, so they need no
// lock; the worker thread reads nothing here but hWnd.
struct SLoopRun {
    HWND hWnd = nullptr;
    int phase = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    // Starts at -1 so that the worker's first number, 0, is the expected successor.
    int64_t lastSequence = -1;
    bool bInOrder = true;
    int posts[kPhases] = {};
    int layerTicks[kPhases] = {};
    int qtTicks[kPhases] = {};
    bool bLoopStarted = false;
    bool bModalStarted = false;
    INT_PTR modalResult = 0;
};

// Lets LoopProc reach the state on the test's stack. While it is null the window acts as a plain
// one, which the idle test relies on.
SLoopRun* g_pRun = nullptr;

// Runs on every layer timer tick and moves the test along by elapsed time. With a length of 1500
// ms the QEventLoop opens at about 300 ms and quits 600 ms later, the modal loop opens at 1200 ms
// and is ended at 1500 ms. Each phase thus lasts about 300 ms or more.
void StepPhases(SLoopRun& run)
{
    const uint64_t elapsed = UiNowMilliseconds() - run.start;
    if (!run.bLoopStarted && elapsed >= run.length * 2 / 10) {
        // Set before exec, because ticks delivered inside the nested loop enter this function
        // again and would otherwise open another loop each time.
        run.bLoopStarted = true;
        run.phase = 1;
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(run.length * 4 / 10), &loop, [&loop] { loop.quit(); });
        loop.exec();
        run.phase = 2;
        return;
    }
    if (!run.bModalStarted && elapsed >= run.length * 8 / 10) {
        run.bModalStarted = true;
        run.phase = 3;
        run.modalResult = RunModalLoop(run.hWnd);
        // The modal loop has returned, so the outer Run is in charge again; the 5 posted next
        // becomes its return value.
        run.phase = 0;
        PostQuitMessage(5);
        return;
    }
    // Reached from a tick that the modal loop itself dispatches, one call deeper than the branch
    // that opened it. The 7 is what RunModalLoop then returns there.
    if (run.phase == 3 && elapsed >= run.length)
        EndModal(run.hWnd, 7);
}

LRESULT LoopProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SLoopRun* pRun = g_pRun;
    if (pRun != nullptr && uMsg == kWorkerPost) {
        const int64_t sequence = static_cast<int64_t>(wParam);
        // One gap, repeat or swap makes this false for good, even if later numbers follow on
        // again.
        pRun->bInOrder = pRun->bInOrder && sequence == pRun->lastSequence + 1;
        pRun->lastSequence = sequence;
        ++pRun->posts[pRun->phase];
        return 0;
    }
    if (pRun != nullptr && uMsg == WM_TIMER && wParam == kLayerTimer) {
        ++pRun->layerTicks[pRun->phase];
        StepPhases(*pRun);
        return 0;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

HWND CreateLoopWindow()
{
    return CreateTestWindow(&LoopProc, L"CorvaneLoopWindow", L"Loop", 0, 0, 100, 100);
}

} // namespace

// Every phase of nested loops gets the worker's posts in order, the layer's
// timers and Qt's timers; the loops end with their own results.
TEST(DesktopLoopStress, NestedLoopsKeepBothStreamsAndBothTimers)
{
    ASSERT_TRUE(StartDesktopForTest());
    SLoopRun run;
    run.hWnd = CreateLoopWindow();
    ASSERT_NE(run.hWnd, nullptr);
    run.length = 1500;
    g_pRun = &run;
    QTimer qtTimer;
    QObject::connect(&qtTimer, &QTimer::timeout, [&run] { ++run.qtTicks[run.phase]; });
    // Both timers run at 20 ms, so a phase of 300 ms has room for some fifteen ticks of each; the
    // test asks for at least one.
    qtTimer.start(20);
    SetTimer(run.hWnd, kLayerTimer, 20);
    std::atomic<bool> bStop{false};
    std::atomic<int> failedPosts{0};
    run.start = UiNowMilliseconds();
    std::thread worker([&] {
        // The number rises even when a post fails, so a lost message also shows up as a gap in
        // LoopProc.
        for (WPARAM sequence = 0; !bStop.load(); ++sequence) {
            if (!PostMessage(run.hWnd, kWorkerPost, sequence, 0))
                failedPosts.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    CMessageLoop loop;
    const int iCode = loop.Run();
    // The worker must be stopped and joined before the window is destroyed, since it posts to that
    // window until the flag is set.
    bStop.store(true);
    worker.join();
    g_pRun = nullptr;
    EXPECT_EQ(iCode, 5);
    EXPECT_EQ(run.modalResult, 7);
    EXPECT_TRUE(run.bInOrder);
    EXPECT_EQ(failedPosts.load(), 0);
    for (int phase = 0; phase < kPhases; ++phase) {
        SCOPED_TRACE(phase);
        EXPECT_GT(run.posts[phase], 0);
        EXPECT_GT(run.layerTicks[phase], 0);
        EXPECT_GT(run.qtTicks[phase], 0);
    }
    DestroyWindow(run.hWnd);
    UiDestroyThreadMessageQueue();
}

namespace {

// WM_USER + 2 opens a modal loop, and WM_USER + 1, delivered by that loop, opens a Qt dialog. The
// stack is then Run, RunModalLoop, QDialog::exec when the quit arrives.
LRESULT DialogOpeningProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_USER + 1) {
        QDialog dialog;
        // The quit comes from another thread while Qt runs the dialog.
        const uint32_t dwGui = PlatformGetCurrentThreadId();
        std::thread quitter([dwGui] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            PostThreadMessage(dwGui, WM_QUIT, 3, 0);
        });
        dialog.exec();
        // A std::thread that is still joinable when destroyed ends the program, so the join comes
        // before the return.
        quitter.join();
        return 0;
    }
    if (uMsg == WM_USER + 2) {
        // Posted rather than sent, so that it is handled only once the modal loop below is
        // pumping.
        PostMessage(hWnd, WM_USER + 1, 0, 0);
        *reinterpret_cast<INT_PTR*>(lParam) = RunModalLoop(hWnd);
        return 0;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

} // namespace

TEST(DesktopLoopStress, AQuitInsideAQtDialogEndsEveryLoop)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&DialogOpeningProc, L"CorvaneDialogOpener", L"", 0, 0, 100, 100);
    INT_PTR modalResult = 0;
    PostMessage(hWnd, WM_USER + 2, 0, reinterpret_cast<LPARAM>(&modalResult));
    CMessageLoop loop;
    // One WM_QUIT has to unwind all three loops: the dialog closes, the modal loop gives -1, and
    // the outer loop still gets the quit's own code, 3.
    EXPECT_EQ(loop.Run(), 3);
    EXPECT_EQ(modalResult, -1);
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}

TEST(DesktopLoop, AnIdleSecondWakesTheLoopAtMostThreeTimes)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateLoopWindow();
    ShowWindow(hWnd, SW_SHOW);
    LetQtRun();
    // Empties the queue first, so that messages left from showing the window are not counted as
    // wake-ups of the idle second.
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    std::thread quitter([dwGui = PlatformGetCurrentThreadId()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        PostThreadMessage(dwGui, WM_QUIT, 0, 0);
    });
    const uint64_t before = UiWakeUpsOfThisThread();
    CMessageLoop loop;
    loop.Run();
    quitter.join();
    EXPECT_LE(UiWakeUpsOfThisThread() - before, 3u);
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}

namespace {

int g_boxAnswer = 0;

// MessageBox blocks inside this call until it is answered, so the quit is posted only after the
// answer is stored.
LRESULT BoxAskingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_USER + 3) {
        g_boxAnswer = MessageBox(hWnd, L"Keep the recordings?", L"CVN", MB_YESNOCANCEL | MB_DEFBUTTON2);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

} // namespace

// With a person there, the box is Qt's, and the button pressed answers it.
TEST(DesktopLoop, APersonAnswersAMessageBox)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&BoxAskingProc, L"CorvaneBoxAsker", L"", 0, 0, 100, 100);
    UiSetPersonPresentForTests(1);
    QString shownText;
    QString defaultButton;
    QTimer person;
    QObject::connect(&person, &QTimer::timeout, [&] {
        // The timer polls every 20 ms and does nothing until the box is the active modal widget.
        auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (pBox == nullptr)
            return;
        shownText = pBox->text();
        defaultButton = pBox->defaultButton() != nullptr ? pBox->defaultButton()->text() : QString();
        // Yes is pressed although No is the default, so the answer can only come from the click.
        pBox->button(QMessageBox::Yes)->click();
    });
    person.start(20);
    PostMessage(hWnd, WM_USER + 3, 0, 0);
    CMessageLoop loop;
    loop.Run();
    UiSetPersonPresentForTests(-1);
    EXPECT_EQ(g_boxAnswer, IDYES);
    EXPECT_EQ(shownText, QStringLiteral("Keep the recordings?"));
    // Button texts may carry an ampersand that marks the shortcut key; it is removed before
    // comparing.
    EXPECT_EQ(defaultButton.remove(QLatin1Char('&')), QStringLiteral("No"));
    // Nobody there: the default button, without a box.
    EXPECT_EQ(MessageBox(hWnd, L"Keep the recordings?", L"CVN", MB_YESNOCANCEL | MB_DEFBUTTON2), IDNO);
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}
