#pragma once
// The child window over a channel's live picture in which the operator
// drags a region of interest. It holds the mouse from button-down to
// button-up, so a drag past its edge still ends here, and every point is
// clamped to its client rectangle. It paints only the region's outline
// (blue, with a yellow one a pixel outside) and lets the player's picture
// show through.
#include <functional>

#include "platform/ui/WindowTypes.h"

class CRectDrawWindow {
public:
    static constexpr const wchar_t* kClassName = L"CvnRectDrawWindow";

    // Called on button-up with the normalized rectangle (even one without
    // area), in client pixels.
    using DrawnHandler = std::function<void(const RECT& rect)>;

    explicit CRectDrawWindow(DrawnHandler onDrawn) : m_onDrawn(std::move(onDrawn)) {}
    ~CRectDrawWindow();
    CRectDrawWindow(const CRectDrawWindow&) = delete;
    CRectDrawWindow& operator=(const CRectDrawWindow&) = delete;

    bool Create(HWND hWndParent, const RECT& area);
    void Destroy();
    HWND GetWindow() const { return m_hWnd; }

    bool HasRectangle() const { return m_bHasRectangle; }
    const RECT& Rectangle() const { return m_rect; }
    void SetRectangle(const RECT& rect);
    void ClearRectangle();

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT uMsg, WPARAM wParam, LPARAM lParam);
    POINT ClampedPoint(LPARAM lParam) const;
    void Normalize();
    void Paint();

    DrawnHandler m_onDrawn;
    HWND m_hWnd = nullptr;
    POINT m_start{};
    POINT m_current{};
    bool m_bDragging = false;
    bool m_bHasRectangle = false;
    RECT m_rect{};
};
