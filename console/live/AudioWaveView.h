#pragma once
// The arithmetic of the audio waveform view, apart from the window: how
// many sample frames go into one pixel column, zoom, scrolling, the time
// line's ticks and the amplitudes of the columns. Every division is guarded:
// no frames, no width or no rate gives an empty view, never a fault.
#include <cstdint>
#include <string>
#include <vector>

namespace audio_wave_view {

constexpr int kMaxZoom = 1000000;
constexpr int kWheelNotch = 12;  // a wheel delta of 120 multiplies by 10
constexpr int kThumbRange = 1000;

struct SLayout {
    int64_t samplesPerColumn = 0;
    int columns = 0;
    int64_t visibleFrames = 0;
};

// totalFrames / zoom spread over at most availableWidth columns; empty for
// no frames, a zoom beyond them or a width below 1.
SLayout ComputeLayout(int64_t totalFrames, int zoom, int availableWidth);

// The zoom a wheel delta asks for: one notch (12) and more multiplies, up to
// one frame per column and kMaxZoom; -12 and less divides, down to 1.
int WheelZoom(int zoom, int delta, int64_t totalFrames, int columns);

// The view offset at a new zoom that keeps the frame under the column where
// it was, within 0 and the last full view.
int64_t ZoomOffset(int column, int64_t samplesPerColumn, int64_t offset, int64_t totalFrames, int newZoom,
                   int columns);

// Scroll bar codes of WM_HSCROLL as the view takes them.
constexpr int kLineLeft = 0;
constexpr int kLineRight = 1;
constexpr int kThumbPosition = 4;
// The offset a scroll bar action gives, within 0 and totalFrames -
// visibleFrames; other codes keep the offset.
int64_t ScrollOffset(int code, int thumb, int64_t offset, int64_t totalFrames, int64_t visibleFrames);
// The scroll bar position (0 to kThumbRange) of an offset.
int ThumbOfOffset(int64_t offset, int64_t totalFrames, int64_t visibleFrames);

struct STimeTick {
    int x = 0;
    std::wstring label;
};
// The step of the time line in seconds for a view (0: no ticks).
int TimeLineStep(double duration, int zoom, int columns);
// Ticks at every multiple of the step from the view's first second on, up
// to the end of the box (ticks beyond it are never drawn).
std::vector<STimeTick> BuildTimeLine(double duration, int zoom, int columns, int64_t offset, uint32_t sampleRate,
                                     int baseTime);

// The largest square of the signed 16-bit little-endian samples (0 for
// none), and a column's value from it: its natural logarithm, that of 1
// when all samples were 0.
int64_t PeakSquare(const uint8_t* pData, int length);
double PeakValue(int64_t peakSquare);
// Values scaled to 0..halfHeight between their minimum and maximum.
std::vector<int> NormaliseAmplitudes(const std::vector<double>& values, int halfHeight);

// The time of day (seconds since midnight) as the status and labels show it.
std::wstring FormatTimeOfDay(int64_t seconds, bool withSeconds);

}  // namespace audio_wave_view
