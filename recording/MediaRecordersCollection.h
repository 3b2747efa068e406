#pragma once
// The local recording engine: it owns every active recorder and decides
// from the events that reach it which device channels are recorded, why
// and until when. Packets reach the recorders at once, or through a
// recording buffer that a storage task drains.
//
// The collection mutex guards the map, the last identifier, the buffer and
// its flags. Recorder calls that write or close files run on a snapshot of
// counted references with the mutex released; the mutex is never held
// while calling into the relay core, so a packet delivered under a
// stream's lock waits for nothing that waits for a stream.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/OldFilesRemover.h"
#include "recording/RecordingFilesInUse.h"
#include "recording/RelayRecordingServices.h"
#include "records/device/RecordingsList.h"
#include "streams/MonitorBehaviorBase.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CMediaRecorder;
class CSafeStreamBuffer;
class IXMLLogger;
struct SMediaStreamKey;

// Recording reasons, bits of a recorder's reason mask.
enum : uint32_t {
    RecordingReasonManual = 1,
    RecordingReasonMotion = 2,
    RecordingReasonInputAlarm = 4,
    RecordingReasonMediaTraffic = 8,
    RecordingReasonGeofenceAlarm = 16,
    RecordingReasonsAll = 31,
};

class CMediaRecordersCollection : public CMonitorBehaviorBase, public IRecordingFilesInUse {
public:
    CMediaRecordersCollection();
    CMediaRecordersCollection(const CMediaRecordersCollection&) = delete;
    CMediaRecordersCollection& operator=(const CMediaRecordersCollection&) = delete;

    // Takes a reference on the relay core (null drops it).
    void SetProtocolManagement(IRelayRecordingServices* pRelay);
    // The logger is the owner's; no reference is kept.
    void SetLogger(IXMLLogger* pLogger);
    void SetRecordRemoteDevices(bool bRecord) { m_bRecordRemoteDevices.store(bRecord); }
    CMediaRecorderConfiguration* GetConfiguration() { return &m_configuration; }
    // Stands in for the volume query of the storage-state report.
    void SetDiskQuery(COldFilesRemover::DiskQuery pQuery);
    // The file that the holder keeps open in the storage folders stays
    // through every clean-up (see COldFilesRemover).
    void SetOpenFileHolder(IOpenFileHolder* pHolder) { m_remover.SetOpenFileHolder(pHolder); }
    IOpenFileHolder* GetOpenFileHolder() const { return m_remover.GetOpenFileHolder(); }

    // Starts or extends a recording; its identifier, -1 on refusal.
    int32_t SetRecording(const SCaptureDeviceCommand& command, uint32_t dwReasons);
    // Removes the reasons; true when the recorder went with them.
    bool StopRecording(int32_t iIdentifier, bool bNotify, uint32_t dwReasons);
    // Resumes the manual recordings of the list; the number started.
    int StartRecordingFromStatus(const CRecordingsList& recordings);
    void GetStatus(CRecordingsList& recordings);
    void HandleConfigurationChange();
    bool SetBufferSize(int32_t iSize);
    void RemoveOldFilesIfNeeded();
    int RemoveAllFiles(const std::wstring& folder, int32_t iStorageSource);
    int ComputeTotalBitrate();
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName);
    int FormatState(char* buffer, int iSize);
    int FlushAllFiles();
    void CloseAllIndexFiles(bool bNow);
    void StopAllRecorders();
    void ReleaseAllResources();

    // Packets that found no room in the recording buffer.
    uint64_t GetUnbufferedPacketCount() const { return m_qwUnbuffered.load(); }
    uint64_t GetBytesWritten() const { return m_qwBytesWritten.load(); }
    // The recording buffer without a reference, for state reports; null
    // when there is none.
    CSafeStreamBuffer* GetRecordingBuffer();
    // Identifiers of the active recorders, ascending.
    std::vector<int32_t> GetRecordingIdentifiers();

    // IRecordingFilesInUse.
    bool IsFileOfOpenSet(const std::wstring& path) override;

    // IMonitorHandler.
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    bool IsActive() override { return m_bRecordRemoteDevices.load(); }
    void HandleMediaPacket(const SMediaPacket& packet) override;
    void HandleDeviceLocation(const SDeviceLocation& location) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void AddLocalDevice(IHasCaptureDeviceInformation* pDevice) override;
    void HandleDeviceDisconnection(int32_t iDeviceID) override;
    void HandleDynamicInputPort(int32_t iDeviceID, const std::wstring& name, int32_t iValue,
                                int32_t iDefaultValue) override;
    void HandleDynamicInputPortRemoved(int32_t iDeviceID, const std::wstring& name) override;
    void HandleDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences) override;

protected:
    ~CMediaRecordersCollection() override;

