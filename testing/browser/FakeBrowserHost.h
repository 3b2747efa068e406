#pragma once
// A scripted browser host for unit tests. Page functions are scripted by
// name (a result, or a handler that sees the arguments); an unscripted name
// is one the page does not define. Loads play the events a test
// configures: download completes are posted to the host's window, as the
// real host's are, and the others reach the handler at once. Every call of
// the host goes into its transcript.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/BrowserHost.h"
#include "platform/ui/BrowserHostWindow.h"

enum class EFakeBrowserEvent {
    BeforeNavigate,
    DocumentComplete,
    DownloadBegin,
    ProgressChange,
    DownloadComplete,
    NavigateComplete,       // the top-level document's
    FrameNavigateComplete,  // a frame's inside the page
    StatusTextChange,
    TitleChange,
};

struct SFakeBrowserEvent {
    EFakeBrowserEvent kind;
    std::wstring text;  // the URL, status text or title
    int32_t progress = 0;
    int32_t progressMax = 0;
};

// A page's load as the map table expects it: navigate complete, the
// download completes, then document complete.
std::vector<SFakeBrowserEvent> FakeMapPageLoad(int nDownloadCompletes);

struct SFakeBrowserCall {
    std::wstring operation;               // "Create", "InvokeScript", ...
    std::vector<std::wstring> arguments;  // a script call's: the name first
    bool bResult = true;
};

class CFakeBrowserHost final : public IBrowserHost {
public:
    using PageFunction = std::function<bool(const std::vector<std::wstring>& arguments)>;

    CFakeBrowserHost();

    void ScriptFunction(const std::wstring& name, bool bSucceeds);
    void ScriptFunction(const std::wstring& name, PageFunction function);
    // Played by each Write; none by default.
    void SetLoadEvents(std::vector<SFakeBrowserEvent> events) { m_loadEvents = std::move(events); }
    // At once, as the engine would; true when no handler cancelled one.
    bool Play(const std::vector<SFakeBrowserEvent>& events);
    void SetDownloadsPerLoad(int n) { m_nDownloadsPerLoad = n; }
    void FailCreate(bool bFail) { m_bFailCreate = bFail; }

    const std::vector<SFakeBrowserCall>& Transcript() const { return m_transcript; }
    // The calls of the script function in order, each with its arguments.
    std::vector<std::vector<std::wstring>> CallsOf(const std::wstring& name) const;
    const std::wstring& Document() const { return m_document; }
    const std::shared_ptr<CDispatchObject>& PageObject() const { return m_pPageObject; }

    void SetEvents(IBrowserHostEvents* pEvents) override { m_pEvents = pEvents; }
    bool Create(HWND hWndParent, const RECT& rect, UINT nControlId) override;
    HWND Window() const override { return m_window.Handle(); }
    void NavigateBlank() override;
    bool Clear() override;
    void Write(const std::wstring& html) override;
    void Move(const RECT& rect) override;
    void Stop() override;
    void Destroy() override;
    bool InvokeScript(const std::wstring& name, const std::vector<const wchar_t*>& texts) override;
    bool InvokeScriptWithObject(const std::wstring& name, const std::shared_ptr<CDispatchObject>& pObject) override;
    int DownloadsPerLoad() const override { return m_nDownloadsPerLoad; }

private:
    bool RunPageFunction(const std::wstring& operation, const std::wstring& name, std::vector<std::wstring> arguments);

    CBrowserHostWindow m_window;
    IBrowserHostEvents* m_pEvents = nullptr;
    std::vector<std::pair<std::wstring, PageFunction>> m_functions;
    std::vector<SFakeBrowserEvent> m_loadEvents;
    std::vector<SFakeBrowserCall> m_transcript;
    std::wstring m_document;
    std::shared_ptr<CDispatchObject> m_pPageObject;
    int m_nDownloadsPerLoad = 1;
    bool m_bFailCreate = false;
    bool m_bHasDocument = false;
};
