// Trackbars, progress bars, scroll bars and a window's own scroll bars.
#include <algorithm>
#include <map>

#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace {

// Keeps the ranges, positions and page sizes of trackbars, progress bars and scroll bars, and
// turns what the user does into scroll messages. A user's action on a trackbar or scroll bar
// control arrives as kUiViewChangedMessage, one on a window's own bar through
// UiWindowScrolledByUser, and SendScroll passes it on. A trackbar takes the new position before
// its parent hears of it, while a scroll bar records only the track position and waits for the
// program to set the real one. Scroll bar settings go through ApplyScrollInfo, so control bars and
// window bars obey the same limits.
struct SScrollBarState {
    int32_t nMin = 0;
    int32_t nMax = 100;
    UINT nPage = 0;
    int32_t nPos = 0;
    int32_t nTrackPos = 0;
};

// A window's own bars, by handle; dead windows' entries go on the next use.
struct SWindowBars {
    SScrollBarState bars[2];
};
thread_local std::map<HWND, SWindowBars> t_windowBars;

LRESULT PaintRangeControl(HWND hWnd)
{
    PAINTSTRUCT paint;
    BeginPaint(hWnd, &paint);
    EndPaint(hWnd, &paint);
    return 0;
}

// An inverted range collapses to its low end: with low 10 and high 3 the upper limit becomes 10,
// so every value comes out as 10.
int32_t ClampTo(int32_t value, int32_t low, int32_t high)
{
    return std::max(low, std::min(value, std::max(low, high)));
}

// The highest position: the range less the page, as the system keeps it.
int32_t LastScrollPos(const SScrollBarState& bar)
{
    // A page of 10 on the range 0 to 100 gives 100 - 9 = 91, so that the last page ends at nMax.
    // Pages 0 and 1 both leave nMax itself.
    const int64_t last = static_cast<int64_t>(bar.nMax) - std::max<int64_t>(static_cast<int64_t>(bar.nPage) - 1, 0);
    return static_cast<int32_t>(std::max<int64_t>(last, bar.nMin));
}

// Changes only the fields named in fMask, but fits the page and the position to the range whatever
// the mask says. Range comes first, then page, then position, as each limit depends on the one
// before. Returns the position after clamping, which may differ from the one asked for.
int32_t ApplyScrollInfo(SScrollBarState& bar, const SCROLLINFO& info)
{
    if ((info.fMask & SIF_RANGE) != 0) {
        bar.nMin = info.nMin;
        bar.nMax = std::max(info.nMin, info.nMax);
    }
    if ((info.fMask & SIF_PAGE) != 0)
        bar.nPage = info.nPage;
    // The count of positions, ends included, in 64 bits because the full int32_t range holds 2^32
    // of them. A page of 500 on 0 to 100 is cut to 101, and LastScrollPos then gives 0.
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(bar.nMax) - bar.nMin) + 1;
    if (bar.nPage > span)
        bar.nPage = static_cast<UINT>(std::min<uint64_t>(span, UINT32_MAX));
    if ((info.fMask & SIF_POS) != 0)
        bar.nPos = info.nPos;
    bar.nPos = ClampTo(bar.nPos, bar.nMin, LastScrollPos(bar));
    return bar.nPos;
}

bool ReadScrollInfo(const SScrollBarState& bar, SCROLLINFO* pInfo)
{
    if (pInfo == nullptr)
        return false;
    if ((pInfo->fMask & SIF_RANGE) != 0) {
        pInfo->nMin = bar.nMin;
        pInfo->nMax = bar.nMax;
    }
    if ((pInfo->fMask & SIF_PAGE) != 0)
        pInfo->nPage = bar.nPage;
    if ((pInfo->fMask & SIF_POS) != 0)
        pInfo->nPos = bar.nPos;
    if ((pInfo->fMask & SIF_TRACKPOS) != 0)
        pInfo->nTrackPos = bar.nTrackPos;
    return true;
}

