#pragma once
// What a person's input gives, as messages on the window's queue, in the
// order it came, behind what is already posted. A backend turns its
// toolkit's events into these; headless test input uses them too.
#include "platform/ui/WindowTypes.h"

// A person's input reaches a window only while it and its parents are
// enabled (an owner under a modal dialog takes none); input to a disabled
// one is dropped, and the posts below give false.
bool UiAcceptsPersonInput(HWND hWnd);

// WM_MOUSEMOVE waits at most once per window: a move behind a move of the
// same window that is still the last message queued replaces it.
bool UiPostMouseInput(HWND hWnd, UINT uMsg, WPARAM keys, POINT client);
// WM_MOUSEWHEEL: the notches' delta (120 each) and the screen point.
bool UiPostWheelInput(HWND hWnd, WPARAM keys, int iDelta, POINT screen);
// WM_KEYDOWN/KEYUP (WM_SYSKEYDOWN/SYSKEYUP with Alt), and WM_CHAR with
// the character a key press typed (none for 0 or with Alt).
bool UiPostKeyInput(HWND hWnd, UINT uVirtualKey, bool bUp, bool bAlt, bool bRepeat, wchar_t character);
// The close box: WM_SYSCOMMAND SC_CLOSE, then WM_CLOSE from the default handling.
bool UiPostCloseInput(HWND hWnd);
// Tab, or Shift+Tab, as the keys a dialog's keyboard reads.
bool UiPostDialogTab(HWND hWnd, bool bBackwards);

// The character a key types without modifiers (letters lower case), else 0.
wchar_t UiCharacterOfKey(UINT uVirtualKey);
