/*
 * Keeps a sliding window of decoded samples and paints it as a time plot, an XY plot or a
 * spectrum. AddSamples decodes a packet under m_mutex and posts a message; OnPaint later holds the
 * same lock while it draws the plot that m_currentView names. SetStreamDescriptor has to come
 * before BuildViewList and AddSamples, which take the number and encoding of the values from it.
 * Some paths take m_mutex twice on one thread, such as OnPaint through DrawSpectrum to
 * ComputeSpectrum, so the lock has to allow that.
 */
#include "console/live/C2DGraphViewer.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/text/ByteOrder.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace graph_viewer {

constexpr COLORREF kGreen = RGB(0, 255, 0);
constexpr COLORREF kYellow = RGB(255, 255, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);

// Bytes of one encoded value. 0 marks an unknown type, for which AddSamples stores nothing.
int ValueSize(int iValueType)
{
    switch (iValueType) {
    case 1:
        return 2;
    case 2:
    case 3:
        return 3;
    case 4:
        return 4;
    default:
        return 0;
    }
}

// Integers keep their raw scale and sign: the bytes FF FF of type 1 give -1, not 65535. Types 2
// and 3 differ only in byte order. The default branch reads four bytes, which fits type 4 alone;
// AddSamples has turned away types without a size before it calls this.
double DecodeValue(int iValueType, const uint8_t* p)
{
    switch (iValueType) {
    case 1:
        return static_cast<int16_t>(ReadU16LE(p));
    case 2:
        return ReadInt24LE(p, true);
    case 3:
        return ReadInt24BE(p, true);
    default:
        return ReadFloat32LE(p);
    }
}

// The larger of |min| and |max| of the values.
template <typename Values>
double HalfRangeOf(const Values& values)
{
    // For an empty range minmax_element returns the end iterators, which must not be dereferenced.
    if (values.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    // Values from -3 to 2 give 3, so the plot runs from -3 to 3 with zero in its middle.
    return std::max(std::fabs(*lo), std::fabs(*hi));
}

// Holds a coloured pen selected in a device context for the length of a scope, so early returns in
// the drawing code cannot leave it selected.
class CSelectedPen {
public:
    CSelectedPen(HDC hDC, COLORREF colour) : m_hDC(hDC), m_hPen(CreatePen(PS_SOLID, 1, colour))
    {
        m_hOld = SelectObject(hDC, m_hPen);
    }
    ~CSelectedPen()
    {
        // The old pen goes back first, because a GDI object must not be deleted while it is
        // selected.
        SelectObject(m_hDC, m_hOld);
        DeleteObject(m_hPen);
    }
    // A copy would restore and delete the same pen a second time.
    CSelectedPen(const CSelectedPen&) = delete;
    CSelectedPen& operator=(const CSelectedPen&) = delete;

private:
    HDC m_hDC;
    HPEN m_hPen;
    HGDIOBJ m_hOld = nullptr;
};

} // namespace graph_viewer

C2DGraphViewer::~C2DGraphViewer()
{
    // The window goes first: its paint reads the samples.
    Destroy();
    // The configuration is made by the first ComputeSpectrum call, so it is still null if no
    // spectrum was ever asked for.
    if (m_pSpectrumConfig != nullptr)
        kiss_fft_free(m_pSpectrumConfig);
}

// Samples already decoded and the view list stay as they are; BuildViewList has to follow for the
// views to match the new value count.
void C2DGraphViewer::SetStreamDescriptor(const SDiagnosticStreamDescriptor& descriptor)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_descriptor = descriptor;
}

// How many values of a sample are stored and offered as views. A stream of 8 values keeps the
// first 5, and a negative count gives 0. It reads m_descriptor, so callers hold m_mutex.
int C2DGraphViewer::KeptValues() const
{
    return std::clamp(m_descriptor.iValuesPerSample, 0, kMaxValues);
}

