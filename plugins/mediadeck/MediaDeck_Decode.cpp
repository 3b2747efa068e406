// The decode thread of CMediaDeck: it opens the demuxer on the player's
// read callback and handles the stream packet by packet.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "core/log/LogLevel.h"
#include "core/log/TextLogger.h"
#include "faultscribe/FaultScribe.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "plugins/mediadeck/TraceValues.h"

// Runs one playback from the first read to the final cleanup. The play loop holds the codec lock,
// opens the input when needed, reads a packet, works out its delay and hands it to the video or
// audio decoder. Waits and pauses give the lock away for their duration, so SaveCurrentFrame can
// get in, and OpenFormatStream is asked again afterwards. When input runs dry the decoders are
// drained once, and reading is tried again after a wait. A false result from a step ends the loop;
// outputs are then closed before the decoders and the input context are freed.
void CMediaDeck::DecodeThreadMain(uintptr_t /*param*/)
{
    CTraceScope scope("MDK::DecMain");
    // The reference that Start took for this thread is released last; the
    // state is already playing.
    {
        CExclusiveLockHold hold(m_rwlCodec);
        if (m_pInputFormat != nullptr)
            PlayFormatStream();
    }
    {
        CExclusiveLockHold output(m_rwlOutput);
        CloseVideoOutput();
    }
    CloseAudioOutput();
    m_streamBuffer->Reset();
    {
        CExclusiveLockHold hold(m_rwlCodec);
        ClearReadState();
        FreeInputContext();
    }
    // The status is stored before the event is set, so a thread woken by the event finds the deck
    // stopped. Release may destroy the object, so no member is touched after it.
    m_esStatus.store(STATUS_STOPPED, std::memory_order_release);
    m_decodeFinishedEvent.Set();
    Release();
}

// Cheap to repeat: once the format context exists, a call checks the input format and the status
// and returns true. The callers use it before a read and after a wait, where false means that
// playback has to end.
bool CMediaDeck::OpenFormatStream()
{
    CTraceScope scope("MDK::CFAS");
    const char* szStage = "initial";
    STraceVariable stageVariable;
    // The address of the variable is registered, not its text, so later assignments to szStage
    // show in the trace without another call.
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);

    if (m_pInputFormat == nullptr || GetStatus() == STATUS_STOPPING)
        return false;
    if (m_pFormatContext != nullptr)
        return true;

    szStage = "open_input_stream";
    AVFormatContext* pContext = avformat_alloc_context();
    if (pContext == nullptr)
        return false;
    // With its own I/O context set, FFmpeg reads through that and does not open the name given
    // below. It also leaves that context alone on close, which is why FreeInputContext frees it
    // separately.
    pContext->pb = m_pIOContext;
    bool bLive = false;
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        bLive = (m_iOptions & OPTION_LIVE_PACING) != 0;
    }
    if (bLive) {
        // A live stream has no end for the analysis to run into: it stops
        // at the codec's parameters instead of waiting for the frames that
        // estimate a frame rate (the host gives it) or for a first
        // timestamp (live pacing takes none), which would hold the first
        // pictures back for as long as those frames take to arrive.
        pContext->fps_probe_size = 0;
        pContext->max_ts_probe = 0;
    }
    // On failure FFmpeg frees the context.
    if (avformat_open_input(&pContext, "myfile", m_pInputFormat, nullptr) != 0 || pContext == nullptr)
        return false;
    // Stored before the analysis, so that FreeInputContext closes it when a later step fails.
    m_pFormatContext = pContext;

    szStage = "find_stream_info";
    if (avformat_find_stream_info(m_pFormatContext, nullptr) < 0)
        return false;

    // Streams without an opened decoder do not count here. With 1/90000 for video and 1/48000 for
    // audio the flag turns false. Numerator and denominator are compared as they stand, so 1/1000
    // and 2/2000 differ too.
    m_bSameTimeBase = true;
    bool bHaveTimeBase = false;
    AVRational timeBase{0, 1};
    // Indexed by stream number. A null entry marks a stream that has no usable decoder, and
    // PlayFormatStream skips its packets.
    m_streamCodecs.assign(m_pFormatContext->nb_streams, nullptr);
    int iStreamIndex = 0;
    STraceVariable indexVariable;
    AddTraceValue(&scope, &indexVariable, "iStreamIndex", &iStreamIndex, TraceInt32);
    for (iStreamIndex = 0; iStreamIndex < static_cast<int>(m_pFormatContext->nb_streams); ++iStreamIndex) {
        AVStream* pStream = m_pFormatContext->streams[iStreamIndex];
        if (pStream == nullptr || pStream->codecpar == nullptr)
            continue;
        szStage = "find_decoder";
        const AVCodec* pCodec = avcodec_find_decoder(pStream->codecpar->codec_id);
        if (pCodec == nullptr)
            continue;
        szStage = "avcodec_open";
        AVCodecContext* pCodecContext = avcodec_alloc_context3(pCodec);
        if (pCodecContext == nullptr)
            continue;
        if (avcodec_parameters_to_context(pCodecContext, pStream->codecpar) < 0 ||
            avcodec_open2(pCodecContext, pCodec, nullptr) < 0) {
            avcodec_free_context(&pCodecContext);
            continue;
        }
        pCodecContext->pkt_timebase = pStream->time_base;
        m_streamCodecs[static_cast<size_t>(iStreamIndex)] = pCodecContext;
        if (!bHaveTimeBase) {
            timeBase = pStream->time_base;
            bHaveTimeBase = true;
        } else if (pStream->time_base.num != timeBase.num || pStream->time_base.den != timeBase.den) {
            m_bSameTimeBase = false;
        }
        // Further pointers to contexts that m_streamCodecs owns. With two video streams the later
        // one stays here, though packets of both are decoded through their own entries.
        if (pCodecContext->codec_type == AVMEDIA_TYPE_VIDEO)
            m_pVideoCodecContext = pCodecContext;
        else if (pCodecContext->codec_type == AVMEDIA_TYPE_AUDIO)
            m_pAudioCodecContext = pCodecContext;
    }
    if (GetStatus() == STATUS_STOPPING)
        return false;
    szStage = "final";
    return true;
}

