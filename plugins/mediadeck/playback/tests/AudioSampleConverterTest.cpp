/*
 * Feeds a small hand-made stereo frame to the sample converter and checks the byte count, the
 * channel order and the clipping.
 */
#include "plugins/mediadeck/playback/AudioSampleConverter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>
#include <vector>

// AAC's planar float becomes packed 16-bit at the frame's channel count.
TEST(MediaDeckAudioSamples, PlanarFloatBecomesInterleavedSixteenBit)
{
    AVFrame* pFrame = av_frame_alloc();
    ASSERT_NE(pFrame, nullptr);
    pFrame->format = AV_SAMPLE_FMT_FLTP;
    pFrame->sample_rate = 44100;
    pFrame->nb_samples = 4;
    av_channel_layout_default(&pFrame->ch_layout, 2);
    // The buffer is sized from the format, sample count and channel layout, so these must be set
    // first.
    ASSERT_EQ(av_frame_get_buffer(pFrame, 0), 0);
    const float left[4] = {0.0f, 0.5f, -0.5f, 1.0f};
    const float right[4] = {-1.0f, 0.25f, 0.0f, 2.0f};
    std::memcpy(pFrame->data[0], left, sizeof(left));
    std::memcpy(pFrame->data[1], right, sizeof(right));
    CAudioSampleConverter converter;
    std::vector<uint8_t> out(64);
    // Four samples in two channels of two bytes each make 16 bytes.
    ASSERT_EQ(converter.Convert(*pFrame, out.data(), static_cast<int>(out.size())), 16);
    int16_t samples[8];
    std::memcpy(samples, out.data(), sizeof(samples));
    // Left and right alternate. 0.5 becomes 16384, while 1.0 and 2.0 both stop at 32767.
    const int16_t expected[8] = {0, -32768, 16384, 8192, -16384, 0, 32767, 32767};
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(samples[i], expected[i], 1) << i;
    // Too little room converts nothing.
    EXPECT_EQ(converter.Convert(*pFrame, out.data(), 15), 0);
    av_frame_free(&pFrame);
}
