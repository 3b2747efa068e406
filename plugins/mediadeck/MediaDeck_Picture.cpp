// The picture side of CMediaDeck: decoded video packets are converted into
// the window's bitmap and drawn, pictures are saved as files, and the
// window and rotation the host sets reach the converter.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/IMediaPlayerEventHandler.h"
#include "platform/ui/Window.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "plugins/mediadeck/playback/PictureFile.h"

// Takes decoded pictures to the window: a frame is kept as the last picture, converted into the
// output's bitmap, held until its time and then drawn. The output opens with the first picture
// that needs it and is closed and reopened here when the window changes. The scaler lock guards
// the converter and the rotation, the output lock the bitmap and window data; where both are
// needed, the scaler lock is taken first, as opposite orders could deadlock. Saving works on the
// last decoded frame under the codec lock instead.
void CMediaDeck::SetVisualLocation(HWND hWnd, int iLeft, int iTop, int iRight, int iBottom)
{
    CTraceScope scope("MDK::SetVisLoc");
    CExclusiveLockHold scaler(m_rwlScaler);
    CExclusiveLockHold output(m_rwlOutput);
    const bool bWasReady = m_videoOutput.IsReady();
    if (bWasReady)
        CloseVideoOutput();
    // The next picture builds a scaler for the new size.
    m_converter.FreeScaler();
    m_hWnd = hWnd;
    m_aiVisualLocation[0] = iLeft;
    m_aiVisualLocation[1] = iTop;
    m_aiVisualLocation[2] = iRight;
    m_aiVisualLocation[3] = iBottom;
    // The output is opened with the size of the client area, not with the rectangle stored above.
    // No window, or a failed query, counts as 0 by 0.
    RECT client{};
    if (hWnd != nullptr && GetClientRect(hWnd, &client)) {
        m_iWndWidth = client.right - client.left;
        m_iWndHeight = client.bottom - client.top;
    } else {
        m_iWndWidth = 0;
        m_iWndHeight = 0;
    }
    if (bWasReady)
        InitVideoOutputInternal();
}

bool CMediaDeck::InitVideoOutput()
{
    CTraceScope scope("MDK::InitVid");
    CExclusiveLockHold output(m_rwlOutput);
    if (!m_videoOutput.IsReady())
        InitVideoOutputInternal();
    return m_videoOutput.IsReady();
}

// Takes no lock itself: both callers hold the output lock for writing, and that lock is not
// re-entrant. Without a window it fails and leaves the output alone.
bool CMediaDeck::InitVideoOutputInternal()
{
    return m_hWnd != nullptr && m_videoOutput.Open(m_hWnd, m_iWndWidth, m_iWndHeight);
}

void CMediaDeck::CloseVideoOutput()
{
    m_videoOutput.Close();
}

void CMediaDeck::TransformFrame(const AVFrame& frame)
{
    // Exclusive, because the conversion changes the converter. The shared hold on the output is
    // enough to keep SetVisualLocation from closing the bitmap while it is written.
    CExclusiveLockHold scaler(m_rwlScaler);
    CSharedLockHold output(m_rwlOutput);
    int iOptions = 0;
    IMediaPlayerEventHandler* pHandler = nullptr;
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        iOptions = m_iOptions;
        pHandler = m_pEventHandler;
    }
    CPictureConverter::SizeHandler sizeHandler;
    if (pHandler != nullptr)
        sizeHandler = [pHandler](int32_t width, int32_t height) { pHandler->HandleVideoImageSize(width, height); };
    m_converter.Transform(frame, m_iRotation, (iOptions & OPTION_KEEP_ASPECT_RATIO) != 0, m_videoOutput.Bitmap(),
                          sizeHandler);
}