void CMediaDeck::PlayFormatStream()
{
    CTraceScope scope("MDK::PlFor");
    int iCurLine = 0;
    int iFrameCount = 0;
    int iCodecType = -1;
    STraceVariable lineVariable;
    STraceVariable countVariable;
    STraceVariable typeVariable;
    STraceVariable statusVariable;
    AddTraceValue(&scope, &lineVariable, "iCurLine", &iCurLine, TraceInt32);
    AddTraceValue(&scope, &countVariable, "iFrameCount", &iFrameCount, TraceInt32);
    AddTraceValue(&scope, &typeVariable, "ctCodecType", &iCodecType, TraceInt32);
    AddTraceValue(&scope, &statusVariable, "m_esStatus", &m_esStatus, TraceInt32);

    if (m_pPacket == nullptr)
        m_pPacket = av_packet_alloc();
    if (m_pPacket == nullptr)
        return;
    int64_t llPrevious = 0;
    for (;;) {
        iCurLine = __LINE__;
        // The continue paths below leave the packet filled, so its data is released here before
        // the next read.
        av_packet_unref(m_pPacket);
        // Started before the read: DecodeVideoPacket takes the time spent since then into account
        // when it works out its wait.
        m_iterationStopwatch.Start();
        // The steps below use contexts that are freed under this lock, and the waits unlock and
        // relock it, so the hold is checked in each round.
        if (!m_rwlCodec.IsLockedByCurrentThread())
            FatalProgramError("m_rwlCodec.IsLockedByCurrentThread()");
        iCurLine = __LINE__;
        if (!OpenFormatStream())
            break;
        iCurLine = __LINE__;
        if (av_read_frame(m_pFormatContext, m_pPacket) != 0) {
            // The end of the input so far: what the decoders hold back is
            // shown, and later blocks are waited for.
            if (!DrainDecoders() || !WaitBeforeNextFrame(10) || GetStatus() == STATUS_STOPPING)
                break;
            continue;
        }
        // New data arrived, so the next time the input runs dry the decoders are drained again.
        m_bDecodersDrained = false;
        iCurLine = __LINE__;
        const int iStreamIndex = m_pPacket->stream_index;
        if (iStreamIndex < 0 || iStreamIndex >= static_cast<int>(m_pFormatContext->nb_streams)) {
            CStickyHolder<ITextLogger> logger(GetLoggerFor(LOG_LEVEL_WARNING));
            if (logger)
                logger->LogFormat(LOG_LEVEL_WARNING, "NULL stream index %d", iStreamIndex);
            continue;
        }
        AVCodecContext* pCodecContext = m_streamCodecs[static_cast<size_t>(iStreamIndex)];
        if (pCodecContext == nullptr) {
            CStickyHolder<ITextLogger> logger(GetLoggerFor(LOG_LEVEL_WARNING));
            if (logger)
                logger->LogFormat(LOG_LEVEL_WARNING, "NULL codec in stream index %d", iStreamIndex);
            continue;
        }
        iCodecType = pCodecContext->codec_type;
        m_bPacketHadTimestamp = m_pPacket->pts != AV_NOPTS_VALUE;
        iCurLine = __LINE__;
        HandlePacketRead(m_pPacket);
        // Copied under the lock for one packet: a change by the host takes effect with the next
        // packet, and the settings lock is not held while decoding.
        double dSpeed = 1.0;
        bool bLive = false;
        {
            CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
            dSpeed = m_dPlaybackSpeed;
            bLive = (m_iOptions & OPTION_LIVE_PACING) != 0;
        }
        const int iDelay = ComputeDelay(*m_pPacket, llPrevious, bLive, dSpeed);
        iCurLine = __LINE__;
        bool bContinue = true;
        if (iCodecType == AVMEDIA_TYPE_VIDEO)
            bContinue = DecodeVideoPacket(pCodecContext, m_pPacket, iDelay, bLive);
        else if (iCodecType == AVMEDIA_TYPE_AUDIO)
            bContinue = DecodeAudioPacket(pCodecContext, m_pPacket);
        if (!bContinue || GetStatus() == STATUS_STOPPING)
            break;
        ++iFrameCount;
        // Reached by packets of different streams, so the next delay may be measured from a sound
        // packet to a picture. Skipped packets leave the value alone, and the first packet is
        // measured from 0.
        llPrevious = m_pPacket->pts;
    }
    av_packet_unref(m_pPacket);
}

