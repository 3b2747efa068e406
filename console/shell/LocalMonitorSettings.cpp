/*
 * Holds the console's local settings and moves them to and from XML. Save and Load both end in
 * Sync, where bWrite gives the direction, so one sequence of calls fixes the element names for
 * both. The helpers above it take the same flag and handle one kind of record each, filling or
 * reading the caller's fields in place. The accessors work on the same members between loading and
 * saving. The sound file queue at the end stands apart from this and has its own lock.
 */
#include "console/shell/LocalMonitorSettings.h"

#include <algorithm>

#include "core/MutualExclusionLock.h"
#include "core/io/FileWrappers.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"

namespace {

// Texts stored in the XML for each viewer type, looked up by value on writing and by name on
// reading. Changing a text here means that files holding the old one no longer match on loading.
constexpr SEnumNameRow kViewerTypeNames[] = {
    {ViewerTypeUndefined, L"Undefined"}, {ViewerTypeVideo, L"Video"},       {ViewerTypeLocation, L"Location"},
    {ViewerTypeAngle, L"Angle"},         {ViewerType2DGraph, L"2D Graph"},
};
constexpr int32_t kViewerTypeCount = static_cast<int32_t>(sizeof(kViewerTypeNames) / sizeof(kViewerTypeNames[0]));

// Child texts named after the flags, in the order given.
struct SFlagChild {
    const wchar_t* wszName;
    // Points into the caller's settings, so one list of flags serves both reading and writing. The
    // pointer is used only during the call that receives the list.
    bool* pValue;
};

void SyncFlagChildren(CXMLElement& element, const wchar_t* wszURI, bool bWrite,
                      std::initializer_list<SFlagChild> flags)
{
    for (const SFlagChild& flag : flags)
        SerializeBoolChild(element, flag.wszName, wszURI, bWrite, *flag.pValue);
}

// CloseChannel: the flag as the child's text, its time as an attribute.
void SyncCloseChannel(CXMLElement& element, const wchar_t* wszURI, bool bWrite, bool& bClose, int32_t& iTime)
{
    // Without a group element both the flag and the time keep the values they had.
    CXMLElement close = SyncGroupElement(element, L"cvn:CloseChannel", wszURI, bWrite);
    if (!close.IsValid())
        return;
    SerializeBoolText(close, bWrite, bClose);
    SerializeIntAttribute(close, L"cvn:Time", wszURI, bWrite, iTime);
}

// SyncActionsGroup picks among these overloads by the type of the record. They differ in which
// children they handle, so a field added to a record is neither saved nor loaded until its
// overload names it.
void SyncActions(CXMLElement& element, const wchar_t* wszURI, bool bWrite, SChannelEventActions& a)
{
    SyncFlagChildren(element, wszURI, bWrite,
                     {{L"cvn:Beep", &a.Beep},
                      {L"cvn:ViewChannel", &a.ViewChannel},
                      {L"cvn:RecordChannel", &a.RecordChannel},
                      {L"cvn:PopupWindow", &a.PopupWindow},
                      {L"cvn:PopupVideo", &a.PopupVideo},
                      {L"cvn:PlayFile", &a.PlayFile}});
    SerializeStringChild(element, L"cvn:FileToPlay", wszURI, bWrite, a.FileToPlay);
    SerializeBoolChild(element, L"cvn:NavigateTree", wszURI, bWrite, a.NavigateTree);
    SyncCloseChannel(element, wszURI, bWrite, a.CloseChannel, a.Time);
}

// Beyond the channel events' set, alarms have the two location flags, but they have no
// RecordChannel.
void SyncActions(CXMLElement& element, const wchar_t* wszURI, bool bWrite, SAlarmActions& a)
{
    SyncFlagChildren(element, wszURI, bWrite,
                     {{L"cvn:Beep", &a.Beep},
                      {L"cvn:DisplayLocation", &a.DisplayLocation},
                      {L"cvn:ViewChannel", &a.ViewChannel},
                      {L"cvn:PopupWindow", &a.PopupWindow},
                      {L"cvn:PopupVideo", &a.PopupVideo},
                      {L"cvn:PopupLocation", &a.PopupLocation},
                      {L"cvn:PlayFile", &a.PlayFile}});
    SerializeStringChild(element, L"cvn:FileToPlay", wszURI, bWrite, a.FileToPlay);
    SerializeBoolChild(element, L"cvn:NavigateTree", wszURI, bWrite, a.NavigateTree);
    SyncCloseChannel(element, wszURI, bWrite, a.CloseChannel, a.Time);
}

// The flags are the same as for alarms, but neither NavigateTree nor CloseChannel is stored for
// location events.
void SyncActions(CXMLElement& element, const wchar_t* wszURI, bool bWrite, SLocationEventActions& a)
{
    SyncFlagChildren(element, wszURI, bWrite,
                     {{L"cvn:Beep", &a.Beep},
                      {L"cvn:DisplayLocation", &a.DisplayLocation},
                      {L"cvn:ViewChannel", &a.ViewChannel},
                      {L"cvn:PopupWindow", &a.PopupWindow},
                      {L"cvn:PopupVideo", &a.PopupVideo},
                      {L"cvn:PopupLocation", &a.PopupLocation},
                      {L"cvn:PlayFile", &a.PlayFile}});
    SerializeStringChild(element, L"cvn:FileToPlay", wszURI, bWrite, a.FileToPlay);
}

// The shortest of the child-based forms: nothing that refers to a channel or a video is stored for
// sensor events.
void SyncActions(CXMLElement& element, const wchar_t* wszURI, bool bWrite, SSensorEventActions& a)
{
    SyncFlagChildren(element, wszURI, bWrite,
                     {{L"cvn:Beep", &a.Beep},
                      {L"cvn:DisplayLocation", &a.DisplayLocation},
                      {L"cvn:PopupWindow", &a.PopupWindow},
                      {L"cvn:PlayFile", &a.PlayFile}});
    SerializeStringChild(element, L"cvn:FileToPlay", wszURI, bWrite, a.FileToPlay);
}

// The notices keep their fields as attributes.
void SyncActions(CXMLElement& element, const wchar_t* wszURI, bool bWrite, SDeviceNoticeActions& a)
{
    SerializeBoolAttribute(element, L"cvn:Beep", wszURI, bWrite, a.Beep);
    SerializeBoolAttribute(element, L"cvn:PopupWindow", wszURI, bWrite, a.PopupWindow);
    SerializeBoolAttribute(element, L"cvn:PlayFile", wszURI, bWrite, a.PlayFile);
    SerializeStringAttribute(element, L"cvn:FileToPlay", wszURI, bWrite, a.FileToPlay);
}

// A group without an element leaves the whole record as it was, so values set before loading, such
// as default sounds, stay in force for it.
template <class TActions>
void SyncActionsGroup(CXMLElement& parent, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, TActions& a)
{
    CXMLElement element = SyncGroupElement(parent, wszName, wszURI, bWrite);
    if (element.IsValid())
        SyncActions(element, wszURI, bWrite, a);
}

void SyncAudioSource(CXMLElement& parent, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                     SAudioSourceSettings& source)
{
    CXMLElement element = SyncGroupElement(parent, wszName, wszURI, bWrite);
    if (!element.IsValid())
        return;
    // Read into a copy first, so that a read which reports failure returns with the source
    // untouched. On writing the result is not considered.
    bool bEnable = source.Enable;
    if (!SerializeBoolChild(element, L"cvn:Enable", wszURI, bWrite, bEnable) && !bWrite)
        return;
    source.Enable = bEnable;
    // The ids belong only to an enabled source. A source of {true, 21, 2} that reads Enable as
    // false becomes {false, 21, 2}: the old ids stay in memory, but the next write leaves them
    // out.
    if (!source.Enable)
        return;
    SerializeIntChild(element, L"cvn:DeviceID", wszURI, bWrite, source.DeviceID);
    SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, source.Index);
}

