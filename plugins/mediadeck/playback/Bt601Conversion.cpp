/*
 * Converts 4:2:0 planes to BGR with integer arithmetic, filling the bitmap from its top row down.
 * The plane conversion limits itself to the area that picture and bitmap share, and takes each
 * pixel through ConvertBt601Pixel. Unusable planes count as a picture with no rows, so the same
 * loop then blackens the whole bitmap.
 */
#include "plugins/mediadeck/playback/Bt601Conversion.h"

#include <algorithm>
#include <cstring>

namespace {

uint8_t ClampByte(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

SBgrPixel ConvertBt601Pixel(int y, int u, int v)
{
    // The factors are scaled by 256, and adding 128 before the shift rounds. With u and v at 128,
    // y = 16 gives 0, y = 235 gives 65390 >> 8 = 255, and y = 0 gives -19, which is clamped to 0.
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    SBgrPixel pixel;
    pixel.blue = ClampByte((c + 516 * d + 128) >> 8);
    pixel.green = ClampByte((c - 100 * d - 208 * e + 128) >> 8);
    pixel.red = ClampByte((c + 409 * e + 128) >> 8);
    return pixel;
}

void ConvertYUV420ToBitmap(const uint8_t* const apPlanes[3], const int aLineSizes[3], int32_t width, int32_t height,
                           CDibBitmap& bitmap)
{
    if (bitmap.Bits() == nullptr)
        return;
    bool bUsable = width > 0 && height > 0;
    // Chroma widths round up, so a picture 5 pixels wide needs 3 bytes per chroma line.
    for (int i = 0; i < 3 && bUsable; ++i)
        bUsable = apPlanes[i] != nullptr && aLineSizes[i] >= (i == 0 ? width : (width + 1) >> 1);
    const int32_t rows = bUsable ? std::min(height, bitmap.Height()) : 0;
    const int32_t columns = bUsable ? std::min(width, bitmap.Width()) : 0;
    const size_t rowBytes = static_cast<size_t>(bitmap.Width()) * 3;
    for (int32_t i = 0; i < bitmap.Height(); ++i) {
        uint8_t* pOut = bitmap.TopDownRow(i);
        if (i >= rows) {
            std::memset(pOut, 0, rowBytes);
            continue;
        }
        const uint8_t* pY = apPlanes[0] + static_cast<size_t>(i) * aLineSizes[0];
        // Two rows share one chroma row: rows 4 and 5 both read chroma row 2.
        const uint8_t* pU = apPlanes[1] + static_cast<size_t>(i / 2) * aLineSizes[1];
        const uint8_t* pV = apPlanes[2] + static_cast<size_t>(i / 2) * aLineSizes[2];
        for (int32_t x = 0; x < columns; ++x) {
            const SBgrPixel pixel = ConvertBt601Pixel(pY[x], pU[x / 2], pV[x / 2]);
            pOut[3 * x] = pixel.blue;
            pOut[3 * x + 1] = pixel.green;
            pOut[3 * x + 2] = pixel.red;
        }
        std::memset(pOut + static_cast<size_t>(columns) * 3, 0, rowBytes - static_cast<size_t>(columns) * 3);
    }
}
