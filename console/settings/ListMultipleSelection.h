#pragma once
// "Select From List" with any number of choices (337): every click toggles
// an entry; OK gives the identifiers of the selected ones, also none.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/WindowTypes.h"

class CListMultipleSelection {
public:
    static constexpr int kDialogID = 337;
    static constexpr int kListID = 1052;

    void AddItem(int32_t iID, const std::wstring& text) { m_entries.emplace_back(iID, text); }
    // IDOK with selected filled (perhaps empty), or IDCANCEL.
    INT_PTR DoModal(HWND hWndParent);

    std::set<int32_t> selected;

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnOK(HWND hDlg);

    std::vector<std::pair<int32_t, std::wstring>> m_entries;
};
