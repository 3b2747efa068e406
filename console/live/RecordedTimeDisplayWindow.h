#pragma once
// The time line strip at the bottom of a playback frame: a tick strip with
// the times of day of the recording and, below it, a progress strip with
// the position cursor. A click in the progress strip seeks there.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"

class ISeekFloat;

class CRecordedTimeDisplayWindow {
public:
    static constexpr const wchar_t* kClassName = L"CVN_RecordedTimeDisplay";
    static constexpr COLORREF kTickColor = 0x0050A0;
    static constexpr COLORREF kLabelColor = 0x003000;
    static constexpr COLORREF kCursorColor = 0x0000FF;
    static constexpr int32_t kTickStripHeight = 20;

    struct STick {
        int32_t x = 0;  // from the strips' left edge
        std::wstring label;  // at most 9 characters
    };

    CRecordedTimeDisplayWindow() = default;
    ~CRecordedTimeDisplayWindow();
    CRecordedTimeDisplayWindow(const CRecordedTimeDisplayWindow&) = delete;
    CRecordedTimeDisplayWindow& operator=(const CRecordedTimeDisplayWindow&) = delete;

    // Given before the window is made and again when the recording changes.
    void SetStartingTime(const std::wstring& text) { m_startingTime = text; }
    void SetNumberOfSeconds(int32_t iSeconds) { m_iNumberOfSeconds = iSeconds; }
    void SetSeekTarget(ISeekFloat* pTarget) { m_pSeekTarget = pTarget; }

    // A child of the parent at the rectangle, in its client coordinates.
    HWND Create(HWND hWndParent, const RECT& rect, DWORD dwStyle);
    void Destroy();
    HWND GetHandle() const { return m_hWnd; }

    void BuildTimeLine();
    // A fraction that is not a number counts as 0.
    void SetPosition(double dFraction);

    // The seconds between ticks for a length on a strip width; 0: no tick.
    static int32_t ChooseInterval(int32_t iNumberOfSeconds, int32_t iWidth);
    const std::vector<STick>& GetTicks() const { return m_ticks; }
    int32_t GetInterval() const { return m_iInterval; }
    int32_t GetCursorPixel() const { return m_iCursorPixel; }
    int32_t GetStripWidth() const { return m_iWidth; }
    RECT GetTickStrip() const { return m_tickStrip; }
    RECT GetProgressStrip() const { return m_progressStrip; }

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    void PaintTimeLine(HDC hDC, const RECT& paint);
    void PaintProgress(HDC hDC, const RECT& paint);
    void OnLeftButtonDown(LPARAM lParam);

    HWND m_hWnd = nullptr;
    RECT m_client{};
    RECT m_tickStrip{};
    RECT m_progressStrip{};
    int32_t m_iWidth = 0;
    int32_t m_iCursorPixel = 0;
    int32_t m_iInterval = 0;
    double m_dFraction = 0;
    std::wstring m_startingTime;
    int32_t m_iNumberOfSeconds = 0;
    ISeekFloat* m_pSeekTarget = nullptr;
    std::vector<STick> m_ticks;
};
