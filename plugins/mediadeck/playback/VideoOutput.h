#pragma once
// The player's drawing target: the DrawDib handle, the window and the
// bitmap of the window's client size that the converter fills. The layer's
// window context locks the window's pixels until it is released, so the
// output takes it for each picture it draws, and the release shows the
// picture. Not locked: the owner holds its output lock around every call.
#include <cstdint>

#include "platform/ui/WindowTypes.h"
#include "plugins/mediadeck/playback/DibBitmap.h"
#include "plugins/mediadeck/playback/DrawDib.h"

class CVideoOutput {
public:
    CVideoOutput() = default;
    ~CVideoOutput() { Close(); }
    CVideoOutput(const CVideoOutput&) = delete;
    CVideoOutput& operator=(const CVideoOutput&) = delete;

    // Opens drawing into the window at its client size; the bitmap is made
    // again only when the size changes. False when the window has no
    // surface. An empty client area opens, and draws nothing.
    bool Open(HWND hWnd, int32_t clientWidth, int32_t clientHeight);
    // The bitmap stays until the output is destroyed.
    void Close();
    bool IsReady() const { return m_hDrawDib != nullptr; }
    bool HasPictureArea() const
    {
        return IsReady() && m_bitmap.Bits() != nullptr && m_clientWidth > 0 && m_clientHeight > 0;
    }

    // Draws the bitmap over the whole client area, with a repaint request
    // to the window when asked. Returns the microseconds the drawing took.
    int64_t Display(bool bInvalidate);

    CDibBitmap& Bitmap() { return m_bitmap; }
    HWND Window() const { return m_hWnd; }

private:
    HDRAWDIB m_hDrawDib = nullptr;
    HWND m_hWnd = nullptr;
    int32_t m_clientWidth = 0;
    int32_t m_clientHeight = 0;
    CDibBitmap m_bitmap;
};
