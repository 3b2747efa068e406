/*
 * Adapts an existing dialog to another language in two independent passes: one replaces control
 * texts from a table, the other flips the layout horizontally. Both work directly on window
 * handles and keep no state between calls. Mirroring starts from the current positions, so a
 * second call flips the children again instead of leaving them alone.
 */
#include "console/settings/DialogTextHelpers.h"

#include <string>
#include <vector>

#include "core/xml/LanguageTexts.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

void TranslateDialogItemTexts(HWND hDlg, const SDialogItemTranslation* pTable, const CLanguageTexts* pTexts)
{
    if (hDlg == nullptr || pTable == nullptr || pTexts == nullptr)
        return;
    // The null test stands before the read of the first character, so an end entry with a null key
    // is not dereferenced.
    for (const SDialogItemTranslation* pEntry = pTable;
         pEntry->iControlID != 0 && pEntry->wszKey != nullptr && pEntry->wszKey[0] != L'\0'; ++pEntry) {
        std::wstring text;
        if (pTexts->Translate(pEntry->wszKey, text) == CLanguageTexts::TRANSLATE_NOT_FOUND)
            continue;
        if ((pEntry->iFlags & kTranslationAppendColon) != 0)
            text += L':';
        SetDlgItemText(hDlg, pEntry->iControlID, text.c_str());
    }
    // Erasing the background as well removes what a longer old text may have left behind.
    InvalidateRect(hDlg, nullptr, true);
}

int MirrorDialogForRightToLeft(HWND hDlg)
{
    RECT dialog{};
    if (hDlg == nullptr || !GetWindowRect(hDlg, &dialog))
        return 0;
    const DWORD dwExStyle = static_cast<DWORD>(GetWindowLongPtr(hDlg, GWL_EXSTYLE));
    if ((dwExStyle & WS_EX_RIGHT) == 0)
        SetWindowLongPtr(hDlg, GWL_EXSTYLE, static_cast<LONG_PTR>(dwExStyle | WS_EX_RIGHT));
    for (HWND hChild : GetChildWindows(hDlg)) {
        // A window nested deeper moves along with its parent, so only direct children are placed.
        if (GetParent(hChild) != hDlg)
            continue;
        // The layer gives a child's rectangle in the dialog's client
        // coordinates already.
        RECT rect{};
        if (!GetWindowRect(hChild, &rect))
            continue;
        if (GetClassName(hChild) == WC_STATIC) {
            const DWORD dwStyle = static_cast<DWORD>(GetWindowLongPtr(hChild, GWL_STYLE));
            if ((dwStyle & SS_RIGHT) != 0)
                SetWindowLongPtr(hChild, GWL_STYLE, static_cast<LONG_PTR>(dwStyle & ~SS_RIGHT));
            const DWORD dwChildEx = static_cast<DWORD>(GetWindowLongPtr(hChild, GWL_EXSTYLE));
            if ((dwChildEx & WS_EX_RTLREADING) == 0)
                SetWindowLongPtr(hChild, GWL_EXSTYLE, static_cast<LONG_PTR>(dwChildEx | WS_EX_RTLREADING));
        }
        // The new left edge is how far the child's right edge stands from
        // the dialog window's right edge, on the screen.
        POINT right{rect.right, rect.top};
        if (!ClientToScreen(hDlg, &right))
            continue;
        // With the dialog's right edge at 500 on the screen and the child's at 480, the new left
        // is 20. Top, width and height stay as they were.
        MoveWindow(hChild, dialog.right - right.x, rect.top, rect.right - rect.left, rect.bottom - rect.top, true);
    }
    return 1;
}
