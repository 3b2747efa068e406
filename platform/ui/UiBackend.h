#pragma once
// The backend is chosen once, at start, on the GUI thread: headless with
// --headless, or when neither DISPLAY nor WAYLAND_DISPLAY is set and
// QT_QPA_PLATFORM names no platform; else the desktop backend that the
// program registered. Starting also gives the crash reporting its desktop
// hooks: a fatal quit reaches this layer's loops, and the report's box
// answers No without asking anyone.
//
// The layer owns every window's state; a backend only shows it and turns
// what a person does into messages on the layer's queue. Windows of other
// threads than the GUI thread have no backend part.
#include <memory>
#include <string>

#include "platform/ui/WindowTypes.h"

class CThreadMessageQueue;
struct HMENU__;
struct SSystemDialogRequest;
struct SUiTestInput;
struct SUiControlAction;
struct SItemsChange;

enum class EUiBackend {
    Headless,
    Desktop,
};

struct SUiBackendChoice {
    EUiBackend backend = EUiBackend::Headless;
    bool bDisplayPresent = false;
    bool bHeadlessRequested = false;
};

enum class EUiCursor {
    Arrow,
    Wait,
};

class IUiBackend {
public:
    virtual ~IUiBackend() = default;

    // False when nobody can answer a box (no display, or an off-screen one).
    virtual bool IsPersonPresent() const = 0;
    // The GUI thread's sleep until its queue's descriptor or the signal
    // descriptor (-1: none) is readable, or the time (-1: none) has passed.
    virtual void Wait(CThreadMessageQueue& queue, int iSignalFd, int iTimeoutMs) = 0;

    // After the record exists, before WM_CREATE.
    virtual void WindowCreated(HWND hWnd) = 0;
    // While the record still lives, after WM_NCDESTROY.
    virtual void WindowDestroyed(HWND hWnd) = 0;
    // The record's style, rectangle, text or icons changed.
    virtual void WindowShown(HWND hWnd) = 0;
    virtual void WindowMoved(HWND hWnd) = 0;
    virtual void WindowRaised(HWND hWnd, bool bActivate) = 0;
    virtual void WindowTextChanged(HWND hWnd) = 0;
    virtual void WindowIconChanged(HWND hWnd) = 0;
    virtual void FocusChanged(HWND hWnd) = 0;
    virtual void CaptureChanged(HWND hWnd) = 0;
    // New pixels in the window's surface (the client rectangle given).
    virtual void SurfaceChanged(HWND hWnd, const RECT& rect) = 0;
    // A control's state changed (the status bar's panes).
    virtual void ControlChanged(HWND hWnd) = 0;
    // A list or tree view's rows changed: only those the change names.
    virtual void ItemsChanged(HWND /*hWnd*/, const SItemsChange& /*change*/) {}
    // The drag image began, moved, showed, hid or ended (UiCurrentDragImage).
    virtual void DragImageChanged() {}
    virtual void CursorChanged(EUiCursor cursor) = 0;
    // The desktop's area without its panels, in screen coordinates.
    virtual RECT WorkArea() const = 0;

    // A message box that a person answers; 0 when nobody can be asked.
    virtual int AskMessageBox(HWND hWndOwner, const std::wstring& text, const std::wstring& caption, UINT uType) = 0;

    virtual bool InjectTestInput(const SUiTestInput& input) = 0;
    virtual bool Grab(HWND hWnd, const std::string& path) = 0;

    // A test's act on a control's own view, as a person's would be; false
    // when the control has none (headless, or a control the program draws),
    // and the layer then acts as a person's input would.
    virtual bool ActOnControl(const SUiControlAction& /*action*/) { return false; }

    // The window's menu bar changed (set, removed, items or states).
    virtual void MenuBarChanged(HWND /*hWnd*/) {}
    // A popup menu shown at the screen point until it closes: the chosen
    // id (0: none), or -1 when the backend shows no menu.
    virtual int64_t TrackMenu(HMENU__* /*hMenu*/, POINT /*screen*/, HWND /*hWndOwner*/) { return -1; }
    // A file, folder or colour dialog that a person answers: false when
    // nobody can be asked.
    virtual bool AskSystemDialog(SSystemDialogRequest& /*request*/) { return false; }
};

// What the chosen desktop backend is started with.
struct SUiDesktopStart {
    // For Qt when QT_QPA_PLATFORM is unset: the display's platform, with
    // the off-screen one behind it ("xcb;offscreen"); empty to keep it.
    std::string platformRequest;
};

// Null when it cannot start; the layer then stays headless.
using UiDesktopBackendFactory = std::unique_ptr<IUiBackend> (*)(const SUiDesktopStart& start);

// Before UiStartBackend (the program's main does it).
void UiRegisterDesktopBackend(UiDesktopBackendFactory factory);

// The rules of the choice, on the three variables' values (null: unset).
struct SUiEnvironment {
    const char* szDisplay = nullptr;
    const char* szWaylandDisplay = nullptr;
    const char* szQtPlatform = nullptr;
};
SUiEnvironment UiReadEnvironment();
EUiBackend UiChooseBackend(bool bHeadlessRequested, const SUiEnvironment& environment);
std::string UiQtPlatformRequest(const SUiEnvironment& environment);

// Later calls keep and return the first choice.
SUiBackendChoice UiStartBackend(bool bHeadlessRequested);
// Ends the desktop backend after the last window (the program's end).
void UiStopBackend();
EUiBackend UiRunningBackend();
// True when no person answers (headless, or an off-screen desktop): message
// boxes take their defaults, dialogs give IDCANCEL, the upgrade stays off.
bool UiIsHeadless();
// Overrides the answer for tests (a scripted person); -1 restores it.
void UiSetPersonPresentForTests(int iPresent);

// The backend for the calling thread's windows: the desktop one on the
// GUI thread while it runs, else the headless one.
IUiBackend& UiBackendForThisThread();
