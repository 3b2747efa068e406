#pragma once
// Players for the decoding tests: a player that keeps a copy of every
// picture it draws and records the loop's waits instead of taking them,
// a headless window of an exact client size, and frames to write into it,
// one block per frame, from an encoder in this process or a file of ffmpeg's.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/EventObject.h"
#include "core/StickyHolder.h"
#include "core/io/IMediaPlayerEventHandler.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/UiTestWindow.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "plugins/mediadeck/playback/tests/PictureTestSupport.h"

struct SPlayerBlock {
    std::vector<uint8_t> data;
    int64_t llTimestamp = 0;
};

// Records every wait of the loop; each returns at once, as a timed-out
// wait would, unless the wake event is set.
class CPlayerWaitRecorder final : public IPacingWait {
public:
    bool WaitForWake(CEventObject& wake, uint32_t dwMilliseconds) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waits.push_back(dwMilliseconds);
        }
        // A moment of real time keeps a loop that waits for input from
        // spinning while it finds none.
        return wake.Wait(m_bRealTime ? dwMilliseconds : 1);
    }
    std::vector<uint32_t> Waits()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }
    // The waits take their time (for tests of pausing and stopping).
    void SetRealTime(bool bRealTime) { m_bRealTime = bRealTime; }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_waits;
    std::atomic<bool> m_bRealTime{false};
};

class CRecordingPlayer : public CMediaDeck {
public:
    CRecordingPlayer() { SetPacingWait(m_waits); }

    CPlayerWaitRecorder& Waits() { return m_waits; }
    std::vector<std::string> Pictures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }
    size_t PictureCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iDrawn;
    }
    bool WaitForPictures(size_t count, int iSeconds = 60)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(iSeconds), [&] { return m_iDrawn >= count; });
    }
    // Keeps the pictures' pixels (off for long runs).
    void KeepPictures(bool bKeep) { m_bKeep = bKeep; }

protected:
    void HandlePictureDrawn(const CDibBitmap& bitmap) override
    {
        std::string picture;
        if (m_bKeep)
            picture = BitmapArea(bitmap, 0, 0, bitmap.Width(), bitmap.Height());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bKeep)
            m_pictures.push_back(std::move(picture));
        ++m_iDrawn;
        m_changed.notify_all();
    }

private:
    CPlayerWaitRecorder m_waits;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_pictures;
    size_t m_iDrawn = 0;
    bool m_bKeep = true;
};

class CSizeRecorder final : public IMediaPlayerEventHandler {
public:
    void HandleVideoImageSize(int iWidth, int iHeight) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sizes.emplace_back(iWidth, iHeight);
    }
    std::vector<std::pair<int, int>> Sizes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sizes;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, int>> m_sizes;
};

inline CStickyPtr<CRecordingPlayer> MakeRecordingPlayer()
{
    CStickyPtr<CRecordingPlayer> player;
    player.Assign(new AutoDeleteThreadObjectImpl<CRecordingPlayer>());
    return player;
}

// A window without frame whose client area has the size.
inline HWND CreatePlayerWindow(CUiTestWindows& windows, int32_t width, int32_t height)
{
    const HWND hWnd = windows.Create(nullptr, nullptr, WS_POPUP);
    MoveWindow(hWnd, 0, 0, width, height, false);
    RECT client{};
    GetClientRect(hWnd, &client);
    EXPECT_EQ(client.right - client.left, width);
    EXPECT_EQ(client.bottom - client.top, height);
    return hWnd;
}

