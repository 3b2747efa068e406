// What starts and ends recordings besides the relay core's commands:
// device statuses and events, motion, input-port and geofence alarms,
// resumed recordings, disconnections and configuration changes.
#include <set>

#include "core/MutualExclusionLock.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecordersCollection.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "streams/HasCaptureDeviceInformation.h"

// Looks for recorders of this device that were offline, collects their enabled channels, and asks
// the device to stream them again. It then re-evaluates motion and input alarms from the same
// status. This is how a manual recording kept through a disconnection, or resumed for an
// unreachable device, gets its packets again.
void CMediaRecordersCollection::ProcessDeviceStatus(int32_t iDeviceID)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    CCaptureDeviceStatus status;
    if (!relay || !relay->GetDeviceStatus(iDeviceID, status))
        return;
    // Sets, because several recorders can share a channel, for example the same audio with two
    // video channels. Each channel then goes into the start command once. They are filled under
    // the mutex and sent after it is released, since the relay core is not called with it held.
    std::set<int32_t> video;
    std::set<int32_t> audio;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        for (const auto& [iId, pRecorder] : m_recorders) {
            if (pRecorder->GetDeviceID() != iDeviceID)
                continue;
            // Must be tested before SetOnline below. Only the change from offline to online
            // requests streams, so a recorder that is already online causes no further start
            // commands on later status updates.
            if (!pRecorder->IsOnline()) {
                const int32_t iAudio = pRecorder->GetAudioChannel();
                const int32_t iVideo = pRecorder->GetVideoChannel();
                if (iAudio >= 0 && status.IsAudioChannelEnabled(iAudio))
                    audio.insert(iAudio);
                if (iVideo >= 0 && status.IsVideoChannelEnabled(iVideo))
                    video.insert(iVideo);
            }
            pRecorder->SetOnline();
            pRecorder->HandleDeviceStatusUpdate(status);
        }
    }
    if (!video.empty())
        SendMultipleChannelsCommand(iDeviceID, MediaTypeVideo, std::vector<int32_t>(video.begin(), video.end()));
    if (!audio.empty())
        SendMultipleChannelsCommand(iDeviceID, MediaTypeAudio, std::vector<int32_t>(audio.begin(), audio.end()));
    const SMediaRecorderSettings settings = m_configuration.GetSettings();
    if (settings.RecordIfMotionDetected)
        CheckMotion(status);
    if (settings.RecordVideoOnAlarm || settings.RecordAudioOnAlarm) {
        // Port -1 stands for the default channels, which can be in alarm without any particular
        // port. The loop then covers the channels linked to each port in the status.
        CheckInputAlarm(iDeviceID, -1);
        for (int32_t i = 0; i < static_cast<int32_t>(status.InputPorts.size()); ++i)
            CheckInputAlarm(iDeviceID, i);
    }
}

