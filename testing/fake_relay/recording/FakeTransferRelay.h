#pragma once
// The fake relay core with the transfer agents: its web handler serves a
// GET or HEAD of "/<directory>/<name>" from the recordings root through an
// upload agent, and a scripted remote side answers download requests with
// blocks that it drops, repeats and reorders as seeded.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "testing/fake_relay/recording/CapturingTransferLink.h"
#include "testing/fake_relay/recording/FakeRelayRecording.h"

class CFakeTransferRelay;

class CScriptedFileRemote : public IXmlRecordObserver {
public:
    struct SBehaviour {
        double dDropRate = 0;
        double dDuplicateRate = 0;
        int iReorderWindow = 1;  // blocks picked at random from the first n queued
        uint32_t dwSeed = 1;
        int iBlockSize = 1000;
    };

    explicit CScriptedFileRemote(CFileDownloadAgentsCollection& downloads) : m_downloads(downloads) {}

    void SetBehaviour(const SBehaviour& behaviour);
    // Files by remote name (the folder is not looked at).
    void AddFile(const std::wstring& name, std::string bytes);
    // A request of a transfer (its receive token) for a range.
    void Request(int32_t iToken, const std::wstring& name, uint64_t qwOffset, uint64_t qwSize,
                 CMessagingConnectionContext* pLink, int32_t iDeviceID);
    // Delivers up to iBlocks queued blocks; how many were taken off.
    int Pump(int iBlocks = 1 << 30);
    int CountQueued();
    // Requests seen, as "name offset size".
    std::vector<std::string> Requests();

    void OnXmlRecord(CMessagingConnectionContext* pLink, IXMLAble& record) override;

private:
    struct SBlock {
        int32_t iToken = 0;
        std::wstring name;
        uint64_t qwOffset = 0;
        int iSize = 0;
        bool bMissing = false;
        CMessagingConnectionContext* pLink = nullptr;
        int32_t iDeviceID = 0;
    };
    void Deliver(const SBlock& block);

    CFileDownloadAgentsCollection& m_downloads;
    std::mutex m_mutex;
    SBehaviour m_behaviour;
    std::mt19937 m_random{1};
    std::map<std::wstring, std::string> m_files;
    std::deque<SBlock> m_queue;
    std::vector<std::string> m_requests;
};

class CFakeTransferRelay : public CFakeRelayRecording {
public:
    explicit CFakeTransferRelay(const SOptions& options = SOptions());
    ~CFakeTransferRelay() override;

    CFileUploadAgentsCollection& Uploads() { return m_uploads; }
    CFileDownloadAgentsCollection& Downloads() { return m_downloads; }
    CScriptedFileRemote& Remote() { return m_remote; }
    // Acknowledgement packets as "37 1" or "55 <count>".
    std::vector<std::string> Acknowledgements();
    // Ends the agents and drops what the schedulers still hold.
    void Shutdown();

    bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) override;
    // A real agent over these downloads and the recording configuration.
    CMediaDownloadAgent* CreateMediaDownloadAgent() override;
    CFileDownloadAgentsCollection* GetFileDownloadAgents() override { return &m_downloads; }
    bool SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption) override;
    bool SendFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pConnection,
                                    int iStorageHostType) override;

private:
    CFileUploadAgentsCollection m_uploads;
    CFileDownloadAgentsCollection m_downloads;
    CScriptedFileRemote m_remote;
    std::mutex m_ackMutex;
    std::vector<std::string> m_acks;
    bool m_bShutDown = false;
};
