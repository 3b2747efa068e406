#pragma once
// One playback session of a recording kept on this side: opens the file
// set, tells the monitor what it is (Playback Initialization), then reads it
// frame by frame and sends each frame as playback packets, paced by the
// times of the index so that the monitor stays a bounded lead ahead of real
// time, with the device's recorded locations in between when asked.
//
// Reads run on the relay core's storage scheduler, sends on its main
// scheduler. The agent mutex guards the fields; the open files have a lock
// of their own, taken after the agent mutex or alone, so that a slow read
// never holds the mutex that a send completion needs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/Sticky.h"
#include "core/Stopwatch.h"
#include "core/io/DataTransportHandler.h"
#include "core/io/FileAccess.h"
#include "core/text/DateTime.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/device/ChannelParameters.h"
#include "recording/MediaRecorderConfiguration.h"

// The relay route of the monitor messages the playback agents send.
inline constexpr int kMonitorMessageRoute = 4;

class CLocationsHistoryReaders;
class IRelayTransferServices;
class IScheduler;
struct SBinaryPacketFields;
struct SDeviceLocation;

// States of a session; paused and ready are "stopped".
enum : int32_t {
    PLAYBACK_STATE_NEW = 0,
    PLAYBACK_STATE_STOPPED = 1,
    PLAYBACK_STATE_PLAYING = 2,
    PLAYBACK_STATE_CLOSED = 3,
};

// Packet kinds of playback packets.
enum : int32_t {
    PLAYBACK_KIND_VIDEO = 3,
    PLAYBACK_KIND_AUDIO = 4,
    PLAYBACK_KIND_END = 8,
};

// The pacing values, for status texts and tests (microseconds).
struct SPlaybackPacing {
    uint64_t qwLeadTime = 0;
    uint64_t qwElapsed = 0;
    uint64_t qwPlanned = 0;
    uint64_t qwLongestFrame = 0;
    uint64_t qwLastFrameWait = 0;
};

class CPlaybackAgent : public IDataTransportHandler, public virtual ISticky {
public:
    CPlaybackAgent();
    ~CPlaybackAgent() override;
    CPlaybackAgent(const CPlaybackAgent&) = delete;
    CPlaybackAgent& operator=(const CPlaybackAgent&) = delete;

    // The session, set by the collection before Init.
    void SetRelayCore(IRelayTransferServices* pRelay);
    void SetPlaybackIndex(int32_t iIndex);
    void SetDeviceID(int32_t iDeviceID);
    void SetMonitorsChain(const std::wstring& chain);
    void SetMachineRole(int32_t iRole);
    void SetSendLocations(bool bSend);
    void SetMaxPacketDataSize(int32_t iSize);
    void SetEncryption(const SRecordingEncryption& encryption);

    // directory: relative to the storage root, as the command gave it;
    // folder: its full path; name: the set's base name.
    bool Init(const std::wstring& directory, const std::wstring& folder, const std::wstring& name);
    bool FindTime(int32_t iSeconds);
    bool Start(int32_t iCommandIndex, bool bResetBuffer);
    void Pause(int32_t iCommandIndex);
    void Stop(int32_t iCommandIndex);
    bool SetPosition(int32_t iCommandIndex, int32_t iFrameIndex, bool bResetBuffer);
    bool SetFrameRate(int32_t iFramesPerSecond);
    bool SetSpeed(double dSpeed);
    int ResendPackets(int32_t iPacketNumber, int32_t iNumberOfPackets);
    bool PlayNextMediaFile(int32_t iCommandIndex);
    void SendPlaybackInitialization();
    void Close();

    // The send completion of a packet the agent handed over.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;

    // The command index that later packets carry.
    void SetCommandIndex(int32_t iCommandIndex);

    int32_t GetState();
    int32_t GetFrameIndex();
    int32_t GetCommandIndex();
    int32_t GetFrameRate();
    // The device the session is for (the command's) and the one the
    // recording's description names; access checks need both.
    int32_t GetDeviceID();
    int32_t GetRecordedDeviceID();
    int32_t GetPlaybackIndex();
    int32_t GetNumberOfFrames();
    double GetSpeed();
    std::wstring GetName();
    SPlaybackPacing GetPacing();

private:
    // The wait after a frame (microseconds): with times their difference
    // over the speed, capped at a second; without, from the frame rate or
    // the bitrate of the kind.
    uint64_t GetFrameWaitTime(int32_t iKind, uint64_t qwFrameTime, uint64_t qwNextTime);

    // One index record as this agent uses it.
    struct SRecord {
        int32_t iKind = 0;
        uint64_t qwTime = 0;
        uint64_t qwOffset = 0;
    };
    enum EReadResult { ReadDone, ReadIndexShort, ReadBackwards, ReadFrameShort, ReadClosed };

