#pragma once
// Pixels of a window's grab for tests' probes, read through the layer's own
// image decoder, so that a test needs no toolkit of its own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ui/Image.h"
#include "platform/ui/UiTestInput.h"

struct SRgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const SRgb&) const = default;
};

// Outside the picture: a colour no pixel has.
inline SRgb PixelOf(const SUiImage& image, int x, int y)
{
    if (x < 0 || y < 0 || x >= image.width || y >= image.height)
        return SRgb{-1, -1, -1};
    const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * image.stride + static_cast<size_t>(x) * 4;
    return SRgb{p[2], p[1], p[0]};
}

inline SRgb PixelOf(const SUiImage& image, POINT at)
{
    return PixelOf(image, at.x, at.y);
}

inline bool NearColour(SRgb a, SRgb b, int iLevels)
{
    return std::abs(a.r - b.r) <= iLevels && std::abs(a.g - b.g) <= iLevels && std::abs(a.b - b.b) <= iLevels;
}

inline POINT Shifted(POINT at, int dx, int dy)
{
    return POINT{at.x + dx, at.y + dy};
}

// The window's grab, saved at the path and read back.
inline bool GrabPicture(HWND hWnd, const std::string& path, SUiImage* pImage)
{
    return UiTestGrab(hWnd, path) && UiDecodeImage(path, pImage) && pImage->width > 0;
}

inline SUiImage FilledPicture(int iWidth, int iHeight, SRgb colour)
{
    SUiImage image;
    image.width = iWidth;
    image.height = iHeight;
    image.stride = iWidth * 4;
    image.pixels.resize(static_cast<size_t>(image.stride) * static_cast<size_t>(iHeight));
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = static_cast<uint8_t>(colour.b);
        image.pixels[i + 1] = static_cast<uint8_t>(colour.g);
        image.pixels[i + 2] = static_cast<uint8_t>(colour.r);
        image.pixels[i + 3] = 255;
    }
    return image;
}

// A part of the picture, enlarged by the factor with bilinear steps (what
// text recognition reads best).
inline SUiImage EnlargedPart(const SUiImage& from, int x0, int y0, int iWidth, int iHeight, int iFactor)
{
    SUiImage to = FilledPicture(iWidth * iFactor, iHeight * iFactor, SRgb{});
    for (int y = 0; y < to.height; ++y) {
        for (int x = 0; x < to.width; ++x) {
            const double fx = x0 + (x + 0.5) / iFactor - 0.5, fy = y0 + (y + 0.5) / iFactor - 0.5;
            const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
            const double ax = fx - ix, ay = fy - iy;
            auto at = [&](int px, int py) {
                const SRgb c = PixelOf(from, std::clamp(px, 0, from.width - 1), std::clamp(py, 0, from.height - 1));
                return c;
            };
            const SRgb c00 = at(ix, iy), c10 = at(ix + 1, iy), c01 = at(ix, iy + 1), c11 = at(ix + 1, iy + 1);
            auto mix = [&](int SRgb::*channel) {
                const double top = c00.*channel * (1 - ax) + c10.*channel * ax;
                const double bottom = c01.*channel * (1 - ax) + c11.*channel * ax;
                return static_cast<uint8_t>(std::clamp(top * (1 - ay) + bottom * ay + 0.5, 0.0, 255.0));
            };
            uint8_t* p = to.pixels.data() + static_cast<size_t>(y) * to.stride + static_cast<size_t>(x) * 4;
            p[0] = mix(&SRgb::b);
            p[1] = mix(&SRgb::g);
            p[2] = mix(&SRgb::r);
        }
    }
    return to;
}
