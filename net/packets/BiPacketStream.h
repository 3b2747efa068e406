#pragma once
// An ordered, acknowledged byte stream over the datagrams between two peers.
// It owns no socket and no thread: its owner feeds it the parsed packets of
// the peer and lends it a datagram sender, packets and a scheduler, on which
// all its timed work runs. Create it as AutoDeleteThreadObjectImpl<CBiPacketStream>;
// every scheduled entry holds a reference on it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "core/Stopwatch.h"
#include "net/InternetConnection.h"
#include "net/TrafficCounter.h"

class CXMLLogMessage;
class IPacketStreamOwner;
class IPacketsSender;
class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;

// Stream packet types.
enum : int {
    BIPS_DATA = 44,
    BIPS_ACK = 45,
    BIPS_RESET = 46,
    BIPS_CLIENT_START = 47,
    BIPS_SERVER_START = 48,
    BIPS_END = 49,
    BIPS_MULTI_ACK = 53,
    BIPS_FEATURES = 54,
    BIPS_ALIVE = 62,
};

// Features a peer announces.
enum : uint32_t {
    BIPS_FEATURE_MULTI_ACK = 0x01,
    BIPS_FEATURE_ALIVE = 0x02,
};

constexpr int kBiPSMaxFrameSize = 1100;
constexpr int kBiPSMaxPendingAcks = 200;
constexpr int64_t kBiPSResendCapMicroseconds = 5000000;
// Every datagram counts its IP and UDP headers as well.
constexpr int kBiPSDatagramOverhead = 28;
// A datagram proves only its session byte, which anyone who sends 256 of
// them hits. So a server keeps a session whose peer it heard within this
// time against a start of another session, and believes no end or reset
// of its session within this time after a packet of a wrong one.
// Longer than the keep-alive interval, so an idle peer stays heard.
constexpr int64_t kBiPSPeerSilenceMicroseconds = 30000000;

class CBiPacketStream : public IInternetConnection {
public:
    CBiPacketStream();
    ~CBiPacketStream() override;
    CBiPacketStream(const CBiPacketStream&) = delete;
    CBiPacketStream& operator=(const CBiPacketStream&) = delete;

    // IDisconnectable, ILink, IConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pBuffer, int iMaxLength) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueSize() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override;

    // IInternetConnection
    const char* GetAddress() override { return m_address.c_str(); }
    int GetPort() override { return 0; }
    void SetAddress(const char* szAddress) override { m_address = szAddress != nullptr ? szAddress : ""; }
    void SetInterfaceName(const wchar_t* wszName) override { m_interfaceName = wszName != nullptr ? wszName : L""; }
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pOwner) override;
    bool IsIdleFor(int64_t iMicroseconds) override;

    // Owner links.
    void SetOwner(IPacketStreamOwner* pOwner);
    void SetPacketsSender(IPacketsSender* pSender);
    void ReleaseOwnerLinks();
    // Not counted; the owner keeps it alive. Null: no logging.
    void SetLogger(IXMLLogger* pLogger) { m_pLogger.store(pLogger); }
    // The peer, for log messages.
    void SetRemoteAddress(const char* szAddress, int iPort);
    void AllocatePacketMaps(uint32_t uiMapSize);

    // Control packets of the peer.
    bool HandleClientStartPacket(SBinaryPacketFields* pPacket);
    // A server's session whose start the owner has answered already, before
    // the stream existed: opened as by the start, with the features sent but
    // no second server start (which a client takes for a new session).
    bool OpenAnsweredSession(SBinaryPacketFields* pStart);
    bool HandleServerStartPacket(SBinaryPacketFields* pPacket);
    bool HandleEndPacket(SBinaryPacketFields* pPacket);
    bool HandleFeaturesPacket(SBinaryPacketFields* pPacket);
    // Clears *pbGiveBack when it keeps the packet to answer with it.
    bool HandleAlivePacket(SBinaryPacketFields* pPacket, bool* pbGiveBack);
    // A reset of the peer's: whether it ends this session. On a server, a
    // match soon after a packet of a wrong session is taken for a guess.
    bool IsSessionMatch(uint8_t bySession);

    // Data and acknowledgements of the peer.
    bool HandleDataPacket(SBinaryPacketFields* pPacket, bool* pbGiveBack, bool* pbNewData, bool* pbReadable);
    bool HandleAckPacket(SBinaryPacketFields* pPacket, bool* pbQueueEmpty, bool* pbAcknowledged, bool* pbWritable);
    bool HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool* pbQueueEmpty, bool* pbAcknowledged,
                              bool* pbWritable);

    bool SendAlive();
    void SendFeatures();
    bool IsOutputQueueEmpty();
    // Raw time.
    int64_t GetOutputDelay();
    bool NeedsRestart();
    // Bytes written; -1 when the text did not fit.
    int WriteStatus(char* szBuffer, size_t size);

    // Whether the peer has sent anything of the session past its start.
    bool HasPeerSpoken();

    // Read-outs for the owner's reports and for tests.
    uint8_t GetSession() const { return m_bySession.load(); }
    bool IsServer() const { return m_bServer.load(); }
    int GetSendWindow() const { return m_iSendWindow; }
    uint32_t GetSerialLimit() const { return m_dwSerialLimit; }
    int GetFrameSize() const { return m_iFrameSize; }
    int GetRemoteFrames() const { return m_iRemoteFrames; }
    uint32_t GetRemoteFeatures() const { return m_dwRemoteFeatures.load(); }
    STrafficCounter GetTrafficCounter();