// Translates one device event into starting or ending recordings; events of devices that are not
// recorded are dropped. Endings go through ScheduleStop with a reason mask, so a recorder that has
// another reason outlives the end of this one.
void CMediaRecordersCollection::ProcessDeviceEvent(const SCaptureDeviceEvent& event)
{
    const int32_t iDevice = event.m_iDeviceID;
    if (!IsRecordedDevice(iDevice))
        return;
    const bool bZero = event.m_llValue == 0;
    const bool bMotion = m_configuration.GetSettings().RecordIfMotionDetected;
    switch (event.m_eType) {
    case CaptureDeviceEventAudioChannelEnabled: {
        // Only a channel being disabled (value 0) matters here; enabling one starts nothing. The
        // stop carries all reasons, manual included, because the channel no longer delivers
        // anything.
        if (!bZero)
            break;
        // Several recorders can hold the same audio channel, so all of the device's recorders are
        // examined. The snapshot's references keep them alive while stops are scheduled without
        // the mutex.
        CSnapshot snapshot;
        SnapshotDevice(iDevice, snapshot);
        for (CMediaRecorder* pRecorder : snapshot.Recorders())
            if (pRecorder->GetAudioChannel() == event.m_iIndex)
                ScheduleStop(pRecorder, RecordingReasonsAll);
        break;
    }
    case CaptureDeviceEventInputPortValueSet:
        // The event's value is not used: CheckInputAlarm reads the current status and judges the
        // port's channels against every configured port.
        CheckInputAlarm(iDevice, event.m_iIndex);
        break;
    case CaptureDeviceEventVideoChannelEnabled: {
        if (!bZero)
            break;
        CStickyPtr<CMediaRecorder> recorder;
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            recorder.Assign(FindVideoLocked(iDevice, event.m_iIndex));
        }
        if (recorder)
            ScheduleStop(recorder.Get(), RecordingReasonsAll);
        break;
    }
    case CaptureDeviceEventVisualMotionDetected:
        if (!bMotion)
            break;
        if (bZero)
            StopMotionRecording(iDevice, event.m_iIndex);
        else
            StartMotionRecording(iDevice, event.m_iIndex);
        break;
    // Turning detection off ends motion recording, as no further event may report the end of the
    // motion. Turning it on starts nothing until motion is reported.
    case CaptureDeviceEventVisualMotionDetectionEnabled:
        if (bMotion && bZero)
            StopMotionRecording(iDevice, event.m_iIndex);
        break;
    // Entry and exit are handled alike: whether there is an alarm is read from the fences' current
    // state, not from the direction of the crossing.
    case CaptureDeviceEventZoneEntry:
    case CaptureDeviceEventZoneExit: {
        CStickyPtr<IRelayRecordingServices> relay = Relay();
        CGeoFencesList fences;
        if (relay && relay->GetDeviceGeoFences(iDevice, fences))
            CheckGeofenceAlarm(iDevice, fences, true);
        break;
    }
    default:
        break;
    }
}

// Brings motion recording in line with a full status, channel by channel, so a change whose event
// was missed is still applied. A channel with detection disabled counts as having no motion, and
// the stop does nothing where no recorder has the motion reason.
void CMediaRecordersCollection::CheckMotion(const CCaptureDeviceStatus& status)
{
    const int32_t iDevice = status.DeviceID;
    if (!IsRecordedDevice(iDevice))
        return;
    for (int32_t i = 0; i < static_cast<int32_t>(status.VideoChannels.size()); ++i) {
        if (status.IsMotionDetectionEnabled(i) && status.IsMotionDetected(i))
            StartMotionRecording(iDevice, i);
        else
            StopMotionRecording(iDevice, i);
    }
}

// Gives the motion reason to whichever recorder already has this video channel, with or without
// audio, so motion does not open a second recording of the same video. If there is none, it starts
// one.
void CMediaRecordersCollection::StartMotionRecording(int32_t iDeviceID, int32_t iVideo)
{
    CStickyPtr<CMediaRecorder> recorder;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        recorder.Assign(FindVideoLocked(iDeviceID, iVideo));
        if (recorder)
            recorder->AddReasons(RecordingReasonMotion);
    }
    if (recorder) {
        // A stop scheduled when earlier motion ended may still be pending. Without cancelling it,
        // it would take away the motion reason while motion continues.
        CancelStop(recorder.Get(), RecordingReasonMotion);
        return;
    }
    SCaptureDeviceCommand command;
    command.m_iDeviceID = iDeviceID;
    command.m_iVideoChannel = iVideo;
    // -1 means no audio: a recording started by motion alone holds only video.
    command.m_iAudioChannel = -1;
    SetRecording(command, RecordingReasonMotion);
}

// Schedules removal of the motion reason only. A recorder with manual and motion (1 + 2 = 3) is
// left with 1 and goes on recording.
void CMediaRecordersCollection::StopMotionRecording(int32_t iDeviceID, int32_t iVideo)
{
    CStickyPtr<CMediaRecorder> recorder;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        recorder.Assign(FindVideoLocked(iDeviceID, iVideo));
    }
    if (recorder && (recorder->GetReasons() & RecordingReasonMotion) != 0)
        ScheduleStop(recorder.Get(), RecordingReasonMotion);
}

