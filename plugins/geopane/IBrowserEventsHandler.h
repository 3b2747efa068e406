#pragma once
// What the map viewer hears from its browser window, on the GUI thread.

class IBrowserEventsHandler {
public:
    // The top-level document completed.
    virtual void OnDocumentComplete() = 0;
    // After the engine's event has returned.
    virtual void OnDownloadComplete() = 0;
    // Every frame's navigate complete.
    virtual void OnDownloadBegin() = 0;
    // Timer 1000 of the browser window.
    virtual void OnMapReadyTimeout() = 0;

protected:
    ~IBrowserEventsHandler() = default;
};
