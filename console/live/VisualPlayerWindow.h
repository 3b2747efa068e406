#pragma once
// The coloured child window of a viewer slot: the picture goes into it,
// and its mouse actions go to the main frame with the slot's index. Base of
// the slots' other drawing windows.
#include <atomic>

#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"

class IUserMonitor;

// Any thread may post it: the window repaints without erasing.
constexpr UINT WM_VISUAL_PLAYER_INVALIDATE = WM_USER + 43;

class CVisualPlayerWindow {
public:
    static constexpr const wchar_t* kClassName = L"CVN_VisualPlayerWindow";

    CVisualPlayerWindow() = default;
    virtual ~CVisualPlayerWindow();
    CVisualPlayerWindow(const CVisualPlayerWindow&) = delete;
    CVisualPlayerWindow& operator=(const CVisualPlayerWindow&) = delete;

    // A child of the parent at the rectangle, in its client coordinates.
    HWND Create(HWND hWndParent, const RECT& rect, DWORD dwStyle);
    void Destroy();
    HWND GetHandle() const { return m_hWnd; }

    void SetBackgroundColor(COLORREF color) { m_backgroundColor = color; }
    COLORREF GetBackgroundColor() const { return m_backgroundColor; }
    void SetSlotIndex(int iSlot) { m_iSlotIndex = iSlot; }
    int GetSlotIndex() const { return m_iSlotIndex; }
    void SetMainFrame(IUserMonitor* pMainFrame) { m_pMainFrame = pMainFrame; }

protected:
    virtual bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    // Fills the client area with the background colour.
    virtual void OnPaint(HDC hDC);

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    // A packet's restart reads it on the network thread.
    std::atomic<HWND> m_hWnd{nullptr};
    COLORREF m_backgroundColor = 0;
    int m_iSlotIndex = -1;
    IUserMonitor* m_pMainFrame = nullptr;
};
