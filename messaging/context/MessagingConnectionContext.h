#pragma once
// The engine of one link between this program and one peer. The relay core
// creates it (always as AutoDeleteThreadObjectImpl<CMessagingConnectionContext>),
// starts it with one of the four start operations, hands it connection
// events and polls it; channels and the push client send through it. The
// implementation is split by concern into MessagingConnectionContext_*.cpp.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Lockable.h"
#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "core/Stopwatch.h"
#include "core/io/Connection.h"
#include "core/io/DataTransportHandler.h"
#include "messaging/ConnectionEnumerations.h"
#include "messaging/MessageBuffer.h"
#include "messaging/MediaPacketLink.h"
#include "messaging/PeerNodeState.h"
#include "messaging/PartialInputBudget.h"
#include "messaging/SlowSenderLimits.h"
#include "messaging/MessagePacketEntries.h"
#include "messaging/MessagingConnectionInfo.h"
#include "messaging/NetworkCommandContext.h"
#include "messaging/push/XmlRecordSender.h"
#include "messaging/tracker/TrackerTextReader.h"
#include "net/AddressResolutionHandler.h"
#include "net/TrafficCounter.h"
#include "messaging/web/HttpRequestReader.h"
#include "messaging/web/ExtensionDataSlots.h"
#include "net/packets/PacketArrivalStatistics.h"
#include "records/console/IMessagingConnectionContext.h"
#include "records/device/RecordingsList.h"

class CBiPacketStream;
class CJSONObject;
class CRtmpLinkEngine;
class CRtmpMessageWriter;
struct SRtmpChunkHeader;
class CXMLElement;
class ITrailingBuffersProvider;
class IXMLAble;
class CBufferedConnectionReader;
class CHostAddressResolution;
class CMonitorIdentification;
class CSafeStreamBuffer;
class CSharedBlock;
class CSharedMessageFrame;
class CSharedPacketFrame;
class IGuestSendBuffer;
class CXMLLogMessage;
class CSecureInternetConnection;
class CStdSecureSession;
class IConnectionProbe;
class IExternalMessagingSink;
class IFileUploadAgent;
class IHasPreferredConnectionContext;
class IInternetConnection;
class IMessagingProtocolManagement;
class IMonitorChannel;
class INetworkConnectionsProvider;
class IPacketsSender;
class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;
struct SSocialNetwork1Parameters;

// Disconnection time T, near-disconnection time and the two keep-alive
// thresholds, in seconds (one poll counts as one second).
struct SConnectionTimeouts {
    int32_t iDisconnection = 60;
    int32_t iNearDisconnection = 45;
    int32_t iFirstKeepAlive = 18;
    int32_t iSecondKeepAlive = 36;
};

