/*
 * Decodes a compressed audio stream on its own thread and hands packed samples to an output. The
 * host pushes bytes with Write into a bounded buffer; FFmpeg pulls them out through ReadInput, and
 * decoded frames pass through WriteFrame and SendOut to the attributes handler and the output.
 * Write blocks while the buffer is full, and is woken when ReadInput frees space or the thread
 * ends. Output and handler may be changed while decoding runs, since they are guarded by
 * m_outputLock. Create takes a reference for the thread, which gives it up as its last act.
 */
#include "plugins/mediadeck/FFMAudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>
#include <new>
#include <string_view>

#include "core/AutoDeleteObject.h"
#include "core/TraceScope.h"
#include "core/io/IAudioAttributesHandler.h"
#include "plugins/mediadeck/ModuleLogger.h"

namespace {

// FFmpeg's look-up ignores case; the name must be one of the demuxer's own
// names as it stands.
bool IsOneOfTheNames(const char* szName, const char* szNames)
{
    // With the names "matroska,webm" and the name "webm", the first round compares "matroska" and
    // cuts it off with its comma. The second finds no comma, so substr takes the whole rest and
    // matches. "WEBM" or "web" would not match.
    const std::string_view name(szName);
    std::string_view names(szNames != nullptr ? szNames : "");
    while (!names.empty()) {
        const size_t comma = names.find(',');
        if (names.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

IAudioDecoder* CFFMAudioDecoder::Create(const char* szFormatName)
{
    auto* pDecoder = new (std::nothrow) AutoDeleteThreadObjectImpl<CFFMAudioDecoder>();
    if (pDecoder == nullptr)
        return nullptr;
    // This reference belongs to the decode thread.
    pDecoder->AddRef();
    if (!pDecoder->Open(szFormatName)) {
        pDecoder->Release();
        return nullptr;
    }
    return pDecoder;
}

CFFMAudioDecoder::CFFMAudioDecoder() : m_decodeThread(this, &CFFMAudioDecoder::DecodeThreadMain)
{
    // A constructor cannot report failure, so m_streamBuffer stays empty when the allocation or
    // the sizing fails, and Open refuses to go on.
    CStickyPtr<CSafeStreamBuffer> buffer(new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
    if (buffer && buffer->SetBufferSize(kStreamBufferSize))
        m_streamBuffer = buffer;
}

CFFMAudioDecoder::~CFFMAudioDecoder()
{
    // The thread has given up its reference, so it is leaving: wait for it
    // unless this is the thread itself.
    m_decodeThread.Join();
    if (m_pIOContext != nullptr) {
        // Freeing the context does not free its buffer. The pointer is taken from the context
        // because FFmpeg may have replaced the buffer allocated in Open.
        av_freep(&m_pIOContext->buffer);
        avio_context_free(&m_pIOContext);
    }
}

bool CFFMAudioDecoder::Open(const char* szFormatName)
{
    if (szFormatName == nullptr || !m_streamBuffer)
        return false;
    m_pInputFormat = av_find_input_format(szFormatName);
    if (m_pInputFormat == nullptr || !IsOneOfTheNames(szFormatName, m_pInputFormat->name))
        return false;
    // Must come from av_malloc, since FFmpeg may free or replace this buffer itself.
    auto* puchBuffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (puchBuffer == nullptr)
        return false;
    // The 0 makes the context read-only, and without a seek callback FFmpeg treats the input as a
    // stream that cannot be rewound.
    m_pIOContext = avio_alloc_context(puchBuffer, kIOBufferSize, 0, this, &CFFMAudioDecoder::ReadInputCallback, nullptr, nullptr);
    if (m_pIOContext == nullptr) {
        // No context owns the buffer yet, so the destructor would not find it.
        av_free(puchBuffer);
        return false;
    }
    // Started last, because the thread uses the input format and the I/O context at once. If the
    // start fails, the destructor frees the context.
    return m_decodeThread.Start("FFM Audio Decode", 0);
}

int CFFMAudioDecoder::Write(const void* pData, int iLength)
{
    if (pData == nullptr || iLength <= 0)
        return 0;
    const auto* puchData = static_cast<const uint8_t*>(pData);
    int iTaken = 0;
    while (iTaken < iLength) {
        // Pieces are at most half the buffer, so data longer than the buffer still gets through:
        // one and a quarter buffers go in as a half, a half and a quarter.
        const int iPiece = iLength - iTaken < kStreamBufferSize / 2 ? iLength - iTaken : kStreamBufferSize / 2;
        // Armed before the attempt, so that room made after a refusal is
        // not missed; the thread sets it when it ends too.
        m_spaceEvent.Reset();
        // Asked after the reset on purpose. The thread stores the flag before it sets the event,
        // so if the reset wiped out that last signal, the flag is already visible here and the
        // wait below is not entered.
        if (m_bFinished.load(std::memory_order_acquire))
            break;
        void* pBlock = m_streamBuffer->AllocateBlock(iPiece);
        if (pBlock == nullptr) {
            m_spaceEvent.Wait(kInfiniteWait);
            continue;
        }
        std::memcpy(pBlock, puchData + iTaken, static_cast<size_t>(iPiece));
        m_streamBuffer->CommitWriteBlockAll(pBlock, iPiece);
        iTaken += iPiece;
    }
    // Less than iLength means that decoding ended before everything was taken.
    return iTaken;
}

void CFFMAudioDecoder::EndOfStream()
{
    m_streamBuffer->EndOfStream();
}

void CFFMAudioDecoder::SetOutput(IStreamWriter* pOutput)
{
    // Waits for a SendOut in progress. The mutex is recursive, so the attributes handler can call
    // this from inside SendOut on the decode thread.
    std::lock_guard<std::recursive_mutex> lock(m_outputLock);
    m_output.Assign(pOutput);
}

void CFFMAudioDecoder::SetAttributesHandler(IAudioAttributesHandler* pHandler)
{
    std::lock_guard<std::recursive_mutex> lock(m_outputLock);
    // Kept as a plain pointer without a reference, so the handler must stay alive until it is
    // replaced or set to null here.
    m_pAttributesHandler = pHandler;
}

void CFFMAudioDecoder::NoOperation() {}

void CFFMAudioDecoder::SetLogger(ITextLogger* pLogger)
{
    SetModuleLogger(pLogger);
}

int CFFMAudioDecoder::GetBytesPerSample(int iSampleFormat)
{
    // Knows packed formats only; planar ones give 0.
    switch (iSampleFormat) {
    case AV_SAMPLE_FMT_U8:
        return 1;
    case AV_SAMPLE_FMT_S16:
        return 2;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT:
        return 4;
    case AV_SAMPLE_FMT_DBL:
        return 8;
    default:
        return 0;
    }
}

int CFFMAudioDecoder::ReadInputCallback(void* pOpaque, uint8_t* puchBuffer, int iSize)
{
    // FFmpeg takes a plain function, so the object travels as the opaque pointer given to
    // avio_alloc_context.
    return static_cast<CFFMAudioDecoder*>(pOpaque)->ReadInput(puchBuffer, iSize);
}

int CFFMAudioDecoder::ReadInput(uint8_t* puchBuffer, int iSize)
{
    int iAvailable = 0;
    const void* pBlock = m_streamBuffer->GetBlockToRead(&iAvailable);
    // FFmpeg expects the end of input as this code and not as a count of 0.
    if (pBlock == nullptr || iAvailable <= 0)
        return AVERROR_EOF;
    // A short read is fine for FFmpeg. Of a longer block only the part that fits is copied and
    // released, for example 4096 bytes out of 10000.
    const int iCount = iAvailable < iSize ? iAvailable : iSize;
    std::memcpy(puchBuffer, pBlock, static_cast<size_t>(iCount));
    if (m_streamBuffer->ReleaseReadBlock(pBlock, iCount))
        m_spaceEvent.Set();
    return iCount;
}

void CFFMAudioDecoder::DecodeThreadMain(uintptr_t /*param*/)
{
    CTraceScope scope("FFMAD::DecMain");
    AVFormatContext* pFormatContext = avformat_alloc_context();
    if (pFormatContext != nullptr) {
        // Set before opening, so FFmpeg reads through ReadInput and opens no file; "myfile" is
        // just a label.
        pFormatContext->pb = m_pIOContext;
        // On failure FFmpeg frees the context and clears the pointer.
        if (avformat_open_input(&pFormatContext, "myfile", m_pInputFormat, nullptr) != 0)
            pFormatContext = nullptr;
    }
    if (pFormatContext != nullptr) {
        // Stream information is not probed: the decoders take the format
        // from the stream itself.
        std::vector<AVCodecContext*> codecs(pFormatContext->nb_streams, nullptr);
        for (unsigned i = 0; i < pFormatContext->nb_streams; ++i) {
            const AVCodecParameters* pParameters = pFormatContext->streams[i]->codecpar;
            const AVCodec* pCodec = pParameters != nullptr ? avcodec_find_decoder(pParameters->codec_id) : nullptr;
            AVCodecContext* pContext = pCodec != nullptr ? avcodec_alloc_context3(pCodec) : nullptr;
            if (pContext == nullptr)
                continue;
            if (avcodec_parameters_to_context(pContext, pParameters) < 0 || avcodec_open2(pContext, pCodec, nullptr) < 0) {
                avcodec_free_context(&pContext);
                continue;
            }
            codecs[i] = pContext;
        }
        DecodeStream(pFormatContext, codecs);
        for (AVCodecContext*& pContext : codecs)
            avcodec_free_context(&pContext);
        // Leaves the I/O context alone because it was supplied from outside; the destructor frees
        // it.
        avformat_close_input(&pFormatContext);
    }
    m_streamBuffer->Reset();
    // From here on a writer returns at once: nothing reads the buffer.
    m_bFinished.store(true, std::memory_order_release);
    m_spaceEvent.Set();
    {
        // The inner scope matters: the lock has to be free again before Release, which may destroy
        // the object together with its mutex.
        std::lock_guard<std::recursive_mutex> lock(m_outputLock);
        if (m_output) {
            m_output->EndOfStream();
            m_output.ReleaseHeld();
        }
    }
    // The decoder is destroyed here when the host has released it already.
    Release();
}

void CFFMAudioDecoder::DecodeStream(AVFormatContext* pFormatContext, const std::vector<AVCodecContext*>& codecs)
{
    AVPacket* pPacket = av_packet_alloc();
    AVFrame* pFrame = av_frame_alloc();
    while (pPacket != nullptr && pFrame != nullptr && av_read_frame(pFormatContext, pPacket) == 0) {
        const int iIndex = pPacket->stream_index;
        // Some formats add streams while they are being read, so an index can lie beyond the
        // decoders opened at the start.
        AVCodecContext* pContext = iIndex >= 0 && iIndex < static_cast<int>(codecs.size()) ? codecs[static_cast<size_t>(iIndex)] : nullptr;
        if (pContext != nullptr && pContext->codec_type == AVMEDIA_TYPE_AUDIO && avcodec_send_packet(pContext, pPacket) == 0) {
            // One packet can yield no frame or several. Taking them all makes room in the decoder
            // for the next packet.
            while (avcodec_receive_frame(pContext, pFrame) == 0) {
                WriteFrame(pContext, pFrame);
                av_frame_unref(pFrame);
            }
        }
        av_packet_unref(pPacket);
    }
    av_frame_free(&pFrame);
    av_packet_free(&pPacket);
}

void CFFMAudioDecoder::WriteFrame(AVCodecContext* pCodecContext, const AVFrame* pFrame)
{
    const int iChannels = pFrame->ch_layout.nb_channels;
    const int iRate = pFrame->sample_rate > 0 ? pFrame->sample_rate : pCodecContext->sample_rate;
    if (iChannels <= 0 || iRate <= 0 || pFrame->nb_samples <= 0)
        return;
    const auto format = static_cast<AVSampleFormat>(pFrame->format);
    if (format == AV_SAMPLE_FMT_U8 || format == AV_SAMPLE_FMT_S16) {
        m_iSampleRate = iRate;
        m_iChannels = iChannels;
        m_iBytesPerSample = GetBytesPerSample(format);
        // Packed samples of all channels lie interleaved in the first plane: 1024 stereo samples
        // of 16 bits make 1024 * 2 * 2 = 4096 bytes.
        SendOut(pFrame->data[0], pFrame->nb_samples * iChannels * m_iBytesPerSample);
        return;
    }
    // Everything else becomes packed 16-bit samples at the same rate and
    // channel count, which the consumers play and write.
    m_converted.resize(static_cast<size_t>(pFrame->nb_samples) * static_cast<size_t>(iChannels) * 2);
    const int iBytes = m_sampleConverter.Convert(*pFrame, m_converted.data(), static_cast<int>(m_converted.size()));
    if (iBytes <= 0)
        return;
    // The format fields change only after a successful conversion, so they describe the data that
    // SendOut is about to pass on.
    m_iSampleRate = iRate;
    m_iChannels = iChannels;
    m_iBytesPerSample = 2;
    SendOut(m_converted.data(), iBytes);
}

void CFFMAudioDecoder::SendOut(const uint8_t* puchData, int iSize)
{
    std::lock_guard<std::recursive_mutex> lock(m_outputLock);
    // Told before each block, so the handler knows the format by the time the samples reach the
    // output.
    if (m_pAttributesHandler != nullptr)
        m_pAttributesHandler->HandleAudioAttributes(m_iSampleRate, m_iChannels, m_iBytesPerSample);
    // Looked up after the handler, which may have set a new output.
    if (m_output)
        m_output->Write(puchData, iSize);
}
