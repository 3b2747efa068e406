/*
 * Keeps the recorders of device channel pairs in a map by identifier, starts and stops them as
 * recording reasons come and go, and asks the devices to stream or stop streaming. The map owns
 * one reference to each recorder and is guarded by m_mutex; slow work, such as flushing files or
 * asking the relay, runs on a snapshot or after the mutex is released. Status, event and
 * disconnection callbacks only schedule tasks. A scheduled task holds a reference to the
 * collection, which its run or abort handler gives back. ReleaseAllResources takes this apart in a
 * fixed order.
 */
#include "recording/MediaRecordersCollection.h"

#include <new>
#include <set>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/io/FileWrappers.h"
#include "core/io/SafeStreamBuffer.h"
#include "recording/MediaRecorder.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"

namespace {

constexpr const char* kStatusTaskName = "accept device status in recorders collection";
constexpr const char* kEventTaskName = "handle device event in recorders collection";
constexpr const char* kDisconnectionTaskName = "media recorders device disconnection";
constexpr const char* kStopTaskName = "stop recording";

}  // namespace

// A recorder may have left the map since the snapshot was taken, so this can be its last
// reference. The snapshot should therefore outlive the lock under which it was filled, as it does
// in the methods here.
CMediaRecordersCollection::CSnapshot::~CSnapshot()
{
    for (CMediaRecorder* pRecorder : m_recorders)
        pRecorder->Release();
}

// Call with m_mutex held: until AddRef has run, only the map's reference keeps the recorder alive.
void CMediaRecordersCollection::CSnapshot::Add(CMediaRecorder* pRecorder)
{
    pRecorder->AddRef();
    m_recorders.push_back(pRecorder);
}

// Tasks whose keys are plain numbers share DropTaskReference as abort handler. The event task
// needs its own, because its key is a pointer to a copy that must be deleted.
CMediaRecordersCollection::CMediaRecordersCollection()
    : m_pDiskQuery(&GetDiskFreeSpace),
      m_statusTask(this, &CMediaRecordersCollection::RunStatusTask, &CMediaRecordersCollection::DropTaskReference),
      m_eventTask(this, &CMediaRecordersCollection::RunEventTask, &CMediaRecordersCollection::AbortEventTask),
      m_disconnectionTask(this, &CMediaRecordersCollection::RunDisconnectionTask,
                          &CMediaRecordersCollection::DropTaskReference),
      m_stopTask(this, &CMediaRecordersCollection::RunStopTask, &CMediaRecordersCollection::DropTaskReference),
      m_drainTask(this, &CMediaRecordersCollection::RunDrainTask, &CMediaRecordersCollection::AbortDrainTask)
{
    // The remover works with this object's own settings, and can ask the collection which files
    // are in use.
    m_remover.SetConfiguration(&m_configuration);
    m_remover.SetFilesInUse(this);
}

CMediaRecordersCollection::~CMediaRecordersCollection()
{
    ReleaseAllResources();
}

void CMediaRecordersCollection::SetProtocolManagement(IRelayRecordingServices* pRelay)
{
    CMonitorBehaviorBase::SetProtocolManagement(pRelay);
    // Declared before the guard and so destroyed after it: the old relay's reference is dropped
    // once m_relayMutex is free, and nothing run by that release can meet the held mutex.
    CStickyPtr<IRelayRecordingServices> old;
    std::lock_guard<std::mutex> guard(m_relayMutex);
    old.Assign(m_pRelay.Get());
    m_pRelay.Assign(pRelay);
}

// Returns a counted copy, so a caller can finish its work with this relay even if
// SetProtocolManagement replaces it meanwhile.
CStickyPtr<IRelayRecordingServices> CMediaRecordersCollection::Relay()
{
    std::lock_guard<std::mutex> guard(m_relayMutex);
    return m_pRelay;
}

void CMediaRecordersCollection::SetLogger(IXMLLogger* pLogger)
{
    m_pLogger.store(pLogger);
    m_remover.SetLogger(pLogger);
}

