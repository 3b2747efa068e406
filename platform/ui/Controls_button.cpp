// Statics, group boxes and buttons.
#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace {

// The kind is read from the style on each call, not cached, because BM_SETSTYLE can turn one kind
// into another while the button lives.
DWORD ButtonType(HWND hWnd)
{
    return ControlStyle(hWnd) & BS_TYPEMASK;
}

// The kinds that carry a check. Push buttons, owner-drawn ones and group boxes fall outside: for
// them BM_GETCHECK answers BST_UNCHECKED and BM_SETCHECK changes nothing.
bool IsCheckType(DWORD type)
{
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
           type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

// The automatic radio buttons of the control's group, itself included.
std::vector<HWND> RadioGroupOf(HWND hCtl)
{
    // A group is a run of siblings in the order GetChildWindows returns, so that order decides
    // which radio buttons exclude each other.
    const std::vector<HWND> siblings = GetChildWindows(GetParent(hCtl));
    size_t at = 0;
    while (at < siblings.size() && siblings[at] != hCtl)
        ++at;
    // A control not found among its parent's children forms a group of its own, so a click still
    // checks it.
    if (at == siblings.size())
        return {hCtl};
    // WS_GROUP marks the first control of a group. With siblings A (WS_GROUP), B, C, D (WS_GROUP)
    // and a click on C, the walk back stops at A and the walk forward stops before D: the group is
    // A to C.
    size_t first = at;
    while (first > 0 && (ControlStyle(siblings[first]) & WS_GROUP) == 0)
        --first;
    // The search starts past the control itself, or its own WS_GROUP would end the group at once.
    size_t last = at + 1;
    while (last < siblings.size() && (ControlStyle(siblings[last]) & WS_GROUP) == 0)
        ++last;
    std::vector<HWND> group;
    // Other controls inside the run do not end the group, they are only left out. Manual radio
    // buttons are left out too, since their check is the program's business.
    for (size_t i = first; i < last; ++i)
        if (GetClassName(siblings[i]) == WC_BUTTON && ButtonType(siblings[i]) == BS_AUTORADIOBUTTON)
            group.push_back(siblings[i]);
    return group;
}

// Stores the check and refreshes the view only when it differs. It does not notify the parent;
// that is left to ClickButton, so BM_SETCHECK stays silent.
void SetCheck(HWND hCtl, UINT uCheck)
{
    SControlState* pState = ControlStateFor(hCtl, EControlKind::Button);
    if (pState == nullptr || pState->uCheck == uCheck)
        return;
    pState->uCheck = uCheck;
    ControlChanged(hCtl);
}

// A person's click (or BM_CLICK): the automatic kinds change their check
// first, then the parent hears of it.
void ClickButton(HWND hCtl)
{
    SControlState* pState = ControlStateFor(hCtl, EControlKind::Button);
    // A disabled button neither changes nor notifies. The test is made when the click is handled,
    // so a click that was queued before the button was disabled is dropped too.
    if (pState == nullptr || !IsWindowEnabled(hCtl))
        return;
    switch (ButtonType(hCtl)) {
    case BS_AUTOCHECKBOX:
        // An indeterminate check also goes to BST_CHECKED, as only a checked box is cleared.
        SetCheck(hCtl, pState->uCheck == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
        break;
    case BS_AUTO3STATE:
        // Goes round 0, 1, 2 and back to 0: unchecked, checked, indeterminate, unchecked.
        SetCheck(hCtl, (pState->uCheck + 1) % 3);
        break;
    case BS_AUTORADIOBUTTON:
        // Clicking the button that is already checked alters nothing in the group, yet the parent
        // still gets BN_CLICKED below.
        for (HWND hWnd : RadioGroupOf(hCtl))
            SetCheck(hWnd, hWnd == hCtl ? BST_CHECKED : BST_UNCHECKED);
        break;
    default:
        ControlChanged(hCtl);  // a manual kind's view goes back to the state
        break;
    }
    // The parent may read the check or destroy the control in its handler. By now the check is
    // stored, and pState is not used afterwards.
    NotifyCommand(hCtl, BN_CLICKED);
}

// Paints an owner-drawn button by asking the parent to do it: the button supplies the device
// context, its rectangle and its state, and the parent draws inside WM_DRAWITEM.
void DrawOwnerButton(HWND hCtl, SControlState& state)
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(hCtl, &paint);
    if (hDC == nullptr)
        return;
    DRAWITEMSTRUCT item;
    item.CtlType = ODT_BUTTON;
    item.CtlID = static_cast<UINT>(GetDlgCtrlID(hCtl));
    item.itemAction = ODA_DRAWENTIRE;
    if (state.bPushed)
        item.itemState |= ODS_SELECTED;
    if (GetFocus() == hCtl)
        item.itemState |= ODS_FOCUS;
    if (!IsWindowEnabled(hCtl))
        item.itemState |= ODS_DISABLED;
    item.hwndItem = hCtl;
    item.hDC = hDC;
    GetClientRect(hCtl, &item.rcItem);
    // SendMessage returns only after the parent has handled the message, so the item on this stack
    // and the device context hold for the whole drawing. A posted message would find both gone.
    SendMessage(GetParent(hCtl), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    EndPaint(hCtl, &paint);
}

// Both refreshes are needed: the invalidation leads to a WM_PAINT, from which an owner-drawn
// button is redrawn by the parent, and ControlChanged has the backend show the new state.
void SetPushed(HWND hCtl, SControlState& state, bool bPushed)
{
    if (state.bPushed == bPushed)
        return;
    state.bPushed = bPushed;
    InvalidateRect(hCtl, nullptr, false);
    ControlChanged(hCtl);
}

// Tells the dialog's keyboard handling what the button is, for instance whether it can take over
// as the default button or belongs to a radio group.
LRESULT ButtonDialogCode(HWND hCtl)
{
    switch (ButtonType(hCtl)) {
    case BS_DEFPUSHBUTTON:
        return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
    case BS_PUSHBUTTON:
    case BS_OWNERDRAW:
        return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return DLGC_BUTTON | DLGC_RADIOBUTTON;
    case BS_GROUPBOX:
        return DLGC_STATIC;
    default:
        return DLGC_BUTTON;
    }
}

} // namespace

LRESULT StaticProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::Static);
    if (pState == nullptr)
        return 0;
    switch (uMsg) {
    case kUiViewChangedMessage:
        // A static has no use for a view change, but it owns the payload: the returned pointer is
        // a temporary and frees it at the end of this statement.
        TakeViewChange(lParam);
        return 0;
    case STM_SETICON:
    case STM_SETIMAGE: {
        const LPARAM hOld = pState->hImage;
        // STM_SETICON carries the handle in wParam, STM_SETIMAGE the type in wParam and the handle
        // in lParam. Both end in the same two fields, so an icon replaces a bitmap and the
        // reverse.
        pState->imageType = uMsg == STM_SETICON ? IMAGE_ICON : wParam;
        pState->hImage = uMsg == STM_SETICON ? static_cast<LPARAM>(wParam) : lParam;
        ControlChanged(hWnd);
        // The former handle goes back to the caller and is not freed here.
        return hOld;
    }
    case STM_GETICON:
        return pState->imageType == IMAGE_ICON ? pState->hImage : 0;
    case STM_GETIMAGE:
        return pState->imageType == wParam ? pState->hImage : 0;
    case WM_SETTEXT: {
        // The default procedure stores the text first, so that the refresh after it shows the new
        // one.
        const LRESULT result = DefWindowProc(hWnd, uMsg, wParam, lParam);
        ControlChanged(hWnd);
        return result;
    }
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(hWnd, &paint);
        EndPaint(hWnd, &paint);
        return 0;
    }
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

