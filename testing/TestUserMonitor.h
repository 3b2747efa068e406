/*
 * Gives the console windows a frame to talk to that holds no real console behind it. Requests to
 * act are turned into one text line each and appended to a log, which the test reads with Calls or
 * Count; plain questions are answered from public fields that the test fills in beforehand.
 * Messages posted to the main window take a separate path: they wait in its queue until TakePosted
 * removes them. The mutex covers the log and nothing else, so the plain fields have to be set when
 * no other thread is using them.
 */
#pragma once
// A main frame for the console windows' tests: a layer window as the main
// window, whose posted messages a test reads back; a log of what the
// windows ask of the frame; language texts, settings, geofences and a map
// viewer the test sets. Header only: it needs the console's interfaces.
#include <map>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "records/device/GeoFencesList.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/MonitorMessage.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"

class CTestUserMonitor : public IUserMonitor {
public:
    // The class has to be registered before CreateWindowEx can find it by name. The result of
    // RegisterClass is not looked at; a window that could not be made shows up as a null m_hWnd.
    CTestUserMonitor()
    {
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &DefWindowProc;
        windowClass.lpszClassName = L"TestUserMonitorMain";
        RegisterClass(&windowClass);
        // The style has no WS_VISIBLE, so the frame stays hidden while a test runs.
        m_hWnd = CreateWindowEx(0, L"TestUserMonitorMain", L"Main", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr, 0,
                                nullptr);
    }
    // Runs with a null handle too, when the constructor got no window.
    virtual ~CTestUserMonitor()
    {
        if (m_hWnd != nullptr)
            DestroyWindow(m_hWnd);
    }
    // The object owns its window; a copy would destroy the same handle a second time.
    CTestUserMonitor(const CTestUserMonitor&) = delete;
    CTestUserMonitor& operator=(const CTestUserMonitor&) = delete;

    // What the test sets.
    CLanguageTexts* pLanguageTexts = nullptr;
    // Handed out by value, so a window keeps the settings of the moment it asked until it asks
    // again.
    SLiveViewSettings settings;
    CGeoFencesList geoFences;
    // Only the result of GetDevicePositionOrDefault: the two coordinates below are written out
    // whether it is true or false.
    bool bHasPosition = true;
    double dLatitude = 48.2;
    double dLongitude = 16.37;
    IGlobalLocationsViewer* pMapViewer = nullptr;  // what CreateLocationsViewer gives
    IXMLLogger* pXMLLogger = nullptr;
    IMediaRecorderConfiguration* pRecorderConfiguration = nullptr;
    int iTimeZoneOffset = 0;
    bool bFullScreen = false;
    int iSlotCount = 4;
    std::map<int32_t, std::wstring> deviceNames;  // what GetLastDeviceName gives
    CMessagingProtocolManagement* pProtocolManagement = nullptr;
    std::vector<std::wstring> outputPortNames;  // after "None"

    // The calls the windows made, one line each ("RedrawSlot 2").
    std::vector<std::string> Calls()
    {
        // The log is copied under the lock, so the caller can walk through the result while other
        // threads go on recording.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    // Compares whole lines, arguments included: "RedrawSlot 2" counts neither "RedrawSlot 20" nor
    // a bare "RedrawSlot".
    int Count(const std::string& call)
    {
        int n = 0;
        // The loop walks the copy Calls returns, so the mutex is free again by the time lines are
        // compared.
        for (const std::string& line : Calls())
            n += line == call ? 1 : 0;
        return n;
    }
    // Empties the log only. Posted messages stay queued, and iSearchToken, iPopupKey and
    // popupHosts keep their values.
    void ClearCalls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }
    // The messages posted to the main window so far, taken from its queue
    // (their payloads freed): message, wParam.
    std::vector<std::pair<UINT, WPARAM>> TakePosted()
    {
        std::vector<std::pair<UINT, WPARAM>> posted;
        MSG msg;
        // PM_REMOVE takes each message out without dispatching it, so a second call returns only
        // what was posted since the first.
        while (PeekMessage(&msg, m_hWnd, 0, 0, PM_REMOVE)) {
            posted.emplace_back(msg.message, msg.wParam);
            // An undispatched message has no receiver to free its payload, so that is done here.
            // This is also why the result leaves lParam out: it would point at freed memory.
            if (msg.deleter != nullptr && msg.lParam != 0)
                msg.deleter(msg.lParam);
        }
        return posted;
    }

