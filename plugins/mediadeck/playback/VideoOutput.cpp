/*
 * Owns a DrawDib handle for one window and draws the client-sized bitmap through it. Open prepares
 * the handle and the bitmap, Display draws with those same parameters, and Close drops the handle
 * and the window but leaves the bitmap.
 */
#include "plugins/mediadeck/playback/VideoOutput.h"

#include "core/Stopwatch.h"
#include "core/TraceScope.h"
#include "platform/ui/Surface.h"

bool CVideoOutput::Open(HWND hWnd, int32_t clientWidth, int32_t clientHeight)
{
    CTraceScope trace("MDK::InitVidInt");
    Close();
    HDRAWDIB hDrawDib = DrawDibOpen();
    if (hDrawDib == nullptr)
        return false;
    HDC hDC = GetDC(hWnd);
    if (hDC == nullptr) {
        DrawDibClose(hDrawDib);
        return false;
    }
    const bool bEmpty = clientWidth <= 0 || clientHeight <= 0;
    if (bEmpty)
        m_bitmap.Free();
    else if (!m_bitmap.SetSize(clientWidth, clientHeight)) {
        ReleaseDC(hWnd, hDC);
        DrawDibClose(hDrawDib);
        return false;
    }
    DrawDibBegin(hDrawDib, hDC, clientWidth, clientHeight, &m_bitmap.Header(), clientWidth, clientHeight, 0);
    ReleaseDC(hWnd, hDC);
    // The members are set only after the steps that can fail, so a failed Open leaves the output
    // closed, as Close left it.
    m_hDrawDib = hDrawDib;
    m_hWnd = hWnd;
    m_clientWidth = bEmpty ? 0 : clientWidth;
    m_clientHeight = bEmpty ? 0 : clientHeight;
    return true;
}

void CVideoOutput::Close()
{
    CTraceScope trace("MDK::UnVid");
    if (m_hDrawDib != nullptr)
        DrawDibClose(m_hDrawDib);
    m_hDrawDib = nullptr;
    m_hWnd = nullptr;
}

int64_t CVideoOutput::Display(bool bInvalidate)
{
    CTraceScope trace("MDK::DispFrm");
    if (m_hDrawDib == nullptr || m_bitmap.Bits() == nullptr || m_clientWidth <= 0 || m_clientHeight <= 0)
        return 0;
    // The time covers taking and releasing the window context as well as the drawing; 0 is also
    // the answer when nothing was drawn.
    CStopwatch stopwatch;
    stopwatch.Start();
    HDC hDC = GetDC(m_hWnd);
    if (hDC == nullptr)
        return 0;
    // DDF_SAME_DRAW relies on the sizes and header that Open gave to DrawDibBegin.
    DrawDibDraw(m_hDrawDib, hDC, 0, 0, m_clientWidth, m_clientHeight, &m_bitmap.Header(), m_bitmap.Bits(), 0, 0,
                m_clientWidth, m_clientHeight, DDF_SAME_HDC | DDF_SAME_DRAW);
    ReleaseDC(m_hWnd, hDC);
    if (bInvalidate)
        InvalidateRect(m_hWnd, nullptr, false);
    return stopwatch.GetElapsedMicroseconds();
}
