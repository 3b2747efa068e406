#pragma once
// The backend is chosen once, at start, on the GUI thread: headless with
// --headless or when neither DISPLAY nor WAYLAND_DISPLAY is set. Until a
// desktop backend exists a display only adds a log line. Starting also
// gives the crash reporting its desktop hooks: a fatal quit reaches this
// layer's loops, and the report's box answers No without asking anyone.
enum class EUiBackend {
    Headless,
};

struct SUiBackendChoice {
    EUiBackend backend = EUiBackend::Headless;
    bool bDisplayPresent = false;
    bool bHeadlessRequested = false;
};

// Later calls keep and return the first choice.
SUiBackendChoice UiStartBackend(bool bHeadlessRequested);
// True when no desktop is shown (message boxes take their defaults, the
// upgrade stays off).
bool UiIsHeadless();
