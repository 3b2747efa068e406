// MediaDeck drawing into a real window of the desktop backend on Qt's
// off-screen platform, checked on the window's grab.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ui/Image.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/desktop/tests/DesktopTestSupport.h"
#include "plugins/mediadeck/tests/PlayerTestSupport.h"

namespace {

LRESULT PlainPlayerWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

void PumpDesktop()
{
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    LetQtRun();
}

}  // namespace

// SMPTE bars in a square window with the aspect kept: a 4:3 picture with
// black bands of 50 rows, and each bar's colour at its centre.
TEST(Interop_ffmpeg_desktop, SmpteBarsAreDrawnLetterboxedIntoTheWindow)
{
    REQUIRE_TOOL("ffmpeg");
    ASSERT_TRUE(StartDesktopForTest());
    CScratchFolder folder;
    const std::string path = folder.Native() + "/bars.mjpeg";
    RunFfmpegOutput("-f lavfi -i smptebars=size=320x240:rate=25 -frames:v 3 -c:v mjpeg -pix_fmt yuvj420p -q:v 2 -f mjpeg -y '" + path + "'");
    const std::vector<SPlayerBlock> blocks = ReadFileBlocks(path);
    ASSERT_EQ(blocks.size(), 3u);

    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &PlainPlayerWindowProc;
    windowClass.lpszClassName = L"CorvaneMediaDeckScreen";
    RegisterClass(&windowClass);
    const HWND hWnd = CreateWindowEx(0, L"CorvaneMediaDeckScreen", L"MediaDeck", WS_POPUP, 0, 0, 400, 400, nullptr, 0, nullptr);
    ASSERT_NE(hWnd, nullptr);
    ShowWindow(hWnd, SW_SHOW);
    PumpDesktop();

    CStickyPtr<CRecordingPlayer> player = MakeRecordingPlayer();
    player->SetInputFormat(nullptr, "jpeg");
    player->SetOptions(4);
    player->SetVisualLocation(hWnd, 0, 0, 400, 400);
    ASSERT_TRUE(player->Start());
    ASSERT_TRUE(WriteBlocks(player.Get(), blocks));
    player->EndOfStream();
    for (int i = 0; i < 6000 && player->PictureCount() < 3; ++i) {
        PumpDesktop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(player->PictureCount(), 3u);
    EXPECT_TRUE(player->Stop());
    PumpDesktop();

    const char* szHome = std::getenv("HOME");
    const std::string grab = std::string(szHome != nullptr ? szHome : folder.Native().c_str()) + "/mediadeck-smptebars.png";
    ASSERT_TRUE(UiTestGrab(hWnd, grab));
    SUiImage image;
    ASSERT_TRUE(UiDecodeImage(grab, &image));
    ASSERT_EQ(image.width, 400);
    ASSERT_EQ(image.height, 400);
    auto pixel = [&](int x, int y) { return image.pixels.data() + static_cast<size_t>(y) * image.stride + 4 * static_cast<size_t>(x); };
    // The bands above and below the picture.
    for (int y : {0, 25, 49, 350, 375, 399})
        for (int x : {0, 200, 399}) {
            const uint8_t* p = pixel(x, y);
            EXPECT_LE(std::max({p[0], p[1], p[2]}), 8) << x << "," << y;
        }
    // Grey, yellow, cyan, green, magenta, red and blue at 75 %, as R, G, B.
    const int bars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0}, {191, 0, 191}, {191, 0, 0}, {0, 0, 191}};
    for (int i = 0; i < 7; ++i) {
        const int x = (2 * i + 1) * 400 / 14;
        const uint8_t* p = pixel(x, 50 + 100);
        EXPECT_NEAR(p[2], bars[i][0], 8) << "bar " << i;
        EXPECT_NEAR(p[1], bars[i][1], 8) << "bar " << i;
        EXPECT_NEAR(p[0], bars[i][2], 8) << "bar " << i;
    }
    DestroyWindow(hWnd);
    UiDestroyThreadMessageQueue();
}