// Frames of a moving test pattern from one of FFmpeg's own encoders, one
// block each, timestamps in microseconds at the frame rate.
inline std::vector<SPlayerBlock> EncodeTestFrames(AVCodecID codecId, AVPixelFormat format, int32_t width, int32_t height,
                                                  int iFrames, int iFrameRate = 25)
{
    std::vector<SPlayerBlock> blocks;
    const AVCodec* pCodec = avcodec_find_encoder(codecId);
    AVCodecContext* pContext = pCodec != nullptr ? avcodec_alloc_context3(pCodec) : nullptr;
    AVFrame* pFrame = av_frame_alloc();
    AVPacket* pPacket = av_packet_alloc();
    if (pContext != nullptr && pFrame != nullptr && pPacket != nullptr) {
        pContext->width = width;
        pContext->height = height;
        pContext->pix_fmt = format;
        pContext->time_base = AVRational{1, iFrameRate};
        pContext->framerate = AVRational{iFrameRate, 1};
        pContext->gop_size = 10;
        pContext->max_b_frames = 0;
        pContext->global_quality = 2 * FF_QP2LAMBDA;
        pContext->flags |= AV_CODEC_FLAG_QSCALE;
        pFrame->width = width;
        pFrame->height = height;
        pFrame->format = format;
        if (avcodec_open2(pContext, pCodec, nullptr) == 0 && av_frame_get_buffer(pFrame, 0) == 0) {
            for (int i = 0; i <= iFrames; ++i) {
                AVFrame* pSend = nullptr;
                if (i < iFrames) {
                    av_frame_make_writable(pFrame);
                    for (int p = 0; p < 3; ++p) {
                        const int32_t rows = p == 0 ? height : height / 2;
                        const int32_t columns = p == 0 ? width : width / 2;
                        for (int32_t y = 0; y < rows; ++y)
                            for (int32_t x = 0; x < columns; ++x)
                                pFrame->data[p][y * pFrame->linesize[p] + x] =
                                    static_cast<uint8_t>(p == 0 ? (x + y + 4 * i) : 128 + ((x / 8 + y / 8 + i) % 2) * 40);
                    }
                    pFrame->pts = i;
                    pSend = pFrame;
                }
                if (avcodec_send_frame(pContext, pSend) < 0)
                    break;
                while (avcodec_receive_packet(pContext, pPacket) == 0) {
                    SPlayerBlock block;
                    block.data.assign(pPacket->data, pPacket->data + pPacket->size);
                    block.llTimestamp = pPacket->pts * 1000000 / iFrameRate;
                    blocks.push_back(std::move(block));
                    av_packet_unref(pPacket);
                }
            }
        }
    }
    av_packet_free(&pPacket);
    av_frame_free(&pFrame);
    avcodec_free_context(&pContext);
    return blocks;
}

// The packets of a file as its demuxer reads them: one block per frame,
// timestamps in microseconds. Video packets only unless asked otherwise.
inline std::vector<SPlayerBlock> ReadFileBlocks(const std::string& path)
{
    std::vector<SPlayerBlock> blocks;
    AVFormatContext* pContext = nullptr;
    if (avformat_open_input(&pContext, path.c_str(), nullptr, nullptr) != 0)
        return blocks;
    if (avformat_find_stream_info(pContext, nullptr) >= 0) {
        AVPacket* pPacket = av_packet_alloc();
        int64_t llIndex = 0;
        while (pPacket != nullptr && av_read_frame(pContext, pPacket) == 0) {
            SPlayerBlock block;
            block.data.assign(pPacket->data, pPacket->data + pPacket->size);
            block.llTimestamp = llIndex++ * 40000;
            blocks.push_back(std::move(block));
            av_packet_unref(pPacket);
        }
        av_packet_free(&pPacket);
    }
    avformat_close_input(&pContext);
    return blocks;
}

inline bool WriteBlocks(IMediaStreamPlayer* pPlayer, const std::vector<SPlayerBlock>& blocks)
{
    for (const SPlayerBlock& block : blocks) {
        // The buffer may be full for a moment: wait for the decode thread.
        bool bWritten = false;
        for (int attempt = 0; attempt < 6000 && !bWritten; ++attempt) {
            bWritten = pPlayer->Write(block.data.data(), static_cast<int>(block.data.size()), block.llTimestamp);
            if (!bWritten)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!bWritten)
            return false;
    }
    return true;
}
