/*
 * Ties the console's top-level window to its CMainFrame object, from creation to the end of the
 * message loop. CreateMainWindow passes the frame as the creation parameter, WindowProc stores
 * that pointer in the window on WM_CREATE, and later messages reach the frame through it. What
 * OnCreate registers with the thread's message loop, OnDestroy takes out again before it posts the
 * quit message.
 */
#include "console/shell/MainFrame.h"

#include "console/shell/PCApplicationMonitorBehavior.h"
#include "core/TraceScope.h"
#include "core/xml/CustomTexts.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/Window.h"

namespace {

constexpr DWORD kFrameStyle = 0x06CF0000;    // overlapped window, clip children and siblings
constexpr DWORD kFrameExStyle = 0x00040100;  // application window, window edge
constexpr DWORD kStatusBarStyle = 0x56000100;

} // namespace

LRESULT CMainFrame::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pFrame = reinterpret_cast<CMainFrame*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages sent before WM_CREATE find no frame yet and go to DefWindowProc.
    if (pFrame == nullptr && uMsg == WM_CREATE) {
        const auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        pFrame = static_cast<CMainFrame*>(pCreate->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pFrame));
        // CreateWindowEx has not returned at this point, and OnCreate needs the handle as the
        // parent of the status bar.
        pFrame->m_hWnd = hWnd;
    }
    LRESULT lResult = 0;
    if (pFrame != nullptr && pFrame->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

HWND CMainFrame::CreateMainWindow()
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CMainFrame::WindowProc;
    windowClass.lpszClassName = kMainFrameClassName;
    RegisterClass(&windowClass);  // taken already by an earlier frame: fine
    const HWND hWnd = CreateWindowEx(kFrameExStyle, kMainFrameClassName, kMainFrameTitle, kFrameStyle, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, 0, this);
    // WM_CREATE may have stored a handle before the creation failed.
    if (hWnd == nullptr)
        m_hWnd = nullptr;
    return hWnd;
}

LRESULT CMainFrame::OnCreate()
{
    CTraceScope trace("MF::OnCr");
    m_hWndStatusBar = CreateWindowEx(0, STATUSCLASSNAMEW, L"Ready", kStatusBarStyle, 0, 0, 0, 0, m_hWnd, kStatusBarID,
                                     nullptr);
    m_bStatusBarCreated = m_hWndStatusBar != nullptr;

    if (CMessageLoop* pLoop = UiGetThreadMessageLoop()) {
        pLoop->AddMessageFilter(this);
        pLoop->AddIdleHandler(this);
        // Remembered so that OnDestroy removes the filter and the idle handler only if they were
        // added.
        m_bLoopRegistered = true;
    }

    {
        CTraceScope attach("MF::IPM");
        // The window is set before the handler is registered, because the behaviour drops its
        // notifications while it has no window.
        m_pBehavior->SetMainWindow(m_hWnd);
        m_iBehaviorHandlerIndex = RegisterMonitorHandler(m_pBehavior);
    }

    std::wstring title;
    if (m_pBranding->GetCustomText(L"cvn:ApplicationName", title) && !title.empty())
        SetWindowText(m_hWnd, title.c_str());

    // The interfaces timer feeds only the objects tree, which starts it.
    m_bWindowCreated = true;
    return 0;
}

void CMainFrame::OnClose()
{
    PrepareCloseUI();
    DestroyWindow(m_hWnd);
}

void CMainFrame::OnDestroy()
{
    if (m_bLoopRegistered) {
        if (CMessageLoop* pLoop = UiGetThreadMessageLoop()) {
            pLoop->RemoveMessageFilter(this);
            pLoop->RemoveIdleHandler(this);
        }
        m_bLoopRegistered = false;
    }
    // Code 0 lets the program entry end normally; a loop result other than 0 makes it restart
    // after a fault.
    PostQuitMessage(0);
}
