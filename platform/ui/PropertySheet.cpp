/*
 * Implements a tab control and, on top of it, property sheets: a dialog with one child dialog per
 * page, a tab strip and the OK, Cancel and Apply buttons. A person's tab choice travels as a
 * private message to the tab, which asks its parent with TCN_SELCHANGING, moves the selection and
 * reports TCN_SELCHANGE; the sheet then swaps the visible page. Pages are consulted through
 * WM_NOTIFY and can refuse to be left or applied. Sheet state is kept per thread, from
 * WM_INITDIALOG until WM_DESTROY.
 */
#include "platform/ui/PropertySheet.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/Gdi.h"
#include "platform/ui/Input.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

// The layer's private message of a person's tab choice (wParam the tab).
constexpr UINT kUiTabChosenMessage = 0x03F1;

struct STabState {
    std::vector<std::wstring> items;
    // The selected tab, or -1 exactly when there are no items: the first insertion selects 0, and
    // TCM_SETCURSEL refuses an index out of range.
    int32_t curSel = -1;
};

// The class is checked first, so that another control's state is not read as an STabState. Null
// for any window that is not a tab control.
STabState* TabState(HWND hWnd)
{
    if (GetClassName(hWnd) != WC_TABCONTROL)
        return nullptr;
    return window_table::ControlState<STabState>(hWnd);
}

// Lays the tabs side by side from x = 2, each as wide as its text plus 12. Texts measuring 30 and
// 50 give 2 to 44 and 44 to 106. Painting, hit testing and TCM_GETITEMRECT share this, so what is
// drawn is what can be clicked. Without a device context each tab is 12 wide.
std::vector<RECT> TabRects(HWND hWnd, const STabState& state)
{
    std::vector<RECT> rects;
    const HDC hDC = GetDC(hWnd);
    int32_t x = 2;
    for (const std::wstring& item : state.items) {
        SIZE size{};
        if (hDC != nullptr)
            GetTextExtentPoint32(hDC, item.c_str(), static_cast<int>(item.size()), &size);
        const int32_t width = static_cast<int32_t>(size.cx) + 12;
        rects.push_back(RECT{x, 0, x + width, kTabStripHeight});
        x += width;
    }
    if (hDC != nullptr)
        ReleaseDC(hWnd, hDC);
    return rects;
}

// Sent, not posted: the header lives on this stack frame, and the caller needs the parent's
// answer. Without a parent the answer is 0, which lets a selection change go ahead.
LRESULT NotifyTabParent(HWND hWnd, UINT uCode)
{
    NMHDR header;
    header.hwndFrom = hWnd;
    header.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hWnd));
    header.code = uCode;
    const HWND hParent = GetParent(hWnd);
    return hParent != nullptr ? SendMessage(hParent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header)) : 0;
}

