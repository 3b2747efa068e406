/*
 * Checks the arithmetic behind the waveform view through plain calls, with no window. Many cases
 * share one recording of 480,000 frames on 600 columns, so results of one function are the inputs
 * of the next: zoom 10 means 80 frames per column, 48,000 frames in view and a scroll range of
 * 432,000. The time line and the amplitudes are tested on their own data. Each group ends with or
 * includes input that leaves nothing to divide by, such as a zero width or an empty range, and
 * expects a neutral result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "console/live/AudioWaveView.h"

namespace audio_wave_view_test {

using namespace audio_wave_view;

// One table row, filled by position: the three inputs of ComputeLayout sit around the zoom, and
// samplesPerColumn, columns and visibleFrames are the expected results.
struct SLayoutCase {
    const char* szName;
    int64_t totalFrames;
    int zoom;
    int width;
    int64_t samplesPerColumn;
    int columns;
    int64_t visibleFrames;
};

class AudioWaveViewLayout : public ::testing::TestWithParam<SLayoutCase> {};

TEST_P(AudioWaveViewLayout, SpreadsTheFramesOverTheColumns)
{
    const SLayoutCase& c = GetParam();
    const SLayout layout = ComputeLayout(c.totalFrames, c.zoom, c.width);
    EXPECT_EQ(layout.samplesPerColumn, c.samplesPerColumn);
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_EQ(layout.visibleFrames, c.visibleFrames);
}

// At zoom 10 a column gets 480,000 / (600 * 10) = 80 frames and 600 columns show 48,000. An uneven
// split rounds up: 1,000 frames on 600 columns take 2 each and fill 500 columns, where rounding
// down would leave 400 frames out. Zoom 1,000 on 100 frames leaves no whole frame to show, so
// everything is 0.
INSTANTIATE_TEST_SUITE_P(Table, AudioWaveViewLayout,
                         ::testing::Values(SLayoutCase{"SixtySecondsAt8k", 480000, 1, 600, 800, 600, 480000},
                                           SLayoutCase{"OneNotchIn", 480000, 10, 600, 80, 600, 48000},
                                           SLayoutCase{"OneFramePerColumn", 480000, 800, 600, 1, 600, 600},
                                           SLayoutCase{"FewerFramesThanPixels", 300, 1, 600, 1, 300, 300},
                                           SLayoutCase{"UnevenSplit", 1000, 1, 600, 2, 500, 1000},
                                           SLayoutCase{"NarrowWindow", 480000, 1, -20, 0, 0, 0},
                                           SLayoutCase{"NoWidth", 480000, 1, 0, 0, 0, 0},
                                           SLayoutCase{"NoFrames", 0, 1, 600, 0, 0, 0},
                                           SLayoutCase{"ZoomBeyondTheFrames", 100, 1000, 600, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.szName); });

// A full notch is a delta of 120 and multiplies by ten. The upper limit is the zoom at which a
// column holds one frame, here 480,000 / 600 = 800, so 100 goes to 800 and not to 1,000.
TEST(AudioWaveViewZoom, NotchesMultiplyAndDivideWithinTheLimits)
{
    EXPECT_EQ(WheelZoom(1, 120, 480000, 600), 10);
    EXPECT_EQ(WheelZoom(10, 120, 480000, 600), 100);
    EXPECT_EQ(WheelZoom(100, 120, 480000, 600), 800);  // one frame per column
    EXPECT_EQ(WheelZoom(800, 120, 480000, 600), 800);
    EXPECT_EQ(WheelZoom(10, -120, 480000, 600), 1);
    EXPECT_EQ(WheelZoom(1, -120, 480000, 600), 1);
    EXPECT_EQ(WheelZoom(5, 11, 480000, 600), 5);   // less than a twelfth of a notch
    EXPECT_EQ(WheelZoom(5, -11, 480000, 600), 5);
    // The factor follows the delta: 24 * 10 / 120 = 2, so 3 becomes 6. With 11 the whole-number
    // factor is 0, which leaves the zoom as it was.
    EXPECT_EQ(WheelZoom(3, 24, 480000, 600), 6);
    // Long files stop at a million.
    EXPECT_EQ(WheelZoom(200000, 120, int64_t{1} << 40, 600), kMaxZoom);
    // One frame per column would allow a zoom of about 1.8 billion here, so kMaxZoom is the limit
    // that applies.
    EXPECT_EQ(WheelZoom(kMaxZoom, 120, int64_t{1} << 40, 600), kMaxZoom);
    // Without a width there is no limit to work out, and the zoom comes back unchanged.
    EXPECT_EQ(WheelZoom(3, 120, 480000, 0), 3);
}

TEST(AudioWaveViewZoom, TheFrameUnderTheMouseStaysWithinTheFile)
{
    // Column 300 at zoom 1 shows frame 240,000; at zoom 10 it still does.
    const int64_t offset = ZoomOffset(300, 800, 0, 480000, 10, 600);
    // Frame 300 * 800 = 240,000 is under the mouse; at 80 frames per column 300 * 80 = 24,000
    // frames lie to its left, so the view starts at 216,000.
    EXPECT_EQ(offset, 216000);
    EXPECT_EQ(300 * 80 + offset, 240000);
    // Near the end the view stops at the last full view; at the start at 0.
    EXPECT_EQ(ZoomOffset(599, 800, 0, 480000, 10, 600), 599 * 720);
    EXPECT_EQ(ZoomOffset(599, 80, 432000, 480000, 1, 600), 0);  // the whole file in view
    // Frame 475,200 + 599 * 8 = 479,992 less 599 * 80 gives 432,072, which is cut to the last full
    // view at 432,000.
    EXPECT_EQ(ZoomOffset(599, 8, 475200, 480000, 10, 600), 432000);
    EXPECT_EQ(ZoomOffset(0, 80, 0, 480000, 1, 600), 0);
    EXPECT_EQ(ZoomOffset(10, 80, 100, 480000, 1, 600), 0);
    EXPECT_EQ(ZoomOffset(10, 80, 100, 480000, 1, 0), 0);
}

// The thumb runs from 0 to 1,000 over the scroll range, and a line step moves by one whole view of
// 48,000 frames. Both ends are clamped: 400,000 + 48,000 stops at 432,000.
TEST(AudioWaveViewScroll, LinesAndTheThumbStayWithinTheRange)
{
    // 480,000 frames, 48,000 shown: the range is 432,000.
    EXPECT_EQ(ScrollOffset(kThumbPosition, 500, 0, 480000, 48000), 216000);
    EXPECT_EQ(ScrollOffset(kThumbPosition, 1000, 0, 480000, 48000), 432000);
    EXPECT_EQ(ScrollOffset(kThumbPosition, 5000, 0, 480000, 48000), 432000);
    EXPECT_EQ(ScrollOffset(kLineRight, 0, 216000, 480000, 48000), 264000);
    EXPECT_EQ(ScrollOffset(kLineRight, 0, 400000, 480000, 48000), 432000);
    EXPECT_EQ(ScrollOffset(kLineLeft, 0, 20000, 480000, 48000), 0);
    EXPECT_EQ(ScrollOffset(kLineLeft, 0, 216000, 480000, 48000), 168000);
    EXPECT_EQ(ScrollOffset(2, 0, 1234, 480000, 48000), 1234);  // page codes do nothing
    EXPECT_EQ(ScrollOffset(kThumbPosition, 500, 0, 480000, 480000), 0);
    EXPECT_EQ(ThumbOfOffset(216000, 480000, 48000), 500);
    // With the whole file in view the range is 0, and the thumb stays at 0 instead of being
    // divided by it.
    EXPECT_EQ(ThumbOfOffset(216000, 480000, 480000), 0);
}

TEST(AudioWaveViewTimeLine, TicksFollowTheStepTable)
{
    const int base = 10 * 3600 + 15 * 60;  // 10:15:00
    // 60 s over 600 columns: every 10 s, 100 pixels apart.
    std::vector<STimeTick> ticks = BuildTimeLine(60.0, 1, 600, 0, 8000, base);
    ASSERT_EQ(ticks.size(), 6u);
    for (size_t i = 0; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i].x, static_cast<int>(100 * i));
    EXPECT_EQ(ticks[0].label, L"10:15:00");
    EXPECT_EQ(ticks[1].label, L"10:15:10");
    EXPECT_EQ(ticks[5].label, L"10:15:50");

    // Two hours: 1,200 s steps labelled with hours and minutes.
    EXPECT_EQ(TimeLineStep(7200.0, 1, 600), 1200);
    ticks = BuildTimeLine(7200.0, 1, 600, 0, 8000, base);
    // Ticks sit on multiples of the step in clock time, not on the start of the view: after 10:15
    // the next multiple of 1,200 s is 10:20, and the last of the six is 12:00.
    ASSERT_EQ(ticks.size(), 6u);
    EXPECT_EQ(ticks[0].label, L"10:20");
    EXPECT_EQ(ticks[1].label, L"10:40");
    EXPECT_EQ(ticks[0].x, 25);  // 300 s in, at 1/12 pixel per second

    // A view that starts part-way: the first tick at the next whole step.
    ticks = BuildTimeLine(60.0, 1, 600, 8000 * 5 / 2, 8000, base);
    ASSERT_FALSE(ticks.empty());
    // The view starts 20,000 frames or 2.5 s in, so 10:15:10 is 7.5 s away, which at 10 pixels per
    // second is x = 75.
    EXPECT_EQ(ticks[0].label, L"10:15:10");
    EXPECT_EQ(ticks[0].x, 75);

    // Above 36,000 s per hundred pixels there is no step.
    EXPECT_EQ(TimeLineStep(36000.0 * 6, 1, 600), 36000);
    EXPECT_EQ(TimeLineStep(36001.0 * 6, 1, 600), 0);
    EXPECT_TRUE(BuildTimeLine(36001.0 * 6, 1, 600, 0, 8000, base).empty());
    // Past midnight the labels wrap.
    ticks = BuildTimeLine(60.0, 1, 600, 0, 8000, 86400 - 10);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks[0].label, L"23:59:50");
    EXPECT_EQ(ticks[1].label, L"00:00:00");
}

// Each call spoils one input of an otherwise valid time line: the sample rate, the duration, the
// width, the zoom, and then a negative width.
TEST(AudioWaveViewTimeLine, NothingToDivideByGivesNoTicks)
{
    EXPECT_TRUE(BuildTimeLine(60.0, 1, 600, 0, 0, 0).empty());
    EXPECT_TRUE(BuildTimeLine(0.0, 1, 600, 0, 8000, 0).empty());
    EXPECT_TRUE(BuildTimeLine(60.0, 1, 0, 0, 8000, 0).empty());
    EXPECT_TRUE(BuildTimeLine(60.0, 0, 600, 0, 8000, 0).empty());
    EXPECT_TRUE(BuildTimeLine(60.0, 1, -20, 0, 8000, 0).empty());
}

TEST(AudioWaveViewAmplitudes, PeaksAreLoggedAndNormalisedToTheHalfHeight)
{
    // Packs the samples as 16-bit values, low byte first. The cast to unsigned before the shift
    // keeps the sign out of the high byte: -32768 becomes 00 80.
    auto samples = [](std::initializer_list<int16_t> values) {
        std::vector<uint8_t> bytes;
        for (const int16_t v : values) {
            bytes.push_back(static_cast<uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
        }
        return bytes;
    };
    const std::vector<uint8_t> loud = samples({100, -32768, 5});
    // Comparing squares lets a negative sample win as the peak without negating -32768, which has
    // no positive 16-bit counterpart.
    EXPECT_EQ(PeakSquare(loud.data(), static_cast<int>(loud.size())), int64_t{32768} * 32768);
    const std::vector<uint8_t> silent = samples({0, 0});
    EXPECT_EQ(PeakSquare(silent.data(), 4), 0);
    // Silence is a case of its own, since the logarithm of 0 is not finite.
    EXPECT_DOUBLE_EQ(PeakValue(0), 0.0);
    EXPECT_EQ(PeakSquare(loud.data(), 1), 0);  // a single byte is no sample
    EXPECT_DOUBLE_EQ(PeakValue(100 * 100), std::log(10000.0));

    // Values are scaled from their smallest to their largest: (5 - 0) / (10 - 0) * 140 = 70. When
    // all are equal that span is 0 and so is every amplitude.
    EXPECT_EQ(NormaliseAmplitudes({0.0, 5.0, 10.0}, 140), (std::vector<int>{0, 70, 140}));
    // A silent file: every value 0, every amplitude 0.
    EXPECT_EQ(NormaliseAmplitudes({0.0, 0.0, 0.0}, 140), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(NormaliseAmplitudes({3.0, 3.0}, 140), (std::vector<int>{0, 0}));
    EXPECT_EQ(NormaliseAmplitudes({0.0, 10.0}, -5), (std::vector<int>{0, 0}));
    EXPECT_TRUE(NormaliseAmplitudes({}, 140).empty());
}

}  // namespace audio_wave_view_test
