/*
 * Draws a time ruler above a progress strip for a recording and turns a click into a seek.
 * BuildTimeLine works out both strips, the usable width and the labelled ticks when the window is
 * created or resized, and painting just reads these results. SetPosition turns a fraction of the
 * recording into a cursor pixel and invalidates the two columns that changed. A click goes the
 * other way, from pixel to fraction, and is handed to the seek target; the cursor itself moves
 * when SetPosition is next called.
 */
#include "console/live/RecordedTimeDisplayWindow.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "console/live/ISeekFloat.h"
#include "core/TraceScope.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace recorded_time_display {

// Tick distances in seconds. They must stay in ascending order, because ChooseInterval takes the
// first that is large enough.
constexpr int32_t kIntervals[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200, 10800, 18000, 36000};
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kStripInset = 10;
// A label needs this much room before the strip's right edge.
constexpr int32_t kLabelRoom = 80;

bool Intersects(const RECT& a, const RECT& b)
{
    // Right and bottom edges are exclusive, so rectangles that merely touch, one ending at 20 and
    // the other starting at 20, do not intersect.
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

void VerticalLine(HDC hDC, int x, int top, int bottom)
{
    MoveToEx(hDC, x, top, nullptr);
    // LineTo leaves out its end point, so the line covers top to bottom - 1, in step with
    // exclusive rectangles.
    LineTo(hDC, x, bottom);
}

}  // namespace recorded_time_display

CRecordedTimeDisplayWindow::~CRecordedTimeDisplayWindow()
{
    // The window holds a plain pointer to this object, so it has to go first.
    Destroy();
}

HWND CRecordedTimeDisplayWindow::Create(HWND hWndParent, const RECT& rect, DWORD dwStyle)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CRecordedTimeDisplayWindow::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    // The object travels as the creation parameter; WindowProc stores it and sets m_hWnd during
    // WM_CREATE, before this call returns.
    return CreateWindowEx(0, kClassName, L"", dwStyle, rect.left, rect.top, rect.right - rect.left,
                          rect.bottom - rect.top, hWndParent, 0, this);
}

void CRecordedTimeDisplayWindow::Destroy()
{
    // WM_NCDESTROY clears m_hWnd on the way, so a second call does nothing.
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
}

LRESULT CRecordedTimeDisplayWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CRecordedTimeDisplayWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages that come before WM_CREATE find no object and get the default handling. WM_CREATE
    // itself goes on to HandleMessage below, with m_hWnd already set for BuildTimeLine.
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CRecordedTimeDisplayWindow*>(
            reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        pWindow->m_hWnd = hWnd;
    }
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // The last message of a window: both links are cut, so neither side uses the other afterwards.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pWindow->m_hWnd = nullptr;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    if (pWindow->HandleMessage(uMsg, wParam, lParam))
        return 0;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

bool CRecordedTimeDisplayWindow::HandleMessage(UINT uMsg, WPARAM, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CREATE:
        BuildTimeLine();
        return true;
    case WM_SIZE:
        BuildTimeLine();
        InvalidateRect(m_hWnd, nullptr, true);
        return true;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (HDC hDC = BeginPaint(m_hWnd, &paint)) {
            PaintTimeLine(hDC, paint.rcPaint);
            PaintProgress(hDC, paint.rcPaint);
            EndPaint(m_hWnd, &paint);
        }
        return true;
    }
    case WM_LBUTTONDOWN:
        OnLeftButtonDown(lParam);
        return true;
    default:
        return false;
    }
}

// Picks the smallest interval that puts ticks at least 100 pixels apart. For 3600 seconds on 800
// pixels, 450 seconds are needed, so 600 is chosen and ticks stand about 133 pixels apart. Returns
// 0, meaning no ticks, for an empty recording, no width, or a need above the largest interval.
int32_t CRecordedTimeDisplayWindow::ChooseInterval(int32_t iNumberOfSeconds, int32_t iWidth)
{
    if (iWidth <= 0 || iNumberOfSeconds <= 0)
        return 0;
    // Rounded up, so the spacing does not fall below 100 pixels; 64 bits keep the product from
    // overflowing for long recordings.
    const int64_t llNeeded = (static_cast<int64_t>(iNumberOfSeconds) * 100 + iWidth - 1) / iWidth;
    for (const int32_t iInterval : recorded_time_display::kIntervals)
        if (iInterval >= llNeeded)
            return iInterval;
    return 0;
}

