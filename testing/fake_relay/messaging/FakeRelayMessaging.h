#pragma once
// A relay core for the tests of the messaging layer and above: the real
// packet pool and real schedulers (main, sending, storage; an absent one
// falls back to main) on a stepping raw clock, every call logged in order
// with its key arguments, and scripted answers and settings. It holds one
// mutex and never holds it while calling into a link.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "messaging/IMessagingProtocolManagement.h"
#include "net/packets/BinaryPacketsPool.h"
#include "testing/MemoryDatagramSender.h"
#include "testing/SteppingRawClock.h"

class CScheduler;

class CFakeRelayMessaging : public virtual IMessagingProtocolManagement {
public:
    struct SOptions {
        int iPoolPackets = 64;
        bool bSendingScheduler = true;
        bool bStorageScheduler = true;
    };
    struct SSettings {
        bool bReleasing = false;
        bool bAcceptsInsecureLinks = true;
        bool bAcceptsSecureLinks = true;
        bool bOutgoingMonitorMessages = true;
        int iMaxPacketDataSize = 1000;
        int iPacketStreamMapSize = 256;
        int iTlsVerbose = 0;
        int iPollingThreads = 1;
        bool bDatagramSenders = true;  // CreateDatagramSender gives one
        AccessLevel accessLevel = AccessLevelAdministrative;
        std::wstring applicationName = L"Relay";
        int64_t llRunningTime = 0;
    };

    CFakeRelayMessaging();
    explicit CFakeRelayMessaging(const SOptions& options);
    ~CFakeRelayMessaging() override;
    CFakeRelayMessaging(const CFakeRelayMessaging&) = delete;
    CFakeRelayMessaging& operator=(const CFakeRelayMessaging&) = delete;

    // Never deletes: the test owns the fake; the count shows who holds it.
    int AddRef() override { return m_iRefs.fetch_add(1) + 1; }
    int Release() override { return m_iRefs.fetch_sub(1) - 1; }
    int GetRefCount() const { return m_iRefs.load(); }

    // The clock, the schedulers and the pool.
    CSteppingRawClock& Clock() { return m_clock; }
    CBinaryPacketsPool& Pool() { return m_pool; }
    IScheduler* MainScheduler();
    // Null when the fake was made without one.
    IScheduler* SendingScheduler();
    IScheduler* StorageSchedulerOrNull();
    // Polls every scheduler until a round runs nothing (at most iRounds).
    void DrainSchedulers(int iRounds = 100);
    // Aborts what every scheduler still holds.
    void AbortSchedulers();
    // Pool packets by state (BPS_AVAIL .. BPS_RESERVED); a handed-out packet
    // that claims "Avail" is counted nowhere, so the sum falls short.
    std::array<int, 5> CountPoolStates();

    // The call log.
    std::vector<std::string> Calls();
    int CountCalls(const std::string& name);
    void ClearCalls();

    // Settings and scripted answers.
    SSettings GetSettings();
    void SetSettings(const SSettings& settings);
    void SetReleasing(bool bReleasing);
    // The answer of a bool operation, by name; the default is each
    // operation's own (true for the handlers).
    void SetAnswer(const std::string& operation, bool bAnswer);
    void SetConnectionMessages(std::vector<std::string> messages);
    void SetApplicationMessage(std::string message);
    void SetDeviceMessages(int32_t iDeviceID, std::vector<std::string> messages);
    void SetConnectionEventHandler(IConnectionProtocolManagement* pHandler);
    void SetPacketParser(IPacketParser* pParser);
    // Packets kept by ProcessContextPacket (answer true), oldest first; the
    // caller gives them back.
    std::vector<SBinaryPacketFields*> TakeKeptPackets();
    // The message handlers read this many payload bytes after the message
    // (ReadAdditionalData) and record them; 0 reads none.
    void SetPayloadRead(int iLength);
    // The datagram senders handed out, oldest first.
    std::vector<CMemoryDatagramSender*> DatagramSenders();
    // A sender CreateDatagramSender hands out, in the order given, before
    // it makes memory ones (not counted here; the caller gets a reference).
    void AddDatagramSender(IPacketsSender* pSender);

