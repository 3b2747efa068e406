#pragma once
// A browser page inside a window. The host writes an HTML text into a fresh
// document, calls the page's script functions by name with text arguments
// and learns whether each call ran, and tells an event handler what the
// engine does. Everything runs on the GUI thread of the host's window.
//
// The program registers its engine once; a plug-in asks the layer for a
// host and never links an engine itself. Without a registered engine, or
// on the headless backend, a host's Create fails (logged once).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

class CDispatchObject;

class IBrowserHostEvents {
public:
    virtual ~IBrowserHostEvents() = default;
    // The top-level document is about to load the URL; true cancels it.
    virtual bool OnBeforeNavigate(const std::wstring& url) = 0;
    // Only the top-level document's.
    virtual void OnDocumentComplete(const std::wstring& url) = 0;
    virtual void OnDownloadBegin() = 0;
    virtual void OnProgressChange(int32_t progress, int32_t progressMax) = 0;
    // Posted to the host's window: it runs after the engine's event returned.
    virtual void OnDownloadComplete() = 0;
    // Every frame's; bTopLevel for the document itself.
    virtual void OnNavigateComplete(const std::wstring& url, bool bTopLevel) = 0;
    virtual void OnStatusTextChange(const std::wstring& text) = 0;
    virtual void OnTitleChange(const std::wstring& text) = 0;
};

class IBrowserHost {
public:
    virtual ~IBrowserHost() = default;

    // Not owned; null stops the events.
    virtual void SetEvents(IBrowserHostEvents* pEvents) = 0;
    // A visible child of the parent at the rectangle (the parent's client
    // coordinates) with the control id, holding an empty document: false,
    // with nothing left behind, when either cannot be made in time.
    virtual bool Create(HWND hWndParent, const RECT& rect, UINT nControlId) = 0;
    // Null before Create and after Destroy.
    virtual HWND Window() const = 0;
    virtual void NavigateBlank() = 0;
    // A new empty document; false when none came in time.
    virtual bool Clear() = 0;
    virtual void Write(const std::wstring& html) = 0;
    virtual void Move(const RECT& rect) = 0;
    virtual void Stop() = 0;
    // The window and the page go; Create may run again.
    virtual void Destroy() = 0;

    // Calls the page's function with the texts (a null one is ""), first
    // to last, and returns once it has finished, awaited when it returns a
    // promise: false for an unknown name, an exception, a rejection or no
    // end in time.
    virtual bool InvokeScript(const std::wstring& name, const std::vector<const wchar_t*>& texts) = 0;
    // The same with one argument, the object, which the page reaches as
    // `appservices` and whose methods run through its Invoke.
    virtual bool InvokeScriptWithObject(const std::wstring& name, const std::shared_ptr<CDispatchObject>& pObject) = 0;

    // How many download completes one load of a page gives.
    virtual int DownloadsPerLoad() const = 0;
};

using BrowserHostFactory = std::unique_ptr<IBrowserHost> (*)();

// The program's main, once; later calls replace the factory.
void UiRegisterBrowserHost(BrowserHostFactory factory);
// A host of the registered engine on the desktop backend; else one whose
// Create fails.
std::unique_ptr<IBrowserHost> UiCreateBrowserHost();
