/*
 * Turns mouse, wheel, key and close input into window messages and puts them in the target
 * window's queue. The UiPost functions build a message and pass it to PostInput, which drops it
 * when the window does not accept a person's input. The UiTest input functions fill an
 * SUiTestInput and send it through UiTestInject to the calling thread's backend. The headless
 * backend, implemented here, plays it back through the same UiPost functions, keeping the
 * pointer's position and buttons per thread between calls. Messages are only queued here, so a
 * window reacts once its thread handles them.
 */
#include "platform/ui/Input.h"

#include <cmath>
#include <limits>

#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/Menu.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTable.h"

namespace {

// Bits of a key message's lParam as Win32 lays them out: Alt is held, the key was already down,
// the key is being released.
constexpr LPARAM kKeyAltBit = LPARAM{1} << 29;
constexpr LPARAM kKeyPreviousBit = LPARAM{1} << 30;
constexpr LPARAM kKeyUpBit = LPARAM{1} << 31;

MSG MakeMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    MSG msg;
    msg.hwnd = hWnd;
    msg.message = uMsg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return msg;
}

// The one way into a queue for all input in this file, so the check for disabled windows cannot be
// skipped. False means that nothing was queued.
bool PostInput(const MSG& msg)
{
    if (!UiAcceptsPersonInput(msg.hwnd))
        return false;
    SWindowLink link;
    if (!window_table::Link(msg.hwnd, &link) || !link.pQueue)
        return false;
    return msg.message == WM_MOUSEMOVE ? link.pQueue->PostMouseMove(msg) : link.pQueue->Post(msg);
}

// The headless pointer: where it is and which buttons are down, as a
// person's pointer would have them.
struct SHeadlessPointer {
    // A position no real input has, so the first input differs from it and is preceded by a
    // WM_MOUSEMOVE.
    POINT screen{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()};
    WPARAM buttons = 0;
};
// Outlives a single injected input: a Press leaves its button set here, and the Move that follows
// reports it as held, as in UiTestDrag.
thread_local SHeadlessPointer t_pointer;

WPARAM ButtonFlag(EUiTestButton button)
{
    switch (button) {
    case EUiTestButton::Right:
        return MK_RBUTTON;
    case EUiTestButton::Middle:
        return MK_MBUTTON;
    default:
        return MK_LBUTTON;
    }
}

UINT ButtonMessage(EUiTestButton button, int iStep)  // 0 down, 1 up, 2 double click
{
    const UINT base = button == EUiTestButton::Right ? WM_RBUTTONDOWN : button == EUiTestButton::Middle ? WM_MBUTTONDOWN
                                                                                                         : WM_LBUTTONDOWN;
    // Relies on the Win32 numbering, where down, up and double click follow one another for each
    // button: WM_LBUTTONDOWN is 0x0201, WM_LBUTTONUP 0x0202 and WM_LBUTTONDBLCLK 0x0203.
    return base + static_cast<UINT>(iStep);
}

// The window that gets the pointer's messages: the capture, else the one given.
HWND PointerTarget(HWND hWnd, POINT screen, POINT* pClient)
{
    const HWND hWndCapture = GetCapture();
    const HWND hWndTarget = hWndCapture != nullptr ? hWndCapture : hWnd;
    *pClient = screen;
    ScreenToClient(hWndTarget, pClient);
    return hWndTarget;
}

// Takes the steps of ButtonMessage, or a negative one for a move alone. A move is posted only when
// the screen position changed: a click at a new point gives move, down, up, and a second click
// there just down, up.
void HeadlessPointer(HWND hWnd, POINT client, EUiTestButton button, int iStep)
{
    POINT screen = client;
    ClientToScreen(hWnd, &screen);
    POINT target;
    if (screen.x != t_pointer.screen.x || screen.y != t_pointer.screen.y) {
        t_pointer.screen = screen;
        const HWND hWndTarget = PointerTarget(hWnd, screen, &target);
        UiPostMouseInput(hWndTarget, WM_MOUSEMOVE, t_pointer.buttons, target);
    }
    if (iStep < 0)
        return;
    // Worked out again because the block above is skipped when the pointer has not moved, which
    // would leave target unset.
    const HWND hWndTarget = PointerTarget(hWnd, screen, &target);
    // The buttons change before the message is built, so a press reports its own button as down
    // and a release no longer does.
    if (iStep == 1)
        t_pointer.buttons &= ~ButtonFlag(button);
    else
        t_pointer.buttons |= ButtonFlag(button);
    UiPostMouseInput(hWndTarget, ButtonMessage(button, iStep), t_pointer.buttons, target);
}

