// One paint of the historic activity window with 10,000 events and 1,000
// recordings, beside a plain cairo loop that draws the same lines,
// rectangles and texts on the window's own surface, in one run; the ratio
// of the two times is printed (above 1: the window takes longer).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "console/history/HistoricActivityWindow.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/history/EventsHistory.h"
#include "testing/TestUserMonitor.h"

namespace {

// With three lists of recordings below and this many events, both paints handle 10,000 event
// labels and 1,000 bars.
constexpr int kEvents = 10000;
constexpr int kRecordings = 1000;
constexpr int32_t kDevice = 42;

// Gives any device two video channels and one audio channel, which matches the three rows
// CairoPaint draws and the row numbers 0 to 2 in SBar.
class CBenchUserMonitor final : public CTestUserMonitor {
public:
    bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus& status) override
    {
        status.VideoChannels.resize(2);
        status.AudioChannels.resize(1);
        return true;
    }
};

// One recording as CairoPaint draws it. Rows 0 and 1 are the video channels and row 2 is the audio
// channel; iLane is the index of the list the recording went into.
struct SBar {
    int iRow;
    int iLane;
    int iStart;  // seconds of day
    int iEnd;
};

// Expects a second of the day from 0 to 86399; 3661 gives "2024/05/17 01:01:01". The date must
// match the day set on the window.
std::wstring TimeText(int iSeconds)
{
    wchar_t buffer[32];
    swprintf(buffer, 32, L"2024/05/17 %02d:%02d:%02d", iSeconds / 3600, iSeconds / 60 % 60, iSeconds % 60);
    return buffer;
}