// Null brings back GetDiskFreeSpace for the collection's own query, while the remover is handed
// the argument unchanged.
void CMediaRecordersCollection::SetDiskQuery(COldFilesRemover::DiskQuery pQuery)
{
    m_pDiskQuery.store(pQuery != nullptr ? pQuery : &GetDiskFreeSpace);
    m_remover.SetDiskQuery(pQuery);
}

void CMediaRecordersCollection::SnapshotAll(CSnapshot& snapshot)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iId, pRecorder] : m_recorders)
        snapshot.Add(pRecorder);
}

void CMediaRecordersCollection::SnapshotDevice(int32_t iDeviceID, CSnapshot& snapshot)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iId, pRecorder] : m_recorders)
        if (pRecorder->GetDeviceID() == iDeviceID)
            snapshot.Add(pRecorder);
}

// The caller holds m_mutex, and the pointer carries no reference, so it is good only during that
// hold. Channels must match exactly: a recorder of video 0 without audio (-1) is not found for
// video 0 with audio 0.
CMediaRecorder* CMediaRecordersCollection::FindExactLocked(int32_t iDeviceID, int32_t iVideo, int32_t iAudio) const
{
    for (const auto& [iId, pRecorder] : m_recorders)
        if (pRecorder->GetDeviceID() == iDeviceID && pRecorder->GetVideoChannel() == iVideo &&
            pRecorder->GetAudioChannel() == iAudio)
            return pRecorder;
    return nullptr;
}

// Ignores the audio channel. If several recorders share the video channel, the one with the lowest
// identifier is returned, as the map is ordered by it.
CMediaRecorder* CMediaRecordersCollection::FindVideoLocked(int32_t iDeviceID, int32_t iVideo) const
{
    for (const auto& [iId, pRecorder] : m_recorders)
        if (pRecorder->GetDeviceID() == iDeviceID && pRecorder->GetVideoChannel() == iVideo)
            return pRecorder;
    return nullptr;
}

bool CMediaRecordersCollection::IsChannelRecordedLocked(int32_t iDeviceID, int iMediaType, int32_t iChannel) const
{
    for (const auto& [iId, pRecorder] : m_recorders) {
        if (pRecorder->GetDeviceID() != iDeviceID)
            continue;
        // Any media type other than video is looked up as audio.
        const int32_t iRecorded = iMediaType == MediaTypeVideo ? pRecorder->GetVideoChannel()
                                                               : pRecorder->GetAudioChannel();
        if (iRecorded == iChannel)
            return true;
    }
    return false;
}

CMediaRecorder* CMediaRecordersCollection::CreateRecorderLocked(IRelayRecordingServices* pRelay, int32_t iDeviceID,
                                                                int32_t iVideo, int32_t iAudio, bool bLocal)
{
    CMediaRecorder* pRecorder =
        new (std::nothrow) AutoDeleteThreadObjectImpl<CMediaRecorder>(pRelay, &m_configuration, iDeviceID);
    if (pRecorder == nullptr)
        return nullptr;
    // This reference belongs to the map; StopRecording or StopAllRecorders gives it back. The
    // caller gets none of its own.
    pRecorder->AddRef();
    // The channels are in place before any lookup can see the recorder.
    pRecorder->SetVideoChannel(iVideo);
    pRecorder->SetAudioChannel(iAudio);
    pRecorder->SetLocalDevice(bLocal);
    // Identifiers count upwards and are not handed out again when a recorder stops, so a delayed
    // stop task for an old recorder cannot hit a newer one.
    pRecorder->SetRecordingIdentifier(++m_iLastIdentifier);
    m_recorders[m_iLastIdentifier] = pRecorder;
    return pRecorder;
}

// Without a relay a device cannot be recognised as local, so the answer is then false unless
// remote devices are recorded too.
bool CMediaRecordersCollection::IsRecordedDevice(int32_t iDeviceID)
{
    if (m_bRecordRemoteDevices.load())
        return true;
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    return relay && relay->IsLocalDevice(iDeviceID);
}

