#pragma once
// The dialog controls (static, button, edit, combo box, list box,
// trackbar, progress bar, scroll bar, month calendar, date picker). Each
// keeps its state in the layer and answers its messages from it; a backend
// only shows it. What a person does in a backend's view comes back as a
// "view changed" message on the layer's queue, and in queue order the
// control takes the change and notifies its parent (WM_COMMAND, WM_NOTIFY,
// WM_HSCROLL, WM_VSCROLL) as the system does. The program's own setting
// messages notify nobody, but where the system does (EN_CHANGE on
// WM_SETTEXT, BN_CLICKED on BM_CLICK).
#include <string>
#include <vector>

#include "platform/ui/DialogTypes.h"

// Registers the control classes once (window creation does it).
void RegisterDialogControlClasses();

enum class EViewChange {
    Clicked,        // a button; an owner-drawn one gets the mouse instead
    Text,           // an edit's or a drop-down combo's text
    TextRefused,    // an edit's view refused a key (its limit or ES_NUMBER)
    Selected,       // a combo's or list box's item (a list box: the whole set)
    DoubleClicked,  // a list box item
    Scrolled,       // a trackbar or scroll bar: the code and the position
    Date,           // a calendar's or date picker's date
};

struct SViewChange {
    EViewChange kind = EViewChange::Clicked;
    std::wstring text;
    int32_t index = -1;
    std::vector<int32_t> selection;  // a multiple-selection list box's set
    UINT uCode = 0;
    int32_t pos = 0;
    SYSTEMTIME date;
    bool bSelect = false;  // a calendar: the person chose the day (MCN_SELECT)
};

// From the backend (or a test helper acting as a person) on the control's
// thread: queued behind what is already there.
bool UiPostViewChange(HWND hCtl, const SViewChange& change);

// A list box's selected items in order (the one of a single-selection box).
std::vector<int32_t> UiListBoxSelection(HWND hWnd);

// The fixed size a month calendar asks for at the dialog font.
constexpr int32_t kMonthCalendarWidth = 250;
constexpr int32_t kMonthCalendarHeight = 180;

// Today's date for month calendars: the local date, or the fixed one given
// (null restores the clock).
void UiSetTodayForTests(const SYSTEMTIME* pToday);
SYSTEMTIME UiToday();
// Fills the day of the week; false for a date that does not exist.
bool UiNormalizeDate(SYSTEMTIME* pDate);

// A window's own scroll bars (WS_HSCROLL, WS_VSCROLL: SB_HORZ, SB_VERT) and
// the scroll bar control (SB_CTL). The position is kept inside the range
// less the page. The new position.
int32_t SetScrollInfo(HWND hWnd, int nBar, const SCROLLINFO* pInfo, bool bRedraw);
bool GetScrollInfo(HWND hWnd, int nBar, SCROLLINFO* pInfo);
int32_t SetScrollPos(HWND hWnd, int nBar, int32_t nPos, bool bRedraw);
int32_t GetScrollPos(HWND hWnd, int nBar);
bool SetScrollRange(HWND hWnd, int nBar, int32_t nMin, int32_t nMax, bool bRedraw);
// A person's scrolling of a window's own bar (the backend's report): the
// tracking position follows, then WM_HSCROLL or WM_VSCROLL.
void UiWindowScrolledByUser(HWND hWnd, int nBar, UINT uCode, int32_t pos);
// The high word that WM_HSCROLL and WM_VSCROLL carry: 16 bits, so a
// position beyond 65,535 stops there (SIF_TRACKPOS has it whole).
uint32_t UiScrollPositionWord(int32_t pos);
