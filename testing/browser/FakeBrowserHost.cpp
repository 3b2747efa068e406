/*
 * Imitates a browser control with a child window, a document string and a table of page functions.
 * Create sets m_bHasDocument when it succeeds, and writing, clearing and script calls take effect
 * only while that flag is set. Write appends its text and then plays the configured load events:
 * download completes go through the window's queue, the rest straight to the event handler. Calls
 * that find no document are still put in the transcript, with a false result.
 */
#include "testing/browser/FakeBrowserHost.h"

namespace {

// Gives the four edges, not a size: {10, 20, 210, 120} becomes "10,20,210,120".
std::wstring RectText(const RECT& rect)
{
    return std::to_wstring(rect.left) + L"," + std::to_wstring(rect.top) + L"," + std::to_wstring(rect.right) + L"," +
           std::to_wstring(rect.bottom);
}

} // namespace

// With 2 the list has four events. Played through Play, the download completes are posted, so a
// handler hears them after the document complete that follows them here.
std::vector<SFakeBrowserEvent> FakeMapPageLoad(int nDownloadCompletes)
{
    std::vector<SFakeBrowserEvent> events{{EFakeBrowserEvent::NavigateComplete, L"about:blank"}};
    for (int i = 0; i < nDownloadCompletes; ++i)
        events.push_back({EFakeBrowserEvent::DownloadComplete, L""});
    events.push_back({EFakeBrowserEvent::DocumentComplete, L"about:blank"});
    return events;
}

CFakeBrowserHost::CFakeBrowserHost()
{
    // Captures this, so the host must stay at the address where it was built.
    m_window.SetHandlers(nullptr, [this] { m_bHasDocument = false; });
}

void CFakeBrowserHost::ScriptFunction(const std::wstring& name, bool bSucceeds)
{
    // A capturing lambda does not convert to bool, so this reaches the PageFunction overload and
    // not itself again.
    ScriptFunction(name, [bSucceeds](const std::vector<std::wstring>&) { return bSucceeds; });
}

void CFakeBrowserHost::ScriptFunction(const std::wstring& name, PageFunction function)
{
    // A name scripted again replaces its function, which keeps names unique in the table.
    for (auto& entry : m_functions) {
        if (entry.first == name) {
            entry.second = std::move(function);
            return;
        }
    }
    m_functions.emplace_back(name, std::move(function));
}

// Strips the function's name, leaving only its arguments. Calls that failed or named an undefined
// function are included.
std::vector<std::vector<std::wstring>> CFakeBrowserHost::CallsOf(const std::wstring& name) const
{
    std::vector<std::vector<std::wstring>> calls;
    for (const SFakeBrowserCall& call : m_transcript)
        if ((call.operation == L"InvokeScript" || call.operation == L"InvokeScriptWithObject") && !call.arguments.empty() &&
            call.arguments[0] == name)
            calls.emplace_back(call.arguments.begin() + 1, call.arguments.end());
    return calls;
}

bool CFakeBrowserHost::Play(const std::vector<SFakeBrowserEvent>& events)
{
    for (const SFakeBrowserEvent& event : events) {
        // Handled before the check for a handler, because the one that counts is the one set when
        // the queue runs.
        if (event.kind == EFakeBrowserEvent::DownloadComplete) {
            // After the event has returned, as the engine's host does.
            m_window.Post([this] {
                // Read when the posted task runs: SetEvents may have changed or removed the
                // handler since.
                if (m_pEvents != nullptr)
                    m_pEvents->OnDownloadComplete();
            });
            continue;
        }
        if (m_pEvents == nullptr)
            continue;
        switch (event.kind) {
        case EFakeBrowserEvent::BeforeNavigate:
            // A cancel drops the events after it, but download completes already posted still
            // arrive.
            if (m_pEvents->OnBeforeNavigate(event.text))
                return false;
            break;
        case EFakeBrowserEvent::DocumentComplete: m_pEvents->OnDocumentComplete(event.text); break;
        case EFakeBrowserEvent::DownloadBegin: m_pEvents->OnDownloadBegin(); break;
        case EFakeBrowserEvent::ProgressChange: m_pEvents->OnProgressChange(event.progress, event.progressMax); break;
        case EFakeBrowserEvent::NavigateComplete: m_pEvents->OnNavigateComplete(event.text, true); break;
        case EFakeBrowserEvent::FrameNavigateComplete: m_pEvents->OnNavigateComplete(event.text, false); break;
        case EFakeBrowserEvent::StatusTextChange: m_pEvents->OnStatusTextChange(event.text); break;
        case EFakeBrowserEvent::TitleChange: m_pEvents->OnTitleChange(event.text); break;
        case EFakeBrowserEvent::DownloadComplete: break;
        }
    }
    return true;
}

