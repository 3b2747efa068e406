#pragma once
// What the graph, dial and snapshot tests share: the window's messages
// pumped on the test's thread, its surface's pixels, its posted messages
// logged, and text read back from a grab by tesseract.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/PicturePixels.h"
#include "testing/RunTool.h"

namespace plot_probes {

// Dispatches what waits for the window and its children; the messages
// taken, in order, for a post log.
inline std::vector<UINT> Pump(HWND hWnd)
{
    std::vector<UINT> taken;
    MSG msg;
    for (int i = 0; i < 10000 && IsWindow(hWnd) && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        taken.push_back(msg.message);
        DispatchMessage(&msg);
    }
    return taken;
}

inline int CountOf(const std::vector<UINT>& log, UINT uMsg)
{
    int n = 0;
    for (const UINT u : log)
        n += u == uMsg ? 1 : 0;
    return n;
}

// A pixel of the window's own surface (its painting, not its children's).
inline SRgb At(HWND hWnd, int x, int y)
{
    const uint32_t v = UiTestPixel(hWnd, x, y);
    return SRgb{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

constexpr SRgb kYellow{255, 255, 0};
constexpr SRgb kWhite{255, 255, 255};
constexpr SRgb kGreen{0, 255, 0};
constexpr SRgb kBlack{0, 0, 0};

// Every pixel of the colour in the window's client area.
inline std::vector<POINT> PixelsOf(HWND hWnd, SRgb colour)
{
    RECT client;
    GetClientRect(hWnd, &client);
    std::vector<POINT> found;
    for (int y = client.top; y < client.bottom; ++y)
        for (int x = client.left; x < client.right; ++x)
            if (At(hWnd, x, y) == colour)
                found.push_back(POINT{x, y});
    return found;
}

// The text tesseract reads in a part of the picture, enlarged.
inline std::string ReadText(const SUiImage& picture, RECT part, const std::string& path, int iFactor = 4)
{
    const SUiImage large = EnlargedPart(picture, part.left, part.top, part.right - part.left, part.bottom - part.top,
                                        iFactor);
    if (!UiEncodeImage(large, path))
        return std::string();
    return RunTool("tesseract '" + path + "' stdout --psm 6 2>/dev/null", "").output;
}

// Real widgets off screen, their runtime folder the one given; false when
// the desktop backend does not start (or the process chose headless).
inline bool StartOffscreenDesktop(const std::string& runtimeFolder)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr || *std::getenv("QT_QPA_PLATFORM") == '\0')
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    chmod(runtimeFolder.c_str(), 0700);
    RegisterDesktopBackend();
    return UiStartBackend(false).backend == EUiBackend::Desktop;
}

// With CORVANE_KEEP_PLOT_SHOTS naming a folder, a copy of the grab stays
// there for a person to look at.
inline void KeepShot(const std::string& path, const std::string& name)
{
    if (const char* szFolder = std::getenv("CORVANE_KEEP_PLOT_SHOTS"))
        RunTool("cp '" + path + "' '" + std::string(szFolder) + "/" + name + "'", "");
}

} // namespace plot_probes
