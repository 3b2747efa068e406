#pragma once
// Where a decoded picture lands in the window's bitmap: its size after
// rotation, the area it is scaled to (the whole client area, or, keeping
// the aspect ratio, the largest area of the picture's shape) and that
// area's corner.
#include <cstdint>

struct SPictureGeometry {
    int32_t rotatedWidth = 0;   // W'
    int32_t rotatedHeight = 0;  // H'
    int32_t destWidth = 0;
    int32_t destHeight = 0;
    int32_t top = 0;
    int32_t left = 0;
};

// Quarter turns as 0 to 3 (a turn back by one is three forward).
int32_t NormalizeQuarterTurns(int32_t iQuarterTurns);

// Only the 4:2:0 planar layouts are rotated; every other picture keeps its
// orientation and its size.
bool IsRotatablePixelFormat(int iPixelFormat);

// False when the picture or the client area is empty: nothing is drawn.
bool ComputePictureGeometry(int32_t width, int32_t height, int32_t iQuarterTurns, int32_t clientWidth,
                            int32_t clientHeight, bool bKeepAspect, SPictureGeometry* pGeometry);
