/*
 * Implements the toolbar, the rebar and the command bar as window classes, each with a window
 * procedure working on the state that BarState finds for its window. A toolbar gets its buttons
 * from a template registered earlier on the same thread and sends WM_COMMAND to its parent when a
 * click completes. A rebar stacks its bands' children as rows and lays them out again after each
 * change of band or size. A command bar draws a menu's top level as buttons and sends commands and
 * popups to the enclosing frame. RegisterFrameControlClasses has to run before such windows are
 * created.
 */
#include "platform/ui/ToolBar.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/DialogTypes.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/PropertySheet.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

constexpr COLORREF kBarFace = RGB(240, 240, 240);
constexpr COLORREF kBarShadow = RGB(160, 160, 160);
constexpr COLORREF kBarChecked = RGB(204, 228, 247);

struct SToolButton {
    UINT uID = 0;  // 0: a separator
    // Position in the template's image strip; a negative one draws no image.
    int32_t image = -1;
    bool bEnabled = true;
    bool bChecked = false;
};

struct SToolBarState {
    const SToolBarTemplate* pTemplate = nullptr;
    std::vector<SToolButton> buttons;
    // Index of the button held down by the mouse, or -1. It is set on button down and cleared on
    // release or loss of capture.
    int32_t pressed = -1;
};

struct SRebarBand {
    UINT uID = 0;
    HWND hWndChild = nullptr;
    // 0 means the child's own current height is used.
    int32_t cy = 0;
    bool bHidden = false;
};

struct SRebarState {
    std::vector<SRebarBand> bands;
};

struct SCommandBarState {
    // Destroyed with the bar, so whoever attached it must not destroy it as well.
    HMENU hMenu = nullptr;
};

std::map<int, const SToolBarTemplate*>& ToolBarTemplates()
{
    // Each thread has its own map, so a template is found only on the thread that registered it.
    // The map keeps the pointer, and the template has to outlive every toolbar made from it.
    static thread_local std::map<int, const SToolBarTemplate*> templates;
    return templates;
}

template <typename T>
T* BarState(HWND hWnd)
{
    return window_table::ControlState<T>(hWnd);
}

bool IsClass(HWND hWnd, const wchar_t* wszClass)
{
    return GetClassName(hWnd) == wszClass;
}

void FillColour(HDC hDC, const RECT& rect, COLORREF colour)
{
    const HBRUSH hBrush = CreateSolidBrush(colour);
    FillRect(hDC, &rect, hBrush);
    DeleteObject(hBrush);
}

void FrameColour(HDC hDC, const RECT& rect, COLORREF colour)
{
    const HBRUSH hBrush = CreateSolidBrush(colour);
    FrameRect(hDC, &rect, hBrush);
    DeleteObject(hBrush);
}

// Toolbar.

int32_t ButtonWidth(const SToolBarState& state, const SToolButton& button)
{
    // Without a template the image size falls back to 16 by 15, here and in ButtonRect and
    // UiToolBarHeight.
    const int32_t cx = state.pTemplate != nullptr ? state.pTemplate->cx : 16;
    return button.uID == 0 ? kToolBarSeparatorWidth : cx + kToolBarButtonPadding;
}

RECT ButtonRect(const SToolBarState& state, size_t index)
{
    const int32_t cy = (state.pTemplate != nullptr ? state.pTemplate->cy : 15) + kToolBarButtonPadding;
    int32_t x = 0;
    // Positions are not stored but summed from the widths before the index: with widths 24, 8 and
    // 24, button 2 spans x 32 to 56. An index past the end gives an empty-width rectangle after
    // the last button.
    for (size_t i = 0; i < index && i < state.buttons.size(); ++i)
        x += ButtonWidth(state, state.buttons[i]);
    const int32_t width = index < state.buttons.size() ? ButtonWidth(state, state.buttons[index]) : 0;
    return RECT{x, kToolBarMargin, x + width, kToolBarMargin + cy};
}

