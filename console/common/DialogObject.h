#pragma once
// The object behind a dialog procedure: WM_INITDIALOG's parameter is kept
// in the dialog's user data and handed back with every later message; null
// before WM_INITDIALOG and once the dialog has cleared it.
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

template <class T>
T* BindDialogObject(HWND hDlg, UINT uMsg, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        return reinterpret_cast<T*>(lParam);
    }
    return reinterpret_cast<T*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
}
