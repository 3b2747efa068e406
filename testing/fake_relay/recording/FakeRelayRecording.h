#pragma once
// The fake relay core with the recording and transfer services: each call
// is recorded and answered as scripted; packets handed over for good go
// back to the pool.
//
// Playback packets and statuses go as the relay core sends them: a chain of
// one id to the local monitor handler of that number (the packet stays the
// caller's); a longer chain to the fake monitor connection of its first id,
// which keeps the packet's wire bytes and completes it later on the sending
// scheduler; no such monitor gives false, the packet still the caller's.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recording/transfer/RelayTransferServices.h"
#include "records/messages/MonitorMessage.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

class CWatchedScheduler;

class CFakeRelayRecording : public CFakeRelayStreams, public virtual IRelayTransferServices {
public:
    using CFakeRelayStreams::CFakeRelayStreams;

    void SetRecordingConfiguration(CMediaRecorderConfiguration* pConfiguration);
    void SetRecordingStateAnswer(int iAnswer) { m_iRecordingStateAnswer = iAnswer; }
    // The relay core's storage state (EStorageFunctionalState), 1 "OK" at
    // first.
    void SetStorageState(int32_t iState) { m_iStorageState.store(iState); }
    int32_t GetStorageState() const { return m_iStorageState.load(); }
    // From now on GetScheduler and GetStorageScheduler hand out watchers of
    // the same schedulers: every task scheduled through them is logged as
    // "Schedule general <name>" or "Schedule storage <name>", and a task
    // whose name belongs to the other one fails the running test.
    void WatchSchedulers();
    ~CFakeRelayRecording() override;

    // A monitor connection that takes playback packets (anew: none taken yet).
    void AddPlaybackMonitor(int32_t iMonitorID);
    // The wire bytes of the packets it took, oldest first.
    std::vector<std::string> PlaybackMonitorPackets(int32_t iMonitorID);
    // Copies of the monitor messages distributed, with their attached bytes.
    struct SDistributedMessage {
        SMonitorMessage message;
        std::string attached;
        int iRoute = 0;
    };
    std::vector<SDistributedMessage> DistributedMessages();

    // IRelayDeviceServices.
    bool DistributeMonitorMessage(const SMonitorMessage& message, int iRoute) override;

    // IRelayRecordingServices.
    void BroadcastRecordingStatus() override;
    int HandleLocalRecordingStateChange(int iValue) override;
    CMediaRecorderConfiguration* GetRecordingConfiguration() override;
    int32_t SetFailedStorageState(int32_t iState) override;
    IScheduler* GetScheduler() override;
    IScheduler* GetStorageScheduler() override;

    // IRelayTransferServices.
    bool SendPlaybackPacket(const SPlaybackPacket& record, SBinaryPacketFields* pPacket, bool& bRelease) override;
    bool SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket, bool& bRelease) override;
    bool IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount) override;
    CMediaDownloadAgent* CreateMediaDownloadAgent() override;
    CFileDownloadAgentsCollection* GetFileDownloadAgents() override;
    bool SendFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pConnection,
                                    int iStorageHostType) override;
    void RescanSoftwareUpdates() override;

    // Uploads: the roots by kind and the files recorders write.
    void SetStorageRoot(int iFolderKind, const std::wstring& root);
    void SetWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName);
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) override;
    bool GetStorageRoot(int iFolderKind, std::wstring& root) override;

private:
    // Queues the built packet on the monitor: true when it was taken.
    bool TakeForMonitor(const std::vector<uint32_t>& route, SBinaryPacketFields* pPacket, bool bBuilt,
                        bool& bRelease);
    static void CompletePacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void DropPacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    std::mutex m_playbackMutex;
    std::map<int32_t, std::vector<std::string>> m_playbackMonitors;
    std::vector<SDistributedMessage> m_messages;

    std::mutex m_uploadMutex;
    std::map<int, std::wstring> m_storageRoots;
    std::set<std::pair<std::wstring, std::wstring>> m_writingFiles;

    friend class CWatchedScheduler;
    void LogScheduled(std::string line);
    std::atomic<CMediaRecorderConfiguration*> m_pConfiguration{nullptr};
    std::atomic<int> m_iRecordingStateAnswer{0};
    std::atomic<int32_t> m_iStorageState{1};
    CWatchedScheduler* m_pGeneralWatch = nullptr;  // owned
    CWatchedScheduler* m_pStorageWatch = nullptr;  // owned
    std::atomic<bool> m_bWatching{false};
};
