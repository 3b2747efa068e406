// Combo boxes and list boxes: items with their data, sorted or in order.
#include <algorithm>

#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace {

// Reads a message's text parameter, taking null as the empty text. The pointer remains the
// caller's, so InsertItem copies the text into the item.
const wchar_t* TextOf(LPARAM lParam)
{
    const wchar_t* wszText = reinterpret_cast<const wchar_t*>(lParam);
    return wszText != nullptr ? wszText : L"";
}

// The sign is tested before the cast; otherwise -1 would become a huge unsigned number. The index
// messages and view changes rely on this check before they touch an item.
bool ValidIndex(const SControlState& state, intptr_t index)
{
    return index >= 0 && static_cast<size_t>(index) < state.items.size();
}

// Sorted: after the last item that does not compare greater.
int32_t SortedPlace(const SControlState& state, const std::wstring& text)
{
    // The binary search needs the items to be in this same order already. Adding B to a, b, c
    // gives place 2, after its equal. The insert message places by index and can break the order
    // that later additions count on.
    const auto it = std::upper_bound(state.items.begin(), state.items.end(), text,
                                     [](const std::wstring& value, const SControlItem& item) {
                                         return CompareTextIgnoringCase(value, item.text) < 0;
                                     });
    return static_cast<int32_t>(it - state.items.begin());
}

// A negative place appends, and so does one equal to the item count. Anything beyond that is
// refused with -1 and changes nothing.
LRESULT InsertItem(HWND hWnd, SControlState& state, int32_t at, const std::wstring& text)
{
    if (at < 0)
        at = static_cast<int32_t>(state.items.size());
    if (static_cast<size_t>(at) > state.items.size())
        return -1;
    state.items.insert(state.items.begin() + at, SControlItem{text, 0, false});
    // With item 2 selected, an insertion at 0 makes it item 3. No selection is -1, below every
    // place, and so stays -1.
    if (state.curSel >= at)
        ++state.curSel;  // the selected item keeps its selection
    ControlChanged(hWnd);
    return at;
}

// Removes an item and returns how many are left, or -1 for a bad index. The parent is not
// notified, even when the selected item goes.
LRESULT DeleteItem(HWND hWnd, SControlState& state, intptr_t index)
{
    if (!ValidIndex(state, index))
        return -1;
    state.items.erase(state.items.begin() + index);
    // Removing the selected item leaves none selected. Removing an earlier one moves the index
    // back: with 3 selected, deleting 1 gives 2. The flags of a multiple selection sit in the
    // items and move along by themselves.
    if (state.curSel == index)
        state.curSel = -1;
    else if (state.curSel > index)
        --state.curSel;
    ControlChanged(hWnd);
    return static_cast<LRESULT>(state.items.size());
}

// From the item after start, round to it; a prefix or the whole text.
LRESULT FindItem(const SControlState& state, intptr_t start, const std::wstring& text, bool bExact)
{
    const size_t count = state.items.size();
    if (count == 0)
        return -1;
    // A start that is not an item, such as -1, counts as the last one, so the search begins at
    // item 0. With 4 items and start 2 the order is 3, 0, 1, 2: the start item itself is tried
    // last.
    size_t at = ValidIndex(state, start) ? static_cast<size_t>(start) : count - 1;
    for (size_t step = 0; step < count; ++step) {
        at = (at + 1) % count;
        const std::wstring& item = state.items[at].text;
        // The length test keeps an item shorter than the wanted text from being compared as a
        // prefix. Case is ignored in both forms.
        const bool bMatch = bExact ? SameTextIgnoringCase(item, text)
                                   : item.size() >= text.size() && SameTextIgnoringCase(item.substr(0, text.size()), text);
        if (bMatch)
            return static_cast<LRESULT>(at);
    }
    return -1;
}

// Items, their data and the common search messages; -2 when not one of them.
constexpr LRESULT kNotAnItemMessage = -2;

