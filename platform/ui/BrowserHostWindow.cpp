/*
 * Ties a C++ owner object to a child window through the window's user data. Create passes the
 * owner along, Proc stores it at WM_CREATE and from then on forwards sizes, timers and posted work
 * to it. The link is cut from either side: Destroy clears it before the window goes, and
 * WM_NCDESTROY tells the owner when the window goes first.
 */
#include "platform/ui/BrowserHostWindow.h"

#include <memory>
#include <mutex>

#include "platform/ui/Window.h"

namespace {

constexpr const wchar_t* kBrowserHostClassName = L"CorvaneBrowserHost";
// As the browser control's host posts its download completes.
constexpr UINT kBrowserHostWork = WM_USER + 1;

using BrowserHostWork = std::function<void()>;

} // namespace

CBrowserHostWindow::~CBrowserHostWindow()
{
    Destroy();
}

void CBrowserHostWindow::SetHandlers(SizeHandler onSize, EndHandler onEnd)
{
    m_onSize = std::move(onSize);
    m_onEnd = std::move(onEnd);
}

bool CBrowserHostWindow::Create(HWND hWndParent, const RECT& rect, UINT nControlId)
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS hostClass;
        hostClass.lpfnWndProc = &CBrowserHostWindow::Proc;
        hostClass.lpszClassName = kBrowserHostClassName;
        RegisterClass(&hostClass);
    });
    // An earlier window goes first, even when the null parent then makes this call fail.
    Destroy();
    if (hWndParent == nullptr)
        return false;
    // The last argument reaches Proc as lpCreateParams. m_hWnd is set only after CreateWindowEx
    // returns, so a handler that runs during creation still finds Handle() null.
    m_hWnd = CreateWindowEx(0, kBrowserHostClassName, L"", WS_CHILD | WS_VISIBLE, rect.left, rect.top, rect.right - rect.left,
                            rect.bottom - rect.top, hWndParent, nControlId, this);
    return m_hWnd != nullptr;
}

void CBrowserHostWindow::Destroy()
{
    if (m_hWnd == nullptr)
        return;
    const HWND hWnd = m_hWnd;
    // The user data and m_hWnd are cleared before DestroyWindow, so the messages it sends find no
    // owner. No handler runs into an object that may be in its destructor, and m_onEnd stays
    // silent for an end the owner asked for.
    SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
    m_hWnd = nullptr;
    DestroyWindow(hWnd);
}

void CBrowserHostWindow::Move(const RECT& rect)
{
    if (m_hWnd != nullptr)
        MoveWindow(m_hWnd, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, true);
}

bool CBrowserHostWindow::Post(std::function<void()> work)
{
    if (m_hWnd == nullptr)
        return false;
    // The work travels as a raw pointer in lParam. Proc takes it over on delivery; DeletePayload
    // goes along for work that is not delivered.
    auto* pWork = new BrowserHostWork(std::move(work));
    return PostMessage(m_hWnd, kBrowserHostWork, 0, reinterpret_cast<LPARAM>(pWork), &DeletePayload<BrowserHostWork>);
}

LRESULT CBrowserHostWindow::Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CREATE) {
        const auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pCreate->lpCreateParams));
        return 0;
    }
    // Null until WM_CREATE has stored it and again after Destroy, so each use below tests it.
    auto* pOwner = reinterpret_cast<CBrowserHostWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    switch (uMsg) {
    case WM_SIZE: {
        RECT client;
        if (pOwner != nullptr && pOwner->m_onSize && GetClientRect(hWnd, &client))
            pOwner->m_onSize(client.right - client.left, client.bottom - client.top);
        return 0;
    }
    case WM_TIMER:
        if (pOwner != nullptr && pOwner->m_onTimer)
            pOwner->m_onTimer(static_cast<UINT_PTR>(wParam));
        return 0;
    case kBrowserHostWork: {
        // Taken over before the owner is tested, so the work is freed even when it does not run.
        const std::unique_ptr<BrowserHostWork> pWork(reinterpret_cast<BrowserHostWork*>(lParam));
        if (pOwner != nullptr && pWork && *pWork)
            (*pWork)();
        return 0;
    }
    case WM_NCDESTROY:
        // The parent went first: the owner learns that its window is gone.
        if (pOwner != nullptr && pOwner->m_hWnd == hWnd) {
            // Cleared before m_onEnd runs, so the handler already sees no window and a Destroy
            // from it does nothing.
            pOwner->m_hWnd = nullptr;
            if (pOwner->m_onEnd)
                pOwner->m_onEnd();
        }
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}
