// The graph viewer: samples taken from data packets, the list of views,
// and the plots probed on the window's surface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <future>
#include <thread>

#include "console/live/C2DGraphViewer.h"
#include "console/live/tests/PlotTestSupport.h"
#include "core/io/MediaPacket.h"
#include "platform/ui/DialogTypes.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace graph_viewer_test {

using plot_probes::At;

// The value types the tests pass are 1 for 16-bit signed, 2 for 24-bit little-endian, 3 for 24-bit
// big-endian and 4 for 32-bit float; 5 stands for one the viewer doesn't know.
SDiagnosticStreamDescriptor Stream(int iValueType, int iValuesPerSample, int iSamplesPerSecond)
{
    SDiagnosticStreamDescriptor descriptor;
    descriptor.iDisplayKind = 4;
    descriptor.iValueType = iValueType;
    descriptor.iValuesPerSample = iValuesPerSample;
    descriptor.iSamplesPerSecond = iSamplesPerSecond;
    descriptor.bAvailable = true;
    return descriptor;
}

// Little-endian 16-bit values.
std::vector<uint8_t> Int16s(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (const int v : values) {
        // Low byte first, negatives in two's complement: -5 becomes FB FF. Bits above the
        // sixteenth are lost, so values must lie from -32768 to 32767.
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return bytes;
}

// The packet only points into bytes, so the vector must outlive its use. A temporary in the same
// call expression as AddSamples lives just long enough; a packet kept in a variable needs a named
// vector.
SMediaPacket Packet(uint64_t qwTime, const std::vector<uint8_t>& bytes)
{
    SMediaPacket packet;
    packet.iMediaType = 10;
    packet.qwTimestamp = qwTime;
    packet.pPayload = bytes.data();
    packet.iPayloadLength = static_cast<int>(bytes.size());
    return packet;
}

class GraphViewerTest : public ::testing::Test {
protected:
    // The probes work out their pixels from this size: the plots fill the rows from 50 down to 300
    // and the columns from 10 to 390, a margin of 10 on each side.
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 300;

    // Runs after tests that never called Show too, so Destroy has to cope with a viewer that has
    // no window.
    void TearDown() override { m_viewer.Destroy(); }

    // Sets the descriptor before building the list, since the views offered depend on the number
    // of values per sample. It pumps before returning, so the first paint is done and its messages
    // don't mix with the test's own. EXPECT is used because ASSERT can't return from a function
    // with a result.
    HWND Show(const SDiagnosticStreamDescriptor& descriptor)
    {
        m_viewer.SetStreamDescriptor(descriptor);
        m_viewer.BuildViewList();
        const HWND hWnd = m_viewer.Create(m_frame.GetMainWindow(), RECT{0, 0, kWidth, kHeight}, WS_CHILD | WS_VISIBLE);
        EXPECT_NE(hWnd, nullptr);
        InvalidateRect(hWnd, nullptr, true);
        plot_probes::Pump(hWnd);
        return hWnd;
    }
    void Choose(HWND hWnd, const std::wstring& view)
    {
        const HWND hList = GetDlgItem(hWnd, C2DGraphViewer::kViewListID);
        const auto count = static_cast<int>(SendMessage(hList, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i)
            if (ListText(hList, i) == view) {
                SendMessage(hList, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                // CB_SETCURSEL changes the selection without notifying the parent, so the
                // CBN_SELCHANGE a user's choice would cause is sent by hand.
                SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(C2DGraphViewer::kViewListID, CBN_SELCHANGE),
                            reinterpret_cast<LPARAM>(hList));
                plot_probes::Pump(hWnd);
                return;
            }
        ADD_FAILURE() << "no view " << std::string(view.begin(), view.end());
    }
    void SetScale(HWND hWnd, const wchar_t* wszText)
    {
        SetWindowText(GetDlgItem(hWnd, C2DGraphViewer::kScaleBoxID), wszText);
        InvalidateRect(hWnd, nullptr, true);
        plot_probes::Pump(hWnd);
    }
    static std::wstring ListText(HWND hList, int i)
    {
        // CB_GETLBTEXT is given no buffer size, so a view's text must fit in 63 characters and the
        // terminator.
        wchar_t text[64] = {};
        SendMessage(hList, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        return text;
    }
    // A value's row: +M on the plot's top (50), -M on its bottom.
    static int RowOf(double v, double M) { return static_cast<int>((kHeight - 50) * (M - v) / (2 * M)) + 50; }

    // Declared before the viewer, so it is destroyed after it: the main window is the parent of
    // the viewer's window.
    CTestUserMonitor m_frame;
    C2DGraphViewer m_viewer;
};

// Expected results need one entry in times and one inner list in values for each sample. Only the
// values listed are compared, so a case may leave some out.
struct SAddCase {
    const char* szName;
    int iValueType;
    int iValuesPerSample;
    int iSamplesPerSecond;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> times;  // of the samples, from a packet at 5,000,000
    std::vector<std::vector<double>> values;
};

TEST_F(GraphViewerTest, AddSamplesDecodesEachSampleOfAPacketAtItsSpacing)
{
    // Both numbers have exact binary forms, so widening them to double loses nothing and they can
    // be compared with 1.5 and -0.25 directly.
    float fHalf = 1.5f, fNegative = -0.25f;
    std::vector<uint8_t> floats(8);
    std::memcpy(floats.data(), &fHalf, 4);
    std::memcpy(floats.data() + 4, &fNegative, 4);
    // Times are in microseconds: at ten per second the step is 1000000 / 10 = 100000. In the first
    // case a sample takes 3 * 3 = 9 of the 10 bytes. The 24-bit cases check the sign: 00 00 80
    // little-endian is 0x800000, which is -8388608, and FF FF FE big-endian is -2.
    const std::vector<SAddCase> cases = {
        {"three 24-bit values in 10 bytes: one sample, a byte left over", 2, 3, 100,
         {1, 0, 0, 2, 0, 0, 0xFF, 0xFF, 0xFF, 9}, {5000000}, {{1, 2, -1}}},
        {"no sample rate: every sample at the packet's time", 1, 1, 0, Int16s({4, 5}), {5000000, 5000000}, {{4}, {5}}},
        {"ten per second: 100 ms apart", 1, 1, 10, Int16s({4, 5, 6}), {5000000, 5100000, 5200000}, {{4}, {5}, {6}}},
        {"seven values keep five", 1, 7, 0, Int16s({1, 2, 3, 4, 5, 6, 7}), {5000000}, {{1, 2, 3, 4, 5}}},
        {"16-bit signed", 1, 2, 0, Int16s({-32768, 32767}), {5000000}, {{-32768, 32767}}},
        {"24-bit little-endian signed", 2, 2, 0, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, {5000000}, {{-8388608, 8388607}}},
        {"24-bit big-endian signed", 3, 2, 0, {0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFE}, {5000000}, {{-8388608, -2}}},
        {"32-bit float", 4, 2, 0, floats, {5000000}, {{1.5, -0.25}}},
        {"an unknown type adds nothing", 5, 1, 0, Int16s({1, 2}), {}, {}},
    };
    for (const SAddCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A new viewer for each case, as samples add up from packet to packet. It gets no window:
        // decoding doesn't need one.
        C2DGraphViewer viewer;
        viewer.SetStreamDescriptor(Stream(c.iValueType, c.iValuesPerSample, c.iSamplesPerSecond));
        viewer.AddSamples(Packet(5000000, c.bytes));
        const std::vector<C2DGraphViewer::SSample> samples = viewer.GetSamples();
        // Stops the test on a wrong count, because the loop below uses the same index for the
        // samples and for the expected lists.
        ASSERT_EQ(samples.size(), c.times.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].llTime, c.times[i]);
            for (size_t v = 0; v < c.values[i].size(); ++v)
                EXPECT_DOUBLE_EQ(samples[i].values[v], c.values[i][v]) << "value " << v;
        }
    }
}

TEST_F(GraphViewerTest, AnewPacketDropsTheSamplesMoreThanASecondOlderThanIt)
{
    m_viewer.SetStreamDescriptor(Stream(1, 1, 0));
    m_viewer.AddSamples(Packet(0, Int16s({1})));
    m_viewer.AddSamples(Packet(600000, Int16s({2})));
    // Moves the limit to 1500000 - 1000000 = 500000: the sample at 0 falls behind it, the one at
    // 600000 stays.
    m_viewer.AddSamples(Packet(1500000, Int16s({3})));
    const std::vector<C2DGraphViewer::SSample> samples = m_viewer.GetSamples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].llTime, 600000);
    EXPECT_EQ(samples[1].llTime, 1500000);
}

