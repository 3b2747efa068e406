// The waveform view of the audio file player: the build on "build
// amplitudes array", painting, layout, scrolling, zoom, the mouse, seeking
// and the export of a section.
#include <algorithm>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "console/live/VisualAudioFilePlayerWindow.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "core/text/WaveHeader.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Surface.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/Window.h"

namespace visual_audio_wave {

// A column is read in pieces of at most this much: a column may span the
// whole file.
constexpr int64_t kColumnPiece = 65536;
constexpr int kExportPiece = 4096;

constexpr COLORREF kGreyColour = RGB(96, 96, 96);
constexpr COLORREF kTickColour = RGB(160, 80, 0);
constexpr COLORREF kLabelColour = RGB(0, 48, 0);
constexpr COLORREF kWhiteColour = RGB(255, 255, 255);
constexpr COLORREF kBlackColour = RGB(0, 0, 0);
constexpr COLORREF kCursorColour = RGB(255, 0, 0);
constexpr COLORREF kWaveColour = RGB(0, 0, 255);
constexpr COLORREF kSelectedWaveColour = RGB(255, 0, 255);
constexpr COLORREF kSelectedColour = RGB(255, 160, 255);

// Right and bottom edges are exclusive, so rectangles that merely touch, such as one ending at x
// 100 and one starting there, do not intersect.
bool Intersects(const RECT& a, const RECT& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Equal edges count as contained.
bool Contains(const RECT& outer, const RECT& inner)
{
    return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top && inner.bottom <= outer.bottom;
}

void FillColour(HDC hDC, int left, int top, int right, int bottom, COLORREF colour)
{
    // PaintWaveform relies on this: when a line reaches the top of the box, the part above it has
    // no height and must paint nothing.
    if (right <= left || bottom <= top)
        return;
    // The stock DC brush takes its colour from the device context, so no brush has to be created
    // or deleted per call.
    SetDCBrushColor(hDC, colour);
    const RECT rect{left, top, right, bottom};
    FillRect(hDC, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// The recording's start as seconds since 1970, and as seconds of its day;
// false when the text is not a date and time.
bool ParseStart(const std::wstring& text, int64_t& since1970, int& ofDay)
{
    SDateTime start;
    start.Clear();
    if (!ParseDateTimeText(text, start))
        return false;
    // Both results are written only on success; callers preset them and keep their own values when
    // the text does not parse.
    since1970 = start.ToSeconds();
    ofDay = start.GetSecondsOfDay();
    return true;
}

}  // namespace visual_audio_wave

using namespace visual_audio_wave;

// The margins of 100 on the left and 20 on the right are the 120 that AvailableWidth subtracts, so
// a client 920 wide leaves 800 pixels.
RECT CVisualAudioFilePlayerWindow::GraphArea() const
{
    return RECT{m_client.left + 100, m_client.top + 50, m_client.right - 20, m_client.bottom - 50};
}

// The box is two pixels wider than the columns, one for the frame on each side, so column j is
// painted at x = left + 101 + j. With 800 columns the box spans 100 to 902 (exclusive) and the
// columns 101 to 900. ColumnAt, the painting and InvalidateColumns all depend on this origin.
RECT CVisualAudioFilePlayerWindow::WaveBox() const
{
    // The frame's bottom row is B - 50.
    return RECT{m_client.left + 100, m_client.top + 70, m_client.left + 102 + m_iColumns, m_client.bottom - 49};
}

// Lies directly on top of the waveform box and shares its left and right edges, so ticks and
// columns line up.
RECT CVisualAudioFilePlayerWindow::TimeLineStrip() const
{
    return RECT{m_client.left + 100, m_client.top + 50, m_client.left + 102 + m_iColumns, m_client.top + 70};
}

int CVisualAudioFilePlayerWindow::ColumnAt(POINT point) const
{
    const RECT box = WaveBox();
    if (m_iColumns < 1 || point.x < box.left || point.x >= box.right || point.y < box.top || point.y >= box.bottom)
        return -1;
    // The frame pixels belong to the nearest column: with 800 columns, x 100 gives 0 and x 901
    // gives 799.
    return std::clamp(static_cast<int>(point.x - (m_client.left + 101)), 0, m_iColumns - 1);
}

void CVisualAudioFilePlayerWindow::BuildThread(uintptr_t)
{
    for (;;) {
        int iJob = 0;
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            // There is a single slot, so of several requests made during a build only the latest
            // is run. Taking it and clearing the running flag happen under the same lock, so a
            // request cannot fall between the check and the thread's end.
            iJob = m_iBuildRequest;
            m_iBuildRequest = 0;
            if (iJob == 0 || m_bShuttingDown) {
                m_bBuildRunning = false;
                return;
            }
        }
        // Called with the mutex free, since BuildAmplitudes takes it itself and reads most of the
        // file without it.
        BuildAmplitudes(iJob);
    }
}

// Works in two phases. Under the mutex it checks the file, publishes the new layout and time line
// and copies what it needs; then it reads the samples without the mutex and publishes the finished
// array if its job is still current.
void CVisualAudioFilePlayerWindow::BuildAmplitudes(int iJob)
{
    CTraceScope scope("VAFPW::BAA");
    CFileAccess file;
    int64_t offset = 0;
    int iColumns = 0;
    int64_t bytesPerColumn = 0;
    int iHalfHeight = 0;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // Tested before anything is changed, so a stale job sets neither a failure stage nor a
        // layout.
        if (!IsCurrentLocked(iJob))
            return;
        if (!file.Open(m_wavePath, FILE_ACCESS_READ, true)) {
            SetStageLocked(kStageOpenFailure);
            return;
        }
        uint8_t header[WAVE_HEADER_SIZE];
        if (file.Read(header, static_cast<int>(sizeof(header))) != static_cast<int>(sizeof(header))) {
            SetStageLocked(kStageReadFailure);
            return;
        }
        int iChannels = 0;
        int iBytesPerSample = 0;
        uint32_t sampleRate = 0;
        uint32_t dataSize = 0;
        // A file with no frame or no rate would divide by zero below.
        const bool bValid = ParseWaveHeader(header, &iChannels, &iBytesPerSample, &sampleRate, &dataSize) &&
                            iBytesPerSample == 2 && dataSize != 0 && iChannels > 0 && sampleRate != 0;
        const int iBytesPerFrame = 2 * std::max(iChannels, 1);
        // Bytes that do not fill a whole frame are left out: 16001 bytes of mono sound give 8000
        // frames. An invalid header and data shorter than one frame both end in the header error
        // below.
        const int64_t totalFrames = bValid ? dataSize / static_cast<uint32_t>(iBytesPerFrame) : 0;
        if (totalFrames == 0) {
            SetStageLocked(kStageHeaderError);
            return;
        }
        const audio_wave_view::SLayout layout = audio_wave_view::ComputeLayout(totalFrames, m_iZoom, AvailableWidth());
        m_totalFrames = totalFrames;
        m_iBytesPerFrame = iBytesPerFrame;
        m_samplesPerColumn = layout.samplesPerColumn;
        m_bytesPerColumn = layout.samplesPerColumn * iBytesPerFrame;
        m_iColumns = layout.columns;
        m_visibleFrames = layout.visibleFrames;
        // Until the new array is ready each column has amplitude 0 and is drawn as a thin middle
        // line, and the array already has the length of the new layout.
        m_amplitudes.assign(static_cast<size_t>(layout.columns), 0);
        m_sampleRate = sampleRate;
        m_bytesPerSecond = static_cast<int64_t>(iBytesPerFrame) * sampleRate;
        // The position may lie outside the view. Position 1000 with the view at 5000 and 100
        // frames per column gives -40, which matches no painted column, so no cursor shows.
        m_iCursorColumn = m_samplesPerColumn > 0 ? static_cast<int>((m_currentPosition - m_viewOffset) / m_samplesPerColumn) : 0;
        // The selection is kept in columns, and these now stand for other frames.
        m_iSelectionStart = -1;
        m_iSelectionEnd = -1;
        if (m_bytesPerSecond > 0)
            m_duration = static_cast<double>(dataSize) / static_cast<double>(m_bytesPerSecond);
        {
            CTraceScope timeLine("VAFPW::BTL");
            int64_t since1970 = 0;
            int iOfDay = 0;
            // The time line is labelled by time of day; without a readable starting time it counts
            // from 0.
            m_iBaseTime = ParseStart(m_recording.startingTime, since1970, iOfDay) ? iOfDay : 0;
            m_ticks = audio_wave_view::BuildTimeLine(m_duration, m_iZoom, m_iColumns, m_viewOffset, m_sampleRate,
                                                     m_iBaseTime);
        }
        PostToWindow(kBuildStartedMessage, iJob);
        // Copied because the window thread may change the view once the mutex is released.
        offset = m_viewOffset;
        iColumns = m_iColumns;
        bytesPerColumn = m_bytesPerColumn;
        iHalfHeight = HalfHeight();
        // At offset 0 the file already stands behind the header.
        if (offset > 0)
            file.Seek(static_cast<int64_t>(WAVE_HEADER_SIZE) + offset * iBytesPerFrame);
    }
    std::vector<double> values(static_cast<size_t>(iColumns), 1.0);
    // A piece is never larger than a column: 160 bytes for a column of 160. A column of 200000
    // bytes is read as three pieces of 65536 and one of 3392.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(bytesPerColumn, kColumnPiece)));
    for (int iColumn = 0; iColumn < iColumns; ++iColumn) {
        int64_t peak = 0;
        int64_t read = 0;
        while (read < bytesPerColumn) {
            const int iWanted = static_cast<int>(std::min<int64_t>(bytesPerColumn - read, kColumnPiece));
            const int iRead = file.Read(piece.data(), iWanted);
            if (iRead <= 0)
                break;
            // The maximum over the pieces is the column's peak, so how the column is split does
            // not affect the result.
            peak = std::max(peak, audio_wave_view::PeakSquare(piece.data(), iRead));
            read += iRead;
            // A short read means the data has ended. What was read still counts for this column,
            // and the next one reads nothing and ends the loop.
            if (iRead < iWanted)
                break;
        }
        if (read == 0)
            break;  // this and every later column keep 1.0
        values[static_cast<size_t>(iColumn)] = audio_wave_view::PeakValue(peak);
        // Checked after each column, so a build made stale by a zoom or a resize stops early
        // instead of reading the rest of the file.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (!IsCurrentLocked(iJob))
            return;
    }
    // Uses the half height copied along with the layout, and runs without the mutex.
    std::vector<int> amplitudes = audio_wave_view::NormaliseAmplitudes(values, iHalfHeight);
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The job may have changed since the last column, and this array would then not fit the
    // present layout.
    if (!IsCurrentLocked(iJob))
        return;
    m_amplitudes = std::move(amplitudes);
    ++m_iBuilds;
    PostToWindow(kBuildDoneMessage, iJob);
}

void CVisualAudioFilePlayerWindow::OnPaint()
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(m_hWnd, &paint);
    if (hDC == nullptr)
        return;
    {
        CTraceScope scope("VAFPW::OnPaint");
        // Held for the whole painting, so layout, amplitudes, cursor and selection all come from
        // the same moment.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        const RECT area = paint.rcPaint;
        const bool bReady = IsReadyLocked();
        // When only part of the graph is repainted, such as a single column, the grey is skipped;
        // filling it first would make the waveform flicker.
        if (!bReady || !Contains(GraphArea(), area)) {
            // Rectangle fills with the selected brush, whereas FillRect is given its brush, hence
            // the selection here.
            SelectObject(hDC, GetStockObject(DC_BRUSH));
            SetDCBrushColor(hDC, kGreyColour);
            Rectangle(hDC, area.left, area.top, area.right, area.bottom);
        }
        // A window too narrow for one column shows only the grey area.
        if (bReady && m_iColumns > 0) {
            PaintTimeLine(hDC, area);
            PaintWaveform(hDC, area);
        }
    }
    EndPaint(m_hWnd, &paint);
}