private:
    // Counted references taken under the mutex, released at the end.
    class CSnapshot {
    public:
        CSnapshot() = default;
        ~CSnapshot();
        CSnapshot(const CSnapshot&) = delete;
        CSnapshot& operator=(const CSnapshot&) = delete;
        void Add(CMediaRecorder* pRecorder);
        const std::vector<CMediaRecorder*>& Recorders() const { return m_recorders; }

    private:
        std::vector<CMediaRecorder*> m_recorders;
    };

    CStickyPtr<IRelayRecordingServices> Relay();
    IXMLLogger* Logger() const { return m_pLogger.load(); }
    void SnapshotAll(CSnapshot& snapshot);
    void SnapshotDevice(int32_t iDeviceID, CSnapshot& snapshot);
    // Under the mutex: the recorder of exactly these channels, or null.
    CMediaRecorder* FindExactLocked(int32_t iDeviceID, int32_t iVideo, int32_t iAudio) const;
    CMediaRecorder* FindVideoLocked(int32_t iDeviceID, int32_t iVideo) const;
    bool IsChannelRecordedLocked(int32_t iDeviceID, int iMediaType, int32_t iChannel) const;
    // A new recorder with its channels, inserted under the mutex; null when
    // it cannot be made.
    CMediaRecorder* CreateRecorderLocked(IRelayRecordingServices* pRelay, int32_t iDeviceID, int32_t iVideo,
                                         int32_t iAudio, bool bLocal);
    bool IsRecordedDevice(int32_t iDeviceID);

    void PublishStatusChange(bool bManual);
    void SendStreamCommand(int32_t iDeviceID, int iType, int iMediaType, int32_t iIndex);
    void SendMultipleChannelsCommand(int32_t iDeviceID, int iMediaType, const std::vector<int32_t>& indices);

    // Stops: the holder of a stop is its reason mask (key 1), the recorder
    // its identifier (key 2).
    void ScheduleStop(CMediaRecorder* pRecorder, uint32_t dwMask);
    void CancelStop(CMediaRecorder* pRecorder, uint32_t dwMask);
    // Adds the reason to the recorder of exactly these channels and cancels
    // its stop, or starts one; when not in alarm, schedules its stop.
    void ApplyAlarm(int32_t iDeviceID, int32_t iVideo, int32_t iAudio, uint32_t dwReason, bool bInAlarm);

    // Packets.
    void WriteMediaPacket(const SMediaPacket& packet);
    void BufferMediaPacket(const SMediaPacket& packet);
    void ReportStorageFailure();
    bool RunOldFilesRemover();
    void LogBufferProblem(int iLevel, const wchar_t* wszText, int iAvailable, int iDataLength, bool bDataLength);

    // Deferred handlers.
    void ProcessDeviceStatus(int32_t iDeviceID);
    void ProcessDeviceEvent(const SCaptureDeviceEvent& event);
    void ProcessDisconnection(int32_t iDeviceID);
    void CheckMotion(const CCaptureDeviceStatus& status);
    void StartMotionRecording(int32_t iDeviceID, int32_t iVideo);
    void StopMotionRecording(int32_t iDeviceID, int32_t iVideo);
    void CheckInputAlarm(int32_t iDeviceID, int32_t iPort);
    void CheckGeofenceAlarm(int32_t iDeviceID, const CGeoFencesList& fences, bool bLocationRequired);
    void LogResumeEntry(const wchar_t* wszText, const SRecordingDescriptor& entry);

    // Task bodies.
    void RunStatusTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunEventTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortEventTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void RunDisconnectionTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunStopTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunDrainTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortDrainTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    // Drops the reference the scheduling took.
    void DropTaskReference(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    bool ScheduleWithReference(IScheduler* pScheduler, int64_t llDelay, const char* szName,
                               IScheduledTask* pTask, uintptr_t key1, uintptr_t key2);

    mutable CMutualExclusion m_mutex;
    std::map<int32_t, CMediaRecorder*> m_recorders;  // counted
    int32_t m_iLastIdentifier = 0;
    CSafeStreamBuffer* m_pBuffer = nullptr;  // counted
    bool m_bBufferAccepting = true;
    bool m_bDrainPending = false;

    CMediaRecorderConfiguration m_configuration;
    COldFilesRemover m_remover;
    std::atomic<COldFilesRemover::DiskQuery> m_pDiskQuery;
    std::atomic<IXMLLogger*> m_pLogger{nullptr};
    std::mutex m_relayMutex;
    CStickyPtr<IRelayRecordingServices> m_pRelay;

    std::atomic<bool> m_bRecordRemoteDevices{false};
    std::atomic<uint64_t> m_qwBytesSinceSpaceCheck{0};
    std::atomic<uint64_t> m_qwBytesWritten{0};
    std::atomic<uint64_t> m_qwUnbuffered{0};

    // Task objects live as long as the collection: every pending or running
    // entry holds a reference to it.
    CScheduledTaskMethod<CMediaRecordersCollection> m_statusTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_eventTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_disconnectionTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_stopTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_drainTask;
};