    // IPacketStreamOwner, IRelayPacketServices.
    SBinaryPacketFields* AllocateBinaryPacket(int iType) override;
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType) override;
    int GetFreeBinaryPacketsCount() override;
    IScheduler* GetScheduler() override;
    int GetObtainablePacketsCount() override;
    int GetPacketReserve() override;
    IScheduler* GetStorageScheduler() override;

    // IMessagingProtocolManagement.
    bool IsReleasing() override;
    bool AcceptsInsecureLinks() override;
    bool AcceptsSecureLinks() override;
    bool GetOutgoingMonitorMessagesSwitch() override;
    int GetMaxPacketDataSize() override;
    int GetPacketStreamMapSize() override;
    int GetTlsVerbose() override;
    IConnectionProtocolManagement* GetConnectionEventHandler() override;
    IPacketParser* GetPacketParser() override;
    IPacketsSender* CreateDatagramSender(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                         const char* szLocalAddress) override;
    bool HandleConnectionTermination(CMessagingConnectionContext* pContext) override;
    void ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool& bRelease) override;
    bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleMonitorMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                   SMessageBuffer* pBuffer) override;
    bool BuildConnectionMessages(std::vector<std::string>& messages, CMessagingConnectionContext* pContext) override;
    bool BuildApplicationMessage(std::string& message, CMessagingConnectionContext* pContext) override;
    bool BuildDeviceMessagesById(int32_t iDeviceID, std::vector<std::string>& messages,
                                 CMessagingConnectionContext* pContext) override;
    bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext, AccessLevel level) override;
    AccessLevel GetDeviceAccessLevelForContext(int32_t iDeviceID, CMessagingConnectionContext* pContext) override;
    void HandleTrackerPacket(CMessagingConnectionContext* pContext, const char* szRemoteAddress, int iRemotePort,
                             const STrackerMessage& message) override;
    bool SendFcmDataMessage(const char* szApplication, const char* szToken, const uint8_t* pData,
                            int iLength) override;

    // IRelayWebHandlers.
    bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) override;
    bool HandleHttpPost(CMessagingConnectionContext* pContext, const char* szUrl, const uint8_t* pBody,
                        int64_t llLength) override;
    bool AcceptLargeHttpContent(CMessagingConnectionContext* pContext, const char* szUrl, int64_t llLength) override;
    bool HandleRtspOptionsRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspSetupRequest(CMessagingConnectionContext* pContext, const char* szUrl,
                                const char* szTransport) override;
    bool HandleRtspPlayRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspTeardownRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspGetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspSetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl) override;
    bool HandleRtspServerReply(CMessagingConnectionContext* pContext, int iStatusCode,
                               const char* szTransport, const char* szSession) override;
    bool HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpChunkReader& reader) override;
    bool HandleRtmpClientConnect(CMessagingConnectionContext* pContext) override;
    bool HandleRtspClientConnect(CMessagingConnectionContext* pContext) override;
    bool SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext,
                                      SSocialNetwork1Parameters* pParameters) override;
    void HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext, const uint8_t* pBody, int iLength,
                                      SSocialNetwork1Parameters* pParameters) override;
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext, const char* szCookie) override;
    void StartWebSocketMonitor(CMessagingConnectionContext* pContext) override;
    std::wstring GetApplicationName() override;
    int64_t GetRunningTime() override;

protected:
    // Appends one line to the call log.
    void Record(std::string line);
    // The scripted answer, or the default.
    bool Answer(const std::string& operation, bool bDefault);
    // Records a packet handed over for good and returns it to the pool.
    void TakeOverPacket(const char* szOperation, SBinaryPacketFields* pPacket);
    // Kept packets that a later layer may hand out again.
    virtual int CountReusablePackets() { return 0; }
    std::mutex& Mutex() { return m_mutex; }

private:
    SBinaryPacketFields* Hand(SBinaryPacketFields* pPacket, int iType);
    // The element's "cvn:Id" and the payload read, for the call log.
    std::string DescribeMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer);
    bool RecordAndAnswer(const char* szOperation, CMessagingConnectionContext* pContext, const std::string& detail,
                         bool bDefault = true);

    CSteppingRawClock m_clock;  // first: the schedulers read it from their start
    std::atomic<int> m_iRefs{0};
    std::mutex m_mutex;
    CBinaryPacketsPool m_pool;
    IScheduler* m_pMain = nullptr;
    IScheduler* m_pSending = nullptr;
    IScheduler* m_pStorage = nullptr;
    std::set<SBinaryPacketFields*> m_handedOut;  // every packet ever handed out
    std::vector<std::string> m_calls;
    SSettings m_settings;
    std::map<std::string, bool> m_answers;
    std::vector<std::string> m_connectionMessages;
    std::string m_applicationMessage;
    std::map<int32_t, std::vector<std::string>> m_deviceMessages;
    IConnectionProtocolManagement* m_pEventHandler = nullptr;
    IPacketParser* m_pPacketParser = nullptr;
    std::vector<std::unique_ptr<CMemoryDatagramSender>> m_senders;
    std::vector<IPacketsSender*> m_scriptedSenders;
    std::vector<SBinaryPacketFields*> m_kept;
    int m_iPayloadRead = 0;
};