// The control keeps its bar in the control state's fields.
SScrollBarState ControlBar(const SControlState& state)
{
    return SScrollBarState{state.rangeMin, state.rangeMax, static_cast<UINT>(state.page), state.pos, state.trackPos};
}

void StoreControlBar(SControlState& state, const SScrollBarState& bar)
{
    state.rangeMin = bar.nMin;
    state.rangeMax = bar.nMax;
    state.page = static_cast<int32_t>(bar.nPage);
    state.pos = bar.nPos;
    state.trackPos = bar.nTrackPos;
}

// Gives null for anything but the two window bars, SB_CTL included. A window met for the first
// time gets default bars, so callers check IsWindow first, or a dead handle would gain an entry.
// The pointer stays good until that window's entry is erased, since adding to a std::map does not
// move other entries.
SScrollBarState* WindowBar(HWND hWnd, int nBar)
{
    if (nBar != SB_HORZ && nBar != SB_VERT)
        return nullptr;
    for (auto it = t_windowBars.begin(); it != t_windowBars.end();)
        it = IsWindow(it->first) ? std::next(it) : t_windowBars.erase(it);
    return &t_windowBars[hWnd].bars[nBar];
}

UINT ScrollMessage(HWND hCtl, DWORD vertical)
{
    return (ControlStyle(hCtl) & vertical) != 0 ? WM_VSCROLL : WM_HSCROLL;
}

// The high word carries a position only for the two thumb codes and is 0 for the rest. Trackbars
// pass their TB_ codes here as well, which have the same values as the SB_ codes in Win32. A null
// hCtl tells the receiver that the window's own bar was moved.
void SendScroll(HWND hTarget, UINT uMsg, UINT uCode, int32_t pos, HWND hCtl)
{
    const bool bThumb = uCode == SB_THUMBTRACK || uCode == SB_THUMBPOSITION;
    SendMessage(hTarget, uMsg, MAKEWPARAM(uCode, bThumb ? UiScrollPositionWord(pos) : 0), reinterpret_cast<LPARAM>(hCtl));
}

int32_t DefaultPageSize(const SControlState& state)
{
    return std::max((state.rangeMax - state.rangeMin) / 5, 1);
}

} // namespace

// Only 16 bits fit in the message. A position of 70000 becomes 65535 rather than wrapping round to
// 4464, while -1 keeps its low word 0xFFFF, which reads as -1 again when taken as signed 16 bits.
uint32_t UiScrollPositionWord(int32_t pos)
{
    if (pos > 0xFFFF)
        return 0xFFFF;
    return static_cast<uint32_t>(pos) & 0xFFFF;
}

