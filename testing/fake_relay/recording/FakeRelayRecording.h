#pragma once
// The fake relay core with the recording and transfer services: each call
// is recorded and answered as scripted; packets handed over for good go
// back to the pool.
#include "recording/transfer/RelayTransferServices.h"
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

    // IRelayRecordingServices.
    void BroadcastRecordingStatus() override;
    int HandleLocalRecordingStateChange(int iValue) override;
    CMediaRecorderConfiguration* GetRecordingConfiguration() override;
    int32_t SetFailedStorageState(int32_t iState) override;
    IScheduler* GetScheduler() override;
    IScheduler* GetStorageScheduler() override;

    // IRelayTransferServices.
    bool SendPlaybackPacket(const SPlaybackPacketInfo& record, SBinaryPacketFields* pPacket, bool& bRelease) override;
    bool SendPlaybackLocation(const SLocationPlaybackInfo& record, SBinaryPacketFields* pPacket,
                              bool& bRelease) override;
    bool SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket, bool& bRelease) override;
    bool IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount) override;
    CMediaDownloadAgent* CreateMediaDownloadAgent() override;
    bool SendFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pConnection,
                                    int iStorageHostType) override;
    void RescanSoftwareUpdates() override;

private:
    friend class CWatchedScheduler;
    void LogScheduled(std::string line);

    std::atomic<CMediaRecorderConfiguration*> m_pConfiguration{nullptr};
    std::atomic<int> m_iRecordingStateAnswer{0};
    std::atomic<int32_t> m_iStorageState{1};
    CWatchedScheduler* m_pGeneralWatch = nullptr;  // owned
    CWatchedScheduler* m_pStorageWatch = nullptr;  // owned
    std::atomic<bool> m_bWatching{false};
};
