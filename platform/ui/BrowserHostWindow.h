#pragma once
// The child window a browser host's view lives in. It tells its owner of
// each new client size, of its timers and of its end (its parent may
// destroy it), and runs work posted to it from the layer's queue, after the
// caller has returned; work still queued goes with the window.
#include <functional>

#include "platform/ui/WindowTypes.h"

class CBrowserHostWindow {
public:
    using SizeHandler = std::function<void(int32_t width, int32_t height)>;
    using EndHandler = std::function<void()>;
    using TimerHandler = std::function<void(UINT_PTR uId)>;

    CBrowserHostWindow() = default;
    ~CBrowserHostWindow();
    CBrowserHostWindow(const CBrowserHostWindow&) = delete;
    CBrowserHostWindow& operator=(const CBrowserHostWindow&) = delete;

    void SetHandlers(SizeHandler onSize, EndHandler onEnd);
    void SetTimerHandler(TimerHandler onTimer) { m_onTimer = std::move(onTimer); }
    // WS_CHILD | WS_VISIBLE at the rectangle of the parent's client area.
    bool Create(HWND hWndParent, const RECT& rect, UINT nControlId);
    void Destroy();
    HWND Handle() const { return m_hWnd; }
    void Move(const RECT& rect);
    // False without a window (the work is dropped).
    bool Post(std::function<void()> work);

private:
    static LRESULT Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
    SizeHandler m_onSize;
    EndHandler m_onEnd;
    TimerHandler m_onTimer;
};
