#pragma once
// Test helpers for dialog controls, on both backends: headless they act on
// the layer as a person's input would; on the desktop they act on the
// control's view. Either way the control hears of it through its queue, so
// the caller pumps before it looks at the outcome.
#include <string>

#include "platform/ui/DialogTypes.h"

enum class EUiControlAction {
    Click,
    Type,
    Select,
    DoubleClick,
    Scroll,
    PickDate,
    ShiftTab,
};

struct SUiControlAction {
    EUiControlAction kind = EUiControlAction::Click;
    HWND hWnd = nullptr;
    std::wstring text;   // typed at the caret (letters, digits, spaces)
    int32_t index = -1;  // the item
    UINT uCode = 0;      // the scroll code (SB_, TB_)
    int32_t pos = 0;     // the thumb's position
    SYSTEMTIME date;
};

// False for a dead control or one that cannot take the action.
bool UiTestAct(const SUiControlAction& action);

bool UiTestClickControl(HWND hCtl);
// A check box to the state given, with the clicks a person needs.
bool UiTestCheck(HWND hCtl, UINT uCheck);
bool UiTestType(HWND hCtl, const std::wstring& text);
bool UiTestSelect(HWND hCtl, int32_t index);
bool UiTestSelectText(HWND hCtl, const std::wstring& text);
bool UiTestDoubleClickItem(HWND hCtl, int32_t index);
// Line and page codes move from where the control is; the thumb's codes
// go to the position given.
bool UiTestScroll(HWND hCtl, UINT uCode, int32_t pos = 0);
bool UiTestPickDate(HWND hCtl, const SYSTEMTIME& date);
// Shift+Tab on the window with the focus (a dialog's control).
bool UiTestShiftTab(HWND hWnd);
// Takes and dispatches what is queued now (dialog keys through the dialog
// given); the number handled.
int UiTestPump(HWND hDlg = nullptr);
