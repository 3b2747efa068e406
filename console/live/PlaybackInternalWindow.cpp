/*
 * Makes plain child windows filled with one colour and routes their messages to the C++ object
 * behind each. Create passes the object through CreateWindowEx, WindowProc stores it with the
 * window at WM_CREATE, and later messages find it there. A resize goes through the virtual OnSize,
 * where the derived panes pass their rectangle on. The handle is set and cleared by the window's
 * own messages, so it stays right when a parent takes the window down.
 */
#include "console/live/PlaybackInternalWindow.h"

#include <cstdint>

#include "core/io/IMediaStreamPlayer.h"
#include "platform/ui/Surface.h"
#include "platform/ui/Window.h"
#include "records/history/IGlobalLocationsViewer.h"

CPlaybackInternalWindow::~CPlaybackInternalWindow()
{
    // The window holds a pointer to this object, so it has to go first. The derived part is
    // already gone here: a size message now would reach the empty base OnSize.
    Destroy();
}

HWND CPlaybackInternalWindow::Create(HWND hWndParent, const RECT& rect, DWORD dwStyle)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CPlaybackInternalWindow::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    return CreateWindowEx(0, kClassName, L"", dwStyle, rect.left, rect.top, rect.right - rect.left,
                          rect.bottom - rect.top, hWndParent, 0, this);
}

void CPlaybackInternalWindow::Destroy()
{
    if (const HWND hWnd = m_hWnd.load())
        DestroyWindow(hWnd);
}

LRESULT CPlaybackInternalWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CPlaybackInternalWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CPlaybackInternalWindow*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        pWindow->m_hWnd = hWnd;
        pWindow->m_bCreated = true;
        return 0;
    }
    // Messages sent before WM_CREATE, such as WM_NCCREATE, find no object yet and get the default
    // handling.
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_NCDESTROY:
        // The last message of a window: unlinked here, a later Destroy finds no handle and does
        // nothing.
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        pWindow->m_hWnd = nullptr;
        pWindow->m_bCreated = false;
        break;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        if (HDC hDC = BeginPaint(hWnd, &paint)) {
            RECT client;
            GetClientRect(hWnd, &client);
            // The default pen frames it.
            SelectObject(hDC, GetStockObject(DC_BRUSH));
            SetDCBrushColor(hDC, pWindow->m_color);
            Rectangle(hDC, client.left, client.top, client.right, client.bottom);
            EndPaint(hWnd, &paint);
        }
        return 0;
    }
    case WM_SIZE:
        if (pWindow->m_bCreated)
            pWindow->OnSize();
        return 0;
    default:
        break;
    }
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

void CVideoParentWindow::OnSize()
{
    // Loaded once, so the test and the call use the same pointer even if SetPlayer runs in
    // between.
    IMediaStreamPlayer* pPlayer = m_pPlayer.load();
    const HWND hWnd = GetHandle();
    if (pPlayer == nullptr || hWnd == nullptr)
        return;
    RECT screen;
    GetWindowRect(hWnd, &screen);
    pPlayer->SetVisualLocation(hWnd, screen.left, screen.top, screen.right, screen.bottom);
}

void CLocationParentWindow::OnSize()
{
    const HWND hWnd = GetHandle();
    if (m_pViewer == nullptr || hWnd == nullptr)
        return;
    RECT client;
    GetClientRect(hWnd, &client);
    m_pViewer->SetWindow(hWnd, client.left, client.top, client.right, client.bottom);
}
