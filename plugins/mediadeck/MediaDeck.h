#pragma once
// The player that the host makes for each window that shows a device's
// video or a recording. Written frames are queued as blocks in the player's
// stream buffer; its decode thread "MediaDeck" feeds them to FFmpeg's
// demuxer through the read callback and handles the packets read.
//
// Block in the stream buffer, one contiguous reservation each, little-endian:
// data size n (int32, above 0), 4 reserved bytes (0), timestamp (int64), the
// n data bytes.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/EventObject.h"
#include "core/SimpleThreadDelegate.h"
#include "core/StickyHolder.h"
#include "core/Stopwatch.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/MemBlockPtr.h"
#include "core/io/SafeStreamBuffer.h"
#include "plugins/mediadeck/ReadWriteLock.h"
#include "plugins/mediadeck/playback/AudioSampleConverter.h"
#include "plugins/mediadeck/playback/FramePacer.h"
#include "plugins/mediadeck/playback/InputFraming.h"
#include "plugins/mediadeck/playback/PictureConverter.h"
#include "plugins/mediadeck/playback/VideoOutput.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVInputFormat;
struct AVPacket;
class CAudioPlayer;

class CMediaDeck : public IMediaStreamPlayer {
public:
    enum EStatus : int32_t {
        STATUS_STOPPED = 1,
        STATUS_PLAYING = 2,
        STATUS_STOPPING = 3,
        STATUS_PAUSED = 4,
    };
    enum EOptions : int32_t {
        OPTION_LIVE_PACING = 1,
        OPTION_INVALIDATE_WINDOW = 2,
        OPTION_KEEP_ASPECT_RATIO = 4,
    };
    static constexpr int kStreamBufferSize = 1048576;
    static constexpr int kBlockHeaderSize = 16;
    static constexpr int kIOBufferSize = 1048576;
    static constexpr uint32_t kStopWaitMilliseconds = 5000;
    static constexpr int kDecodedAudioBufferSize = 192000;

    // A new player in its counted form, with a count of 0.
    static IMediaStreamPlayer* Create();

    CMediaDeck();
    ~CMediaDeck() override;
    CMediaDeck(const CMediaDeck&) = delete;
    CMediaDeck& operator=(const CMediaDeck&) = delete;

    // IMediaStreamTarget
    bool Write(const void* pData, int iSize, int64_t llTimestamp) override;
    void EndOfStream() override;
    // IMediaStreamPlayer
    int GetInputMode() override;
    void SetFrameRate(double dFramesPerSecond) override;
    void SetPlaybackSpeed(double dFactor) override;
    void NoOperation(int iValue) override;
    void SetInputFormat(CSafeStreamBuffer* pSource, const char* szFormatName) override;
    bool SetStreamHeader(const void* pData, int iSize) override;
    void SetLogger(ITextLogger* pLogger) override;
    void SetVisualLocation(HWND hWnd, int iLeft, int iTop, int iRight, int iBottom) override;
    bool Start() override;
    bool Stop() override;
    double GetBufferFreeShare() override;
    bool Pause() override;
    bool ResetBuffer() override;
    void Close() override;
    void Resume() override;
    void SetOptions(int iOptions) override;
    int GetQueuedBytes() override;
    void SetAudioDeviceID(int iDeviceID) override;
    void StoreText(const char* szText) override;
    bool SaveCurrentFrame(const wchar_t* szPath) override;
    int64_t GetCurrentTimestamp() override;
    void SetRotation(int iDegrees) override;
    void GetVideoSize(int* piWidth, int* piHeight) override;
    void SetEventHandler(IMediaPlayerEventHandler* pHandler) override;

    int GetStatus() const { return m_esStatus.load(std::memory_order_acquire); }
    // Quarter turns.
    int GetRotation();
    std::string GetInputFormatName();

protected:
    // Called on the decode thread when the demuxer starts on a block, and
    // for every packet it reads.
    virtual void HandleBlockRead(int64_t /*llTimestamp*/, int /*iSize*/) {}
    virtual void HandlePacketRead(const AVPacket* /*pPacket*/) {}
    // Called on the decode thread after each picture is drawn.
    virtual void HandlePictureDrawn(const CDibBitmap& /*bitmap*/) {}
    // The decode loop's timed waits go there (before Start).
    void SetPacingWait(IPacingWait& wait) { m_pacer.SetWait(wait); }

private:
    // Stream input
    bool InitInputContext();
    void WriteStreamHeader();
    static int ReadInputPacket(void* pOpaque, uint8_t* puchBuffer, int iSize);
    int ReadInput(uint8_t* puchBuffer, int iSize);
    int CopyFromCurrentBlock(uint8_t* puchBuffer, int iSize);
    // Gives a read block back; while the buffer is frozen by a pause that
    // waits for the resume.
    bool ReleaseCurrentBlock();
    void ClearReadState();
    bool IsPlayingOrPaused() const;
    // The logger when it takes messages of that level, with a reference.
    ITextLogger* GetLoggerFor(int iLevel);