// Gives the codec lock away while paused, so that a picture can be saved meanwhile. The lock is
// given back to the caller as it was: a thread that did not hold it for writing neither unlocks
// nor locks it.
void CMediaDeck::WaitWhilePaused()
{
    const bool bLocked = m_rwlCodec.IsLockedByCurrentThread();
    if (bLocked)
        m_rwlCodec.Unlock();
    // The status decides, not the event: a wake that finds the deck still paused, or paused again,
    // waits once more.
    while (GetStatus() == STATUS_PAUSED)
        m_resumeEvent.Wait(kInfiniteWait);
    if (bLocked)
        m_rwlCodec.LockExclusive(kInfiniteWait);
}

// True means go on, false that the deck stopped or the wait was cut short. The given time is a
// proposal, from which the pacer chooses the real wait using frame rate, speed and the state of
// the sound.
bool CMediaDeck::WaitBeforeNextFrame(int iMilliseconds)
{
    CTraceScope scope("MDK::WBNF");
    WaitWhilePaused();
    if (!IsPlayingOrPaused())
        return false;

    SWaitChoice choice;
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        choice.frameRate = m_dFrameRate;
        choice.speed = m_dPlaybackSpeed;
        choice.bLive = (m_iOptions & OPTION_LIVE_PACING) != 0;
    }
    choice.bPacketHadTimestamp = m_bPacketHadTimestamp;
    choice.bAudioOutputReady = m_bAudioOutputReady;
    const int iWait = m_pacer.ChooseWait(iMilliseconds, choice);
    // With nothing to wait for, the codec lock is kept, and other threads get no turn here.
    if (iWait < 1)
        return true;
    const bool bLocked = m_rwlCodec.IsLockedByCurrentThread();
    if (bLocked)
        m_rwlCodec.Unlock();
    const bool bTimedOut = m_pacer.Wait(m_wakeEvent, iWait);
    if (bLocked)
        m_rwlCodec.LockExclusive(kInfiniteWait);
    return bTimedOut;
}