void PaintTabs(HWND hWnd, const STabState& state)
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(hWnd, &paint);
    if (hDC == nullptr)
        return;
    RECT client;
    GetClientRect(hWnd, &client);
    const HBRUSH hFace = CreateSolidBrush(RGB(240, 240, 240));
    const HBRUSH hLine = CreateSolidBrush(RGB(160, 160, 160));
    const HBRUSH hPage = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(hDC, &client, hFace);
    // The page frame starts on the last row of the strip, so it overlaps the bottom edge of the
    // tabs by one pixel.
    RECT page{client.left, kTabStripHeight - 1, client.right, client.bottom};
    FillRect(hDC, &page, hPage);
    FrameRect(hDC, &page, hLine);
    // Keeps DrawText from filling the text background over the tab's own colour.
    SetBkMode(hDC, TRANSPARENT);
    const std::vector<RECT> rects = TabRects(hWnd, state);
    for (size_t i = 0; i < rects.size(); ++i) {
        RECT tab = rects[i];
        if (static_cast<int32_t>(i) == state.curSel) {
            tab.bottom = kTabStripHeight;
            FillRect(hDC, &tab, hPage);
        }
        FrameRect(hDC, &tab, hLine);
        DrawText(hDC, state.items[i].c_str(), static_cast<int>(state.items[i].size()), &tab,
                 DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    // The brushes are created anew for each paint, so they have to be deleted here or every
    // repaint would leak three.
    DeleteObject(hFace);
    DeleteObject(hLine);
    DeleteObject(hPage);
    EndPaint(hWnd, &paint);
}

// Follows each change of items or selection: the window repaints and the thread's backend learns
// of the change.
void TabShown(HWND hWnd)
{
    InvalidateRect(hWnd, nullptr, true);
    UiBackendForThisThread().ControlChanged(hWnd);
}

LRESULT TabProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    STabState* pState = TabState(hWnd);
    if (pState == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case TCM_GETITEMCOUNT:
        return static_cast<LRESULT>(pState->items.size());
    case TCM_INSERTITEMW: {
        const auto* pItem = reinterpret_cast<const TCITEM*>(lParam);
        if (pItem == nullptr)
            return -1;
        // An index past the end appends. BuildSheet relies on this when it skips a page.
        const size_t at = std::min<size_t>(wParam, pState->items.size());
        pState->items.insert(pState->items.begin() + static_cast<std::ptrdiff_t>(at),
                             pItem->pszText != nullptr ? pItem->pszText : L"");
        // The selection stays on the same item: with tab 1 selected, inserting at 0 or 1 moves
        // curSel to 2, and inserting at 2 leaves it.
        if (pState->curSel < 0)
            pState->curSel = 0;
        else if (static_cast<size_t>(pState->curSel) >= at)
            ++pState->curSel;
        TabShown(hWnd);
        return static_cast<LRESULT>(at);
    }
    case TCM_GETITEMW: {
        auto* pItem = reinterpret_cast<TCITEM*>(lParam);
        if (pItem == nullptr || wParam >= pState->items.size())
            return 0;
        // The title is copied into the item's own string, so it stays valid when the tabs change
        // later.
        pItem->text = pState->items[wParam];
        return 1;
    }
    case TCM_DELETEALLITEMS:
        pState->items.clear();
        pState->curSel = -1;
        TabShown(hWnd);
        return 1;
    case TCM_GETCURSEL:
        return pState->curSel;
    case TCM_SETCURSEL: {
        if (wParam >= pState->items.size())
            return -1;
        // Returns the earlier selection and does not notify the parent. EnterPage depends on that:
        // it sends this message while handling TCN_SELCHANGE and would otherwise start another
        // change.
        const int32_t old = pState->curSel;
        pState->curSel = static_cast<int32_t>(wParam);
        TabShown(hWnd);
        return old;
    }
    case TCM_GETITEMRECT: {
        auto* pRect = reinterpret_cast<RECT*>(lParam);
        const std::vector<RECT> rects = TabRects(hWnd, *pState);
        if (pRect == nullptr || wParam >= rects.size())
            return 0;
        *pRect = rects[wParam];
        return 1;
    }
    case WM_LBUTTONDOWN: {
        // Tabs are half-open ranges, so a click at x = 44 between 2 to 44 and 44 to 106 hits the
        // second one alone. The rectangles are a local copy, so the loop stays valid even if a
        // handler changes the control.
        const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const std::vector<RECT> rects = TabRects(hWnd, *pState);
        for (size_t i = 0; i < rects.size(); ++i)
            if (point.x >= rects[i].left && point.x < rects[i].right && point.y >= rects[i].top && point.y < rects[i].bottom)
                SendMessage(hWnd, kUiTabChosenMessage, i, 0);
        return 0;
    }
    case kUiTabChosenMessage: {
        // Choosing the tab that is already current does nothing, so its page is not asked to
        // leave.
        if (wParam >= pState->items.size() || static_cast<int32_t>(wParam) == pState->curSel)
            return 0;
        // The parent may keep the tab where it is.
        if (NotifyTabParent(hWnd, TCN_SELCHANGING) != 0) {
            // curSel has not moved; the redraw and the word to the backend make the display follow
            // the old selection.
            TabShown(hWnd);
            return 0;
        }
        // The parent's handler may have destroyed the control or removed tabs, so the state is
        // fetched and the index checked again.
        pState = TabState(hWnd);
        if (pState == nullptr || wParam >= pState->items.size())
            return 0;
        // The selection moves before TCN_SELCHANGE, because the sheet reads the new page from
        // TCM_GETCURSEL.
        pState->curSel = static_cast<int32_t>(wParam);
        TabShown(hWnd);
        NotifyTabParent(hWnd, TCN_SELCHANGE);
        return 0;
    }
    case WM_PAINT:
        PaintTabs(hWnd, *pState);
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// Sheets.

struct SSheetState {
    // Read only while the sheet is being built; the later messages work from the fields below.
    PROPSHEETHEADER header;
    bool bModeless = false;
    HWND hWndTab = nullptr;
    // The pages that were really created, in tab order. An index here is also the tab's index and
    // the index into changed.
    std::vector<HWND> pages;
    std::vector<bool> changed;
    // The visible page, or -1 before the first page is entered and after the sheet is finished.
    int32_t current = -1;
    // Set once by FinishSheet. A modeless sheet still exists then, merely hidden, and this keeps
    // its buttons and PSM_SETCURSEL from acting again.
    bool bDone = false;
};

// One map per thread, so no lock is needed, and a sheet is found only from the thread that created
// it.
std::map<HWND, std::unique_ptr<SSheetState>>& Sheets()
{
    static thread_local std::map<HWND, std::unique_ptr<SSheetState>> sheets;
    return sheets;
}

SSheetState* SheetOf(HWND hWnd)
{
    auto it = Sheets().find(hWnd);
    return it == Sheets().end() ? nullptr : it->second.get();
}

// A page whose window is gone answers 0, which for PSN_KILLACTIVE means that it agrees to be left.
LRESULT NotifyPage(HWND hSheet, HWND hPage, UINT uCode, LPARAM lParam = 0)
{
    if (!IsWindow(hPage))
        return 0;
    PSHNOTIFY notify;
    notify.hdr.hwndFrom = hSheet;
    notify.hdr.idFrom = 0;
    notify.hdr.code = uCode;
    notify.lParam = lParam;
    return SendMessage(hPage, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

// Apply is enabled while at least one page is marked changed.
void ShowApply(HWND hSheet, const SSheetState& state)
{
    const bool bAny = std::find(state.changed.begin(), state.changed.end(), true) != state.changed.end();
    EnableWindow(GetDlgItem(hSheet, ID_APPLY_NOW), bAny);
}

// False when the current page refuses to go (PSN_KILLACTIVE answered TRUE).
bool LeaveCurrentPage(HWND hSheet, SSheetState& state)
{
    if (state.current < 0)
        return true;
    return NotifyPage(hSheet, state.pages[static_cast<size_t>(state.current)], PSN_KILLACTIVE) == 0;
}

// Makes a page current without asking the old one; callers that replace a page get its consent
// through LeaveCurrentPage first. The index must be valid for pages. The new page is shown before
// it hears PSN_SETACTIVE.
void EnterPage(HWND hSheet, SSheetState& state, int32_t index)
{
    if (state.current >= 0 && state.current != index)
        ShowWindow(state.pages[static_cast<size_t>(state.current)], SW_HIDE);
    state.current = index;
    SendMessage(state.hWndTab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    const HWND hPage = state.pages[static_cast<size_t>(index)];
    ShowWindow(hPage, SW_SHOW);
    NotifyPage(hSheet, hPage, PSN_SETACTIVE);
}

// Every page applies; false when one refuses.
bool ApplyPages(HWND hSheet, SSheetState& state, bool bOk)
{
    // Stops at the first refusal. If the second of three pages refuses, the first has already
    // applied, the third is not asked, and all changed marks stay, so Apply remains available.
    // lParam is 1 for OK and 0 for Apply.
    for (HWND hPage : state.pages)
        if (NotifyPage(hSheet, hPage, PSN_APPLY, bOk ? 1 : 0) != PSNRET_NOERROR)
            return false;
    std::fill(state.changed.begin(), state.changed.end(), false);
    ShowApply(hSheet, state);
    return true;
}

void FinishSheet(HWND hSheet, SSheetState& state, bool bOk)
{
    // Set before anything else, since the calls below send messages that may come back to the
    // sheet.
    state.bDone = true;
    if (state.current >= 0)
        ShowWindow(state.pages[static_cast<size_t>(state.current)], SW_HIDE);
    // From here PSM_GETCURRENTPAGEHWND answers 0, by which the owner of a modeless sheet can tell
    // that it is finished and may be destroyed.
    state.current = -1;
    if (state.bModeless)
        ShowWindow(hSheet, SW_HIDE);
    else
        EndDialog(hSheet, bOk ? IDOK : IDCANCEL);
}

// Creates the tab control, the pages and the buttons inside the sheet's client area, then enters
// the start page. Runs once, from WM_INITDIALOG.
void BuildSheet(HWND hSheet, SSheetState& state)
{
    RECT client{};
    GetClientRect(hSheet, &client);
    // A button is 50 by 14 dialog units; MapDialogRect turns that into pixels for the sheet's
    // font.
    RECT buttonUnits{0, 0, 50, 14};
    MapDialogRect(hSheet, &buttonUnits);
    const int32_t margin = 7;
    const int32_t buttonHeight = buttonUnits.bottom;
    const int32_t buttonWidth = buttonUnits.right;
    // Leaves a margin, the button row and another margin at the bottom: a client height of 300 and
    // buttons of 23 give 300 - 7 - 23 - 7 = 263.
    const int32_t tabBottom = client.bottom - margin - buttonHeight - margin;
    // The pages are siblings lying over this control, so WS_CLIPSIBLINGS keeps the tab from
    // painting across them.
    state.hWndTab = CreateWindowEx(0, WC_TABCONTROL, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, margin, margin,
                                   client.right - 2 * margin, tabBottom - margin, hSheet, kSheetTabID, nullptr);
    for (size_t i = 0; i < state.header.pages.size(); ++i) {
        const PROPSHEETPAGE& page = state.header.pages[i];
        if (page.pTemplate == nullptr)
            continue;
        SDialogTemplate child = *page.pTemplate;
        // Replaces the template's own style, so a caption, border or popup style meant for a
        // free-standing dialog does not apply inside the sheet.
        child.style = WS_CHILD;
        child.x = 0;
        child.y = 0;
        const HWND hPage = CreateDialogParam(child, hSheet, page.pfnDlgProc, page.lParam);
        if (hPage == nullptr)
            continue;
        MoveWindow(hPage, margin + 1, margin + kTabStripHeight, client.right - 2 * margin - 2,
                   tabBottom - margin - kTabStripHeight - 1, true);
        ShowWindow(hPage, SW_HIDE);
        // A page without a template, or one that could not be created, never gets here and has no
        // tab either, which keeps both lists parallel.
        state.pages.push_back(hPage);
        state.changed.push_back(false);
        TCITEM item;
        const std::wstring title = page.pszTitle != nullptr                  ? page.pszTitle
                                   : page.pTemplate->wszCaption != nullptr ? page.pTemplate->wszCaption
                                                                           : L"";
        item.pszText = title.c_str();
        // i counts the header's pages, yet the tab still matches: if page 1 of 0 to 2 was skipped,
        // page 2 asks for index 2 and, with one tab present, is put at 1, its place in pages.
        SendMessage(state.hWndTab, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
    }
    struct SButton {
        int iID;
        const wchar_t* wszText;
        DWORD style;
    };
    const SButton buttons[] = {
        {IDOK, L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDCANCEL, L"Cancel", BS_PUSHBUTTON | WS_TABSTOP},
        {ID_APPLY_NOW, L"&Apply", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED},
    };
    const bool bApply = (state.header.dwFlags & PSH_NOAPPLYNOW) == 0;
    const int32_t count = bApply ? 3 : 2;
    for (int32_t i = 0; i < 3; ++i) {
        // Slots count from the right. With Apply, a client width of 400 and buttons of 75, Apply
        // is at 318, Cancel at 237 and OK at 156. Without Apply, Cancel and OK each move one slot
        // to the right.
        const int32_t slot = count - 1 - i;  // from the right edge
        const int32_t x = client.right - margin - (slot + 1) * buttonWidth - slot * 6;
        const HWND hButton = CreateWindowEx(0, WC_BUTTON, buttons[i].wszText, WS_CHILD | buttons[i].style, x,
                                            client.bottom - margin - buttonHeight, buttonWidth, buttonHeight, hSheet,
                                            buttons[i].iID, nullptr);
        // Without Apply the button is there but hidden, as the system has it.
        if (i < count)
            ShowWindow(hButton, SW_SHOW);
    }
    // A start page past the end falls back to the last page.
    if (!state.pages.empty())
        EnterPage(hSheet, state, static_cast<int32_t>(std::min<size_t>(state.header.nStartPage, state.pages.size() - 1)));
}

INT_PTR SheetProc(HWND hSheet, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        // lParam points to a local of PropertySheet, so the sheet keeps a copy of its own in the
        // map.
        SSheetState* pState = (Sheets()[hSheet] = std::make_unique<SSheetState>(*reinterpret_cast<const SSheetState*>(lParam))).get();
        if (pState->header.pszCaption != nullptr)
            SetWindowText(hSheet, pState->header.pszCaption);
        BuildSheet(hSheet, *pState);
        return 1;
    }
    SSheetState* pState = SheetOf(hSheet);
    if (pState == nullptr)
        return 0;
    switch (uMsg) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            // The order matters: the current page must agree to be left before any page is told to
            // apply, and the sheet closes only when all have accepted.
            if (!pState->bDone && LeaveCurrentPage(hSheet, *pState) && ApplyPages(hSheet, *pState, true))
                FinishSheet(hSheet, *pState, true);
            return 1;
        case IDCANCEL:
            if (pState->bDone)
                return 1;
            // Every page hears PSN_RESET, and none can stop the cancelling.
            for (HWND hPage : pState->pages)
                NotifyPage(hSheet, hPage, PSN_RESET);
            FinishSheet(hSheet, *pState, false);
            return 1;
        case ID_APPLY_NOW:
            if (!pState->bDone && LeaveCurrentPage(hSheet, *pState))
                ApplyPages(hSheet, *pState, false);
            return 1;
        default:
            return 0;
        }
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        if (pHeader == nullptr || pHeader->hwndFrom != pState->hWndTab)
            return 0;
        if (pHeader->code == TCN_SELCHANGING) {
            // SetDialogResult carries the answer back to the tab, while returning 1 only says that
            // the message was handled. A result of 1 keeps the tab where it is.
            SetDialogResult(hSheet, LeaveCurrentPage(hSheet, *pState) ? 0 : 1);
            return 1;
        }
        if (pHeader->code == TCN_SELCHANGE) {
            // The old page has already agreed at TCN_SELCHANGING, so it is not asked again here.
            const auto index = static_cast<int32_t>(SendMessage(pState->hWndTab, TCM_GETCURSEL, 0, 0));
            if (index >= 0 && static_cast<size_t>(index) < pState->pages.size())
                EnterPage(hSheet, *pState, index);
        }
        return 1;
    }
    case PSM_SETCURSEL:
        // LeaveCurrentPage is tested last, so the page is asked only when there is really another
        // page to go to.
        if (wParam < pState->pages.size() && !pState->bDone && static_cast<int32_t>(wParam) != pState->current &&
            LeaveCurrentPage(hSheet, *pState))
            EnterPage(hSheet, *pState, static_cast<int32_t>(wParam));
        SetDialogResult(hSheet, 1);
        return 1;
    case PSM_CHANGED:
    case PSM_UNCHANGED:
        // wParam is the page's window; a window that is not a page of this sheet changes no mark.
        for (size_t i = 0; i < pState->pages.size(); ++i)
            if (pState->pages[i] == reinterpret_cast<HWND>(wParam))
                pState->changed[i] = uMsg == PSM_CHANGED;
        ShowApply(hSheet, *pState);
        return 1;
    case PSM_PRESSBUTTON: {
        const int iID = wParam == PSBTN_OK ? IDOK : wParam == PSBTN_CANCEL ? IDCANCEL : wParam == PSBTN_APPLYNOW ? ID_APPLY_NOW : 0;
        // Posted, so a page may press a button from inside its own notification handler: the press
        // runs later, by the same path as a click. Other button codes give 0 and are ignored.
        if (iID != 0)
            PostMessage(hSheet, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(iID), BN_CLICKED),
                        reinterpret_cast<LPARAM>(GetDlgItem(hSheet, iID)));
        return 1;
    }
    case PSM_GETTABCONTROL:
        SetDialogResult(hSheet, reinterpret_cast<LONG_PTR>(pState->hWndTab));
        return 1;
    case PSM_GETCURRENTPAGEHWND:
        SetDialogResult(hSheet, pState->current >= 0 ? reinterpret_cast<LONG_PTR>(pState->pages[static_cast<size_t>(pState->current)]) : 0);
        return 1;
    case PSM_ISDIALOGMESSAGE:
        SetDialogResult(hSheet, IsDialogMessage(hSheet, reinterpret_cast<MSG*>(lParam)) ? 1 : 0);
        return 1;
    case WM_DESTROY:
        // Frees the state that pState points to, so nothing may use it afterwards; later messages
        // find no sheet and return 0.
        Sheets().erase(hSheet);
        return 0;
    default:
        return 0;
    }
}

} // namespace