class CMessagingConnectionContext : public ILink,
                                    public INetworkCommandContext,
                                    public IDataTransportHandler,
                                    public IAddressResolutionHandler,
                                    public ILockableSticky,
                                    public IMessagingConnectionContext,
                                    public IMediaPacketLink,
                                    public IXmlRecordSender {
public:
    static constexpr int kReaderCapacity = 131072;
    static constexpr int kSentTextsRing = 10;
    static constexpr int64_t kAcceptedResendPeriod = 1200000;
    static constexpr int64_t kResendPeriod = 1000000;
    static constexpr int kClosingPollsBeforeRelease = 3;

    CMessagingConnectionContext();
    ~CMessagingConnectionContext() override;
    CMessagingConnectionContext(const CMessagingConnectionContext&) = delete;
    CMessagingConnectionContext& operator=(const CMessagingConnectionContext&) = delete;

    // IDisconnectable, ILink.
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    // INetworkCommandContext.
    INetworkConnectionsProvider* GetConnectionsProvider() override;
    // IDataTransportHandler: a send the link started with itself as target.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;
    // IAddressResolutionHandler.
    void OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress) override;
    // ILockable: the lock outside users take around the link as a whole.
    bool Lock(uint32_t dwMilliseconds) override;
    bool Unlock() override;
    // IMessagingConnectionContext.
    bool HasDeviceAccess(int32_t iDeviceID, AccessLevel level) override;

    // Start operations; each ends with ResetConnection.
    void StartTcpClientProtocol(IMessagingProtocolManagement* pRelay, IInternetConnection* pConnection,
                                bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress, int iPort,
                                bool bOwnThread, IXMLLogger* pLogger, INetworkConnectionsProvider* pProvider,
                                EConnectionFormat format, bool bTls);
    void StartUdpClientProtocol(IMessagingProtocolManagement* pRelay, bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iPort, IXMLLogger* pLogger,
                                INetworkConnectionsProvider* pProvider, EConnectionFormat format);
    void StartFcmClientProtocol(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger,
                                const char* szApplication, const char* szDevice);
    void StartExternalMessagingProtocol(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger,
                                        IExternalMessagingSink* pSink);

    // Lifecycle.
    void ResetConnection();
    void DropConnection();
    void DropDatagramSender();
    void ResetSecureSession();
    void ReleaseResources();
    void SetClosing();
    // True when the state changed; the status listener hears of it.
    bool ReportConnectionState(bool bConnected);
    // The closed event of the link's connection (under the main lock):
    // true when the link is an outgoing one that opened and should now
    // reconnect.
    bool HandleConnectionClosed();
    // The connection of an outgoing link was seen open.
    void NoteConnectionOpened() { m_bEverOpened = true; }
    // The connection of an outgoing link is open: the conversation starts.
    void BeginOpenedConnection(IInternetConnection* pConnection);
    // Logs the text with the link's addresses (at level 2).
    void LogConnectionEvent(const wchar_t* wszText);
    // Resets the conversation state of an outgoing link after it closed;
    // the poll connects again.
    void Reconnect();
    // Cancels the five tasks ("send binary packet" for every packet).
    void CancelPendingTasks();

    // Tasks.
    // The packet goes out from the scheduler with itself as completion
    // target; a packet that cannot be scheduled is completed with -786.
    bool ScheduleSendPacket(SBinaryPacketFields* pPacket, bool bClearPollCounter);
    // Schedules the start of the conversation (a pending one is dropped).
    bool StartClientConversation();
    // The message-packet queue has a current packet and no send in flight.
    bool ScheduleMessageQueueSend();
    bool ScheduleAckSend();
    bool ScheduleResendCheck();
    // The conversation's first messages, by format (run by its task).
    bool StartConversation();
    bool SendClientConnectionMessage();

    // Time-outs.
    void SetConnectionTimeout(int32_t iSeconds, bool bAccepted);
    void SetDisconnectionTime(int32_t iSeconds);
    SConnectionTimeouts GetTimeouts();
    void SetSlowSenderLimits(const SSlowSenderLimits& limits);
    // An accepted link that has not yet completed its first message or
    // request head.
    bool IsAwaitingFirstExchange() const { return m_bAccepted && !m_bExchanged.load(); }

    // Counted references for use outside the locks; null when none.
    IInternetConnection* GetConnection(CStickyPtr<IInternetConnection>& holder);
    IPacketsSender* GetDatagramSender(CStickyPtr<IPacketsSender>& holder);
    bool IsConnectedTo(IInternetConnection* pConnection);

    // Small setters and accessors.
    void SetListenerKind(int32_t iKind);
    int32_t GetListenerKind() const { return m_iListenerKind.load(); }
    void SetLocalAddressAndUdpPort(const char* szAddress, int iPort);
    void SetLocalAddressAndPort(const char* szAddress, int iPort);
    void SetLocalAddress(const char* szAddress);
    void SetNetworkInterfaceName(const wchar_t* wszName);
    std::wstring GetNetworkInterfaceName();
    void SetPeerDescription(const wchar_t* wszName);
    bool SetUdpRemoteAddress(const char* szAddress, int iPort, bool bOnlyIfSameAsTcp);
    void CopyTcpRemoteToUdp();
    void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
    // The identification this side logs in with; false when none is set.
    bool GetMonitorIdentification(CMonitorIdentification& identification);
    void SetStatusListener(IConnectionProbe* pListener);
    // Counted; null detaches it. While one is set, every reply goes through it.
    void SetGuestSendBuffer(IGuestSendBuffer* pBuffer);
    bool HasGuestSendBuffer();
    // Through the guest's buffer when one is set, else straight out; a reply
    // that finds no room there closes the link (false).
    bool SendMessageOrToGuest(const void* pData, int iLength);
    void SetMonitorChannel(IMonitorChannel* pChannel);
    IMonitorChannel* GetMonitorChannel(CStickyPtr<IMonitorChannel>& holder);
    // Counted; the link lets go of it when its resources are released.
    void SetSendingContextProvider(IHasPreferredConnectionContext* pProvider);
    IHasPreferredConnectionContext* GetSendingContextProvider(CStickyPtr<IHasPreferredConnectionContext>& holder);
    void SetHttpUploadAgent(IFileUploadAgent* pAgent);
    void SetPeerRecordings(const CRecordingsList& recordings);
    // Peer records and the sending link (MessagingConnectionContext_Peers.cpp).
    static constexpr int kPeerFeatureCount = 6;
    // Application type, platform, version number, can-upgrade,
    // uses-local-addresses, split-message-packets (the last allows
    // fragments).
    void SetPeerFeatures(const int32_t (&aiValues)[kPeerFeatureCount]);
    void GetPeerFeatures(int32_t (&aiValues)[kPeerFeatureCount]);
    // A copy; empty while the peer announced none.
    CRecordingsList GetPeerRecordings();
    // An address the peer named as its own; false once the map is full.
    static constexpr size_t kMaxPeerAddresses = 64;
    bool AddPeerAddress(const std::wstring& address, int iPort);
    // A copy of the addresses (and ports) the link knows its peer by.
    std::map<std::wstring, int> GetPeerAddresses();
    int GetLocalTcpPort() const { return m_iLocalTcpPort.load(); }
    // The link the sending-context provider names for this one, else this
    // one; with a reference in the holder.
    CMessagingConnectionContext* GetSendingConnection(CStickyPtr<CMessagingConnectionContext>& holder);
    int GetDeviceAccessLevel(int32_t iDeviceID);
    bool AcceptsMonitorMessages();
    bool IsPushLinkFor(const char* szApplication, const char* szDevice);
    bool IsExternalLinkFor(IExternalMessagingSink* pSink);
    bool IsMessagingLink();
    int GetPollsSinceReceive();
    bool GetPacketSendOption();
    void CountReceived(int iBytes);
    STrafficCounter GetTrafficCounter();

    // What the relay core, the connections set and the tests read.
    bool IsActive() override { return m_bActive.load(); }
    bool IsClosing() const { return m_bClosing.load(); }
    bool IsConnected() const { return m_bConnected.load(); }
    bool IsAccepted() const { return m_bAccepted; }
    // For trust and forwarding a push link is a device's own incoming link,
    // though this side opened it and keeps its client role.
    bool CountsAsAccepted() const
    {
        return m_bAccepted || m_cfConnectionFormat.load() == ConnectionFormatFcm;
    }
    bool IsReleased();
    EConnectionFormat GetConnectionFormat() const { return m_cfConnectionFormat.load(); }
    EConnectionRole GetRole() const { return m_crRole.load(); }
    int32_t GetConnectionToken() const { return m_iConnectionToken; }
    int32_t GetSerialId() const { return m_iSerialId.load(); }
    void SetSerialId(int32_t iSerialId) { m_iSerialId = iSerialId; }
    int32_t GetConnectionNumber() const { return m_iConnectionNumber.load(); }
    void SetConnectionNumber(int32_t iNumber) { m_iConnectionNumber = iNumber; }
    int64_t GetResendPeriod() const { return m_llResendPeriod.load(); }
    // Web and RTSP requests handled on the link; the new count.
    int32_t CountRequest() { return ++m_iRequestCount; }
    int32_t GetGuestMonitorId() const { return m_iGuestMonitorId.load(); }
    void SetGuestMonitorId(int32_t iId) { m_iGuestMonitorId = iId; }
    int GetReadState() const { return m_ecvnReadState.load(); }
    int GetTransportSource() const { return m_iTransportSource.load(); }
    std::string GetTcpRemoteName();
    std::string GetTcpRemoteAddress();
    int GetTcpRemotePort() const { return m_iTcpRemotePort.load(); }
    std::string GetUdpRemoteName();
    std::string GetUdpRemoteAddress();
    int GetUdpRemotePort() const { return m_iUdpRemotePort.load(); }
    std::string GetLocalAddressText();
    std::wstring GetPeerDescription();
    bool IsOwnThread() const { return m_bOwnThread; }
    IMessagingProtocolManagement* GetRelay(CStickyPtr<IMessagingProtocolManagement>& holder);
    // The peer node as the handshake made it known.
    CPeerNodeState& PeerNode() { return m_peerNode; }

    // The main lock: the relay core holds it around readable, writable and
    // closed events; the poll and Disconnect take it themselves.
    CMutualExclusion& MainLock() { return m_csMain; }

