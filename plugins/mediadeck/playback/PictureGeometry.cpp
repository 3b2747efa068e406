/*
 * Places a picture in a client area: the sides are swapped for odd quarter turns, one side is
 * shrunk to keep the shape, and the result is centred. The output is written only on success.
 */
#include "plugins/mediadeck/playback/PictureGeometry.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

int32_t NormalizeQuarterTurns(int32_t iQuarterTurns)
{
    // The remainder keeps its sign in C++: -1 gives -1, then 3 after adding 4, and the last
    // remainder brings 4 to 7 back into range.
    return ((iQuarterTurns % 4) + 4) % 4;
}

bool IsRotatablePixelFormat(int iPixelFormat)
{
    return iPixelFormat == AV_PIX_FMT_YUV420P || iPixelFormat == AV_PIX_FMT_YUVJ420P;
}

bool ComputePictureGeometry(int32_t width, int32_t height, int32_t iQuarterTurns, int32_t clientWidth,
                            int32_t clientHeight, bool bKeepAspect, SPictureGeometry* pGeometry)
{
    if (width <= 0 || height <= 0 || clientWidth <= 0 || clientHeight <= 0)
        return false;
    SPictureGeometry g;
    const bool bSwap = NormalizeQuarterTurns(iQuarterTurns) % 2 == 1;
    g.rotatedWidth = bSwap ? height : width;
    g.rotatedHeight = bSwap ? width : height;
    g.destWidth = clientWidth;
    g.destHeight = clientHeight;
    if (bKeepAspect) {
        // Very wide or tall pictures are taken as half or twice their shape.
        double a = static_cast<double>(g.rotatedWidth) / g.rotatedHeight;
        // A 1920x480 picture has the ratio 4, halved to 2. In an 800x300 client it becomes 600
        // wide with left at 100.
        while (a > 2.0)
            a /= 2.0;
        while (a < 0.5)
            a *= 2.0;
        const double b = static_cast<double>(clientWidth) / clientHeight;
        if (b > a)
            g.destWidth = static_cast<int32_t>(clientHeight * a);
        else if (b < a)
            g.destHeight = static_cast<int32_t>(clientWidth / a);
        // A one-pixel client side may round to nothing; keep one row or column.
        if (g.destWidth < 1)
            g.destWidth = 1;
        if (g.destHeight < 1)
            g.destHeight = 1;
    }
    g.top = (clientHeight - g.destHeight) >> 1;
    g.left = (clientWidth - g.destWidth) >> 1;
    *pGeometry = g;
    return true;
}
