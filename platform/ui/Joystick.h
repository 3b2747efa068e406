#pragma once
// The multimedia joystick calls over the Linux joystick interface
// (/dev/input/js<N>, struct js_event). While a window has captured a
// joystick, a reader thread posts MM_JOY1MOVE (x in the low word of
// lParam, y in the high word, buttons in wParam) and MM_JOY1ZMOVE to it, at
// most once a period and, with change-only reporting, only for moves beyond
// the threshold. Axes run from 0 to 65535 with the centre at 32768.
#include <cstdint>
#include <string>

#include "platform/ui/WindowTypes.h"

using MMRESULT = UINT;

constexpr UINT MM_JOY1MOVE = 0x3A0;
constexpr UINT MM_JOY1ZMOVE = 0x3A2;

constexpr UINT JOYSTICKID1 = 0;
constexpr UINT JOYSTICKID2 = 1;

constexpr MMRESULT JOYERR_NOERROR = 0;
constexpr MMRESULT JOYERR_PARMS = 165;
constexpr MMRESULT JOYERR_NOCANDO = 166;
constexpr MMRESULT JOYERR_UNPLUGGED = 167;

constexpr UINT JOY_BUTTON1 = 0x0001;
constexpr UINT JOY_BUTTON2 = 0x0002;
constexpr UINT JOY_BUTTON3 = 0x0004;
constexpr UINT JOY_BUTTON4 = 0x0008;

struct JOYINFO {
    UINT wXpos = 0;
    UINT wYpos = 0;
    UINT wZpos = 0;
    UINT wButtons = 0;
};

// The joysticks the layer can address, plugged in or not.
UINT joyGetNumDevs();
// JOYERR_UNPLUGGED when the device cannot be opened.
MMRESULT joyGetPos(UINT uJoyID, JOYINFO* pInfo);
MMRESULT joySetThreshold(UINT uJoyID, UINT uThreshold);
// The period is kept within 10 to 1000 ms. JOYERR_NOCANDO while another
// capture holds the joystick.
MMRESULT joySetCapture(HWND hWnd, UINT uJoyID, UINT uPeriod, bool fChanged);
// Ends the reader before it returns: nothing is posted afterwards.
MMRESULT joyReleaseCapture(UINT uJoyID);

// The device file of a joystick (a test's FIFO of js_event records).
void UiSetJoystickDevicePath(UINT uJoyID, const std::string& path);
// A joystick without a device, fed only by UiInjectJoystickEvent; false
// restores its device file.
void UiUseInjectedJoystick(UINT uJoyID, bool bInjected);
// An event as the device gives it (JS_EVENT_BUTTON 1 or JS_EVENT_AXIS 2,
// the button or axis number, the value), for an injected joystick.
bool UiInjectJoystickEvent(UINT uJoyID, uint8_t type, uint8_t number, int16_t value);
