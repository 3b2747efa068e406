/*
 * Answers message boxes and modal dialogs, and logs each answer. An installed responder is asked
 * first; without one, a message box goes to the thread's UI backend unless the program is
 * headless, and falls back to its default button, while a dialog counts as cancelled. The
 * responder and the log sink are process-wide and can be changed from any thread.
 */
#include "platform/ui/Responder.h"

#include <atomic>

#include "platform/Mutex.h"
#include "platform/ui/UiBackend.h"

namespace {

// Not owned: replacing the responder does not delete the old one, which must outlive any call
// still using it.
std::atomic<IUiResponder*> g_pResponder{nullptr};

// The function and its context are read and written as a pair under the mutex, so a sink is not
// called with another sink's context.
struct SLogSink {
    CPlatformMutex mutex;
    UiLogSink sink = nullptr;
    void* pContext = nullptr;
};

SLogSink& Sink()
{
    // Allocated once and not deleted, so logging still works while static objects are being
    // destroyed.
    static auto* pSink = new SLogSink();
    return *pSink;
}

// Only the first count answers are buttons, in the order that the default-button bits number them.
struct SButtonSet {
    int answers[3];
    int count;
};

// Indexed by the low four bits of the type.
constexpr SButtonSet kButtonSets[] = {
    {{IDOK}, 1},                            // MB_OK
    {{IDOK, IDCANCEL}, 2},                  // MB_OKCANCEL
    {{IDABORT, IDRETRY, IDIGNORE}, 3},      // MB_ABORTRETRYIGNORE
    {{IDYES, IDNO, IDCANCEL}, 3},           // MB_YESNOCANCEL
    {{IDYES, IDNO}, 2},                     // MB_YESNO
    {{IDRETRY, IDCANCEL}, 2},               // MB_RETRYCANCEL
    {{IDCANCEL, IDTRYAGAIN, IDCONTINUE}, 3}, // MB_CANCELTRYCONTINUE
};

const wchar_t* AnswerName(INT_PTR nAnswer)
{
    switch (nAnswer) {
    case IDOK: return L"OK";
    case IDCANCEL: return L"Cancel";
    case IDABORT: return L"Abort";
    case IDRETRY: return L"Retry";
    case IDIGNORE: return L"Ignore";
    case IDYES: return L"Yes";
    case IDNO: return L"No";
    case IDTRYAGAIN: return L"Try Again";
    case IDCONTINUE: return L"Continue";
    default: return nullptr;
    }
}

// The number comes first, with the button's name in brackets if it has one. Dialogs may return
// other values, which appear as the bare number.
std::wstring DescribeAnswer(INT_PTR nAnswer)
{
    const wchar_t* wszName = AnswerName(nAnswer);
    return std::to_wstring(nAnswer) + (wszName != nullptr ? std::wstring(L" (") + wszName + L")" : std::wstring());
}

} // namespace

void UiSetResponder(IUiResponder* pResponder)
{
    g_pResponder.store(pResponder);
}

IUiResponder* UiGetResponder()
{
    return g_pResponder.load();
}

void UiSetLogSink(UiLogSink sink, void* pContext)
{
    SLogSink& target = Sink();
    target.mutex.Lock();
    target.sink = sink;
    target.pContext = pContext;
    target.mutex.Unlock();
}

void UiLog(int iLevel, const std::wstring& line)
{
    SLogSink& target = Sink();
    target.mutex.Lock();
    // Copies the pair and calls the sink after unlocking, so a sink may itself log or change the
    // sink. It can therefore still be called briefly after being replaced.
    const UiLogSink sink = target.sink;
    void* pContext = target.pContext;
    target.mutex.Unlock();
    if (sink != nullptr)
        sink(pContext, iLevel, line);
}

// Picks the button that the type marks as default. MB_YESNO with MB_DEFBUTTON2 (0x100) gives index
// 1, so IDNO. An unknown button set counts as OK alone, and an index past the set's buttons falls
// back to the first.
int DefaultMessageBoxAnswer(UINT uType)
{
    const UINT uSet = uType & MB_TYPEMASK;
    const SButtonSet& buttons = uSet < std::size(kButtonSets) ? kButtonSets[uSet] : kButtonSets[0];
    const int iDefault = static_cast<int>((uType & MB_DEFMASK) >> 8);
    return buttons.answers[iDefault < buttons.count ? iDefault : 0];
}

int MessageBox(HWND hWndOwner, const wchar_t* wszText, const wchar_t* wszCaption, UINT uType)
{
    const std::wstring text = wszText != nullptr ? wszText : L"";
    const std::wstring caption = wszCaption != nullptr ? wszCaption : L"Error";
    IUiResponder* pResponder = g_pResponder.load();
    // 0 stands for no answer, so a responder or backend that returns it leaves the choice to the
    // default button.
    int iAnswer = 0;
    if (pResponder != nullptr)
        iAnswer = pResponder->AnswerMessageBox(hWndOwner, text, caption, uType);
    else if (!UiIsHeadless())
        iAnswer = UiBackendForThisThread().AskMessageBox(hWndOwner, text, caption, uType);
    // Nobody to ask (no display, an off-screen one, another thread's box).
    if (iAnswer == 0)
        iAnswer = DefaultMessageBoxAnswer(uType);
    UiLog(kUiAnswerLogLevel, L"Message box \"" + caption + L"\" \"" + text + L"\" answered " + DescribeAnswer(iAnswer));
    return iAnswer;
}

// The backend is not consulted here, and a responder's value is returned as it is, 0 included.
INT_PTR DoModal(int iDialogID, HWND hWndOwner)
{
    IUiResponder* pResponder = g_pResponder.load();
    const INT_PTR nAnswer = pResponder != nullptr ? pResponder->AnswerDialog(iDialogID, hWndOwner) : IDCANCEL;
    UiLog(kUiAnswerLogLevel, L"Dialog " + std::to_wstring(iDialogID) + L" answered " + DescribeAnswer(nAnswer));
    return nAnswer;
}