    // IUserMonitor.
    void RequestLocalFolderLists(const std::wstring& folder, int iFolderType, int iTag) override
    {
        // Wide text is narrowed one character at a time, which keeps ASCII as it is; use ASCII
        // folder names where the log line is compared.
        Record("RequestLocalFolderLists " + std::string(folder.begin(), folder.end()) + " " +
               std::to_string(iFolderType) + " " + std::to_string(iTag));
    }
    HWND GetMainWindow() override { return m_hWnd; }
    void RedrawSlot(int iSlot) override { Record("RedrawSlot " + std::to_string(iSlot)); }
    void HandleSlotStopped(int iSlot) override { Record("HandleSlotStopped " + std::to_string(iSlot)); }
    // Slot, select and drag follow in parameter order: SelectViewer(1, 1, 0) logs "SelectViewer 1
    // 1 0".
    void SelectViewer(int iSlot, int iSelect, int iDrag) override
    {
        Record("SelectViewer " + std::to_string(iSlot) + " " + std::to_string(iSelect) + " " + std::to_string(iDrag));
    }
    void DropOnViewer(int iSlot) override { Record("DropOnViewer " + std::to_string(iSlot)); }
    void ToggleSingleViewer(int iSlot) override { Record("ToggleSingleViewer " + std::to_string(iSlot)); }
    void ShowViewerMenu(int iSlot, int x, int y) override
    {
        Record("ShowViewerMenu " + std::to_string(iSlot) + " " + std::to_string(x) + " " + std::to_string(y));
    }
    bool IsFullScreen() override { return bFullScreen; }
    int GetSlotCount() override { return iSlotCount; }
    // Each call gives the same pointer, null unless the test set one, so two windows asking for a
    // viewer share it.
    IGlobalLocationsViewer* CreateLocationsViewer(int iPurpose) override
    {
        Record("CreateLocationsViewer " + std::to_string(iPurpose));
        return pMapViewer;
    }
    // Only noted, not deleted: the viewer stays the test's, which can still examine it after the
    // window has let go.
    void ReleaseLocationsViewer(IGlobalLocationsViewer*) override { Record("ReleaseLocationsViewer"); }
    CLanguageTexts* GetLanguageTexts() override { return pLanguageTexts; }
    SLiveViewSettings GetLiveViewSettings() override { return settings; }
    // The device ID is ignored, so each device is at the same place.
    bool GetDevicePositionOrDefault(int32_t, double& dLat, double& dLon) override
    {
        dLat = dLatitude;
        dLon = dLongitude;
        return bHasPosition;
    }
    IXMLLogger* GetXMLLogger() override { return pXMLLogger; }
    IMediaRecorderConfiguration* GetRecorderConfiguration() override { return pRecorderConfiguration; }
    int GetTimeZoneOffset() override { return iTimeZoneOffset; }
    void HandleStreamViewerClosed(int32_t iDeviceID, int32_t iChannel, int iKind) override
    {
        Record("HandleStreamViewerClosed " + std::to_string(iDeviceID) + " " + std::to_string(iChannel) + " " +
               std::to_string(iKind));
    }
    // Built from the numbers alone, so a test can predict it: kind 1, device 7, channel 0 give
    // "Source 1 7 0".
    std::wstring GetViewerTitle(int iKind, int32_t iDeviceID, int32_t iChannel) override
    {
        return L"Source " + std::to_wstring(iKind) + L" " + std::to_wstring(iDeviceID) + L" " +
               std::to_wstring(iChannel);
    }
    CMessagingProtocolManagement* GetProtocolManagement() override { return pProtocolManagement; }
    // Replaces what the caller had in names. With outputPortNames {"Door"} the list is {"None",
    // "Door"} and the result true; with no ports it is still {"None"}, but the result is false.
    bool GetDeviceOutputPortNames(int32_t, std::vector<std::wstring>& names) override
    {
        names = {L"None"};
        names.insert(names.end(), outputPortNames.begin(), outputPortNames.end());
        return !outputPortNames.empty();
    }
    // Snapshots.
    void RequestAbstractMediaPlayback(int32_t iDeviceID, const std::wstring& timeText, int iSeconds, int iVideoChannel,
                                      int iIndex) override
    {
        // The quotes mark where the time text begins and ends, so an empty one or one with spaces
        // stays readable in the line.
        Record("RequestAbstractMediaPlayback " + std::to_string(iDeviceID) + " '" +
               std::string(timeText.begin(), timeText.end()) + "' " + std::to_string(iSeconds) + " " +
               std::to_string(iVideoChannel) + " " + std::to_string(iIndex));
    }