// Common end of the input-port and geofence checks. The recorder is matched on both channels, so a
// caller must derive the same video and audio pair when the alarm ends as when it began, otherwise
// the recorder is not found and its reason stays. Calling it again with an unchanged state is
// harmless: the reason bit is already set, or the recorder lacks it.
void CMediaRecordersCollection::ApplyAlarm(int32_t iDeviceID, int32_t iVideo, int32_t iAudio, uint32_t dwReason,
                                           bool bInAlarm)
{
    CStickyPtr<CMediaRecorder> recorder;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        recorder.Assign(FindExactLocked(iDeviceID, iVideo, iAudio));
        // Added in the same hold of the mutex as the lookup, so the recorder found is still in the
        // map when it gets the reason.
        if (recorder && bInAlarm)
            recorder->AddReasons(dwReason);
    }
    if (bInAlarm) {
        if (recorder) {
            CancelStop(recorder.Get(), dwReason);
            return;
        }
        SCaptureDeviceCommand command;
        command.m_iDeviceID = iDeviceID;
        command.m_iVideoChannel = iVideo;
        command.m_iAudioChannel = iAudio;
        SetRecording(command, dwReason);
    } else if (recorder && (recorder->GetReasons() & dwReason) != 0) {
        ScheduleStop(recorder.Get(), dwReason);
    }
}

// Works out which channels a port concerns, then for each one whether it is in alarm now, and
// passes both to ApplyAlarm. A negative port means the default channels. Configuration and status
// are both needed; if either is unavailable, recordings stay as they are.
void CMediaRecordersCollection::CheckInputAlarm(int32_t iDeviceID, int32_t iPort)
{
    const SMediaRecorderSettings settings = m_configuration.GetSettings();
    if (!settings.RecordVideoOnAlarm && !settings.RecordAudioOnAlarm)
        return;
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return;
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    if (!relay->GetDeviceConfiguration(iDeviceID, configuration) || !relay->GetDeviceStatus(iDeviceID, status))
        return;
    CCaptureDeviceStatusExtension extension;
    const bool bExtension = relay->GetDeviceStatusExtension(iDeviceID, extension);

    std::set<int32_t> video;
    std::set<int32_t> audio;
    if (iPort < 0) {
        if (settings.RecordVideoOnAlarm && status.DefaultChannel >= 0)
            video.insert(status.DefaultChannel);
        if (settings.RecordAudioOnAlarm && status.AudioDefaultChannel >= 0)
            audio.insert(status.AudioDefaultChannel);
        // The default channels' alarm depends partly on the changed dynamic ports counted in the
        // extension. Without it the state cannot be fully judged, so nothing is started or
        // stopped.
        if (!bExtension)
            return;
    } else {
        int32_t iDefault = -1;
        // A port without a known, non-negative default value has no resting state to compare with,
        // so it neither starts nor ends a recording.
        if (!configuration.GetInputPortDefaultValue(iPort, iDefault) || iDefault < 0)
            return;
        if (settings.RecordVideoOnAlarm)
            configuration.GetInputPortVideoChannels(iPort, video);
        if (settings.RecordAudioOnAlarm)
            configuration.GetInputPortAudioChannels(iPort, audio);
    }
    // A wake-up or a changed dynamic port is not tied to a configured channel list; it puts the
    // default video and audio channels in alarm.
    const bool bWakeup =
        status.PortWakeup || (bExtension && extension.CountChangedDynamicInputPorts() > 0);
    // Some configured port away from its default value lists the channel.
    auto inAlarm = [&](int32_t iChannel, bool bVideo) {
        const int32_t iDefaultChannel = bVideo ? status.DefaultChannel : status.AudioDefaultChannel;
        if (iChannel == iDefaultChannel && bWakeup)
            return true;
        // All ports are examined, not just the one that changed, because several can list the same
        // channel. If ports 0 and 1 both list channel 2 and port 0 returns to its default while
        // port 1 is still away from it, channel 2 stays in alarm.
        for (int32_t i = 0; i < static_cast<int32_t>(configuration.InputPorts.size()); ++i) {
            int32_t iValue = -1;
            std::wstring name;
            if (!status.GetInputPort(i, iValue, name))
                iValue = -1;
            int32_t iDefault = -1;
            if (!configuration.GetInputPortDefaultValue(i, iDefault))
                iDefault = -1;
            // With defaults of 0, a port reading 1 goes on to the channel test and one reading 0
            // is skipped. If neither value nor default can be read, both are -1 and the port is
            // skipped too.
            if (iValue == iDefault)
                continue;
            std::set<int32_t> channels;
            if (bVideo)
                configuration.GetInputPortVideoChannels(i, channels);
            else
                configuration.GetInputPortAudioChannels(i, channels);
            if (channels.count(iChannel) != 0)
                return true;
        }
        return false;
    };
    // A video channel is recorded with the audio channel the status pairs with it; the audio set
    // below yields audio-only recorders. A channel in both roles can therefore be in two
    // recorders.
    for (const int32_t w : video)
        ApplyAlarm(iDeviceID, w, status.GetVideoChannelAudioChannel(w), RecordingReasonInputAlarm, inAlarm(w, true));
    for (const int32_t w : audio)
        ApplyAlarm(iDeviceID, -1, w, RecordingReasonInputAlarm, inAlarm(w, false));
}

