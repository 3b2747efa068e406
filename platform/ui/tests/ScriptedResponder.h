/*
 * Plays a list of steps against the layer's responder hook. The Expect calls append to m_steps,
 * and each box or dialog the tested code opens is compared with the step at m_next, which moves on
 * only after a match. On a mismatch the answer is cancel, so the tested code can carry on while
 * the failure is recorded.
 */
#pragma once
// A responder for tests: answers boxes and dialogs in the scripted order,
// keeps a transcript and fails the test on anything unexpected (a box or
// dialog that is not next in the script, or script left over at the end).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Responder.h"

// Installed for its whole lifetime. Only one should live at a time, since the destructor leaves no
// responder installed.
class CScriptedResponder : public IUiResponder {
public:
    CScriptedResponder() { UiSetResponder(this); }
    ~CScriptedResponder() override
    {
        // Uninstalled first, so that nothing can ask an object being destroyed.
        UiSetResponder(nullptr);
        for (size_t i = m_next; i < m_steps.size(); ++i)
            ADD_FAILURE() << "scripted answer never asked for: " << Describe(m_steps[i]);
    }
    // The layer holds this object's address, and a copy's destructor would uninstall the original.
    CScriptedResponder(const CScriptedResponder&) = delete;
    CScriptedResponder& operator=(const CScriptedResponder&) = delete;

    // An empty text matches any text.
    CScriptedResponder& ExpectBox(const std::wstring& caption, const std::wstring& text, int iAnswer)
    {
        m_steps.push_back({false, 0, caption, text, iAnswer, {}});
        return *this;
    }
    CScriptedResponder& ExpectDialog(int iDialogID, INT_PTR nAnswer)
    {
        // Without a driver DriveDialog declines the step, and AnswerDialog gives nAnswer.
        m_steps.push_back({true, iDialogID, std::wstring(), std::wstring(), nAnswer, {}});
        return *this;
    }
    // The dialog is built and handed to the driver (on either backend).
    CScriptedResponder& ExpectDialogRun(int iDialogID, std::function<void(HWND hDlg)> driver)
    {
        // The 0 is a filler: the result comes from the driver's own EndDialog.
        m_steps.push_back({true, iDialogID, std::wstring(), std::wstring(), 0, std::move(driver)});
        return *this;
    }
    const std::vector<std::wstring>& Transcript() const { return m_transcript; }

    int AnswerMessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT uType) override
    {
        // Recorded before the check, so unexpected boxes are in the transcript too and the failure
        // message can quote the entry.
        m_transcript.push_back(L"box " + caption + L": " + text + L" (" + std::to_wstring(uType) + L")");
        const SStep* pStep = Next();
        if (pStep == nullptr || pStep->bDialog || pStep->caption != caption || (!pStep->text.empty() && pStep->text != text)) {
            ADD_FAILURE() << "unexpected message box: " << Narrow(m_transcript.back());
            return IDCANCEL;
        }
        // pStep stays valid, since only the index changes and not the vector.
        ++m_next;
        return static_cast<int>(pStep->nAnswer);
    }

    bool DriveDialog(int iDialogID, HWND, std::function<void(HWND)>* pDriver) override
    {
        // Declining is no failure in itself: script, transcript and *pDriver stay untouched, so
        // AnswerDialog can still take the step or report it.
        const SStep* pStep = Next();
        if (pStep == nullptr || !pStep->bDialog || pStep->iDialogID != iDialogID || !pStep->driver)
            return false;
        m_transcript.push_back(L"dialog run " + std::to_wstring(iDialogID));
        *pDriver = pStep->driver;
        ++m_next;
        return true;
    }

    INT_PTR AnswerDialog(int iDialogID, HWND) override
    {
        m_transcript.push_back(L"dialog " + std::to_wstring(iDialogID));
        const SStep* pStep = Next();
        if (pStep == nullptr || !pStep->bDialog || pStep->iDialogID != iDialogID) {
            ADD_FAILURE() << "unexpected dialog: " << iDialogID;
            return IDCANCEL;
        }
        ++m_next;
        return pStep->nAnswer;
    }

private:
    struct SStep {
        bool bDialog;
        int iDialogID;
        std::wstring caption;
        std::wstring text;
        INT_PTR nAnswer;
        // Empty unless the step came from ExpectDialogRun.
        std::function<void(HWND)> driver;
    };

    // Null once the script is used up. The pointer holds only until another Expect call grows the
    // vector.
    const SStep* Next() const { return m_next < m_steps.size() ? &m_steps[m_next] : nullptr; }
    // For failure messages only: each character is cut to a char.
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
    static std::string Describe(const SStep& step)
    {
        return step.bDialog ? "dialog " + std::to_string(step.iDialogID) : "box " + Narrow(step.caption);
    }

    std::vector<SStep> m_steps;
    // Steps before this index have been answered; the destructor reports the rest.
    size_t m_next = 0;
    std::vector<std::wstring> m_transcript;
};
