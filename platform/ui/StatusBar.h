#pragma once
// The status bar control (STATUSCLASSNAMEW): panes with texts that are set
// and read through its messages (SB_SETPARTS, SB_SETTEXTW, ...) or the two
// helpers. WM_SETTEXT sets the first pane.
#include <string>

#include "platform/ui/WindowTypes.h"

constexpr int kStatusBarMaximumParts = 256;

// Registers the layer's own control classes once (window creation does it).
void RegisterBuiltInControlClasses();

bool SetStatusBarText(HWND hWndStatusBar, int iPane, const wchar_t* wszText);
// Empty for a pane that does not exist.
std::wstring GetStatusBarText(HWND hWndStatusBar, int iPane);