    // The visual audio file player: folders, decoders, the output device
    // and the export folder the test sets; downloads go to the hook (none:
    // the download cannot start).
    std::wstring localStorageFolder;
    IAudioDecoderFactory* pAudioDecoderFactory = nullptr;
    // Atomic, unlike its neighbours, so a test may change it while another thread asks for the
    // device.
    std::atomic<int> iAudioOutputDevice{-1};
    std::wstring exportFolder;
    std::function<bool(const SRecordingDownload&, HWND, RecordingDownloadCallback, void*, int)> onDownloadRecording;
    std::wstring GetLocalStorageFolder(int iStorageSource) override
    {
        Record("GetLocalStorageFolder " + std::to_string(iStorageSource));
        return localStorageFolder;
    }
    IAudioDecoderFactory* GetAudioDecoderFactory() override { return pAudioDecoderFactory; }
    int GetAudioOutputDevice() override { return iAudioOutputDevice.load(); }
    std::wstring GetExportFolder() override { return exportFolder; }
    // Not logged; a test sees the change in exportFolder, and later GetExportFolder calls return
    // it.
    void SetExportFolder(const std::wstring& folder) override { exportFolder = folder; }
    bool DownloadRecording(const SRecordingDownload& download, HWND hWndParent, RecordingDownloadCallback pCallback,
                           void* pContext, int iTag) override
    {
        Record("DownloadRecording " + std::to_string(download.iDeviceID));
        // The call is already logged and the mutex released here, so the hook may call back into
        // this object. Calling pCallback is left to the hook; without one, false is returned and
        // no callback comes.
        return onDownloadRecording ? onDownloadRecording(download, hWndParent, pCallback, pContext, iTag) : false;
    }

    // The devices' records.
    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    // The same list serves each device. The caller's list is overwritten even when geoFences is
    // empty and the result is false.
    bool GetLastDeviceGeoFences(int32_t, CGeoFencesList& fences) override
    {
        fences = geoFences;
        return fences.GetCount() > 0;
    }
    // For an unknown device, name keeps whatever the caller had in it; GetDeviceName differs
    // there.
    bool GetLastDeviceName(int32_t iDeviceID, std::wstring& name) override
    {
        const auto it = deviceNames.find(iDeviceID);
        if (it == deviceNames.end())
            return false;
        name = it->second;
        return true;
    }
    bool GetLastDeviceSelfImage(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override { return false; }
    bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&) override { return false; }
    bool GetLastDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
    // Refused and left out of the log, unlike SendCommand below, which is logged and succeeds.
    bool SendDeviceCommand(const SCaptureDeviceCommand&, int) override { return false; }
    // Does nothing, so no modal box can hold up a test.
    void ShowMessageBox(const wchar_t*, const wchar_t*) override {}
    void GetTunnelSettings(STunnelSettings&) override {}
    IRelayDeviceServices* GetRelayDeviceServices() override { return nullptr; }
    int32_t GetLocalMonitorID() override { return 0; }

