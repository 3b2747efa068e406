/*
 * Does the arithmetic for drawing a recording as a waveform with zoom, scrolling and a time line.
 * ComputeLayout yields the columns and frames per column that the zoom, scroll and tick functions
 * take as input, while PeakSquare, PeakValue and NormaliseAmplitudes lead from raw samples to bar
 * heights. Nothing is stored between calls, so the caller keeps the zoom and the offset.
 */
#include "console/live/AudioWaveView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text/FormatText.h"

namespace audio_wave_view {

namespace {

// In seconds and ascending, because TimeLineStep takes the first one that is large enough.
constexpr int kTimeLineSteps[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200, 10800, 18000, 36000};

}  // namespace

SLayout ComputeLayout(int64_t totalFrames, int zoom, int availableWidth)
{
    SLayout layout;
    if (totalFrames <= 0 || zoom < 1 || availableWidth < 1)
        return layout;
    const int64_t shown = totalFrames / zoom;
    if (shown <= 0)
        return layout;
    // Both divisions round up, so no frame is left out. 1000 frames at zoom 1 in 300 pixels give 4
    // frames per column and 250 columns, narrower than the space available.
    layout.samplesPerColumn = (shown + availableWidth - 1) / availableWidth;
    layout.columns = static_cast<int>((layout.samplesPerColumn + shown - 1) / layout.samplesPerColumn);
    layout.visibleFrames = std::min(layout.samplesPerColumn * layout.columns, totalFrames);
    return layout;
}

int WheelZoom(int zoom, int delta, int64_t totalFrames, int columns)
{
    if (columns < 1)
        return zoom;
    // Beyond this zoom a column would have less than one frame: 1000 frames in 250 columns stop at
    // 4.
    const int64_t limit = totalFrames / columns;
    if (delta >= kWheelNotch && zoom < kMaxZoom && zoom < limit) {
        int64_t next = static_cast<int64_t>(zoom) * (delta / kWheelNotch);
        next = std::min<int64_t>({next, kMaxZoom, limit});
        return static_cast<int>(next);
    }
    if (delta <= -kWheelNotch && zoom > 1)
        return std::max(1, zoom / (delta / -kWheelNotch));
    return zoom;
}

int64_t ZoomOffset(int column, int64_t samplesPerColumn, int64_t offset, int64_t totalFrames, int newZoom,
                   int columns)
{
    if (columns < 1 || newZoom < 1)
        return 0;
    const int64_t newSamples = (totalFrames / newZoom + columns - 1) / columns;
    // Keeps the frame under the given column in place. At column 100 with 4 frames per column and
    // offset 0 that is frame 400; with 2 per column the new offset is 200, and 200 + 100 * 2 is
    // 400 again.
    int64_t next = column * samplesPerColumn + offset - column * newSamples;
    next = std::min(next, totalFrames - columns * newSamples);
    // The lower bound comes last, because the upper one is negative when the rounded-up columns
    // span more than the recording.
    return std::max<int64_t>(next, 0);
}

int64_t ScrollOffset(int code, int thumb, int64_t offset, int64_t totalFrames, int64_t visibleFrames)
{
    const int64_t range = std::max<int64_t>(totalFrames - visibleFrames, 0);
    int64_t next = offset;
    switch (code) {
    case kLineLeft:
        // A line step moves by a whole view, and the final clamp stops it at either end: 1000
        // frames with 200 visible scroll no further than 800.
        next = offset - visibleFrames;
        break;
    case kLineRight:
        next = offset + visibleFrames;
        break;
    case kThumbPosition:
        next = static_cast<int64_t>(std::clamp(thumb, 0, kThumbRange)) * range / kThumbRange;
        break;
    default:
        return offset;
    }
    return std::clamp<int64_t>(next, 0, range);
}

int ThumbOfOffset(int64_t offset, int64_t totalFrames, int64_t visibleFrames)
{
    const int64_t range = totalFrames - visibleFrames;
    // Everything is visible, so there is nothing to scroll and no range to divide by.
    if (range <= 0)
        return 0;
    return static_cast<int>(std::clamp<int64_t>(offset * kThumbRange / range, 0, kThumbRange));
}

int TimeLineStep(double duration, int zoom, int columns)
{
    if (!(duration > 0) || zoom < 1 || columns < 1)
        return 0;
    // The seconds covered by 100 columns, which sets the tick spacing: 60 s at zoom 1 over 600
    // columns gives 10. Above the largest step the result is 0 and no ticks are drawn.
    const double v = std::round(duration * 100.0 / (static_cast<double>(zoom) * columns));
    for (const int step : kTimeLineSteps) {
        if (step >= v)
            return step;
    }
    return 0;
}

std::vector<STimeTick> BuildTimeLine(double duration, int zoom, int columns, int64_t offset, uint32_t sampleRate,
                                     int baseTime)
{
    std::vector<STimeTick> ticks;
    const int step = TimeLineStep(duration, zoom, columns);
    if (step == 0 || sampleRate == 0)
        return ticks;
    const double first = static_cast<double>(offset) / sampleRate + baseTime;
    const double pixelsPerSecond = static_cast<double>(columns) * zoom / duration;
    int64_t t = static_cast<int64_t>(std::floor(first));
    // Rounds up to a multiple of the step, so ticks fall on round times: a view from second 3 with
    // step 10 starts at 10, which is 70 pixels in at 10 pixels per second.
    t = (t + step - 1) / step * step;
    for (; t < first + duration; t += step) {
        const double x = (static_cast<double>(t) - first) * pixelsPerSecond;
        // The loop runs over the whole duration, but when zoomed in the view ends earlier.
        if (x > columns)
            break;
        ticks.push_back({static_cast<int>(x), FormatTimeOfDay(t, step < 60)});
    }
    return ticks;
}

int64_t PeakSquare(const uint8_t* pData, int length)
{
    int64_t peak = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        // Samples are 16-bit with the low byte first; an odd last byte is ignored. Squaring makes
        // negative and positive peaks count alike.
        const int64_t sample = static_cast<int16_t>(static_cast<uint16_t>(pData[i] | (pData[i + 1] << 8)));
        peak = std::max(peak, sample * sample);
    }
    return peak;
}