// The message numbers of one control kind. Combo boxes and list boxes have the same item
// operations under different numbers, and this table lets ItemMessage serve both.
struct SItemMessages {
    UINT addString, insertString, deleteString, getCount, getText, getTextLength, getData, setData, findString,
        findExact;
};

// The values are matched to the fields by position alone. They are all UINT, so two swapped
// entries would compile and answer the wrong message; keep both tables in the order of the struct.
const SItemMessages kComboMessages{CB_ADDSTRING,    CB_INSERTSTRING, CB_DELETESTRING, CB_GETCOUNT,   CB_GETLBTEXT,
                                   CB_GETLBTEXTLEN, CB_GETITEMDATA,  CB_SETITEMDATA,  CB_FINDSTRING, CB_FINDSTRINGEXACT};
const SItemMessages kListMessages{LB_ADDSTRING,   LB_INSERTSTRING, LB_DELETESTRING, LB_GETCOUNT,   LB_GETTEXT,
                                  LB_GETTEXTLEN,  LB_GETITEMDATA,  LB_SETITEMDATA,  LB_FINDSTRING, LB_FINDSTRINGEXACT};

// Tried by both procedures ahead of their own messages. It compares one by one because the numbers
// come from a table at run time and cannot be case labels.
LRESULT ItemMessage(HWND hWnd, SControlState& state, const SItemMessages& messages, bool bSorted, UINT uMsg,
                    WPARAM wParam, LPARAM lParam)
{
    // The detour through 32 bits restores the sign: a caller's 0xFFFFFFFF becomes -1 even when
    // wParam is 64 bits wide.
    const intptr_t index = static_cast<intptr_t>(static_cast<int32_t>(wParam));
    if (uMsg == messages.addString) {
        const std::wstring text = TextOf(lParam);
        // The place is searched only for a sorted control; otherwise -1 has InsertItem append the
        // text.
        return InsertItem(hWnd, state, bSorted ? SortedPlace(state, text) : -1, text);
    }
    // An item inserted by index goes where the caller says, also in a sorted control.
    if (uMsg == messages.insertString)
        return InsertItem(hWnd, state, static_cast<int32_t>(index), TextOf(lParam));
    if (uMsg == messages.deleteString)
        return DeleteItem(hWnd, state, index);
    if (uMsg == messages.getCount)
        return static_cast<LRESULT>(state.items.size());
    if (uMsg == messages.getText) {
        // As the system does: the caller's buffer holds the whole text
        // (the length message first).
        if (!ValidIndex(state, index) || lParam == 0)
            return -1;
        const std::wstring& text = state.items[static_cast<size_t>(index)].text;
        // The buffer's size is not part of the message, so the text's own length plus one for the
        // terminating null is passed as the size.
        return CopyTextOut(text, text.size() + 1, lParam);
    }
    if (uMsg == messages.getTextLength)
        return ValidIndex(state, index) ? static_cast<LRESULT>(state.items[static_cast<size_t>(index)].text.size()) : -1;
    if (uMsg == messages.getData)
        return ValidIndex(state, index) ? state.items[static_cast<size_t>(index)].data : -1;
    if (uMsg == messages.setData) {
        if (!ValidIndex(state, index))
            return -1;
        state.items[static_cast<size_t>(index)].data = lParam;
        return 0;
    }
    // The search begins after the given item. Passing the last result continues from there, and -1
    // searches from the top.
    if (uMsg == messages.findString || uMsg == messages.findExact)
        return FindItem(state, index, TextOf(lParam), uMsg == messages.findExact);
    return kNotAnItemMessage;
}

// Combo boxes.

bool ComboHasEdit(HWND hWnd)
{
    // The two low style bits hold the combo's kind. The simple and drop-down kinds have a text of
    // their own; in the list-only kind the text follows the selected item.
    return (ControlStyle(hWnd) & 0x3) != CBS_DROPDOWNLIST;
}

