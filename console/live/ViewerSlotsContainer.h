#pragma once
// The main view's grid of viewer slots: how many columns and rows the
// slots take, each slot's rectangles and texts, and the viewers in them.
// The array of slots changes only on the GUI thread and under the lock;
// network threads read it under the lock to feed packets. Slots only grow:
// a lower count suspends the viewers beyond it and keeps them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/live/RealTimeStreamViewer.h"
#include "core/MutualExclusion.h"
#include "core/io/MediaPacket.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"

class CCaptureDeviceStatus;
class CRealTimeStreamViewer;
class CSnapshotFilesMap;
class CVideoSnapshotsView;
class IUserMonitor;
struct SDeviceLocation;
struct SDiagnosticStreamDescriptor;
struct SLiveStreamDescriptor;
struct SMediaPlayerLibrary;

class CViewerSlotsContainer {
public:
    enum ERectKind { RectCell = 1, RectTitle = 2, RectDelayBar = 3, RectPicture = 4 };
    static constexpr COLORREF kSlotColor = 0x404040;
    static constexpr int kBarHeight = 16;
    static constexpr int kIconResource = 304;
    // The counts the main frame's menu offers, smallest first.
    static constexpr int kSlotCounts[] = {1, 4, 6, 9, 12, 16, 20, 25, 30, 36, 42, 48};

    // A stopped viewer the main frame may start again.
    struct SStoppedViewer {
        int iSlot;
        int iKind;
        int32_t iDeviceID;
        int32_t iChannel;
    };

    explicit CViewerSlotsContainer(IUserMonitor* pMainFrame);
    ~CViewerSlotsContainer();
    CViewerSlotsContainer(const CViewerSlotsContainer&) = delete;
    CViewerSlotsContainer& operator=(const CViewerSlotsContainer&) = delete;