void SyncViewerEntry(CXMLElement& element, bool bWrite, SViewerEntry& entry)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    if (bWrite) {
        // A type that has no row in the table writes no children at all, so neither its type nor
        // its ids reach the file.
        const wchar_t* wszType = FindEnumName(kViewerTypeNames, kViewerTypeCount, entry.ViewerType);
        if (wszType == nullptr)
            return;
        element.FindOrCreateChild(L"cvn:ViewerType", wszURI, true).SetText(wszType);
    } else {
        std::wstring name;
        int32_t iType = ViewerTypeUndefined;
        // A missing or unknown type name leaves entry.ViewerType as it came in, and the ids below
        // are then handled according to that type.
        if (element.FindChild(L"cvn:ViewerType").GetText(name) &&
            FindEnumValue(kViewerTypeNames, kViewerTypeCount, name.c_str(), iType))
            entry.ViewerType = iType;
    }
    // An undefined viewer has no source, so on writing its type text is the only child it gets.
    if (entry.ViewerType == ViewerTypeUndefined)
        return;
    SerializeIntChild(element, L"cvn:DeviceID", wszURI, bWrite, entry.DeviceID);
    // A location viewer follows a device as a whole and has no channel; on reading, its Index
    // keeps the value it already had.
    if (entry.ViewerType != ViewerTypeLocation)
        SerializeIntChild(element, L"cvn:Index", wszURI, bWrite, entry.Index);
}

