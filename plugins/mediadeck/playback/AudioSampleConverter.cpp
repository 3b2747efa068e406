/*
 * Turns one decoded frame into interleaved 16-bit samples, by plain copy when the frame already
 * has that format and through a kept libswresample context otherwise. Convert makes that context
 * on first need, and again when the format, rate or channel count differs from what it was made
 * for. Free drops it, and a later Convert can build a new one.
 */
#include "plugins/mediadeck/playback/AudioSampleConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

int CAudioSampleConverter::Convert(const AVFrame& frame, uint8_t* pOut, int iCapacity)
{
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || channels > 8 || frame.nb_samples <= 0 || frame.sample_rate <= 0 || frame.data[0] == nullptr)
        return 0;
    // Two bytes per sample and channel, widened to 64 bits before multiplying: 1024 stereo samples
    // need 4096 bytes.
    const int64_t bytes = int64_t{frame.nb_samples} * channels * 2;
    if (bytes > iCapacity)
        return 0;
    if (frame.format == AV_SAMPLE_FMT_S16) {
        std::memcpy(pOut, frame.data[0], static_cast<size_t>(bytes));
        return static_cast<int>(bytes);
    }
    if (m_pResampler == nullptr || frame.format != m_madeFormat || frame.sample_rate != m_madeRate ||
        channels != m_madeChannels) {
        // The old context goes first, so a failure below leaves none and the next frame that needs
        // one tries again.
        Free();
        SwrContext* pResampler = nullptr;
        AVChannelLayout layout{};
        if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0)
            return 0;
        const int result = swr_alloc_set_opts2(&pResampler, &layout, AV_SAMPLE_FMT_S16, frame.sample_rate, &layout,
                                               static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (result < 0 || swr_init(pResampler) < 0) {
            swr_free(&pResampler);
            return 0;
        }
        m_pResampler = pResampler;
        m_madeFormat = frame.format;
        m_madeRate = frame.sample_rate;
        m_madeChannels = channels;
    }
    uint8_t* apOut[1] = {pOut};
    // Input and output rates are equal, so the output needs room for no more than the frame's own
    // sample count.
    const int converted = swr_convert(m_pResampler, apOut, frame.nb_samples,
                                      const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    return converted > 0 ? converted * channels * 2 : 0;
}

void CAudioSampleConverter::Free()
{
    swr_free(&m_pResampler);
    m_madeFormat = -1;
}