void C2DGraphViewer::AddSamples(const SMediaPacket& packet)
{
    CTraceScope trace("2DGV::AS");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int64_t llTime = static_cast<int64_t>(packet.qwTimestamp);
    // Ageing runs before the payload is checked, so a packet without usable data still moves the
    // window on. With a packet at 1000001 a sample of time 0 goes; at 1000000 it would stay.
    while (!m_samples.empty() && m_samples.front().llTime + kKeptMicroseconds < llTime)
        m_samples.pop_front();
    const int iValueSize = graph_viewer::ValueSize(m_descriptor.iValueType);
    // A sample of no values would never use up the data.
    if (iValueSize == 0 || m_descriptor.iValuesPerSample < 1 || packet.pPayload == nullptr || packet.iPayloadLength <= 0)
        return;
    // The step covers all values of a sample, also those beyond kMaxValues that are not stored;
    // otherwise the next sample would be read from the wrong place. The product is 64-bit so that
    // a large count cannot overflow int.
    const int64_t llSampleSize = static_cast<int64_t>(m_descriptor.iValuesPerSample) * iValueSize;
    const int iKept = KeptValues();
    // The packet has one timestamp, so the times of its later samples are derived from the rate:
    // 100 samples per second lie 10000 microseconds apart. Without a rate they all share the
    // packet's time.
    const int64_t llSpacing =
        m_descriptor.iSamplesPerSecond > 0 ? kKeptMicroseconds / m_descriptor.iSamplesPerSecond : 0;
    int64_t llSampleTime = llTime;
    // Only whole samples are read. With 6 bytes per sample a payload of 16 bytes gives two, and
    // the last 4 bytes are dropped.
    for (int64_t at = 0; packet.iPayloadLength - at >= llSampleSize; at += llSampleSize) {
        SSample sample;
        sample.llTime = llSampleTime;
        for (int i = 0; i < iKept; ++i)
            sample.values[i] =
                graph_viewer::DecodeValue(m_descriptor.iValueType, packet.pPayload + at + int64_t{i} * iValueSize);
        m_samples.push_back(sample);
        llSampleTime += llSpacing;
    }
    while (m_samples.size() > kMaxSamples)
        m_samples.pop_front();
    // PostMessage only queues the request, so this thread does not wait for a paint that needs the
    // mutex held here.
    if (const HWND hWnd = GetHandle())
        PostMessage(hWnd, WM_VISUAL_PLAYER_INVALIDATE, 0, 0);
}

void C2DGraphViewer::BuildViewList()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_views.clear();
    m_views.push_back(SView{});
    // Three values give 10 views: none, the pairs (0,1), (0,2) and (1,2), then three time views
    // and three spectra. The order counts, because the drop-down's index is used directly as an
    // index into m_views.
    const int n = KeptValues();
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            m_views.push_back(SView{ModeXY, i, j});
    for (int i = 0; i < n; ++i)
        m_views.push_back(SView{ModeTime, i, 0});
    for (int i = 0; i < n; ++i)
        m_views.push_back(SView{ModeSpectrum, i, 0});
    m_currentView = SView{};
    // Without a window there is no list control yet; WM_CREATE fills it from m_views later.
    if (m_hViewList != nullptr)
        FillViewList();
}

std::wstring C2DGraphViewer::ViewText(const SView& view, int iValuesPerSample)
{
    wchar_t text[32];
    // Up to three values are named x, y and z, more are numbered from 1. For index 1 the time view
    // reads "Y(t)" in a stream of three values and "X2(t)" in one of four.
    const bool bLetters = iValuesPerSample < 4;
    switch (view.iMode) {
    case ModeNone:
        return L"None";
    case ModeXY:
        if (bLetters)
            std::swprintf(text, 32, L"(%lc,%lc)", static_cast<wint_t>(L'x' + view.iFirst),
                          static_cast<wint_t>(L'x' + view.iSecond));
        else
            std::swprintf(text, 32, L"(x%d,x%d)", view.iFirst + 1, view.iSecond + 1);
        return text;
    case ModeTime:
    case ModeSpectrum: {
        const wchar_t* wszAxis = view.iMode == ModeTime ? L"t" : L"w";
        if (bLetters)
            std::swprintf(text, 32, L"%lc(%ls)", static_cast<wint_t>(L'X' + view.iFirst), wszAxis);
        else
            std::swprintf(text, 32, L"X%d(%ls)", view.iFirst + 1, wszAxis);
        return text;
    }
    default:
        return L"Undefined";
    }
}