void SyncForwardingRule(CXMLElement& element, bool bWrite, SForwardingRule& rule)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, rule.DeviceID);
    SerializeIntAttribute(element, L"cvn:Index", wszURI, bWrite, rule.Index);
}

} // namespace

// Assigns sounds only for files that exist in the folder; an empty folder name changes nothing.
// Where a file is found, it overwrites PlayFile and FileToPlay whatever they held, so a call after
// Load replaces the loaded choices.
void SLocalMonitorSettings::ApplyDefaultSounds(const std::wstring& mediaFolder)
{
    if (mediaFolder.empty())
        return;
    std::wstring folder = mediaFolder;
    // Makes "/media" and "/media/" both give "/media/chimes.wav".
    if (folder.back() != L'/')
        folder += L'/';
    const std::wstring chimes = folder + L"chimes.wav";
    if (FileExists(chimes)) {
        m_deviceConnection.PlayFile = true;
        m_deviceConnection.FileToPlay = chimes;
    }
    const std::wstring chord = folder + L"chord.wav";
    if (FileExists(chord)) {
        // Disconnection and oversleep share one sound. Without chord.wav they stay as they were:
        // the fallback to a beep further down is not for the device notices.
        for (SDeviceNoticeActions* pNotice : {&m_deviceDisconnection, &m_deviceOversleep}) {
            pNotice->PlayFile = true;
            pNotice->FileToPlay = chord;
        }
    }
    const std::wstring ding = folder + L"ding.wav";
    const bool bDing = FileExists(ding);
    // The five event records may have different types, so the helper takes their fields one by
    // one. With ding.wav present it sets the sound and leaves Beep alone; without it, it turns
    // Beep on and leaves the sound fields alone.
    auto apply = [&](bool& bPlayFile, std::wstring& fileToPlay, bool& bBeep) {
        if (bDing) {
            bPlayFile = true;
            fileToPlay = ding;
        } else {
            bBeep = true;
        }
    };
    apply(m_motionDetection.PlayFile, m_motionDetection.FileToPlay, m_motionDetection.Beep);
    apply(m_alarm.PlayFile, m_alarm.FileToPlay, m_alarm.Beep);
    apply(m_locationEvent.PlayFile, m_locationEvent.FileToPlay, m_locationEvent.Beep);
    apply(m_battery.PlayFile, m_battery.FileToPlay, m_battery.Beep);
    apply(m_temperature.PlayFile, m_temperature.FileToPlay, m_temperature.Beep);
}

