#pragma once
// "User Comment": edits one event's comment, modally.
#include <string>

#include "platform/ui/WindowTypes.h"

class CEditUserCommentDlg {
public:
    static constexpr int kDialogID = 316;
    static constexpr int kCommentEditID = 1121;

    void SetComment(const std::wstring& comment) { m_comment = comment; }
    const std::wstring& GetComment() const { return m_comment; }
    // 1 OK (the comment is the edited text), 2 Cancel.
    INT_PTR DoModal(HWND hWndParent);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

    std::wstring m_comment;
};
