// The headless backend's pictures of windows: each surface with the
// painting children over it, saved as PNG.
#include <algorithm>
#include <vector>

#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/Image.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"

namespace {

// Rows follow each other without padding, so pixel (x, y) is at y * width + x. Colours are
// premultiplied, with alpha in the top byte.
struct SGrabCanvas {
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
};

// The window's surface at (x, y) of the canvas, within the area its parent
// shows, premultiplied over what is there; then its children.
void ComposeWindow(HWND hWnd, SGrabCanvas& canvas, int32_t x, int32_t y, RECT area, int depth)
{
    // Bounds the recursion; the grabbed window itself is depth 0.
    if (depth > 64)
        return;
    HDC hDC = GetDC(hWnd);
    SSurfacePixels pixels;
    if (hDC != nullptr && GetSurfacePixels(hDC, &pixels) && pixels.pPixels != nullptr) {
        // The area shrinks to this window's part of it and is handed on to the children, so no
        // child shows outside an ancestor. It starts as the whole canvas, which also keeps the
        // indices below in range.
        area.left = std::max(area.left, x);
        area.top = std::max(area.top, y);
        area.right = std::min(area.right, x + pixels.width);
        area.bottom = std::min(area.bottom, y + pixels.height);
        for (int32_t row = area.top; row < area.bottom; ++row) {
            // The stride is in bytes and the pointer steps in pixels, hence the division by 4.
            const uint32_t* pIn = pixels.pPixels + static_cast<size_t>(row - y) * static_cast<size_t>(pixels.stride / 4);
            uint32_t* pOut = canvas.pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(canvas.width);
            for (int32_t column = area.left; column < area.right; ++column) {
                const uint32_t over = pIn[column - x];
                const uint32_t keep = 255 - (over >> 24);
                const uint32_t under = pOut[column];
                uint32_t result = 0;
                for (int shift = 0; shift < 32; shift += 8) {
                    // Divides by 255 with rounding, using shifts only: 200 * 128 + 128 is 25728,
                    // and (25728 + 100) >> 8 gives 100, where the exact value is 100.39. The
                    // minimum keeps a sum above 255 from carrying into the next channel.
                    const uint32_t t = (under >> shift & 0xFF) * keep + 0x80;
                    result |= std::min(255u, (over >> shift & 0xFF) + ((t + (t >> 8)) >> 8)) << shift;
                }
                pOut[column] = result;
            }
        }
    } else {
        // A window without pixels shows nothing, and the empty area makes its children show
        // nothing either.
        area = RECT{};
    }
    ReleaseDC(hWnd, hDC);
    // Later children are painted over earlier ones. A hidden child is skipped with everything
    // below it.
    for (HWND hChild : GetChildWindows(hWnd)) {
        RECT rect;
        if ((GetWindowLongPtr(hChild, GWL_STYLE) & WS_VISIBLE) != 0 && GetWindowRect(hChild, &rect))
            ComposeWindow(hChild, canvas, x + rect.left, y + rect.top, area, depth + 1);
    }
}

} // namespace

bool CHeadlessBackend::Grab(HWND hWnd, const std::string& path)
{
    RECT client;
    if (!GetClientRect(hWnd, &client) || client.right <= 0 || client.bottom <= 0)
        return false;
    SGrabCanvas canvas;
    canvas.width = client.right;
    canvas.height = client.bottom;
    // Zero is fully transparent, the ground on which the windows are composed.
    canvas.pixels.assign(static_cast<size_t>(canvas.width) * static_cast<size_t>(canvas.height), 0);
    ComposeWindow(hWnd, canvas, 0, 0, RECT{0, 0, canvas.width, canvas.height}, 0);
    // The picture keeps the canvas's alpha; what nobody drew stays clear.
    HBITMAP hBitmap = CreateCompatibleBitmap(nullptr, canvas.width, canvas.height);
    HDC hDC = CreateCompatibleDC(nullptr);
    SelectObject(hDC, hBitmap);
    SSurfacePixels pixels;
    GetSurfacePixels(hDC, &pixels);
    std::copy(canvas.pixels.begin(), canvas.pixels.end(), pixels.pPixels);
    DeleteDC(hDC);
    SUiImage image;
    // Encoding is tried only if the bitmap could be read. The bitmap is deleted either way, and
    // the path's extension picks the format.
    const bool bSaved = UiImageFromBitmap(hBitmap, &image) && UiEncodeImage(image, path);
    DeleteObject(hBitmap);
    return bSaved;
}

// Reads the window's own surface, without the children that Grab would lay over it. A point
// outside, or a window without pixels, gives 0, which looks the same as a clear pixel.
uint32_t UiTestPixel(HWND hWnd, int32_t x, int32_t y)
{
    HDC hDC = GetDC(hWnd);
    SSurfacePixels pixels;
    uint32_t pixel = 0;
    if (hDC != nullptr && GetSurfacePixels(hDC, &pixels) && pixels.pPixels != nullptr && x >= 0 && y >= 0 &&
        x < pixels.width && y < pixels.height)
        pixel = pixels.pPixels[static_cast<size_t>(y) * static_cast<size_t>(pixels.stride / 4) + static_cast<size_t>(x)];
    ReleaseDC(hWnd, hDC);
    return pixel;
}
