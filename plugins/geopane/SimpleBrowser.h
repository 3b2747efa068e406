#pragma once
// The map viewer's browser window: a child window (id 555) of the viewer's
// parent with the browser host's view (id 59648) filling it. It writes
// pages, calls their script functions, turns the host's events into the
// viewer's and into WM_NOTIFY records to the parent, and runs the viewer's
// map-ready timer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/BrowserHost.h"
#include "platform/ui/BrowserHostWindow.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/WindowTypes.h"

class IBrowserEventsHandler;

constexpr UINT kSimpleBrowserControlId = 555;
constexpr UINT kBrowserControlId = 0xE900;
constexpr UINT_PTR kMapReadyTimerId = 1000;

// WM_NOTIFY codes to the parent.
enum : UINT {
    SBN_BEFORENAVIGATE = 0,
    SBN_DOCUMENTCOMPLETE = 1,
    SBN_DOWNLOADBEGIN = 2,
    SBN_PROGRESSCHANGE = 3,
    SBN_NAVIGATECOMPLETE = 5,
    SBN_STATUSTEXTCHANGE = 6,
    SBN_TITLECHANGE = 7,
};

struct NMSIMPLEBROWSER {
    NMHDR hdr;
    std::wstring url;
    std::wstring targetFrameName;
    std::vector<uint8_t> postData;
    std::wstring headers;
    int32_t progress = 0;
    int32_t progressMax = 0;
    std::wstring text;  // the status text or title
};

class SimpleBrowser final : private IBrowserHostEvents {
public:
    explicit SimpleBrowser(std::unique_ptr<IBrowserHost> pHost);
    ~SimpleBrowser() override;
    SimpleBrowser(const SimpleBrowser&) = delete;
    SimpleBrowser& operator=(const SimpleBrowser&) = delete;

    // Not owned; set before Create.
    void SetEventsHandler(IBrowserEventsHandler* pHandler) { m_pHandler = pHandler; }
    // False, with nothing left behind, when either window or the first
    // empty document cannot be made (the host's wait is bounded).
    bool Create(HWND hWndParent, const RECT& rect);
    HWND Window() const { return m_window.Handle(); }
    bool IsCreated() const { return m_window.Handle() != nullptr; }
    void NavigateBlank();
    bool Clear();
    void Write(const std::wstring& html);
    // Only this window moves; the view follows on WM_SIZE.
    void Move(const RECT& rect);
    void Stop();
    void Destroy();
    bool InvokeScript(const wchar_t* wszName, const std::vector<const wchar_t*>& texts);
    // The page's SetAppServices with the object.
    bool InvokeScriptWithObject(const std::shared_ptr<CDispatchObject>& pObject);
    bool StartTimer(UINT_PTR uId, UINT uElapse);
    int DownloadsPerLoad() const { return m_pHost->DownloadsPerLoad(); }

private:
    LRESULT Notify(NMSIMPLEBROWSER& record, UINT uCode);

    bool OnBeforeNavigate(const std::wstring& url) override;
    void OnDocumentComplete(const std::wstring& url) override;
    void OnDownloadBegin() override;
    void OnProgressChange(int32_t progress, int32_t progressMax) override;
    void OnDownloadComplete() override;
    void OnNavigateComplete(const std::wstring& url, bool bTopLevel) override;
    void OnStatusTextChange(const std::wstring& text) override;
    void OnTitleChange(const std::wstring& text) override;

    std::unique_ptr<IBrowserHost> m_pHost;
    IBrowserEventsHandler* m_pHandler = nullptr;
    CBrowserHostWindow m_window;
};
