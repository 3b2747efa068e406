/*
 * Builds a libswscale context for bicubic scaling to BGR24. A full-range JPEG format is first
 * swapped for the plain format with the same plane layout, and the range this loses is set on the
 * finished context. The result is null when no context could be made; otherwise the caller owns it
 * and must free it.
 */
#include "plugins/mediadeck/playback/BgrScaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

SwsContext* CreateBgrScaler(int32_t sourceWidth, int32_t sourceHeight, int iPixelFormat, int32_t destWidth,
                            int32_t destHeight, SwsFilter* pSourceFilter)
{
    AVPixelFormat format = static_cast<AVPixelFormat>(iPixelFormat);
    bool bFullRange = true;
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        format = AV_PIX_FMT_YUV420P;
        break;
    case AV_PIX_FMT_YUVJ422P:
        format = AV_PIX_FMT_YUV422P;
        break;
    case AV_PIX_FMT_YUVJ444P:
        format = AV_PIX_FMT_YUV444P;
        break;
    case AV_PIX_FMT_YUVJ440P:
        format = AV_PIX_FMT_YUV440P;
        break;
    case AV_PIX_FMT_YUVJ411P:
        format = AV_PIX_FMT_YUV411P;
        break;
    // Other formats are passed on unchanged and keep the range libswscale picks for them.
    default:
        bFullRange = false;
        break;
    }
    SwsContext* pScaler = sws_getContext(sourceWidth, sourceHeight, format, destWidth, destHeight, AV_PIX_FMT_BGR24,
                                         SWS_BICUBIC, pSourceFilter, nullptr, nullptr);
    if (pScaler != nullptr && bFullRange) {
        int* pInverseTable = nullptr;
        int* pTable = nullptr;
        int iSourceRange = 0;
        int iDestRange = 0;
        int iBrightness = 0;
        int iContrast = 0;
        int iSaturation = 0;
        // The setter takes all settings at once, so the current ones are read first and only the
        // source range is replaced.
        if (sws_getColorspaceDetails(pScaler, &pInverseTable, &iSourceRange, &pTable, &iDestRange, &iBrightness, &iContrast,
                                     &iSaturation) >= 0)
            sws_setColorspaceDetails(pScaler, pInverseTable, 1, pTable, iDestRange, iBrightness, iContrast, iSaturation);
    }
    return pScaler;
}
