#pragma once
// The headless backend: windows live in memory only, and the loop sleeps
// in poll(). Worker threads' waits are the same on every backend.
#include "platform/ui/UiBackend.h"

// Sleeps until a descriptor (the signal one may be -1) is readable or the
// time (-1: none) has passed.
void UiPollWait(int iWakeFd, int iSignalFd, int iTimeoutMs);

class CHeadlessBackend final : public IUiBackend {
public:
    bool IsPersonPresent() const override { return false; }
    void Wait(CThreadMessageQueue& queue, int iSignalFd, int iTimeoutMs) override;
    void WindowCreated(HWND) override {}
    void WindowDestroyed(HWND) override {}
    void WindowShown(HWND) override {}
    void WindowMoved(HWND) override {}
    void WindowRaised(HWND, bool) override {}
    void WindowTextChanged(HWND) override {}
    void WindowIconChanged(HWND) override {}
    void FocusChanged(HWND) override {}
    void CaptureChanged(HWND) override {}
    void SurfaceChanged(HWND, const RECT&) override {}
    void ControlChanged(HWND) override {}
    void CursorChanged(EUiCursor) override {}
    RECT WorkArea() const override;
    int AskMessageBox(HWND, const std::wstring&, const std::wstring&, UINT) override { return 0; }
    bool InjectTestInput(const SUiTestInput& input) override;
    bool Grab(HWND hWnd, const std::string& path) override;
};
