#pragma once
// Translating a dialog's labels and mirroring it for a right-to-left
// language, shared by the console's dialogs.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

class CLanguageTexts;

// One translated control; a table ends with an entry whose id is 0 or
// whose key is null or empty.
struct SDialogItemTranslation {
    int32_t iControlID;
    const wchar_t* wszKey;
    int32_t iFlags;
};
// Flags: the translation is followed by ":".
constexpr int32_t kTranslationAppendColon = 1;

// Extended styles of a mirrored dialog and its labels.
constexpr DWORD WS_EX_RIGHT = 0x00001000;
constexpr DWORD WS_EX_RTLREADING = 0x00002000;

// Sets each control's text to its key's translation; a key without one
// keeps the resource text. Nothing happens when any argument is missing.
void TranslateDialogItemTexts(HWND hDlg, const SDialogItemTranslation* pTable, const CLanguageTexts* pTexts);
// Right-aligns the dialog, makes its labels read right to left and moves
// every child to its mirrored place; 0 when the dialog's rectangle cannot
// be read, else 1.
int MirrorDialogForRightToLeft(HWND hDlg);