bool CFakeBrowserHost::Create(HWND hWndParent, const RECT& rect, UINT nControlId)
{
    // A forced failure skips the window's creation altogether; the attempt is still recorded
    // below.
    const bool bCreated = !m_bFailCreate && m_window.Create(hWndParent, rect, nControlId);
    m_bHasDocument = bCreated;
    m_transcript.push_back({L"Create", {RectText(rect), std::to_wstring(nControlId)}, bCreated});
    return bCreated;
}

void CFakeBrowserHost::NavigateBlank()
{
    m_transcript.push_back({L"NavigateBlank", {}, m_bHasDocument});
    if (m_bHasDocument)
        m_document.clear();
}

bool CFakeBrowserHost::Clear()
{
    m_transcript.push_back({L"Clear", {}, m_bHasDocument});
    if (m_bHasDocument)
        m_document.clear();
    return m_bHasDocument;
}

void CFakeBrowserHost::Write(const std::wstring& html)
{
    m_transcript.push_back({L"Write", {html}, m_bHasDocument});
    if (!m_bHasDocument)
        return;
    // Appended before the events play, so a handler that reads Document sees the new text. Several
    // writes add up, and each plays the load events again.
    m_document += html;
    Play(m_loadEvents);
}

void CFakeBrowserHost::Move(const RECT& rect)
{
    m_transcript.push_back({L"Move", {RectText(rect)}, m_window.Handle() != nullptr});
    m_window.Move(rect);
}

void CFakeBrowserHost::Stop()
{
    m_transcript.push_back({L"Stop", {}, true});
}

void CFakeBrowserHost::Destroy()
{
    m_transcript.push_back({L"Destroy", {}, true});
    m_window.Destroy();
    // Scripted functions, load events, page object and transcript outlast this, so the host can be
    // created again with the same script.
    m_bHasDocument = false;
    m_document.clear();
}

bool CFakeBrowserHost::RunPageFunction(const std::wstring& operation, const std::wstring& name, std::vector<std::wstring> arguments)
{
    bool bResult = false;
    if (m_bHasDocument) {
        for (const auto& entry : m_functions) {
            if (entry.first == name) {
                // Runs inside the loop over m_functions, so a handler must not script a new name:
                // growing the vector would invalidate the loop.
                bResult = entry.second(arguments);
                break;
            }
        }
    }
    // The name goes in front only now, so the page function saw its arguments alone.
    arguments.insert(arguments.begin(), name);
    m_transcript.push_back({operation, std::move(arguments), bResult});
    return bResult;
}

bool CFakeBrowserHost::InvokeScript(const std::wstring& name, const std::vector<const wchar_t*>& texts)
{
    std::vector<std::wstring> arguments;
    // A null text reaches the page function as an empty string.
    for (const wchar_t* wszText : texts)
        arguments.emplace_back(wszText != nullptr ? wszText : L"");
    return RunPageFunction(L"InvokeScript", name, std::move(arguments));
}

bool CFakeBrowserHost::InvokeScriptWithObject(const std::wstring& name, const std::shared_ptr<CDispatchObject>& pObject)
{
    // Kept even if the page function is undefined or returns false; without a document the former
    // object stays.
    if (m_bHasDocument)
        m_pPageObject = pObject;
    return RunPageFunction(L"InvokeScriptWithObject", name, {});
}