    void SetParentWindow(HWND hWndView);
    void SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary);
    void SetSlotCount(int iCount);
    void SwapSlots(int iSlotA, int iSlotB);
    void CloseAll();
    void SetSelectedSlot(int iSlot) { m_iSelected = iSlot; }
    int GetSelectedSlot() const { return m_iSelected.load(); }
    int GetSlotCount() const { return m_iSlotCount.load(); }
    int GetRememberedCount() const { return m_iRememberedCount; }
    int GetColumns() const { return m_iColumns; }
    int GetRows() const { return m_iRows; }
    int GetArraySize();

    // Geometry and painting (GUI thread, no lock).
    int GetFirstVisibleSlot() const;
    int GetLastVisibleSlot() const;
    void ComputeGrid(const RECT& client);
    bool GetSlotRect(const RECT& client, int iSlot, int iKind, RECT& rect);
    void Layout();
    COLORREF GetSlotColor(int) const { return kSlotColor; }
    std::wstring GetSlotTitle(int iSlot);
    bool GetSlotDelayText(int iSlot, std::wstring& text);
    void InvalidateViewers();
    void InvalidateDelayBars();

    // Starting viewers.
    CRealTimeStreamViewer* StartViewer(int iSlot, int iKind);
    void StartVideo(int iSlot, int32_t iDeviceID, int32_t iChannel, const SLiveStreamDescriptor& descriptor);
    void StartLocationViewer(int iSlot, int32_t iDeviceID, bool bOnline, int iKeepValue);
    void StartAngleViewer(int iSlot, int32_t iDeviceID, int32_t iStream, const SDiagnosticStreamDescriptor& descriptor);
    void Start2DGraphViewer(int iSlot, int32_t iDeviceID, int32_t iStream,
                            const SDiagnosticStreamDescriptor& descriptor);
    void StartDiagnosticViewer(int iSlot, int32_t iDeviceID, int32_t iStream,
                               const SDiagnosticStreamDescriptor& descriptor);

    // Closing and stopping.
    int CloseViewers(int32_t iDeviceID, int32_t iChannel, int iKind);
    int CloseVideoViewers(int32_t iDeviceID, int32_t iChannel) { return CloseViewers(iDeviceID, iChannel, 1); }
    int CloseLocationViewers(int32_t iDeviceID) { return CloseViewers(iDeviceID, 0, 2); }
    int CloseDiagnosticViewers(int32_t iDeviceID, int32_t iStream);
    bool CloseSlot(int iSlot, int32_t& iDeviceID, int32_t& iChannel, int& iKind, bool bNotify);
    void StopVideoChannel(int32_t iDeviceID, int32_t iChannel);
    void HandleDeviceDisconnected(int32_t iDeviceID);

    // Queries.
    int FindFreeSlot();
    bool IsShown(int32_t iDeviceID, int32_t iChannel, int iKind);
    bool IsVideoShown(int32_t iDeviceID, int32_t iChannel) { return IsShown(iDeviceID, iChannel, 1); }
    bool IsLocationShown(int32_t iDeviceID) { return IsShown(iDeviceID, 0, 2); }
    int FindViewerSlot(int32_t iDeviceID, int32_t iChannel, int iKind);
    int FindSlot(int32_t iDeviceID, int32_t iChannel, int iKeepValue);
    bool IsDiagnosticStreamShown(int32_t iDeviceID, int32_t iStream);
    bool GetSlotChannel(int iSlot, int& iKind, int32_t& iDeviceID, int32_t& iChannel);
    bool GetVideoSlotChannel(int iSlot, int32_t& iDeviceID, int32_t& iChannel);
    bool IsSlotAvailable(int iSlot);
    const SLiveStreamDescriptor* GetSlotDescriptor(int iSlot);
    std::vector<SStoppedViewer> CollectStoppedViewers();
    CRealTimeStreamViewer* GetViewer(int iSlot);

    // Forwarding to the viewers (the packet path on network threads).
    void HandleCaptureDeviceStatusUpdate(const CCaptureDeviceStatus& status);
    void HandleMediaPacket(const SMediaPacket& packet);
    void HandleDeviceLocation(const SDeviceLocation& location);
    void UpdateDeviceName(int32_t iDeviceID, const std::wstring& name);
    void SetVideoFrameRotation(int32_t iDeviceID, int32_t iChannel, int iDegrees);
    void RefreshLocationViewers(int32_t iDeviceID);
    bool SaveSlotStillImage(int iSlot);

    // The repeating snapshot task (the storage thread): a JPEG of each shown
    // video channel that is being recorded, in the day's folder of the
    // device, listed in the registry and the view.
    void TakeAutoSnapshots(CSnapshotFilesMap& registry, CVideoSnapshotsView& view);
    // Whether a device channel is being recorded; the relay core's answer
    // unless a test sets its own.
    using RecordingQuery = std::function<bool(int32_t iDeviceID, int32_t iChannel)>;
    void SetRecordingQuery(RecordingQuery query) { m_recordingQuery = std::move(query); }
    // The delay bar's latency of a device's media time; the relay core's
    // calculation unless a test sets its own.
    void SetLatencyQuery(CRealTimeStreamViewer::LatencyCalculation query) { m_latencyQuery = std::move(query); }

private:
    CRealTimeStreamViewer* ViewerAt(int iSlot) const;  // null for an empty slot or outside the array
    bool IsVisible(int iSlot) const;
    bool IsStartAccepted(int iSlot) const;
    bool ShowsDelayBar(const CRealTimeStreamViewer* pViewer);
    void PlaceSlot(int iSlot, const RECT& screenClient);
    void PlaceSlotInView(int iSlot);
    bool GetScreenClient(RECT& rect);
    void SuspendSlots(int iFirst, int iEnd);
    std::wstring Translated(const wchar_t* wszText, const wchar_t* wszKey);
    template <typename F>
    void ForEachVisible(F&& action);

    CMutualExclusion m_lock;
    std::vector<std::unique_ptr<CRealTimeStreamViewer>> m_slots;
    const SMediaPlayerLibrary* m_pLibrary = nullptr;
    HWND m_hView = nullptr;
    HICON m_hIcon = nullptr;
    std::atomic<int> m_iSlotCount{1};
    int m_iColumns = 1;
    int m_iRows = 1;
    IUserMonitor* m_pMainFrame;
    std::atomic<int> m_iSelected{0};
    int m_iRememberedCount = 4;
    RecordingQuery m_recordingQuery;
    CRealTimeStreamViewer::LatencyCalculation m_latencyQuery;
};
