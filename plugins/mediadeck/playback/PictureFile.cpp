/*
 * Scales a decoded frame to packed 24-bit pixels at its own size, then widens them to 32 bits for
 * the image encoder. The scaler writes into a bottom-up bitmap, and a second pass copies it
 * top-down. Scaler and filter are freed on one shared path, whether or not a scaler was made or
 * the file was written.
 */
#include "plugins/mediadeck/playback/PictureFile.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/TraceScope.h"
#include "core/text/UTF8.h"
#include "platform/ui/Image.h"
#include "plugins/mediadeck/playback/BgrScaler.h"
#include "plugins/mediadeck/playback/DibBitmap.h"

bool SavePictureFile(const AVFrame& frame, const std::wstring& path)
{
    CTraceScope trace("MDK::SCF");
    const int32_t width = frame.width;
    const int32_t height = frame.height;
    // The product is taken in 64 bits, because 65536 x 65536 would overflow 32 before the limit is
    // compared.
    if (width <= 0 || height <= 0 || frame.data[0] == nullptr || int64_t{width} * height > kUiImageMaximumPixels)
        return false;
    CDibBitmap bitmap;
    if (!bitmap.SetSize(width, height))
        return false;
    SwsFilter* pFilter = sws_getDefaultFilter(0, 0, 0, 0, 0, 0, 0);
    SwsContext* pScaler = CreateBgrScaler(width, height, frame.format, width, height, pFilter);
    bool bSaved = false;
    if (pScaler != nullptr) {
        // The top row lies last in the bitmap's memory, so scaling starts there and steps back by
        // a negative stride.
        uint8_t* apDest[4] = {bitmap.TopDownRow(0), nullptr, nullptr, nullptr};
        const int aDestLines[4] = {-bitmap.Stride(), 0, 0, 0};
        sws_scale(pScaler, frame.data, frame.linesize, 0, height, apDest, aDestLines);
        // The bitmap's pixels as the image files take them: top-down, opaque.
        SUiImage image;
        image.width = width;
        image.height = height;
        image.stride = width * 4;
        image.pixels.resize(static_cast<size_t>(image.stride) * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* pIn = bitmap.TopDownRow(y);
            uint8_t* pOut = image.pixels.data() + static_cast<size_t>(y) * image.stride;
            for (int32_t x = 0; x < width; ++x) {
                pOut[4 * x] = pIn[3 * x];
                pOut[4 * x + 1] = pIn[3 * x + 1];
                pOut[4 * x + 2] = pIn[3 * x + 2];
                pOut[4 * x + 3] = 0xFF;
            }
        }
        bSaved = UiEncodeImage(image, MakeUTF8String(path));
    }
    sws_freeContext(pScaler);
    sws_freeFilter(pFilter);
    return bSaved;
}
