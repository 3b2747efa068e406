// Month calendars and date and time pickers.
#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace {

// Compares neither the time of day nor the day of the week, which follows from the date.
bool SameDay(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

// Exact to the second. Dates that differ only in their milliseconds count as the same, so the
// picker reports no change for them.
bool SameMoment(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    return SameDay(a, b) && a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

// A calendar's day: its time of day cleared.
SYSTEMTIME DayOnly(SYSTEMTIME date)
{
    date.wHour = date.wMinute = date.wSecond = date.wMilliseconds = 0;
    return date;
}

// Year 0 marks a state without a date yet. Both procedures call this ahead of their messages, so
// that no handler reads an empty date. The picker's valid flag is not touched.
void EnsureDate(SControlState& state)
{
    if (state.date.wYear == 0)
        state.date = DayOnly(UiToday());
}

LRESULT PaintDateControl(HWND hWnd)
{
    PAINTSTRUCT paint;
    BeginPaint(hWnd, &paint);
    EndPaint(hWnd, &paint);
    return 0;
}

// Takes a day from the view. MCN_SELCHANGE goes out when the day differs, MCN_SELECT when the
// person chose it, so a click on the day already selected gives MCN_SELECT alone and a click on a
// new day gives both, in that order.
void CalendarViewChange(HWND hWnd, SControlState& state, const SViewChange& change)
{
    SYSTEMTIME date = DayOnly(change.date);
    if (change.kind != EViewChange::Date || !UiNormalizeDate(&date)) {
        // A refused change, such as one for 31 April, has the backend show the stored day again.
        ControlChanged(hWnd);
        return;
    }
    NMSELCHANGE selection;
    // The calendar selects single days, so the range starts and ends on the same one.
    selection.stSelStart = date;
    selection.stSelEnd = date;
    if (!SameDay(date, state.date)) {
        // Stored before the parent hears of it: MCM_GETCURSEL from its handler already gives the
        // new day.
        state.date = date;
        ControlChanged(hWnd);
        NotifyParent(hWnd, MCN_SELCHANGE, &selection.nmhdr);
    }
    // The MCN_SELCHANGE handler may have destroyed the calendar, hence the test. The state must
    // not be used from here on for the same reason.
    if (change.bSelect && IsWindow(hWnd))
        NotifyParent(hWnd, MCN_SELECT, &selection.nmhdr);
}

// Takes a date from the view. Unlike the calendar, the picker keeps the time of day and compares
// it, so a change of the time alone also notifies.
void PickerViewChange(HWND hWnd, SControlState& state, const SViewChange& change)
{
    SYSTEMTIME date = change.date;
    if (change.kind != EViewChange::Date || !UiNormalizeDate(&date)) {
        ControlChanged(hWnd);
        return;
    }
    // While the picker holds no date, the equal date still counts as a change, because it goes
    // from none to valid.
    if (state.bDateValid && SameMoment(date, state.date))
        return;
    state.date = date;
    state.bDateValid = true;
    ControlChanged(hWnd);
    NMDATETIMECHANGE notification;
    notification.dwFlags = GDT_VALID;
    notification.st = date;
    // Date and flag are already stored, so DTM_GETSYSTEMTIME from the parent's handler agrees with
    // the notification.
    NotifyParent(hWnd, DTN_DATETIMECHANGE, &notification.nmhdr);
}

} // namespace

LRESULT MonthCalendarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::MonthCalendar);
    if (pState == nullptr)
        return 0;
    EnsureDate(*pState);
    switch (uMsg) {
    case kUiViewChangedMessage:
        // The payload is a temporary that lives until this statement ends, long enough for the
        // call to use it by reference.
        CalendarViewChange(hWnd, *pState, *TakeViewChange(lParam));
        return 0;
    case MCM_GETCURSEL:
        if (auto* pDate = reinterpret_cast<SYSTEMTIME*>(lParam)) {
            *pDate = pState->date;
            return 1;
        }
        return 0;
    case MCM_SETCURSEL: {
        const auto* pDate = reinterpret_cast<const SYSTEMTIME*>(lParam);
        if (pDate == nullptr)
            return 0;
        // The program's date loses its time of day like the view's. One that does not exist
        // answers 0 and leaves the stored day alone.
        SYSTEMTIME date = DayOnly(*pDate);
        if (!UiNormalizeDate(&date))
            return 0;
        pState->date = date;
        ControlChanged(hWnd);
        return 1;
    }
    case MCM_GETTODAY:
        // Today is asked for on each call and not kept, so the answer moves on with the date.
        if (auto* pDate = reinterpret_cast<SYSTEMTIME*>(lParam)) {
            *pDate = DayOnly(UiToday());
            return 1;
        }
        return 0;
    case MCM_GETMINREQRECT:
        if (auto* pRect = reinterpret_cast<RECT*>(lParam)) {
            *pRect = RECT{0, 0, kMonthCalendarWidth, kMonthCalendarHeight};
            return 1;
        }
        return 0;
    case WM_GETDLGCODE:
        // Asks the dialog to leave the arrow keys to the calendar and not move the focus with
        // them.
        return DLGC_WANTARROWS;
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        return PaintDateControl(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

LRESULT DatePickerProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::DatePicker);
    if (pState == nullptr)
        return 0;
    EnsureDate(*pState);
    switch (uMsg) {
    case kUiViewChangedMessage:
        PickerViewChange(hWnd, *pState, *TakeViewChange(lParam));
        return 0;
    case DTM_GETSYSTEMTIME: {
        auto* pDate = reinterpret_cast<SYSTEMTIME*>(lParam);
        // Three answers are possible: GDT_ERROR without a buffer, GDT_NONE when no date is set,
        // with the buffer left untouched, and GDT_VALID with the date filled in.
        if (pDate == nullptr)
            return GDT_ERROR;
        if (!pState->bDateValid)
            return GDT_NONE;
        *pDate = pState->date;
        return GDT_VALID;
    }
    case DTM_SETSYSTEMTIME: {
        if (wParam == GDT_NONE) {
            // Only a picker with DTS_SHOWNONE can be without a date; others refuse and keep
            // theirs.
            if ((ControlStyle(hWnd) & DTS_SHOWNONE) == 0)
                return 0;
            // Clears the flag alone. The date itself stays in the state while it does not count.
            pState->bDateValid = false;
            ControlChanged(hWnd);
            return 1;
        }
        const auto* pDate = reinterpret_cast<const SYSTEMTIME*>(lParam);
        if (wParam != GDT_VALID || pDate == nullptr)
            return 0;
        // A copy is checked, because UiNormalizeDate writes the day of the week into it and the
        // caller's date is const. A failure leaves the old date in place.
        SYSTEMTIME date = *pDate;
        if (!UiNormalizeDate(&date))
            return 0;
        pState->date = date;
        pState->bDateValid = true;
        ControlChanged(hWnd);
        return 1;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        return PaintDateControl(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}
