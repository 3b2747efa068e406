#pragma once
// The layer's own state of a dialog control (not for callers of the
// layer): every message is answered from it, and a backend's view is
// rebuilt from it.
#include <string>
#include <vector>

#include "platform/ui/DialogTypes.h"

enum class EControlKind {
    Static,
    Button,
    Edit,
    ComboBox,
    ListBox,
    Trackbar,
    Progress,
    ScrollBar,
    MonthCalendar,
    DatePicker,
};

struct SControlItem {
    std::wstring text;
    LPARAM data = 0;
    bool bSelected = false;  // multiple-selection list boxes
};

struct SControlState {
    EControlKind kind = EControlKind::Static;
    // Buttons: the check, pushed and the image; statics: the image.
    UINT uCheck = BST_UNCHECKED;
    bool bPushed = false;
    WPARAM imageType = IMAGE_ICON;
    LPARAM hImage = 0;
    // Edits: the selection and the limit.
    int32_t selStart = 0;
    int32_t selEnd = 0;
    int32_t limit = 0;
    // Combo and list boxes.
    std::vector<SControlItem> items;
    int32_t curSel = -1;  // a multiple-selection list box: the caret
    // Trackbars, progress and scroll bars.
    int32_t rangeMin = 0;
    int32_t rangeMax = 100;
    int32_t pos = 0;
    int32_t page = 0;
    int32_t line = 1;
    int32_t step = 10;
    int32_t trackPos = 0;
    // Calendars and date pickers.
    SYSTEMTIME date;
    bool bDateValid = true;
};

// The state of a live control of the calling thread, else null.
SControlState* UiFindControlState(HWND hWnd);
