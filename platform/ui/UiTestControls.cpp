/*
 * Plays a person's acts on dialog controls for tests. The helpers fill an SUiControlAction and
 * hand it to UiTestAct, which offers it to the backend's own view first and, when that declines,
 * has ActAsPerson turn it into input or view changes for the layer's control. A true answer means
 * that the act was accepted, not that it has taken effect: the control hears of it once the queue
 * is pumped. UiTestPump does that, and UiTestCheck calls it between its clicks.
 */
#include "platform/ui/UiTestControls.h"

#include <algorithm>

#include "platform/ui/ControlState.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Input.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"

namespace {

SUiControlAction ActionOn(EUiControlAction kind, HWND hCtl)
{
    SUiControlAction action;
    action.kind = kind;
    action.hWnd = hCtl;
    return action;
}

// The result may lie outside the range; the caller clamps it. Codes without a case here, such as
// the thumb's, take the position given.
int32_t ScrollTarget(const SControlState& state, UINT uCode, int32_t pos)
{
    // A page of 0 counts as 1, so that a page code still moves the control.
    const int32_t page = std::max(state.page, 1);
    switch (uCode) {
    case SB_LINEUP:
        return state.pos - state.line;
    case SB_LINEDOWN:
        return state.pos + state.line;
    case SB_PAGEUP:
        return state.pos - page;
    case SB_PAGEDOWN:
        return state.pos + page;
    case SB_TOP:
        return state.rangeMin;
    case SB_BOTTOM:
        return state.rangeMax;
    default:
        return pos;
    }
}

// What a person's act gives the layer without a view of the toolkit's.
bool ActAsPerson(const SUiControlAction& action, SControlState& state)
{
    const HWND hCtl = action.hWnd;
    SViewChange change;
    switch (action.kind) {
    case EUiControlAction::Click: {
        // Button types are numbers within the mask, not single bits, so the whole field is
        // compared. An owner-drawn button gets a real pointer click in its middle: (60, 15) for a
        // client area of 120 x 30.
        if ((static_cast<DWORD>(GetWindowLongPtr(hCtl, GWL_STYLE)) & BS_TYPEMASK) == BS_OWNERDRAW) {
            RECT client;
            GetClientRect(hCtl, &client);
            return UiTestClick(hCtl, POINT{client.right / 2, client.bottom / 2});
        }
        change.kind = EViewChange::Clicked;
        break;
    }
    case EUiControlAction::Type: {
        // An edit takes the characters as a person's keys give them.
        if (state.kind == EControlKind::Edit) {
            for (const wchar_t c : action.text)
                if (!PostMessage(hCtl, WM_CHAR, static_cast<WPARAM>(c), 1))
                    return false;
            return true;
        }
        // One change a key, as a person types: the selection goes first.
        std::wstring text = GetWindowText(hCtl);
        // Both ends are held within the text, and the end never lies before the start. With
        // "hello" and the selection 1 to 3, "hlo" is left and the caret is at 1; typing "ab" then
        // posts "halo" and "hablo". An empty action text posts nothing, so the selection stays.
        size_t caret = std::min<size_t>(static_cast<size_t>(state.selStart), text.size());
        const size_t end = std::min<size_t>(std::max<size_t>(static_cast<size_t>(state.selEnd), caret), text.size());
        text.erase(caret, end - caret);
        change.kind = EViewChange::Text;
        for (const wchar_t c : action.text) {
            text.insert(caret++, 1, c);
            // Each change carries the whole text so far. It builds on the local copy, because the
            // control's own text doesn't follow until the queue is pumped.
            change.text = text;
            if (!UiPostViewChange(hCtl, change))
                return false;
        }
        return true;
    }
    case EUiControlAction::Select:
    case EUiControlAction::DoubleClick: {
        change.kind = EViewChange::Selected;
        change.index = action.index;
        // A list box's change names the complete new selection, not just the item clicked.
        if (state.kind == EControlKind::ListBox) {
            const DWORD style = static_cast<DWORD>(GetWindowLongPtr(hCtl, GWL_STYLE));
            std::vector<int32_t> selection = UiListBoxSelection(hCtl);
            if ((style & LBS_MULTIPLESEL) != 0 && action.kind == EUiControlAction::Select) {
                // Each click toggles its item.
                const auto it = std::find(selection.begin(), selection.end(), action.index);
                // With items 1 and 3 selected, a click on 3 leaves 1, and a click on 2 gives 1, 3
                // and 2. A double click doesn't toggle: it leaves its item alone selected.
                if (it != selection.end())
                    selection.erase(it);
                else
                    selection.push_back(action.index);
            } else {
                selection = {action.index};
            }
            change.selection = selection;
        }
        // A double click selects first, as its first click would. The same change, with its index,
        // then goes out again as DoubleClicked at the end of the function.
        if (action.kind == EUiControlAction::DoubleClick) {
            if (!UiPostViewChange(hCtl, change))
                return false;
            change.kind = EViewChange::DoubleClicked;
        }
        break;
    }
    case EUiControlAction::Scroll:
        change.kind = EViewChange::Scrolled;
        change.uCode = action.uCode;
        // At 95 in a range of 0 to 100, a page of 10 down aims at 105 and stops at 100. The clamp
        // needs rangeMin to be no greater than rangeMax.
        change.pos = std::clamp(ScrollTarget(state, action.uCode, action.pos), state.rangeMin, state.rangeMax);
        break;
    case EUiControlAction::PickDate:
        change.kind = EViewChange::Date;
        change.date = action.date;
        change.bSelect = true;
        break;
    // UiTestAct handles this kind itself and doesn't pass it on to here.
    case EUiControlAction::ShiftTab:
        return false;
    }
    return UiPostViewChange(hCtl, change);
}

} // namespace