    // Under the mutex.
    bool ReadDescription(const std::wstring& path);
    bool OpenRecording(const std::wstring& directory, const std::wstring& folder, const std::wstring& name);
    void CancelTasks();
    void ScheduleRead(int64_t llDelay, const char* szName);
    void ScheduleSend(int64_t llDelay, const char* szName);
    void ScheduleLocation();
    void ApplyPosition(int64_t llRecord, const SRecord& record);
    void AdvanceFrame();
    void SendOnePacket(bool bEnd);
    void TakeBackUnsentPacket(SBinaryPacketFields* pPacket);
    void FillPacketRecords();
    bool SendLocationIfDue();
    void BuildInitialization(struct SMonitorMessage& message);

    // Under the file lock.
    bool ReadRecordAt(int64_t llRecord, SRecord& record);
    bool ReadLastRecordTime(uint64_t& qwTime);
    void CloseFiles();

    // Tasks.
    void RunRead(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunSend(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunLocation(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortRead(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void AbortSend(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void AbortLocation(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void ReadNextFrame();
    void SendNextPacket();
    void SendLocation();

    CMutualExclusion m_mutex;
    CMutualExclusion m_fileLock;
    CScheduledTaskMethod<CPlaybackAgent> m_readTask;
    CScheduledTaskMethod<CPlaybackAgent> m_sendTask;
    CScheduledTaskMethod<CPlaybackAgent> m_locationTask;

    // Session.
    IRelayTransferServices* m_pRelay = nullptr;  // one reference
    IScheduler* m_pReadScheduler = nullptr;
    IScheduler* m_pSendScheduler = nullptr;
    int32_t m_iPlaybackIndex = 0;
    int32_t m_iDeviceID = 0;
    std::wstring m_chainText;
    std::vector<int32_t> m_chain;
    int32_t m_iMachineRole = 0;
    int32_t m_iCommandIndex = 0;
    bool m_bSendLocations = false;
    int32_t m_iMaxPacketDataSize = 1000;
    SRecordingEncryption m_encryption;

    // Recording.
    std::wstring m_directory;
    std::wstring m_folder;
    std::wstring m_name;
    bool m_bLocalDevice = false;
    std::wstring m_extension;
    int32_t m_iRecordedDeviceID = 0;
    SDateTime m_startingTime{};
    uint64_t m_qwStartingFileTime = 0;
    SDateTime m_endingTime{};
    bool m_bEncrypted = false;
    SAudioChannelParameters m_audioParameters;
    SVideoChannelParameters m_videoParameters;
    bool m_bHasAudio = false;
    bool m_bHasVideo = false;
    int32_t m_iFrameRate = 0;
    int32_t m_iVideoBitrate = 0;
    int32_t m_iAudioBitrate = 0;
    int64_t m_llBitrateSum = 0;
    CFileAccess m_index;  // the two files under the file lock
    CFileAccess m_data;
    int32_t m_iIndexType = 0;
    bool m_bHasTimes = false;
    int64_t m_llRecordCount = 0;
    uint64_t m_qwDataSize = 0;
    std::vector<uint8_t> m_header;
    std::string m_key;
    std::unique_ptr<CLocationsHistoryReaders> m_pLocations;

    // Position: the current record is the frame being sent, the next record
    // (read last) ends it.
    int32_t m_iFrameIndex = 0;
    int64_t m_llNextRecord = 0;  // number of the record the next read takes
    int32_t m_iCurrentKind = 0;
    int32_t m_iNextKind = 0;
    uint64_t m_qwCurrentFrameTime = 0;
    uint64_t m_qwNextRecordTime = 0;
    uint64_t m_qwCurrentFrameOffset = 0;
    uint64_t m_qwNextRecordOffset = 0;
    uint32_t m_dwFrameSize = 0;
    int32_t m_iRemaining = 0;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_readBuffer;  // filled under the file lock
    size_t m_sendOffset = 0;
    uint64_t m_qwFirstRecordTime = 0;
    uint64_t m_qwLastRecordTime = 0;
    uint64_t m_qwDuration = 0;

    // Pacing.
    double m_dSpeed = 1.0;
    uint64_t m_qwLeadTime = 0;
    uint64_t m_qwElapsed = 0;
    uint64_t m_qwPlanned = 0;
    uint64_t m_qwLongestFrame = 0;
    uint64_t m_qwLastFrameWait = 0;
    CStopwatch m_frameWatch;
    CStopwatch m_waitWatch;
    CStopwatch m_pauseWatch;
    CStopwatch m_growthWatch;
    bool m_bPauseWatchRunning = false;

    // Control.
    int32_t m_iState = PLAYBACK_STATE_NEW;
    bool m_bPositionChanged = false;
    bool m_bReading = false;
    bool m_bSending = false;
    bool m_bReadQueued = false;
    bool m_bSendQueued = false;
    bool m_bLocationQueued = false;
    bool m_bEndPending = false;
    // Counts every repositioning; a read whose position was replaced while
    // it ran drops what it read.
    uint64_t m_qwGeneration = 0;
    int32_t m_iPacketNumber = 0;
    SPlaybackPacket m_media;
    SPlaybackStatus m_location;
};