// Call it with m_mutex released, as SetRecording and StopRecording do, so that the relay's
// broadcast does not run inside the collection's lock.
void CMediaRecordersCollection::PublishStatusChange(bool bManual)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return;
    relay->BroadcastRecordingStatus();
    relay->HandleLocalRecordingStateChange(bManual ? 1 : 0);
}

void CMediaRecordersCollection::SendStreamCommand(int32_t iDeviceID, int iType, int iMediaType, int32_t iIndex)
{
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    command.m_iDeviceID = iDeviceID;
    command.m_iMediaType = iMediaType;
    command.m_iIndex = iIndex;
    SendCaptureDeviceCommand(command, 1);
}

// Carries all channels in one command through m_indices, where SendStreamCommand sends a single
// channel in m_iIndex.
void CMediaRecordersCollection::SendMultipleChannelsCommand(int32_t iDeviceID, int iMediaType,
                                                            const std::vector<int32_t>& indices)
{
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandStartStreamingMultipleChannels;
    command.m_iDeviceID = iDeviceID;
    command.m_iMediaType = iMediaType;
    command.m_indices = indices;
    SendCaptureDeviceCommand(command, 1);
}

// Returns the identifier of the new or existing recorder, or -1 when no usable channel remains.
// With a device status at hand, video 2 without audio becomes the pair 2 and 1 if audio channel 1
// is attached and enabled. Without a status the requested channels are taken as they are.
int32_t CMediaRecordersCollection::SetRecording(const SCaptureDeviceCommand& command, uint32_t dwReasons)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return -1;
    const int32_t iDevice = command.m_iDeviceID;
    int32_t iVideo = command.m_iVideoChannel;
    int32_t iAudio = command.m_iAudioChannel;
    CCaptureDeviceStatus status;
    if (relay->GetDeviceStatus(iDevice, status)) {
        // The attached audio channel is looked up only for an enabled video
        // channel.
        if (iVideo >= 0 && status.IsVideoChannelEnabled(iVideo)) {
            if (iAudio < 0)
                iAudio = status.GetVideoChannelAudioChannel(iVideo);
        } else if (iVideo >= 0) {
            // A disabled video channel fails the request only if no audio was named; otherwise the
            // recording goes on with audio alone.
            if (iAudio < 0)
                return -1;
            iVideo = -1;
        }
        // Also tests an audio channel that was filled in from the video channel above. If it is
        // disabled the recording falls back to video only, or fails when there is no video either.
        if (iAudio >= 0 && !status.IsAudioChannelEnabled(iAudio)) {
            if (iVideo < 0)
                return -1;
            iAudio = -1;
        }
    }
    // Still needed when no status was available, since the checks above were then skipped.
    if (iVideo < 0 && iAudio < 0)
        return -1;
    // Asked before m_mutex is taken, so the relay is not called under it.
    const bool bLocal = relay->IsLocalDevice(iDevice);

    bool bCreated = false;
    bool bManual = false;
    bool bChanged = false;
    int32_t iIdentifier = -1;
    {
        // Find or create in one hold, so concurrent calls share a recorder.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        CMediaRecorder* pRecorder = FindExactLocked(iDevice, iVideo, iAudio);
        if (pRecorder == nullptr) {
            pRecorder = CreateRecorderLocked(relay.Get(), iDevice, iVideo, iAudio, bLocal);
            if (pRecorder == nullptr)
                return -1;
            pRecorder->SetOnline();
            bCreated = true;
        }
        // Must be worked out before AddReasons: afterwards the manual bit would be set already and
        // a newly started manual recording would not be recognised.
        bManual = (dwReasons & RecordingReasonManual) != 0 &&
                  (pRecorder->GetReasons() & RecordingReasonManual) == 0;
        bChanged = pRecorder->AddReasons(dwReasons);
        // Copied during the hold, because once the mutex is free another thread may stop the
        // recorder and release it.
        iIdentifier = pRecorder->GetRecordingIdentifier();
    }
    // Only the call that created the recorder asks for the streams; adding a reason to an existing
    // recorder sends no command.
    if (bCreated) {
        if (iVideo >= 0)
            SendStreamCommand(iDevice, CaptureDeviceCommandStartStreaming, MediaTypeVideo, iVideo);
        if (iAudio >= 0)
            SendStreamCommand(iDevice, CaptureDeviceCommandStartStreaming, MediaTypeAudio, iAudio);
    }
    if (bChanged)
        PublishStatusChange(bManual);
    return iIdentifier;
}