// Presses Ctrl, Shift and Alt as asked, then the key, and lets go in the reverse order, as a hand
// would. The focus window gets it all; hWnd is used only when nothing has the focus.
void HeadlessKey(HWND hWnd, UINT uVirtualKey, wchar_t character, WPARAM modifiers = 0)
{
    const HWND hWndFocus = GetFocus() != nullptr ? GetFocus() : hWnd;
    const bool bAlt = (modifiers & kUiTestAlt) != 0;
    if ((modifiers & MK_CONTROL) != 0)
        UiPostKeyInput(hWndFocus, VK_CONTROL, false, false, false, 0);
    if ((modifiers & MK_SHIFT) != 0)
        UiPostKeyInput(hWndFocus, VK_SHIFT, false, false, false, 0);
    if (bAlt)
        UiPostKeyInput(hWndFocus, VK_MENU, false, true, false, 0);
    // With Ctrl or Alt held the key is a command and not text, so no WM_CHAR is sent.
    const bool bPlain = (modifiers & (MK_CONTROL | kUiTestAlt)) == 0;
    UiPostKeyInput(hWndFocus, uVirtualKey, false, bAlt, false, bPlain ? character : 0);
    UiPostKeyInput(hWndFocus, uVirtualKey, true, bAlt, false, 0);
    if (bAlt)
        UiPostKeyInput(hWndFocus, VK_MENU, true, false, false, 0);
    if ((modifiers & MK_SHIFT) != 0)
        UiPostKeyInput(hWndFocus, VK_SHIFT, true, false, false, 0);
    if ((modifiers & MK_CONTROL) != 0)
        UiPostKeyInput(hWndFocus, VK_CONTROL, true, false, false, 0);
}

// Letter keys have the capital's code, so 'c' gives 'C' (0x43). Other characters, such as a full
// stop, give 0: the text still arrives through WM_CHAR, with key 0 around it.
UINT KeyOfCharacter(wchar_t c)
{
    if (c >= L'a' && c <= L'z')
        return static_cast<UINT>(c - L'a' + L'A');
    if ((c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L' ')
        return static_cast<UINT>(c);
    return 0;
}

} // namespace

bool UiAcceptsPersonInput(HWND hWnd)
{
    // Another thread's window is left to its own thread to judge.
    if (window_table::FindOwn(hWnd) == nullptr)
        return IsWindow(hWnd);
    // Up through the parents of child windows; an owner is no parent here.
    for (HWND hUp = hWnd; hUp != nullptr;) {
        // A disabled parent blocks its children too: an enabled button in a disabled dialog gets
        // nothing.
        if (!IsWindowEnabled(hUp))
            return false;
        // Stop at the first window that is not a child, because GetParent returns the owner of a
        // popup. A modal dialog's owner is usually disabled, and going on to it would block the
        // dialog itself.
        if ((static_cast<DWORD>(GetWindowLongPtr(hUp, GWL_STYLE)) & WS_CHILD) == 0)
            break;
        hUp = GetParent(hUp);
    }
    return true;
}

bool UiPostMouseInput(HWND hWnd, UINT uMsg, WPARAM keys, POINT client)
{
    // MAKELPARAM keeps the low 16 bits of each coordinate: -5 becomes 0xFFFB, which the receiver
    // must read as signed.
    return PostInput(MakeMessage(hWnd, uMsg, keys, MAKELPARAM(client.x, client.y)));
}

bool UiPostWheelInput(HWND hWnd, WPARAM keys, int iDelta, POINT screen)
{
    // The delta goes into the high word by way of uint16_t, so a negative sign does not spread
    // into the bits above: -120 becomes 0xFF88 and wParam 0xFF880000 plus the keys.
    const WPARAM wParam = (static_cast<WPARAM>(static_cast<uint16_t>(iDelta)) << 16) | (keys & 0xFFFF);
    return PostInput(MakeMessage(hWnd, WM_MOUSEWHEEL, wParam, MAKELPARAM(screen.x, screen.y)));
}

