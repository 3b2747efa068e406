// The visual half of the window: where the controls sit, the timeline's
// painting, zoom and paging, and what a click on it means. Nothing is
// cached between paints: every paint rebuilds the rows and walks every
// list and every event.
#include "console/history/HistoricActivityWindow.h"

#include <algorithm>

#include "core/text/FormatText.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/history/EventsHistory.h"
#include "records/messages/CaptureDeviceEvent.h"

namespace historic_activity_timeline {

void DrawLabel(HDC hDC, int x, int y, const std::wstring& text)
{
    TextOut(hDC, x, y, text.c_str(), static_cast<int>(text.size()));
}

// "Camera 2", with the word in the current language.
std::wstring DefaultChannelName(CLanguageTexts* pTexts, const wchar_t* wszKey, const wchar_t* wszWord, int iNumber)
{
    std::wstring word = wszWord;
    if (pTexts != nullptr)
        pTexts->Translate(wszKey, word);
    wchar_t buffer[100];
    FormatTextW(buffer, 100, L"%ls %d", word.c_str(), iNumber);
    return buffer;
}

RECT PlacedRect(int left, int top, int right, int height)
{
    return RECT{left, top, right, top + height};
}

}  // namespace historic_activity_timeline

// Only the clock fields change; the day in both ends of the view stays as it was. The end hour is
// not wrapped: a six-hour view from 18 ends at hour 24 of the same day.
void CHistoricActivityWindow::SetViewHours()
{
    m_viewStart.hour = m_iStartHour;
    m_viewEnd.hour = m_iStartHour + GetZoomHours();
    m_viewStart.minute = m_viewEnd.minute = 0;
    m_viewStart.second = m_viewEnd.second = 0;
}

// Moves a time outside the view to the nearer end of the axis and says on which side it lay.
// Inside, x grows evenly with the seconds: with a six-hour view from 06:00 and an axis from 100 to
// 700, 09:00 is 10800 of 21600 seconds and gives x = 400.
int CHistoricActivityWindow::TimeToX(const SDateTime& time, int& x) const
{
    if (time.IsEarlier(m_viewStart)) {
        x = m_axis.left;
        return BeforeView;
    }
    if (m_viewEnd.IsEarlier(time)) {
        x = m_axis.right;
        return AfterView;
    }
    const double dSpan = GetZoomHours() * 3600.0;
    const double dOffset = time.GetSecondsOfDay() - m_iStartHour * 3600.0;
    x = m_axis.left + static_cast<int>(dOffset / dSpan * (m_axis.right - m_axis.left));
    return InsideView;
}

// Picks the largest divisor of 12 that leaves each division 100 pixels or more: a width of 1100
// starts at 11 and settles on 6, 550 starts at 5 and settles on 4. Below 200 it is 1. Divisors of
// 12 also divide 60, so the minutes per division come out whole.
int CHistoricActivityWindow::CountDivisions(int iAxisWidth)
{
    for (int d = iAxisWidth / 100; d > 0; --d)
        if (12 % d == 0)
            return d;
    return 1;
}