void CRecordedTimeDisplayWindow::BuildTimeLine()
{
    CTraceScope trace("PF::BTL");
    using namespace recorded_time_display;
    if (m_hWnd != nullptr)
        GetClientRect(m_hWnd, &m_client);
    m_tickStrip = RECT{m_client.left + kStripInset, m_client.top, m_client.right - kStripInset,
                       m_client.top + kTickStripHeight};
    m_progressStrip = RECT{m_client.left + kStripInset, m_client.top + kTickStripHeight + 1,
                           m_client.right - kStripInset, m_client.bottom};
    // Equals the width of both strips, and is negative in a very narrow window; ChooseInterval
    // then gives 0. The old ticks are cleared before that early return, so none survive it.
    m_iWidth = m_client.right - m_client.left - 2 * kStripInset;
    m_ticks.clear();
    SDateTime start;
    start.Clear();
    // A starting time that cannot be parsed counts as midnight.
    const int64_t llStart = ParseDateTimeText(m_startingTime, start) ? start.GetSecondsOfDay() : 0;
    m_iInterval = ChooseInterval(m_iNumberOfSeconds, m_iWidth);
    if (m_iInterval == 0)
        return;
    const int64_t llInterval = m_iInterval;
    // Rounds the start up to a multiple of the interval, so ticks fall on round clock times. A
    // start at 10:07:30 is 36450; with an interval of 600 the first tick is 36600, or 10:10, at
    // offset 150.
    int64_t t = (llStart + llInterval - 1) - (llStart + llInterval - 1) % llInterval;
    int64_t llOffset = t - llStart;
    // t runs on past midnight so the end test stays simple; just the label wraps, 87000 becoming
    // 00:10.
    for (; t < llStart + m_iNumberOfSeconds; t += llInterval, llOffset += llInterval) {
        // A recording that passes midnight goes on with the next day's hours.
        const int64_t llOfDay = t % kSecondsPerDay;
        const int iHour = static_cast<int>(llOfDay / 3600);
        const int iMinute = static_cast<int>(llOfDay / 60 % 60);
        const int iSecond = static_cast<int>(llOfDay % 60);
        wchar_t wszLabel[10];
        // Intervals from 60 up are whole minutes, so their ticks have no seconds to show.
        if (m_iInterval > 59)
            FormatTextW(wszLabel, std::size(wszLabel), L"%02d:%02d", iHour, iMinute);
        else
            FormatTextW(wszLabel, std::size(wszLabel), L"%02d:%02d:%02d", iHour, iMinute, iSecond);
        STick tick;
        // The offset is 64 bits wide, and so is the product. Offset 150 of 3600 seconds on 800
        // pixels gives 33.
        tick.x = static_cast<int32_t>(m_iWidth * llOffset / m_iNumberOfSeconds);
        tick.label = wszLabel;
        m_ticks.push_back(std::move(tick));
    }
}

void CRecordedTimeDisplayWindow::SetPosition(double dFraction)
{
    // NaN or infinity would have no valid conversion to a pixel below.
    if (!std::isfinite(dFraction))
        dFraction = 0;
    m_dFraction = dFraction;
    const double dPixel = std::trunc(dFraction * m_iWidth);
    // Out of the int range only for a fraction far outside 0..1.
    const int32_t iPixel = dPixel > 1e9 ? 1000000000 : dPixel < -1e9 ? -1000000000 : static_cast<int32_t>(dPixel);
    // Frequent calls within one pixel cost no repaint: on a long recording many positions share a
    // column.
    if (iPixel == m_iCursorPixel)
        return;
    const int32_t iOld = m_iCursorPixel;
    m_iCursorPixel = iPixel;
    if (m_hWnd == nullptr)
        return;
    for (const int32_t iColumn : {iOld, iPixel}) {
        const RECT column{m_progressStrip.left + iColumn, m_progressStrip.top, m_progressStrip.left + iColumn + 1,
                          m_progressStrip.bottom};
        InvalidateRect(m_hWnd, &column, false);
    }
}