// Callers hold m_mutex, as this walks m_views. Entries are added in the order of m_views, so a
// selected index finds its view.
void C2DGraphViewer::FillViewList()
{
    SendMessage(m_hViewList, CB_RESETCONTENT, 0, 0);
    for (const SView& view : m_views) {
        const std::wstring text = ViewText(view, m_descriptor.iValuesPerSample);
        SendMessage(m_hViewList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    // CB_SETCURSEL sends no CBN_SELCHANGE, so this does not change m_currentView; BuildViewList
    // resets that itself.
    SendMessage(m_hViewList, CB_SETCURSEL, 0, 0);
}

std::vector<C2DGraphViewer::SSample> C2DGraphViewer::GetSamples()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Returns a copy, which the caller can read without the lock while packets keep arriving.
    return std::vector<SSample>(m_samples.begin(), m_samples.end());
}

std::vector<C2DGraphViewer::SView> C2DGraphViewer::GetViewList()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_views;
}

C2DGraphViewer::SView C2DGraphViewer::GetCurrentView()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_currentView;
}

void C2DGraphViewer::ComputeSpectrum(int iValueIndex, CSpectrum& output)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Allocated once for a forward transform and reused by later calls; the destructor frees it.
    if (m_pSpectrumConfig == nullptr)
        m_pSpectrumConfig = kiss_fft_alloc(kSpectrumPoints, 0, nullptr, nullptr);
    std::array<kiss_fft_cpx, kSpectrumPoints> input{};
    std::array<kiss_fft_cpx, kSpectrumPoints> result{};
    const size_t n = std::min<size_t>(m_samples.size(), kSpectrumPoints);
    // With 100 samples the input starts at sample 68. With 10 they fill the first 10 inputs, and
    // the other 22 stay zero.
    const size_t first = m_samples.size() - n;
    // The index comes from the caller; the clamp keeps the read inside the values array.
    const int iIndex = std::clamp(iValueIndex, 0, kMaxValues - 1);
    for (size_t k = 0; k < n; ++k)
        input[k].r = static_cast<float>(m_samples[first + k].values[iIndex]);
    // If the configuration could not be allocated, the output is all zeros.
    if (m_pSpectrumConfig != nullptr)
        kiss_fft(m_pSpectrumConfig, input.data(), result.data());
    for (int i = 0; i < kSpectrumPoints; ++i)
        output[i] = std::complex<float>(result[i].r, result[i].i);
}

bool C2DGraphViewer::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_CREATE: {
        const HWND hWnd = GetHandle();
        const auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            m_client = RECT{0, 0, pCreate->cx, pCreate->cy};
        }
        m_hViewList = CreateWindowEx(0, WC_COMBOBOX, L"", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 0, 0, 50, 80, hWnd,
                                     kViewListID, nullptr);
        m_hMaxLabel =
            CreateWindowEx(0, WC_STATIC, L"Max:", WS_CHILD | WS_VISIBLE | SS_RIGHT, 0, 0, 40, 20, hWnd, kMaxLabelID, nullptr);
        m_hScaleBox = CreateWindowEx(0, WC_EDIT, L"", WS_CHILD | WS_VISIBLE, 0, 0, 70, 20, hWnd, kScaleBoxID, nullptr);
        {
            // FillViewList reads m_views and m_descriptor, which other threads may be changing.
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            FillViewList();
        }
        // The controls at their places before the first WM_SIZE.
        OnSize();
        return true;
    }
    case WM_DESTROY:
        // The handles are cleared as well as destroyed, because BuildViewList and ScaleFromBox
        // test them for null to learn whether the controls exist.
        for (HWND* phControl : {&m_hViewList, &m_hMaxLabel, &m_hScaleBox}) {
            if (*phControl != nullptr)
                DestroyWindow(*phControl);
            *phControl = nullptr;
        }
        return true;
    case WM_SIZE:
        OnSize();
        return true;
    case WM_COMMAND:
        if (LOWORD(wParam) == kViewListID && HIWORD(wParam) == CBN_SELCHANGE) {
            const auto iSelected = static_cast<int>(SendMessage(m_hViewList, CB_GETCURSEL, 0, 0));
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            // CB_GETCURSEL gives -1 when nothing is selected; the view then stays as it was.
            if (iSelected >= 0 && iSelected < static_cast<int>(m_views.size()))
                m_currentView = m_views[iSelected];
            InvalidateRect(GetHandle(), nullptr, true);
            return true;
        }
        return false;
    default:
        return CVisualPlayerWindow::HandleMessage(uMsg, wParam, lParam, lResult);
    }
}