// Takes the given reasons away and removes the recorder once none is left. True means removed; an
// unknown identifier or a remaining reason gives false. A recorder held by both a manual and an
// alarm reason thus survives the end of either one.
bool CMediaRecordersCollection::StopRecording(int32_t iIdentifier, bool bNotify, uint32_t dwReasons)
{
    const bool bManual = (dwReasons & RecordingReasonManual) != 0;
    CMediaRecorder* pRemoved = nullptr;
    bool bStopVideo = false;
    bool bStopAudio = false;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        const auto it = m_recorders.find(iIdentifier);
        if (it == m_recorders.end())
            return false;
        CMediaRecorder* pRecorder = it->second;
        pRecorder->RemoveReasons(dwReasons);
        if (pRecorder->GetReasons() != 0) {
            // Released early because PublishStatusChange calls the relay.
            lock.Unlock();
            if (bNotify)
                PublishStatusChange(bManual);
            return false;
        }
        // Has to precede the two channel checks, which would otherwise find this very recorder and
        // never let a stream be stopped. The map's reference passes to pRemoved and is given back
        // at the end.
        m_recorders.erase(it);
        pRemoved = pRecorder;
        const int32_t iDevice = pRemoved->GetDeviceID();
        const int32_t iVideo = pRemoved->GetVideoChannel();
        const int32_t iAudio = pRemoved->GetAudioChannel();
        // A stream stops only when no other recorder of the device uses it. With recorders for
        // video 2 plus audio 1 and for video 2 alone, stopping the first ends audio 1 and leaves
        // video 2 running.
        bStopVideo = iVideo >= 0 && !IsChannelRecordedLocked(iDevice, MediaTypeVideo, iVideo);
        bStopAudio = iAudio >= 0 && !IsChannelRecordedLocked(iDevice, MediaTypeAudio, iAudio);
    }
    if (bNotify)
        PublishStatusChange(bManual);
    const int32_t iDevice = pRemoved->GetDeviceID();
    if (bStopVideo)
        SendStreamCommand(iDevice, CaptureDeviceCommandStopStreaming, MediaTypeVideo, pRemoved->GetVideoChannel());
    if (bStopAudio)
        SendStreamCommand(iDevice, CaptureDeviceCommandStopStreaming, MediaTypeAudio, pRemoved->GetAudioChannel());
    // Kept for last, as the lines above still read the device and channels, and done outside the
    // mutex because it may be the recorder's last reference.
    pRemoved->Release();
    return true;
}

bool CMediaRecordersCollection::ScheduleWithReference(IScheduler* pScheduler, int64_t llDelay, const char* szName,
                                                      IScheduledTask* pTask, uintptr_t key1, uintptr_t key2)
{
    if (pScheduler == nullptr)
        return false;
    // Taken before scheduling, since the task may run and release it on another thread before
    // Schedule returns. If scheduling fails it is given back here, and the caller still owns
    // whatever the keys point to.
    AddRef();
    if (pScheduler->Schedule(llDelay, szName, pTask, nullptr, nullptr, key1, key2))
        return true;
    Release();
    return false;
}

