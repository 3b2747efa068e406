#pragma once
// Message boxes and modal dialogs are answered by a responder: a scripted
// one in tests, none when headless. Without a responder a person answers a
// box on the desktop; with nobody there it gives its default button. A
// dialog without a responder gives IDCANCEL without being built. Every
// answer goes to the layer's log sink at level 2.
#include <functional>
#include <string>

#include "platform/ui/WindowTypes.h"

struct SSystemDialogRequest;

class IUiResponder {
public:
    virtual ~IUiResponder() = default;
    virtual int AnswerMessageBox(HWND hWndOwner, const std::wstring& text, const std::wstring& caption, UINT uType) = 0;
    virtual INT_PTR AnswerDialog(int iDialogID, HWND hWndOwner) = 0;
    // A dialog built from its template and handed to a test: the driver
    // runs on the built dialog after WM_INITDIALOG, before its modal loop,
    // and may pump and end it. False answers it unbuilt (AnswerDialog).
    virtual bool DriveDialog(int /*iDialogID*/, HWND /*hWndOwner*/, std::function<void(HWND hDlg)>* /*pDriver*/)
    {
        return false;
    }
    // A file, folder or colour dialog: true when answered (the request's
    // answer filled).
    virtual bool AnswerSystemDialog(SSystemDialogRequest& /*request*/) { return false; }
};

// Null removes it. The caller keeps it alive while it is set.
void UiSetResponder(IUiResponder* pResponder);
IUiResponder* UiGetResponder();

// Where the layer's log lines go (the program points it at its logger).
using UiLogSink = void (*)(void* pContext, int iLevel, const std::wstring& line);
void UiSetLogSink(UiLogSink sink, void* pContext);
void UiLog(int iLevel, const std::wstring& line);

constexpr int kUiAnswerLogLevel = 2;

int MessageBox(HWND hWndOwner, const wchar_t* wszText, const wchar_t* wszCaption, UINT uType);
INT_PTR DoModal(int iDialogID, HWND hWndOwner);

// The button that the flags make the default one (the first beyond the set).
int DefaultMessageBoxAnswer(UINT uType);
