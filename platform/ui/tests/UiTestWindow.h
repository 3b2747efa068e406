#pragma once
// Windows for tests: one class whose procedure hands every message to the
// window's own handler (a lambda), with the default handling otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/Window.h"

// Answers a message; false leaves it to DefWindowProc.
using UiTestHandler = std::function<bool(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* pResult)>;

class CUiTestWindows {
public:
    CUiTestWindows()
    {
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &Procedure;
        windowClass.lpszClassName = kClassName;
        RegisterClass(&windowClass);
        Current() = this;
    }
    ~CUiTestWindows()
    {
        std::vector<HWND> windows;
        for (const auto& entry : m_handlers)
            windows.push_back(entry.first);
        for (HWND hWnd : windows)
            DestroyWindow(hWnd);
        Current() = nullptr;
        // Whatever a test left queued goes with its queue.
        UiDestroyThreadMessageQueue();
    }

    static constexpr const wchar_t* kClassName = L"CorvaneTestWindow";

    // The handler sees WM_CREATE too.
    HWND Create(UiTestHandler handler, HWND hWndParent = nullptr, DWORD dwStyle = WS_OVERLAPPEDWINDOW, const wchar_t* wszText = L"",
                intptr_t id = 0)
    {
        m_pending = std::move(handler);
        HWND hWnd = CreateWindowEx(0, kClassName, wszText, dwStyle, 10, 20, 300, 200, hWndParent, id, nullptr);
        m_pending = nullptr;
        // A window without a handler is still the test's, and goes at its end.
        if (hWnd != nullptr)
            m_handlers.emplace(hWnd, UiTestHandler());
        return hWnd;
    }

    // Takes and dispatches what is there now; the number dispatched.
    static int Pump()
    {
        int count = 0;
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessage(&msg);
            ++count;
        }
        return count;
    }

private:
    static CUiTestWindows*& Current()
    {
        static thread_local CUiTestWindows* pCurrent = nullptr;
        return pCurrent;
    }

    static LRESULT Procedure(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        CUiTestWindows* pSelf = Current();
        if (pSelf == nullptr)
            return DefWindowProc(hWnd, uMsg, wParam, lParam);
        auto it = pSelf->m_handlers.find(hWnd);
        if (it == pSelf->m_handlers.end() && pSelf->m_pending)
            it = pSelf->m_handlers.emplace(hWnd, pSelf->m_pending).first;
        LRESULT result = 0;
        if (it != pSelf->m_handlers.end()) {
            // A copy: the handler may destroy its own window.
            UiTestHandler handler = it->second;
            if (handler && handler(hWnd, uMsg, wParam, lParam, &result))
                return result;
        }
        result = DefWindowProc(hWnd, uMsg, wParam, lParam);
        if (uMsg == WM_NCDESTROY)
            pSelf->m_handlers.erase(hWnd);
        return result;
    }

    std::map<HWND, UiTestHandler> m_handlers;
    UiTestHandler m_pending;
};
