/*
 * Checks that pixels written by a worker thread reach the screen with no help from the window
 * procedure. The worker takes the window's surface, fills it with a colour that depends on the
 * round and releases it, while the GUI thread pumps messages until the worker posts a quit. The
 * test then finds the Qt window by its title and compares the off-screen platform's picture of it
 * with the last round's colour.
 */
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtGui/QWindow>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/Surface.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"

namespace {

constexpr int kRounds = 1000;

// Gives each round its own opaque colour: green holds the low byte of the number and blue the
// rest, while red varies quickly. Round 999 gives red 0x63, green 0xE7 and blue 0x03, so
// 0xFF63E703. A picture left from an earlier round therefore cannot match.
uint32_t RoundColour(int iRound)
{
    return 0xFF000000u | (static_cast<uint32_t>(iRound * 37) & 0xFF) << 16 | (static_cast<uint32_t>(iRound) & 0xFF) << 8 |
           static_cast<uint32_t>(iRound >> 8);
}

LRESULT PlainProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

} // namespace

// A worker draws into the window's surface while the GUI thread pumps: its
// releases reach the widget through the layer's queue, and the last one is
// what the window shows.
TEST(DesktopSurfaceStress, AWorkersDrawingIsShownWithoutAPaintOfTheProcedure)
{
    ASSERT_TRUE(StartDesktopForTest());
    const HWND hWnd = CreateTestWindow(&PlainProc, L"CorvaneWorkerDrawn", L"Drawn", 0, 0, 160, 120);
    ShowWindow(hWnd, SW_SHOW);
    const uint32_t dwGui = PlatformGetCurrentThreadId();
    std::atomic<int> failures{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            HDC hDC = GetDC(hWnd);
            SSurfacePixels pixels;
            if (hDC == nullptr || !GetSurfacePixels(hDC, &pixels) || pixels.pPixels == nullptr) {
                failures.fetch_add(1);
                ReleaseDC(hWnd, hDC);
                continue;
            }
            // The stride is in bytes and a pixel takes four, hence the division by 4 to step from
            // row to row.
            for (int32_t y = 0; y < pixels.height; ++y)
                for (int32_t x = 0; x < pixels.width; ++x)
                    pixels.pPixels[static_cast<size_t>(y) * static_cast<size_t>(pixels.stride / 4) + static_cast<size_t>(x)] =
                        RoundColour(i);
            if (ReleaseDC(hWnd, hDC) != 1)
                failures.fetch_add(1);
        }
        // Posted after the last release, so the GUI thread keeps pumping for as long as the worker
        // draws.
        PostThreadMessage(dwGui, WM_QUIT, 0, 0);
    });
    CMessageLoop loop;
    loop.Run();
    worker.join();
    EXPECT_EQ(failures.load(), 0);
    // What the last release asked for is shown on the next pass: the
    // screen's picture, not a grab, which would paint the widget anew.
    MSG msg;
    // PM_NOREMOVE gives the layer's queue one more pass without taking a message out of it.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    LetQtRun();
    QWindow* pWindow = nullptr;
    for (QWindow* pCandidate : QGuiApplication::topLevelWindows())
        if (pCandidate->title() == QLatin1String("Drawn"))
            pWindow = pCandidate;
    ASSERT_NE(pWindow, nullptr);
    const QImage image =
        QGuiApplication::primaryScreen()->grabWindow(pWindow->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(160, 120));
    // Mismatches are counted, so a bad picture gives one failure instead of up to 19200.
    int wrong = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            wrong += image.pixel(x, y) != RoundColour(kRounds - 1) ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}
