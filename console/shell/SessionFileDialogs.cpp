/*
 * Builds the request for a session file's open or save dialog and passes it to whichever responder
 * is registered in one process-wide atomic pointer, then logs the answer and hands back the path.
 */
#include "console/shell/SessionFileDialogs.h"

#include <atomic>

#include "platform/ui/Responder.h"

namespace {

std::atomic<IFileDialogResponder*> g_pFileDialogResponder{nullptr};

} // namespace

void SetFileDialogResponder(IFileDialogResponder* pResponder)
{
    g_pFileDialogResponder.store(pResponder);
}

SFileDialogRequest MakeSessionFileDialogRequest(bool bSave, const std::wstring& initialFile)
{
    SFileDialogRequest request;
    request.bSave = bSave;
    request.dwFlags = bSave ? kSaveDialogFlags : kOpenDialogFlags;
    // An open request drops the caller's initialFile; a save request alone proposes a name.
    request.initialFile = bSave ? initialFile : std::wstring();
    request.defaultExtension = L"cvn";
    request.filters = {{L"CVN files (*.cvn)", L"*.cvn"}, {L"XML Files (*.xml)", L"*.xml"}, {L"All Files (*.*)", L"*.*"}};
    return request;
}

bool RunFileDialog(HWND hWndOwner, const SFileDialogRequest& request, std::wstring& path)
{
    IFileDialogResponder* pResponder = g_pFileDialogResponder.load();
    // The responder fills a local, so on Cancel the caller's path keeps its old value even if the
    // responder wrote something.
    std::wstring chosen;
    const bool bOK = pResponder != nullptr && pResponder->AnswerFileDialog(hWndOwner, request, chosen);
    // The answer, not the path: a path can name the user.
    UiLog(kUiAnswerLogLevel, std::wstring(request.bSave ? L"Save" : L"Open") + L" file dialog answered " +
                                 (bOK ? L"OK" : L"Cancel"));
    if (bOK)
        path = chosen;
    return bOK;
}