// Under the mutex.
void CVisualAudioFilePlayerWindow::PaintTimeLine(HDC hDC, const RECT& area)
{
    CTraceScope scope("VAFPW::PTL");
    const RECT strip = TimeLineStrip();
    if (!Intersects(strip, area))
        return;
    // Painted in layers: the white ground, then the tick lines, then the labels.
    FillColour(hDC, strip.left, strip.top, strip.right, strip.bottom, kWhiteColour);
    const int L = m_client.left;
    for (const audio_wave_view::STimeTick& tick : m_ticks) {
        // A tick's x counts from the first column, so it gets the same origin of 101 as the
        // waveform.
        const int x = L + 101 + tick.x;
        if (x < strip.right)
            FillColour(hDC, x, strip.top, x + 1, strip.bottom, kTickColour);
    }
    SelectObject(hDC, GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(hDC, kLabelColour);
    SetBkColor(hDC, kWhiteColour);
    SetBkMode(hDC, OPAQUE);
    // A second loop, so that no tick line is drawn across a label already painted.
    for (const audio_wave_view::STimeTick& tick : m_ticks) {
        // A label starts 106 to the right of the client's edge and needs 75 pixels before the
        // strip ends. With 800 columns a tick at 720 still gets one and a tick at 721 does not.
        // Stopping here takes the ticks to be in order of x.
        if (L + 181 + tick.x >= strip.right)
            break;
        RECT label{L + 106 + tick.x, m_client.top + 52, strip.right, strip.bottom};
        DrawText(hDC, tick.label.c_str(), static_cast<int>(tick.label.size()), &label, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
    }
}

// Under the mutex.
void CVisualAudioFilePlayerWindow::PaintWaveform(HDC hDC, const RECT& area)
{
    const RECT box = WaveBox();
    if (!Intersects(box, area))
        return;
    SetDCBrushColor(hDC, kBlackColour);
    FrameRect(hDC, &box, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    const int top = box.top + 1;
    const int bottom = box.bottom - 1;  // exclusive
    // Halfway between the frame's top and bottom rows. For a client 520 high this is (70 + 470) /
    // 2 = 270, and HalfHeight is 200, so a full line would run from 70 to 470 and is clipped below
    // to the rows 71 to 469 inside the frame.
    const int middle = (m_client.top + 70 + m_client.bottom - 50) / 2;
    // Only the columns touched by the repaint are drawn: an area from x 301 to 302 (exclusive),
    // with the client at 0, gives first and last both 200.
    const int first = std::max(0, static_cast<int>(area.left - (m_client.left + 101)));
    const int last = std::min(m_iColumns - 1, static_cast<int>(area.right - 1 - (m_client.left + 101)));
    // A press that has not moved has equal ends and is not shown as a selection.
    const bool bSelection = m_iSelectionStart >= 0 && m_iSelectionEnd >= 0 && m_iSelectionStart != m_iSelectionEnd;
    const int selectionLow = std::min(m_iSelectionStart, m_iSelectionEnd);
    const int selectionHigh = std::max(m_iSelectionStart, m_iSelectionEnd);
    for (int j = first; j <= last; ++j) {
        const int x = m_client.left + 101 + j;
        // A column without an entry is treated as silent instead of reading beyond the array.
        const int amplitude = j < static_cast<int>(m_amplitudes.size()) ? m_amplitudes[static_cast<size_t>(j)] : 0;
        const int lineTop = std::max(top, middle - amplitude);
        // The extra 1 makes the end exclusive, so amplitude 0 still gives a line one pixel high.
        const int lineBottom = std::min(bottom, middle + amplitude + 1);
        const bool bSelected = bSelection && j >= selectionLow && j <= selectionHigh;
        // The cursor takes the full height in place of the waveform, but inside a selection the
        // selection's colours win.
        if (!bSelected && j == m_iCursorColumn) {
            FillColour(hDC, x, top, x + 1, bottom, kCursorColour);
            continue;
        }
        const COLORREF around = bSelected ? kSelectedColour : kWhiteColour;
        // Three parts stacked from top to bottom cover the column without overlapping, so it needs
        // no erasing beforehand.
        FillColour(hDC, x, top, x + 1, lineTop, around);
        FillColour(hDC, x, lineTop, x + 1, lineBottom, bSelected ? kSelectedWaveColour : kWaveColour);
        FillColour(hDC, x, lineBottom, x + 1, bottom, around);
    }
}

void CVisualAudioFilePlayerWindow::InvalidateColumns(int iFirst, int iLast, bool bErase)
{
    // A negative column stands for no selection, so callers may pass the selection fields as they
    // are.
    if (m_hWnd == nullptr || iFirst < 0 || iLast < 0)
        return;
    const RECT box = WaveBox();
    // Both ends are included and may come in either order: 5 and 5 cover exactly one pixel column,
    // from x 106 to 107. The callers in this file hold the mutex, as m_client and m_iColumns are
    // read here.
    const RECT columns{m_client.left + 101 + std::min(iFirst, iLast), box.top, m_client.left + 102 + std::max(iFirst, iLast),
                       box.bottom};
    InvalidateRect(m_hWnd, &columns, bErase);
}

void CVisualAudioFilePlayerWindow::OnSize()
{
    RECT client;
    GetClientRect(m_hWnd, &client);
    // The same 120 as in AvailableWidth, so the status text and the scroll bar are as wide as the
    // graph can be; a very narrow window gives 0, not a negative width.
    const int iWidth = std::max<int>(client.right - 120, 0);
    if (m_hWndStatus != nullptr)
        MoveWindow(m_hWndStatus, 100, 20, iWidth, 20, true);
    if (m_hWndScroll != nullptr)
        MoveWindow(m_hWndScroll, 100, client.bottom - 40, iWidth, 20, true);
    // Taken only after the child windows have been moved, so it is not held while they react to
    // the move.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_client = client;
    // Another width means another number of columns, so a build under way is made stale and a new
    // one requested. Before the file is ready it is enough to store the size, as the first build
    // reads it.
    if (IsReadyLocked()) {
        ++m_iJob;
        RequestBuildLocked(m_iJob);
    }
}

void CVisualAudioFilePlayerWindow::OnHorizontalScroll(int iCode, int iThumb)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int64_t next = audio_wave_view::ScrollOffset(iCode, iThumb, m_viewOffset, m_totalFrames, m_visibleFrames);
    // At the end of the range, or for a code that moves nothing, no rebuild is started.
    if (next == m_viewOffset)
        return;
    m_viewOffset = next;
    PostToWindow(kScrollPositionMessage, audio_wave_view::ThumbOfOffset(m_viewOffset, m_totalFrames, m_visibleFrames));
    // The job number stays the same, so a build already running is not cut short; this request is
    // taken after it.
    RequestBuildLocked(m_iJob);
}

void CVisualAudioFilePlayerWindow::OnMouseWheel(int iDelta, POINT screen)
{
    CTraceScope scope("VAFPW::OMW");
    POINT point = screen;
    // The wheel position arrives in screen coordinates, while ColumnAt works in client
    // coordinates.
    ScreenToClient(m_hWnd, &point);
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int iColumn = ColumnAt(point);
    if (!IsReadyLocked() || iColumn < 0)
        return;
    const int iZoom = audio_wave_view::WheelZoom(m_iZoom, iDelta, m_totalFrames, m_iColumns);
    // A wheel step that leaves the zoom as it is must not cost a rebuild.
    if (iZoom != m_iZoom)
        SetZoomLocked(iColumn, iZoom);
}

void CVisualAudioFilePlayerWindow::SetZoomLocked(int iColumn, int iZoom)
{
    CTraceScope scope("VAFPW::SZV");
    // Computed before the rebuild because m_samplesPerColumn still belongs to the old zoom here,
    // which is what tells the frame under the pointer's column. BuildAmplitudes replaces it later.
    m_viewOffset = audio_wave_view::ZoomOffset(iColumn, m_samplesPerColumn, m_viewOffset, m_totalFrames, iZoom, m_iColumns);
    ++m_iJob;
    m_iZoom = iZoom;
    RequestBuildLocked(m_iJob);
}

void CVisualAudioFilePlayerWindow::OnLeftButtonDown(POINT point)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Any earlier press is dropped first, so a press outside the box, or before the file is ready,
    // cannot continue it.
    m_press.Stop();
    m_bPressing = false;
    const int iColumn = ColumnAt(point);
    if (!IsReadyLocked() || iColumn < 0)
        return;
    // The old selection is invalidated before its ends are overwritten; afterwards its columns
    // would no longer be known.
    InvalidateColumns(m_iSelectionStart, m_iSelectionEnd, true);
    m_iSelectionStart = iColumn;
    m_iSelectionEnd = iColumn;
    m_press.Start();
    m_bPressing = true;
}

void CVisualAudioFilePlayerWindow::OnMouseMove(POINT point)
{
    // Wheel messages go to the window with the focus, so moving the mouse over this one is enough
    // to zoom.
    SetFocus(m_hWnd);
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const int iColumn = ColumnAt(point);
    if (IsReadyLocked() && m_iSelectionStart >= 0 && m_bPressing && iColumn >= 0) {
        const int iOldEnd = m_iSelectionEnd;
        m_iSelectionEnd = iColumn;
        // The old end is included so that a shrinking selection is cleaned up: start 10, old end
        // 30 and new end 20 repaint 10 to 30.
        InvalidateColumns(std::min({iColumn, iOldEnd, m_iSelectionStart}), std::max({iColumn, iOldEnd, m_iSelectionStart}), true);
        return;
    }
    // Reached when the pointer leaves the box during a drag, or moves with no press under way.
    // Since the start becomes -1, coming back into the box does not resume the drag, and releasing
    // the button then neither seeks nor exports.
    if (m_iSelectionStart >= 0 || m_iSelectionEnd >= 0) {
        InvalidateColumns(m_iSelectionStart >= 0 ? m_iSelectionStart : m_iSelectionEnd,
                          m_iSelectionEnd >= 0 ? m_iSelectionEnd : m_iSelectionStart, true);
        m_iSelectionStart = -1;
        m_iSelectionEnd = -1;
    }
}

void CVisualAudioFilePlayerWindow::OnLeftButtonUp(POINT point)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const bool bWasPressing = m_bPressing;
    int64_t elapsed = 0;
    if (m_bPressing) {
        elapsed = m_press.GetElapsedMicroseconds();
        m_press.Stop();
        m_bPressing = false;
    }
    const int iColumn = ColumnAt(point);
    int iExportFirst = -1;
    int iExportLast = -1;
    if (IsReadyLocked() && bWasPressing && iColumn >= 0 && m_iSelectionStart >= 0) {
        // A short press seeks to where it began, even if the pointer slipped; a longer one exports
        // if it ended in another column. Pressed at 10 and released at 8, 150 ms seek to column 10
        // while 500 ms export columns 8 to 10. A long press within one column does nothing.
        if (elapsed < kClickMicroseconds) {
            SeekLocked(m_iSelectionStart);
        } else if (iColumn != m_iSelectionStart) {
            iExportFirst = std::min(iColumn, m_iSelectionStart);
            iExportLast = std::max(iColumn, m_iSelectionStart);
        }
    }
    InvalidateColumns(m_iSelectionStart, m_iSelectionEnd, true);
    m_iSelectionStart = -1;
    m_iSelectionEnd = -1;
    lock.Unlock();
    // The dialogs run their own loops: the mutex is not held across them.
    if (iExportFirst >= 0)
        ExportSection(iExportFirst, iExportLast);
}