void SLocalMonitorSettings::SetAudioPlayerSource(bool bEnable, int32_t iDeviceID, int32_t iChannel)
{
    m_audioPlayerSource = {bEnable, iDeviceID, iChannel};
}

void SLocalMonitorSettings::SetAudioRecorderSource(bool bEnable, int32_t iDeviceID, int32_t iChannel)
{
    m_audioRecorderSource = {bEnable, iDeviceID, iChannel};
}

// The ids are handed out even when the source is disabled. The return value tells whether it is
// enabled, so check that before using them.
bool SLocalMonitorSettings::GetAudioPlayerSource(int32_t& iDeviceID, int32_t& iChannel) const
{
    iDeviceID = m_audioPlayerSource.DeviceID;
    iChannel = m_audioPlayerSource.Index;
    return m_audioPlayerSource.Enable;
}

bool SLocalMonitorSettings::GetAudioRecorderSource(int32_t& iDeviceID, int32_t& iChannel) const
{
    iDeviceID = m_audioRecorderSource.DeviceID;
    iChannel = m_audioRecorderSource.Index;
    return m_audioRecorderSource.Enable;
}

void SLocalMonitorSettings::GetLastLocation(double& dLatitude, double& dLongitude) const
{
    dLatitude = m_dLastLatitude;
    dLongitude = m_dLastLongitude;
}

// Keeps the position twice: as the latest of any device, which GetLastLocation returns, and under
// the device's own id. If device 4 reports and then device 7, the common position is that of 7
// while both have their own entry.
void SLocalMonitorSettings::SetLastLocation(int32_t iDeviceID, double dLatitude, double dLongitude)
{
    m_dLastLatitude = dLatitude;
    m_dLastLongitude = dLongitude;
    m_lastLocations[iDeviceID] = {dLatitude, dLongitude};
}

// Keeps the list free of repeats, in the order in which devices were first added.
// RemoveRememberedDevice relies on this when it erases only the first match.
void SLocalMonitorSettings::AddRememberedDevice(int32_t iDeviceID)
{
    if (!IsRememberedDevice(iDeviceID))
        m_rememberedDevices.push_back(iDeviceID);
}

void SLocalMonitorSettings::RemoveRememberedDevice(int32_t iDeviceID)
{
    const auto it = std::find(m_rememberedDevices.begin(), m_rememberedDevices.end(), iDeviceID);
    if (it != m_rememberedDevices.end())
        m_rememberedDevices.erase(it);
}

bool SLocalMonitorSettings::IsRememberedDevice(int32_t iDeviceID) const
{
    return std::find(m_rememberedDevices.begin(), m_rememberedDevices.end(), iDeviceID) != m_rememberedDevices.end();
}

// Returns -1 for an index outside the list. Removing a device moves the later ones down: in 4, 7,
// 9, index 1 gives 7, and after 7 is removed it gives 9. A loop that removes by index has to allow
// for that.
int32_t SLocalMonitorSettings::GetRememberedDevice(int32_t iIndex) const
{
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_rememberedDevices.size())
        return -1;
    return m_rememberedDevices[static_cast<size_t>(iIndex)];
}

// On a bad index only iType is set, to undefined; iDeviceID and iChannel keep what the caller put
// there.
bool SLocalMonitorSettings::GetViewerEntry(int32_t iIndex, int32_t& iType, int32_t& iDeviceID,
                                           int32_t& iChannel) const
{
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_viewers.size()) {
        iType = ViewerTypeUndefined;
        return false;
    }
    const SViewerEntry& entry = m_viewers[static_cast<size_t>(iIndex)];
    iType = entry.ViewerType;
    iDeviceID = entry.DeviceID;
    iChannel = entry.Index;
    return true;
}

// Replaces an existing entry and never lengthens the list, so an index equal to the number of
// viewers is ignored like a negative one.
void SLocalMonitorSettings::SetViewerEntry(int32_t iIndex, int32_t iType, int32_t iDeviceID, int32_t iChannel)
{
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_viewers.size())
        return;
    m_viewers[static_cast<size_t>(iIndex)] = {iType, iDeviceID, iChannel};
}