void CMediaDeck::DisplayFrame()
{
    CSharedLockHold output(m_rwlOutput);
    int iOptions = 0;
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        iOptions = m_iOptions;
    }
    // The output may have been closed during the wait between conversion and drawing, when neither
    // lock was held.
    if (!m_videoOutput.IsReady())
        return;
    // An empty client area takes no picture.
    const bool bDrawn = m_videoOutput.HasPictureArea();
    // The time taken by this drawing goes into the wait for the next picture.
    m_llLastDrawMicroseconds.store(m_videoOutput.Display((iOptions & OPTION_INVALIDATE_WINDOW) != 0),
                                   std::memory_order_relaxed);
    if (bDrawn)
        HandlePictureDrawn(m_videoOutput.Bitmap());
}

bool CMediaDeck::DecodeVideoPacket(AVCodecContext* pCodecContext, const AVPacket* pPacket, int iDelay, bool bLive)
{
    if (m_pDecodeFrame == nullptr)
        m_pDecodeFrame = av_frame_alloc();
    if (m_pPictureFrame == nullptr)
        m_pPictureFrame = av_frame_alloc();
    if (m_pDecodeFrame == nullptr || m_pPictureFrame == nullptr)
        return true;
    if (avcodec_send_packet(pCodecContext, pPacket) < 0)
        return true;
    while (avcodec_receive_frame(pCodecContext, m_pDecodeFrame) == 0) {
        if (GetStatus() == STATUS_STOPPING)
            return false;
        // The last picture stays for SaveCurrentFrame.
        av_frame_unref(m_pPictureFrame);
        av_frame_move_ref(m_pPictureFrame, m_pDecodeFrame);
        ++m_iVideoFramesCount;
        // A late live picture is dropped before the costly conversion. It has already been counted
        // and kept, so it can still be saved.
        if (bLive && m_lagRule.ShouldDrop(m_llCurrentTimestamp.load(std::memory_order_relaxed),
                                          m_llLastWrittenTimestamp.load(std::memory_order_relaxed)))
            continue;
        if (!InitVideoOutput())
            continue;
        // Converted before the wait, so the conversion time is part of the elapsed time and just
        // the drawing remains when the picture is due.
        TransformFrame(*m_pPictureFrame);
        const int iWait = ComputeVideoWait(iDelay, m_iterationStopwatch.GetElapsedMicroseconds(),
                                           m_llLastDrawMicroseconds.load(std::memory_order_relaxed));
        if (!WaitBeforeNextFrame(iWait) || GetStatus() == STATUS_STOPPING)
            return false;
        if (!OpenFormatStream())
            continue;
        DisplayFrame();
    }
    return true;
}

bool CMediaDeck::SaveCurrentFrame(const wchar_t* szPath)
{
    CTraceScope scope("MDK::SCF");
    if (szPath == nullptr)
        return false;
    // Waits until the decode thread is between packets.
    CExclusiveLockHold hold(m_rwlCodec);
    // The frame exists but has no data until the first picture is decoded. What is saved is the
    // decoded frame, not the window's bitmap, so m_iRotation plays no part here.
    if (m_pVideoCodecContext == nullptr || m_pPictureFrame == nullptr || m_pPictureFrame->data[0] == nullptr)
        return false;
    return SavePictureFile(*m_pPictureFrame, szPath);
}

void CMediaDeck::SetRotation(int iDegrees)
{
    CExclusiveLockHold hold(m_rwlScaler);
    // Counted in quarter turns, with the rest cut off: 270 gives 3, 100 gives 1, and -90 gives -1.
    // The next conversion uses it.
    m_iRotation = iDegrees / 90;
}

// Either pointer may be null. One hold covers both reads, so width and height belong to the same
// state of the converter.
void CMediaDeck::GetVideoSize(int* piWidth, int* piHeight)
{
    CSharedLockHold hold(m_rwlScaler);
    if (piWidth != nullptr)
        *piWidth = m_converter.VideoWidth();
    if (piHeight != nullptr)
        *piHeight = m_converter.VideoHeight();
}
