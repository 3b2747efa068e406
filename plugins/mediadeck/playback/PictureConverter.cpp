/*
 * Draws a decoded frame into the bitmap. Transform computes the geometry, reports a changed size,
 * rebuilds the scaler if needed, turns the picture and scales it in one pass, or in one pass per
 * field. The m_made members record what the scaler was last built for, and a null scaler forces a
 * rebuild whatever they say. Freeing leaves those records alone, so the reported video size stays
 * that of the last picture.
 */
#include "plugins/mediadeck/playback/PictureConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/TraceScope.h"
#include "plugins/mediadeck/playback/BgrScaler.h"
#include "plugins/mediadeck/playback/Bt601Conversion.h"
#include "plugins/mediadeck/playback/PictureGeometry.h"

void CPictureConverter::Transform(const AVFrame& frame, int32_t iQuarterTurns, bool bKeepAspect, CDibBitmap& bitmap,
                                  const SizeHandler& sizeHandler)
{
    CTraceScope trace("MDK::TransFrm");
    if (frame.width <= 0 || frame.height <= 0 || frame.data[0] == nullptr || bitmap.Bits() == nullptr)
        return;
    // The frame's own size and layout: they describe its planes, also
    // while the codec context already announces the next ones.
    const int format = frame.format;
    // A format that cannot be rotated is drawn unturned rather than refused.
    const int32_t turns = IsRotatablePixelFormat(format) ? NormalizeQuarterTurns(iQuarterTurns) : 0;
    SPictureGeometry g;
    if (!ComputePictureGeometry(frame.width, frame.height, turns, bitmap.Width(), bitmap.Height(), bKeepAspect, &g))
        return;
    // Fields are split only where each holds whole chroma rows, and not in
    // a picture turned on its side, whose rows are the source's columns.
    const bool bFieldSplit = frame.interlaced_frame != 0 && turns % 2 == 0 && g.rotatedHeight % 4 == 0;
    // Used as a shift that halves the scaler's heights for one field: 480 source lines become 240.
    const int f = bFieldSplit ? 1 : 0;

    // This must come before the rebuild below, which overwrites the old size that the comparison
    // needs.
    if (sizeHandler && (g.rotatedWidth != m_madeWidth || g.rotatedHeight != m_madeHeight))
        sizeHandler(g.rotatedWidth, g.rotatedHeight);

    if (m_pScaler == nullptr || g.rotatedWidth != m_madeWidth || g.rotatedHeight != m_madeHeight ||
        format != m_madeFormat || bFieldSplit != m_bMadeFieldSplit || g.destWidth != m_madeDestWidth ||
        g.destHeight != m_madeDestHeight) {
        sws_freeFilter(m_pFilter);
        m_pFilter = sws_getDefaultFilter(0, 0, 0, 0, 0, 0, 0);
        sws_freeContext(m_pScaler);
        m_pScaler = nullptr;
        if (!m_bScalerDisabled) {
            m_pScaler = CreateBgrScaler(g.rotatedWidth, g.rotatedHeight >> f, format, g.destWidth, g.destHeight >> f,
                                        m_pFilter);
        }
        // Counts attempts, also those that yield no scaler. As a null scaler is retried for each
        // picture, every picture drawn by the fallback adds one.
        ++m_iScalerBuilds;
        // The scaler writes only the destination area, so old pixels in the bars around it would
        // otherwise stay visible.
        if (bKeepAspect)
            bitmap.Clear();
        m_madeWidth = g.rotatedWidth;
        m_madeHeight = g.rotatedHeight;
        m_madeFormat = format;
        m_bMadeFieldSplit = bFieldSplit;
        m_madeDestWidth = g.destWidth;
        m_madeDestHeight = g.destHeight;
    }

    if (m_pScaler == nullptr) {
        // The fallback reads the frame's own planes and size, so neither the turn nor the
        // letterbox applies to it.
        const uint8_t* const apPlanes[3] = {frame.data[0], frame.data[1], frame.data[2]};
        const int aLineSizes[3] = {frame.linesize[0], frame.linesize[1], frame.linesize[2]};
        if (IsRotatablePixelFormat(format))
            ConvertYUV420ToBitmap(apPlanes, aLineSizes, frame.width, frame.height, bitmap);
        else
            bitmap.Clear();
        return;
    }

    uint8_t* apSource[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
    int aSourceLines[4] = {frame.linesize[0], frame.linesize[1], frame.linesize[2], frame.linesize[3]};
    // A picture that cannot be turned is not drawn: the scaler expects the
    // turned size.
    if (turns != 0 && !m_rotator.RotateYUV420P(apSource, aSourceLines, frame.width, frame.height, turns))
        return;
    // The picture's first line is the top line of its area in the
    // bottom-up bitmap.
    uint8_t* apDest[4] = {bitmap.TopDownRow(g.top) + 3 * static_cast<size_t>(g.left), nullptr, nullptr, nullptr};
    // Moving down the picture lowers the address in a bottom-up bitmap, hence the negative line
    // size.
    int aDestLines[4] = {-bitmap.Stride(), 0, 0, 0};
    if (!bFieldSplit) {
        sws_scale(m_pScaler, apSource, aSourceLines, 0, g.rotatedHeight, apDest, aDestLines);
        return;
    }
    int aFieldLines[4];
    for (int i = 0; i < 4; ++i)
        aFieldLines[i] = aSourceLines[i] * 2;
    aDestLines[0] = -2 * bitmap.Stride();
    sws_scale(m_pScaler, apSource, aFieldLines, 0, g.rotatedHeight >> 1, apDest, aDestLines);
    for (int i = 0; i < 4; ++i) {
        // Planes the format does not use stay null instead of being moved.
        if (apSource[i] != nullptr)
            apSource[i] += aSourceLines[i];
    }
    apDest[0] -= bitmap.Stride();
    sws_scale(m_pScaler, apSource, aFieldLines, 0, g.rotatedHeight >> 1, apDest, aDestLines);
}

void CPictureConverter::FreeScaler()
{
    // The null pointer alone makes the next Transform rebuild. The recorded size stays, so the
    // size handler is not called again for an unchanged picture size.
    sws_freeContext(m_pScaler);
    m_pScaler = nullptr;
}

void CPictureConverter::Free()
{
    FreeScaler();
    sws_freeFilter(m_pFilter);
    m_pFilter = nullptr;
    m_rotator.Free();
}
