/*
 * Manages the pixel memory and the header that describes it. SetSize must succeed before rows are
 * used; Bits is null until then, and again after Free or a failed SetSize. New pixel memory is not
 * initialised, so the caller draws over it or calls Clear.
 */
#include "plugins/mediadeck/playback/DibBitmap.h"

#include <cstring>
#include <new>

#include "platform/ui/Image.h"

bool CDibBitmap::SetSize(int32_t width, int32_t height)
{
    // No larger than the layer draws, which keeps the sizes in range.
    if (width <= 0 || height <= 0 || int64_t{width} * height > kUiImageMaximumPixels) {
        Free();
        return false;
    }
    const int32_t stride = DibStride(width, 24);
    const size_t imageSize = static_cast<size_t>(stride) * static_cast<size_t>(height);
    if (m_pMemory == nullptr || imageSize != m_header.biSizeImage) {
        Free();
        // The spare rows add 16 to the height: 4 by 2 pixels have a stride of 12 bytes and take 18
        // rows, 216 bytes.
        const size_t memorySize = static_cast<size_t>(stride) * static_cast<size_t>(height + 2 * kSpareRows);
        m_pMemory.reset(new (std::nothrow) uint8_t[memorySize]);
        if (m_pMemory == nullptr)
            return false;
        m_memorySize = memorySize;
    }
    m_header = BITMAPINFOHEADER();
    m_header.biWidth = width;
    // A positive height marks the rows as stored bottom-up.
    m_header.biHeight = height;
    m_header.biBitCount = 24;
    m_header.biSizeImage = static_cast<DWORD>(imageSize);
    m_stride = stride;
    m_pBits = m_pMemory.get() + static_cast<size_t>(kSpareRows) * stride;
    return true;
}

void CDibBitmap::Free()
{
    m_pMemory.reset();
    m_memorySize = 0;
    m_pBits = nullptr;
    m_header = BITMAPINFOHEADER();
    m_stride = 0;
}

void CDibBitmap::Clear()
{
    if (m_pBits != nullptr)
        std::memset(m_pBits, 0, m_header.biSizeImage);
}
