#pragma once
// A strip of thumbnails of one device channel's automatic snapshots, each
// with its time of day under it. Live, the newest enter at the right; the
// scroll bar browses back into the past and forward again, and a click on
// a thumbnail asks for a playback of the recording from that moment.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console/live/SnapshotFilesMap.h"
#include "core/MutualExclusion.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Image.h"
#include "platform/ui/WindowTypes.h"

class IUserMonitor;

// Posted by the snapshots task: repaint, and put the scroll position right.
constexpr UINT WM_SNAPSHOTS_REPAINT = WM_USER + 1;
constexpr UINT WM_SNAPSHOTS_SCROLL_POSITION = WM_USER + 2;

class CVideoSnapshotsView {
public:
    static constexpr const wchar_t* kClassName = L"CVN_VideoSnapshotsView";
    static constexpr int kScrollRange = 1000;
    enum EMode { ModeNone = 0, ModeLive = 1, ModePast = 2, ModePastForward = 3 };

    CVideoSnapshotsView(IUserMonitor* pUserMonitor, CSnapshotFilesMap* pRegistry);
    ~CVideoSnapshotsView();
    CVideoSnapshotsView(const CVideoSnapshotsView&) = delete;
    CVideoSnapshotsView& operator=(const CVideoSnapshotsView&) = delete;

    // The main frame's pane: WS_CHILD, WS_CLIPSIBLINGS, WS_CLIPCHILDREN and
    // WS_HSCROLL, with a client edge.
    HWND Create(HWND hWndParent, const RECT& rect, DWORD dwStyle, DWORD dwExStyle);
    void Destroy();
    HWND GetHandle() const { return m_hWnd.load(); }

    void SetChannel(int32_t iDeviceID, int32_t iChannel);
    void Clear();
    void HandleDeviceStatusChanged(int32_t iDeviceID);
    // The snapshots task's thread.
    void AddLiveSnapshot(uint64_t qwTime, int32_t iDeviceID, int32_t iChannel, const std::wstring& path);
    void ProcessFoundMediaSnapshots();

    // The scroll bar's moves (the window's WM_HSCROLL).
    void GoLeft();
    void GoRight();
    void ScrollTo(int iPosition);

    // Thumbnail size and how many fit in a client area of that size.
    static void ComputeLayout(int iWidth, int iHeight, int& iThumbnailSize, int& iThumbnailsPerRow);

    int GetMode();
    std::wstring GetTitle();
    int GetThumbnailSize();
    int GetThumbnailsPerRow();
    // The shown thumbnails' times, oldest first.
    std::vector<uint64_t> GetImageTimes();
    // Each shown thumbnail's left and right x as last painted.
    std::vector<std::pair<int, int>> GetImageSpans();

private:
    struct SThumbnail {
        uint64_t qwTime = 0;
        std::shared_ptr<const SUiImage> pPicture;
        int left = 0;
        int right = 0;
    };

    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnSize(WPARAM wParam);
    void OnPaint();
    void OnLeftButtonDown(int x);
    void OnHorizontalScroll(UINT uCode, int iPosition);

    // The callers hold the lock.
    void ComputeLayout();
    void UpdateTitle();
    void LoadImages(const std::vector<SSnapshotFileTime>& files);
    void RefreshImages();
    void Trim();
    // The first file from the time in the direction that loads.
    bool FindLoadable(uint64_t qwFrom, int iDirection, SThumbnail& found);
    bool AddOlder();
    bool AddNewer();
    void FillImages();
    void UpdateScrollBar();
    void Invalidate();

    CMutualExclusion m_mutex;
    IUserMonitor* m_pUserMonitor;
    CSnapshotFilesMap* m_pRegistry;
    std::atomic<HWND> m_hWnd{nullptr};
    int32_t m_iDeviceID = 0;
    int32_t m_iChannel = -1;
    int m_iClientWidth = 0;
    int m_iClientHeight = 0;
    int m_iThumbnailSize = 0;
    int m_iThumbnailsPerRow = 0;
    uint64_t m_qwFirstTime = 0;
    uint64_t m_qwLastTime = 0;
    bool m_bFirstKnown = false;
    bool m_bLastKnown = false;
    bool m_bThumbDragging = false;
    bool m_bCreated = false;
    int m_iMode = ModeNone;
    std::wstring m_title;
    std::deque<SThumbnail> m_images;
};
