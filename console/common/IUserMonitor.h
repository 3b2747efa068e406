#pragma once
// The main frame as the console's other objects reach it. It declares only
// what its callers use so far: the tunnels' part, the devices' last
// records, the local folder lists, the main window and what the viewer
// slots ask of it. Holders never release it; the frame outlives them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/WindowTypes.h"
#include "streams/tunnels/TunnelUserMonitor.h"

class CEventsHistory;
class CLanguageTexts;
class CMessagingProtocolManagement;
class IAudioDecoderFactory;
class IGlobalLocationsViewer;
class IMediaRecorderConfiguration;
class ITextLogger;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SDeviceLocation;
struct SMediaFileEntry;

// The console's local settings that the live views read.
struct SLiveViewSettings {
    bool bKeepOriginalAspectRatio = false;
    bool bDisplayZones = true;
    bool bTrackLocationsLive = false;
    int32_t iMinimalPlottingDistance = 100;  // metres
    bool bShowVideoLatency = false;
};

// A recording to download with the progress dialog (its file set).
struct SRecordingDownload {
    int32_t iDeviceID = 0;
    int32_t iHostType = 0;
    int32_t iSource = 0;
    std::wstring directory;
    std::wstring name;
    std::wstring startingTime;
    std::wstring endingTime;
};
// Gets the local path, the context and the tag after a download's success,
// on the GUI thread.
using RecordingDownloadCallback = void (*)(const std::wstring& localPath, void* pContext, int iTag);

class IUserMonitor : public ITunnelUserMonitor {
public:
    // A local folder changed: the console's lists of it are read again.
    // Folder types: 1 the recordings root, 3 the downloads folder.
    virtual void RequestLocalFolderLists(const std::wstring& folder, int iFolderType, int iTag) = 0;
    // Where windows post what only the main window may do.
    virtual HWND GetMainWindow() = 0;

    // The viewer slots (GUI thread unless said otherwise).
    virtual void RedrawSlot(int iSlot) = 0;  // any thread
    virtual void HandleSlotStopped(int iSlot) = 0;
    virtual void SelectViewer(int iSlot, int iSelect, int iDrag) = 0;
    virtual void DropOnViewer(int iSlot) = 0;
    virtual void ToggleSingleViewer(int iSlot) = 0;
    virtual void ShowViewerMenu(int iSlot, int x, int y) = 0;
    virtual bool IsFullScreen() = 0;
    virtual int GetSlotCount() = 0;

    // Map viewers of the current map library; null while no map is current.
    // Purposes: 1 live locations, 2 playback, 3 zones.
    virtual IGlobalLocationsViewer* CreateLocationsViewer(int iPurpose) = 0;
    virtual void ReleaseLocationsViewer(IGlobalLocationsViewer* pViewer) = 0;

    virtual CLanguageTexts* GetLanguageTexts() = 0;
    virtual SLiveViewSettings GetLiveViewSettings() = 0;
    // The device's last known position, else the console's default one.
    virtual bool GetDevicePositionOrDefault(int32_t iDeviceID, double& dLatitude, double& dLongitude) = 0;
    virtual IXMLLogger* GetXMLLogger() = 0;  // any thread; may be null
    virtual IMediaRecorderConfiguration* GetRecorderConfiguration() = 0;
    // Minutes with the Windows sign: UTC = local time + offset.
    virtual int GetTimeZoneOffset() = 0;

    // The slots container.
    // No other viewer shows the stream any more: the device may stop it.
    virtual void HandleStreamViewerClosed(int32_t iDeviceID, int32_t iChannel, int iKind) = 0;
    // The source's title in a slot's title bar.
    virtual std::wstring GetViewerTitle(int iKind, int32_t iDeviceID, int32_t iChannel) = 0;
    // The relay core; null before it exists.
    virtual CMessagingProtocolManagement* GetProtocolManagement() = 0;

    // The zones window.
    // "None" (translated), then one name per output port of the device's
    // known configuration; false without one.
    virtual bool GetDeviceOutputPortNames(int32_t iDeviceID, std::vector<std::wstring>& names) = 0;
    // Snapshots.
    // A playback of the device's recording from a moment: the local time
    // text ("YYYY/MM/DD hh:mm:ss"), or with an empty text that many seconds
    // before now. A channel or index of -1: any.
    virtual void RequestAbstractMediaPlayback(int32_t iDeviceID, const std::wstring& timeText, int iSeconds,
                                              int iVideoChannel, int iIndex) = 0;

