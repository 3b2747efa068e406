#pragma once
// The main frame as the console's other objects reach it. It declares only
// what its callers use so far: the tunnels' part, the devices' last
// records, the local folder lists, the main window and what the viewer
// slots ask of it. Holders never release it; the frame outlives them.
#include <cstdint>
#include <string>

#include "platform/ui/WindowTypes.h"
#include "streams/tunnels/TunnelUserMonitor.h"

class CLanguageTexts;
class IAudioDecoderFactory;
class IGlobalLocationsViewer;
class IMediaRecorderConfiguration;
class IXMLLogger;

// The console's local settings that the live views read.
struct SLiveViewSettings {
    bool bKeepOriginalAspectRatio = false;
    bool bDisplayZones = true;
    bool bTrackLocationsLive = false;
    int32_t iMinimalPlottingDistance = 100;  // metres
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

protected:
    ~IUserMonitor() = default;
};