bool UiTestAct(const SUiControlAction& action)
{
    // Handled before the control lookup, since it needs only a live window and not a control's
    // state.
    if (action.kind == EUiControlAction::ShiftTab) {
        if (!IsWindow(action.hWnd))
            return false;
        if (UiBackendForThisThread().ActOnControl(action))
            return true;
        // The move starts from the window with the focus; the action's own window stands in only
        // when nothing has it.
        return UiPostDialogTab(GetFocus() != nullptr ? GetFocus() : action.hWnd, true);
    }
    SControlState* pState = UiFindControlState(action.hWnd);
    if (pState == nullptr)
        return false;
    if (UiBackendForThisThread().ActOnControl(action))
        return true;
    return ActAsPerson(action, *pState);
}

bool UiTestClickControl(HWND hCtl)
{
    SUiControlAction action = ActionOn(EUiControlAction::Click, hCtl);
    return UiTestAct(action);
}

// Reads the state before each click, so a box already in the wanted state gets none. A box that
// cycles through three states needs two clicks at most; a state that it never takes ends in false
// after three.
bool UiTestCheck(HWND hCtl, UINT uCheck)
{
    for (int i = 0; i < 3; ++i) {
        if (SendMessage(hCtl, BM_GETCHECK, 0, 0) == static_cast<LRESULT>(uCheck))
            return true;
        if (!UiTestClickControl(hCtl))
            return false;
        // The click is only queued until now; without the pump the next check would read the old
        // state and click once too often.
        UiTestPump(GetParent(hCtl));
    }
    return SendMessage(hCtl, BM_GETCHECK, 0, 0) == static_cast<LRESULT>(uCheck);
}

bool UiTestType(HWND hCtl, const std::wstring& text)
{
    SUiControlAction action = ActionOn(EUiControlAction::Type, hCtl);
    action.text = text;
    return UiTestAct(action);
}

bool UiTestSelect(HWND hCtl, int32_t index)
{
    SUiControlAction action = ActionOn(EUiControlAction::Select, hCtl);
    action.index = index;
    return UiTestAct(action);
}

bool UiTestSelectText(HWND hCtl, const std::wstring& text)
{
    const SControlState* pState = UiFindControlState(hCtl);
    if (pState == nullptr)
        return false;
    // The match is exact, case included, and the first of several equal items wins.
    for (size_t i = 0; i < pState->items.size(); ++i)
        if (pState->items[i].text == text)
            return UiTestSelect(hCtl, static_cast<int32_t>(i));
    return false;
}

bool UiTestDoubleClickItem(HWND hCtl, int32_t index)
{
    SUiControlAction action = ActionOn(EUiControlAction::DoubleClick, hCtl);
    action.index = index;
    return UiTestAct(action);
}

bool UiTestScroll(HWND hCtl, UINT uCode, int32_t pos)
{
    SUiControlAction action = ActionOn(EUiControlAction::Scroll, hCtl);
    action.uCode = uCode;
    action.pos = pos;
    return UiTestAct(action);
}

bool UiTestPickDate(HWND hCtl, const SYSTEMTIME& date)
{
    SUiControlAction action = ActionOn(EUiControlAction::PickDate, hCtl);
    action.date = date;
    return UiTestAct(action);
}

bool UiTestShiftTab(HWND hWnd)
{
    SUiControlAction action = ActionOn(EUiControlAction::ShiftTab, hWnd);
    return UiTestAct(action);
}

int UiTestPump(HWND hDlg)
{
    int count = 0;
    MSG msg;
    // Runs until the queue is empty, so messages that handlers post meanwhile are taken and
    // counted too.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ++count;
        if (msg.message == WM_QUIT) {
            // Left for the loop that runs next.
            PostQuitMessage(static_cast<int>(static_cast<intptr_t>(msg.wParam)));
            // Without leaving here the loop would take the quit just posted again and never end.
            // The quit is part of the count.
            break;
        }
        // A message that the dialog has used as a key of its own must not reach the control a
        // second time.
        if (hDlg == nullptr || !IsDialogMessage(hDlg, &msg))
            DispatchMessage(&msg);
    }
    return count;
}