bool UiPostKeyInput(HWND hWnd, UINT uVirtualKey, bool bUp, bool bAlt, bool bRepeat, wchar_t character)
{
    // The low word is the repeat count, here 1. A plain release adds bits 30 and 31 and gives
    // 0xC0000001; a first press with Alt gives 0x20000001.
    LPARAM lParam = 1;
    if (bAlt)
        lParam |= kKeyAltBit;
    if (bUp || bRepeat)
        lParam |= kKeyPreviousBit;
    if (bUp)
        lParam |= kKeyUpBit;
    const UINT uMsg = bAlt ? (bUp ? WM_SYSKEYUP : WM_SYSKEYDOWN) : (bUp ? WM_KEYUP : WM_KEYDOWN);
    if (!PostInput(MakeMessage(hWnd, uMsg, uVirtualKey, lParam)))
        return false;
    // The character follows its key press directly, with the same lParam, and repeats send it
    // again. If only this second post fails the result is false although the key press is already
    // queued.
    if (!bUp && !bAlt && character != 0)
        return PostInput(MakeMessage(hWnd, WM_CHAR, static_cast<WPARAM>(character), lParam));
    return true;
}

bool UiPostCloseInput(HWND hWnd)
{
    // The window menu's Close, which the default handling turns into WM_CLOSE.
    return PostInput(MakeMessage(hWnd, WM_SYSCOMMAND, SC_CLOSE, 0));
}

bool UiPostDialogTab(HWND hWnd, bool bBackwards)
{
    if (bBackwards && !UiPostKeyInput(hWnd, VK_SHIFT, false, false, false, 0))
        return false;
    const bool bPosted =
        UiPostKeyInput(hWnd, VK_TAB, false, false, false, L'\t') && UiPostKeyInput(hWnd, VK_TAB, true, false, false, 0);
    // Posted even if the Tab failed, so that the window is not left with Shift held down.
    if (bBackwards)
        UiPostKeyInput(hWnd, VK_SHIFT, true, false, false, 0);
    return bPosted;
}

// The character without Shift, hence small letters. 0 means the key types nothing, and
// UiPostKeyInput then posts no WM_CHAR.
wchar_t UiCharacterOfKey(UINT uVirtualKey)
{
    if (uVirtualKey >= 'A' && uVirtualKey <= 'Z')
        return static_cast<wchar_t>(uVirtualKey - 'A' + 'a');
    if ((uVirtualKey >= '0' && uVirtualKey <= '9') || uVirtualKey == VK_SPACE)
        return static_cast<wchar_t>(uVirtualKey);
    switch (uVirtualKey) {
    // These keys have the same code as their control character: VK_RETURN is 13, a carriage
    // return, and VK_TAB is 9.
    case VK_ESCAPE:
    case VK_RETURN:
    case VK_BACK:
    case VK_TAB:
        return static_cast<wchar_t>(uVirtualKey);
    default:
        return 0;
    }
}

