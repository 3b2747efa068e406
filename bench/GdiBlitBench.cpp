// A video picture's way onto a surface: a 1920x1080 24-bit bottom-up DIB
// through SetDIBitsToDevice beside sws_scale's bgr24 to bgra, and the
// HALFTONE stretch to a quarter beside sws_scale's area scaling, in one run.
extern "C" {
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/Surface.h"

namespace {

// Times two pairs of picture operations, each pairing a GDI call with the libswscale call that
// does comparable work. Inputs, canvases and scalers are built before each timing loop, so only
// the blit or scale itself is measured. As results arrive, the reporter keeps each name and CPU
// time, and main looks them up by name after all runs to print one ratio per pair. Renaming a
// benchmark therefore means changing the strings in main as well.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Fills the rows with a fixed pattern, so both 24-bit benchmarks read identical bytes. The i /
// 4096 term shifts the pattern every 4096 bytes: byte 0 is 0, byte 4096 is 28673 mod 256 = 1.
std::vector<uint8_t> Picture(int stride)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(stride) * kHeight);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    return bytes;
}

struct SCanvas {
    SCanvas(int width, int height) : hDC(CreateCompatibleDC(nullptr)), hBitmap(CreateCompatibleBitmap(hDC, width, height))
    {
        SelectObject(hDC, hBitmap);
    }
    // The DC goes first, because GDI does not delete a bitmap that is still selected into one.
    ~SCanvas()
    {
        DeleteDC(hDC);
        DeleteObject(hBitmap);
    }
    // Must stay declared before hBitmap: members are initialized in this order, and creating the
    // bitmap needs the DC.
    HDC hDC;
    HBITMAP hBitmap;
};

void BM_SetDIBitsToDevice(benchmark::State& state)
{
    const int stride = DibStride(kWidth, 24);
    const std::vector<uint8_t> bits = Picture(stride);
    BITMAPINFO info;
    info.bmiHeader.biWidth = kWidth;
    // A positive height marks the DIB as bottom-up, so the first row in memory is the lowest of
    // the picture.
    info.bmiHeader.biHeight = kHeight;
    info.bmiHeader.biBitCount = 24;
    SCanvas canvas(kWidth, kHeight);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            SetDIBitsToDevice(canvas.hDC, 0, 0, kWidth, kHeight, 0, 0, 0, kHeight, bits.data(), &info, DIB_RGB_COLORS));
    state.SetItemsProcessed(state.iterations());
}

void BM_SwsScaleBgr24ToBgra(benchmark::State& state)
{
    const int stride = DibStride(kWidth, 24);
    const std::vector<uint8_t> bits = Picture(stride);
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 4);
    // Source and target sizes are equal, so the scaler only has to convert the pixel format.
    SwsContext* pScaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR24, kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_POINT,
                                         nullptr, nullptr, nullptr);
    // Bottom-up as the DIB: the last row first, with a negative stride.
    const uint8_t* source[4] = {bits.data() + static_cast<size_t>(stride) * (kHeight - 1), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {-stride, 0, 0, 0};
    uint8_t* target[4] = {out.data(), nullptr, nullptr, nullptr};
    const int targetStride[4] = {kWidth * 4, 0, 0, 0};
    for (auto _ : state)
        benchmark::DoNotOptimize(sws_scale(pScaler, source, sourceStride, 0, kHeight, target, targetStride));
    sws_freeContext(pScaler);
    state.SetItemsProcessed(state.iterations());
}

void BM_HalftoneStretchToAQuarter(benchmark::State& state)
{
    SCanvas source(kWidth, kHeight);
    SSurfacePixels pixels;
    GetSurfacePixels(source.hDC, &pixels);
    // The product wraps at 32 bits and the shift leaves 24 bits of colour under an opaque alpha: i
    // = 1 gives 0xFF9E3779.
    for (int i = 0; i < kWidth * kHeight; ++i)
        pixels.pPixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    // Half the width and half the height, 960x540, make a quarter of the pixels.
    SCanvas target(kWidth / 2, kHeight / 2);
    SetStretchBltMode(target.hDC, HALFTONE);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            StretchBlt(target.hDC, 0, 0, kWidth / 2, kHeight / 2, source.hDC, 0, 0, kWidth, kHeight, SRCCOPY));
    state.SetItemsProcessed(state.iterations());
}

void BM_SwsScaleAreaToAQuarter(benchmark::State& state)
{
    std::vector<uint32_t> in(static_cast<size_t>(kWidth) * kHeight);
    // Here i is a size_t, so the product may exceed 32 bits, but the low 24 bits after the shift
    // are the same as in the GDI benchmark, and so is the picture.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    std::vector<uint32_t> out(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
    SwsContext* pScaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth / 2, kHeight / 2, AV_PIX_FMT_BGRA, SWS_AREA,
                                         nullptr, nullptr, nullptr);
    const uint8_t* source[4] = {reinterpret_cast<const uint8_t*>(in.data()), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {kWidth * 4, 0, 0, 0};
    uint8_t* target[4] = {reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr, nullptr};
    const int targetStride[4] = {kWidth / 2 * 4, 0, 0, 0};
    for (auto _ : state)
        benchmark::DoNotOptimize(sws_scale(pScaler, source, sourceStride, 0, kHeight, target, targetStride));
    sws_freeContext(pScaler);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SetDIBitsToDevice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsScaleBgr24ToBgra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalftoneStretchToAQuarter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsScaleAreaToAQuarter)->Unit(benchmark::kMillisecond);

// Remembers each run's CPU time per picture to print the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the times before passing the runs on to the base class, which still prints the usual
    // table. Runs without iterations are left out.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.iterations > 0)
                m_times.emplace_back(run.benchmark_name(), run.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }
    // Returns the first time stored under the name, or 0 when there is none, as when a filter on
    // the command line excludes that benchmark.
    double Time(const std::string& name) const
    {
        for (const auto& [runName, time] : m_times)
            if (runName == name)
                return time;
        return 0;
    }

private:
    std::vector<std::pair<std::string, double>> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Above 1: ours takes longer than FFmpeg's.
    const double dib = reporter.Time("BM_SetDIBitsToDevice") / reporter.Time("BM_SwsScaleBgr24ToBgra");
    const double halftone = reporter.Time("BM_HalftoneStretchToAQuarter") / reporter.Time("BM_SwsScaleAreaToAQuarter");
    // Both times of a pair are in milliseconds, so the unit cancels out: 3 ms against 2 ms prints
    // 1.50.
    std::printf("set_dibits_vs_sws_bgr24_to_bgra %.2f\nhalftone_quarter_vs_sws_area %.2f\n", dib, halftone);
    benchmark::Shutdown();
    return 0;
}