void CVisualAudioFilePlayerWindow::SeekLocked(int iColumn)
{
    // While stopped there is no run to move, so the position is set directly and PlayOnce starts
    // from it. In the other states the playback thread does the seek, and without a thread the
    // click is ignored.
    if (m_iPlayState == kPlayStopped) {
        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
        m_iCursorColumn = iColumn;
        m_currentPosition = iColumn * m_samplesPerColumn + m_viewOffset;
        m_currentSecond = m_sampleRate > 0 ? m_currentPosition / m_sampleRate : 0;
        PostToWindow(kRepaintColumnMessage, m_iCursorColumn);
        PostToWindow(kStatusMessage, 0);
    } else if (m_dwPlaybackThreadID != 0) {
        // The column is sent, not a frame; the playback thread converts it with the view as it
        // stands when it takes the message.
        PostThreadMessage(m_dwPlaybackThreadID, kSeekThreadMessage, 0, iColumn);
    }
}

// Gathers a default name and folder under the mutex, then releases it and asks for a path until a
// section is written, the user cancels or an error occurs that another path would not cure.
void CVisualAudioFilePlayerWindow::ExportSection(int iFirst, int iLast)
{
    CTraceScope scope("VAFPW::ES");
    std::wstring defaultName;
    std::wstring folder;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        int64_t since1970 = 0;
        int iOfDay = 0;
        // If the starting time does not parse, since1970 stays 0 and the name is built from the
        // offset alone.
        ParseStart(m_recording.startingTime, since1970, iOfDay);
        // The first frame of the section moves the time in the name: column 100 at 800 frames per
        // column from offset 0 is frame 80000, which at 8000 frames per second is 10 seconds after
        // the start.
        const int64_t frame = iFirst * m_samplesPerColumn + m_viewOffset;
        SDateTime start;
        start.Clear();
        start.FromSeconds(since1970 + (m_sampleRate > 0 ? frame / m_sampleRate : 0));
        // Device 7 at 14:07:09 on 5 March 2024 gives "7_20240305_140709.WAV".
        defaultName = FormatWString(L"%d_%04d%02d%02d_%02d%02d%02d.WAV", m_recording.iRecordingDeviceID, start.year,
                                    start.month, start.day, start.hour, start.minute, start.second);
        folder = m_pOwner != nullptr ? m_pOwner->GetExportFolder() : std::wstring();
    }
    for (;;) {
        // The dialog writes the chosen path back into this buffer, so it is far larger than the
        // name; the zero fill also terminates the copied name.
        std::vector<wchar_t> file(4096, L'\0');
        std::copy(defaultName.begin(), defaultName.end(), file.begin());
        OPENFILENAME save;
        save.hwndOwner = m_hWnd;
        // Pairs of description and pattern, each ended by a null, with an additional null closing
        // the list.
        save.lpstrFilter = L"WAV files (*.WAV)\0*.WAV\0All Files (*.*)\0*.*\0\0";
        save.lpstrFile = file.data();
        save.nMaxFile = static_cast<DWORD>(file.size());
        save.lpstrInitialDir = folder.c_str();
        save.lpstrDefExt = L"WAV";
        save.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
        if (!GetSaveFileName(&save))
            return;
        bool bRetry = false;
        const std::wstring path(file.data());
        // Only a file that could not be created asks for a retry, and the dialog then opens again
        // with the default name.
        if (ExportSectionTo(path, iFirst, iLast, bRetry) || !bRetry)
            return;
    }
}

