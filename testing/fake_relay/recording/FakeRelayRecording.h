#pragma once
// The fake relay core with the recording and transfer services: each call
// is recorded and answered as scripted; packets handed over for good go
// back to the pool.
#include "recording/transfer/RelayTransferServices.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

class CFakeRelayRecording : public CFakeRelayStreams, public virtual IRelayTransferServices {
public:
    using CFakeRelayStreams::CFakeRelayStreams;

    void SetRecordingConfiguration(CMediaRecorderConfiguration* pConfiguration);
    void SetRecordingStateAnswer(int iAnswer) { m_iRecordingStateAnswer = iAnswer; }

    // IRelayRecordingServices.
    void BroadcastRecordingStatus() override;
    int HandleLocalRecordingStateChange(int iValue) override;
    CMediaRecorderConfiguration* GetRecordingConfiguration() override;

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
    std::atomic<CMediaRecorderConfiguration*> m_pConfiguration{nullptr};
    std::atomic<int> m_iRecordingStateAnswer{0};
};