LRESULT TrackbarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::Trackbar);
    if (pState == nullptr)
        return 0;
    // Zero means that no page size was set, so one is worked out from the range. Setting 0 with
    // TBM_SETPAGESIZE brings the default back on the next message.
    if (pState->page == 0)
        pState->page = DefaultPageSize(*pState);
    switch (uMsg) {
    case kUiViewChangedMessage: {
        const std::unique_ptr<SViewChange> pChange = TakeViewChange(lParam);
        if (pChange->kind != EViewChange::Scrolled)
            return 0;
        // Stored before the parent is told, so a handler that asks with TBM_GETPOS gets the new
        // position.
        pState->pos = ClampTo(pChange->pos, pState->rangeMin, pState->rangeMax);
        ControlChanged(hWnd);
        const UINT uMsgScroll = ScrollMessage(hWnd, TBS_VERT);
        SendScroll(GetParent(hWnd), uMsgScroll, pChange->uCode, pState->pos, hWnd);
        // Anything but the drag in progress ends with TB_ENDTRACK.
        if (pChange->uCode != TB_THUMBTRACK && pChange->uCode != TB_ENDTRACK)
            SendScroll(GetParent(hWnd), uMsgScroll, TB_ENDTRACK, pState->pos, hWnd);
        return 0;
    }
    case TBM_GETPOS:
        return pState->pos;
    case TBM_GETRANGEMIN:
        return pState->rangeMin;
    case TBM_GETRANGEMAX:
        return pState->rangeMax;
    case TBM_SETPOS:
        pState->pos = ClampTo(static_cast<int32_t>(lParam), pState->rangeMin, pState->rangeMax);
        ControlChanged(hWnd);
        return 0;
    case TBM_SETRANGE:
        // Both ends are signed 16-bit words, so a low word of 0xFFF6 sets a minimum of -10. Wider
        // ranges need TBM_SETRANGEMIN and TBM_SETRANGEMAX.
        pState->rangeMin = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam)));
        pState->rangeMax = static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam)));
        pState->pos = ClampTo(pState->pos, pState->rangeMin, pState->rangeMax);
        ControlChanged(hWnd);
        return 0;
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
        (uMsg == TBM_SETRANGEMIN ? pState->rangeMin : pState->rangeMax) = static_cast<int32_t>(lParam);
        pState->pos = ClampTo(pState->pos, pState->rangeMin, pState->rangeMax);
        ControlChanged(hWnd);
        return 0;
    case TBM_SETPAGESIZE: {
        const int32_t old = pState->page;
        pState->page = static_cast<int32_t>(lParam);
        ControlChanged(hWnd);
        return old;
    }
    case TBM_GETPAGESIZE:
        return pState->page;
    case TBM_SETLINESIZE: {
        const int32_t old = pState->line;
        pState->line = static_cast<int32_t>(lParam);
        ControlChanged(hWnd);
        return old;
    }
    case TBM_GETLINESIZE:
        return pState->line;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        return PaintRangeControl(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

LRESULT ProgressProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::Progress);
    if (pState == nullptr)
        return 0;
    const int32_t old = pState->pos;
    switch (uMsg) {
    case kUiViewChangedMessage:
        TakeViewChange(lParam);
        return 0;
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        const LRESULT previous = MAKELPARAM(pState->rangeMin, pState->rangeMax);
        if (uMsg == PBM_SETRANGE) {
            pState->rangeMin = static_cast<int32_t>(LOWORD(static_cast<uintptr_t>(lParam)));
            pState->rangeMax = static_cast<int32_t>(HIWORD(static_cast<uintptr_t>(lParam)));
        } else {
            pState->rangeMin = static_cast<int32_t>(static_cast<intptr_t>(wParam));
            pState->rangeMax = static_cast<int32_t>(lParam);
        }
        pState->pos = ClampTo(pState->pos, pState->rangeMin, pState->rangeMax);
        ControlChanged(hWnd);
        return previous;
    }
    case PBM_GETRANGE: {
        if (auto* pRange = reinterpret_cast<PBRANGE*>(lParam)) {
            pRange->iLow = pState->rangeMin;
            pRange->iHigh = pState->rangeMax;
        }
        return wParam != 0 ? pState->rangeMin : pState->rangeMax;
    }
    case PBM_SETPOS:
    case PBM_DELTAPOS: {
        // Added in 64 bits so that a large change cannot overflow before the clamp. The wParam is
        // read as signed, so PBM_DELTAPOS can also move back.
        const int64_t wanted = uMsg == PBM_SETPOS ? static_cast<int64_t>(static_cast<int32_t>(wParam))
                                                  : static_cast<int64_t>(pState->pos) + static_cast<int32_t>(wParam);
        pState->pos = static_cast<int32_t>(std::clamp<int64_t>(wanted, pState->rangeMin, std::max(pState->rangeMin, pState->rangeMax)));
        ControlChanged(hWnd);
        return old;
    }
    case PBM_SETSTEP: {
        const int32_t oldStep = pState->step;
        pState->step = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        return oldStep;
    }
    case PBM_STEPIT: {
        // Past the end it starts over from the beginning.
        const int64_t span = static_cast<int64_t>(pState->rangeMax) - pState->rangeMin;
        int64_t next = static_cast<int64_t>(pState->pos) + pState->step;
        // An empty or inverted range has nothing to step through, and a span of 0 would divide by
        // zero below.
        if (span <= 0) {
            next = pState->rangeMin;
        } else if (next > pState->rangeMax) {
            // On 0 to 100 with a step of 10, 95 goes to 105 and then to 0 + 5 % 100 = 5, while 90
            // stops at exactly 100. A negative step wraps the other way: 5 with -10 gives -5 and
            // then 100 - 5 = 95.
            next = pState->rangeMin + (next - pState->rangeMax) % span;
        } else if (next < pState->rangeMin) {
            next = pState->rangeMax - (pState->rangeMin - next) % span;
        }
        pState->pos = static_cast<int32_t>(next);
        ControlChanged(hWnd);
        return old;
    }
    case PBM_GETPOS:
        return pState->pos;
    case WM_PAINT:
        return PaintRangeControl(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

LRESULT ScrollBarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::ScrollBar);
    if (pState == nullptr)
        return 0;
    // The set messages work on this copy and break out of the switch, so that the end of the
    // function stores it and reports the change. Cases that return leave the stored range, page
    // and position alone.
    SScrollBarState bar = ControlBar(*pState);
    const int32_t old = bar.nPos;
    LRESULT result = 0;
    switch (uMsg) {
    case kUiViewChangedMessage: {
        const std::unique_ptr<SViewChange> pChange = TakeViewChange(lParam);
        if (pChange->kind != EViewChange::Scrolled)
            return 0;
        // The bar itself only reports; the program moves it.
        const bool bThumb = pChange->uCode == SB_THUMBTRACK || pChange->uCode == SB_THUMBPOSITION;
        if (bThumb) {
            pState->trackPos = ClampTo(pChange->pos, bar.nMin, LastScrollPos(bar));
        }
        const UINT uMsgScroll = ScrollMessage(hWnd, SBS_VERT);
        SendScroll(GetParent(hWnd), uMsgScroll, pChange->uCode, pState->trackPos, hWnd);
        // Each action but a drag in progress closes with SB_ENDSCROLL. The parent may have
        // destroyed the bar while handling the first message, hence the IsWindow check.
        if (pChange->uCode != SB_THUMBTRACK && pChange->uCode != SB_ENDSCROLL && IsWindow(hWnd))
            SendScroll(GetParent(hWnd), uMsgScroll, SB_ENDSCROLL, 0, hWnd);
        ControlChanged(hWnd);
        return 0;
    }
    case SBM_SETPOS:
        bar.nPos = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        // Called for the clamp at its end: with range 0 to 100 and page 10, a position of 95
        // becomes 91.
        ApplyScrollInfo(bar, SCROLLINFO{});
        result = old;
        break;
    case SBM_GETPOS:
        return bar.nPos;
    case SBM_SETRANGE: {
        SCROLLINFO info;
        info.fMask = SIF_RANGE;
        info.nMin = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        info.nMax = static_cast<int32_t>(lParam);
        ApplyScrollInfo(bar, info);
        result = old;
        break;
    }
    case SBM_GETRANGE:
        if (auto* pMin = reinterpret_cast<int32_t*>(wParam))
            *pMin = bar.nMin;
        if (auto* pMax = reinterpret_cast<int32_t*>(lParam))
            *pMax = bar.nMax;
        return 0;
    case SBM_SETSCROLLINFO: {
        const auto* pInfo = reinterpret_cast<const SCROLLINFO*>(lParam);
        if (pInfo == nullptr)
            return bar.nPos;
        result = ApplyScrollInfo(bar, *pInfo);
        break;
    }
    case SBM_GETSCROLLINFO:
        return ReadScrollInfo(bar, reinterpret_cast<SCROLLINFO*>(lParam)) ? 1 : 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        return PaintRangeControl(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    // A message that changed nothing skips the store, so the track position of a drag is kept. A
    // real change sets the track position to the new position.
    if (bar.nPos != pState->pos || bar.nMin != pState->rangeMin || bar.nMax != pState->rangeMax ||
        static_cast<int32_t>(bar.nPage) != pState->page) {
        bar.nTrackPos = bar.nPos;
        StoreControlBar(*pState, bar);
        ControlChanged(hWnd);
    }
    return result;
}

// With SB_CTL, hWnd is the scroll bar control itself and the request goes on as a message;
// otherwise it is the window that owns the bar. Returns the clamped position, or 0 on failure,
// which looks the same as a real position 0.
int32_t SetScrollInfo(HWND hWnd, int nBar, const SCROLLINFO* pInfo, bool bRedraw)
{
    if (pInfo == nullptr)
        return 0;
    if (nBar == SB_CTL)
        return static_cast<int32_t>(SendMessage(hWnd, SBM_SETSCROLLINFO, bRedraw ? 1 : 0, reinterpret_cast<LPARAM>(pInfo)));
    SScrollBarState* pBar = IsWindow(hWnd) ? WindowBar(hWnd, nBar) : nullptr;
    if (pBar == nullptr)
        return 0;
    const int32_t pos = ApplyScrollInfo(*pBar, *pInfo);
    pBar->nTrackPos = pos;
    ControlChanged(hWnd);
    return pos;
}

// A live window whose bars were never set still succeeds and reads the defaults, as WindowBar
// makes the entry on demand.
bool GetScrollInfo(HWND hWnd, int nBar, SCROLLINFO* pInfo)
{
    if (nBar == SB_CTL)
        return SendMessage(hWnd, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(pInfo)) != 0;
    SScrollBarState* pBar = IsWindow(hWnd) ? WindowBar(hWnd, nBar) : nullptr;
    return pBar != nullptr && ReadScrollInfo(*pBar, pInfo);
}

int32_t SetScrollPos(HWND hWnd, int nBar, int32_t nPos, bool bRedraw)
{
    SCROLLINFO info;
    info.fMask = SIF_POS;
    GetScrollInfo(hWnd, nBar, &info);
    const int32_t old = info.nPos;
    info.fMask = SIF_POS;
    info.nPos = nPos;
    SetScrollInfo(hWnd, nBar, &info, bRedraw);
    return old;
}

int32_t GetScrollPos(HWND hWnd, int nBar)
{
    SCROLLINFO info;
    info.fMask = SIF_POS;
    return GetScrollInfo(hWnd, nBar, &info) ? info.nPos : 0;
}

bool SetScrollRange(HWND hWnd, int nBar, int32_t nMin, int32_t nMax, bool bRedraw)
{
    SCROLLINFO info;
    info.fMask = SIF_RANGE;
    info.nMin = nMin;
    info.nMax = nMax;
    SetScrollInfo(hWnd, nBar, &info, bRedraw);
    return IsWindow(hWnd);
}

// Leaves nPos alone: the window's handler moves the bar by calling SetScrollInfo, which also
// brings the track position back in line.
void UiWindowScrolledByUser(HWND hWnd, int nBar, UINT uCode, int32_t pos)
{
    SScrollBarState* pBar = IsWindow(hWnd) ? WindowBar(hWnd, nBar) : nullptr;
    if (pBar == nullptr)
        return;
    if (uCode == SB_THUMBTRACK || uCode == SB_THUMBPOSITION)
        pBar->nTrackPos = ClampTo(pos, pBar->nMin, LastScrollPos(*pBar));
    const int32_t track = pBar->nTrackPos;
    SendScroll(hWnd, nBar == SB_VERT ? WM_VSCROLL : WM_HSCROLL, uCode, track, nullptr);
}