    // The historic activity window.
    bool SendCommand(const SCaptureDeviceCommand&) override
    {
        Record("SendCommand");
        return true;
    }
    bool GetDeviceName(int32_t iDeviceID, std::wstring& name) override
    {
        // Cleared first, so an unknown device leaves an empty name here rather than the caller's
        // old text.
        name.clear();
        return GetLastDeviceName(iDeviceID, name);
    }
    // Camera control.
    void ShowSpecialPresets(int32_t iDeviceID, int32_t iEngine) override
    {
        Record("ShowSpecialPresets " + std::to_string(iDeviceID) + " " + std::to_string(iEngine));
    }
    // The window argument is dropped from the line, since handle values cannot be predicted by a
    // test.
    void RunDefaultCameraPreset(HWND, int32_t iDeviceID, int32_t iEngine) override
    {
        Record("RunDefaultCameraPreset " + std::to_string(iDeviceID) + " " + std::to_string(iEngine));
    }
    // Playback frames.
    ITextLogger* pPlayerLogger = nullptr;
    ITextLogger* GetPlayerLogger() override { return pPlayerLogger; }
    // Zones management.
    std::vector<std::pair<int32_t, std::wstring>> knownDevices;
    // Replaces the caller's list instead of adding to it.
    void GetDevicesList(std::vector<std::pair<int32_t, std::wstring>>& devices) override { devices = knownDevices; }
    // The events window and pane.
    CEventsHistory* pLiveEventsHistory = nullptr;
    bool bHasSelectedMapViewer = false;
    std::map<int32_t, SDeviceLocation> deviceLocations;
    CEventsHistory* GetLiveEventsHistory() override { return pLiveEventsHistory; }
    bool HasSelectedMapViewer() override { return bHasSelectedMapViewer; }
    // A device missing from deviceLocations gives false and leaves location untouched.
    bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location) override
    {
        const auto found = deviceLocations.find(iDeviceID);
        if (found == deviceLocations.end())
            return false;
        location = found->second;
        return true;
    }
    void ShowLiveLocationFrame(int32_t iDeviceID, HWND) override
    {
        Record("ShowLiveLocationFrame " + std::to_string(iDeviceID));
    }
    // The find dialog.
    int32_t iSearchToken = 1;
    bool bSeparateDownloadsFolder = false;
    std::set<int32_t> serversWithDownloads;
    int32_t PrepareRecordingsSearch(int32_t iDeviceID, const std::wstring& dayFolder) override
    {
        Record("PrepareRecordingsSearch " + std::to_string(iDeviceID) + " '" +
               std::string(dayFolder.begin(), dayFolder.end()) + "'");
        // Incremented before it is returned: from the initial 1 the first search gets 2, the next
        // 3. The field therefore equals the token given last, which a test can compare with.
        return ++iSearchToken;
    }
    bool HasSeparateDownloadsFolder() override { return bSeparateDownloadsFolder; }
    bool ServerHasDownloadsFolder(int32_t iConnectionID) override
    {
        return serversWithDownloads.count(iConnectionID) != 0;
    }
    // Motion detection: each call's host window kept; keys from 1 up, or
    // -1 when iPopupKey is set so.
    std::vector<HWND> popupHosts;
    int iPopupKey = 1;
    int PopupLiveVideoStream(int32_t iDeviceID, int32_t iChannel, int iOptions, HWND hWndHost) override
    {
        Record("PopupLiveVideoStream " + std::to_string(iDeviceID) + " " + std::to_string(iChannel) + " " +
               std::to_string(iOptions));
        popupHosts.push_back(hWndHost);
        // Incremented after it is returned: the first popup gets 1, the next 2. A negative
        // iPopupKey stays as it is and each call gives -1, though the call and its host window are
        // still kept.
        return iPopupKey < 0 ? -1 : iPopupKey++;
    }

    // The recordings list and results windows.
    void StartPlayback(const SMediaFileEntry& entry, bool bRemote, int32_t iDeviceID, const std::wstring& directory,
                       int32_t iHostType, int32_t iSource) override
    {
        // Both device IDs are logged, the entry's own first: entry "a.avi" of device 7, remote,
        // device 9, directory "d", host type 1 and source 2 give "StartPlayback a.avi 7 remote 9
        // 'd' 1 2".
        Record("StartPlayback " + std::string(entry.m_name.begin(), entry.m_name.end()) + " " +
               std::to_string(entry.m_iDeviceID) + " " + (bRemote ? "remote" : "local") + " " +
               std::to_string(iDeviceID) + " '" + std::string(directory.begin(), directory.end()) + "' " +
               std::to_string(iHostType) + " " + std::to_string(iSource));
    }
    void ShowRecordingsListItemMenu(HWND, int iRow, int x, int y) override
    {
        Record("ShowRecordingsListItemMenu " + std::to_string(iRow) + " " + std::to_string(x) + " " +
               std::to_string(y));
    }
    void HandleRecordingsListItemSelected(HWND, int iRow) override
    {
        Record("HandleRecordingsListItemSelected " + std::to_string(iRow));
    }
    void HandleRecordingsListUnselect(HWND) override { Record("HandleRecordingsListUnselect"); }
    void ShowRecordingResultsItemMenu(HWND, int iRow, int x, int y) override
    {
        Record("ShowRecordingResultsItemMenu " + std::to_string(iRow) + " " + std::to_string(x) + " " +
               std::to_string(y));
    }
    void HandleRecordingResultsItemSelected(HWND, int iRow) override
    {
        Record("HandleRecordingResultsItemSelected " + std::to_string(iRow));
    }
    void HandleRecordingResultsUnselect(HWND) override { Record("HandleRecordingResultsUnselect"); }

private:
    // Takes the finished line by value and moves it in, so text is built outside the lock and the
    // mutex is held just for the append.
    void Record(std::string line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(std::move(line));
    }

    HWND m_hWnd = nullptr;
    // Not recursive: code holding it must not call Record, Calls, Count or ClearCalls.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};