// The first port matching both device and index is copied out, so later changes to the copy do not
// reach the stored list. When none matches, settings is left untouched.
bool SLocalMonitorSettings::FindSerialPort(int32_t iDeviceID, int32_t iIndex,
                                           SSerialPortTunnelSettings& settings) const
{
    for (const SSerialPortTunnelSettings& port : m_serialPorts) {
        if (port.DeviceID == iDeviceID && port.Index == iIndex) {
            settings = port;
            return true;
        }
    }
    return false;
}

// Takes the parent and appends a new settings element to it, without looking for an earlier one
// there. The result tells only whether that element could be made.
bool SLocalMonitorSettings::Save(CXMLElement& parent)
{
    if (!parent.IsValid())
        return false;
    CXMLElement element = parent.AppendChild(L"cvn:LocalMonitorSettings", GetSystemXMLNamespaceURI());
    Sync(element, true);
    return element.IsValid();
}

// Takes the settings element itself, not the parent that Save is given. True means that there was
// an element to read, not that every setting was found in it.
bool SLocalMonitorSettings::Load(CXMLElement& element)
{
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

// Saving and loading share this sequence, so an entry added here with bWrite passed on works in
// both directions. Only the last locations and the remembered devices need separate branches.
void SLocalMonitorSettings::Sync(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();

    SerializeStringChild(element, L"cvn:InterfaceLanguageID", wszURI, bWrite, InterfaceLanguageID);
    SerializeStringChild(element, L"cvn:UserName", wszURI, bWrite, UserName);
    CXMLElement audioOut = SyncGroupElement(element, L"cvn:AudioOut", wszURI, bWrite);
    SerializeBoolChild(audioOut, L"cvn:Enable", wszURI, bWrite, AudioOutEnable);
    SerializeStringChild(audioOut, L"cvn:Name", wszURI, bWrite, AudioOutName);
    CXMLElement audioIn = SyncGroupElement(element, L"cvn:AudioIn", wszURI, bWrite);
    SerializeBoolChild(audioIn, L"cvn:Enable", wszURI, bWrite, AudioInEnable);
    SerializeStringChild(audioIn, L"cvn:Name", wszURI, bWrite, AudioInName);
    SerializeBoolAttribute(audioIn, L"cvn:AutomaticReopen", wszURI, bWrite, AutomaticReopen);
    CXMLElement voice = SyncGroupElement(element, L"cvn:VoiceDetection", wszURI, bWrite);
    SerializeBoolChild(voice, L"cvn:Enable", wszURI, bWrite, VoiceDetectionEnable);
    SerializeIntChild(voice, L"cvn:NoiseLevel", wszURI, bWrite, NoiseLevel);
    // The audio sources are nested inside the AudioOut and AudioIn elements, so they are skipped
    // when their enclosing element is not there.
    if (audioOut.IsValid())
        SyncAudioSource(audioOut, L"cvn:AudioPlayerSource", wszURI, bWrite, m_audioPlayerSource);
    if (audioIn.IsValid())
        SyncAudioSource(audioIn, L"cvn:AudioRecorderSource", wszURI, bWrite, m_audioRecorderSource);

    CXMLElement viewers = SyncGroupElement(element, L"cvn:RealTimeViewers", wszURI, bWrite);
    SerializeIntAttribute(viewers, L"cvn:SingleVideoPlayerIndex", wszURI, bWrite, SingleVideoPlayerIndex);
    SerializeIntAttribute(viewers, L"cvn:MultiplayerVideoSize", wszURI, bWrite, MultiplayerVideoSize);
    SerializeStringAttribute(viewers, L"cvn:VideoPlayerLibraryName", wszURI, bWrite, VideoPlayerLibraryName);
    SerializeStringAttribute(viewers, L"cvn:LocationViewersLibraryName", wszURI, bWrite, LocationViewersLibraryName);
    SerializeStringAttribute(viewers, L"cvn:MapName", wszURI, bWrite, MapName);
    // The viewer entries are children of the same element that carries the common viewer
    // attributes.
    SerializeItemList(viewers, L"cvn:RealTimeViewer", wszURI, bWrite, m_viewers, &SyncViewerEntry);

    CXMLElement last = SyncGroupElement(element, L"cvn:LastLocation", wszURI, bWrite);
    SerializeDoubleAttribute(last, L"cvn:Latitude", wszURI, bWrite, m_dLastLatitude);
    SerializeDoubleAttribute(last, L"cvn:Longitude", wszURI, bWrite, m_dLastLongitude);

    CXMLElement lastLocations = SyncGroupElement(element, L"cvn:LastLocations", wszURI, bWrite);
    if (bWrite) {
        // Old entries go first, so that writing does not leave entries beside the new ones for
        // devices that are no longer in the map.
        lastLocations.RemoveChildrenByName(L"cvn:Entry");
        for (auto& [iDeviceID, location] : m_lastLocations) {
            CXMLElement entry = lastLocations.AppendChild(L"cvn:Entry", wszURI);
            // The map's key is const, while the serializer takes a reference it could also read
            // into, so it gets a copy.
            int32_t iID = iDeviceID;
            SerializeIntAttribute(entry, L"cvn:DeviceID", wszURI, true, iID);
            SerializeDoubleAttribute(entry, L"cvn:Latitude", wszURI, true, location.first);
            SerializeDoubleAttribute(entry, L"cvn:Longitude", wszURI, true, location.second);
        }
    } else {
        // Loading replaces the map instead of merging into it, so positions set before the load
        // are lost.
        m_lastLocations.clear();
        std::wstring name;
        for (CXMLElement entry = lastLocations.GetFirstChild(); entry.IsValid(); entry = entry.GetNextSibling()) {
            int32_t iID = 0;
            double dLatitude = 0;
            double dLongitude = 0;
            // An entry counts only with its id and both coordinates; one that lacks a longitude is
            // dropped whole, not stored with 0.
            if (entry.GetName(name) && name == L"cvn:Entry" && entry.GetAttributeInt(L"cvn:DeviceID", iID) &&
                entry.GetAttributeDouble(L"cvn:Latitude", dLatitude) &&
                entry.GetAttributeDouble(L"cvn:Longitude", dLongitude))
                m_lastLocations.emplace(iID, std::make_pair(dLatitude, dLongitude));  // the first one stays
        }
    }

    SyncActionsGroup(element, L"cvn:MotionDetection", wszURI, bWrite, m_motionDetection);
    SyncActionsGroup(element, L"cvn:Alarm", wszURI, bWrite, m_alarm);
    SyncActionsGroup(element, L"cvn:LocationEvent", wszURI, bWrite, m_locationEvent);

    CXMLElement devices = SyncGroupElement(element, L"cvn:Devices", wszURI, bWrite);
    if (bWrite) {
        // As with the locations, the list is rebuilt from scratch, so removed devices disappear
        // from the element too.
        devices.RemoveChildrenByName(L"cvn:Device");
        for (int32_t iDeviceID : m_rememberedDevices) {
            CXMLElement device = devices.AppendChild(L"cvn:Device", wszURI);
            SerializeIntAttribute(device, L"cvn:DeviceID", wszURI, true, iDeviceID);
        }
    } else {
        m_rememberedDevices.clear();
        std::wstring name;
        // Entries pass through AddRememberedDevice, so a file listing 4, 7, 4 loads as 4, 7.
        for (CXMLElement device = devices.GetFirstChild(); device.IsValid(); device = device.GetNextSibling()) {
            int32_t iDeviceID = 0;
            // An entry without an id remembers nothing.
            if (device.GetName(name) && name == L"cvn:Device" && device.GetAttributeInt(L"cvn:DeviceID", iDeviceID))
                AddRememberedDevice(iDeviceID);
        }
    }

    CXMLElement playback = SyncGroupElement(element, L"cvn:Playback", wszURI, bWrite);
    SerializeIntAttribute(playback, L"cvn:MinimalPlottingDistance", wszURI, bWrite, MinimalPlottingDistance);
    SerializeBoolAttribute(playback, L"cvn:SendLocations", wszURI, bWrite, SendLocations);
    SerializeBoolAttribute(playback, L"cvn:TrackLocationsLive", wszURI, bWrite, TrackLocationsLive);
    SerializeBoolAttribute(playback, L"cvn:DisplayZones", wszURI, bWrite, DisplayZones);

    CXMLElement video = SyncGroupElement(element, L"cvn:VideoSettings", wszURI, bWrite);
    if (video.IsValid()) {
        // Uses the same CloseChannel form as the channel and alarm actions, but keeps its own flag
        // and time in the video settings.
        SyncCloseChannel(video, wszURI, bWrite, m_videoSettings.CloseChannel, m_videoSettings.Time);
        SerializeBoolAttribute(video, L"cvn:OriginalAspectRatio", wszURI, bWrite, m_videoSettings.OriginalAspectRatio);
    }
    CXMLElement display = SyncGroupElement(element, L"cvn:DisplaySettings", wszURI, bWrite);
    SerializeBoolAttribute(display, L"cvn:DisplayEventsLog", wszURI, bWrite, m_displaySettings.DisplayEventsLog);
    SerializeBoolAttribute(display, L"cvn:DisplaySnapshots", wszURI, bWrite, m_displaySettings.DisplaySnapshots);
    SerializeBoolAttribute(display, L"cvn:DisplayRecordingsListWindow", wszURI, bWrite,
                           m_displaySettings.DisplayRecordingsListWindow);

    SyncActionsGroup(element, L"cvn:Battery", wszURI, bWrite, m_battery);
    SyncActionsGroup(element, L"cvn:Temperature", wszURI, bWrite, m_temperature);
    SyncActionsGroup(element, L"cvn:DeviceConnection", wszURI, bWrite, m_deviceConnection);
    SyncActionsGroup(element, L"cvn:DeviceDisconnection", wszURI, bWrite, m_deviceDisconnection);
    SyncActionsGroup(element, L"cvn:DeviceOversleep", wszURI, bWrite, m_deviceOversleep);

    CXMLElement options = SyncGroupElement(element, L"cvn:DisplayOptions", wszURI, bWrite);
    SerializeBoolAttribute(options, L"cvn:VideoLatency", wszURI, bWrite, VideoLatency);
    CXMLElement exportElement = SyncGroupElement(element, L"cvn:Export", wszURI, bWrite);
    SerializeStringAttribute(exportElement, L"cvn:Folder", wszURI, bWrite, ExportFolder);

    CXMLElement serialPorts = SyncGroupElement(element, L"cvn:SerialPorts", wszURI, bWrite);
    // A serial port syncs itself through a member function; the lambda only fits that to the
    // callback form that the list helper calls.
    SerializeItemList(serialPorts, L"cvn:SerialPort", wszURI, bWrite, m_serialPorts,
                      [](CXMLElement& item, bool bItemWrite, SSerialPortTunnelSettings& port) {
                          port.SyncXML(item, bItemWrite);
                      });
    CXMLElement rules = SyncGroupElement(element, L"cvn:ForwardingRules", wszURI, bWrite);
    SerializeItemList(rules, L"cvn:ForwardingRule", wszURI, bWrite, m_forwardingRules, &SyncForwardingRule);
}

// Files are queued at the back and taken from the front, so they come out in the order pushed.
// Repeats are kept: the same file pushed twice comes out twice.
void SoundFileQueue::Push(const std::wstring& fileName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_files.push_back(fileName);
}

// Waits only for the lock, not for a file: on an empty queue it returns false at once and leaves
// fileName unchanged.
bool SoundFileQueue::Pop(std::wstring& fileName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_files.empty())
        return false;
    // The name is moved out before its slot is removed, and the lock is held over both steps, so
    // two callers cannot take the same file.
    fileName = std::move(m_files.front());
    m_files.pop_front();
    return true;
}