bool CVisualAudioFilePlayerWindow::ExportSectionTo(const std::wstring& path, int iFirst, int iLast, bool& bRetry)
{
    bRetry = false;
    CFileAccess output;
    // Opened before the input, because this is the failure the user can mend by choosing another
    // path.
    if (!output.Open(path, FILE_ACCESS_CREATE_ALWAYS, false)) {
        MessageBox(m_hWnd, L"File to create output file", L"Export Section", MB_OK);
        bRetry = true;
        return false;
    }
    std::wstring wavePath;
    int64_t startByte = 0;
    int64_t length = 0;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        wavePath = m_wavePath;
        startByte = m_viewOffset * m_iBytesPerFrame + iFirst * m_bytesPerColumn;
        // Both end columns belong to the section: columns 10 to 12 at 160 bytes each are 480
        // bytes, starting 1600 bytes after the view's offset.
        length = (iLast - iFirst + 1) * m_bytesPerColumn;
    }
    CFileAccess input;
    uint8_t header[WAVE_HEADER_SIZE];
    int iChannels = 0;
    int iBytesPerSample = 0;
    uint32_t sampleRate = 0;
    uint32_t dataSize = 0;
    if (!input.Open(wavePath, FILE_ACCESS_READ, true) ||
        input.Read(header, static_cast<int>(sizeof(header))) != static_cast<int>(sizeof(header)) ||
        !ParseWaveHeader(header, &iChannels, &iBytesPerSample, &sampleRate, &dataSize)) {
        // The new file is closed before it is deleted, since an open file generally cannot be
        // removed; this way no empty file is left behind.
        output.Close();
        DeleteFileLogged(path);
        MessageBox(m_hWnd, L"File to open input file", L"Export Section", MB_OK);
        return false;
    }
    {
        // The folder is stored once the input has opened, and the next export's dialog starts from
        // it.
        std::wstring chosenFolder = path;
        std::wstring name;
        SplitFileName(chosenFolder, name);
        if (m_pOwner != nullptr)
            m_pOwner->SetExportFolder(chosenFolder);
    }
    // The header states only what the data holds from the start byte on.
    length = std::clamp<int64_t>(length, 0, std::max<int64_t>(static_cast<int64_t>(dataSize) - startByte, 0));
    input.Seek(static_cast<int64_t>(WAVE_HEADER_SIZE) + startByte);
    // The buffer that held the input's header is reused: the format is carried over and only the
    // length is that of the section.
    BuildWaveHeader(header, iChannels, iBytesPerSample, sampleRate, static_cast<uint32_t>(length));
    int64_t written = output.Write(header, static_cast<int>(sizeof(header)));
    std::vector<uint8_t> piece(kExportPiece);
    // Counts the bytes asked for, so the loop ends even if writing falls short. A section of 10000
    // bytes is copied as 4096, 4096 and 1808.
    for (int64_t asked = 0; asked < length;) {
        const int iWanted = static_cast<int>(std::min<int64_t>(kExportPiece, length - asked));
        asked += iWanted;
        const int iRead = input.Read(piece.data(), iWanted);
        if (iRead <= 0)
            break;
        // A failed write adds nothing to the total instead of lowering it.
        written += std::max(output.Write(piece.data(), iRead), 0);
        if (iRead < iWanted)
            break;
    }
    input.Close();
    output.Close();
    // The total includes the header, so it is larger than the section's sound data by
    // WAVE_HEADER_SIZE.
    const std::wstring text = FormatWString(L"%lld bytes written!", static_cast<long long>(written));
    MessageBox(m_hWnd, text.c_str(), L"Export Section", MB_OK);
    return true;
}