int32_t ButtonAt(const SToolBarState& state, POINT point)
{
    for (size_t i = 0; i < state.buttons.size(); ++i) {
        const RECT rect = ButtonRect(state, i);
        // Left and top count as inside, right and bottom do not, so a point on a shared edge
        // belongs to one button. Separators are never hit.
        if (state.buttons[i].uID != 0 && point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
            point.y < rect.bottom)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t IndexOfCommand(const SToolBarState& state, WPARAM uID)
{
    // Command 0 finds nothing, because 0 marks separators. With a repeated command the first
    // button wins.
    for (size_t i = 0; i < state.buttons.size(); ++i)
        if (state.buttons[i].uID != 0 && state.buttons[i].uID == uID)
            return static_cast<int32_t>(i);
    return -1;
}

// A disabled image is drawn pale, as the system greys it.
COLORREF ImagePixel(uint32_t argb, bool bEnabled)
{
    BYTE r = static_cast<BYTE>(argb >> 16);
    BYTE g = static_cast<BYTE>(argb >> 8);
    BYTE b = static_cast<BYTE>(argb);
    if (!bEnabled) {
        // Weighted brightness from 0 to 255, then squeezed into 160 to 240. Pure red has grey 76
        // and becomes 183 in all three channels.
        const int grey = (r * 30 + g * 59 + b * 11) / 100;
        r = g = b = static_cast<BYTE>(160 + grey * 80 / 255);
    }
    return RGB(r, g, b);
}

void PaintToolBar(HWND hWnd, const SToolBarState& state)
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(hWnd, &paint);
    if (hDC == nullptr)
        return;
    RECT client;
    GetClientRect(hWnd, &client);
    FillColour(hDC, client, kBarFace);
    const SToolBarTemplate* pTemplate = state.pTemplate;
    // Counts the whole images in the strip: 720 pixels at 16 by 15 (240 each) give 3. The size
    // checks keep the division from dividing by zero.
    const int32_t images = pTemplate != nullptr && pTemplate->cx > 0 && pTemplate->cy > 0
                               ? static_cast<int32_t>(pTemplate->strip.size() / static_cast<size_t>(pTemplate->cx * pTemplate->cy))
                               : 0;
    for (size_t i = 0; i < state.buttons.size(); ++i) {
        const SToolButton& button = state.buttons[i];
        const RECT rect = ButtonRect(state, i);
        if (button.uID == 0) {
            // A separator is a line one pixel wide in the middle of its slot.
            const int32_t x = (rect.left + rect.right) / 2;
            FillColour(hDC, RECT{x, rect.top + 2, x + 1, rect.bottom - 2}, kBarShadow);
            continue;
        }
        if (button.bChecked || static_cast<int32_t>(i) == state.pressed) {
            FillColour(hDC, rect, kBarChecked);
            FrameColour(hDC, rect, kBarShadow);
        }
        // Also skips all images when there is no usable template, since images is then 0; the code
        // below can therefore use pTemplate freely.
        if (button.image < 0 || button.image >= images)
            continue;
        const int32_t stripWidth = images * pTemplate->cx;
        const int32_t left = rect.left + kToolBarButtonPadding / 2;
        const int32_t top = rect.top + kToolBarButtonPadding / 2;
        for (int32_t y = 0; y < pTemplate->cy; ++y)
            for (int32_t x = 0; x < pTemplate->cx; ++x) {
                // The strip holds the images side by side, so a row spans all of them. With three
                // images 16 wide, image 1 at x 5, y 2 is pixel 2 * 48 + 16 + 5 = 117.
                const uint32_t argb = pTemplate->strip[static_cast<size_t>(y * stripWidth + button.image * pTemplate->cx + x)];
                // Alpha is only a mask: 0 leaves the bar's face visible, and any other value draws
                // the pixel at full strength.
                if ((argb >> 24) != 0)
                    SetPixel(hDC, left + x, top + y, ImagePixel(argb, button.bEnabled));
            }
    }
    EndPaint(hWnd, &paint);
}

LRESULT ToolBarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SToolBarState* pState = BarState<SToolBarState>(hWnd);
    // Messages that come while the window has no state get the default handling.
    if (pState == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_PAINT:
        PaintToolBar(hWnd, *pState);
        return 0;
    case TB_ENABLEBUTTON:
    case TB_CHECKBUTTON: {
        const int32_t index = IndexOfCommand(*pState, wParam);
        if (index < 0)
            return 0;
        SToolButton& button = pState->buttons[static_cast<size_t>(index)];
        bool& bFlag = uMsg == TB_ENABLEBUTTON ? button.bEnabled : button.bChecked;
        // Only the low word counts, so an lParam of 0x10000 clears the flag.
        const bool bNew = LOWORD(static_cast<uintptr_t>(lParam)) != 0;
        // An unchanged flag causes no repaint, so callers may refresh button states often; the
        // answer is 1 either way.
        if (bFlag != bNew) {
            bFlag = bNew;
            const RECT rect = ButtonRect(*pState, static_cast<size_t>(index));
            InvalidateRect(hWnd, &rect, true);
        }
        return 1;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED: {
        const int32_t index = IndexOfCommand(*pState, wParam);
        if (index < 0)
            return 0;
        const SToolButton& button = pState->buttons[static_cast<size_t>(index)];
        return (uMsg == TB_ISBUTTONENABLED ? button.bEnabled : button.bChecked) ? 1 : 0;
    }
    case TB_BUTTONCOUNT:
        return static_cast<LRESULT>(pState->buttons.size());
    case TB_COMMANDTOINDEX:
        return IndexOfCommand(*pState, wParam);
    case TB_GETITEMRECT: {
        auto* pRect = reinterpret_cast<RECT*>(lParam);
        // Here wParam is a button index, separators included, and not a command ID as in the
        // messages above.
        if (pRect == nullptr || wParam >= pState->buttons.size())
            return 0;
        *pRect = ButtonRect(*pState, wParam);
        return 1;
    }
    case WM_LBUTTONDOWN: {
        const int32_t index = ButtonAt(*pState, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        if (index >= 0 && pState->buttons[static_cast<size_t>(index)].bEnabled) {
            pState->pressed = index;
            // Capture brings the release to this window even when the mouse has left it, so the
            // press cannot stay stuck.
            SetCapture(hWnd);
            InvalidateRect(hWnd, nullptr, true);
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        const int32_t pressed = pState->pressed;
        if (pressed < 0)
            return 0;
        // Cleared before ReleaseCapture, so a WM_CAPTURECHANGED that follows finds no press and
        // does nothing. The local copy still names the button.
        pState->pressed = -1;
        if (GetCapture() == hWnd)
            ReleaseCapture();
        InvalidateRect(hWnd, nullptr, true);
        // A release off the button, or on a button disabled meanwhile, is no click.
        const SToolButton button = pState->buttons[static_cast<size_t>(pressed)];
        // Nothing reads pState after the SendMessage, because the parent's handler may destroy the
        // toolbar.
        if (ButtonAt(*pState, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}) == pressed && button.bEnabled)
            if (const HWND hParent = GetParent(hWnd))
                SendMessage(hParent, WM_COMMAND, MAKEWPARAM(button.uID, 0), reinterpret_cast<LPARAM>(hWnd));
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Losing the capture to another window cancels the press without a command.
        if (pState->pressed >= 0) {
            pState->pressed = -1;
            InvalidateRect(hWnd, nullptr, true);
        }
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// Rebar: each band a row, its child across the bar's width.

int32_t BandHeight(const SRebarBand& band)
{
    // A fixed height wins; otherwise the child's window height is measured at each layout, and a
    // failed measurement counts as 0.
    if (band.cy > 0)
        return band.cy;
    RECT rect;
    return GetWindowRect(band.hWndChild, &rect) ? rect.bottom - rect.top : 0;
}

// Places the visible bands from the top in list order. With heights 30 and 26 they start at y 0
// and 30; if the first is hidden, the second moves up to 0. Bands whose child window is gone stay
// in the list but take no room.
void LayOutRebar(HWND hWnd, SRebarState& state)
{
    RECT client;
    GetClientRect(hWnd, &client);
    int32_t y = 0;
    for (const SRebarBand& band : state.bands) {
        if (!IsWindow(band.hWndChild))
            continue;
        if (band.bHidden) {
            ShowWindow(band.hWndChild, SW_HIDE);
            continue;
        }
        const int32_t cy = BandHeight(band);
        MoveWindow(band.hWndChild, 0, y, client.right, cy, true);
        ShowWindow(band.hWndChild, SW_SHOWNA);
        y += cy;
    }
}

// Has to skip the same bands as LayOutRebar, or the reported height would not match the rows.
int32_t RebarHeight(const SRebarState& state)
{
    int32_t height = 0;
    for (const SRebarBand& band : state.bands)
        if (!band.bHidden && IsWindow(band.hWndChild))
            height += BandHeight(band);
    return height;
}

LRESULT RebarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SRebarState* pState = BarState<SRebarState>(hWnd);
    if (pState == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case RB_INSERTBANDW: {
        const auto* pInfo = reinterpret_cast<const REBARBANDINFO*>(lParam);
        if (pInfo == nullptr)
            return 0;
        SRebarBand band;
        // Only fields named in the mask are read; the others keep the band's defaults of ID 0, own
        // height and visible.
        if ((pInfo->fMask & RBBIM_CHILD) != 0)
            band.hWndChild = pInfo->hwndChild;
        if ((pInfo->fMask & RBBIM_ID) != 0)
            band.uID = pInfo->wID;
        if ((pInfo->fMask & RBBIM_CHILDSIZE) != 0)
            band.cy = std::max(pInfo->cyMinChild, 0);
        if ((pInfo->fMask & RBBIM_STYLE) != 0)
            band.bHidden = (pInfo->fStyle & RBBS_HIDDEN) != 0;
        // The band's child becomes the rebar's, as the system makes it.
        if (band.hWndChild == nullptr || GetParent(band.hWndChild) != hWnd)
            return 0;
        // A position past the end appends, so -1, which becomes the largest size_t, adds the band
        // last.
        const size_t at = std::min<size_t>(static_cast<size_t>(wParam), pState->bands.size());
        pState->bands.insert(pState->bands.begin() + static_cast<std::ptrdiff_t>(at), band);
        LayOutRebar(hWnd, *pState);
        return 1;
    }
    case RB_DELETEBAND:
        if (wParam >= pState->bands.size())
            return 0;
        // Only the band entry goes. The child window is neither hidden nor destroyed here, and the
        // remaining rows move up.
        pState->bands.erase(pState->bands.begin() + static_cast<std::ptrdiff_t>(wParam));
        LayOutRebar(hWnd, *pState);
        return 1;
    case RB_GETBANDCOUNT:
        return static_cast<LRESULT>(pState->bands.size());
    case RB_IDTOINDEX:
        // Gives the first band with the ID, or -1. RB_SHOWBAND and RB_DELETEBAND take this index
        // and not the ID, and indexes shift when bands are inserted or deleted.
        for (size_t i = 0; i < pState->bands.size(); ++i)
            if (pState->bands[i].uID == wParam)
                return static_cast<LRESULT>(i);
        return -1;
    case RB_SHOWBAND:
        if (wParam >= pState->bands.size())
            return 0;
        // An lParam of 0 hides the band and any other value shows it; the layout then shows or
        // hides the child.
        pState->bands[wParam].bHidden = lParam == 0;
        LayOutRebar(hWnd, *pState);
        return 1;
    case RB_GETBARHEIGHT:
        return RebarHeight(*pState);
    case WM_SIZE:
        LayOutRebar(hWnd, *pState);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (const HDC hDC = BeginPaint(hWnd, &paint)) {
            RECT client;
            GetClientRect(hWnd, &client);
            FillColour(hDC, client, kBarFace);
            EndPaint(hWnd, &paint);
        }
        return 0;
    }
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// Command bar.

std::wstring WithoutMnemonics(const std::wstring& text)
{
    std::wstring shown;
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops the marker and keeps the character after it, so "&File" gives "File" and "A&&B"
        // gives "A&B". An ampersand at the very end is kept.
        if (text[i] == L'&' && i + 1 < text.size())
            ++i;
        // What follows a tab is the shortcut text, which a bar button does not show.
        if (text[i] == L'\t')
            break;
        shown += text[i];
    }
    return shown;
}

// Gives one rectangle per menu item in the menu's order, so an index fits both this list and
// UiMenuItems. It is measured anew on each call, which keeps painting, clicks and
// UiCommandBarButtonRect in agreement after the menu changes.
std::vector<RECT> CommandBarButtons(HWND hWnd, HMENU hMenu)
{
    std::vector<RECT> rects;
    const HDC hDC = GetDC(hWnd);
    int32_t x = 0;
    for (const SMenuItemView& item : UiMenuItems(hMenu)) {
        const std::wstring text = WithoutMnemonics(item.text);
        SIZE size{};
        // Without a device context the text width stays 0, and each button is then 14 wide.
        if (hDC != nullptr)
            GetTextExtentPoint32(hDC, text.c_str(), static_cast<int>(text.size()), &size);
        // The 14 extra pixels are the space around the centred text: texts 20 and 30 wide give
        // buttons from 0 to 34 and from 34 to 78.
        const int32_t width = static_cast<int32_t>(size.cx) + 14;
        rects.push_back(RECT{x, 0, x + width, kCommandBarHeight});
        x += width;
    }
    if (hDC != nullptr)
        ReleaseDC(hWnd, hDC);
    return rects;
}

HWND FrameOf(HWND hWnd)
{
    HWND hFrame = hWnd;
    // Climbs from child to parent and stops at the first window without WS_CHILD, so a bar nested
    // in a rebar still reaches the frame. A child without a parent is returned itself.
    while ((static_cast<DWORD>(GetWindowLongPtr(hFrame, GWL_STYLE)) & WS_CHILD) != 0 && GetParent(hFrame) != nullptr)
        hFrame = GetParent(hFrame);
    return hFrame;
}

LRESULT CommandBarProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SCommandBarState* pState = BarState<SCommandBarState>(hWnd);
    if (pState == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        const HDC hDC = BeginPaint(hWnd, &paint);
        if (hDC == nullptr)
            return 0;
        RECT client;
        GetClientRect(hWnd, &client);
        FillColour(hDC, client, kBarFace);
        SetBkMode(hDC, TRANSPARENT);
        const std::vector<SMenuItemView> items = UiMenuItems(pState->hMenu);
        const std::vector<RECT> rects = CommandBarButtons(hWnd, pState->hMenu);
        // Both lengths are checked because the items and the rectangles come from separate reads
        // of the menu.
        for (size_t i = 0; i < items.size() && i < rects.size(); ++i) {
            const std::wstring text = WithoutMnemonics(items[i].text);
            SetTextColor(hDC, items[i].bEnabled ? RGB(0, 0, 0) : kBarShadow);
            RECT rect = rects[i];
            DrawText(hDC, text.c_str(), static_cast<int>(text.size()), &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        }
        EndPaint(hWnd, &paint);
        return 0;
    }
    case WM_LBUTTONDOWN: {
        const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const std::vector<SMenuItemView> items = UiMenuItems(pState->hMenu);
        const std::vector<RECT> rects = CommandBarButtons(hWnd, pState->hMenu);
        for (size_t i = 0; i < items.size() && i < rects.size(); ++i) {
            // Only x is compared, as the buttons fill the bar's height. A disabled item ignores
            // the click.
            if (point.x < rects[i].left || point.x >= rects[i].right || !items[i].bEnabled)
                continue;
            const HWND hFrame = FrameOf(hWnd);
            // An item without a submenu acts as a plain button. Its command is posted, so the
            // frame handles it after this click has returned.
            if (items[i].hPopup == nullptr) {
                PostMessage(hFrame, WM_COMMAND, MAKEWPARAM(items[i].uID, 0), 0);
                break;
            }
            POINT below{rects[i].left, rects[i].bottom};
            // The popup is placed in screen coordinates, with its left edge at the button's lower
            // left corner.
            ClientToScreen(hWnd, &below);
            // The frame hears of the popup (WM_INITMENUPOPUP) and its choice.
            TrackPopupMenu(items[i].hPopup, TPM_LEFTALIGN, below.x, below.y, 0, hFrame, nullptr);
            // Leaves without using pState again, since a command chosen in the popup may have
            // destroyed the bar.
            break;
        }
        return 0;
    }
    case WM_DESTROY:
        // The attached menu is the bar's from then on.
        DestroyMenu(pState->hMenu);
        // Cleared so that a later message cannot reach the destroyed menu.
        pState->hMenu = nullptr;
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

struct SFrameClassEntry {
    const wchar_t* wszName;
    WNDPROC proc;
};

const SFrameClassEntry kFrameClasses[] = {
    {TOOLBARCLASSNAMEW, &ToolBarProc},
    {REBARCLASSNAMEW, &RebarProc},
    {kCommandBarClassName, &CommandBarProc},
};

} // namespace

void RegisterFrameControlClasses()
{
    // The three classes here are registered once per process, even when several threads call. The
    // splitter and tab control functions below run on every call.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const SFrameClassEntry& entry : kFrameClasses) {
            WNDCLASS frameClass;
            frameClass.lpfnWndProc = entry.proc;
            frameClass.lpszClassName = entry.wszName;
            RegisterClass(&frameClass);
        }
    });
    RegisterSplitterClass();
    RegisterTabControlClass();
}

void UiRegisterToolBarTemplate(const SToolBarTemplate* pTemplate)
{
    // A second template with the same ID replaces the first for toolbars created later; existing
    // ones keep the pointer they have.
    if (pTemplate != nullptr)
        ToolBarTemplates()[pTemplate->iID] = pTemplate;
}

HWND CreateSimpleToolBar(HWND hWndParent, int iResourceID, DWORD dwStyle, UINT uID)
{
    // An unknown resource ID gives null before any window is made.
    auto it = ToolBarTemplates().find(iResourceID);
    if (it == ToolBarTemplates().end())
        return nullptr;
    const SToolBarTemplate* pTemplate = it->second;
    RECT parent{};
    GetClientRect(hWndParent, &parent);
    // One button row with a margin above and below. ButtonRect and UiToolBarHeight use the same
    // sum, so a change has to be made in all three.
    const int32_t height = pTemplate->cy + kToolBarButtonPadding + 2 * kToolBarMargin;
    const HWND hWnd = CreateWindowEx(0, TOOLBARCLASSNAMEW, L"", dwStyle | WS_CHILD | WS_VISIBLE, 0, 0, parent.right, height,
                                     hWndParent, uID, nullptr);
    SToolBarState* pState = BarState<SToolBarState>(hWnd);
    if (pState == nullptr)
        return nullptr;
    pState->pTemplate = pTemplate;
    // Images are numbered over real buttons only, as separators have none in the strip: the
    // commands 10, 0, 11 get images 0, -1 and 1.
    int32_t image = 0;
    for (UINT uButton : pTemplate->buttons) {
        SToolButton button;
        button.uID = uButton;
        if (uButton != 0)
            button.image = image++;
        pState->buttons.push_back(button);
    }
    // The buttons were added after the window was created, so anything painted before then lacks
    // them.
    InvalidateRect(hWnd, nullptr, true);
    return hWnd;
}

int32_t UiToolBarHeight(HWND hWndToolBar)
{
    // The class is checked before the state is read, because the state's type depends on it.
    // Another kind of window gives 0.
    if (!IsClass(hWndToolBar, TOOLBARCLASSNAMEW))
        return 0;
    const SToolBarState* pState = BarState<SToolBarState>(hWndToolBar);
    const int32_t cy = pState != nullptr && pState->pTemplate != nullptr ? pState->pTemplate->cy : 15;
    return cy + kToolBarButtonPadding + 2 * kToolBarMargin;
}

bool UiCommandBarAttachMenu(HWND hWndCommandBar, HMENU hMenu)
{
    if (!IsClass(hWndCommandBar, kCommandBarClassName) || !IsMenu(hMenu))
        return false;
    // From here the bar owns the menu and destroys it in WM_DESTROY. After a false return the menu
    // stays the caller's.
    BarState<SCommandBarState>(hWndCommandBar)->hMenu = hMenu;
    InvalidateRect(hWndCommandBar, nullptr, true);
    return true;
}

HMENU UiCommandBarMenu(HWND hWndCommandBar)
{
    // A menu returned here still belongs to the bar.
    if (!IsClass(hWndCommandBar, kCommandBarClassName))
        return nullptr;
    return BarState<SCommandBarState>(hWndCommandBar)->hMenu;
}

bool UiCommandBarButtonRect(HWND hWndCommandBar, int iPos, RECT* pRect)
{
    // Another kind of window and a bar without a menu both give null here, so one test covers
    // them.
    const HMENU hMenu = UiCommandBarMenu(hWndCommandBar);
    if (hMenu == nullptr || pRect == nullptr || iPos < 0)
        return false;
    // The rectangle is in the bar's client coordinates. A position past the last item returns
    // false and leaves pRect unchanged.
    const std::vector<RECT> rects = CommandBarButtons(hWndCommandBar, hMenu);
    if (static_cast<size_t>(iPos) >= rects.size())
        return false;
    *pRect = rects[static_cast<size_t>(iPos)];
    return true;
}
