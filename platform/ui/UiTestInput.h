#pragma once
// Input for tests, on both backends: headless it becomes the messages a
// person's input would give; on the desktop it goes through the toolkit's
// own input path. Points are in the window's client coordinates and may lie
// outside it (a drag out of a window that holds the capture).
#include <cstdint>
#include <string>

#include "platform/ui/WindowTypes.h"

enum class EUiTestInput {
    Press,
    Release,
    Move,
    Click,
    DoubleClick,
    Wheel,
    Key,
    Text,
    CloseBox,
};

enum class EUiTestButton {
    Left,
    Right,
    Middle,
};

struct SUiTestInput {
    EUiTestInput kind = EUiTestInput::Click;
    HWND hWnd = nullptr;
    POINT point;
    EUiTestButton button = EUiTestButton::Left;
    int iNotches = 0;          // the wheel: away from the user is positive
    UINT uVirtualKey = 0;      // a key
    // Held around the key: MK_CONTROL, MK_SHIFT and kUiTestAlt.
    WPARAM modifiers = 0;
    std::wstring text;         // letters, digits and spaces
};

// False for a dead window or one of another thread.
bool UiTestInject(const SUiTestInput& input);

bool UiTestClick(HWND hWnd, POINT point, EUiTestButton button = EUiTestButton::Left);
bool UiTestDoubleClick(HWND hWnd, POINT point, EUiTestButton button = EUiTestButton::Left);
bool UiTestWheel(HWND hWnd, POINT point, int iNotches);
// Press at one point, a move to the other, release there.
bool UiTestDrag(HWND hWnd, POINT from, POINT to, EUiTestButton button = EUiTestButton::Left);
bool UiTestKey(HWND hWnd, UINT uVirtualKey);
constexpr WPARAM kUiTestAlt = 0x1000;
// The key with Ctrl, Shift and Alt (MK_CONTROL, MK_SHIFT, kUiTestAlt) held.
bool UiTestChord(HWND hWnd, UINT uVirtualKey, WPARAM modifiers);
bool UiTestText(HWND hWnd, const std::wstring& text);
bool UiTestCloseBox(HWND hWnd);

// The window as it is shown, saved as PNG: headless, its surface with its
// painting children over it.
bool UiTestGrab(HWND hWnd, const std::string& path);
// One pixel of the window's surface (premultiplied ARGB); 0 outside it.
uint32_t UiTestPixel(HWND hWnd, int32_t x, int32_t y);
