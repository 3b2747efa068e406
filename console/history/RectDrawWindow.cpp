/*
 * Lets the operator drag a rectangle with the mouse and hands it to a callback. Window messages
 * reach the object through the pointer kept in the window's user data, so they are handled only
 * between Create and Destroy. Button-down sets the start point, moves update the current point,
 * and button-up normalizes the two into the stored rectangle and reports it. The owner can also
 * set or clear that rectangle directly, and painting reads the same state.
 */
#include "console/history/RectDrawWindow.h"

#include <algorithm>

#include "platform/ui/Gdi.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

CRectDrawWindow::~CRectDrawWindow()
{
    Destroy();
}

bool CRectDrawWindow::Create(HWND hWndParent, const RECT& area)
{
    // The static initializer registers the class once per process, however many of these windows
    // are created.
    static const bool bRegistered = [] {
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &CRectDrawWindow::WindowProc;
        windowClass.lpszClassName = kClassName;
        return RegisterClass(&windowClass) != 0;
    }();
    (void)bRegistered;
    m_hWnd = CreateWindowEx(0, kClassName, L"", WS_CHILD | WS_VISIBLE, area.left, area.top,
                            area.right - area.left, area.bottom - area.top, hWndParent, 0, nullptr);
    if (m_hWnd == nullptr)
        return false;
    // Messages sent during CreateWindowEx come before this pointer is set, so WindowProc gives
    // them default handling.
    SetWindowLongPtr(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return true;
}

void CRectDrawWindow::Destroy()
{
    if (m_hWnd == nullptr)
        return;
    // The member and the user data are cleared first, so messages sent by DestroyWindow no longer
    // reach this object. A second call returns early.
    const HWND hWnd = m_hWnd;
    m_hWnd = nullptr;
    SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
    // The handle may already be dead, since destroying a parent window destroys its children.
    if (IsWindow(hWnd))
        DestroyWindow(hWnd);
}

void CRectDrawWindow::SetRectangle(const RECT& rect)
{
    // Stored as given, without normalizing or clamping; before Create it is simply kept for the
    // first paint.
    m_rect = rect;
    m_bHasRectangle = true;
    if (m_hWnd != nullptr)
        InvalidateRect(m_hWnd, nullptr, true);
}

void CRectDrawWindow::ClearRectangle()
{
    m_bHasRectangle = false;
    if (m_hWnd != nullptr)
        InvalidateRect(m_hWnd, nullptr, true);
}

LRESULT CRectDrawWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = reinterpret_cast<CRectDrawWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pThis == nullptr || pThis->m_hWnd != hWnd)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    return pThis->Handle(uMsg, wParam, lParam);
}

POINT CRectDrawWindow::ClampedPoint(LPARAM lParam) const
{
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // Captured coordinates can be negative or beyond the window. In a client area 320 wide, x =
    // -15 becomes 0 and x = 400 becomes 320, the right edge itself being allowed.
    return POINT{std::clamp<int32_t>(GET_X_LPARAM(lParam), 0, client.right),
                 std::clamp<int32_t>(GET_Y_LPARAM(lParam), 0, client.bottom)};
}

void CRectDrawWindow::Normalize()
{
    // A drag from (200, 50) to (80, 120) gives left 80, top 50, right 200, bottom 120.
    m_rect.left = std::min(m_start.x, m_current.x);
    m_rect.right = std::max(m_start.x, m_current.x);
    m_rect.top = std::min(m_start.y, m_current.y);
    m_rect.bottom = std::max(m_start.y, m_current.y);
}

LRESULT CRectDrawWindow::Handle(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_LBUTTONDOWN:
        m_start = m_current = ClampedPoint(lParam);
        m_bDragging = true;
        m_bHasRectangle = false;
        SetCapture(m_hWnd);
        InvalidateRect(m_hWnd, nullptr, true);
        return 0;
    case WM_MOUSEMOVE:
        if (!m_bDragging)
            return 0;
        m_current = ClampedPoint(lParam);
        // A drag with no width or no height has nothing to outline.
        m_bHasRectangle = m_current.x != m_start.x && m_current.y != m_start.y;
        if (m_bHasRectangle) {
            Normalize();
            InvalidateRect(m_hWnd, nullptr, true);
        }
        return 0;
    case WM_LBUTTONUP: {
        if (!m_bDragging)
            return 0;
        m_current = ClampedPoint(lParam);
        Normalize();
        // Cleared before ReleaseCapture, which itself sends WM_CAPTURECHANGED.
        m_bDragging = false;
        if (GetCapture() == m_hWnd)
            ReleaseCapture();
        InvalidateRect(m_hWnd, nullptr, true);
        // The handler gets a copy, so it may call SetRectangle or ClearRectangle without altering
        // its argument.
        const RECT drawn = m_rect;
        if (m_onDrawn)
            m_onDrawn(drawn);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Another window took the mouse: the drag is over, unsent.
        m_bDragging = false;
        return 0;
    case WM_PAINT:
        Paint();
        return 0;
    default:
        return DefWindowProc(m_hWnd, uMsg, wParam, lParam);
    }
}

void CRectDrawWindow::Paint()
{
    PAINTSTRUCT paint;
    const HDC hDC = BeginPaint(m_hWnd, &paint);
    if (hDC != nullptr && m_bHasRectangle) {
        const RECT& r = m_rect;
        const HPEN hBlue = CreatePen(PS_SOLID, 1, RGB(0x00, 0x00, 0xFF));
        const HPEN hYellow = CreatePen(PS_SOLID, 1, RGB(0xFF, 0xFF, 0x00));
        const HGDIOBJ hOld = SelectObject(hDC, hBlue);
        // The fifth point repeats the first because Polyline does not close the figure.
        const POINT inner[] = {{r.left, r.top}, {r.left, r.bottom}, {r.right, r.bottom}, {r.right, r.top}, {r.left, r.top}};
        Polyline(hDC, inner, 5);
        SelectObject(hDC, hYellow);
        const POINT outer[] = {{r.left - 1, r.top - 1},
                               {r.left - 1, r.bottom + 1},
                               {r.right + 1, r.bottom + 1},
                               {r.right + 1, r.top - 1},
                               {r.left - 1, r.top - 1}};
        Polyline(hDC, outer, 5);
        // The pens must be deselected before they can be deleted.
        SelectObject(hDC, hOld);
        DeleteObject(hBlue);
        DeleteObject(hYellow);
    }
    // Needed even when nothing was drawn: BeginPaint must be paired with EndPaint.
    EndPaint(m_hWnd, &paint);
}
