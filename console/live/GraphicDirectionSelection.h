#pragma once
// The round direction pad of the camera control: a press between 10 % and
// 90 % of the radius picks a direction (snapped to the nearest axis within
// 15 degrees) and a speed from the distance; the pad draws its rings and
// arrows, and a disc where it is pressed. One command per press.
#include "platform/ui/WindowTypes.h"

class I2DMoveCallback;

class CGraphicDirectionSelection {
public:
    static constexpr const wchar_t* kClassName = L"CvnDirectionSelection";

    explicit CGraphicDirectionSelection(I2DMoveCallback* pCallback) : m_pCallback(pCallback) {}
    ~CGraphicDirectionSelection();
    CGraphicDirectionSelection(const CGraphicDirectionSelection&) = delete;
    CGraphicDirectionSelection& operator=(const CGraphicDirectionSelection&) = delete;

    HWND Create(HWND hWndParent, const RECT& rect);
    HWND GetWindow() const { return m_hWnd; }
    bool IsPressed() const { return m_bPressed; }

    // The angle and speed a press at (dx, dy) from the centre (y upwards)
    // gives on a pad of that radius; false outside the ring that counts.
    static bool PressToMove(int dx, int dy, int iRadius, int* piAngle, int* piSpeed);

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnLButtonDown(LPARAM lParam);
    void OnPaint(HDC hDC);

    HWND m_hWnd = nullptr;
    int m_iLastX = 0;
    int m_iLastY = 0;
    bool m_bPressed = false;
    I2DMoveCallback* m_pCallback;
};
