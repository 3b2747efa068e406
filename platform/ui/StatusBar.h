#pragma once
// The status bar control (STATUSCLASSNAMEW): panes with texts that are set
// and read through its messages (SB_SETPARTS, SB_SETTEXTW, ...) or the two
// helpers. WM_SETTEXT sets the first pane.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

constexpr int kStatusBarMaximumParts = 256;
// The bar lays itself out along its parent's bottom at this height.
constexpr int32_t kStatusBarHeight = 22;

// Registers the layer's own control classes once (window creation does it).
void RegisterBuiltInControlClasses();

bool SetStatusBarText(HWND hWndStatusBar, int iPane, const wchar_t* wszText);
// Empty for a pane that does not exist.
std::wstring GetStatusBarText(HWND hWndStatusBar, int iPane);
// The panes' right edges (-1: to the end) and simple mode, for showing them.
std::vector<int32_t> GetStatusBarParts(HWND hWndStatusBar);
bool IsStatusBarSimple(HWND hWndStatusBar);
