#pragma once
// The audio decoder that CreateAudioDecoder makes: written bytes of a
// compressed stream are buffered, demultiplexed and decoded on the thread
// "FFM Audio Decode", and every decoded frame goes out as PCM to the
// output, after the attributes handler was told its format. No pacing: it
// decodes as fast as input arrives.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/EventObject.h"
#include "core/SimpleThreadDelegate.h"
#include "core/StickyHolder.h"
#include "core/io/IAudioDecoder.h"
#include "core/io/SafeStreamBuffer.h"
#include "plugins/mediadeck/playback/AudioSampleConverter.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVInputFormat;

class CFFMAudioDecoder : public IAudioDecoder {
public:
    static constexpr int kStreamBufferSize = 1048576;
    static constexpr int kIOBufferSize = 1048576;

    // A running decoder for the FFmpeg demuxer of that name (taken as it
    // is), with a count of 0; null for an unknown name.
    static IAudioDecoder* Create(const char* szFormatName);

    CFFMAudioDecoder();
    ~CFFMAudioDecoder() override;
    CFFMAudioDecoder(const CFFMAudioDecoder&) = delete;
    CFFMAudioDecoder& operator=(const CFFMAudioDecoder&) = delete;

    // Takes every byte, waiting for room, in pieces of at most half the
    // buffer; returns the bytes taken, which is fewer (0 at once) when the
    // decode thread has ended.
    int Write(const void* pData, int iLength) override;
    void EndOfStream() override;
    void SetOutput(IStreamWriter* pOutput) override;
    void SetAttributesHandler(IAudioAttributesHandler* pHandler) override;
    void NoOperation() override;
    void SetLogger(ITextLogger* pLogger) override;

    // By FFmpeg's sample format: 1 for U8, 2 for S16, 4 for S32 and float,
    // 8 for double, else 0.
    static int GetBytesPerSample(int iSampleFormat);

private:
    bool Open(const char* szFormatName);
    static int ReadInputCallback(void* pOpaque, uint8_t* puchBuffer, int iSize);
    int ReadInput(uint8_t* puchBuffer, int iSize);
    void DecodeThreadMain(uintptr_t param);
    void DecodeStream(AVFormatContext* pFormatContext, const std::vector<AVCodecContext*>& codecs);
    // Sends one decoded frame out; false when it cannot be converted.
    void WriteFrame(AVCodecContext* pCodecContext, const AVFrame* pFrame);
    void SendOut(const uint8_t* puchData, int iSize);

    int m_iSampleRate = 0;
    int m_iChannels = 0;
    int m_iBytesPerSample = 0;

    CEventObject m_spaceEvent;
    std::atomic<bool> m_bFinished{false};
    CStickyPtr<CSafeStreamBuffer> m_streamBuffer;

    // The output and the handler are called under this lock, which their
    // setters take too: once a setter returns, the old one gets no call.
    // Recursive, since the handler may set the output from inside its call.
    std::recursive_mutex m_outputLock;
    CStickyPtr<IStreamWriter> m_output;
    IAudioAttributesHandler* m_pAttributesHandler = nullptr;

    const AVInputFormat* m_pInputFormat = nullptr;
    AVIOContext* m_pIOContext = nullptr;
    CAudioSampleConverter m_sampleConverter;
    std::vector<uint8_t> m_converted;
    CSimpleThreadDelegate<CFFMAudioDecoder> m_decodeThread;
};