bool CMediaDeck::DrainDecoders()
{
    if (m_bDecodersDrained)
        return true;
    // Set before the work, so that repeated empty reads during one gap in the input drain the
    // decoders a single time. The next packet read clears it.
    m_bDecodersDrained = true;
    bool bLive = false;
    {
        CMutualExclusionLock lock(m_settingsLock, kInfiniteWait);
        bLive = (m_iOptions & OPTION_LIVE_PACING) != 0;
    }
    for (AVCodecContext* pCodecContext : m_streamCodecs) {
        if (pCodecContext == nullptr)
            continue;
        bool bContinue = true;
        // A null packet tells the decoder that no more input comes, and it hands out the frames it
        // kept for reordering or delay. It would then refuse new packets until its buffers are
        // flushed, so the flush comes before the checks that may return.
        if (pCodecContext->codec_type == AVMEDIA_TYPE_VIDEO)
            bContinue = DecodeVideoPacket(pCodecContext, nullptr, 0, bLive);
        else if (pCodecContext->codec_type == AVMEDIA_TYPE_AUDIO)
            bContinue = DecodeAudioPacket(pCodecContext, nullptr);
        // Ready for the blocks that come later.
        avcodec_flush_buffers(pCodecContext);
        if (!bContinue || GetStatus() == STATUS_STOPPING)
            return false;
        // A wait inside gave the codec lock away: the loop starts again.
        if (!OpenFormatStream())
            return false;
    }
    return true;
}

// Gathers what ComputePacketDelay needs. The caller has already checked the stream index. The
// previous timestamp may come from another stream, and ticks of two streams compare directly only
// with equal time bases, hence the flag. For example, 3600 ticks of 1/90000 second are 40 ms, but
// 3600 ticks of 1/48000 second are 75 ms.
int CMediaDeck::ComputeDelay(const AVPacket& packet, int64_t llPrevious, bool bLive, double dSpeed)
{
    SPacketTiming timing;
    timing.bLive = bLive;
    timing.bHasTimestamp = packet.pts != AV_NOPTS_VALUE;
    timing.bSharedTimeBase = m_bSameTimeBase;
    timing.timestamp = packet.pts;
    timing.previous = llPrevious;
    const AVStream* pStream = m_pFormatContext->streams[packet.stream_index];
    timing.timeBaseNum = pStream->time_base.num;
    timing.timeBaseDen = pStream->time_base.den;
    timing.speed = dSpeed;
    timing.bAudioPlayer = m_pAudioPlayer != nullptr;
    timing.audioMillisecondsPerBuffer = m_iAudioMillisecondsPerBuffer;
    return ComputePacketDelay(timing);
}

// Called by the decode thread under the codec lock, which keeps SaveCurrentFrame away from the
// frames and contexts freed here. The pointers are null afterwards, so a second call finds nothing
// to free.
void CMediaDeck::FreeInputContext()
{
    CTraceScope scope("MDK::FreeAVCon");
    const char* szStage = "Unknown";
    STraceVariable stageVariable;
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);

    szStage = "avc_cl";
    for (AVCodecContext*& pCodecContext : m_streamCodecs)
        avcodec_free_context(&pCodecContext);
    m_streamCodecs.clear();
    m_pVideoCodecContext = nullptr;
    m_pAudioCodecContext = nullptr;
    m_bHeaderWritten = false;
    szStage = "avf_f";
    av_frame_free(&m_pDecodeFrame);
    av_frame_free(&m_pPictureFrame);
    m_audioConverter.Free();
    av_packet_free(&m_pPacket);
    szStage = "avfc_f";
    avformat_close_input(&m_pFormatContext);
    if (m_pIOContext != nullptr) {
        // The buffer is taken from the context because FFmpeg may have replaced the one it was
        // created with. It goes first, since avio_context_free does not free it.
        av_freep(&m_pIOContext->buffer);
        avio_context_free(&m_pIOContext);
    }
    {
        // The window and size methods reach the converter under this lock and not under the codec
        // lock.
        CExclusiveLockHold scaler(m_rwlScaler);
        szStage = "sws_fc";
        m_converter.Free();
    }
    // Without an input format OpenFormatStream returns false, so nothing is opened again until a
    // new one is set.
    m_pInputFormat = nullptr;
    szStage = "Done";
}