// The day's data, the window shown at 1000 by 700 on the headless backend.
struct SScene {
    // The order matters: the backend starts before the window is created, the log file is complete
    // before ReloadAll, and the combo box is looked up only once the window exists.
    SScene()
    {
        UiStartBackend(true);
        // The process ID keeps the folders of two runs at the same time apart, as the destructor
        // removes the whole folder.
        folder = std::filesystem::temp_directory_path() / ("activity-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder / "2024" / "05 May");
        // The fixed seed gives the same events and recordings in each run, so the times of two
        // runs can be compared.
        std::mt19937 random(17);
        std::string log;
        for (int i = 0; i < kEvents; ++i) {
            SEventHistoryEntry entry;
            entry.Event.m_eType = CaptureDeviceEventVisualMotionDetected;
            entry.Event.m_iDeviceID = kDevice;
            SDateTime local{};
            local.year = 2024;
            local.month = 5;
            local.day = 17;
            // Any second from 0 to 86399. The events go into the log in random order, not sorted
            // by time.
            local.SetTimeOfDay(static_cast<int>(random() % 86400));
            LocalDateTimeToFileTime(entry.Time, local);
            std::string line;
            CEventsHistory::FormatLogLine(entry, line);
            log += line;
            // Kept so that CairoPaint places its event lines at the same seconds as the entries in
            // the log.
            eventSeconds.push_back(local.GetSecondsOfDay());
        }
        // The temporary stream closes at the end of this statement, so the text is on file before
        // ReloadAll.
        std::ofstream(folder / "2024" / "05 May" / "EventsLog_2024_05_17.txt", std::ios::binary) << log;

        window.SetUserMonitor(&monitor);
        window.SetEventsLogFolder(folder.wstring());
        window.SetDate(2024, 5, 17);
        hWnd = window.Create(nullptr);
        window.AddDevice(kDevice);
        window.ReloadAll();
        const HWND hCombo = GetDlgItem(hWnd, CHistoricActivityWindow::kDevicesComboID);
        // As in Win32, setting the selection from code sends no CBN_SELCHANGE, so the notification
        // is sent by hand on the next line.
        SendMessage(hCombo, CB_SETCURSEL, 0, 0);
        SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(CHistoricActivityWindow::kDevicesComboID, CBN_SELCHANGE),
                    reinterpret_cast<LPARAM>(hCombo));
        std::vector<SMediaFileEntry> lists[3];
        for (int i = 0; i < kRecordings; ++i) {
            SMediaFileEntry entry;
            entry.m_iDeviceID = kDevice;
            // Row 0 or 1 becomes that video channel and row 2 becomes audio channel 0; the other
            // channel field keeps its default.
            const int iRow = static_cast<int>(random() % 3);
            (iRow < 2 ? entry.m_iVideoChannel : entry.m_iAudioChannel) = iRow < 2 ? iRow : 0;
            const int iStart = static_cast<int>(random() % 80000);
            // A start of 79999 with the longest length, 6059 seconds, would end at 86058. The end
            // is therefore cut to 86399 both in the entry and in the bar.
            const int iEnd = iStart + 60 + static_cast<int>(random() % 6000);
            entry.m_startingTime = TimeText(iStart);
            entry.m_endingTime = TimeText(std::min(iEnd, 86399));
            const int iLane = i % 3;
            lists[iLane].push_back(entry);
            bars.push_back({iRow, iLane, iStart, std::min(iEnd, 86399)});
        }
        window.SetRecordingsList(0, 3, window.GetDayFolder(), lists[0]);
        // Server 5 is added before a list is set for it.
        window.AddServer(5);
        window.SetRecordingsList(5, 2, window.GetDayFolder(), lists[1]);
        window.SetRecordingsList(kDevice, 1, window.GetDayFolder(), lists[2]);
        ShowWindow(hWnd, SW_SHOW);
        MoveWindow(hWnd, 0, 0, 1000, 700, false);
        // The first paint happens here, outside the timed loop, so one-time work of a first paint
        // is not measured.
        Paint();
    }
    // The window is destroyed while the members it uses are still alive, since they go only after
    // this body.
    ~SScene()
    {
        DestroyWindow(hWnd);
        std::filesystem::remove_all(folder);
    }
    // InvalidateRect only marks the window; the drawing happens when the loop dispatches the paint
    // message. The loop runs until no message for this window is left, so the paint is finished on
    // return.
    void Paint()
    {
        InvalidateRect(hWnd, nullptr, false);
        MSG msg;
        while (PeekMessage(&msg, hWnd, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
    }

    std::filesystem::path folder;
    // Declared before the window, so it is destroyed after it and the pointer given to
    // SetUserMonitor stays valid.
    CBenchUserMonitor monitor;
    CHistoricActivityWindow window;
    HWND hWnd = nullptr;
    std::vector<int> eventSeconds;
    std::vector<SBar> bars;
};

// The lowest byte is red and the third is blue, as in a Win32 COLORREF: 0x0088FF is red 255, green
// 136, blue 0, an orange.
void SetColour(cairo_t* pCairo, uint32_t rgb)
{
    cairo_set_source_rgb(pCairo, (rgb & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb >> 16 & 0xFF) / 255.0);
}

// The right and bottom edges are exclusive. The half-pixel shift centres the one-pixel outline on
// whole pixels: from 10 to 25 it runs from 10.5 to 24.5 and covers pixels 10 to 24.
void Box(cairo_t* pCairo, int l, int t, int r, int b, uint32_t fill, uint32_t line)
{
    SetColour(pCairo, fill);
    cairo_rectangle(pCairo, l, t, r - l, b - t);
    cairo_fill(pCairo);
    SetColour(pCairo, line);
    cairo_rectangle(pCairo, l + 0.5, t + 0.5, r - l - 1, b - t - 1);
    cairo_stroke(pCairo);
}

void Text(cairo_t* pCairo, double x, double y, const char* szText, uint32_t colour)
{
    SetColour(pCairo, colour);
    // Cairo places text by its baseline, while y is the top of the line; 11 is the font size.
    cairo_move_to(pCairo, x, y + 11);
    cairo_show_text(pCairo, szText);
}

// The same shapes as the window's paint, straight on its surface.
void CairoPaint(SScene& scene)
{
    const HDC hDC = GetDC(scene.hWnd);
    SSurfacePixels pixels;
    GetSurfacePixels(hDC, &pixels);
    // The cairo surface draws into the window's own pixels and does not own them, so it must be
    // gone before ReleaseDC.
    cairo_surface_t* pSurface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels.pPixels), CAIRO_FORMAT_ARGB32, pixels.width, pixels.height,
        pixels.stride);
    cairo_t* pCairo = cairo_create(pSurface);
    cairo_set_antialias(pCairo, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(pCairo, 1);
    cairo_select_font_face(pCairo, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(pCairo, 11);
    SetColour(pCairo, 0);
    cairo_paint(pCairo);
    const RECT axis = scene.window.GetAxisRect();
    const int iTop = scene.window.GetRowsTop();
    // The four labels are drawn over one another; only the cost of drawing them counts here.
    for (const char* szLabel : {"Device:", "Resolution:", "Events:", "Recorder:"})
        Text(pCairo, 320, 290, szLabel, 0x00FFFF);
    Box(pCairo, axis.left, axis.top, axis.right, axis.bottom, 0xFF0000, 0);
    const int iWidth = axis.right - axis.left;
    for (int k = 0; k <= 6; ++k) {
        // The division drops the remainder, so the last mark can stand up to 5 pixels left of the
        // axis end.
        const int x = axis.left + k * (iWidth / 6);
        Box(pCairo, x, iTop, x + 3, axis.bottom + 3, 0x00FF00, 0);
        char label[8];
        std::snprintf(label, sizeof(label), "%02d:00", k * 4);
        Text(pCairo, x - 15, axis.bottom + 8, label, 0xFFFF00);
    }
    SetColour(pCairo, 0xFFFFFF);
    for (int i = 0; i < 3; ++i) {
        cairo_move_to(pCairo, axis.left, iTop + 21 * i + 0.5);
        cairo_line_to(pCairo, axis.right, iTop + 21 * i + 0.5);
        cairo_stroke(pCairo);
        Text(pCairo, 5, iTop + 21 * i + 3, "Camera 1", 0xFFFF00);
    }
    for (int i = 0; i < 3; ++i) {
        Box(pCairo, 10, iTop - 150 + 20 * i, 25, iTop - 135 + 20 * i, 0x8800FF, 0xFFFFFF);
        Text(pCairo, 35, iTop - 150 + 20 * i, "Monitor Recordings", 0xFFFFFF);
    }
    // Pixels per second: an axis 864 pixels wide gives 0.01, so 3600 seconds span 36 pixels.
    const double dScale = iWidth / 86400.0;
    for (const SBar& bar : scene.bars) {
        // A row is 21 pixels high and holds three lanes of 7: row 1, lane 2 starts 35 pixels below
        // iTop.
        const int y = iTop + 21 * bar.iRow + 7 * bar.iLane;
        Box(pCairo, axis.left + static_cast<int>(bar.iStart * dScale), y,
            axis.left + static_cast<int>(bar.iEnd * dScale), y + 7, 0x0088FF, 0xFFFFFF);
    }
    // Successive labels step through four heights, 10, 30, 50 and 70 pixels above the rows, and
    // then start again.
    int iLevel = 0;
    for (const int iSeconds : scene.eventSeconds) {
        const double x = axis.left + static_cast<int>(iSeconds * dScale) + 0.5;
        const int y0 = iTop - 20 * iLevel - 10;
        SetColour(pCairo, 0x0000FF);
        cairo_move_to(pCairo, x, y0);
        cairo_line_to(pCairo, x, axis.top);
        cairo_stroke(pCairo);
        const char* szLabel = "Visual Motion Detected";
        cairo_text_extents_t extents;
        cairo_text_extents(pCairo, szLabel, &extents);
        // A black box as wide as the text clears what lies under the label, so later labels cover
        // earlier ones.
        SetColour(pCairo, 0);
        cairo_rectangle(pCairo, x - extents.width / 2, y0 - 15, extents.width, 13);
        cairo_fill(pCairo);
        Text(pCairo, x - extents.width / 2, y0 - 15, szLabel, 0x00FFFF);
        iLevel = (iLevel + 1) % 4;
    }
    // The context goes before its surface, and the flush completes the drawing before the pixels
    // are given back.
    cairo_destroy(pCairo);
    cairo_surface_flush(pSurface);
    cairo_surface_destroy(pSurface);
    ReleaseDC(scene.hWnd, hDC);
}

// The scene is built once, outside the timed loop. Both paints run in the same iteration, so a
// change in machine load meets both; the library's own time covers their sum, and the counters
// split it.
void BM_ActivityPaintBesideCairo(benchmark::State& state)
{
    SScene scene;
    double dWindow = 0, dCairo = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        scene.Paint();
        const auto t1 = std::chrono::steady_clock::now();
        CairoPaint(scene);
        const auto t2 = std::chrono::steady_clock::now();
        dWindow += std::chrono::duration<double, std::milli>(t1 - t0).count();
        dCairo += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["window_ms"] = dWindow / n;
    state.counters["cairo_ms"] = dCairo / n;
    state.counters["ratio"] = dCairo > 0 ? dWindow / dCairo : 0;
}

BENCHMARK(BM_ActivityPaintBesideCairo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
