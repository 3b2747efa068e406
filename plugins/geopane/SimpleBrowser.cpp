/*
 * Joins a child window, the browser host's view inside it and two listeners. Calls from the viewer
 * pass through to the host only while the window exists; the host's events come back through the
 * private overrides, which tell the viewer's handler, the parent window through WM_NOTIFY, or
 * both. Create must succeed before the other calls have an effect, and Destroy returns the object
 * to the state before it.
 */
#include "plugins/geopane/SimpleBrowser.h"

#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "plugins/geopane/IBrowserEventsHandler.h"

SimpleBrowser::SimpleBrowser(std::unique_ptr<IBrowserHost> pHost) : m_pHost(std::move(pHost))
{
    m_pHost->SetEvents(this);
    // The view is placed in the child window's own coordinates, so it starts at 0,0 and takes the
    // full new size.
    m_window.SetHandlers([this](int32_t width, int32_t height) { m_pHost->Move(RECT{0, 0, width, height}); }, nullptr);
    m_window.SetTimerHandler([this](UINT_PTR uId) {
        if (uId == kMapReadyTimerId && m_pHandler != nullptr)
            m_pHandler->OnMapReadyTimeout();
    });
}

SimpleBrowser::~SimpleBrowser()
{
    // The view and window go first, then the host loses its pointer to this object, which is about
    // to end.
    Destroy();
    m_pHost->SetEvents(nullptr);
}

bool SimpleBrowser::Create(HWND hWndParent, const RECT& rect)
{
    // A second Create replaces the first window.
    Destroy();
    if (!m_window.Create(hWndParent, rect, kSimpleBrowserControlId))
        return false;
    // The child window already sits at the rectangle's corner, so only the size is passed on:
    // 10,20,310,220 gives a view of 0,0,300,200.
    if (!m_pHost->Create(m_window.Handle(), RECT{0, 0, rect.right - rect.left, rect.bottom - rect.top}, kBrowserControlId)) {
        Destroy();
        return false;
    }
    return true;
}

void SimpleBrowser::NavigateBlank()
{
    if (IsCreated())
        m_pHost->NavigateBlank();
}

bool SimpleBrowser::Clear()
{
    return IsCreated() && m_pHost->Clear();
}

void SimpleBrowser::Write(const std::wstring& html)
{
    if (IsCreated())
        m_pHost->Write(html);
}

void SimpleBrowser::Move(const RECT& rect)
{
    // With no flags set, the call also raises the window to the top of its siblings.
    if (IsCreated())
        SetWindowPos(Window(), HWND_TOP, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, 0);
}

void SimpleBrowser::Stop()
{
    if (IsCreated())
        m_pHost->Stop();
}

// Also runs when nothing was created, since Create and the destructor both call it
// unconditionally.
void SimpleBrowser::Destroy()
{
    // The view goes with this window when the parent destroys it first.
    if (m_pHost->Window() != nullptr)
        m_pHost->Destroy();
    m_window.Destroy();
}

bool SimpleBrowser::InvokeScript(const wchar_t* wszName, const std::vector<const wchar_t*>& texts)
{
    return IsCreated() && m_pHost->InvokeScript(wszName, texts);
}

bool SimpleBrowser::InvokeScriptWithObject(const std::shared_ptr<CDispatchObject>& pObject)
{
    return IsCreated() && m_pHost->InvokeScriptWithObject(L"SetAppServices", pObject);
}

bool SimpleBrowser::StartTimer(UINT_PTR uId, UINT uElapse)
{
    return IsCreated() && SetTimer(Window(), uId, uElapse) != 0;
}

LRESULT SimpleBrowser::Notify(NMSIMPLEBROWSER& record, UINT uCode)
{
    // The parent is looked up for each record. Without a window or parent nothing is sent and the
    // result is 0.
    const HWND hWndParent = IsCreated() ? GetParent(Window()) : nullptr;
    if (hWndParent == nullptr)
        return 0;
    record.hdr.hwndFrom = Window();
    record.hdr.idFrom = kSimpleBrowserControlId;
    record.hdr.code = uCode;
    // SendMessage returns only after the parent has handled the record, so the record can live on
    // the caller's stack. A parent that wants to keep a text must copy it.
    return SendMessage(hWndParent, WM_NOTIFY, kSimpleBrowserControlId, reinterpret_cast<LPARAM>(&record));
}

bool SimpleBrowser::OnBeforeNavigate(const std::wstring& url)
{
    NMSIMPLEBROWSER record;
    record.url = url;
    // The parent's non-zero answer becomes true; with no parent the answer is false.
    return Notify(record, SBN_BEFORENAVIGATE) != 0;
}

void SimpleBrowser::OnDocumentComplete(const std::wstring& url)
{
    // The viewer hears of the event before the parent does.
    if (m_pHandler != nullptr)
        m_pHandler->OnDocumentComplete();
    NMSIMPLEBROWSER record;
    record.url = url;
    Notify(record, SBN_DOCUMENTCOMPLETE);
}

// Goes to the parent alone: the viewer's OnDownloadBegin is raised from OnNavigateComplete
// instead.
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
    // Frames count for the viewer, so this comes before the top-level test; the parent gets a
    // record for the top-level document only.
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

// The title travels in the same field as the status text, and the code tells them apart.
void SimpleBrowser::OnTitleChange(const std::wstring& text)
{
    NMSIMPLEBROWSER record;
    record.text = text;
    Notify(record, SBN_TITLECHANGE);
}
