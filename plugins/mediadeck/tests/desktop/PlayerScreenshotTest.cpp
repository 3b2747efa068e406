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

// Empties this thread's queue without blocking, then gives Qt its turn.
void PumpDesktop()
{
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    LetQtRun();
}

}  // namespace

// SMPTE bars played into windows of the desktop, on the grab: letterboxed
// with black bands where the aspect is kept, stretched where it is not,
// and each bar's colour at its centre.
TEST(Interop_ffmpeg_desktop, SmpteBarsAreDrawnScaledAndLetterboxedIntoTheWindow)
{
    REQUIRE_TOOL("ffmpeg");
    ASSERT_TRUE(StartDesktopForTest());
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &PlainPlayerWindowProc;
    windowClass.lpszClassName = L"CorvaneMediaDeckScreen";
    RegisterClass(&windowClass);
    struct SCase {
        int width, height, clientWidth, clientHeight, options;
        // The part of the client area the picture should fill; whatever lies outside it must be
        // black.
        int left, top, areaWidth, areaHeight;
    };
    // 320x240 in 400x400 scales by 1.25 to 400x300, leaving 50 rows above and below. 1920x480 is
    // expected at 2:1, as if its height were doubled to 960, so 300 rows give 600 columns and
    // bands of 100 at each side. With options 0 the picture fills the whole client area.
    const SCase cases[] = {
        {320, 240, 400, 400, 4, 0, 50, 400, 300},
        {1920, 480, 800, 300, 4, 100, 0, 600, 300},
        {320, 240, 400, 400, 0, 0, 0, 400, 400},
    };
    CScratchFolder folder;
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in " << c.clientWidth << "x" << c.clientHeight
                                        << " options " << c.options);
        const std::string path = folder.Native() + "/bars.mjpeg";
        RunFfmpegOutput("-f lavfi -i smptebars=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                        ":rate=25 -frames:v 3 -c:v mjpeg -pix_fmt yuvj420p -q:v 2 -f mjpeg -y '" + path + "'");
        const std::vector<SPlayerBlock> blocks = ReadFileBlocks(path);
        ASSERT_EQ(blocks.size(), 3u);
        const HWND hWnd =
            CreateWindowEx(0, L"CorvaneMediaDeckScreen", L"MediaDeck", WS_POPUP, 0, 0, c.clientWidth, c.clientHeight, nullptr, 0, nullptr);
        ASSERT_NE(hWnd, nullptr);
        ShowWindow(hWnd, SW_SHOW);
        PumpDesktop();

        CStickyPtr<CRecordingPlayer> player = MakeRecordingPlayer();
        // Only the window's grab is checked, so no copies of the pictures are needed.
        player->KeepPictures(false);
        player->SetInputFormat(nullptr, "jpeg");
        player->SetOptions(c.options);
        player->SetVisualLocation(hWnd, 0, 0, c.clientWidth, c.clientHeight);
        ASSERT_TRUE(player->Start());
        ASSERT_TRUE(WriteBlocks(player.Get(), blocks));
        player->EndOfStream();
        // Polls instead of calling WaitForPictures, which would block this thread and stop it from
        // serving the window's messages. The sleeps alone allow about 60 seconds.
        for (int i = 0; i < 6000 && player->PictureCount() < 3; ++i) {
            PumpDesktop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(player->PictureCount(), 3u);
        EXPECT_TRUE(player->Stop());
        // Handles what is still queued on this thread before the window is grabbed.
        PumpDesktop();

        // The grabs stay in the tests' home for a person to see.
        const char* szHome = std::getenv("HOME");
        // The index of the case, 0 to 2, keeps one grab from overwriting another. Without HOME
        // they go to the scratch folder.
        const std::string grab = (szHome != nullptr ? std::string(szHome) : folder.Native()) + "/mediadeck-smptebars-" +
                                 std::to_string(&c - cases) + ".png";
        ASSERT_TRUE(UiTestGrab(hWnd, grab));
        SUiImage image;
        ASSERT_TRUE(UiDecodeImage(grab, &image));
        ASSERT_EQ(image.width, c.clientWidth);
        ASSERT_EQ(image.height, c.clientHeight);
        // Four bytes per pixel, with blue first and red third, as the bar checks below read them.
        auto pixel = [&](int x, int y) {
            return image.pixels.data() + static_cast<size_t>(y) * image.stride + 4 * static_cast<size_t>(x);
        };
        auto expectBlack = [&](int x, int y) {
            const uint8_t* p = pixel(x, y);
            EXPECT_LE(std::max({p[0], p[1], p[2]}), 8) << "band at " << x << "," << y;
        };
        // First, middle and last row of the upper band, each mirrored into the lower one: a top of
        // 50 checks rows 0, 25 and 49, and 399, 374 and 350.
        for (int y : {0, c.top / 2, c.top - 1}) {
            // Without a band these rows would lie inside the picture or at -1.
            if (y < 0 || c.top == 0)
                continue;
            for (int x : {0, c.clientWidth / 2, c.clientWidth - 1}) {
                expectBlack(x, y);
                expectBlack(x, c.clientHeight - 1 - y);
            }
        }
        // The same for the side bands: a left of 100 checks columns 0, 50 and 99, and 799, 749 and
        // 700.
        for (int x : {0, c.left / 2, c.left - 1}) {
            if (x < 0 || c.left == 0)
                continue;
            for (int y : {0, c.clientHeight / 2, c.clientHeight - 1}) {
                expectBlack(x, y);
                expectBlack(c.clientWidth - 1 - x, y);
            }
        }
        // Grey, yellow, cyan, green, magenta, red and blue at 75 %, as R, G,
        // B, in the upper two thirds of the picture.
        const int bars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
        for (int i = 0; i < 7; ++i) {
            // The centre of bar i of seven equal ones is (2i + 1) fourteenths of the width: 400
            // columns give 28 for the first and 371 for the last. A third of the way down stays
            // well inside the bars.
            const uint8_t* p = pixel(c.left + (2 * i + 1) * c.areaWidth / 14, c.top + c.areaHeight / 3);
            EXPECT_NEAR(p[2], bars[i][0], 8) << "bar " << i;
            EXPECT_NEAR(p[1], bars[i][1], 8) << "bar " << i;
            EXPECT_NEAR(p[0], bars[i][2], 8) << "bar " << i;
        }
        // The player has been stopped above, so it no longer draws when its window goes.
        DestroyWindow(hWnd);
        PumpDesktop();
    }
    UiDestroyThreadMessageQueue();
}
