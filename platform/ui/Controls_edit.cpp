// Single-line and multi-line edits.
#include <algorithm>

#include "platform/ui/ControlsInternal.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

namespace {

// The system's limit before EM_LIMITTEXT, and the one EM_LIMITTEXT(0) gives.
constexpr int32_t kEditDefaultLimit = 30000;
// One below the largest int32_t, so the limit fits its signed field and stays positive when cast
// to size_t.
constexpr int32_t kEditLargestLimit = 0x7FFFFFFE;

bool EditIsReadOnly(HWND hWnd)
{
    return (ControlStyle(hWnd) & ES_READONLY) != 0;
}

// An empty text passes, which lets a person clear an ES_NUMBER edit. Only 0 to 9 count, not the
// digits of other scripts.
bool OnlyDigits(const std::wstring& text)
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Goes straight to the default procedure. Sending WM_SETTEXT to the edit would put the caret back
// to 0 and notify EN_CHANGE once more.
void StoreEditText(HWND hWnd, const std::wstring& text)
{
    DefWindowProc(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Replaces the selection as typing does: what passes the limit is cut off
// (EN_MAXTEXT), and the caret follows the insertion.
void ReplaceSelection(HWND hWnd, SControlState& state, std::wstring insert)
{
    std::wstring text = GetWindowText(hWnd);
    // The stored selection is held inside the current text, and its end is not let before its
    // start, so the replace below cannot reach past the string.
    const size_t start = std::min<size_t>(static_cast<size_t>(state.selStart), text.size());
    const size_t end = std::min<size_t>(std::max<size_t>(static_cast<size_t>(state.selEnd), start), text.size());
    const size_t kept = text.size() - (end - start);
    // Selected characters make room. With limit 10 and 8 characters, 3 of them selected, 5 are
    // kept and 5 may come in, so an insert of 7 is cut to 5. A text already past the limit gets
    // room 0, where the plain unsigned difference would wrap round.
    const size_t room = kept < static_cast<size_t>(state.limit) ? static_cast<size_t>(state.limit) - kept : 0;
    bool bCut = false;
    if (insert.size() > room) {
        insert.resize(room);
        bCut = true;
    }
    // With nothing to insert and nothing selected, the text stays and EN_CHANGE is not sent. A
    // full edit without a selection thus reports only EN_MAXTEXT.
    if (!insert.empty() || end > start) {
        text.replace(start, end - start, insert);
        StoreEditText(hWnd, text);
        // The caret is set before EN_CHANGE, so the parent's handler can ask for it. After that
        // notification the state is not used again.
        state.selStart = state.selEnd = static_cast<int32_t>(start + insert.size());
        ControlChanged(hWnd);
        NotifyCommand(hWnd, EN_CHANGE);
    }
    if (bCut)
        NotifyCommand(hWnd, EN_MAXTEXT);
}

// Takes the view's text, which arrives whole and not as single keys. What changed is worked out by
// comparing it with the stored text and selection.
void TakeViewText(HWND hWnd, SControlState& state, std::wstring text)
{
    const std::wstring current = GetWindowText(hWnd);
    // Refused changes put the view back to the state.
    if (EditIsReadOnly(hWnd) || ((ControlStyle(hWnd) & ES_NUMBER) != 0 && !OnlyDigits(text))) {
        ControlChanged(hWnd);
        return;
    }
    bool bCut = false;
    if (text.size() > static_cast<size_t>(state.limit)) {
        text.resize(static_cast<size_t>(state.limit));
        bCut = true;
    }
    if (text != current) {
        // Typing replaced the selection: the caret ends after what came in.
        const int64_t kept = static_cast<int64_t>(current.size()) - (state.selEnd - state.selStart);
        // In abcdef with 2 to 4 selected, typing xyz leaves 4 characters kept and 7 in all, so the
        // caret goes to 2 + (7 - 4) = 5.
        const int64_t caret = state.selStart + (static_cast<int64_t>(text.size()) - kept);
        StoreEditText(hWnd, text);
        // The person may have edited elsewhere than at the stored selection, so the result can
        // leave the text. Caret at 1 and 5 characters cut down to 2 gives 1 + (2 - 5) = -2, held
        // at 0.
        state.selStart = state.selEnd =
            static_cast<int32_t>(std::clamp<int64_t>(caret, 0, static_cast<int64_t>(text.size())));
        ControlChanged(hWnd);
        NotifyCommand(hWnd, EN_CHANGE);
    } else if (bCut) {
        // The cut text equals the stored one, but the view still shows the surplus. It is
        // refreshed without EN_CHANGE, as the text did not change.
        ControlChanged(hWnd);
    }
    if (bCut)
        NotifyCommand(hWnd, EN_MAXTEXT);
}

// Turns a WM_CHAR into a replacement of the selection, so typed keys share the limit, caret and
// notification rules of EM_REPLACESEL.
void TypeCharacter(HWND hWnd, SControlState& state, wchar_t c)
{
    if (EditIsReadOnly(hWnd))
        return;
    const bool bMultiLine = (ControlStyle(hWnd) & ES_MULTILINE) != 0;
    if (c == L'\b') {
        // Backspace without a selection first selects the character before the caret, and the
        // empty replacement then removes it. At position 0 nothing is selected and nothing
        // happens.
        if (state.selStart == state.selEnd && state.selStart > 0)
            --state.selStart;
        ReplaceSelection(hWnd, state, std::wstring());
        return;
    }
    // Enter is stored as a carriage return and a line feed, two characters toward the limit. In a
    // single-line edit it falls to the next test and is dropped.
    if (c == L'\r' && bMultiLine) {
        ReplaceSelection(hWnd, state, L"\r\n");
        return;
    }
    if (c < 0x20 || ((ControlStyle(hWnd) & ES_NUMBER) != 0 && (c < L'0' || c > L'9')))
        return;
    ReplaceSelection(hWnd, state, std::wstring(1, c));
}

} // namespace

LRESULT EditProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SControlState* pState = ControlStateFor(hWnd, EControlKind::Edit);
    if (pState == nullptr)
        return 0;
    // Limit 0 means not set yet. EM_LIMITTEXT cannot bring it back, since it stores the largest
    // limit for 0.
    if (pState->limit == 0)
        pState->limit = kEditDefaultLimit;
    switch (uMsg) {
    case kUiViewChangedMessage: {
        const std::unique_ptr<SViewChange> pChange = TakeViewChange(lParam);
        if (pChange->kind == EViewChange::Text)
            TakeViewText(hWnd, *pState, pChange->text);
        // A key past the limit: the system tells the parent.
        if (pChange->kind == EViewChange::TextRefused && GetWindowText(hWnd).size() >= static_cast<size_t>(pState->limit))
            NotifyCommand(hWnd, EN_MAXTEXT);
        return 0;
    }
    case WM_SETTEXT: {
        const LRESULT result = DefWindowProc(hWnd, uMsg, wParam, lParam);
        // The old selection may not fit the new text, so the caret returns to the start. The limit
        // is not applied to a text the program sets.
        pState->selStart = pState->selEnd = 0;
        ControlChanged(hWnd);
        NotifyCommand(hWnd, EN_CHANGE);
        return result;
    }
    case EM_GETSEL: {
        if (auto* pStart = reinterpret_cast<DWORD*>(wParam))
            *pStart = static_cast<DWORD>(pState->selStart);
        if (auto* pEnd = reinterpret_cast<DWORD*>(lParam))
            *pEnd = static_cast<DWORD>(pState->selEnd);
        // The return value has 16 bits for each position. Positions above 65,535 come back whole
        // only through the two pointers.
        return static_cast<LRESULT>(MAKEWPARAM(static_cast<uint32_t>(pState->selStart), static_cast<uint32_t>(pState->selEnd)));
    }
    case EM_SETSEL: {
        const int32_t length = static_cast<int32_t>(GetWindowText(hWnd).size());
        int32_t start = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        int32_t end = static_cast<int32_t>(lParam);
        // The end is settled before the start, which may take its value from it. In a text of 5
        // characters, 0 and -1 select everything from 0 to 5.
        if (end < 0 || end > length)
            end = length;
        if (start < 0) {
            start = end;  // no selection, the caret stays
        } else if (start > length) {
            start = length;
        }
        // Kept in ascending order whichever way they were given: 5 and 2 become 2 to 5.
        // TakeViewText subtracts the one from the other and relies on it.
        pState->selStart = std::min(start, end);
        pState->selEnd = std::max(start, end);
        ControlChanged(hWnd);
        return 0;
    }
    case EM_REPLACESEL: {
        const wchar_t* wszText = reinterpret_cast<const wchar_t*>(lParam);
        // A null text counts as empty and deletes the selection. The read-only and digit rules are
        // tested in the typing paths, not here.
        ReplaceSelection(hWnd, *pState, wszText != nullptr ? wszText : L"");
        return 0;
    }
    case EM_LIMITTEXT:
        // Only later typing and replacing feel the new limit; a longer text already there is not
        // shortened.
        pState->limit = wParam == 0 || wParam > static_cast<WPARAM>(kEditLargestLimit) ? kEditLargestLimit
                                                                                      : static_cast<int32_t>(wParam);
        ControlChanged(hWnd);
        return 0;
    case EM_GETLIMITTEXT:
        return pState->limit;
    case EM_SETREADONLY: {
        const DWORD style = ControlStyle(hWnd);
        SetWindowLongPtr(hWnd, GWL_STYLE, static_cast<LONG_PTR>(wParam != 0 ? style | ES_READONLY : style & ~ES_READONLY));
        ControlChanged(hWnd);
        return 1;
    }
    case EM_GETLINECOUNT: {
        const std::wstring text = GetWindowText(hWnd);
        // Counts line breaks, not wrapped lines: an empty text has 1 line, and a text ending in a
        // line break has one more for the empty line after it.
        return 1 + static_cast<LRESULT>(std::count(text.begin(), text.end(), L'\n'));
    }
    case WM_CHAR:
        TypeCharacter(hWnd, *pState, static_cast<wchar_t>(wParam));
        return 0;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        const DWORD style = ControlStyle(hWnd);
        // With both styles the edit claims all keys, so Enter makes a new line instead of pressing
        // the dialog's default button.
        if ((style & ES_MULTILINE) != 0 && (style & ES_WANTRETURN) != 0)
            code |= DLGC_WANTALLKEYS;
        return code;
    }
    case WM_ENABLE:
        ControlChanged(hWnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(hWnd, &paint);
        EndPaint(hWnd, &paint);
        return 0;
    }
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}
