#pragma once
// "Select From List" with one choice (336): the caller adds entries, each
// with an identifier of its own, runs the dialog and reads the identifier
// of the chosen entry. The list shows the entries sorted by text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/WindowTypes.h"

struct SDialogTemplate;

class CListSelectionDlg {
public:
    static constexpr int kDialogID = 336;
    static constexpr int kListID = 1052;

    void AddItem(int32_t iID, const std::wstring& text) { m_entries.emplace_back(iID, text); }
    // IDOK with selected set, or IDCANCEL with selected as it was.
    INT_PTR DoModal(HWND hWndParent);

    // In: the identifier to preselect (-1 none); out: the chosen one.
    int32_t selected = -1;

    // The list box of both list dialogs, with its identifiers attached.
    static void FillList(HWND hList, const std::vector<std::pair<int32_t, std::wstring>>& entries);
    // 336, or 337 whose list takes any number of entries.
    static const SDialogTemplate& Template(bool bMultiple);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnOK(HWND hDlg);

    std::vector<std::pair<int32_t, std::wstring>> m_entries;
};