void CRecordedTimeDisplayWindow::PaintTimeLine(HDC hDC, const RECT& paint)
{
    CTraceScope trace("RTDW::PTL");
    if (!recorded_time_display::Intersects(paint, m_tickStrip))
        return;
    SelectObject(hDC, GetStockObject(DC_PEN));
    SelectObject(hDC, GetStockObject(DC_BRUSH));
    SetDCPenColor(hDC, 0x000000);
    SetDCBrushColor(hDC, 0xFFFFFF);
    Rectangle(hDC, m_tickStrip.left, m_tickStrip.top, m_tickStrip.right, m_tickStrip.bottom);
    SetDCPenColor(hDC, kTickColor);
    // The extra pixel keeps a tick at offset 0 off the strip's left border.
    for (const STick& tick : m_ticks)
        recorded_time_display::VerticalLine(hDC, tick.x + m_tickStrip.left + 1, m_tickStrip.top, m_tickStrip.bottom);
    SetTextColor(hDC, kLabelColor);
    SetBkColor(hDC, 0xFFFFFF);
    SetTextAlign(hDC, TA_LEFT | TA_TOP);
    for (const STick& tick : m_ticks) {
        const int x = tick.x + m_tickStrip.left + 1;
        // Ticks run left to right, so once one lacks room the later ones do too. With the right
        // edge at 810, a label at 729 is drawn and one at 730 is not.
        if (x + recorded_time_display::kLabelRoom >= m_tickStrip.right)
            break;
        RECT textRect{x + 5, m_tickStrip.top + 2, m_tickStrip.right, m_tickStrip.bottom};
        DrawText(hDC, tick.label.c_str(), -1, &textRect, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
    }
}

void CRecordedTimeDisplayWindow::PaintProgress(HDC hDC, const RECT& paint)
{
    CTraceScope trace("RTDW::PP");
    if (!recorded_time_display::Intersects(paint, m_progressStrip))
        return;
    const RECT clip{std::max(paint.left, m_progressStrip.left), std::max(paint.top, m_progressStrip.top),
                    std::min(paint.right, m_progressStrip.right), std::min(paint.bottom, m_progressStrip.bottom)};
    const int xCursor = m_progressStrip.left + m_iCursorPixel;
    SelectObject(hDC, GetStockObject(DC_PEN));
    SelectObject(hDC, GetStockObject(DC_BRUSH));
    // The white fill wipes the old cursor, and the line is drawn again where it falls inside the
    // painted part. A position outside 0..1 can put the cursor beyond the strip, where this test
    // leaves it out.
    if (clip.right - clip.left > 1) {
        SetDCPenColor(hDC, 0xFFFFFF);
        SetDCBrushColor(hDC, 0xFFFFFF);
        Rectangle(hDC, clip.left, clip.top, clip.right, clip.bottom);
        if (xCursor >= clip.left && xCursor < clip.right) {
            SetDCPenColor(hDC, kCursorColor);
            recorded_time_display::VerticalLine(hDC, xCursor, clip.top, clip.bottom);
        }
        return;
    }
    // A single column is either the cursor or background, so one line in the right colour does.
    SetDCPenColor(hDC, clip.left == xCursor ? kCursorColor : 0xFFFFFF);
    recorded_time_display::VerticalLine(hDC, clip.left, clip.top, clip.bottom);
}

void CRecordedTimeDisplayWindow::OnLeftButtonDown(LPARAM lParam)
{
    // The low word is signed, so a position left of the window stays negative and is rejected. The
    // height is not tested: a click on the ruler seeks as well.
    const int x = static_cast<int16_t>(lParam & 0xFFFF);
    if (x < m_progressStrip.left || x >= m_progressStrip.right || m_iWidth <= 0 || m_pSeekTarget == nullptr)
        return;
    // From 0 to just below 1: with the strip starting at 10 and 800 pixels wide, a click at 210
    // seeks to 0.25.
    m_pSeekTarget->Seek(static_cast<double>(x - m_progressStrip.left) / m_iWidth);
}
