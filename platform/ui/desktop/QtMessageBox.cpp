/*
 * Shows a modal Qt message box described by a system type word and answers with the system's
 * button id. The type holds separate bit fields: one picks a row of kButtonSets, one the icon and
 * one the position of the default button. AskMessageBox keeps each button that Qt creates beside
 * its answer, so that the clicked one can be turned back into an id after exec.
 */
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "platform/ui/desktop/QtBackend.h"

namespace {

struct SButton {
    int iAnswer;
    // The Qt button need not share the answer's name: IDTRYAGAIN is shown as Retry and IDCONTINUE
    // as Ignore.
    QMessageBox::StandardButton button;
};

// The system's button sets, in their order, by the low four bits of the type.
const std::vector<SButton> kButtonSets[] = {
    {{IDOK, QMessageBox::Ok}},
    {{IDOK, QMessageBox::Ok}, {IDCANCEL, QMessageBox::Cancel}},
    {{IDABORT, QMessageBox::Abort}, {IDRETRY, QMessageBox::Retry}, {IDIGNORE, QMessageBox::Ignore}},
    {{IDYES, QMessageBox::Yes}, {IDNO, QMessageBox::No}, {IDCANCEL, QMessageBox::Cancel}},
    {{IDYES, QMessageBox::Yes}, {IDNO, QMessageBox::No}},
    {{IDRETRY, QMessageBox::Retry}, {IDCANCEL, QMessageBox::Cancel}},
    {{IDCANCEL, QMessageBox::Cancel}, {IDTRYAGAIN, QMessageBox::Retry}, {IDCONTINUE, QMessageBox::Ignore}},
};

QMessageBox::Icon IconOf(UINT uType)
{
    // The mask drops the button set and the default position, which share the same word.
    switch (uType & 0xF0) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QString Text(const std::wstring& text)
{
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

} // namespace

int CQtBackend::AskMessageBox(HWND hWndOwner, const std::wstring& text, const std::wstring& caption, UINT uType)
{
    if (m_bQtQuitSet && m_waitLevels.empty())
        ClearQtQuit();
    const UINT uSet = uType & MB_TYPEMASK;
    // There are seven sets, 0 to 6; a larger number falls back to the single OK button.
    const std::vector<SButton>& buttons = uSet < std::size(kButtonSets) ? kButtonSets[uSet] : kButtonSets[0];
    QWidget* pOwner = WidgetOf(hWndOwner);
    QMessageBox box(IconOf(uType), Text(caption), Text(text), QMessageBox::NoButton, pOwner != nullptr ? pOwner->window() : nullptr);
    std::vector<std::pair<QAbstractButton*, int>> answers;
    for (const SButton& button : buttons)
        answers.emplace_back(box.addButton(button.button), button.iAnswer);
    // The field counts from zero: 0x100 gives 1, the second button. An index past the set, such as
    // 2 with Yes and No, falls back to the first.
    const size_t iDefault = (uType & MB_DEFMASK) >> 8;
    box.setDefaultButton(static_cast<QPushButton*>(answers[iDefault < answers.size() ? iDefault : 0].first));
    box.exec();
    for (const auto& answer : answers)
        if (box.clickedButton() == answer.first)
            return answer.second;
    // Closed without a button (Esc, the close box): the cancel answer where
    // the set has one, as the system gives it; else the default.
    for (const SButton& button : buttons)
        if (button.iAnswer == IDCANCEL)
            return IDCANCEL;
    return 0;
}
