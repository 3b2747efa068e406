#pragma once
// A device's numeric data stream as a plot of its last second of samples:
// one value against time, one value's 32-point spectrum, or one value
// against another, picked in a drop-down list, under the newest values and
// the samples' average energy.
#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "console/live/DiagnosticStreamDescriptor.h"
#include "console/live/VisualPlayerWindow.h"
#include "core/MutualExclusion.h"

struct SMediaPacket;
struct kiss_fft_state;

class C2DGraphViewer final : public CVisualPlayerWindow {
public:
    static constexpr int kViewListID = 1111;
    static constexpr int kMaxLabelID = 2222;
    static constexpr int kScaleBoxID = 3333;
    static constexpr int kMaxValues = 5;
    static constexpr int kSpectrumPoints = 32;
    static constexpr int64_t kKeptMicroseconds = 1000000;
    // Samples that share one time are never dropped by age; past this many
    // the oldest go all the same.
    static constexpr size_t kMaxSamples = 100000;

    enum EMode { ModeNone = 0, ModeXY = 1, ModeTime = 2, ModeSpectrum = 3 };
    struct SView {
        int iMode = ModeNone;
        int iFirst = 0;
        int iSecond = 0;
    };
    struct SSample {
        int64_t llTime = 0;  // microseconds
        std::array<double, kMaxValues> values{};
    };
    using CSpectrum = std::array<std::complex<float>, kSpectrumPoints>;

    C2DGraphViewer() = default;
    ~C2DGraphViewer() override;

    // The stream's encoding, values per sample and sample rate; copied.
    void SetStreamDescriptor(const SDiagnosticStreamDescriptor& descriptor);
    // Any thread (the packet's).
    void AddSamples(const SMediaPacket& packet);
    // Back to "none" with the views of the stream's values; refills the
    // list when the window exists.
    void BuildViewList();

    std::vector<SSample> GetSamples();
    std::vector<SView> GetViewList();
    SView GetCurrentView();
    // The list's text of an entry for a stream of that many values.
    static std::wstring ViewText(const SView& view, int iValuesPerSample);
    // The newest 32 samples' chosen value (zeros after the samples).
    void ComputeSpectrum(int iValueIndex, CSpectrum& output);

protected:
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) override;
    void OnPaint(HDC hDC) override;

private:
    void FillViewList();
    void OnSize();
    int KeptValues() const;
    // The plot's half-range from the scale box, else from the data.
    bool ScaleFromBox(double& dHalfRange);
    void DrawAxis(HDC hDC, int y0);
    void DrawTimePlot(HDC hDC, int y0);
    void DrawXYPlot(HDC hDC, int y0);
    void DrawSpectrum(HDC hDC, int y0);
    void DrawLabel(HDC hDC, int x, int y, const std::wstring& text);
    int ValueY(double v, double M) const;
    std::wstring ValueName(int iIndex) const;

    CMutualExclusion m_mutex;
    std::vector<SView> m_views;
    SView m_currentView;
    RECT m_client{};
    HWND m_hViewList = nullptr;
    HWND m_hMaxLabel = nullptr;
    HWND m_hScaleBox = nullptr;
    std::deque<SSample> m_samples;
    SDiagnosticStreamDescriptor m_descriptor;
    kiss_fft_state* m_pSpectrumConfig = nullptr;
};