void C2DGraphViewer::OnSize()
{
    const HWND hWnd = GetHandle();
    RECT client;
    GetClientRect(hWnd, &client);
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // The drawing code takes its size from m_client instead of asking the window, so a resize
        // has to store it before the repaint.
        m_client = client;
    }
    InvalidateRect(hWnd, nullptr, true);
    // The controls keep their distance from the right edge. At a width of 400 the list starts at
    // 330 and the scale box at 310, and both end at 380.
    const int R = client.right;
    SetWindowPos(m_hViewList, nullptr, R - 70, 20, 50, 80, SWP_NOZORDER | SWP_SHOWWINDOW);
    SetWindowPos(m_hMaxLabel, nullptr, R - 140, 60, 40, 20, SWP_NOZORDER | SWP_SHOWWINDOW);
    SetWindowPos(m_hScaleBox, nullptr, R - 90, 60, 70, 20, SWP_NOZORDER | SWP_SHOWWINDOW);
}

std::wstring C2DGraphViewer::ValueName(int iIndex) const
{
    if (m_descriptor.iValuesPerSample < 4)
        return std::wstring(1, static_cast<wchar_t>(L'x' + iIndex));
    // One digit is enough, since the views only hold indexes below kMaxValues: x1 to x5.
    return std::wstring(L"x") + static_cast<wchar_t>(L'1' + iIndex);
}

int C2DGraphViewer::ValueY(double v, double M) const
{
    // The top 50 pixels are kept for the text lines, and M to -M is spread over the rest. In a
    // client area from 0 to 250, M lands on 50, 0 on 150 and -M on 250. M must be above 0, which
    // the callers check first.
    const int H = m_client.bottom - m_client.top - 50;
    return static_cast<int>(H * (M - v) / (2 * M)) + m_client.top + 50;
}

bool C2DGraphViewer::ScaleFromBox(double& dHalfRange)
{
    if (m_hScaleBox == nullptr)
        return false;
    const std::wstring text = GetWindowText(m_hScaleBox);
    // wcstod reads the leading number and gives 0 when there is none, so "abc" falls back to the
    // data's own range, as does an empty box. "-4" gives a half-range of 4. On false dHalfRange is
    // left untouched.
    const double v = text.empty() ? 0 : std::wcstod(text.c_str(), nullptr);
    if (v == 0 || !std::isfinite(v))
        return false;
    dHalfRange = std::fabs(v);
    return true;
}

void C2DGraphViewer::DrawLabel(HDC hDC, int x, int y, const std::wstring& text)
{
    // The red stays set in the device context; OnPaint sets green again before its own text.
    SetTextColor(hDC, graph_viewer::kRed);
    TextOut(hDC, x, y, text.c_str(), static_cast<int>(text.size()));
}

void C2DGraphViewer::DrawAxis(HDC hDC, int y0)
{
    const int L = m_client.left, R = m_client.right;
    graph_viewer::CSelectedPen pen(hDC, graph_viewer::kWhite);
    MoveToEx(hDC, L + 10, y0, nullptr);
    LineTo(hDC, R - 10, y0);
    MoveToEx(hDC, R - 10, y0, nullptr);
    LineTo(hDC, R - 15, y0 - 5);
    MoveToEx(hDC, R - 10, y0, nullptr);
    LineTo(hDC, R - 15, y0 + 5);
}

