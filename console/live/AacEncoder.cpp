/*
 * Turns 16-bit PCM into AAC frames with ADTS headers. Write appends bytes to m_pending,
 * EncodeFrames cuts them into frames and converts them, SendFrame hands each frame to the codec,
 * and DrainPackets passes the finished packets to the target. Init has to succeed before Write
 * takes anything, and EndOfStream is final, since m_bEnded is not cleared again: one object
 * encodes one stream. The public instance methods take m_mutex; the private helpers rely on the
 * caller holding it, apart from Free in the destructor.
 */
#include "console/live/AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"

namespace aac_encoder {

constexpr int kAdtsHeaderSize = 7;
// The length counts the header too, so a packet may have at most 8191 - 7 = 8184 bytes.
constexpr int kAdtsMaximumFrame = 0x1FFF;  // 13-bit length field
// The position in this table is the value written to the header, so the order matters: 44100 gives
// 4.
constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

}  // namespace aac_encoder

using namespace aac_encoder;

CAacEncoder::CAacEncoder() = default;

CAacEncoder::~CAacEncoder()
{
    Free();
}

IAudioEncoder* CAacEncoder::Create()
{
    return new AutoDeleteThreadObjectImpl<CAacEncoder>();
}

int CAacEncoder::AdtsFrequencyIndex(int iSampleRate)
{
    for (int i = 0; i < static_cast<int>(sizeof kAdtsRates / sizeof kAdtsRates[0]); ++i)
        if (kAdtsRates[i] == iSampleRate)
            return i;
    return -1;
}

void CAacEncoder::Free()
{
    // Each of these calls accepts a null pointer and sets the pointer to null, so Free can follow
    // an Init that stopped halfway and can run again in the destructor.
    av_packet_free(&m_pPacket);
    av_frame_free(&m_pFrame);
    swr_free(&m_pResampler);
    avcodec_free_context(&m_pContext);
}

void CAacEncoder::SetTarget(IStreamWriter* pTarget)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_pTarget.Assign(pTarget);
}

bool CAacEncoder::Init(int iChannels, int iSampleRate, int iBitrate)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // ADTS carries channel configurations 1 to 7 and a table of rates.
    const int iIndex = AdtsFrequencyIndex(iSampleRate);
    // An existing context means Init has already succeeded; a second call is refused and leaves
    // the running encoder as it is.
    if (m_pContext != nullptr || iChannels < 1 || iChannels > 2 || iIndex < 0 || iBitrate < 0)
        return false;
    const AVCodec* pCodec = avcodec_find_encoder_by_name("aac");
    if (pCodec == nullptr)
        return false;
    m_pContext = avcodec_alloc_context3(pCodec);
    if (m_pContext == nullptr)
        return false;
    m_pContext->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_pContext->sample_rate = iSampleRate;
    av_channel_layout_default(&m_pContext->ch_layout, iChannels);
    // Zero lets the encoder choose from the rate and the channels.
    m_pContext->bit_rate = iBitrate;
    m_pContext->profile = FF_PROFILE_AAC_LOW;
    m_pContext->time_base = AVRational{1, iSampleRate};
    // The frame size must be positive: with 0, the loop in EncodeFrames would never use up any
    // input and never end.
    bool bReady = avcodec_open2(m_pContext, pCodec, nullptr) == 0 && m_pContext->frame_size > 0;
    if (bReady) {
        // Layout and rate are the same on both sides, so only the sample format and the
        // interleaving change, not the number of samples.
        bReady = swr_alloc_set_opts2(&m_pResampler, &m_pContext->ch_layout, AV_SAMPLE_FMT_FLTP, iSampleRate,
                                     &m_pContext->ch_layout, AV_SAMPLE_FMT_S16, iSampleRate, 0, nullptr) == 0 &&
                 swr_init(m_pResampler) == 0;
    }
    if (bReady) {
        m_pFrame = av_frame_alloc();
        m_pPacket = av_packet_alloc();
        bReady = m_pFrame != nullptr && m_pPacket != nullptr;
    }
    if (bReady) {
        m_pFrame->format = AV_SAMPLE_FMT_FLTP;
        m_pFrame->sample_rate = iSampleRate;
        m_pFrame->nb_samples = m_pContext->frame_size;
        // av_frame_get_buffer sizes the planes from the format, sample count and layout, so these
        // are set before it.
        bReady = av_channel_layout_copy(&m_pFrame->ch_layout, &m_pContext->ch_layout) == 0 &&
                 av_frame_get_buffer(m_pFrame, 0) == 0;
    }
    if (!bReady) {
        Free();
        return false;
    }
    m_iChannels = iChannels;
    m_iFrequencyIndex = iIndex;
    m_iFrameSamples = m_pContext->frame_size;
    return true;
}