private:
    using PacketMap = std::map<uint32_t, SBinaryPacketFields*>;

    enum EScheduledKind : int {
        KIND_ACK = 0,
        KIND_RESET,
        KIND_SERVER_START,
        KIND_END,
        KIND_MULTI_ACK,
        KIND_FEATURES,
        KIND_ALIVE,
        KIND_COUNT,
    };

    struct SResendPick {
        SBinaryPacketFields* pPacket = nullptr;
        int64_t delay = 0;  // raw time; 0 is due now
    };

    // Counted copies of the owner links, taken under the links lock.
    CStickyPtr<IPacketsSender> GetSender();
    CStickyPtr<IPacketStreamOwner> GetOwner();
    CStickyPtr<IScheduler> GetSchedulerLink();

    void Clear(int iState);
    // Both queues' packets back (or to their transport); under both locks.
    void ReleaseQueues();
    static void ReleaseQueuedPacket(SBinaryPacketFields* pPacket);
    void StartSession(int iState);
    bool StartClientStart();
    // A one-off control packet on the scheduler's thread.
    bool ScheduleControlPacket(SBinaryPacketFields* pPacket, int iKind, const char* szName);
    // A fresh control packet of that type with the given session, built.
    SBinaryPacketFields* MakeControlPacket(int iType, uint8_t bySession);
    void AnswerWithEnd(uint8_t bySession, const char* szName);
    bool SendPacket(SBinaryPacketFields* pPacket, IPacketsSender* pSender);
    // Status "Send Once", one transport, sent now.
    void SendOnce(SBinaryPacketFields* pPacket, IPacketsSender* pSender);
    bool FindNextPacketToResend(int64_t now, SResendPick& pick);
    int64_t ResendInterval(int iSendCount) const;
    void AddRoundTripSample(int64_t sample);
    int WriteRoom() const;
    bool HandleAcknowledgements(SBinaryPacketFields* pPacket, bool bMulti, bool* pbQueueEmpty,
                                bool* pbAcknowledged, bool* pbWritable);
    void ScheduleResend(IScheduler* pScheduler, int64_t delayRaw, const char* szName);

    // Takes the start's session and frame values; a repeat keeps the session's data.
    void OpenServerSession(SBinaryPacketFields* pStart, bool bRepeat);

    // Logging.
    bool IsLogging(int iLevel);
    void AddPeerParameters(CXMLLogMessage& message);
    void AddSessionParameters(CXMLLogMessage& message, uint8_t byPacketSession);
    void LogInvalidSession(const wchar_t* wszText, uint8_t byPacketSession, bool bWithStatus);
    void LogStart(const wchar_t* wszText, int iLevel, SBinaryPacketFields* pPacket);

    // What the peer proved of the open session (idle lock inside).
    void NoteHeard();
    bool IsPeerHeard();
    void NoteWrongSession();
    bool IsGuessing();

    // Tasks.
    void ExecuteResend(IScheduler*, uintptr_t, uintptr_t, bool*);
    void ExecuteControl(IScheduler*, uintptr_t key1, uintptr_t key2, bool*);
    void AbortControl(IScheduler*, uintptr_t key1, uintptr_t key2);
    void ExecuteClientStart(IScheduler*, uintptr_t, uintptr_t, bool*);
    void ExecuteAck(IScheduler*, uintptr_t, uintptr_t key2, bool*);
    void AbortAck(IScheduler*, uintptr_t, uintptr_t);
    void ExecuteMultiAck(IScheduler*, uintptr_t, uintptr_t, bool*);
    void AbortMultiAck(IScheduler*, uintptr_t, uintptr_t);
    void ExecuteAlive(IScheduler*, uintptr_t, uintptr_t, bool*);
    void AbortAlive(IScheduler*, uintptr_t, uintptr_t);
    void AbortDropReference(IScheduler*, uintptr_t, uintptr_t);

    std::atomic<bool> m_bServer{true};
    std::atomic<uint8_t> m_bySession{0};
    std::atomic<int> m_iState{CONNECTION_STATE_DISCONNECTED};
    std::atomic<uint32_t> m_dwRemoteFeatures{0};

    // Frame parameters.
    int m_iLocalFrames = 0;
    int m_iRemoteFrames = 0;
    int m_iFrameSize = kBiPSMaxFrameSize;
    int m_iSendWindow = 0;
    uint32_t m_dwSerialLimit = 0xFFFFFFFFu;

    // Output side (output lock).
    uint32_t m_dwNextOutSerial = 0;
    PacketMap m_output;
    std::atomic<int> m_iOutputLength{0};  // read without the lock
    std::atomic<int> m_iWriteRoom{0};     // read without the lock
    std::atomic<int> m_iSendFrameSize{kBiPSMaxFrameSize};  // read without the lock
    int m_iNeverSent = 0;
    int m_iResent = 0;
    int m_iMultiAcks = 0;
    int m_iSingleAcks = 0;
    int m_iNewAcks = 0;
    int m_iOldAcks = 0;
    std::atomic<int> m_iQueuedBytes{0};
    int m_iJoined = 0;
    std::atomic<int> m_iSentSinceReceived{0};  // also reset by the data handler

    // Input side (input lock).
    uint32_t m_dwNextInSerial = 0;
    int m_iReadOffset = 0;
    PacketMap m_input;
    uint32_t m_pendingAcks[kBiPSMaxPendingAcks];
    int m_iPendingAcks = 0;
    int m_iNewData = 0;
    int m_iOldData = 0;
    int m_iMaxSentAcks = 0;

    // Round-trip values, raw time (output lock).
    int64_t m_rttLast = 0;
    int64_t m_rttMin = 0;
    int64_t m_rttMax = 0;
    int m_iRttCount = 0;
    int64_t m_resendCap = 0;
    int64_t m_lastResendDelay = 0;

    std::atomic<int> m_scheduled[KIND_COUNT];

    CScheduledTaskMethod<CBiPacketStream> m_resendTask;
    CScheduledTaskMethod<CBiPacketStream> m_controlTask;
    CScheduledTaskMethod<CBiPacketStream> m_clientStartTask;
    CScheduledTaskMethod<CBiPacketStream> m_ackTask;
    CScheduledTaskMethod<CBiPacketStream> m_multiAckTask;
    CScheduledTaskMethod<CBiPacketStream> m_aliveTask;

    CMutualExclusion m_linksLock;  // innermost
    IPacketsSender* m_pSender = nullptr;  // counted
    IPacketStreamOwner* m_pOwner = nullptr;  // counted
    IScheduler* m_pScheduler = nullptr;  // counted
    std::atomic<IXMLLogger*> m_pLogger{nullptr};

    std::string m_address;
    std::wstring m_interfaceName;
    std::string m_remoteAddress;
    int m_iRemotePort = 0;

    CMutualExclusion m_idleLock;
    CStopwatch m_idle;
    // Idle lock: the last packet of the session past its start, and the
    // last packet of a wrong session (server only).
    CStopwatch m_heard;
    bool m_bHeard = false;
    CStopwatch m_wrongSession;
    bool m_bWrongSession = false;
    CStopwatch m_outputBusy;  // output lock
    bool m_bOutputBusyRan = false;

    CMutualExclusion m_inputLock;
    CMutualExclusion m_outputLock;  // taken before the input lock

    CMutualExclusion m_trafficLock;
    STrafficCounter m_traffic;  // traffic lock

    // Log-once flags: true while armed.
    std::atomic<bool> m_bLogLocalResources{true};
    std::atomic<bool> m_bLogGlobalResources{true};
    std::atomic<bool> m_bLogTooManyAcks{true};
    std::atomic<bool> m_bLogOutputFull{true};
};
