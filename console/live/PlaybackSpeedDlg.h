#pragma once
// "Set Playback Speed": the original speed, faster by a factor or slower by
// a divisor. The speed is numerator / denominator; one of them is always 1.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

class CPlaybackSpeedDlg {
public:
    static constexpr int kDialogID = 301;
    static constexpr int kOriginalID = 1106;
    static constexpr int kFasterID = 1107;
    static constexpr int kSlowerID = 1108;
    static constexpr int kFasterListID = 1014;
    static constexpr int kSlowerListID = 1015;
    static constexpr int kValues[] = {2, 3, 4, 6, 8, 10};
    // The item a list falls back to when its radio is chosen: value 4.
    static constexpr int kDefaultIndex = 2;

    // 1 OK, 2 Cancel.
    INT_PTR DoModal(HWND hWndParent);
    void SetSpeed(int32_t iNumerator, int32_t iDenominator)
    {
        m_iNumerator = iNumerator;
        m_iDenominator = iDenominator;
    }
    int32_t GetNumerator() const { return m_iNumerator; }
    int32_t GetDenominator() const { return m_iDenominator; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    // Faster or Slower chosen: its list on, the other off, a default item.
    void ChooseList(HWND hDlg, bool bFaster);

    int32_t m_iNumerator = 1;
    int32_t m_iDenominator = 1;
};