    // Decode thread
    void DecodeThreadMain(uintptr_t param);
    bool OpenFormatStream();
    void PlayFormatStream();
    bool WaitBeforeNextFrame(int iMilliseconds);
    // While paused: waits for the resume with the codec lock given up.
    void WaitWhilePaused();
    void FreeInputContext();
    void JoinEndedThread();
    void ReportStopTimeout();

    // Pictures (MediaDeck_Picture.cpp). False leaves the packet loop.
    // A null packet drains the decoder.
    bool DecodeVideoPacket(AVCodecContext* pCodecContext, const AVPacket* pPacket, int iDelay, bool bLive);
    bool InitVideoOutput();
    bool InitVideoOutputInternal();
    void CloseVideoOutput();
    void TransformFrame(const AVFrame& frame);
    void DisplayFrame();

    // Sound (MediaDeck_Audio.cpp). False leaves the packet loop.
    bool DecodeAudioPacket(AVCodecContext* pCodecContext, const AVPacket* pPacket);
    bool InitAudioOutput(int iChannels, int iSampleRate);
    bool WriteAudioSamples(int iBytes);
    void CloseAudioOutput();
    // Pause and Resume of the sound, from the host's thread.
    void PauseAudioOutput(bool bPause);
    // Shows what the decoders hold back at the end of the input, once.
    bool DrainDecoders();
    // The packet's delay from its timestamp (0 when it is not paced by it).
    int ComputeDelay(const AVPacket& packet, int64_t llPrevious, bool bLive, double dSpeed);

    std::atomic<int32_t> m_esStatus{STATUS_STOPPED};
    CReadWriteLock m_rwlCodec;   // everything FFmpeg, and the read state
    CReadWriteLock m_rwlScaler;  // scaler, rotation, picture geometry
    CReadWriteLock m_rwlOutput;  // the window output

    CMutualExclusion m_settingsLock;  // the settings the host sets and reads
    double m_dFrameRate = 0.0;
    double m_dPlaybackSpeed = 1.0;
    int m_iOptions = 0;
    int m_iAudioDeviceID = -1;
    std::string m_storedText;
    std::string m_inputFormatName;
    CStickyPtr<ITextLogger> m_logger;
    IMediaPlayerEventHandler* m_pEventHandler = nullptr;
    HWND m_hWnd = nullptr;
    int m_aiVisualLocation[4] = {0, 0, 0, 0};

    CStickyPtr<CSafeStreamBuffer> m_streamBuffer;
    CMemBlockPtr m_streamHeader;
    bool m_bHeaderWritten = false;

    // The block being demultiplexed (decode thread, under m_rwlCodec).
    const uint8_t* m_pCurrentBlock = nullptr;
    int m_iCurrentBlockSize = 0;
    int m_iCurrentConsumed = 0;
    int m_iCurrentLeft = 0;
    bool m_bReleasePending = false;
    std::atomic<int64_t> m_llCurrentTimestamp{0};
    std::atomic<int64_t> m_llLastWrittenTimestamp{0};

    const AVInputFormat* m_pInputFormat = nullptr;
    AVFormatContext* m_pFormatContext = nullptr;
    AVIOContext* m_pIOContext = nullptr;
    std::vector<AVCodecContext*> m_streamCodecs;  // by stream index, null without a decoder
    AVCodecContext* m_pVideoCodecContext = nullptr;
    AVCodecContext* m_pAudioCodecContext = nullptr;
    AVFrame* m_pDecodeFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    bool m_bSameTimeBase = true;
    bool m_bPacketHadTimestamp = false;
    bool m_bAudioOutputReady = false;

    int m_iRotation = 0;  // quarter turns, under m_rwlScaler
    CPictureConverter m_converter;  // under m_rwlScaler
    CVideoOutput m_videoOutput;     // under m_rwlOutput
    int m_iWndWidth = 0;            // the client size, under m_rwlOutput
    int m_iWndHeight = 0;
    AVFrame* m_pPictureFrame = nullptr;  // the last decoded picture, under m_rwlCodec
    std::atomic<int64_t> m_llLastDrawMicroseconds{0};
    CInputFraming m_inputFraming;  // under m_rwlCodec
    int m_iVideoFramesCount = 0;
    int m_iAudioFramesCount = 0;

    // Sound, on the decode thread; the player pointer changes under
    // m_audioLock, which Pause and Resume take.
    CMutualExclusion m_audioLock;
    CAudioPlayer* m_pAudioPlayer = nullptr;
    int m_iAudioMillisecondsPerBuffer = 0;
    uint8_t* m_puchDecodedAudio = nullptr;
    CAudioSampleConverter m_audioConverter;

    // Pacing, on the decode thread.
    CFramePacer m_pacer;
    CLiveLagRule m_lagRule;
    CStopwatch m_iterationStopwatch;
    bool m_bDecodersDrained = false;

    CEventObject m_decodeFinishedEvent;
    CEventObject m_wakeEvent;
    CEventObject m_resumeEvent;
    CSimpleThreadDelegate<CMediaDeck> m_decodeThread;
    bool m_bThreadToJoin = false;  // a started thread not joined yet (host threads)
};