void CMediaRecordersCollection::DropTaskReference(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

// A mask with the manual reason stops without delay, yet still through the storage scheduler and
// not on the calling thread. Other reasons linger for the configured event time.
void CMediaRecordersCollection::ScheduleStop(CMediaRecorder* pRecorder, uint32_t dwMask)
{
    int64_t llDelay = 0;
    if ((dwMask & RecordingReasonManual) == 0) {
        const int32_t iEventTime = m_configuration.GetSettings().RecordingEventTime;
        if (iEventTime <= 0) {
            // No event time: the recording goes on as a manual one.
            const bool bAdded = pRecorder->AddReasons(RecordingReasonManual);
            // Follows AddReasons so that the recorder is at no moment without a reason. The mask
            // has no manual bit on this path, so the reason just added stays.
            const bool bRemoved = pRecorder->RemoveReasons(dwMask);
            if (bAdded || bRemoved)
                PublishStatusChange(bAdded);
            return;
        }
        // Widened before multiplying: an event time of 60 gives 60000000, but 3000 would give
        // 3000000000, which no longer fits in 32 bits.
        llDelay = static_cast<int64_t>(iEventTime) * 1000000;
    }
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return;
    // The keys are the mask and the identifier, not the recorder's pointer, so a recorder that is
    // gone by then is simply not found. CancelStop must build the same keys to find the entry.
    ScheduleWithReference(relay->GetStorageScheduler(), llDelay, kStopTaskName, &m_stopTask, dwMask,
                          static_cast<uintptr_t>(pRecorder->GetRecordingIdentifier()));
}

void CMediaRecordersCollection::CancelStop(CMediaRecorder* pRecorder, uint32_t dwMask)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    IScheduler* pScheduler = relay ? relay->GetStorageScheduler() : nullptr;
    if (pScheduler == nullptr)
        return;
    const auto key2 = static_cast<uintptr_t>(pRecorder->GetRecordingIdentifier());
    // Repeats until nothing matches, because several stops with this mask may be waiting for the
    // recorder. Stops scheduled with a different mask stay.
    while (pScheduler->RemoveTask2(&m_stopTask, nullptr, dwMask, key2)) {
    }
}

void CMediaRecordersCollection::RunStopTask(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    StopRecording(static_cast<int32_t>(key2), true, static_cast<uint32_t>(key1));
    // Comes last because it may drop the final reference to the collection; no member may be
    // touched after it.
    Release();
}

void CMediaRecordersCollection::GetStatus(CRecordingsList& recordings)
{
    recordings.Clear();
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iId, pRecorder] : m_recorders) {
        SRecordingDescriptor entry;
        entry.Identifier = iId;
        entry.DeviceID = pRecorder->GetDeviceID();
        entry.VideoChannel = pRecorder->GetVideoChannel();
        entry.AudioChannel = pRecorder->GetAudioChannel();
        entry.Manual = (pRecorder->GetReasons() & RecordingReasonManual) != 0;
        recordings.Add(entry);
    }
}

std::vector<int32_t> CMediaRecordersCollection::GetRecordingIdentifiers()
{
    std::vector<int32_t> ids;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iId, pRecorder] : m_recorders)
        ids.push_back(iId);
    return ids;
}

// Adds up per recorder, so a channel that two recorders share counts twice. Disabled channels, and
// devices whose status the relay cannot give, add nothing.
int CMediaRecordersCollection::ComputeTotalBitrate()
{
    // The status queries go to the relay core outside the mutex, on a
    // snapshot.
    CSnapshot snapshot;
    SnapshotAll(snapshot);
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return 0;
    int iTotal = 0;
    for (CMediaRecorder* pRecorder : snapshot.Recorders()) {
        CCaptureDeviceStatus status;
        const int32_t iDevice = pRecorder->GetDeviceID();
        if (!relay->GetDeviceStatus(iDevice, status))
            continue;
        const int32_t iVideo = pRecorder->GetVideoChannel();
        const int32_t iAudio = pRecorder->GetAudioChannel();
        if (iVideo >= 0 && status.IsVideoChannelEnabled(iVideo)) {
            // The recording parameters apply only to a local device whose video channel does not
            // use a single encoder; in other cases the bitrate is asked for with 0.
            const bool bRecordingParameters =
                relay->IsLocalDevice(iDevice) && !status.VideoChannelUsesSingleEncoder(iVideo);
            iTotal += status.GetVideoChannelBitrate(iVideo, bRecordingParameters ? 1 : 0);
        }
        if (iAudio >= 0 && status.IsAudioChannelEnabled(iAudio))
            iTotal += status.GetAudioChannelBitrate(iAudio);
    }
    return iTotal;
}