// True means that the input was played, not that a window accepted it: the results of the single
// posts are not passed on.
bool CHeadlessBackend::InjectTestInput(const SUiTestInput& input)
{
    const HWND hWnd = input.hWnd;
    switch (input.kind) {
    case EUiTestInput::Press:
        HeadlessPointer(hWnd, input.point, input.button, 0);
        break;
    case EUiTestInput::Release:
        HeadlessPointer(hWnd, input.point, input.button, 1);
        break;
    case EUiTestInput::Move:
        HeadlessPointer(hWnd, input.point, input.button, -1);
        break;
    case EUiTestInput::Click:
        HeadlessPointer(hWnd, input.point, input.button, 0);
        HeadlessPointer(hWnd, input.point, input.button, 1);
        break;
    // The second press arrives as a double click message in place of a second down, so the window
    // sees down, up, double click, up.
    case EUiTestInput::DoubleClick:
        HeadlessPointer(hWnd, input.point, input.button, 0);
        HeadlessPointer(hWnd, input.point, input.button, 1);
        HeadlessPointer(hWnd, input.point, input.button, 2);
        HeadlessPointer(hWnd, input.point, input.button, 1);
        break;
    case EUiTestInput::Wheel: {
        // The pointer is moved first, so the window learns the position before the wheel turns.
        // The wheel message itself carries screen coordinates.
        HeadlessPointer(hWnd, input.point, input.button, -1);
        POINT screen = input.point;
        ClientToScreen(hWnd, &screen);
        UiPostWheelInput(GetCapture() != nullptr ? GetCapture() : hWnd, t_pointer.buttons, input.iNotches * WHEEL_DELTA, screen);
        break;
    }
    case EUiTestInput::Key:
        HeadlessKey(hWnd, input.uVirtualKey, UiCharacterOfKey(input.uVirtualKey), input.modifiers);
        break;
    case EUiTestInput::Text:
        // Each character is sent as it is, without modifiers: 'A' gives key 0x41 and WM_CHAR 'A'
        // with no Shift around them.
        for (const wchar_t c : input.text)
            HeadlessKey(hWnd, KeyOfCharacter(c), c);
        break;
    case EUiTestInput::CloseBox:
        UiPostCloseInput(hWnd);
        break;
    }
    return true;
}

bool UiTestInject(const SUiTestInput& input)
{
    // Capture, focus, pointer state and backend are those of the calling thread, so a window of
    // another thread is refused.
    if (window_table::FindOwn(input.hWnd) == nullptr)
        return false;
    return UiBackendForThisThread().InjectTestInput(input);
}

namespace {

bool InjectPointer(EUiTestInput kind, HWND hWnd, POINT point, EUiTestButton button, int iNotches = 0)
{
    SUiTestInput input;
    input.kind = kind;
    input.hWnd = hWnd;
    input.point = point;
    input.button = button;
    input.iNotches = iNotches;
    return UiTestInject(input);
}

} // namespace

bool UiTestClick(HWND hWnd, POINT point, EUiTestButton button)
{
    return InjectPointer(EUiTestInput::Click, hWnd, point, button);
}

bool UiTestDoubleClick(HWND hWnd, POINT point, EUiTestButton button)
{
    return InjectPointer(EUiTestInput::DoubleClick, hWnd, point, button);
}

bool UiTestWheel(HWND hWnd, POINT point, int iNotches)
{
    // The backend multiplies by WHEEL_DELTA (120) and the message holds 16 signed bits, so
    // iNotches should stay within 273 either way: 273 * 120 = 32760.
    return InjectPointer(EUiTestInput::Wheel, hWnd, point, EUiTestButton::Left, iNotches);
}

bool UiTestDrag(HWND hWnd, POINT from, POINT to, EUiTestButton button)
{
    // Both points are in hWnd's client coordinates. The pointer jumps from one to the other in a
    // single move, and a step that fails stops the rest.
    return InjectPointer(EUiTestInput::Press, hWnd, from, button) && InjectPointer(EUiTestInput::Move, hWnd, to, button) &&
           InjectPointer(EUiTestInput::Release, hWnd, to, button);
}

bool UiTestKey(HWND hWnd, UINT uVirtualKey)
{
    // No modifiers, so a key that has a character also types it.
    return UiTestChord(hWnd, uVirtualKey, 0);
}

bool UiTestChord(HWND hWnd, UINT uVirtualKey, WPARAM modifiers)
{
    SUiTestInput input;
    input.kind = EUiTestInput::Key;
    input.hWnd = hWnd;
    input.uVirtualKey = uVirtualKey;
    input.modifiers = modifiers;
    return UiTestInject(input);
}

bool UiTestText(HWND hWnd, const std::wstring& text)
{
    SUiTestInput input;
    input.kind = EUiTestInput::Text;
    input.hWnd = hWnd;
    input.text = text;
    return UiTestInject(input);
}

bool UiTestCloseBox(HWND hWnd)
{
    SUiTestInput input;
    input.kind = EUiTestInput::CloseBox;
    input.hWnd = hWnd;
    return UiTestInject(input);
}

bool UiTestGrab(HWND hWnd, const std::string& path)
{
    return window_table::FindOwn(hWnd) != nullptr && UiBackendForThisThread().Grab(hWnd, path);
}