// Starts or ends the geofence recording of the device's default channels according to whether a
// fence is in alarm. Unlike an input alarm, video and audio share one recorder when both are
// enabled.
void CMediaRecordersCollection::CheckGeofenceAlarm(int32_t iDeviceID, const CGeoFencesList& fences,
                                                   bool bLocationRequired)
{
    const SMediaRecorderSettings settings = m_configuration.GetSettings();
    if (!settings.RecordVideoOnAlarm && !settings.RecordAudioOnAlarm)
        return;
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return;
    SDeviceLocation location;
    // Only the existence of a location is checked; its content is not used. Callers that have just
    // received a location pass false.
    if (bLocationRequired && !relay->GetDeviceLocation(iDeviceID, location))
        return;
    const bool bInAlarm = fences.IsAlarmActive();
    CCaptureDeviceStatus status;
    if (!relay->GetDeviceStatus(iDeviceID, status))
        return;
    const int32_t iVideo = settings.RecordVideoOnAlarm ? status.DefaultChannel : -1;
    int32_t iAudio = settings.RecordAudioOnAlarm ? status.AudioDefaultChannel : -1;
    if (iVideo < 0 && iAudio < 0)
        return;
    // With only video enabled, the audio paired with the channel is recorded along with it. iVideo
    // is valid here: iAudio is still -1, and the test above has returned if both were negative.
    if (settings.RecordVideoOnAlarm && !settings.RecordAudioOnAlarm)
        iAudio = status.GetVideoChannelAudioChannel(iVideo);
    ApplyAlarm(iDeviceID, iVideo, iAudio, RecordingReasonGeofenceAlarm, bInAlarm);
}

// Only a device's first location is evaluated here, which catches a device that appears while
// already in alarm. Later changes arrive as zone entry and exit events.
void CMediaRecordersCollection::HandleDeviceLocation(const SDeviceLocation& location)
{
    if ((location.Flags & SDeviceLocation::FirstLocation) == 0)
        return;
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    CGeoFencesList fences;
    if (relay && relay->GetDeviceGeoFences(location.DeviceID, fences))
        CheckGeofenceAlarm(location.DeviceID, fences, false);
}

