#pragma once
// The console's own settings: what stays on this operator's machine and is
// never sent to a device or a server. Kept in the session file as
// cvn:LocalMonitorSettings. Reading keeps every scalar the element lacks;
// lists are emptied and filled again from what is there.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/xml/XMLElement.h"
#include "streams/tunnels/SerialPortTunnelSettings.h"

enum EViewerType : int32_t {
    ViewerTypeUndefined = 0,
    ViewerTypeVideo = 1,
    ViewerTypeLocation = 2,
    ViewerTypeAngle = 3,
    ViewerType2DGraph = 4,
};

struct SAudioSourceSettings {
    bool Enable = false;
    int32_t DeviceID = 0;
    int32_t Index = 0;
};

struct SViewerEntry {
    int32_t ViewerType = ViewerTypeUndefined;
    int32_t DeviceID = 0;
    int32_t Index = 0;
};

struct SChannelEventActions {
    bool Beep = false;
    bool ViewChannel = false;
    bool RecordChannel = false;
    bool PopupWindow = true;
    bool PopupVideo = false;
    bool PlayFile = false;
    std::wstring FileToPlay;
    bool NavigateTree = true;
    bool CloseChannel = false;
    int32_t Time = 60;
};

struct SAlarmActions {
    bool Beep = false;
    bool DisplayLocation = true;
    bool ViewChannel = true;
    bool PopupWindow = true;
    bool PopupVideo = false;
    bool PopupLocation = false;
    bool PlayFile = false;
    std::wstring FileToPlay;
    bool NavigateTree = true;
    bool CloseChannel = false;
    int32_t Time = 60;
};

struct SLocationEventActions {
    bool Beep = false;
    bool DisplayLocation = true;
    bool ViewChannel = false;
    bool PopupWindow = true;
    bool PopupVideo = false;
    bool PopupLocation = false;
    bool PlayFile = false;
    std::wstring FileToPlay;
};

struct SSensorEventActions {
    bool Beep = false;
    bool DisplayLocation = false;
    bool PopupWindow = true;
    bool PlayFile = false;
    std::wstring FileToPlay;
};

struct SDeviceNoticeActions {
    bool Beep = false;
    bool PopupWindow = false;
    bool PlayFile = false;
    std::wstring FileToPlay;
};

struct SVideoSettings {
    bool CloseChannel = false;
    int32_t Time = 60;
    bool OriginalAspectRatio = false;
};

struct SDisplaySettings {
    bool DisplayEventsLog = true;
    bool DisplaySnapshots = true;
    bool DisplayRecordingsListWindow = true;
};

struct SForwardingRule {
    int32_t DeviceID = 0;
    int32_t Index = -1;
};

struct SLocalMonitorSettings {
    SLocalMonitorSettings() = default;

    // The system's sounds in a folder: "chimes.wav" for connections,
    // "chord.wav" for disconnections and oversleep, "ding.wav" for the five
    // event kinds, which beep instead when it is missing. There is no
    // system sounds folder here, so nothing calls it at construction.
    void ApplyDefaultSounds(const std::wstring& mediaFolder);

    SChannelEventActions& GetMotionDetection() { return m_motionDetection; }
    SAlarmActions& GetAlarm() { return m_alarm; }
    SLocationEventActions& GetLocationEvent() { return m_locationEvent; }
    SVideoSettings& GetVideoOptions() { return m_videoSettings; }
    SDisplaySettings& GetDisplaySettings() { return m_displaySettings; }
    SSensorEventActions& GetBattery() { return m_battery; }
    SSensorEventActions& GetTemperature() { return m_temperature; }
    SDeviceNoticeActions& GetDeviceConnection() { return m_deviceConnection; }
    SDeviceNoticeActions& GetDeviceDisconnection() { return m_deviceDisconnection; }
    SDeviceNoticeActions& GetDeviceOversleep() { return m_deviceOversleep; }
    std::vector<SSerialPortTunnelSettings>& GetSerialPorts() { return m_serialPorts; }
    std::vector<SForwardingRule>& GetForwardingRules() { return m_forwardingRules; }

