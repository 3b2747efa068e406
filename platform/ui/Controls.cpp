/*
 * Holds what the dialog controls share: their class table, the state attached to each window,
 * messages to the parent, text helpers and dates. The table drives both the registration of the
 * classes and the check that a window's state belongs to this layer. A change made by a person in
 * a backend's view is posted to the control as a message, and ControlChanged goes the other way,
 * from the control to the backend.
 */
#include <algorithm>
#include <ctime>
#include <cwctype>
#include <mutex>

#include "platform/Mutex.h"
#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Input.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

struct SControlClassEntry {
    const wchar_t* wszName;
    WNDPROC proc;
    EControlKind kind;
};

// A control class must be listed here to be registered and for UiFindControlState to return its
// state.
const SControlClassEntry kControlClasses[] = {
    {WC_STATIC, &StaticProc, EControlKind::Static},
    {WC_BUTTON, &ButtonProc, EControlKind::Button},
    {WC_EDIT, &EditProc, EControlKind::Edit},
    {WC_COMBOBOX, &ComboBoxProc, EControlKind::ComboBox},
    {WC_LISTBOX, &ListBoxProc, EControlKind::ListBox},
    {TRACKBAR_CLASS, &TrackbarProc, EControlKind::Trackbar},
    {PROGRESS_CLASS, &ProgressProc, EControlKind::Progress},
    {WC_SCROLLBAR, &ScrollBarProc, EControlKind::ScrollBar},
    {MONTHCAL_CLASS, &MonthCalendarProc, EControlKind::MonthCalendar},
    {DATETIMEPICK_CLASS, &DatePickerProc, EControlKind::DatePicker},
};

struct STodayOverride {
    CPlatformMutex mutex;
    bool bSet = false;
    SYSTEMTIME today;
};

STodayOverride& TodayOverride()
{
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static auto* pOverride = new STodayOverride();
    return *pOverride;
}

void PayloadOfViewChange(LPARAM lParam)
{
    // Must delete the same type that UiPostViewChange allocates.
    delete reinterpret_cast<SViewChange*>(lParam);
}

} // namespace

void RegisterDialogControlClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const SControlClassEntry& entry : kControlClasses) {
            WNDCLASS controlClass;
            controlClass.lpfnWndProc = entry.proc;
            controlClass.lpszClassName = entry.wszName;
            RegisterClass(&controlClass);
        }
    });
}

SControlState* UiFindControlState(HWND hWnd)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr || !pRecord->pControlState)
        return nullptr;
    // The cast is made only for windows of a class in the table; state on a window of any other
    // class is answered with null.
    for (const SControlClassEntry& entry : kControlClasses)
        if (SameTextIgnoringCase(pRecord->className, entry.wszName))
            return static_cast<SControlState*>(pRecord->pControlState.get());
    return nullptr;
}

SControlState* ControlStateFor(HWND hWnd, EControlKind kind)
{
    SWindowRecord* pRecord = window_table::FindOwn(hWnd);
    if (pRecord == nullptr)
        return nullptr;
    // The state is made on first use, and kind counts only then: a later call with another kind
    // gets the existing state unchanged. The window record owns it, so the pointer must not be
    // kept beyond the window.
    if (!pRecord->pControlState) {
        auto pState = std::make_shared<SControlState>();
        pState->kind = kind;
        pRecord->pControlState = pState;
    }
    return static_cast<SControlState*>(pRecord->pControlState.get());
}

DWORD ControlStyle(HWND hWnd)
{
    return static_cast<DWORD>(GetWindowLongPtr(hWnd, GWL_STYLE));
}

void NotifyCommand(HWND hCtl, UINT uCode)
{
    const HWND hParent = GetParent(hCtl);
    // The control id goes in the low word and the code in the high word. SendMessage returns after
    // the parent has handled it, and the handler may have destroyed hCtl.
    if (hParent != nullptr)
        SendMessage(hParent, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(GetDlgCtrlID(hCtl)), uCode),
                    reinterpret_cast<LPARAM>(hCtl));
}

LRESULT NotifyParent(HWND hCtl, UINT uCode, NMHDR* pHeader)
{
    const HWND hParent = GetParent(hCtl);
    if (hParent == nullptr)
        return 0;
    // Fills in the common header; the caller sets any fields that follow it in a larger structure.
    // That structure may live on the stack, because SendMessage returns only when the parent is
    // done.
    pHeader->hwndFrom = hCtl;
    pHeader->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hCtl));
    pHeader->code = uCode;
    return SendMessage(hParent, WM_NOTIFY, pHeader->idFrom, reinterpret_cast<LPARAM>(pHeader));
}