void CMediaRecordersCollection::LogResumeEntry(const wchar_t* wszText, const SRecordingDescriptor& entry)
{
    IXMLLogger* pLogger = Logger();
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddIntParameter(L"DeviceID", entry.DeviceID);
    message.AddIntParameter(L"RecordingID", entry.Identifier);
    message.AddIntParameter(L"VideoChannel", entry.VideoChannel);
    message.AddIntParameter(L"AudioChannel", entry.AudioChannel);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

// For each manual entry, adds the manual reason to recorders that already cover its channels and
// creates one recorder for what is left. Recorders are made under the mutex and stream commands
// sent after it. The result counts new recorders, including those waiting for an unreachable
// device, but not existing ones that only gained the reason.
int CMediaRecordersCollection::StartRecordingFromStatus(const CRecordingsList& recordings)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    int iStarted = 0;
    for (const SRecordingDescriptor& entry : recordings.GetEntries()) {
        if (!relay)
            break;
        if (!entry.Manual) {
            LogResumeEntry(L"Recording is not manual", entry);
            continue;
        }
        const int32_t iDevice = entry.DeviceID;
        const bool bLocal = relay->IsLocalDevice(iDevice);
        // Checked for each entry, since a list can name several devices; an entry that is refused
        // does not stop the rest.
        if (!m_bRecordRemoteDevices.load() && !bLocal) {
            LogResumeEntry(L"Recording is not from a local device and not recording from remote devices", entry);
            continue;
        }
        const bool bKnown = relay->IsKnownDevice(iDevice);
        const int32_t iVideo = entry.VideoChannel;
        const int32_t iAudio = entry.AudioChannel;
        bool bNeedVideo = false;
        bool bNeedAudio = false;
        bool bCreated = false;
        bool bFailed = false;
        {
            // The lookups and the creation in one hold of the mutex.
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            if (iVideo >= 0) {
                CMediaRecorder* pFound = FindVideoLocked(iDevice, iVideo);
                if (pFound != nullptr)
                    pFound->AddReasons(RecordingReasonManual);
                bNeedVideo = pFound == nullptr;
            }
            if (iAudio >= 0) {
                // If the video needs a new recorder, the audio joins it. Otherwise the audio needs
                // an audio-only recorder: for an entry with video 2 and audio 1 where video 2 is
                // already recorded, one is created with channels -1 and 1, unless it exists.
                if (bNeedVideo) {
                    bNeedAudio = true;
                } else {
                    CMediaRecorder* pFound = FindExactLocked(iDevice, -1, iAudio);
                    if (pFound != nullptr)
                        pFound->AddReasons(RecordingReasonManual);
                    bNeedAudio = pFound == nullptr;
                }
            }
            if (bNeedVideo || bNeedAudio) {
                CMediaRecorder* pRecorder = CreateRecorderLocked(relay.Get(), iDevice, bNeedVideo ? iVideo : -1,
                                                                 bNeedAudio ? iAudio : -1, bLocal);
                if (pRecorder == nullptr) {
                    bFailed = true;
                } else {
                    bCreated = true;
                    pRecorder->AddReasons(RecordingReasonManual);
                    // Marked online because the start commands are sent below; the next device
                    // status then does not request the same streams again. For an unknown device
                    // it stays offline, which makes ProcessDeviceStatus request them later.
                    if (bKnown)
                        pRecorder->SetOnline();
                }
            }
        }
        if (!bNeedVideo && !bNeedAudio && iVideo < 0 && iAudio < 0) {
            LogResumeEntry(L"Recording has no video and no audio channel", entry);
            continue;
        }
        // Nothing new to stream: existing recorders took the manual reason, or creation failed.
        if (bFailed || !bCreated)
            continue;
        ++iStarted;
        // The recorder stays in the map and has been counted; only the stream commands are left
        // out until the device reports a status.
        if (!bKnown) {
            LogResumeEntry(L"Recording will not start as the device is not reachable", entry);
            continue;
        }
        if (bNeedVideo)
            SendStreamCommand(iDevice, CaptureDeviceCommandStartStreaming, MediaTypeVideo, iVideo);
        if (bNeedAudio)
            SendStreamCommand(iDevice, CaptureDeviceCommandStartStreaming, MediaTypeAudio, iAudio);
    }
    IXMLLogger* pLogger = Logger();
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Recordings Resumed");
        message.AddIntParameter(L"Started", iStarted);
        message.Log(pLogger, LOG_LEVEL_WARNING);
    }
    return iStarted;
}

