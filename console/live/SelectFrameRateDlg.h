#pragma once
// "Set Frame Rate": one frame rate in frames per second, in and out. Any
// number is taken; the opener decides what a value below 1 means.
#include <cstdint>

#include "platform/ui/WindowTypes.h"

class CSelectFrameRateDlg {
public:
    static constexpr int kDialogID = 209;
    static constexpr int kFrameRateEditID = 1003;

    explicit CSelectFrameRateDlg(int32_t iFrameRate = 0) : m_iFrameRate(iFrameRate) {}

    // 1 OK, 2 Cancel.
    INT_PTR DoModal(HWND hWndParent);
    int32_t GetFrameRate() const { return m_iFrameRate; }
    void SetFrameRate(int32_t iFrameRate) { m_iFrameRate = iFrameRate; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

    int32_t m_iFrameRate;
};