// A sample of no values never uses up the data; a negative count would
// read outside the packet. Such a stream adds nothing and asks for no
// repaint, but old samples still go.
TEST_F(GraphViewerTest, ValuesPerSampleBelowOneAddNothingAndReturnAtOnce)
{
    const HWND hWnd = Show(Stream(1, 1, 0));
    m_viewer.AddSamples(Packet(0, Int16s({1})));
    // Takes the repaint request of the valid packet off the queue, so that the count below sees
    // only what the bad streams ask for.
    plot_probes::Pump(hWnd);
    for (const int iValues : {0, -1}) {
        SCOPED_TRACE(iValues);
        m_viewer.SetStreamDescriptor(Stream(1, iValues, 0));
        std::vector<uint8_t> bytes(64, 0x11);
        // Its own limit: a loop that never ends fails here, not at ctest's.
        auto done = std::async(std::launch::async, [&] { m_viewer.AddSamples(Packet(2000000, bytes)); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "AddSamples does not return";
            // Leaving normally would hang: the destructor of a future from std::async waits for
            // its thread, which never ends here. _exit skips destructors and ends the whole test
            // program.
            _exit(1);
        }
        // In the first round this shows that the sample at 0, two seconds older than the packet,
        // was dropped; in both rounds, that the 64 bytes added nothing.
        EXPECT_TRUE(m_viewer.GetSamples().empty());  // the old one went
        EXPECT_EQ(plot_probes::CountOf(plot_probes::Pump(hWnd), WM_VISUAL_PLAYER_INVALIDATE), 0);
    }
}

TEST_F(GraphViewerTest, TheListOffersThePairsTheTimesAndTheSpectraOfTheKeptValues)
{
    const std::vector<std::wstring> three = {L"None", L"(x,y)", L"(x,z)", L"(y,z)", L"X(t)",
                                             L"Y(t)", L"Z(t)",  L"X(w)",  L"Y(w)",  L"Z(w)"};
    const std::vector<std::wstring> five = {
        L"None",    L"(x1,x2)", L"(x1,x3)", L"(x1,x4)", L"(x1,x5)", L"(x2,x3)", L"(x2,x4)", L"(x2,x5)",
        L"(x3,x4)", L"(x3,x5)", L"(x4,x5)", L"X1(t)",   L"X2(t)",   L"X3(t)",   L"X4(t)",   L"X5(t)",
        L"X1(w)",   L"X2(w)",   L"X3(w)",   L"X4(w)",   L"X5(w)"};
    // Three values give 1 + 3 pairs + 3 times + 3 spectra = 10 entries, five give 1 + 10 + 5 + 5 =
    // 21. Seven must give the list of five, as only five values of a sample are kept.
    for (const auto& [iValues, expected] : {std::pair{3, three}, std::pair{5, five}, std::pair{7, five}}) {
        SCOPED_TRACE(iValues);
        const HWND hWnd = Show(Stream(1, iValues, 0));
        const HWND hList = GetDlgItem(hWnd, C2DGraphViewer::kViewListID);
        std::vector<std::wstring> texts;
        for (int i = 0; i < static_cast<int>(SendMessage(hList, CB_GETCOUNT, 0, 0)); ++i)
            texts.push_back(ListText(hList, i));
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(SendMessage(hList, CB_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(C2DGraphViewer::ViewText(C2DGraphViewer::SView{9, 0, 0}, iValues), L"Undefined");
        // The same viewer is shown again in the next round, so its window must go first.
        m_viewer.Destroy();
    }
}

// Five samples of x, 100 ms apart: x = 10, 105, 200, 295, 390.
class GraphPlotTest : public GraphViewerTest {
protected:
    HWND ShowTimeSamples()
    {
        const HWND hWnd = Show(Stream(1, 3, 10));
        // The first values of the five samples are 0, 2, -1, 2, 1. Their times span 400000 over
        // 380 columns, so each step of 100000 is 95 columns: the second sample is at 10 + 95 =
        // 105.
        m_viewer.AddSamples(Packet(1000000, Int16s({0, 0, 0, 2, 1, 0, -1, 0, 0, 2, 0, 0, 1, 0, 0})));
        plot_probes::Pump(hWnd);
        return hWnd;
    }
};

TEST_F(GraphPlotTest, TheAxisRunsWhiteAtY0WithItsArrowHead)
{
    const HWND hWnd = ShowTimeSamples();
    Choose(hWnd, L"X(t)");
    // The middle of the rows 50 to 300, which is 175; RowOf gives the same row for 0 whatever the
    // scale.
    const int y0 = (0 + kHeight + 50) / 2;
    for (const int x : {12, 150, 388})
        EXPECT_EQ(At(hWnd, x, y0), plot_probes::kWhite) << x;
    EXPECT_EQ(At(hWnd, 388, y0 - 2), plot_probes::kWhite);
    EXPECT_EQ(At(hWnd, 388, y0 + 2), plot_probes::kWhite);
    EXPECT_EQ(At(hWnd, 395, y0), plot_probes::kBlack);
}

TEST_F(GraphPlotTest, TheTimePlotPassesItsPointsInTheScaleBoxsRangeOrTheDatas)
{
    const HWND hWnd = ShowTimeSamples();
    Choose(hWnd, L"X(t)");
    struct SScale {
        const wchar_t* wszText;
        double M;
    };
    // The data's values reach 2.
    for (const SScale scale : {SScale{L"-3", 3}, SScale{L"0", 2}, SScale{L"", 2}, SScale{L"4", 4}}) {
        // The sign of the box's number is ignored, and 0 or an empty box falls back to the data's
        // largest absolute value, 2.
        SCOPED_TRACE(std::string(scale.wszText, scale.wszText + std::wcslen(scale.wszText)));
        SetScale(hWnd, scale.wszText);
        const int xs[] = {105, 200, 295};
        const double vs[] = {2, -1, 2};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(At(hWnd, xs[i], RowOf(vs[i], scale.M)), plot_probes::kYellow) << xs[i];
        // Guards against a scale that isn't applied: -1 belongs in row 216 for a scale of 3 but in
        // row 237 for 2, so the row of a different scale must not be yellow.
        const double other = scale.M == 2 ? 3 : 2;
        EXPECT_NE(At(hWnd, 200, RowOf(-1, other)), plot_probes::kYellow);
    }
}

TEST_F(GraphPlotTest, OneSampleDrawsNoTimeCurve)
{
    const HWND hWnd = Show(Stream(1, 3, 10));
    m_viewer.AddSamples(Packet(1000000, Int16s({2, 1, 0})));
    Choose(hWnd, L"X(t)");
    // A single sample spans no time, so there is nothing to spread over the columns. The axis
    // check below proves that the view was painted at all, without which finding no yellow would
    // mean nothing.
    EXPECT_TRUE(plot_probes::PixelsOf(hWnd, plot_probes::kYellow).empty());
    EXPECT_EQ(At(hWnd, 150, (kHeight + 50) / 2), plot_probes::kWhite);  // the axis is there
}

TEST_F(GraphPlotTest, TheXYPlotDrawsItsSecondAxisAtTheMiddleAndItsPoints)
{
    const HWND hWnd = Show(Stream(1, 2, 0));
    // (x, y): (-4, 2), (2, -1), (0, 1): the halves of the ranges are 4 and 2.
    m_viewer.AddSamples(Packet(1000000, Int16s({-4, 2, 2, -1, 0, 1})));
    Choose(hWnd, L"(x,y)");
    const int xc = kWidth / 2;
    EXPECT_EQ(At(hWnd, xc, 80), plot_probes::kWhite);
    EXPECT_EQ(At(hWnd, xc, kHeight - 20), plot_probes::kWhite);
    EXPECT_EQ(At(hWnd, xc - 2, 52), plot_probes::kWhite);  // the arrow head
    EXPECT_EQ(At(hWnd, xc + 2, 52), plot_probes::kWhite);
    const int W = kWidth - 20;
    // x = -4 lands on column 0 + 10 and y = 2 on the top row, 50. The next point, (2, -1), lands
    // on column 6 * 380 / 8 + 10 = 295, row 237. The third has x = 0, on the vertical axis's own
    // column, and isn't probed.
    EXPECT_EQ(At(hWnd, static_cast<int>((4.0 - 4) * W / 8) + 10, RowOf(2, 2)), plot_probes::kYellow);
    EXPECT_EQ(At(hWnd, static_cast<int>((4.0 + 2) * W / 8) + 10, RowOf(-1, 2)), plot_probes::kYellow);
}

TEST_F(GraphViewerTest, ASpectrumMatchesANaiveTransformAndIsPlottedAtItsPoints)
{
    // 32 samples fill the transform. With 11, the naive sum stops early, which amounts to taking
    // the other 21 as zero, and the viewer has to agree.
    for (const int iSamples : {32, 11}) {
        SCOPED_TRACE(iSamples);
        C2DGraphViewer viewer;
        viewer.SetStreamDescriptor(Stream(1, 1, 1000));
        std::vector<int> values;
        std::vector<uint8_t> bytes;
        for (int k = 0; k < iSamples; ++k) {
            // Cut to whole numbers before use, so that the naive transform works on just what the
            // packet carries. The sum stays below 3000, well within 16 bits.
            values.push_back(static_cast<int>(1000 * std::sin(k * 0.7) + 300 * std::cos(k * 2.1) + 50 * k));
            const std::vector<uint8_t> one = Int16s({values.back()});
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        viewer.AddSamples(Packet(1000000, bytes));
        C2DGraphViewer::CSpectrum spectrum;
        viewer.ComputeSpectrum(0, spectrum);
        double dLargest = 0;
        std::vector<std::complex<double>> naive(32);
        for (int i = 0; i < 32; ++i) {
            for (int k = 0; k < iSamples; ++k)
                naive[i] += static_cast<double>(values[k]) * std::polar(1.0, -2 * M_PI * i * k / 32);
            dLargest = std::max(dLargest, std::abs(naive[i]));
        }
        for (int i = 0; i < 32; ++i) {
            // The tolerance follows the largest point of the spectrum, not each point's own size:
            // rounding errors come from the whole sum, and a point near zero would otherwise be
            // held to an impossible precision.
            EXPECT_NEAR(spectrum[i].real(), naive[i].real(), 1e-4 * dLargest) << i;
            EXPECT_NEAR(spectrum[i].imag(), naive[i].imag(), 1e-4 * dLargest) << i;
        }
    }

    const HWND hWnd = Show(Stream(1, 1, 1000));
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 32; ++k) {
        const std::vector<uint8_t> one = Int16s({static_cast<int>(800 * std::sin(k * 0.9) + 40 * k)});
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    m_viewer.AddSamples(Packet(1000000, bytes));
    Choose(hWnd, L"X(w)");
    C2DGraphViewer::CSpectrum spectrum;
    m_viewer.ComputeSpectrum(0, spectrum);
    // The plot shows real parts, scaled by the largest absolute one among all 32 points.
    double M = 0;
    for (const auto& c : spectrum)
        M = std::max(M, static_cast<double>(std::fabs(c.real())));
    const int W = kWidth - 20;
    // Point i sits at column i * 380 / 31 + 10, so 1 is at 22 and 30 at 377. The two end points,
    // at the plot's edges, are left out.
    for (int i = 1; i < 31; ++i)
        EXPECT_EQ(At(hWnd, i * W / 31 + 10, RowOf(spectrum[i].real(), M)), plot_probes::kYellow) << i;
}

TEST(Interop_tesseract, TheGraphShowsTheNewestValuesAndThePointsWithTheirEnergy)
{
    REQUIRE_TOOL("tesseract");
    CScratchFolder scratch;
    if (!plot_probes::StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    CTestUserMonitor frame;
    C2DGraphViewer viewer;
    viewer.SetStreamDescriptor(Stream(1, 3, 10));
    viewer.BuildViewList();
    const HWND hWnd = viewer.Create(frame.GetMainWindow(), RECT{0, 0, 400, 300}, WS_CHILD | WS_VISIBLE);
    ASSERT_NE(hWnd, nullptr);
    // The viewer's window is a child and can't be seen until its parent is shown.
    ShowWindow(frame.GetMainWindow(), SW_SHOW);
    // Energies 5 and 13: the average 9.
    viewer.AddSamples(Packet(1000000, Int16s({3, 4, 0, 12, 0, -5})));
    plot_probes::Pump(hWnd);
    SUiImage picture;
    ASSERT_TRUE(GrabPicture(hWnd, scratch.Native() + "/graph.png", &picture));
    plot_probes::KeepShot(scratch.Native() + "/graph.png", "graph.png");
    // The two text lines lie above the plot's top row, 50. The values are those of the newer
    // sample; the energy is a sample's length, sqrt(9 + 16) = 5 and sqrt(144 + 25) = 13, averaged
    // to 9.
    const std::string values = plot_probes::ReadText(picture, RECT{10, 6, 300, 26}, scratch.Native() + "/values.png");
    EXPECT_NE(values.find("x=12 y=0 z=-5"), std::string::npos) << values;
    const std::string points = plot_probes::ReadText(picture, RECT{10, 26, 300, 46}, scratch.Native() + "/points.png");
    EXPECT_NE(points.find("Points=2 AvgEnergy=9"), std::string::npos) << points;

    // The time plot of a second's wave, for a person to look at.
    std::vector<uint8_t> wave;
    for (int k = 0; k < 10; ++k) {
        const std::vector<uint8_t> one = Int16s({static_cast<int>(10 * std::sin(k * 0.8)), k, -k});
        wave.insert(wave.end(), one.begin(), one.end());
    }
    // Starts one step after the first packet's samples at 1000000 and 1100000, so the curve goes
    // on at the same 100 ms spacing.
    viewer.AddSamples(Packet(1200000, wave));
    const HWND hList = GetDlgItem(hWnd, C2DGraphViewer::kViewListID);
    // Entry 4 is X(t): with three values, None and the three pairs come first.
    SendMessage(hList, CB_SETCURSEL, 4, 0);
    SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(C2DGraphViewer::kViewListID, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hList));
    plot_probes::Pump(hWnd);
    ASSERT_TRUE(GrabPicture(hWnd, scratch.Native() + "/time.png", &picture));
    plot_probes::KeepShot(scratch.Native() + "/time.png", "graph-time.png");
    // Besides the grab itself, the selected mode is all that is checked for this second picture.
    EXPECT_EQ(viewer.GetCurrentView().iMode, C2DGraphViewer::ModeTime);
    viewer.Destroy();
}

} // namespace graph_viewer_test
