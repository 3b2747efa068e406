/*
 * Wraps a native child window in an object and forwards its mouse actions to the main frame,
 * tagged with the slot index. CreateWindowEx carries the object pointer to WindowProc, which keeps
 * it in the window's user data and hands later messages to HandleMessage. What HandleMessage
 * declines goes to DefWindowProc. The atomic handle is cleared by Destroy or by WM_NCDESTROY,
 * whichever comes first.
 */
#include "console/live/VisualPlayerWindow.h"

#include <cstdint>

#include "console/common/IUserMonitor.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"

// Overrides of a derived class are already gone here, so messages sent during this destruction
// reach the base HandleMessage.
CVisualPlayerWindow::~CVisualPlayerWindow()
{
    Destroy();
}

HWND CVisualPlayerWindow::Create(HWND hWndParent, const RECT& rect, DWORD dwStyle)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CVisualPlayerWindow::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    // The last argument returns as lpCreateParams in WM_CREATE, so m_hWnd is set before this call
    // ends.
    const HWND hWnd = CreateWindowEx(0, kClassName, L"", dwStyle, rect.left, rect.top, rect.right - rect.left,
                                     rect.bottom - rect.top, hWndParent, 0, this);
    return hWnd;
}

void CVisualPlayerWindow::Destroy()
{
    // The exchange gives the handle to one caller only; a repeated call finds null and does
    // nothing.
    if (const HWND hWnd = m_hWnd.exchange(nullptr))
        DestroyWindow(hWnd);
}

LRESULT CVisualPlayerWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CVisualPlayerWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages that arrive before WM_CREATE find no object and get default handling.
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CVisualPlayerWindow*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        pWindow->m_hWnd = hWnd;
    }
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // The last message of a window, also sent when the parent takes it down; unlinking here keeps
    // Destroy from using a dead handle.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pWindow->m_hWnd = nullptr;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    LRESULT lResult = 0;
    if (pWindow->HandleMessage(uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

bool CVisualPlayerWindow::HandleMessage(UINT uMsg, WPARAM, LPARAM lParam, LRESULT& lResult)
{
    lResult = 0;
    switch (uMsg) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (HDC hDC = BeginPaint(m_hWnd, &paint)) {
            OnPaint(hDC);
            EndPaint(m_hWnd, &paint);
        }
        return true;
    }
    case WM_CLOSE:
        Destroy();
        return true;
    case WM_LBUTTONDOWN:
        if (m_pMainFrame != nullptr)
            m_pMainFrame->SelectViewer(m_iSlotIndex, 1, 1);
        return true;
    case WM_LBUTTONUP:
        if (m_pMainFrame != nullptr)
            m_pMainFrame->DropOnViewer(m_iSlotIndex);
        return true;
    case WM_LBUTTONDBLCLK:
        if (m_pMainFrame != nullptr)
            m_pMainFrame->ToggleSingleViewer(m_iSlotIndex);
        return true;
    case WM_CONTEXTMENU:
        // The casts keep the sign: 0xFFFF becomes -1, as needed for monitors left of or above the
        // primary one.
        if (m_pMainFrame != nullptr)
            m_pMainFrame->ShowViewerMenu(m_iSlotIndex, static_cast<int16_t>(lParam & 0xFFFF),
                                         static_cast<int16_t>((lParam >> 16) & 0xFFFF));
        return true;
    case WM_MOUSEMOVE:
        return true;
    case WM_VISUAL_PLAYER_INVALIDATE:
        InvalidateRect(m_hWnd, nullptr, false);
        return true;
    default:
        return false;
    }
}

void CVisualPlayerWindow::OnPaint(HDC hDC)
{
    RECT client;
    GetClientRect(m_hWnd, &client);
    // The stock DC brush takes its colour from the device context, so no brush has to be created
    // or deleted.
    SetDCBrushColor(hDC, m_backgroundColor);
    SelectObject(hDC, GetStockObject(DC_PEN));
    FillRect(hDC, &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}
