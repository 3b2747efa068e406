#pragma once
// Pictures in memory and in files. Files are JPEG, PNG, BMP and GIF, read
// by their content and written by their name's extension; a picture from
// outside is refused above a fixed number of pixels before anything of its
// size is allocated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/Gdi.h"

// B, G, R, A bytes per pixel (straight alpha), rows of stride bytes.
struct SUiImage {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
};

// The largest picture read or made.
constexpr int64_t kUiImageMaximumPixels = int64_t{64} << 20;

bool UiDecodeImage(const std::string& path, SUiImage* pImage);
// The same from bytes in memory (a module's resource).
bool UiDecodeImageFromMemory(const void* pData, size_t size, SUiImage* pImage);
// ".jpg"/".jpeg", ".png", ".bmp" (24-bit) or ".gif" in any case; false for
// another extension and for a write that fails.
bool UiEncodeImage(const SUiImage& image, const std::string& path);

// A bitmap with the picture's pixels, to select into a memory context and
// blit or stretch from; null for an empty picture.
HBITMAP UiCreateBitmapFromImage(const SUiImage& image);
// The bitmap's pixels as a picture (what a memory context drew).
bool UiImageFromBitmap(HBITMAP hBitmap, SUiImage* pImage);
