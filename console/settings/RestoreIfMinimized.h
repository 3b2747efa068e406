#pragma once
// Brings a minimised window back before a popup is placed against it.
#include "platform/ui/WindowTypes.h"

void RestoreIfMinimized(HWND hWnd);
