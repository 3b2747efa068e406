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
class IGlobalLocationsViewer;
class IMediaRecorderConfiguration;
class ITextLogger;
class IXMLLogger;

// The console's local settings that the live views read.
struct SLiveViewSettings {
    bool bKeepOriginalAspectRatio = false;
    bool bDisplayZones = true;
    bool bTrackLocationsLive = false;
    int32_t iMinimalPlottingDistance = 100;  // metres
};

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

    // Playback frames.
    // The logger the media players get; may be null.
    virtual ITextLogger* GetPlayerLogger() = 0;
    // The audio output device of the players; -1 is the system's default.
    virtual int GetAudioOutputDeviceID() = 0;

protected:
    ~IUserMonitor() = default;
};