// Resumes what the device's own status lists as recording. Status is published only if at least
// one recorder was created.
void CMediaRecordersCollection::AddLocalDevice(IHasCaptureDeviceInformation* pDevice)
{
    if (pDevice == nullptr)
        return;
    CCaptureDeviceStatus* pStatus = pDevice->GetStatus();
    if (pStatus == nullptr)
        return;
    const CRecordingsList recordings = pStatus->Recordings;
    if (StartRecordingFromStatus(recordings) > 0)
        PublishStatusChange(false);
}

// Marks the device's recorders offline and drops those without the manual reason. Manual ones stay
// in the map, so that ProcessDeviceStatus can restart their streams when the device returns.
void CMediaRecordersCollection::ProcessDisconnection(int32_t iDeviceID)
{
    CSnapshot snapshot;
    SnapshotDevice(iDeviceID, snapshot);
    bool bErased = false;
    for (CMediaRecorder* pRecorder : snapshot.Recorders()) {
        pRecorder->SetOffline();
        if ((pRecorder->GetReasons() & RecordingReasonManual) != 0)
            continue;
        CMediaRecorder* pErased = nullptr;
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            const auto it = m_recorders.find(pRecorder->GetRecordingIdentifier());
            // The snapshot was taken in an earlier hold of the mutex, so the recorder may have
            // been removed since. Only the thread that erases the entry may release the map's
            // reference; this test prevents a second release.
            if (it != m_recorders.end() && it->second == pRecorder) {
                pErased = it->second;
                m_recorders.erase(it);
            }
        }
        if (pErased != nullptr) {
            // Gives up the map's reference with the mutex released. The snapshot still holds its
            // own, so pRecorder stays valid until the method ends.
            pErased->Release();
            bErased = true;
        }
    }
    if (bErased)
        PublishStatusChange(false);
}

// Applies changed settings to running recorders, then to old files and the buffer. Reasons the
// settings no longer allow are removed at once instead of through a scheduled stop, and manual
// recording is not affected. The stops do not notify one by one; a single status change follows at
// the end.
void CMediaRecordersCollection::HandleConfigurationChange()
{
    CSnapshot snapshot;
    SnapshotAll(snapshot);
    bool bStopped = false;
    for (CMediaRecorder* pRecorder : snapshot.Recorders()) {
        pRecorder->HandleConfigurationChange();
        const SMediaRecorderSettings settings = m_configuration.GetSettings();
        const uint32_t dwReasons = pRecorder->GetReasons();
        const int32_t iId = pRecorder->GetRecordingIdentifier();
        if ((dwReasons & RecordingReasonMotion) != 0 && !settings.RecordIfMotionDetected) {
            bStopped = true;
            // True means the recorder went with its last reason, so there is nothing more to
            // check. Otherwise the alarm test below reads the reasons afresh.
            if (StopRecording(iId, false, RecordingReasonMotion))
                continue;
        }
        const int32_t iVideo = pRecorder->GetVideoChannel();
        const int32_t iAudio = pRecorder->GetAudioChannel();
        // A recorder with video follows the video setting even if it also has audio; only an
        // audio-only recorder follows the audio setting. With audio alarms off and video alarms
        // on, a recorder of video 0 and audio 0 keeps its alarm reasons, while one of audio 0
        // alone loses them.
        if ((pRecorder->GetReasons() & (RecordingReasonInputAlarm | RecordingReasonGeofenceAlarm)) != 0 &&
            ((!settings.RecordAudioOnAlarm && iAudio >= 0 && iVideo < 0) ||
             (!settings.RecordVideoOnAlarm && iVideo >= 0))) {
            bStopped = true;
            StopRecording(iId, false, RecordingReasonInputAlarm | RecordingReasonGeofenceAlarm);
        }
    }
    const SMediaRecorderSettings settings = m_configuration.GetSettings();
    if (settings.DeleteOldFiles)
        m_remover.RemoveOldFiles();
    SetBufferSize(settings.BufferSize);
    if (bStopped)
        PublishStatusChange(false);
}
