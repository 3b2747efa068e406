#pragma once
// The integer BT.601 conversion that draws a 4:2:0 planar picture without
// the scaler, unscaled from the bitmap's top left corner. Only the rows and
// columns that both the picture and the bitmap have are converted; the rest
// of the bitmap is black.
#include <cstdint>

#include "plugins/mediadeck/playback/DibBitmap.h"

struct SBgrPixel {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
};

SBgrPixel ConvertBt601Pixel(int y, int u, int v);

// Planes and line sizes as the decoder gives them. A picture of another
// layout (or without its planes) leaves the bitmap black.
void ConvertYUV420ToBitmap(const uint8_t* const apPlanes[3], const int aLineSizes[3], int32_t width, int32_t height,
                           CDibBitmap& bitmap);