int CAacEncoder::Write(const void* pData, int iLength)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // 0 means nothing was taken. Otherwise the whole length is reported, even when part of it
    // stays in m_pending for a later frame.
    if (m_pContext == nullptr || m_bEnded || pData == nullptr || iLength <= 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(pData);
    m_pending.insert(m_pending.end(), p, p + iLength);
    EncodeFrames(false);
    return iLength;
}

void CAacEncoder::EndOfStream()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_pContext == nullptr || m_bEnded)
        return;
    // The remaining PCM goes first, because the codec accepts no more frames after the null frame
    // that starts its flush.
    EncodeFrames(true);
    m_bEnded = true;
    SendFrame(nullptr);
}

void CAacEncoder::EncodeFrames(bool bFinal)
{
    // The 2 is the size of a 16-bit sample. With 1024-sample stereo frames this is 4096 bytes:
    // 10000 pending bytes give two frames and leave 1808. A final call makes those into 452
    // samples per channel, padded with 572 of silence.
    const size_t frameBytes = static_cast<size_t>(m_iFrameSamples) * static_cast<size_t>(m_iChannels) * 2;
    size_t used = 0;
    while (m_pending.size() - used >= frameBytes || (bFinal && m_pending.size() - used >= static_cast<size_t>(m_iChannels) * 2)) {
        const size_t take = std::min(frameBytes, m_pending.size() - used);
        const int iSamples = static_cast<int>(take / (static_cast<size_t>(m_iChannels) * 2));
        // The codec may still refer to the buffers of the previous frame; this gives the frame its
        // own copy in that case, so the conversion does not overwrite them.
        if (av_frame_make_writable(m_pFrame) != 0)
            break;
        const uint8_t* pIn = m_pending.data() + used;
        const int iConverted = swr_convert(m_pResampler, m_pFrame->data, m_iFrameSamples, &pIn, iSamples);
        // The input counts as used before the result is checked, so a failed conversion skips its
        // samples instead of repeating forever.
        used += static_cast<size_t>(iSamples) * static_cast<size_t>(m_iChannels) * 2;
        if (iConverted <= 0)
            continue;
        // A short last frame is padded with silence.
        for (int c = 0; c < m_iChannels && iConverted < m_iFrameSamples; ++c)
            std::memset(m_pFrame->data[c] + static_cast<size_t>(iConverted) * sizeof(float), 0,
                        static_cast<size_t>(m_iFrameSamples - iConverted) * sizeof(float));
        // The time base is one sample, so the timestamp advances by a whole frame, padding
        // included.
        m_pFrame->pts = m_llNextPts;
        m_llNextPts += m_iFrameSamples;
        SendFrame(m_pFrame);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void CAacEncoder::SendFrame(AVFrame* pFrame)
{
    // Draining after each accepted frame keeps the codec's output from filling up and blocking the
    // next send. After the null frame it collects the delayed packets.
    if (avcodec_send_frame(m_pContext, pFrame) == 0)
        DrainPackets();
}

void CAacEncoder::DrainPackets()
{
    while (avcodec_receive_packet(m_pContext, m_pPacket) == 0) {
        const int iLength = kAdtsHeaderSize + m_pPacket->size;
        if (m_pPacket->size > 0 && iLength <= kAdtsMaximumFrame) {
            m_output.resize(static_cast<size_t>(iLength));
            uint8_t* h = m_output.data();
            // MPEG-4, no CRC; object type AAC LC (profile field 1).
            h[0] = 0xFF;
            h[1] = 0xF1;
            // For 44100 Hz stereo and a 300-byte packet, the index is 4 and iLength 307, so h[2]
            // to h[5] become 0x50, 0x80, 0x26 and 0x7F. The length is split over three bytes: 2, 8
            // and 3 bits.
            h[2] = static_cast<uint8_t>((1 << 6) | (m_iFrequencyIndex << 2) | (m_iChannels >> 2));
            h[3] = static_cast<uint8_t>(((m_iChannels & 3) << 6) | (iLength >> 11));
            h[4] = static_cast<uint8_t>((iLength >> 3) & 0xFF);
            h[5] = static_cast<uint8_t>(((iLength & 7) << 5) | 0x1F);
            // Together with the low five bits of h[5] this sets all 11 buffer-fullness bits, the
            // mark for a variable rate; the last two bits, 0, mean one AAC block in the frame.
            h[6] = 0xFC;
            std::memcpy(h + kAdtsHeaderSize, m_pPacket->data, static_cast<size_t>(m_pPacket->size));
            if (m_pTarget)
                m_pTarget->Write(m_output.data(), iLength);
        }
        av_packet_unref(m_pPacket);
    }
}