LRESULT ButtonProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::Button);
    if (pState == nullptr)
        return 0;
    switch (uMsg) {
    case kUiViewChangedMessage:
        if (TakeViewChange(lParam)->kind == EViewChange::Clicked)
            ClickButton(hWnd);
        return 0;
    case BM_GETCHECK:
        return IsCheckType(ButtonType(hWnd)) ? pState->uCheck : BST_UNCHECKED;
    case BM_SETCHECK: {
        const DWORD type = ButtonType(hWnd);
        if (!IsCheckType(type))
            return 0;
        UINT uCheck = static_cast<UINT>(wParam);
        // Two-state kinds cannot hold the third state: BM_SETCHECK with 2 on a BS_AUTOCHECKBOX
        // stores 1. The next statement turns values above 2 into 1 as well.
        if (uCheck == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE)
            uCheck = BST_CHECKED;
        SetCheck(hWnd, uCheck > BST_INDETERMINATE ? BST_CHECKED : uCheck);
        return 0;
    }
    case BM_GETSTATE:
        // Check, pushed and focus occupy separate bits: a checked box with the focus that is not
        // pressed gives 1 | 8 = 9.
        return static_cast<LRESULT>((IsCheckType(ButtonType(hWnd)) ? pState->uCheck : 0) | (pState->bPushed ? BST_PUSHED : 0) |
                                    (GetFocus() == hWnd ? BST_FOCUS : 0));
    case BM_SETSTATE:
        SetPushed(hWnd, *pState, wParam != 0);
        return 0;
    case BM_SETSTYLE: {
        // Only the low word, which holds the button's own styles, is replaced. The WS_ bits in the
        // high word, such as WS_GROUP, stay.
        const DWORD style = (ControlStyle(hWnd) & 0xFFFF0000u) | static_cast<DWORD>(wParam & 0xFFFF);
        SetWindowLongPtr(hWnd, GWL_STYLE, static_cast<LONG_PTR>(style));
        ControlChanged(hWnd);
        return 0;
    }
    case BM_CLICK:
        ClickButton(hWnd);
        return 0;
    case BM_SETIMAGE: {
        // A handle of another image type is not reported as the old one: replacing an icon with a
        // bitmap returns 0.
        const LPARAM hOld = pState->imageType == wParam ? pState->hImage : 0;
        pState->imageType = wParam;
        pState->hImage = lParam;
        ControlChanged(hWnd);
        return hOld;
    }
    case BM_GETIMAGE:
        return pState->imageType == wParam ? pState->hImage : 0;
    case WM_SETTEXT: {
        const LRESULT result = DefWindowProc(hWnd, uMsg, wParam, lParam);
        ControlChanged(hWnd);
        return result;
    }
    case WM_GETDLGCODE:
        return ButtonDialogCode(hWnd);
    case WM_LBUTTONDOWN:
        SetFocus(hWnd);
        // With the capture, the release reaches the button even when the mouse has left it, so the
        // pushed state is taken back there too.
        SetCapture(hWnd);
        SetPushed(hWnd, *pState, true);
        return 0;
    case WM_LBUTTONUP: {
        // A release without a press on this button is ignored.
        if (!pState->bPushed)
            return 0;
        ReleaseCapture();
        // The button goes up before the click is reported, so the parent's handler finds it no
        // longer pushed.
        SetPushed(hWnd, *pState, false);
        RECT client;
        GetClientRect(hWnd, &client);
        const int32_t x = GET_X_LPARAM(lParam);
        const int32_t y = GET_Y_LPARAM(lParam);
        // Right and bottom lie outside: at a client width of 80, x = 79 clicks and x = 80 does
        // not. A release outside cancels the click.
        if (x >= client.left && x < client.right && y >= client.top && y < client.bottom)
            ClickButton(hWnd);
        return 0;
    }
    case WM_KEYDOWN:
        // The space bar presses on the way down and clicks on the way up. Repeated key-downs while
        // it is held change nothing, as SetPushed returns early.
        if (wParam == VK_SPACE)
            SetPushed(hWnd, *pState, true);
        return 0;
    case WM_KEYUP:
        // Requiring the pushed state keeps a space bar that went down in another control from
        // clicking this one when it comes up here.
        if (wParam == VK_SPACE && pState->bPushed) {
            SetPushed(hWnd, *pState, false);
            ClickButton(hWnd);
        }
        return 0;
    case WM_CREATE:
        // The program draws it: the first picture is asked for at once.
        if (ButtonType(hWnd) == BS_OWNERDRAW)
            InvalidateRect(hWnd, nullptr, false);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
        // Focus and enabled state are part of what DrawOwnerButton hands the parent, so a change
        // of either needs a new picture.
        InvalidateRect(hWnd, nullptr, false);
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        if (ButtonType(hWnd) == BS_OWNERDRAW) {
            DrawOwnerButton(hWnd, *pState);
        } else {
            PAINTSTRUCT paint;
            BeginPaint(hWnd, &paint);
            EndPaint(hWnd, &paint);
        }
        return 0;
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}