void C2DGraphViewer::OnPaint(HDC hDC)
{
    // Held for the whole paint, so that the values, the average and the plot come from the same
    // set of samples.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int L = m_client.left, T = m_client.top, B = m_client.bottom;
    FillRect(hDC, &m_client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SetTextColor(hDC, graph_viewer::kGreen);
    SetBkColor(hDC, RGB(0, 0, 0));
    SetBkMode(hDC, OPAQUE);
    SetTextAlign(hDC, TA_LEFT | TA_TOP);
    const int iKept = KeptValues();
    if (!m_samples.empty()) {
        std::wstring line;
        wchar_t piece[64];
        for (int i = 1; i <= iKept; ++i) {
            if (m_descriptor.iValuesPerSample > 3)
                std::swprintf(piece, 64, L"x%d=%g ", i, m_samples.back().values[i - 1]);
            else
                std::swprintf(piece, 64, L"%lc=%g ", static_cast<wint_t>(L'x' + i - 1), m_samples.back().values[i - 1]);
            // A piece that would bring the line to 100 characters or more is left out whole, not
            // cut.
            if (line.size() + std::wcslen(piece) < 100)
                line += piece;
        }
        TextOut(hDC, L + 20, T + 10, line.c_str(), static_cast<int>(line.size()));
    }
    double dEnergy = 0;
    // A sample's energy is the length of its vector of kept values: (3, 4) counts as 5, and
    // together with a sample (0, 0) the average is 2.5.
    for (const SSample& sample : m_samples) {
        double dSquares = 0;
        for (int i = 0; i < iKept; ++i)
            dSquares += sample.values[i] * sample.values[i];
        dEnergy += std::sqrt(dSquares);
    }
    // Before the first sample the mean over nothing reads 0.
    const double dAverage = m_samples.empty() ? 0 : dEnergy / static_cast<double>(m_samples.size());
    wchar_t energy[96];
    std::swprintf(energy, 96, L"Points=%d AvgEnergy=%g", static_cast<int>(m_samples.size()), dAverage);
    TextOut(hDC, L + 20, T + 30, energy, static_cast<int>(std::wcslen(energy)));

    // The middle of the area below the 50 pixels of text, the same height ValueY gives for 0.
    const int y0 = (T + B + 50) / 2;
    switch (m_currentView.iMode) {
    case ModeTime:
        DrawTimePlot(hDC, y0);
        break;
    case ModeXY:
        DrawXYPlot(hDC, y0);
        break;
    case ModeSpectrum:
        DrawSpectrum(hDC, y0);
        break;
    default:
        break;
    }
}

void C2DGraphViewer::DrawTimePlot(HDC hDC, int y0)
{
    const int L = m_client.left, R = m_client.right;
    const int W = R - L - 20;
    const int iIndex = m_currentView.iFirst;
    DrawAxis(hDC, y0);
    DrawLabel(hDC, R - 20, y0 - 20, L"t");
    if (m_samples.empty())
        return;
    double M = 0;
    // A usable number in the scale box wins over the data's range.
    if (!ScaleFromBox(M)) {
        std::vector<double> values;
        for (const SSample& sample : m_samples)
            values.push_back(sample.values[iIndex]);
        M = graph_viewer::HalfRangeOf(values);
    }
    const int64_t t0 = m_samples.front().llTime;
    const int64_t span = m_samples.back().llTime - t0;
    // M is 0 when all values are 0, and the span is 0 for a single sample or equal times; both are
    // divisors below.
    if (M <= 0 || span <= 0)
        return;
    std::vector<POINT> points;
    // The product is 64-bit, as microseconds times pixels can pass 32 bits. With L 0, W 380 and a
    // span of 1000000, a sample 500000 after the first lands at x 200.
    for (const SSample& sample : m_samples)
        points.push_back(POINT{static_cast<int32_t>((sample.llTime - t0) * W / span + L + 10),
                               ValueY(sample.values[iIndex], M)});
    graph_viewer::CSelectedPen pen(hDC, graph_viewer::kYellow);
    Polyline(hDC, points.data(), static_cast<int>(points.size()));
}

void C2DGraphViewer::DrawXYPlot(HDC hDC, int y0)
{
    const int L = m_client.left, R = m_client.right, B = m_client.bottom;
    const int W = R - L - 20;
    const int xc = (L + R) / 2;
    const int iX = m_currentView.iFirst, iY = m_currentView.iSecond;
    DrawAxis(hDC, y0);
    {
        graph_viewer::CSelectedPen pen(hDC, graph_viewer::kWhite);
        MoveToEx(hDC, xc, 50, nullptr);
        LineTo(hDC, xc, B);
        MoveToEx(hDC, xc, 50, nullptr);
        LineTo(hDC, xc - 5, 55);
        MoveToEx(hDC, xc, 50, nullptr);
        LineTo(hDC, xc + 5, 55);
    }
    DrawLabel(hDC, R - 20, y0 - 20, ValueName(iX));
    DrawLabel(hDC, xc + 10, 50, ValueName(iY));
    if (m_samples.empty())
        return;
    double Mx = 0, My = 0;
    // A number in the box scales both axes alike; without one each axis gets its own range, so the
    // two may have different units per pixel.
    if (ScaleFromBox(Mx)) {
        My = Mx;
    } else {
        std::vector<double> xs, ys;
        for (const SSample& sample : m_samples) {
            xs.push_back(sample.values[iX]);
            ys.push_back(sample.values[iY]);
        }
        Mx = graph_viewer::HalfRangeOf(xs);
        My = graph_viewer::HalfRangeOf(ys);
    }
    if (Mx <= 0 || My <= 0)
        return;
    std::vector<POINT> points;
    // Zero lies in the middle of the width. With L 0, W 380 and Mx 2, a value of 1 gives 3 * 380 /
    // 4 = 285, plus 10 for the margin, so x is 295.
    for (const SSample& sample : m_samples)
        points.push_back(POINT{static_cast<int32_t>((Mx + sample.values[iX]) * W / (2 * Mx)) + L + 10,
                               ValueY(sample.values[iY], My)});
    graph_viewer::CSelectedPen pen(hDC, graph_viewer::kYellow);
    Polyline(hDC, points.data(), static_cast<int>(points.size()));
}

void C2DGraphViewer::DrawSpectrum(HDC hDC, int y0)
{
    const int L = m_client.left, T = m_client.top, R = m_client.right, B = m_client.bottom;
    const int W = R - L - 20;
    const int H = B - T - 50;
    DrawAxis(hDC, y0);
    DrawLabel(hDC, R - 20, y0 - 20, L"w");
    CSpectrum spectrum;
    ComputeSpectrum(m_currentView.iFirst, spectrum);
    double M = 0;
    if (!ScaleFromBox(M)) {
        // Only the real parts are scaled and drawn; the imaginary parts are not used here.
        std::array<double, kSpectrumPoints> reals{};
        for (int i = 0; i < kSpectrumPoints; ++i)
            reals[i] = spectrum[i].real();
        M = graph_viewer::HalfRangeOf(reals);
    }
    if (M <= 0)
        return;
    graph_viewer::CSelectedPen pen(hDC, graph_viewer::kYellow);
    // The line starts on the axis at the left margin, so the first LineTo draws a vertical stroke
    // up or down to point 0.
    MoveToEx(hDC, L + 10, H / 2 + T + 50, nullptr);
    // 32 points have 31 gaps between them; dividing by 31 puts the last point exactly on the right
    // margin, R - 10.
    for (int i = 0; i < kSpectrumPoints; ++i)
        LineTo(hDC, i * W / (kSpectrumPoints - 1) + L + 10, ValueY(spectrum[i].real(), M));
}
