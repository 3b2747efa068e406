/*
 * Checks what message boxes and dialogs answer with no responder installed, and how the scripted
 * responder answers, records and reports. With none installed a box gives its default button and a
 * dialog gives cancel, and the answer goes to the log. CLogCapture collects those lines by
 * pointing the log sink at its own vector while it lives. The failure tests keep the script inside
 * the checked statement, because leftover answers are reported by its destructor.
 */
#include "platform/ui/Responder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/tests/ScriptedResponder.h"

namespace {

struct SLogged {
    int iLevel;
    std::wstring line;
};

// pContext is the vector given to UiSetLogSink along with this function.
void Collect(void* pContext, int iLevel, const std::wstring& line)
{
    static_cast<std::vector<SLogged>*>(pContext)->push_back({iLevel, line});
}

// Use one at a time: the destructor clears the sink and does not restore an earlier one.
class CLogCapture {
public:
    CLogCapture() { UiSetLogSink(&Collect, &m_lines); }
    ~CLogCapture() { UiSetLogSink(nullptr, nullptr); }
    std::vector<SLogged> m_lines;
};

} // namespace

TEST(UiResponder, WithoutAResponderABoxGivesItsDefaultButton)
{
    struct SCase {
        UINT uType;
        int iExpected;
    };
    // A default button beyond those the box has falls back to the first: OK/Cancel with
    // MB_DEFBUTTON3 gives IDOK, Yes/No/Cancel with MB_DEFBUTTON4 gives IDYES.
    const SCase cases[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_DEFBUTTON2, IDOK},
        {MB_OK | MB_DEFBUTTON3, IDOK},
        {MB_OKCANCEL, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_OKCANCEL | MB_DEFBUTTON3, IDOK},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNO | MB_DEFBUTTON3, IDYES},
        {MB_YESNOCANCEL, IDYES},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_YESNOCANCEL | MB_DEFBUTTON4, IDYES},
    };
    CLogCapture log;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.uType);
        EXPECT_EQ(MessageBox(nullptr, L"text", L"caption", c.uType), c.iExpected);
    }
    // One line for each box; lines[0] is read next, so a wrong count must stop the test.
    ASSERT_EQ(log.m_lines.size(), std::size(cases));
    EXPECT_EQ(log.m_lines[0].iLevel, 2);
    EXPECT_EQ(log.m_lines[0].line, L"Message box \"caption\" \"text\" answered 1 (OK)");
}

TEST(UiResponder, WithoutAResponderADialogGivesCancel)
{
    CLogCapture log;
    EXPECT_EQ(DoModal(310, nullptr), IDCANCEL);
    ASSERT_EQ(log.m_lines.size(), 1u);
    EXPECT_EQ(log.m_lines[0].line, L"Dialog 310 answered 2 (Cancel)");
}

TEST(UiResponder, AScriptAnswersInOrderAndKeepsATranscript)
{
    CLogCapture log;
    CScriptedResponder script;
    // The empty text in the last step accepts whatever that box says.
    script.ExpectBox(L"CVN", L"File loading failed", IDOK).ExpectDialog(310, 1020).ExpectBox(L"Set Map", L"", IDOK);
    EXPECT_EQ(MessageBox(nullptr, L"File loading failed", L"CVN", MB_OK), IDOK);
    EXPECT_EQ(DoModal(310, nullptr), 1020);
    EXPECT_EQ(MessageBox(nullptr, L"No Locations Viewer", L"Set Map", MB_OK), IDOK);
    // The transcript holds the text actually shown, also where the script left it open. The 0 is
    // uType, here MB_OK.
    EXPECT_EQ(script.Transcript(), (std::vector<std::wstring>{L"box CVN: File loading failed (0)", L"dialog 310",
                                                              L"box Set Map: No Locations Viewer (0)"}));
    // 1020 is no standard button, so no name follows the number.
    EXPECT_EQ(log.m_lines[1].line, L"Dialog 310 answered 1020");
}

TEST(UiResponder, AScriptFailsOnOneBoxTooMany)
{
    // The macro wants exactly one failure: the first box uses up the script, so the destructor
    // adds none.
    EXPECT_NONFATAL_FAILURE(
        {
            CScriptedResponder script;
            script.ExpectBox(L"CVN", L"", IDOK);
            MessageBox(nullptr, L"first", L"CVN", MB_OK);
            MessageBox(nullptr, L"second", L"CVN", MB_OK);
        },
        "unexpected message box");
}

TEST(UiResponder, AScriptFailsOnTheWrongBoxAndOnAnswersLeftOver)
{
    // The unexpected box does not use up the step, so DoModal still finds its dialog and the count
    // stays at one failure.
    EXPECT_NONFATAL_FAILURE(
        {
            CScriptedResponder script;
            script.ExpectDialog(212, IDOK);
            MessageBox(nullptr, L"text", L"CVN", MB_OK);
            DoModal(212, nullptr);
        },
        "unexpected message box");
    EXPECT_NONFATAL_FAILURE(
        {
            CScriptedResponder script;
            script.ExpectDialog(212, IDOK);
        },
        "never asked for: dialog 212");
}