void CHistoricActivityWindow::OnSize(WPARAM)
{
    using historic_activity_timeline::PlacedRect;
    if (!m_bCreated)
        return;
    InvalidateRect(m_hWnd, nullptr, false);
    GetClientRect(m_hWnd, &m_client);
    const int R = m_client.right;
    const HWND hCalendar = GetDlgItem(m_hWnd, kCalendarID);
    RECT m{};
    SendMessage(hCalendar, MCM_GETMINREQRECT, 0, reinterpret_cast<LPARAM>(&m));
    const int iCalendarLeft = (R - m.right) >> 1;
    SetWindowPos(hCalendar, HWND_TOP, iCalendarLeft, m.top + 50, ((R + m.right) >> 1) - iCalendarLeft,
                 m.bottom - m.top, SWP_SHOWWINDOW);
    // Each combo's top is derived from the one above, so moving this one moves the other three.
    // The height of a drop-down combo box covers its opened list, hence the overlapping
    // rectangles.
    m_devicesCombo = PlacedRect((R - 200) >> 1, m.bottom + 100, (R + 200) >> 1, 400);
    m_zoomCombo = PlacedRect((R - 150) >> 1, m_devicesCombo.top + 40, (R + 150) >> 1, 600);
    m_filterCombo = PlacedRect(m_zoomCombo.left, m_zoomCombo.top + 40, m_zoomCombo.right, 80);
    m_sourceCombo = PlacedRect(m_zoomCombo.left, m_filterCombo.top + 40, m_zoomCombo.right, 120);
    m_scrollBar = RECT{m_client.left + 100, m_client.bottom - 40, m_client.right - 20, m_client.bottom - 20};
    const std::pair<int, const RECT*> placed[] = {
        {kDevicesComboID, &m_devicesCombo}, {kZoomComboID, &m_zoomCombo},     {kEventsFilterComboID, &m_filterCombo},
        {kEventsSourceComboID, &m_sourceCombo}, {kScrollBarID, &m_scrollBar},
    };
    for (const auto& [iID, pRect] : placed)
        SetWindowPos(GetDlgItem(m_hWnd, iID), HWND_TOP, pRect->left, pRect->top, pRect->right - pRect->left,
                     pRect->bottom - pRect->top, SWP_SHOWWINDOW);
}

// Puts the axis, a strip five pixels high, 40 pixels above the scroll bar and stacks the rows on
// it. Painting reads these results and so does a click, so this has to run before either.
void CHistoricActivityWindow::UpdateTimelineGeometry()
{
    m_axis = RECT{m_scrollBar.left, m_scrollBar.top - 40, m_scrollBar.right, m_scrollBar.top - 35};
    BuildChannelRows();
}