bool CMediaRecordersCollection::IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iId, pRecorder] : m_recorders)
        if (pRecorder->IsWritingFile(relativeFolder, fileName))
            return true;
    return false;
}

bool CMediaRecordersCollection::IsFileOfOpenSet(const std::wstring& path)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const auto& [iId, pRecorder] : m_recorders)
        if (pRecorder->IsFileOfOpenSet(path))
            return true;
    return false;
}

// Returns the length written, without the terminating null. The buffer stays untouched if it is
// null, has no size, or is too small for the text used when there are no recordings: those 16
// characters need a size of at least 17.
int CMediaRecordersCollection::FormatState(char* buffer, int iSize)
{
    if (buffer == nullptr || iSize <= 0)
        return 0;
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_recorders.empty()) {
        static constexpr char kNone[] = "No recordings.\r\n";
        const int iLength = static_cast<int>(sizeof(kNone) - 1);
        if (iLength >= iSize)
            return 0;
        std::copy(kNone, kNone + iLength + 1, buffer);
        return iLength;
    }
    int iUsed = 0;
    buffer[0] = '\0';
    for (const auto& [iId, pRecorder] : m_recorders) {
        const int iLeft = iSize - iUsed;
        const int n = pRecorder->FormatState(buffer + iUsed, iLeft);
        // A text counts only if its terminator fits too: with 40 bytes left, 39 characters are
        // kept and 40 are dropped. A dropped text is cut off at iUsed, and the loop goes on, as a
        // later one may be shorter. iLeft therefore never falls below 1.
        if (n > 0 && n < iLeft)
            iUsed += n;
        else
            buffer[iUsed] = '\0';
    }
    return iUsed;
}

// Returns how many recorders were asked to flush, whether or not their flush succeeded.
int CMediaRecordersCollection::FlushAllFiles()
{
    CSnapshot snapshot;
    SnapshotAll(snapshot);
    for (CMediaRecorder* pRecorder : snapshot.Recorders())
        pRecorder->Flush();
    return static_cast<int>(snapshot.Recorders().size());
}

void CMediaRecordersCollection::CloseAllIndexFiles(bool bNow)
{
    CSnapshot snapshot;
    SnapshotAll(snapshot);
    for (CMediaRecorder* pRecorder : snapshot.Recorders()) {
        // Closing now does the file work on this thread; otherwise only a flag is set and the set
        // ends at its next split point. Either way the recorders stay in the map and can go on
        // recording.
        if (bNow)
            pRecorder->CloseFiles();
        else
            pRecorder->RequestClose();
    }
}

// Swapping the map out hides the recorders from lookups at once and lets them be released without
// the mutex. Unlike StopRecording, this sends no stop commands and publishes no status.
void CMediaRecordersCollection::StopAllRecorders()
{
    std::map<int32_t, CMediaRecorder*> recorders;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        recorders.swap(m_recorders);
    }
    for (auto& [iId, pRecorder] : recorders)
        pRecorder->Release();
}

void CMediaRecordersCollection::RemoveOldFilesIfNeeded()
{
    if (m_configuration.GetSettings().DeleteOldFiles)
        m_remover.RemoveOldFiles();
}

// Unlike RemoveOldFilesIfNeeded, this does not depend on the DeleteOldFiles setting.
int CMediaRecordersCollection::RemoveAllFiles(const std::wstring& folder, int32_t iStorageSource)
{
    return m_remover.RemoveAllFiles(folder, iStorageSource);
}

