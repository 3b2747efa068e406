#pragma once
// The window's picture: a 24-bit bottom-up device-independent bitmap of the
// client size, B, G, R bytes, rows padded to 4 bytes. The pixel memory has
// 8 spare rows before and after the image rows, so a converter that writes
// a little past a row's end stays inside the allocation.
#include <cstdint>
#include <memory>

#include "platform/ui/Gdi.h"

class CDibBitmap {
public:
    static constexpr int32_t kSpareRows = 8;

    // Fills the header for the size; the pixel memory is made again only
    // when the image size changes. False when the size is empty or the
    // memory cannot be had (the bitmap is then empty).
    bool SetSize(int32_t width, int32_t height);
    void Free();

    const BITMAPINFOHEADER& Header() const { return m_header; }
    const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(&m_header); }
    int32_t Width() const { return m_header.biWidth; }
    int32_t Height() const { return m_header.biHeight; }
    int32_t Stride() const { return m_stride; }
    // The first image row in memory (the picture's bottom row); null when empty.
    uint8_t* Bits() const { return m_pBits; }
    // The picture's row y counted from the top.
    uint8_t* TopDownRow(int32_t y) const { return m_pBits + static_cast<size_t>(Height() - 1 - y) * m_stride; }
    // Black image rows.
    void Clear();

private:
    BITMAPINFOHEADER m_header;
    int32_t m_stride = 0;
    std::unique_ptr<uint8_t[]> m_pMemory;
    size_t m_memorySize = 0;
    uint8_t* m_pBits = nullptr;
};