void ControlChanged(HWND hCtl)
{
    UiBackendForThisThread().ControlChanged(hCtl);
}

LRESULT CopyTextOut(const std::wstring& text, WPARAM size, LPARAM buffer)
{
    wchar_t* pBuffer = reinterpret_cast<wchar_t*>(buffer);
    // A size of 0 must stop here, because size - 1 would wrap to a huge count.
    if (pBuffer == nullptr || size == 0)
        return 0;
    // size includes the closing null: "Hello" with size 4 gives "Hel" and returns 3.
    const size_t count = std::min<size_t>(text.size(), size - 1);
    std::copy_n(text.data(), count, pBuffer);
    pBuffer[count] = L'\0';
    return static_cast<LRESULT>(count);
}

int CompareTextIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    const size_t count = std::min(a.size(), b.size());
    for (size_t i = 0; i < count; ++i) {
        const wint_t ca = std::towlower(static_cast<wint_t>(a[i]));
        const wint_t cb = std::towlower(static_cast<wint_t>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // When one text begins the other, the shorter sorts first: "ab" comes before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return CompareTextIgnoringCase(a, b) == 0;
}

bool UiPostViewChange(HWND hCtl, const SViewChange& change)
{
    // Only the layer's controls take the payload over.
    if (UiFindControlState(hCtl) == nullptr)
        return false;
    // A disabled window takes no change from a person: its view goes back.
    if (!UiAcceptsPersonInput(hCtl)) {
        ControlChanged(hCtl);
        return false;
    }
    // The change is copied and posted, not applied, so the control's state is still the old one
    // when this returns. The deleter goes with the message because the payload is a raw pointer.
    auto* pChange = new SViewChange(change);
    return PostMessage(hCtl, kUiViewChangedMessage, 0, reinterpret_cast<LPARAM>(pChange), &PayloadOfViewChange);
}

void UiSetTodayForTests(const SYSTEMTIME* pToday)
{
    STodayOverride& today = TodayOverride();
    today.mutex.Lock();
    // Null takes the override away, and UiToday reads the clock again.
    today.bSet = pToday != nullptr;
    if (pToday != nullptr)
        today.today = *pToday;
    today.mutex.Unlock();
}

SYSTEMTIME UiToday()
{
    STodayOverride& today = TodayOverride();
    today.mutex.Lock();
    // Flag and date are copied under one lock, so they belong together; the clock is read after
    // the lock is released.
    const bool bSet = today.bSet;
    SYSTEMTIME date = today.today;
    today.mutex.Unlock();
    if (!bSet) {
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        date = SYSTEMTIME{};
        // tm_year counts from 1900 and tm_mon from 0. The time of day stays zero.
        date.wYear = static_cast<WORD>(local.tm_year + 1900);
        date.wMonth = static_cast<WORD>(local.tm_mon + 1);
        date.wDay = static_cast<WORD>(local.tm_mday);
    }
    UiNormalizeDate(&date);
    return date;
}

// Checks the date and recomputes wDayOfWeek, whose incoming value is ignored. On false nothing has
// been changed. The month is checked before it is used as an index into the tables.
bool UiNormalizeDate(SYSTEMTIME* pDate)
{
    if (pDate == nullptr || pDate->wYear < 1601 || pDate->wYear > 30827 || pDate->wMonth < 1 || pDate->wMonth > 12 ||
        pDate->wDay < 1 || pDate->wHour > 23 || pDate->wMinute > 59 || pDate->wSecond > 59 || pDate->wMilliseconds > 999)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = pDate->wYear;
    // 2000 is a leap year and 1900 is not.
    const bool bLeap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[pDate->wMonth - 1] + (pDate->wMonth == 2 && bLeap ? 1 : 0);
    if (pDate->wDay > days)
        return false;
    // Sakamoto's rule: 0 is Sunday, as the system counts.
    static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so a leap day falls at the end of the
    // counted year. For 29 February 2024, y is 2023 and the sum is 2023 + 505 - 20 + 5 + 3 + 29 =
    // 2545, which leaves 4, a Thursday.
    const int y = pDate->wMonth < 3 ? year - 1 : year;
    pDate->wDayOfWeek = static_cast<WORD>((y + y / 4 - y / 100 + y / 400 + kOffsets[pDate->wMonth - 1] + pDate->wDay) % 7);
    return true;
}