void CHistoricActivityWindow::OnPaint(HDC hDC)
{
    using historic_activity_timeline::DrawLabel;
    SetDCBrushColor(hDC, kBackgroundColour);
    FillRect(hDC, &m_client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    SetBkColor(hDC, kBackgroundColour);
    SetTextColor(hDC, kLabelColour);
    const std::pair<const wchar_t*, const RECT*> labels[] = {
        {L"Device:", &m_devicesCombo},
        {L"Resolution:", &m_zoomCombo},
        {L"Events:", &m_filterCombo},
        {L"Recorder:", &m_sourceCombo},
    };
    for (const auto& [wszLabel, pRect] : labels)
        DrawLabel(hDC, pRect->left - 80, pRect->top + 5, wszLabel);
    // Has to precede the drawing below, which reads the axis and the rows. The order after it
    // decides what covers what: bars go over the row lines, event markers over the bars.
    UpdateTimelineGeometry();
    DrawTimeAxis(hDC);
    DrawChannelRows(hDC);
    DrawLegend(hDC);
    // The offsets give each source its lane in a row: monitor on top, servers in the middle,
    // device at the bottom. HandleTimelineClick maps lanes back in the same order, so both must
    // change together.
    DrawRecordings(hDC, m_monitorRecordings, 0, kMonitorColour);
    DrawRecordings(hDC, m_deviceRecordings, 2 * kLaneHeight, kDeviceColour);
    for (const auto& [iID, server] : m_servers)
        DrawRecordings(hDC, server.recordings, kLaneHeight, kServerColour);
    DrawEvents(hDC);
}

void CHistoricActivityWindow::BuildChannelRows()
{
    m_rows.clear();
    const int nVideo = static_cast<int>(m_pStatus->VideoChannels.size());
    const int nAudio = static_cast<int>(m_pStatus->AudioChannels.size());
    // Rows are stacked upwards from just above the axis, so more channels raise m_iRowsTop while
    // the bottom stays put. Without channels both are equal and no click can hit a row.
    m_iRowsBottom = m_axis.top - 3;
    m_iRowsTop = m_iRowsBottom - kRowHeight * (nVideo + nAudio);
    using NameGetter = bool (CCaptureDeviceStatus::*)(int32_t, std::wstring&) const;
    auto addRows = [&](int32_t iKind, int n, NameGetter getName, const wchar_t* wszKey, const wchar_t* wszWord) {
        for (int i = 0; i < n; ++i) {
            SActivityRow row;
            row.iKind = iKind;
            row.iChannel = i;
            row.iTop = m_iRowsTop + kRowHeight * static_cast<int>(m_rows.size());
            (m_pStatus.get()->*getName)(i, row.name);
            if (row.name.empty())
                row.name = historic_activity_timeline::DefaultChannelName(m_pLanguageTexts, wszKey, wszWord, i + 1);
            m_rows.push_back(std::move(row));
        }
    };
    addRows(SActivityRow::KindVideo, nVideo, &CCaptureDeviceStatus::GetVideoChannelName, L"CAMERA", L"Camera");
    addRows(SActivityRow::KindAudio, nAudio, &CCaptureDeviceStatus::GetAudioChannelName, L"AUDIO_IN", L"Audio In");
}

void CHistoricActivityWindow::DrawTimeAxis(HDC hDC)
{
    // Outlined by the context's own black pen until the rows are drawn.
    SelectObject(hDC, GetStockObject(DC_BRUSH));
    // The brush selected above stays selected for the rest of the paint; the legend and the
    // recordings only change its colour.
    SetDCBrushColor(hDC, kAxisColour);
    Rectangle(hDC, m_axis.left, m_axis.top, m_axis.right, m_axis.bottom);
    const int iWidth = m_axis.right - m_axis.left;
    const int iDivisions = CountDivisions(iWidth);
    const int iMinutesPerDivision = GetZoomHours() * 60 / iDivisions;
    const int iPixelsPerDivision = iWidth / iDivisions;
    SetDCBrushColor(hDC, kTickColour);
    SetTextColor(hDC, kTickTextColour);
    // Runs one past the last division so that the end of the view has a tick too. A 600-pixel axis
    // with a six-hour view from 06:00 gets seven ticks, labelled 06:00 to 12:00.
    for (int k = 0; k <= iDivisions; ++k) {
        const int x = m_axis.left + k * iPixelsPerDivision;
        const int iMinutes = m_iStartHour * 60 + k * iMinutesPerDivision;
        Rectangle(hDC, x, m_iRowsTop, x + 3, m_axis.bottom + 3);
        historic_activity_timeline::DrawLabel(hDC, x - 15, m_axis.bottom + 8,
                                              FormatWString(L"%02d:%02d", iMinutes / 60, iMinutes % 60));
    }
}

void CHistoricActivityWindow::DrawChannelRows(HDC hDC)
{
    // From here outlines follow SetDCPenColor instead of staying black. The pen remains selected,
    // so the legend boxes and recording bars drawn later get kLineColour.
    SelectObject(hDC, GetStockObject(DC_PEN));
    SetDCPenColor(hDC, kLineColour);
    for (const int x : {m_axis.left, m_axis.right}) {
        MoveToEx(hDC, x, m_iRowsTop, nullptr);
        LineTo(hDC, x, m_axis.top);
    }
    for (const SActivityRow& row : m_rows) {
        MoveToEx(hDC, m_axis.left, row.iTop, nullptr);
        LineTo(hDC, m_axis.right, row.iTop);
        historic_activity_timeline::DrawLabel(hDC, m_client.left + 5, row.iTop + 3, row.name);
    }
}

void CHistoricActivityWindow::DrawLegend(HDC hDC)
{
    SetTextColor(hDC, kLineColour);
    const std::pair<COLORREF, const wchar_t*> entries[] = {
        {kMonitorColour, L"Monitor Recordings"},
        {kServerColour, L"Server Recordings"},
        {kDeviceColour, L"Device Recordings"},
    };
    int y = m_iRowsTop - 150;
    for (const auto& [colour, wszText] : entries) {
        SetDCBrushColor(hDC, colour);
        Rectangle(hDC, m_client.left + 10, y, m_client.left + 25, y + 15);
        historic_activity_timeline::DrawLabel(hDC, m_client.left + 35, y, wszText);
        y += 20;
    }
}

void CHistoricActivityWindow::DrawRecordings(HDC hDC, const std::vector<SMediaFileEntry>& entries, int iLaneOffset,
                                             COLORREF colour)
{
    SetDCBrushColor(hDC, colour);
    for (const SMediaFileEntry& entry : entries) {
        if (entry.m_iDeviceID != m_iSelectedDevice)
            continue;
        SDateTime start{}, end{};
        if (!ParseDateTimeText(entry.m_startingTime, start) || !ParseDateTimeText(entry.m_endingTime, end))
            continue;
        int xs = 0, xe = 0;
        // A recording is dropped only when it lies wholly outside the view. One that crosses an
        // edge is cut there: in a view from 06:00 to 12:00 on an axis from 100 to 700, 05:30 to
        // 07:00 is drawn from 100 to 200.
        if (TimeToX(start, xs) == AfterView || TimeToX(end, xe) == BeforeView)
            continue;
        for (const SActivityRow& row : m_rows) {
            // An entry can match one video row and one audio row and then gets a bar in both, so
            // the loop goes on after a match.
            const bool bRow = (row.iKind == SActivityRow::KindVideo && row.iChannel == entry.m_iVideoChannel) ||
                              (row.iKind == SActivityRow::KindAudio && row.iChannel == entry.m_iAudioChannel);
            if (bRow)
                Rectangle(hDC, xs, row.iTop + iLaneOffset, xe, row.iTop + iLaneOffset + kLaneHeight);
        }
    }
}

void CHistoricActivityWindow::DrawEvents(HDC hDC)
{
    SetDCPenColor(hDC, kEventColour);
    SetTextColor(hDC, kLabelColour);
    int iLevel = 0;
    const int32_t iCount = m_pEvents->GetCount();
    for (int32_t i = 0; i < iCount; ++i) {
        int32_t iSequence = 0;
        uint64_t qwTime = 0;
        SCaptureDeviceEvent event;
        if (!m_pEvents->GetEventEntry(i, iSequence, qwTime, event) || event.m_iDeviceID != m_iSelectedDevice)
            continue;
        SDateTime local{};
        int x = 0;
        if (!FileTimeToLocalDateTime(qwTime, local) || TimeToX(local, x) != InsideView)
            continue;
        std::wstring label;
        // User events show their own name and pass every filter; the alarm-only filter, value 1,
        // applies to the other types.
        if (event.m_eType == CaptureDeviceEventUserEvent) {
            label = event.m_name;
        } else if (m_iEventsFilter == 1 && !IsAlarmEventType(event.m_eType)) {
            continue;
        } else {
            const wchar_t* wszName = GetCaptureDeviceEventTypeName(event.m_eType);
            label = wszName != nullptr ? wszName : L"Unknown";
        }
        // Labels are 200 pixels wide and close events would cover each other, so they cycle
        // through four heights: 10, 30, 50 and 70 pixels above the rows. Only drawn events advance
        // the level.
        const int y0 = m_iRowsTop - 20 * iLevel - 10;
        MoveToEx(hDC, x, y0, nullptr);
        LineTo(hDC, x, m_axis.top);
        RECT box{x - 100, y0 - 20, x + 100, y0};
        DrawText(hDC, label.c_str(), static_cast<int>(label.size()), &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        iLevel = (iLevel + 1) % 4;
    }
}

// Zoom and paging.

void CHistoricActivityWindow::OnZoomSelected()
{
    const int iData = ComboSelectionData(kZoomComboID);
    if (iData < 0 || iData >= kZoomRows)
        return;
    m_iZoomIndex = iData;
    // The start goes to the page that holds it, so the view never runs
    // past the end of the day.
    const int iPages = 24 / GetZoomHours();
    // For example, a view starting at 18 that changes to twelve hours moves to page 1 and starts
    // at 12.
    SetPage(std::min(m_iStartHour / GetZoomHours(), iPages - 1));
}

void CHistoricActivityWindow::OnHScroll(UINT uCode, uint32_t uPosition)
{
    const int iPages = 24 / GetZoomHours();
    int iPage = m_iStartHour / GetZoomHours();
    switch (uCode) {
    case SB_LINELEFT:
        if (iPage < 1)
            return;
        --iPage;
        break;
    case SB_LINERIGHT:
        if (iPage >= iPages - 1)
            return;
        ++iPage;
        break;
    case SB_THUMBPOSITION:
        // The thumb's share of the range picks the page: halfway along with four pages gives page
        // 2. The cap matters at the far end, where the product is 4, one past the last page.
        iPage = std::min(static_cast<int>(uPosition / static_cast<double>(kScrollRange) * iPages), iPages - 1);
        break;
    default:
        return;
    }
    SetPage(iPage);
}

// Expects a page from 0 to iPages - 1 and does not check it, so callers limit it first. The start
// hour is set before SetViewHours, which reads it. Without a window only the view changes.
void CHistoricActivityWindow::SetPage(int iPage)
{
    const int iPages = 24 / GetZoomHours();
    m_iStartHour = iPage * GetZoomHours();
    SetViewHours();
    if (m_hWnd != nullptr) {
        SetScrollPos(GetDlgItem(m_hWnd, kScrollBarID), SB_CTL, iPage * kScrollRange / iPages, true);
        InvalidateRect(m_hWnd, nullptr, false);
    }
}

// Clicks.

void CHistoricActivityWindow::HandleTimelineClick(int x, int y)
{
    // A client too narrow for an axis has no moment to give.
    if (m_axis.right <= m_axis.left)
        return;
    if (y < m_iRowsTop || y >= m_iRowsBottom || x < m_axis.left || x > m_axis.right)
        return;
    const double dShare = static_cast<double>(x - m_axis.left) / (m_axis.right - m_axis.left);
    // The inverse of TimeToX: on an axis from 100 to 700 with a six-hour view from 06:00, x = 400
    // gives hour 9, or 32400 seconds.
    const int s = static_cast<int>((dShare * GetZoomHours() + m_iStartHour) * 3600);
    SDateTime clicked = m_viewStart;
    clicked.hour = s / 3600;
    clicked.minute = (s / 60) % 60;
    clicked.second = s % 60;
    const auto row = std::find_if(m_rows.begin(), m_rows.end(),
                                  [y](const SActivityRow& r) { return r.iTop <= y && y < r.iTop + kRowHeight; });
    if (row == m_rows.end())
        return;
    // The distance from the row's top tells the lane, hence the source; anything below the third
    // lane is ignored.
    switch ((y - row->iTop) / kLaneHeight) {
    case 2:
        PlayRecordingAt(clicked, m_deviceRecordings, m_iSelectedDevice, RoleDevice, row->iKind, row->iChannel);
        break;
    case 1:
        // The servers are tried in turn until one call returns true; the inner break leaves this
        // loop, the outer one the switch.
        for (const auto& [iID, server] : m_servers)
            if (PlayRecordingAt(clicked, server.recordings, iID, RoleServer, row->iKind, row->iChannel))
                break;
        break;
    case 0:
        PlayRecordingAt(clicked, m_monitorRecordings, 0, RoleLocal, row->iKind, row->iChannel);
        break;
    default:
        break;
    }
}
