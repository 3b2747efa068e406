#pragma once
// Converts decoded pictures into the window's bitmap with FFmpeg's scaler
// (bicubic, to BGR24): turned by quarter turns, stretched or letterboxed,
// and with the two fields of an interlaced picture scaled apart. The scaler
// is made again only when what it was made for changes. Without a scaler,
// the integer BT.601 conversion draws the picture unscaled. Not locked:
// the owner holds its scaler lock around every call.
#include <cstdint>
#include <functional>

#include "plugins/mediadeck/playback/DibBitmap.h"
#include "plugins/mediadeck/playback/PictureRotator.h"

struct AVFrame;
struct SwsContext;
struct SwsFilter;

class CPictureConverter {
public:
    CPictureConverter() = default;
    ~CPictureConverter() { Free(); }
    CPictureConverter(const CPictureConverter&) = delete;
    CPictureConverter& operator=(const CPictureConverter&) = delete;

    // Told the picture size after rotation, before the conversion, each
    // time it differs from the size of the previous picture.
    using SizeHandler = std::function<void(int32_t width, int32_t height)>;

    // Draws the frame into the bitmap, whose size is the client area's; an
    // empty bitmap or picture draws nothing.
    void Transform(const AVFrame& frame, int32_t iQuarterTurns, bool bKeepAspect, CDibBitmap& bitmap,
                   const SizeHandler& sizeHandler);

    // The picture size after rotation; -1, -1 before the first picture.
    int32_t VideoWidth() const { return m_madeWidth; }
    int32_t VideoHeight() const { return m_madeHeight; }
    // The next picture makes a new scaler (the window moved).
    void FreeScaler();
    // The scaler, its filter and the rotation scratch.
    void Free();

    // How often a scaler was made, for tests of when that happens.
    int ScalerBuilds() const { return m_iScalerBuilds; }
    bool HasScaler() const { return m_pScaler != nullptr; }
    // The scaler counts as unavailable, for tests of the fallback.
    void DisableScalerForTesting() { m_bScalerDisabled = true; }

private:
    SwsContext* m_pScaler = nullptr;
    SwsFilter* m_pFilter = nullptr;
    CPictureRotator m_rotator;
    int32_t m_madeWidth = -1;
    int32_t m_madeHeight = -1;
    int m_madeFormat = -1;
    bool m_bMadeFieldSplit = false;
    int32_t m_madeDestWidth = -1;
    int32_t m_madeDestHeight = -1;
    int m_iScalerBuilds = 0;
    bool m_bScalerDisabled = false;
};