// Makes the combo's text that of the selected item, or empty without one. It goes to the default
// procedure directly: a WM_SETTEXT to a list-only combo would look the text up, select it and end
// up here again.
void ComboShowSelection(HWND hWnd, SControlState& state)
{
    const std::wstring text = ValidIndex(state, state.curSel) ? state.items[static_cast<size_t>(state.curSel)].text
                                                              : std::wstring();
    DefWindowProc(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    ControlChanged(hWnd);
}

// An index that is not an item clears the selection and the text. That is how -1 works, which
// therefore also answers CB_ERR.
LRESULT ComboSetSelection(HWND hWnd, SControlState& state, intptr_t index)
{
    state.curSel = ValidIndex(state, index) ? static_cast<int32_t>(index) : -1;
    ComboShowSelection(hWnd, state);
    return state.curSel >= 0 ? state.curSel : CB_ERR;
}

// Takes a choice or a typed text from the view. The parent is notified only when something differs
// from the state.
void ComboViewChange(HWND hWnd, SControlState& state, const SViewChange& change)
{
    if (change.kind == EViewChange::Selected) {
        // The index may be out of date, since items can be removed while the change waits in the
        // queue. Such a choice, or the item already selected, only has the state shown again.
        if (!ValidIndex(state, change.index) || change.index == state.curSel) {
            ControlChanged(hWnd);
            return;
        }
        // Selection and text are in place before CBN_SELCHANGE, so the parent's handler reads the
        // new ones.
        ComboSetSelection(hWnd, state, change.index);
        NotifyCommand(hWnd, CBN_SELCHANGE);
    } else if (change.kind == EViewChange::Text && ComboHasEdit(hWnd)) {
        // A text equal to the stored one ends here, without a refresh or CBN_EDITCHANGE.
        if (change.text == GetWindowText(hWnd))
            return;
        DefWindowProc(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(change.text.c_str()));
        ControlChanged(hWnd);
        NotifyCommand(hWnd, CBN_EDITCHANGE);
    }
}

// List boxes.

bool ListIsMultiple(HWND hWnd)
{
    // Either style makes the control keep a set of items. This decides where the selection lives:
    // in the items' flags for a set, in curSel for a single one.
    return (ControlStyle(hWnd) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
}

// Without LBS_NOTIFY the list box keeps quiet toward its parent, for selection changes and double
// clicks alike.
void ListNotify(HWND hWnd, UINT uCode)
{
    if ((ControlStyle(hWnd) & LBS_NOTIFY) != 0)
        NotifyCommand(hWnd, uCode);
}

// Collects the selected items in ascending order, which ListViewChange needs for its comparison.
// In a multiple-selection box curSel is only the caret and is not consulted.
std::vector<int32_t> ListSelection(HWND hWnd, const SControlState& state)
{
    std::vector<int32_t> selection;
    if (!ListIsMultiple(hWnd)) {
        if (state.curSel >= 0)
            selection.push_back(state.curSel);
        return selection;
    }
    for (size_t i = 0; i < state.items.size(); ++i)
        if (state.items[i].bSelected)
            selection.push_back(static_cast<int32_t>(i));
    return selection;
}

// Replaces the whole selection with the one the view reports. The parent is told only when the
// resulting set differs from the old one.
void ListViewChange(HWND hWnd, SControlState& state, const SViewChange& change)
{
    // A double click is only passed on to the parent and leaves the selection as it is. One on an
    // item that no longer exists is dropped.
    if (change.kind == EViewChange::DoubleClicked) {
        if (ValidIndex(state, change.index))
            ListNotify(hWnd, LBN_DBLCLK);
        return;
    }
    if (change.kind != EViewChange::Selected)
        return;
    std::vector<int32_t> wanted;
    // Items may have gone while the change was queued, so indices without an item are left out
    // before they are used below.
    for (const int32_t index : change.selection)
        if (ValidIndex(state, index))
            wanted.push_back(index);
    // Sorting comes first, as unique removes only equal neighbours: 4, 1, 4 becomes 1, 4, 4 and
    // then 1, 4. The result has the form ListSelection gives, so the two can be compared directly.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // A single-selection box keeps the lowest index if the view names several.
    if (!ListIsMultiple(hWnd) && wanted.size() > 1)
        wanted.resize(1);
    // Compared before the state is overwritten below; afterwards the two would be equal.
    const bool bChanged = wanted != ListSelection(hWnd, state);
    if (ListIsMultiple(hWnd)) {
        for (SControlItem& item : state.items)
            item.bSelected = false;
        for (const int32_t index : wanted)
            state.items[static_cast<size_t>(index)].bSelected = true;
        if (ValidIndex(state, change.index))
            state.curSel = change.index;  // the caret
    } else {
        state.curSel = wanted.empty() ? -1 : wanted.front();
    }
    // Refreshed even without a change, so a view that showed something the state did not accept is
    // put right.
    ControlChanged(hWnd);
    if (bChanged)
        ListNotify(hWnd, LBN_SELCHANGE);
}

LRESULT PaintNothing(HWND hWnd)
{
    PAINTSTRUCT paint;
    BeginPaint(hWnd, &paint);
    EndPaint(hWnd, &paint);
    return 0;
}

} // namespace

LRESULT ComboBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::ComboBox);
    if (pState == nullptr)
        return 0;
    // Item messages are answered first, whatever the kind of combo. The switch below sees only the
    // rest.
    const LRESULT itemResult =
        ItemMessage(hWnd, *pState, kComboMessages, (ControlStyle(hWnd) & CBS_SORT) != 0, uMsg, wParam, lParam);
    if (itemResult != kNotAnItemMessage) {
        // Removing the selected item empties a list-only combo's text.
        if (uMsg == CB_DELETESTRING && pState->curSel < 0 && !ComboHasEdit(hWnd))
            ComboShowSelection(hWnd, *pState);
        return itemResult;
    }
    const intptr_t index = static_cast<intptr_t>(static_cast<int32_t>(wParam));
    switch (uMsg) {
    case kUiViewChangedMessage:
        ComboViewChange(hWnd, *pState, *TakeViewChange(lParam));
        return 0;
    case CB_RESETCONTENT:
        pState->items.clear();
        pState->curSel = -1;
        // Empties the text as well, also in a combo whose text a person can type.
        ComboShowSelection(hWnd, *pState);
        return 0;
    case CB_GETCURSEL:
        return pState->curSel;
    case CB_SETCURSEL:
        return ComboSetSelection(hWnd, *pState, index);
    case CB_SELECTSTRING: {
        // Selects the first item that begins with the text, looking after the given index and
        // round. Without a match the old selection stays.
        const LRESULT found = FindItem(*pState, index, TextOf(lParam), false);
        return found >= 0 ? ComboSetSelection(hWnd, *pState, found) : CB_ERR;
    }
    case WM_SETTEXT: {
        if (ComboHasEdit(hWnd)) {
            const LRESULT result = DefWindowProc(hWnd, uMsg, wParam, lParam);
            ControlChanged(hWnd);
            return result;
        }
        // A list-only combo can show only its own items, so setting its text means selecting the
        // item with exactly that text, case aside. Without one the combo stays as it was and
        // answers CB_ERR.
        const LRESULT found = FindItem(*pState, -1, TextOf(lParam), true);
        // Success answers 1 and not the index, since an index of 0 would read as a failure of
        // WM_SETTEXT.
        return found >= 0 ? (ComboSetSelection(hWnd, *pState, found), 1) : CB_ERR;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        return PaintNothing(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

LRESULT ListBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::ListBox);
    if (pState == nullptr)
        return 0;
    const LRESULT itemResult =
        ItemMessage(hWnd, *pState, kListMessages, (ControlStyle(hWnd) & LBS_SORT) != 0, uMsg, wParam, lParam);
    if (itemResult != kNotAnItemMessage)
        return itemResult;
    const bool bMultiple = ListIsMultiple(hWnd);
    const intptr_t index = static_cast<intptr_t>(static_cast<int32_t>(wParam));
    switch (uMsg) {
    case kUiViewChangedMessage:
        ListViewChange(hWnd, *pState, *TakeViewChange(lParam));
        return 0;
    case LB_RESETCONTENT:
        pState->items.clear();
        pState->curSel = -1;
        ControlChanged(hWnd);
        return 0;
    case LB_SETCURSEL:
        // A multiple-selection box refuses this message; its items are selected through LB_SETSEL.
        if (bMultiple)
            return LB_ERR;
        // An index that is not an item, such as -1, clears the selection and answers LB_ERR.
        pState->curSel = ValidIndex(*pState, index) ? static_cast<int32_t>(index) : -1;
        ControlChanged(hWnd);
        return pState->curSel >= 0 ? pState->curSel : LB_ERR;
    // One field serves both messages: the selected item in a single-selection box, the caret in a
    // multiple-selection one.
    case LB_GETCURSEL:
    case LB_GETCARETINDEX:
        return pState->curSel;
    case LB_SETSEL: {
        // The parameters are the other way round here: the item is in lParam and wParam says
        // whether to select it. Item -1 stands for all items.
        const intptr_t item = static_cast<intptr_t>(static_cast<int32_t>(lParam));
        if (!bMultiple || (item != -1 && !ValidIndex(*pState, item)))
            return LB_ERR;
        for (size_t i = 0; i < pState->items.size(); ++i)
            if (item == -1 || static_cast<intptr_t>(i) == item)
                pState->items[i].bSelected = wParam != 0;
        // Setting one item moves the caret to it; setting all leaves the caret where it was.
        if (item >= 0)
            pState->curSel = static_cast<int32_t>(item);
        ControlChanged(hWnd);
        return 0;
    }
    case LB_GETSEL:
        if (!ValidIndex(*pState, index))
            return LB_ERR;
        // Answers from the item's flag in a multiple-selection box and from curSel in a single
        // one, where the flags are not kept.
        return bMultiple ? (pState->items[static_cast<size_t>(index)].bSelected ? 1 : 0) : (pState->curSel == index ? 1 : 0);
    case LB_GETSELCOUNT:
        return bMultiple ? static_cast<LRESULT>(ListSelection(hWnd, *pState).size()) : LB_ERR;
    case LB_GETSELITEMS: {
        if (!bMultiple)
            return LB_ERR;
        int32_t* pItems = reinterpret_cast<int32_t*>(lParam);
        const std::vector<int32_t> selection = ListSelection(hWnd, *pState);
        // wParam is the room in the caller's array. With 5 items selected and room for 3, the
        // first 3 are copied and 3 is returned. A null array gives 0, so the copy does not touch
        // it.
        const size_t count = pItems != nullptr ? std::min<size_t>(selection.size(), wParam) : 0;
        std::copy_n(selection.begin(), count, pItems);
        return static_cast<LRESULT>(count);
    }
    case LB_SELECTSTRING: {
        if (bMultiple)
            return LB_ERR;
        // Matches by prefix from the item after the index. Without a match the selection stays and
        // the answer is -1.
        const LRESULT found = FindItem(*pState, index, TextOf(lParam), false);
        if (found >= 0) {
            pState->curSel = static_cast<int32_t>(found);
            ControlChanged(hWnd);
        }
        return found;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT:
        return PaintNothing(hWnd);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

std::vector<int32_t> UiListBoxSelection(HWND hWnd)
{
    const SControlState* pState = UiFindControlState(hWnd);
    // A window without control state gives an empty list, the same as a list box with nothing
    // selected.
    return pState != nullptr ? ListSelection(hWnd, *pState) : std::vector<int32_t>();
}