// May be called from any thread and before every sheet; the class is registered once per process.
void RegisterTabControlClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS tabClass;
        tabClass.lpfnWndProc = &TabProc;
        tabClass.lpszClassName = WC_TABCONTROL;
        RegisterClass(&tabClass);
    });
}

// Posts the choice instead of changing the tab, so the parent is asked just as for a click.
// TabProc checks the upper bound when the message arrives, as tabs may have gone by then. True
// means only that the message was posted.
bool UiTabChosenByUser(HWND hWndTab, int32_t index)
{
    if (TabState(hWndTab) == nullptr || index < 0 || !UiAcceptsPersonInput(hWndTab))
        return false;
    return PostMessage(hWndTab, kUiTabChosenMessage, static_cast<WPARAM>(index), 0);
}

// A modal sheet returns 1 for OK, 0 for Cancel and -1 when it could not be run. A modeless one
// returns its window handle, and its owner destroys it. A null header or one without pages gives
// -1.
INT_PTR PropertySheet(const PROPSHEETHEADER* pHeader)
{
    if (pHeader == nullptr || pHeader->pages.empty())
        return -1;
    // BuildSheet creates a tab control, so the class must exist before the dialog does.
    RegisterTabControlClass();
    // The sheet is as big as its biggest page, with the tabs and the buttons.
    int32_t cx = 0;
    int32_t cy = 0;
    // Width and height are taken separately: pages of 200 by 100 and 150 by 120 give 200 by 120,
    // and so a sheet of 212 by 168 in template units.
    for (const PROPSHEETPAGE& page : pHeader->pages)
        if (page.pTemplate != nullptr) {
            cx = std::max(cx, page.pTemplate->cx);
            cy = std::max(cy, page.pTemplate->cy);
        }
    SDialogTemplate sheet;
    sheet.iID = pHeader->iSheetID;
    sheet.wszCaption = pHeader->pszCaption;
    sheet.cx = cx + 12;
    sheet.cy = cy + 14 + 8 + 14 + 12;
    // The sheet copies this at WM_INITDIALOG and owns its copy.
    SSheetState start;
    start.header = *pHeader;
    start.bModeless = (pHeader->dwFlags & PSH_MODELESS) != 0;
    if (start.bModeless) {
        sheet.style |= WS_VISIBLE;
        return reinterpret_cast<INT_PTR>(CreateDialogParam(sheet, pHeader->hwndParent, &SheetProc, reinterpret_cast<LPARAM>(&start)));
    }
    const INT_PTR nResult = DialogBoxParam(sheet, pHeader->hwndParent, &SheetProc, reinterpret_cast<LPARAM>(&start));
    return nResult == IDOK ? 1 : nResult == -1 ? -1 : 0;
}

// A copy in tab order, without the pages that could not be created. Empty for a window that is not
// a sheet of the calling thread.
std::vector<HWND> UiPropertySheetPages(HWND hWndSheet)
{
    SSheetState* pState = SheetOf(hWndSheet);
    return pState != nullptr ? pState->pages : std::vector<HWND>();
}