    void SetAudioPlayerSource(bool bEnable, int32_t iDeviceID, int32_t iChannel);
    void SetAudioRecorderSource(bool bEnable, int32_t iDeviceID, int32_t iChannel);
    // The source's Enable.
    bool GetAudioPlayerSource(int32_t& iDeviceID, int32_t& iChannel) const;
    bool GetAudioRecorderSource(int32_t& iDeviceID, int32_t& iChannel) const;

    void GetLastLocation(double& dLatitude, double& dLongitude) const;
    // Also the device's entry of the last locations, replacing an older one.
    void SetLastLocation(int32_t iDeviceID, double dLatitude, double dLongitude);
    const std::map<int32_t, std::pair<double, double>>& GetLastLocations() const { return m_lastLocations; }

    void AddRememberedDevice(int32_t iDeviceID);
    void RemoveRememberedDevice(int32_t iDeviceID);
    bool IsRememberedDevice(int32_t iDeviceID) const;
    // -1 outside the list.
    int32_t GetRememberedDevice(int32_t iIndex) const;

    // False with type 0 outside the list.
    bool GetViewerEntry(int32_t iIndex, int32_t& iType, int32_t& iDeviceID, int32_t& iChannel) const;
    // Nothing outside the list.
    void SetViewerEntry(int32_t iIndex, int32_t iType, int32_t iDeviceID, int32_t iChannel);
    std::vector<SViewerEntry>& GetViewerEntries() { return m_viewers; }

    bool FindSerialPort(int32_t iDeviceID, int32_t iIndex, SSerialPortTunnelSettings& settings) const;

    // Appends cvn:LocalMonitorSettings to the parent and writes it.
    bool Save(CXMLElement& parent);
    // Reads a cvn:LocalMonitorSettings element.
    bool Load(CXMLElement& element);
    void Sync(CXMLElement& element, bool bWrite);

    int32_t SingleVideoPlayerIndex = 0;
    int32_t MultiplayerVideoSize = 4;
    int32_t NoiseLevel = 0;
    int32_t MinimalPlottingDistance = 100;
    bool AudioOutEnable = true;
    bool AudioInEnable = true;
    bool VoiceDetectionEnable = false;
    bool SendLocations = true;
    bool TrackLocationsLive = false;
    bool VideoLatency = false;
    bool AutomaticReopen = false;
    bool DisplayZones = true;
    std::wstring AudioOutName;
    std::wstring AudioInName;
    std::wstring VideoPlayerLibraryName;
    std::wstring LocationViewersLibraryName;
    std::wstring MapName;
    std::wstring InterfaceLanguageID;
    std::wstring UserName;
    std::wstring ExportFolder;

private:
    std::vector<SViewerEntry> m_viewers;
    SAudioSourceSettings m_audioPlayerSource;
    SAudioSourceSettings m_audioRecorderSource;
    double m_dLastLatitude = 51.50326;
    double m_dLastLongitude = -0.12763;
    std::vector<int32_t> m_rememberedDevices;
    std::map<int32_t, std::pair<double, double>> m_lastLocations;
    SChannelEventActions m_motionDetection;
    SAlarmActions m_alarm;
    SLocationEventActions m_locationEvent;
    SVideoSettings m_videoSettings;
    SDisplaySettings m_displaySettings;
    SSensorEventActions m_battery;
    SSensorEventActions m_temperature;
    SDeviceNoticeActions m_deviceConnection;
    SDeviceNoticeActions m_deviceDisconnection;
    SDeviceNoticeActions m_deviceOversleep;
    std::vector<SSerialPortTunnelSettings> m_serialPorts;
    std::vector<SForwardingRule> m_forwardingRules;
};

// Sound files waiting for the playing task; event handlers push from the
// window thread, the task pops on the storage scheduler.
class SoundFileQueue {
public:
    void Push(const std::wstring& fileName);
    // False when empty.
    bool Pop(std::wstring& fileName);

private:
    CMutualExclusion m_lock;
    std::deque<std::wstring> m_files;
};