// The relay has to go last, because the schedulers are reached through it. A repeated call finds
// an empty map, no buffer and no relay, so the destructor can call this again.
void CMediaRecordersCollection::ReleaseAllResources()
{
    StopAllRecorders();
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (relay) {
        // Pending entries are aborted, which drops the references they hold.
        if (IScheduler* pGeneral = relay->GetScheduler()) {
            // The task objects are members of the collection, so no scheduler may still refer to
            // them when it is destroyed.
            pGeneral->RemoveTask1(&m_statusTask, nullptr);
            pGeneral->RemoveTask1(&m_eventTask, nullptr);
        }
        if (IScheduler* pStorage = relay->GetStorageScheduler()) {
            pStorage->RemoveTask1(&m_disconnectionTask, nullptr);
            pStorage->RemoveTask1(&m_stopTask, nullptr);
            pStorage->RemoveTask1(&m_drainTask, nullptr);
        }
    }
    CSafeStreamBuffer* pBuffer = nullptr;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // Detached under the mutex so that GetRecordingBuffer no longer hands it out, then
        // released outside.
        pBuffer = std::exchange(m_pBuffer, nullptr);
    }
    if (pBuffer != nullptr)
        pBuffer->Release();
    // Dropped before the member is cleared, so that this function's own reference does not outlast
    // the call below.
    relay.ReleaseHeld();
    SetProtocolManagement(nullptr);
}

// Adds no reference for the caller, who must not release the pointer.
CSafeStreamBuffer* CMediaRecordersCollection::GetRecordingBuffer()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return m_pBuffer;
}

// Monitor events.

void CMediaRecordersCollection::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    // Only the device id travels with the task, not the status. The cast through uint32_t keeps a
    // negative id from being sign-extended: -1 travels as 4294967295, and RunStatusTask turns it
    // back into -1.
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (relay)
        ScheduleWithReference(relay->GetScheduler(), 0, kStatusTaskName, &m_statusTask,
                              static_cast<uintptr_t>(static_cast<uint32_t>(status.DeviceID)), 0);
}

void CMediaRecordersCollection::RunStatusTask(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    ProcessDeviceStatus(static_cast<int32_t>(static_cast<uint32_t>(key1)));
    Release();
}

void CMediaRecordersCollection::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (!relay)
        return;
    // The task runs later, when the caller's event may be gone, so it gets its own copy.
    // RunEventTask or AbortEventTask deletes the copy; if nothing was scheduled, it is deleted
    // here.
    auto* pCopy = new (std::nothrow) SCaptureDeviceEvent(event);
    if (pCopy == nullptr)
        return;
    if (!ScheduleWithReference(relay->GetScheduler(), 0, kEventTaskName, &m_eventTask,
                               reinterpret_cast<uintptr_t>(pCopy), 0))
        delete pCopy;
}

void CMediaRecordersCollection::RunEventTask(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    auto* pEvent = reinterpret_cast<SCaptureDeviceEvent*>(key1);
    ProcessDeviceEvent(*pEvent);
    delete pEvent;
    Release();
}

// Runs in place of RunEventTask when the entry is dropped, and frees the same two things: the
// event copy and the collection's reference.
void CMediaRecordersCollection::AbortEventTask(IScheduler*, uintptr_t key1, uintptr_t)
{
    delete reinterpret_cast<SCaptureDeviceEvent*>(key1);
    Release();
}

// Uses the storage scheduler, unlike status and events, which go to the general one.
void CMediaRecordersCollection::HandleDeviceDisconnection(int32_t iDeviceID)
{
    CStickyPtr<IRelayRecordingServices> relay = Relay();
    if (relay)
        ScheduleWithReference(relay->GetStorageScheduler(), 0, kDisconnectionTaskName, &m_disconnectionTask,
                              static_cast<uintptr_t>(static_cast<uint32_t>(iDeviceID)), 0);
}

void CMediaRecordersCollection::RunDisconnectionTask(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    ProcessDisconnection(static_cast<int32_t>(static_cast<uint32_t>(key1)));
    Release();
}

// The check runs directly on the calling thread, without a task. The port details are ignored: an
// added and a removed port lead to the same check of the device.
void CMediaRecordersCollection::HandleDynamicInputPort(int32_t iDeviceID, const std::wstring&, int32_t, int32_t)
{
    CheckInputAlarm(iDeviceID, -1);
}

void CMediaRecordersCollection::HandleDynamicInputPortRemoved(int32_t iDeviceID, const std::wstring&)
{
    CheckInputAlarm(iDeviceID, -1);
}

void CMediaRecordersCollection::HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences)
{
    CheckGeofenceAlarm(iDeviceID, fences, true);
}
