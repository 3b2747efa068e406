#pragma once
// The fake relay core with the recording and transfer services: each call
// is recorded and answered as scripted; packets handed over for good go
// back to the pool.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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

    // Uploads: the roots by kind and the files recorders write.
    void SetStorageRoot(int iFolderKind, const std::wstring& root);
    void SetWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName);
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) override;
    bool GetStorageRoot(int iFolderKind, std::wstring& root) override;

private:
    std::mutex m_uploadMutex;
    std::map<int, std::wstring> m_storageRoots;
    std::set<std::pair<std::wstring, std::wstring>> m_writingFiles;
    std::atomic<CMediaRecorderConfiguration*> m_pConfiguration{nullptr};
    std::atomic<int> m_iRecordingStateAnswer{0};
};
