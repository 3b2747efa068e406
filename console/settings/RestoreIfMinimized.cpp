/*
 * Restores a minimised window; a null handle or any other window is left alone.
 */
#include "console/settings/RestoreIfMinimized.h"

#include "platform/ui/Window.h"

void RestoreIfMinimized(HWND hWnd)
{
    if (hWnd != nullptr && IsIconic(hWnd))
        ShowWindow(hWnd, SW_RESTORE);
}