double PeakValue(int64_t peakSquare)
{
    // Silence is raised to 1, since the logarithm of 0 is not finite; it yields 0.
    return std::log(static_cast<double>(std::max<int64_t>(peakSquare, 1)));
}

std::vector<int> NormaliseAmplitudes(const std::vector<double>& values, int halfHeight)
{
    std::vector<int> amplitudes(values.size(), 0);
    if (values.empty())
        return amplitudes;
    const auto [pMin, pMax] = std::minmax_element(values.begin(), values.end());
    const double lowest = *pMin;
    const double spread = *pMax - lowest;
    const double height = std::max(halfHeight, 0);
    // The lowest value maps to 0 and the highest to the full height: 0, 5 and 10 with height 40
    // become 0, 20 and 40. Equal values all become 0.
    const double scale = spread > 0 ? height / spread : height;
    for (size_t i = 0; i < values.size(); ++i)
        amplitudes[i] = static_cast<int>((values[i] - lowest) * scale);
    return amplitudes;
}

std::wstring FormatTimeOfDay(int64_t seconds, bool withSeconds)
{
    // The second modulo brings negative times into the day: -60 becomes 86340, shown as 23:59.
    const int64_t ofDay = ((seconds % 86400) + 86400) % 86400;
    const int hour = static_cast<int>(ofDay / 3600);
    const int minute = static_cast<int>(ofDay / 60 % 60);
    const int second = static_cast<int>(ofDay % 60);
    return withSeconds ? FormatWString(L"%02d:%02d:%02d", hour, minute, second) : FormatWString(L"%02d:%02d", hour, minute);
}

}  // namespace audio_wave_view