    // The historic activity window.
    // A command to a device, a server or the console itself, by its role.
    virtual bool SendCommand(const SCaptureDeviceCommand& command) = 0;
    // False, with the name empty, when the device's name is not known.
    virtual bool GetDeviceName(int32_t iDeviceID, std::wstring& name) = 0;
    // Camera control: the special presets (modeless) and the default preset
    // (modal over the parent) of a device's camera engine.
    virtual void ShowSpecialPresets(int32_t iDeviceID, int32_t iEngine) = 0;
    virtual void RunDefaultCameraPreset(HWND hWndParent, int32_t iDeviceID, int32_t iEngine) = 0;
    // Playback frames.
    // The logger the media players get; may be null.
    virtual ITextLogger* GetPlayerLogger() = 0;
    // The visual audio file player.
    // This console's folder of a storage source: the downloads folder for
    // source 3 when one is set, else the recordings root.
    virtual std::wstring GetLocalStorageFolder(int iStorageSource) = 0;
    virtual IAudioDecoderFactory* GetAudioDecoderFactory() = 0;  // any thread; may be null
    // The wave-out device for playback; negative when none is selected.
    virtual int GetAudioOutputDevice() = 0;  // any thread
    virtual std::wstring GetExportFolder() = 0;
    virtual void SetExportFolder(const std::wstring& folder) = 0;
    // Opens the download dialog over the parent and starts the download;
    // false when it cannot start (the dialog is closed again).
    virtual bool DownloadRecording(const SRecordingDownload& download, HWND hWndParent,
                                   RecordingDownloadCallback pCallback, void* pContext, int iTag) = 0;
    // Zones management.
    // The devices the relay core knows, each with its name (empty when not
    // known), in identifier order.
    virtual void GetDevicesList(std::vector<std::pair<int32_t, std::wstring>>& devices) = 0;
    // The events window and pane.
    // The relay core's live events history; null before it exists.
    virtual CEventsHistory* GetLiveEventsHistory() = 0;
    // A map viewer is selected for live locations.
    virtual bool HasSelectedMapViewer() = 0;
    // The device's last location as the relay core knows it.
    virtual bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location) = 0;
    // Opens or brings up the device's live location frame, centred on the
    // window.
    virtual void ShowLiveLocationFrame(int32_t iDeviceID, HWND hWndCenter) = 0;
    // The find dialog.
    // Prepares the recording results window for a search of the device's
    // day folder; the search token its answers carry.
    virtual int32_t PrepareRecordingsSearch(int32_t iDeviceID, const std::wstring& dayFolder) = 0;
    // The console's downloads folder is not its recordings folder.
    virtual bool HasSeparateDownloadsFolder() = 0;
    // The server of the connection announced a downloads folder, and the
    // connection is still there.
    virtual bool ServerHasDownloadsFolder(int32_t iConnectionID) = 0;
    // Motion detection.
    // The channel's live video in a popup frame, or with option 2 drawn
    // into the host window: the key that WM_USER+19 releases, or -1.
    virtual int PopupLiveVideoStream(int32_t iDeviceID, int32_t iChannel, int iOptions, HWND hWndHost) = 0;

    // The recordings list and results windows.
    // Plays a recording that is not audio: the entry, whether it must be
    // downloaded first, and its storage (device id, folder, host type,
    // source).
    virtual void StartPlayback(const SMediaFileEntry& entry, bool bRemote, int32_t iDeviceID,
                               const std::wstring& directory, int32_t iHostType, int32_t iSource) = 0;
    // The window's row (screen position for the menu).
    virtual void ShowRecordingsListItemMenu(HWND hWnd, int iRow, int x, int y) = 0;
    virtual void HandleRecordingsListItemSelected(HWND hWnd, int iRow) = 0;
    virtual void HandleRecordingsListUnselect(HWND hWnd) = 0;
    virtual void ShowRecordingResultsItemMenu(HWND hWnd, int iRow, int x, int y) = 0;
    virtual void HandleRecordingResultsItemSelected(HWND hWnd, int iRow) = 0;
    virtual void HandleRecordingResultsUnselect(HWND hWnd) = 0;

protected:
    ~IUserMonitor() = default;
};
