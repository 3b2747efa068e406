#pragma once
// A scripted responder that also answers the file and folder dialogs, in
// order, with the paths given, and keeps each request it saw.
#include <string>
#include <vector>

#include "platform/ui/SystemDialogs.h"
#include "platform/ui/tests/ScriptedResponder.h"

class CSystemDialogResponder final : public CScriptedResponder {
public:
    std::vector<std::wstring> answers;  // one path per dialog; none left: Cancel
    std::vector<SSystemDialogRequest> requests;

    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        requests.push_back(request);
        if (answers.empty())
            return true;
        request.bOk = true;
        request.path = answers.front();
        answers.erase(answers.begin());
        return true;
    }
};
