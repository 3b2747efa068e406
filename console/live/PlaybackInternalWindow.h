#pragma once
// The two panes of a playback frame: a child window filled with its colour.
// The video pane hands its place on the screen to the player, the location
// pane its client area to the map viewer, each time it is resized.
#include <atomic>

#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"

class IGlobalLocationsViewer;
class IMediaStreamPlayer;

class CPlaybackInternalWindow {
public:
    static constexpr const wchar_t* kClassName = L"CVN_PlaybackInternalWindow";

    explicit CPlaybackInternalWindow(COLORREF color) : m_color(color) {}
    virtual ~CPlaybackInternalWindow();
    CPlaybackInternalWindow(const CPlaybackInternalWindow&) = delete;
    CPlaybackInternalWindow& operator=(const CPlaybackInternalWindow&) = delete;

    HWND Create(HWND hWndParent, const RECT& rect, DWORD dwStyle);
    void Destroy();
    HWND GetHandle() const { return m_hWnd.load(); }
    bool IsCreated() const { return m_bCreated; }
    COLORREF GetColor() const { return m_color; }

protected:
    virtual void OnSize() {}

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    // The network thread reads it when a player is made.
    std::atomic<HWND> m_hWnd{nullptr};
    COLORREF m_color;
    bool m_bCreated = false;
};

class CVideoParentWindow final : public CPlaybackInternalWindow {
public:
    static constexpr COLORREF kColor = 0xFF0000;

    CVideoParentWindow() : CPlaybackInternalWindow(kColor) {}
    // Not counted: the frame holds the reference.
    void SetPlayer(IMediaStreamPlayer* pPlayer) { m_pPlayer = pPlayer; }

private:
    void OnSize() override;

    std::atomic<IMediaStreamPlayer*> m_pPlayer{nullptr};
};

class CLocationParentWindow final : public CPlaybackInternalWindow {
public:
    static constexpr COLORREF kColor = 0x00FF00;

    CLocationParentWindow() : CPlaybackInternalWindow(kColor) {}
    // Not counted: the frame holds the reference.
    void SetViewer(IGlobalLocationsViewer* pViewer) { m_pViewer = pViewer; }

private:
    void OnSize() override;

    IGlobalLocationsViewer* m_pViewer = nullptr;
};