protected:
    // Task bodies.
    void RunSendMessageQueuePacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortSendMessageQueuePacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void RunSendBinaryPacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortSendBinaryPacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void RunSendAck(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunStartConversation(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunResendCheck(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    // The drop of a task that takes no action of its own.
    void AbortReleasingOnly(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    // Protocol detection and link layers.
public:
    // The readable event, under the main lock: detects what an accepted
    // peer speaks from its first byte, then runs the reader of the format,
    // again while it consumes bytes already buffered, at most
    // kBufferedReadRounds times. False when the link is given up.
    bool DetectProtocol();
    static constexpr int kBufferedReadRounds = 16;
    // The system's own secure session, or TLS (server side when accepted),
    // over the current connection.
    void WrapInSecureSession();
    void WrapInTls();
    bool HasTlsLayer();
    bool HasSecureSessionLayer();

    // Send path.
public:
    bool SendData(const void* pData, int iLength, IDataTransportHandler* pHandler, int iFlags);
    // Whether the link's format carries message texts now (an HTTP link
    // that is yet to become a WebSocket does not).
    bool CarriesMessageTexts() const;
    bool SendXmlTextMessages(const std::vector<std::string>& messages, int iFlags);
    bool SendMessage(const void* pData, int iLength, IDataTransportHandler* pHandler);
    // As SendMessage, for output fanned out to many links: SendSharedMessage
    // queues a reference to bytes of a shared block (unchanged from now
    // on) in place of a copy; both may hold the bytes back until this
    // thread's output pass ends (net/OutputPass.h), so that a link gets
    // one socket write per pass. True when the connection took them all.
    bool SendSharedMessage(CSharedBlock* pBlock, int iOffset, int iLength, IDataTransportHandler* pHandler);
    bool SendMessageCoalesced(const void* pData, int iLength, IDataTransportHandler* pHandler);
    bool SendBlockOnConnection(IInternetConnection* pConnection, const void* pData, int iLength,
                               IDataTransportHandler* pHandler);
    bool SendHeadKeepAlive();

    // XML messages, binary frames and the rest of the send path.
public:
    static constexpr int kMaxXmlMessageLength = 1048576;
    // A frame body above this is refused before anything is allocated.
    static constexpr uint32_t kDefaultFrameBodyLimit = 1048576 + 65536;
    void SetFrameBodyLimit(uint32_t dwBytes) { m_dwFrameBodyLimit = dwBytes; }
    // Format 9: tracker texts, handed to the relay core one by one.
    bool ReadTrackerText();
    bool ReadXmlStream();
    void ParseDataBuffer(SMessageBuffer* pBuffer);
    bool HandleXmlMessage(SMessageBuffer* pBuffer);
    bool HandleExternalXml(const uint8_t* pData, int iLength);
    bool HandleExternalCompressedMessage(const uint8_t* pData, int iLength);
    // The payload bytes after the message being dispatched from pBuffer;
    // the count read.
    int ReadAdditionalData(SMessageBuffer* pBuffer, void* pDestination, int iLength);
    static CXMLElement GetMessageElement(SMessageBuffer* pBuffer);
    static const std::string& GetMessageText(SMessageBuffer* pBuffer);
    bool ReadBinaryConnection();
    // 1 more bytes are buffered, 2 nothing now, 3 reading must end.
    int WaitForMoreData();
    bool SendCompressedMessage(const void* pText, int iLength, IDataTransportHandler* pHandler);
    // piResult, when given, receives the code the target was (or, without
    // a target, would have been) completed with; 1 while the connection
    // holds the target.
    int SendBinaryPacketAsMessage(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                  ITrailingBuffersProvider* pTrailing, int* piResult = nullptr);
    bool SendXmlRecord(IXMLAble& record, int iFlags) override;
    bool SendWebSocketFrame(int iOpcode, const void* pData, int iLength);
    bool SendJsonMessage(const CJSONObject& value);
    // 0 already served, 1 sent now, 2 queued, 3 already queued.
    int QueueDeviceToSend(int32_t iDeviceID);
    void ForgetDevice(int32_t iDeviceID);
    // 1 sent, 2 failed, 3 nothing to do.
    int SendPendingDeviceInformation();
    // Whether the link carries device messages now; the relay core when so.
    bool CanSendDeviceInformation(CStickyPtr<IMessagingProtocolManagement>& relay);
    // One device's connection messages, marked sent already: 1 sent, 2
    // failed, 3 not built.
    int SendDeviceInformation(IMessagingProtocolManagement* pRelay, int32_t iDeviceID);
    void OnWritable();
    bool IsAvailableForFileData();
    void SetFileDataAllowed(bool bAllowed) { m_bFileDataAllowed = bAllowed; }
    // Connection property bits; 0x10: playback packets go without payload.
    static constexpr uint32_t kPropertyPlaybackWithoutPayload = 0x10;
    uint32_t GetPropertyBits() const { return m_dwPropertyBits.load(); }
    void SetPropertyBits(uint32_t dwBits) { m_dwPropertyBits = dwBits; }
    void LeaveTcpNearState();
    // Hands a whole frame body on by its kind.
    void HandleFrameBody();
    // The current reader; the main lock its caller holds keeps it in place.
    CBufferedConnectionReader* GetReader();
    // RTMP: the engine starts at detection and reads on readable events;
    // its output queue drains into the connection as room appears.
    void PrepareRtmpHandshake();
    bool ReadRtmp();
    // Under the main lock; null before the handshake was prepared.
    CRtmpMessageWriter* GetRtmpWriter();
    // False when the connection failed or the queue broke (the link closes).
    bool DrainRtmpOutput();
    // One message from any thread: the main lock is taken around it.
    bool SendRtmpChunked(const SRtmpChunkHeader& header, const uint8_t* pPayload, int iLength);
    // An outgoing RTMP link publishes: the application and tcUrl its
    // "connect" names, and how long each step before the stream may take
    // (0 keeps the current time-out).
    void SetRtmpClientTarget(const std::string& application, const std::string& tcUrl,
                             int32_t iStepTimeoutSeconds);
    // The handshake begins (the link's conversation start).
    bool StartRtmpClient();
    // Under the main lock, once the server made the stream: "publish" on it.
    bool SendRtmpClientPublish(const std::string& streamName);
    // The stream the server made; 0 before.
    uint32_t GetRtmpClientStreamId();
    // For the poll: a step that waited too long closes the link (true).
    bool CheckRtmpClientStep();
    // The session id the server of an outgoing RTSP link gave; empty
    // until it gives one.
    void SetRtspClientSession(const std::string& session);
    std::string GetRtspClientSession();
    // The CSeq of the next request this side sends.
    int32_t NextRtspClientSequence();
    // IMediaPacketLink.
    bool CarriesPlainDatagrams() override;
    bool CanSendFileData() override;
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override;
    // As SendPacketWithHandler; a framed stream link queues a reference to
    // the frame's shared bytes, built once for every link of the fan-out,
    // and its socket write may wait for the end of this thread's output
    // pass. The handler is completed once.
    bool SendSharedPacketFrame(CSharedPacketFrame& frame, IDataTransportHandler* pHandler);
    // A message text of a fan-out, as SendData: binary stream links share
    // one deflated frame, which waits for the pass's end with the rest of
    // the link's output.
    bool SendSharedMessageFrame(CSharedMessageFrame& frame, int iFlags);

protected:
    void RememberSentText(const std::string& text);
    // pBlock null: a copy of pData; else pData lies in pBlock.
    bool SendHeldBackOnConnection(CSharedBlock* pBlock, const void* pData, int iLength,
                                  IDataTransportHandler* pHandler);
    // After a send the connection took: whether device messages may go out
    // at once, as no writable event is to come.
    void NoteWritableAfterSend(IInternetConnection& connection);
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler, bool bClearPollCounter);
    int SendDatagram(const void* pData, int iLength, IDataTransportHandler* pHandler, bool bClearPollCounter);
    // With the message-packet lock held by the caller's guard, which the
    // send leaves while the transport has the packet.
    bool SendCurrentPacket(CMutualExclusionLock& lock);
    bool SendAckPacket();
    void CheckMessagePacketResend(CMutualExclusionLock& lock, bool* pbReschedule);
    // Completes a packet back to its owner with the code.
    static void CompletePacket(SBinaryPacketFields* pPacket, int iResult);

    // Logging with the link's remote address.
    void LogWithRemoteAddress(int iLevel, const wchar_t* wszText);
    void LogMessageWithRemoteAddress(int iLevel, CXMLLogMessage& message);
    int GetLogLevel();

    // Gives up the link: the text is logged once and the link closed.
    bool GiveUpLink(const wchar_t* wszText);
    // The reader of the detected format, from one table.
    bool ReadByFormat();

private:
    // Schedules one of the tasks with a reference to the link; false (and
    // the reference dropped) when there is no scheduler.
    bool ScheduleTask(int64_t llDelay, const char* szName, CScheduledTaskMethod<CMessagingConnectionContext>& task,
                      uintptr_t key1, uintptr_t key2);
    void SetConnection(IInternetConnection* pConnection);  // under the connection lock
    void TakeRelay(IMessagingProtocolManagement* pRelay);
    void TakeLogger(IXMLLogger* pLogger);
    void TakeProvider(INetworkConnectionsProvider* pProvider);
    void TakeScheduler();
    IScheduler* GetScheduler(CStickyPtr<IScheduler>& holder);
    IXMLLogger* GetLogger(CStickyPtr<IXMLLogger>& holder);
    void ApplyTimeouts(int32_t iSeconds, bool bAccepted);
    // A copy of a field that the fields lock guards.
    template <typename T>
    T ReadField(const T& field)
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        return field;
    }

protected:
    // The layers.
    INetworkConnectionsProvider* m_pConnectionsProvider = nullptr;
    IPacketsSender* m_pDatagramSender = nullptr;    // counted
    IInternetConnection* m_pConnection = nullptr;   // counted: the creator may drop it meanwhile
    CSecureInternetConnection* m_pSecureWrapper = nullptr;  // counted
    std::unique_ptr<CBufferedConnectionReader> m_pSecureWrapperReader;
    CStdSecureSession* m_pTlsSession = nullptr;  // counted
    // What each secure layer was put over (compared only).
    IInternetConnection* m_pLinkUnderSecureWrapper = nullptr;
    IInternetConnection* m_pLinkUnderTls = nullptr;
    CStopwatch m_swAge;
    CStopwatch m_swRoundTrip;
    CStopwatch m_swConnected;
    IXMLLogger* m_pLogger = nullptr;  // counted
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    IMessagingProtocolManagement* m_pmpmProtocol = nullptr;  // counted; null once released
    std::unique_ptr<CMessagePacketEntries> m_pPacketEntries;
    SMessagePacketEntry* m_pFirstPacket = nullptr;
    SMessagePacketEntry* m_pLastPacket = nullptr;
    IConnectionProbe* m_pStatusListener = nullptr;  // counted
    std::atomic<int32_t> m_iListenerKind{ListenerKindAny};
    std::map<std::wstring, int> m_mapPeerAddresses;
    CPeerNodeState m_peerNode;
    SPacketArrivalStatistics m_StreamStatistics;
    std::set<int32_t> m_setDevicesToSend;  // these two and m_iDevicesSent under m_csDevices
    std::set<int32_t> m_setDevicesSent;
    CRecordingsList m_PeerRecordings;
    std::unique_ptr<CMonitorIdentification> m_pMonitorIdentification;
    IGuestSendBuffer* m_pGuestSendBuffer = nullptr;  // counted
    IMonitorChannel* m_pMonitorChannel = nullptr;     // counted
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskSendMessageQueuePacket;
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskSendBinaryPacket;
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskSendAck;
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskStartConversation;
    CScheduledTaskMethod<CMessagingConnectionContext> m_taskResendCounter;
    CHostAddressResolution* m_pResolver = nullptr;  // counted
    IScheduler* m_pScheduler = nullptr;              // counted
    IFileUploadAgent* m_pHttpCurrentObject = nullptr;  // counted
    CBiPacketStream* m_pPacketStream = nullptr;        // counted
    IHasPreferredConnectionContext* m_pSendingContextProvider = nullptr;  // counted
    IExternalMessagingSink* m_pExternalSender = nullptr;

    // The five locks, and the one outside users take.
    CMutualExclusion m_csMain;
    CMutualExclusion m_csConnection;
    CMutualExclusion m_csDatagramSender;
    CMutualExclusion m_csResolver;
    CMutualExclusion m_csMessagePackets;
    CMutualExclusion m_csLockable;
    // Texts, counters and small records without a lock of their own.
    CMutualExclusion m_csFields;

    STrafficCounter m_tcReceived;
    STrafficCounter m_tcSent;
    std::wstring m_wszClientName;
    std::wstring m_wszClientVersion;
    std::wstring m_wszLocalInterface;
    std::wstring m_wszPeerDescription;
    std::string m_strLocalAddress;
    std::string m_strTcpRemoteName;
    std::string m_strTcpRemoteAddress;
    std::string m_strUdpRemoteName;
    std::string m_strUdpRemoteAddress;
    std::string m_strRequestUrl;
    int32_t m_iCSeq = 0;
    int32_t m_iRtspSession = 0;
    std::string m_strPushApplication;
    std::string m_strPushDevice;
    std::atomic<int64_t> m_llResendPeriod{kResendPeriod};
    // Set once at the start; read by senders without a lock.
    std::atomic<uint32_t> m_dwProviderFlags{0};
    int32_t m_iInterfaceType = -1;  // -1 until known
    std::atomic<uint32_t> m_iLocalPacketNumber{0};
    std::atomic<uint32_t> m_iAckNumber{0};
    int32_t m_iRtmpChunkSize = 128;
    std::atomic<int32_t> m_iGuestMonitorId{0};
    std::atomic<int32_t> m_iRequestCount{0};
    int32_t m_iPingNumber = 0;
    int32_t m_iLastPeerPing = -1;
    std::atomic<int32_t> m_iQueuedPacketBytes{0};
    std::atomic<int32_t> m_iTcpRemotePort{0};
    std::atomic<int32_t> m_iLocalTcpPort{0};
    std::atomic<int32_t> m_iLocalUdpPort{0};
    std::atomic<int32_t> m_iUdpRemotePort{0};
    int32_t m_iRemoteConnectionToken = 0;
    std::atomic<int32_t> m_iConnectAttempts{0};
    int32_t m_iDevicesSent = 0;
    std::atomic<int32_t> m_iConnectionNumber{-1};
    const int32_t m_iConnectionToken;
    std::atomic<int32_t> m_iSerialId{0};
    std::atomic<int32_t> m_iDatagramsIn{0};
    std::atomic<int32_t> m_iDatagramsOut{0};
    int32_t m_iPacketTransmissions = 0;
    std::atomic<int32_t> m_iPollsSinceTcpSend{0};
    std::atomic<int32_t> m_iPollsSinceUdpSend{0};
    std::atomic<int32_t> m_iPollsSinceTcpReceive{0};
    std::atomic<int32_t> m_iPollsSinceUdpReceive{0};
    std::atomic<int32_t> m_iClosingPolls{0};
    int32_t m_iResendCounter = 0;  // under the message-packet lock

    bool m_bAccepted = false;
    std::atomic<bool> m_bAnnounced{false};
    std::atomic<bool> m_bActive{true};
    std::atomic<bool> m_bStartMessageSent{false};
    std::atomic<bool> m_bFileDataAllowed{false};
    std::atomic<uint32_t> m_dwPropertyBits{0};
    std::atomic<bool> m_bAckOwed{false};
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bFragmentsAllowed{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bSessionEndLogged{false};
    bool m_bOwnThread = false;
    std::atomic<bool> m_bWritableSeen{false};
    // Set once the connection of an outgoing link was seen open; a link
    // that never opened is not reconnected on close (its poll retries).
    std::atomic<bool> m_bEverOpened{false};
    // The give-up text of this link was logged.
    std::atomic<bool> m_bGiveUpLogged{false};
    // The flag copied from the relay core at creation for accepted links.
    bool m_bMonitorMessagesOff = false;
    // The peer's feature values and the relay core's own flags.
    int32_t m_aiPeerFeatures[6] = {0, 0, 0, 0, 0, 0};
    uint32_t m_dwRelayFlags = 0;

    uint8_t m_abFrameHeader[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::atomic<int32_t> m_iPingState{0};
    std::atomic<int32_t> m_iTcpNearState{0};
    std::atomic<int32_t> m_iUdpNearState{0};
    // This link's part of the process's budget for partial input: the
    // frame body, the XML text, the WebSocket payload or the HTTP body
    // being collected (one at a time). Reading thread only; it goes after
    // the buffers it counts.
    CPartialInputShare m_partialInput;
    // The same for the fragments of message packets being collected (the
    // second buffer), on the thread that takes them.
    CPartialInputShare m_fragmentInput;
    SMessageBuffer m_pMessageBuffers[2];
    int32_t m_iFillPos = 0;
    uint32_t m_dwDataSize = 0;
    struct SSentText {
        uint32_t dwPacketNumber = 0;
        std::string text;
    };
    SSentText m_aSentTexts[kSentTextsRing];
    int m_iSentTextsNext = 0;
    int m_iSentTextsCount = 0;
    std::atomic<EConnectionFormat> m_cfConnectionFormat{ConnectionFormatUnknown};
    std::atomic<int32_t> m_ecvnReadState{ReadStateUndefined};
    std::atomic<EConnectionRole> m_crRole{ConnectionRoleNone};
    int32_t m_iRtmpState = 0;
    std::atomic<int32_t> m_iTransportSource{TransportSourceNone};
    SConnectionTimeouts m_Timeouts;
    // Slow-sender state, under the main lock (the limits under the fields
    // lock, the exchange counts atomic): polls before the first exchange,
    // polls of the head in progress, and the floor's window (its polls and
    // the stream offset it began at).
    SSlowSenderLimits m_slowLimits;
    std::atomic<bool> m_bExchanged{false};
    std::atomic<int32_t> m_iExchanges{0};
    bool m_bSlowClosed = false;
    int32_t m_iSeenExchanges = 0;
    int32_t m_iUnfinishedPolls = 0;
    int32_t m_iHeadPolls = 0;
    int32_t m_iWindowPolls = 0;
    int64_t m_llWindowStart = 0;

    // XML stream and frame reader state, and the device sets' lock.
    uint32_t m_dwFrameBodyLimit = kDefaultFrameBodyLimit;
    // Payload of an XML stream message that had not arrived when it was
    // asked for: dropped as it comes (its zero byte too, when still due).
    bool m_bDiscardToZero = false;
    int m_iDiscardBytes = 0;
    CMutualExclusion m_csDevices;
    std::shared_ptr<CRtmpLinkEngine> m_pRtmp;  // under the main lock
    struct SRtmpClientTarget {
        std::string application;
        std::string tcUrl;
        int32_t iStepTimeout = 10;  // seconds
    };
    SRtmpClientTarget m_rtmpClientTarget;  // under the fields lock
    std::string m_strRtspClientSession;    // under the fields lock
    // Tracker text framing, made at the first read; the confirmation goes
    // out once.
    std::unique_ptr<CTrackerTextReader> m_pTrackerText;
    bool m_bTrackerConfirmed = false;
    // HTTP and RTSP (MessagingConnectionContext_Http.cpp) and the status
    // reports (MessagingConnectionContext_Status.cpp).
public:
    // The reader of formats 4, 5, 6 and 8, under the main lock: at most one
    // request per call. Always true: closing is the poll's and the peer's.
    bool ReadHttpRequest();
    // Values of the request being handled (texts valid until the next
    // read); null without a request record.
    const char* GetHttpBoundary();
    const char* GetHttpHost();
    const char* GetHttpAuthorization();
    const char* GetHttpCookie();
    // The first byte range; bSuffix: the last llLength bytes.
    bool GetHttpRange(int64_t& llStart, int64_t& llLength, bool& bSuffix);
    bool IsNonHeadHttpRequest();
    // Whether a browser marks the request as made by a page of another site
    // (Sec-Fetch-Site, or an Origin or Referer naming another host).
    bool IsCrossSiteHttpRequest();
    // A Set-Cookie value the next 200 header of this link carries; taking
    // it forgets it.
    void SetPendingSetCookie(const std::string& value);
    std::string TakePendingSetCookie();
    // What a web link waits for on its next reply; makes the record.
    void ExpectHttpReply(int iExpectedReply);
    void SetSocialNetwork1Parameters(SSocialNetwork1Parameters* pParameters);
    void SetRtspSession(int32_t iSession);
    int32_t GetCSeq();
    std::string GetRequestUrl();
    std::wstring GetClientName();
    std::wstring GetClientVersion();
    // Drops the request record (the link became a WebSocket).
    void DropHttpRequest();

    // Reply builders; each is true when the text was sent.
    bool SendHttpTextReply(int iCode, const char* szReason);
    bool SendRtspStatusReply(int iCode, const char* szReason);
    bool SendHttpContentHeader(const char* szContentType, bool bCacheable, int64_t llLength);
    bool SendHttpContent(const char* szContentType, bool bCacheable, const void* pBody, int64_t llLength,
                         bool bSendBody);
    bool SendRtspReply(const char* szExtraLines);
    bool SendRtspContent(const char* szStatusLine, const char* szContentType, const void* pBody, int iLength);
    bool SendRtspOptionsKeepAlive();
    bool SendCheckStateRequest();
    bool SendServerStatusPage(bool bSendBody);
    bool SendHttpErrorPage(const char* szText, bool bSendBody);
    bool SendHttpRedirectPage(int iSeconds, const char* szUrl, bool bSendBody);
    // The keep-alive of formats 4, 5 and 6 for the poll; true when nothing
    // failed.
    bool MaintainWebConnection();

    // Status reports.
    int WriteStatusReport(char* szBuffer, int iSize);
    void GetConnectionInfo(SMessagingConnectionInfo& info);
    void GetDescriptionText(std::wstring& text);
    void GetEncryptionText(std::wstring& text);
    bool GetRemoteAddressText(std::string& text);
    double GetQueueSaturation();
    double GetSendQueueSaturation();
    int64_t GetLastRoundTripTime();
    // Microseconds.
    int64_t GetOutputQueueDelayTime();
    int64_t GetSendOutputQueueDelayTime();
    // Under the connection lock, or through a counted reference.
    int GetAvailableWriteQueueLength();
    int GetAvailableWriteQueueLengthUnlocked();
    bool IsMonitorLoggedIn();
    bool IsHttpUploadFor(int32_t iContextId, int& iPercent);
    void LogRemoteAddress(CXMLLogMessage& message);
    void LogConnectionAddresses(CXMLLogMessage& message);
    // Closes the counting period of both counters and the packet stream's.
    void CloseTrafficIntervals();
    STrafficCounter GetReceivedTrafficCounter();

    // What the connections set asks of its members
    // (MessagingConnectionContext_Peer.cpp).
    bool IsAnnounced() const { return m_bAnnounced.load(); }
    void SetAnnounced(bool bAnnounced) { m_bAnnounced = bAnnounced; }
    // Live, of the provider, and reached at this remote address and port
    // (a port of 0 is not compared); empty filters match any.
    bool MatchesPeer(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterface, const char* szLocalAddress,
                     const char* szRemoteAddress, int iTcpPort, int iUdpPort);
    // A datagram of this peer arrived: counted here; false when the link
    // is not the peer's.
    bool HandleDatagramFromPeer(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterface,
                                const char* szLocalAddress, const char* szRemoteAddress, int iUdpPort, int iSize);
    void NotifyBeforeClockChange() {}
    void NotifyAfterClockChange() {}
    // The once-a-second upkeep: 0 on, 1 inactive or failed, 2 timed out.
    int PollConnection();

protected:
    // A 200 header with the pending cookie, which it takes.
    std::string HttpContentHeaderText(const char* szContentType, bool bCacheable, int64_t llLength);
    // Answers a request the reader refused; the link then discards its
    // input until it is closed.
    bool RefuseHttpRequest(int iCode);
    bool IsHttpRefused();
    void DiscardHttpInput();
    // For the poll: closes a refused link after it lingered; true then.
    bool CloseRefusedHttpLink();
    static constexpr int kRefusedLingerPolls = 2;
    std::atomic<int32_t> m_iRefusedPolls{0};
    // Hands a complete request to the relay core.
    void DispatchHttpRequest(IMessagingProtocolManagement* pRelay);
    void MakeHttpRequest();

    std::unique_ptr<CHttpRequestReader> m_pHttpRequest;  // under m_csHttpRequest
    CMutualExclusion m_csHttpRequest;
    SSocialNetwork1Parameters* m_pSocialNetwork1Parameters = nullptr;  // the relay core's

    // WebSocket links and web-server extension data
    // (MessagingConnectionContext_WebSocket.cpp).
public:
    // A frame payload above this is skipped unread.
    static constexpr uint32_t kDefaultWebSocketPayloadLimit = 1048576;
    void SetWebSocketPayloadLimit(uint32_t dwBytes) { m_dwWebSocketPayloadLimit = dwBytes; }
    // Checks the current request, sends the 101 reply and makes the link a
    // WebSocket. An unacceptable upgrade is answered, 403 for a foreign
    // Origin, else 400, and the link closes after the answer, so a client
    // does not wait on it. False when nothing could be answered.
    bool AcceptWebSocketUpgrade();
    // The reader of format 11; true when it stopped for want of input.
    bool ReadWebSocketFrames();

private:
    bool RefuseWebSocketUpgrade(int iCode);

public:
    // One data frame's payload; true for a JSON object (and, for a cookie
    // login, an accepted cookie).
    bool HandleWebSocketMessage(const uint8_t* pData, int iLength);
    bool SendWebSocketAlive();
    bool IsWebMonitorRegistered() const { return m_bWebMonitorRegistered.load(); }
    // 1 reading a frame header, 2 reading (or skipping) a payload.
    int GetWebSocketReadState() const { return m_iWebSocketState; }
    // The user of the link's monitor identification; false without one.
    bool GetMonitorUserName(std::wstring& userName);
    // The link's data slot of the extension.
    void** GetExtensionDataSlot(IWebServerExtension* pExtension) { return m_mapExtensionData.GetSlot(pExtension); }

protected:
    // Ping, pong and close: answered here, never handed to the JSON handler.
    bool HandleWebSocketControlFrame(uint8_t byOpcode, const uint8_t* pData, int iLength);
    // Sends a close frame with the status code (none when iLength is 0),
    // reads nothing more and ends the link.
    bool CloseWebSocket(const uint8_t* pCode, int iLength);
    // The link reads and writes WebSocket frames from now on.
    void SwitchToWebSocket();
    void StartWebSocketFrame();

    uint32_t m_dwWebSocketPayloadLimit = kDefaultWebSocketPayloadLimit;
    int m_iWebSocketState = 1;  // under the main lock, as the rest of reading
    int m_iWebSocketCollected = 0;
    uint8_t m_abWebSocketHeader[14] = {};
    uint8_t m_abWebSocketKey[4] = {};
    uint64_t m_qwWebSocketPayloadLength = 0;
    uint64_t m_qwWebSocketPayloadDone = 0;
    bool m_bWebSocketSkipping = false;
    bool m_bWebSocketClosed = false;
    std::vector<uint8_t> m_WebSocketPayload;
    std::atomic<bool> m_bWebMonitorRegistered{false};
    std::string m_pendingSetCookie;  // under m_csFields
    CExtensionDataSlots m_mapExtensionData;
    // Message packets over UDP, the packet stream's control packets, the
    // set-up of packet sessions and outgoing links, and the upkeep
    // (MessagingConnectionContext_MessagePackets.cpp, _Resolve.cpp,
    // _Upkeep.cpp).
public:
    // A datagram carries at most this much; a larger packet never arrives.
    static constexpr int kMaxDatagramLength = 65507;
    // Received serials remembered beside the last one, to know a late copy.
    static constexpr int kRecentSerials = 16;
    // The measured round trip never makes the resend check spin.
    static constexpr int64_t kMinResendPeriod = 1000;
    // Flags 0: one unacknowledged type-13 packet; otherwise queued, numbered
    // and acknowledged type-18 packets. True when queued or sent.
    bool SendMessageAsPackets(const void* pText, int iLength, int iFlags);
    bool ScheduleCurrentPacketSend();
    void SendCurrentPacketSoon();
    // A received packet of type 18 or 13.
    void HandleCompressedMessagePacket(SBinaryPacketFields* pPacket);
    bool ScheduleAck();
    // A received control packet of the packet stream; bRelease is cleared
    // when the stream keeps the packet.
    void HandleControlPacket(SBinaryPacketFields* pPacket, bool& bRelease);
    // An accepted packet stream opened by a start that the relay core has
    // answered itself, before the link existed.
    bool OpenAnsweredPacketStream(SBinaryPacketFields* pStart);
    // The packet stream, with a reference in the holder; made when asked
    // and a datagram sender and a relay core are there.
    CBiPacketStream* SetupPacketStream(CStickyPtr<CBiPacketStream>& holder, bool bCreate);
    bool EnsurePacketStream();
    bool HasPacketStream();
    // An accepted packet stream whose peer has not spoken since its start.
    bool IsWaitingForPacketStreamPeer();
    void StartSecurePacketStream();
    // The datagram sender and the destination; false without a sender.
    bool InitPacketSession(bool* pbDestinationSet);
    // Made on first use, with a reference in the holder.
    CHostAddressResolution* GetResolver(CStickyPtr<CHostAddressResolution>& holder);
    void SetRemoteConnectionToken(int32_t iToken);
    int32_t GetRemoteConnectionToken();
    int GetConnectAttempts() const { return m_iConnectAttempts.load(); }
    uint32_t GetAckNumber() const { return m_iAckNumber.load(); }
    uint32_t GetLocalPacketNumber() const { return m_iLocalPacketNumber.load(); }
    int GetQueuedPacketBytes() const { return m_iQueuedPacketBytes.load(); }
    int GetPingState() const { return m_iPingState.load(); }
    int GetTcpNearState() const { return m_iTcpNearState.load(); }
    int GetUdpNearState() const { return m_iUdpNearState.load(); }

    // Upkeep.
    bool MaintainConnection();
    bool SendUdpAlive();
    bool SendPing();
    bool SendConnectionTokenPacket();
    bool SendUdpAliveAnswer();
    // True when the relay core should answer with a pong.
    bool HandlePingRequest(uint32_t dwToken);
    bool HandlePong(uint32_t dwToken);
    void LeaveUdpNearState();

protected:
    // One end-of-session packet straight to the datagram sender.
    void SendEndOfSessionPacket();
    bool IsRepeatedSerial(uint32_t dwSerial);
    void RememberSerial(uint32_t dwSerial);
    // The collected fragments or the payload, inflated and dispatched.
    void TakeMessagePayload(SBinaryPacketFields* pPacket, uint32_t dwFlags);
    void StartPacketStreamSession();
    void LosePacketStreamSession(bool bReconnect);
    // The connect attempt of an outgoing TCP link that is not connected;
    // true when the connection is open after it.
    bool MakeConnectAttempt(IInternetConnection* pConnection);
    // Asks the resolver for the remote name of one side; an immediate
    // answer goes to OnAddressResolved.
    void ResolveRemoteName(bool bUdp);
    // The poll's UDP and TCP checks; -1 when the poll goes on.
    int CheckUdpSilence();
    int CheckTcpSilence(IInternetConnection* pConnection);
    // An accepted link that owes its first message or a request head past
    // its deadline, or sends a begun message slower than the floor, is
    // closed; 2 then, else -1.
    int CheckSlowSender(IInternetConnection* pConnection);
    // What the peer is in the middle of sending, for CheckSlowSender.
    enum ESendProgress { SendProgressIdle, SendProgressHead, SendProgressMessage };
    ESendProgress GetSendProgress(EConnectionFormat format);
    // A complete message, frame or request head came.
    void NoteExchangeComplete();
    // Sets what the link holds of partial input; past the budget the link
    // is logged and closed, and false comes back.
    bool HoldPartialInput(int64_t llBytes);
    // After a message: large blocks go back to the system, and the link
    // holds only what stays.
    void SettlePartialInput();
    // After the fragments of a message: the same for the second buffer.
    void SettleFragmentInput();
    // The keep-alive of formats 1 and 2; 0.
    int MaintainMessagingLink();
    bool SendTokenPacket(int iType, uint32_t dwToken);

    uint32_t m_adwRecentSerials[kRecentSerials] = {};
    int m_iRecentSerialNext = 0;
    int m_iRecentSerialCount = 0;
    // Fragments of one message are being collected, or dropped up to the
    // last one after the collection outgrew the message limit.
    bool m_bCollectingFragments = false;
    bool m_bDroppingFragments = false;
    std::atomic<bool> m_bRemoteTokenSent{false};
    // A connect attempt is under way; the poll begins the link once the
    // connection is open.
    std::atomic<bool> m_bConnectPending{false};
    // Connect attempts made, and the one whose open began the conversation:
    // the poll and the connected event may both see the same open, and a
    // second start would break a handshake already under way.
    std::atomic<int32_t> m_iOpenAttempt{0};
    std::atomic<int32_t> m_iBegunAttempt{-1};
};
