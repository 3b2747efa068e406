#include "plugins/geopane/SimpleBrowser.h"

#include <mutex>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "plugins/geopane/IBrowserEventsHandler.h"

namespace {

constexpr const wchar_t* kSimpleBrowserClassName = L"CorvaneSimpleBrowser";

} // namespace

SimpleBrowser::SimpleBrowser(std::unique_ptr<IBrowserHost> pHost) : m_pHost(std::move(pHost))
{
    m_pHost->SetEvents(this);
}

SimpleBrowser::~SimpleBrowser()
{
    Destroy();
    m_pHost->SetEvents(nullptr);
}

bool SimpleBrowser::Create(HWND hWndParent, const RECT& rect)
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS browserClass;
        browserClass.lpfnWndProc = &SimpleBrowser::Proc;
        browserClass.lpszClassName = kSimpleBrowserClassName;
        RegisterClass(&browserClass);
    });
    Destroy();
    if (hWndParent == nullptr)
        return false;
    const int32_t width = rect.right - rect.left;
    const int32_t height = rect.bottom - rect.top;
    m_hWnd = CreateWindowEx(0, kSimpleBrowserClassName, L"", WS_CHILD | WS_VISIBLE, rect.left, rect.top, width, height, hWndParent,
                            kSimpleBrowserControlId, this);
    if (m_hWnd == nullptr)
        return false;
    if (!m_pHost->Create(m_hWnd, RECT{0, 0, width, height}, kBrowserControlId)) {
        Destroy();
        return false;
    }
    return true;
}

void SimpleBrowser::NavigateBlank()
{
    if (m_hWnd != nullptr)
        m_pHost->NavigateBlank();
}

bool SimpleBrowser::Clear()
{
    return m_hWnd != nullptr && m_pHost->Clear();
}

void SimpleBrowser::Write(const std::wstring& html)
{
    if (m_hWnd != nullptr)
        m_pHost->Write(html);
}

void SimpleBrowser::Move(const RECT& rect)
{
    if (m_hWnd != nullptr)
        SetWindowPos(m_hWnd, HWND_TOP, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, 0);
}

void SimpleBrowser::Stop()
{
    if (m_hWnd != nullptr)
        m_pHost->Stop();
}

void SimpleBrowser::Destroy()
{
    // The view goes with this window when the parent destroys it first.
    if (m_pHost->Window() != nullptr)
        m_pHost->Destroy();
    if (m_hWnd == nullptr)
        return;
    const HWND hWnd = m_hWnd;
    SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
    m_hWnd = nullptr;
    DestroyWindow(hWnd);
}

bool SimpleBrowser::InvokeScript(const wchar_t* wszName, const std::vector<const wchar_t*>& texts)
{
    return m_hWnd != nullptr && m_pHost->InvokeScript(wszName, texts);
}

bool SimpleBrowser::InvokeScriptWithObject(const std::shared_ptr<CDispatchObject>& pObject)
{
    return m_hWnd != nullptr && m_pHost->InvokeScriptWithObject(L"SetAppServices", pObject);
}

bool SimpleBrowser::StartTimer(UINT_PTR uId, UINT uElapse)
{
    return m_hWnd != nullptr && SetTimer(m_hWnd, uId, uElapse) != 0;
}

LRESULT SimpleBrowser::Notify(NMSIMPLEBROWSER& record, UINT uCode)
{
    const HWND hWndParent = m_hWnd != nullptr ? GetParent(m_hWnd) : nullptr;
    if (hWndParent == nullptr)
        return 0;
    record.hdr.hwndFrom = m_hWnd;
    record.hdr.idFrom = kSimpleBrowserControlId;
    record.hdr.code = uCode;
    return SendMessage(hWndParent, WM_NOTIFY, kSimpleBrowserControlId, reinterpret_cast<LPARAM>(&record));
}

bool SimpleBrowser::OnBeforeNavigate(const std::wstring& url)
{
    NMSIMPLEBROWSER record;
    record.url = url;
    return Notify(record, SBN_BEFORENAVIGATE) != 0;
}

void SimpleBrowser::OnDocumentComplete(const std::wstring& url)
{
    if (m_pHandler != nullptr)
        m_pHandler->OnDocumentComplete();
    NMSIMPLEBROWSER record;
    record.url = url;
    Notify(record, SBN_DOCUMENTCOMPLETE);
}

void SimpleBrowser::OnDownloadBegin()
{
    NMSIMPLEBROWSER record;
    Notify(record, SBN_DOWNLOADBEGIN);
}

void SimpleBrowser::OnProgressChange(int32_t progress, int32_t progressMax)
{
    NMSIMPLEBROWSER record;
    record.progress = progress;
    record.progressMax = progressMax;
    Notify(record, SBN_PROGRESSCHANGE);
}

// The host posts its download completes already: this runs after the
// engine's event has returned.
void SimpleBrowser::OnDownloadComplete()
{
    if (m_pHandler != nullptr)
        m_pHandler->OnDownloadComplete();
}

void SimpleBrowser::OnNavigateComplete(const std::wstring& url, bool bTopLevel)
{
    if (m_pHandler != nullptr)
        m_pHandler->OnDownloadBegin();
    if (!bTopLevel)
        return;
    NMSIMPLEBROWSER record;
    record.url = url;
    Notify(record, SBN_NAVIGATECOMPLETE);
}

void SimpleBrowser::OnStatusTextChange(const std::wstring& text)
{
    NMSIMPLEBROWSER record;
    record.text = text;
    Notify(record, SBN_STATUSTEXTCHANGE);
}

void SimpleBrowser::OnTitleChange(const std::wstring& text)
{
    NMSIMPLEBROWSER record;
    record.text = text;
    Notify(record, SBN_TITLECHANGE);
}

LRESULT SimpleBrowser::Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CREATE) {
        const auto* pCreate = reinterpret_cast<const CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pCreate->lpCreateParams));
        return 0;
    }
    auto* pSelf = reinterpret_cast<SimpleBrowser*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    switch (uMsg) {
    case WM_SIZE: {
        RECT client;
        if (pSelf != nullptr && GetClientRect(hWnd, &client))
            pSelf->m_pHost->Move(RECT{0, 0, client.right - client.left, client.bottom - client.top});
        return 0;
    }
    case WM_TIMER:
        if (pSelf != nullptr && wParam == kMapReadyTimerId && pSelf->m_pHandler != nullptr)
            pSelf->m_pHandler->OnMapReadyTimeout();
        return 0;
    case WM_NCDESTROY:
        // The parent went first.
        if (pSelf != nullptr && pSelf->m_hWnd == hWnd)
            pSelf->m_hWnd = nullptr;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    default:
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}
