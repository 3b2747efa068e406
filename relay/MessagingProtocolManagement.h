#pragma once
// The relay core: one object per program that owns every link, the packet
// pool, the schedulers and the relay threads, and that every transport,
// link, channel, stream, recorder and agent reaches through the interface
// its own folder declares. Create it as
// AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>; the creator
// takes the first reference, calls CreateMembers, and later
// ReleaseAllResources before it lets go.
//
// Members are made by CreateMembers before any thread starts and deleted by
// the destructor after every thread stopped, so they are read without a
// lock. What changes while threads run (the sending thread, the storage
// scheduler, the automatic connection, the logger) is read as a counted copy
// under the small leaf lock m_csMembers. The implementation is split by
// concern into MessagingProtocolManagement_*.cpp.
#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/StickyHolder.h"
#include "core/log/RepeatedLogFilter.h"
#include "messaging/ConnectionEnumerations.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/PartialInputBudget.h"
#include "messaging/SlowSenderLimits.h"
#include "messaging/push/FCMAppCallback.h"
#include "messaging/push/FCMDevicesCallback.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/PacketParser.h"
#include "net/time/GlobalTimeProbe.h"
#include "net/time/TimestampSyncProbe.h"
#include "relay/links/StreamStartAnswers.h"
#include "recording/transfer/LockedAgent.h"
#include "recording/transfer/RelayTransferServices.h"
#include "records/console/DevicePermission.h"
#include "relay/guests/GuestOutput.h"
#include "relay/devices/LoginAttemptLimiter.h"
#include "relay/monitors/MonitorHandlersVector.h"
#include "relay/RelayRegistryServices.h"
#include "relay/media/ReservedPacketsMap.h"
#include "relay/devices/TrackerDeviceProvider.h"
#include "streams/CaptureDeviceChannelsLookup.h"
#include "streams/MediaStreamTarget.h"
#include "streams/RelayStreamServices.h"

class CAccessPermissionTables;
class CCaptureDeviceRules;
class CSharedPacketFrame;
class CAutomaticConnection;
class IActiveConnectionsCountProbe;
class IConnectionProbe;
class INetworkAddressChangesListener;
class CAddressInformationMap;
class CBinaryPacketsPool;
class CCaptureDeviceChannelsMap;
class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CMonitorIdentification;
class CMemBlockPtr;
class IXMLAble;
struct SMaintenanceMessage;
struct SMonitorMessage;
class CCaptureDeviceCommandQueue;
class CConnectionsSet;
class CDeviceLocationsMap;
class CEarthTime;
class CEventsHistory;
class CReservedPacketsMap;
class CPublishedFilesMap;
class CRequestedFilePublishMap;
class CXMLLogMessage;
class IMediaPacketLink;
class CFCMConnections;
class CFCMDevicesMap;
struct SFCMApplication;
struct SFCMServiceSettings;
struct SSocialNetwork1Parameters;
struct SSocialNetworkParameters;
class CFileDownloadAgentsCollection;
class CFileUploadAgent;
class CFileUploadAgentsCollection;
class CLocationsHistory;
class CManagementPollingThread;
class CMonitorChannel;
class CMonitorChannelsMap;
class CMediaRecordersCollection;
class CMediaStream;
class CMediaStreamsMap;
class CNetworkProvidersMap;
class CPlaybackAgentsCollection;
class CScheduler;
class CSchedulerPollingThread;
class CSendingContextThread;
class ISocketTrafficListener;
class IPacketsReceiver;
class INetworkConnectionsProvider;
class CSoftwareUpdatesCollection;
class CUserSessionCookiesMap;
class CRecordingsList;
class CWebServerExtContextsMap;
class CXMLElement;
class CURLParametersMap;
class IHasCaptureDeviceInformation;
class ICaptureDeviceHandler;
class CCaptureDeviceHandlersVector;
class IConnectionsListener;
class IDisconnectable;
class IExternalUserRules;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SCaptureDeviceEvent;
struct SMediaStreamKey;
struct SMediaStreamTarget;
class IHasLastDeviceStatus;
struct SDateTime;
struct SMeasurements;
struct SMissingPacketsRequest;

// True unless the text is exactly ".mp4" (case counts).
bool IsNotMp4Extension(const wchar_t* wszExtension);

// The identity the program announces of itself.
struct SApplicationIdentity {
    int32_t iApplicationType = 0;
    std::wstring applicationName;
    std::wstring productName;
    int32_t iPlatform = 0;
    int32_t iVersionNumber = 0;
};

class CMessagingProtocolManagement : public virtual IMessagingProtocolManagement,
                                     public virtual IRelayTransferServices,
                                     public virtual IRelayStreamServices,
                                     public ICaptureDeviceChannelsLookup,
                                     public IConnectionProtocolManagement,
                                     public IPacketParser,
                                     public ITimestampSyncProbe,
                                     public IGlobalTimeProbe,
                                     public IFCMAppCallback,
                                     public IFCMDevicesCallback,
                                     public IRelayRegistryServices {
public:
    static constexpr int kDefaultPoolPackets = 2048;
    static constexpr int32_t kDefaultConnectionTimeout = 60;  // seconds
    static constexpr int32_t kDefaultPendingLinksPerAddress = 64;
    static constexpr int kMaxPacketDataSize = 1000;
    static constexpr int kPacketStreamMapSize = 256;
    // Stream starts answered whose peer has not spoken since: a start is one
    // datagram that anyone can forge from any source, so it holds no link,
    // only a small record, and the oldest record goes when there are more.
    static constexpr size_t kMaxHalfOpenStarts = 32768;
    static constexpr int64_t kEverySecondPeriod = 1000000;
    static constexpr int kTimeQueryRuns = 3600;
    static constexpr uint32_t kPollingWaitMs = 100;

    // The pool size and the time-out of new links; tests use smaller ones.
    explicit CMessagingProtocolManagement(int iPoolPackets = kDefaultPoolPackets,
                                          int32_t iConnectionTimeout = kDefaultConnectionTimeout);
    CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
    CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

    // Life cycle (MessagingProtocolManagement.cpp).
    void CreateMembers();
    void SetApplicationIdentity(int32_t iApplicationType, const wchar_t* wszApplicationName,
                                const wchar_t* wszProductName, int32_t iPlatform, int32_t iVersionNumber);
    SApplicationIdentity GetApplicationIdentity();
    std::wstring GetProductInitials();
    // Counted; also handed to the members that log.
    void SetLogger(IXMLLogger* pLogger);
    // With a reference in the holder; null when none is set.
    IXMLLogger* GetLogger(CStickyPtr<IXMLLogger>& holder);
    // Stops every thread (joined), drops every link and aborts every job;
    // safe to call twice.
    void ReleaseAllResources();
    static int32_t GetApplicationVersionNumber() { return 0x06060000; }

    // Settings the session fills.
    void SetDevicesLimit(int32_t iLimit) { m_iDevicesLimit.store(iLimit); }
    // Deadlines for slow peers of accepted links, given to each new link.
    void SetSlowSenderLimits(const SSlowSenderLimits& limits);
    // How many accepted links from one address may wait for their first
    // message or request head at once; 0 for no cap.
    void SetPendingLinksPerAddress(int32_t iLimit) { m_iPendingLinksPerAddress = iLimit; }
    // What the partial messages of all links together may hold, in bytes
    // (CPartialInputBudget::kDefaultLimit at first); 0 for no budget.
    void SetPartialInputBudget(int64_t llBytes) { CPartialInputBudget::Process().SetLimit(llBytes); }
    int64_t GetPartialInputBudget() const { return CPartialInputBudget::Process().GetLimit(); }
    int32_t GetDevicesLimit() const { return m_iDevicesLimit.load(); }
    void SetDirectPeerDefault(bool bDirect) { m_bDirectPeerDefault.store(bDirect); }
    bool GetDirectPeerDefault() const { return m_bDirectPeerDefault.load(); }
    void SetConnectivityMark(bool bMark) { m_bConnectivityMark.store(bMark); }
    bool GetConnectivityMark() const { return m_bConnectivityMark.load(); }
    void SetOutgoingConnectionOption(int32_t iOption) { m_iOutgoingConnectionOption.store(iOption); }
    int32_t GetOutgoingConnectionOption() const { return m_iOutgoingConnectionOption.load(); }
    void SetAcceptsInsecureLinks(bool bAccept) { m_bAcceptInsecure.store(bAccept); }
    void SetAcceptsSecureLinks(bool bAccept) { m_bAcceptSecure.store(bAccept); }
    // The host the network-time client asks; empty asks nobody.
    void SetNtpServerHostName(const char* szHostName);
    CAccessPermissionTables* GetAccessPermissionTables() { return m_pAccessTables.get(); }
    CSoftwareUpdatesCollection* GetSoftwareUpdatesCollection() { return m_pSoftwareUpdates.get(); }
    CMediaRecordersCollection* GetMediaRecordersCollection() { return m_pRecorders; }
    void SetAutomaticRecordingSwitch(bool bOn);
    bool GetClockSetMark() const { return m_bClockSet.load(); }
    bool IsStorageEnabled() const { return m_bStorageFlag.load(); }
    int32_t GetStorageState() const { return m_iStorageState.load(); }
    int GetLocalServerTcpPort() const { return m_iLocalServerTcpPort.load(); }
    int GetLocalServerUdpPort() const { return m_iLocalServerUdpPort.load(); }
    int GetPoolSize() const { return m_iPoolPackets; }
    int32_t GetConnectionTimeout() const { return m_iConnectionTimeout; }

    // Members, for the shell and the tests.
    CConnectionsSet* GetConnectionsSet() { return m_pConnections.get(); }
    // Stream starts answered whose peers have not spoken since.
    size_t GetHalfOpenStartCount();
    CNetworkProvidersMap* GetNetworkProvidersMap() { return m_pNetworkProviders.get(); }
    CBinaryPacketsPool* GetBinaryPacketsPool() { return m_pPool.get(); }
    CMediaStreamsMap* GetMediaStreamsMap() override { return m_pMediaStreams.get(); }
    CFileUploadAgentsCollection* GetFileUploadAgents() { return m_pUploadAgents.get(); }
    CFileDownloadAgentsCollection* GetFileDownloadAgents() override { return m_pDownloadAgents.get(); }
    CMonitorHandlersVector* GetMonitorHandlers() { return m_pMonitorHandlers.get(); }
    CEarthTime* GetEarthTime() { return m_pEarthTime; }
    CAddressInformationMap* GetAddressInformationMap() { return m_pAddressInformation.get(); }
    CWebServerExtContextsMap* GetWebServerExtContexts() { return m_pWebExtensions.get(); }
    // Devices, monitors and guests registries.
    CCaptureDeviceChannelsMap* GetCaptureDeviceChannelsMap() { return m_pDevices.get(); }
    CMonitorChannelsMap* GetMonitorChannelsMap() { return m_pMonitors.get(); }
    CGuestMonitorChannelsMap* GetGuestMonitorChannelsMap() { return m_pGuests.get(); }
    CFCMDevicesMap* GetFCMDevicesMap() { return m_pFcmDevices.get(); }
    int GetRecordersHandlerIndex() const { return m_iRecordersHandlerIndex; }

    // Monitor messages (MessagingProtocolManagement_MonitorMessages.cpp).
    // A message along its monitors chain; bFromPeer marks a stream header
    // that came from a link. The number of remote monitors reached, or 1
    // for one local handler, or 0.
    int DistributeMonitorMessageFrom(const SMonitorMessage& message, int iFlags, bool bFromPeer);
    // True when the message must not be distributed.
    bool FilterMonitorMessage(const SMonitorMessage& message, bool bFromPeer);
    void DistributeDeviceEvent(const SCaptureDeviceEvent& event);
    // A binary packet that travelled inside a monitor message on the link,
    // handled as the link's own under the lock its caller already holds.
    // The packet's parse result (BPR_OK also when the pool had no packet
    // to give: the bytes are then dropped as any packet's are).
    int ProcessLinkPacket(CMessagingConnectionContext* pContext, const uint8_t* pData, int iLength);
    // The stream's codec header to a monitor target; nothing for others.
    void SendMediaStreamHeaderToMonitor(const SMediaStreamKey& key, const SMediaStreamTarget& target);

    // Device events and locations (MessagingProtocolManagement_DeviceEvents.cpp).
    void AddCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    bool DistributeDeviceLocation(const SDeviceLocation& location, SBinaryPacketFields* pPacket, bool bDetachPacket);
    // The packet goes to the monitors allowed its permission; counted,
    // sent and completed over one choice. The number chosen.
    int DistributeDevicePacketToRemoteMonitors(SBinaryPacketFields* pPacket, int32_t iDeviceID, int32_t iPermission);
    void FlushDeviceEvents(int32_t iDeviceID);
    void FlushDeviceLocations(int32_t iDeviceID);

    // Device command routing (MessagingProtocolManagement_CommandRouting.cpp).
    // Whether the requester may send the command; may rewrite the name and
    // enabled state of "Set Channel Attributes".
    bool CheckCommandPermission(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool SendCommandToDevice(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext,
                             bool bOption);
    // True when this side dealt with the command and it goes no further.
    bool ForwardCaptureDeviceCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    void ExecuteLocalCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    void SendStopStreamingCommand(const SMediaStreamKey& key);
    // Runs the queued recordings, playback and files commands in order.
    void ExecuteQueuedCommands();
    // The keeper of the devices' self images; not owned, outlives the relay.
    void SetSelfImageKeeper(IHasLastDeviceStatus* pKeeper);
    CPlaybackAgentsCollection* GetPlaybackAgents() { return m_pPlayback.get(); }
    // The role the recordings, playback and files group decides by: a
    // link may not claim to be this side's own console.
    static int32_t GetEffectiveMachineRole(const SCaptureDeviceCommand& command,
                                           CMessagingConnectionContext* pContext);
    // Whether the command type belongs to that group.
    static bool IsLocallyExecutedCommand(int32_t iType);

    // Who may read, rename or delete a file of this side's storage
    // (MessagingProtocolManagement_FileAccess.cpp). Links this side opened
    // hold every right.
    bool IsLocalServerFileAccessAllowed(CMessagingConnectionContext* pContext, int32_t iStorageSource,
                                        const std::wstring& relativeDirectory, const std::wstring& fileName,
                                        const wchar_t* wszAction, EDevicePermission ePermission,
                                        AccessLevel requiredDefaultLevel);
    bool VerifyFeaturePermission(int32_t iDeviceID, EDevicePermission ePermission,
                                 CMessagingConnectionContext* pContext);
    AccessLevel GetContextDefaultAccessLevel(CMessagingConnectionContext* pContext);
    // "Allow User Device Access" between two device applications; the
    // routing passes the result on.
    bool HandleAllowUserDeviceAccess(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The root folder of a storage source (1 recordings, 2 software
    // updates, 3 downloads); empty when there is none.
    std::wstring GetStorageSourceFolder(int32_t iStorageSource);
    // Root + relative directory + '/', the directory checked to stay under
    // the root (empty for the root itself); false when it would not.
    bool GetStorageDirectoryPath(int32_t iStorageSource, const std::wstring& relativeDirectory, std::wstring& path);
    // A plain name that also joins under a root (no drive or stream form).
    static bool IsAcceptedFileName(const std::wstring& name);
    // IsLocalServerFileAccessAllowed, also without its log (for listings).
    bool CheckServerFileAccess(CMessagingConnectionContext* pContext, int32_t iStorageSource,
                               const std::wstring& relativeDirectory, const std::wstring& fileName,
                               const wchar_t* wszAction, EDevicePermission ePermission,
                               AccessLevel requiredDefaultLevel, bool bLog);

    // The storage folders on the web (MessagingProtocolManagement_WebFiles.cpp):
    // relativePath is URL-decoded UTF-8 after the route's prefix; false lets
    // the router answer 404. A listing shows the viewer only the files it
    // may download.
    bool DoHttpUpload(CMessagingConnectionContext* pContext, int32_t iStorageSource, const std::string& relativePath,
                      bool bSendBody);
    bool GetHtmlFileList(int32_t iStorageSource, const std::wstring& relativeFolder, std::string& page,
                         CMessagingConnectionContext* pViewer = nullptr);
    bool SendHtmlFileList(CMessagingConnectionContext* pContext, int32_t iStorageSource,
                          const std::wstring& relativeFolder, bool bSendBody);

    // The storage folders a console browses
    // (MessagingProtocolManagement_Recordings.cpp). Checks apply to server
    // commands from links (role 3 from a link counts as 2), never to the
    // console's own commands.
    static bool IsCheckedServerCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    void SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool DeleteRecordingDirectory(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The running recordings of a device's video and audio channel pair:
    // this server's recorder's identifier and the one the device's status
    // lists (for a local device both are the server's); -1 where none.
    // False for an unknown device.
    bool GetChannelRecordingIdentifier(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                                       int32_t& iServerRecording, int32_t& iDeviceRecording);

    // Services of the shell and the windows (MessagingProtocolManagement_Services.cpp).
    // Administrative for a local device, the level this side holds for a
    // connected one, else Forbidden.
    AccessLevel GetDeviceAccessLevel(int32_t iDeviceID);
    // Whether this side may send the command to its device: server and
    // local commands and local devices always; a connected device by the
    // features its link allows, or without them by the level this side
    // holds; never an unregistered device.
    bool IsDeviceCommandAllowed(const SCaptureDeviceCommand& command);
    int GetActiveConnectionsCount();
    CMessagingConnectionContext* FindConnectionContextById(int32_t iSerialId,
                                                           CStickyPtr<CMessagingConnectionContext>& holder);
    int GetAvailableBinaryPacketsCount();
    int64_t GetMainSchedulerTime();
    void AddTrafficCounters(uint32_t dwAmount, uint32_t dwBytes1, uint32_t dwBytes2, uint32_t dwBytes3);
    uint32_t GetTrafficCounter(int iIndex);
    // The serial id of the first active link of that direction.
    bool FindConnectionContextId(bool bIncoming, int32_t& iSerialId);
    bool IsPushDevice(int32_t iDeviceID) override;
    bool GetRecordingStatus(CRecordingsList& recordings);
    // Where a channel's recording is found: this side's recorders, the
    // device's links that this side opened, and the device's own status
    // (the recorders again for a local device); -1 where not. False for a
    // device that is neither local nor connected. Media type 1 video, 2 audio.
    bool GetChannelRecordingState(int32_t iDeviceID, int32_t iMediaType, int32_t iChannel, int iOption,
                                  int32_t& iLocal, int32_t& iLinks, int32_t& iDevice);
    bool IsChannelBeingRecorded(int32_t iDeviceID, int32_t iMediaType, int32_t iChannel, int iOption);
    int StartRecordingFromStatus(const CRecordingsList& recordings);
    // The links, the guests and the streams as text; the length written.
    int WriteStatusReport(char* szBuffer, int iSize);
    int WriteRecordersReport(char* szBuffer, int iSize);
    // The ids above 0 of a comma-separated list; their count.
    static int ParseDeviceIdList(const wchar_t* wszText, std::vector<int32_t>& ids);

    // Threads and timed jobs (MessagingProtocolManagement_Threads.cpp).
    int StartPollingThreads(ISocketTrafficListener* pListener, int iCount);
    // What the program starts: one per core it may run on, at most
    // kMostDefaultPollingThreads, at least 1.
    static int GetDefaultPollingThreadsCount();
    static constexpr int kMostDefaultPollingThreads = 4;
    bool StartStorageThread();
    void EnableStorageScheduler(bool bEnable);
    bool CreateSendingContextThread();
    // At least 1.
    int GetPollingThreadsCount();
    IScheduler* GetMainScheduler();
    // The scheduler of the sending thread for the index (-1: its default),
    // which may change it; none (and -1) without the thread.
    IScheduler* GetSendingContextProvider(int32_t& iIndex);
    void PollMainScheduler();
    void RunEverySecondJobs();
    void HandleLocalRecordingConfigChanged();
    void SetTime(const SDateTime& time);
    void StartEarthTime(INetworkConnectionsProvider* pProvider);
    void WriteDailyTrafficSummary();
    uint32_t GetSecondsCounter() const { return m_dwSecondsCounter.load(); }
    // True while the every-second job waits in the main scheduler: it is put
    // back only after a run has ended, one period after that end.
    bool IsEverySecondJobWaiting();

    // Storage state, midnight updates and the clock from a server
    // (MessagingProtocolManagement_Storage.cpp).
    void TestStorage();
    // True when the state changed (and the local device handlers heard).
    bool SetStorageState(int32_t iState);
    void ScheduleMidnightStorageUpdate(bool bSwitch);
    bool SetTimeFromString(const wchar_t* wszTime);
    // The storage test of one folder: the state it gives.
    static int32_t TestStorageFolder(const std::wstring& folder, uint64_t& qwTotalBytes);
    // Seconds from the instant to the time of day of the next local
    // calendar day, with that day's own offset; false when the local date
    // of the instant is not valid.
    static bool GetDelayToNextLocalDay(int64_t llNow, int iSecondsOfDay, int64_t& llDelay);
    // The midnight job's decision at the instant: whether recording files
    // are cut, and the delay of its next run; false when the chain stops.
    static bool PlanMidnightStorageUpdate(int64_t llNow, bool& bCut, int64_t& llDelay);
    uint64_t GetStorageTotalBytes() const { return m_qwStorageTotalBytes.load(); }

    // File transfers and publishing (MessagingProtocolManagement_FileTransfer*.cpp).
    // Command 59 run here: checks, then the upload agent started or reused;
    // true when the upload started. pContext is null for the console's own.
    bool SendDeviceFileContent(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // Types 33, 37 and 55: to this side's upload agent, else towards the
    // device holding the file; bRelease is cleared when the packet was
    // handed on. True when taken or forwarded.
    bool HandleDeviceFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pContext,
                                            bool& bRelease);
    // Maintenance 11 and 12 of a link.
    bool HandleFileContentRequest(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    bool HandleFileRequestError(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // Maintenance 22: the file written on the storage thread, answered by 23.
    void StartFilePublishing(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // A publish result code (0 written, 2 no valid date, 3 no folder, 4 not
    // written); the file's address in address.
    int PublishFileToDownloads(int32_t iDeviceID, const std::wstring& host, const std::wstring& fileName,
                               const uint8_t* pData, size_t size, std::wstring& address);
    // Maintenance 27 of a device's own link.
    void SetDeviceImageAddress(const SMaintenanceMessage& message, CMessagingConnectionContext* pContext);
    // The image address held for a connected device; true when it is not
    // empty.
    bool GetDeviceImageAddress(int32_t iDeviceID, std::wstring& address);
    CRequestedFilePublishMap* GetRequestedFilePublishMap() { return m_pPublishRequests.get(); }
    // The files written by PublishFileToDownloads and their devices.
    CPublishedFilesMap* GetPublishedFilesMap() { return m_pPublishedFiles.get(); }

    // Connection events and packet intake (MessagingProtocolManagement_Events.cpp).
    void DisconnectEverything();
    int DisconnectRemoteClients();
    void HandleNetworkChanges();

    // Packets (MessagingProtocolManagement_Packets.cpp).
    int ReportBinaryPacketsPool(char* szBuffer, int iSize);

    // Datagram sessions (MessagingProtocolManagement_Datagrams.cpp): the
    // packet stream's control packets, the older packet session, and the
    // answer to a sender without a link.
    struct SDatagramSource {
        IPacketsReceiver* pReceiver = nullptr;
        INetworkConnectionsProvider* pProvider = nullptr;
        const char* szLocalAddress = nullptr;
        const wchar_t* wszInterface = nullptr;
    };
    // True for the packet stream's control types, whatever became of them.
    bool ProcessStreamPacket(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                             CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool& bRelease);
    // True for types 10, 12, 13, 16, 17 and 18.
    bool ProcessLegacyPacket(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                             CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool& bRelease);
    // A bare reset session message to the sender; true when sent whole.
    bool RejectInvalidContextPacket(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                                    int iType, int iSize);
    void LogReceivedStreamPacket(int iLevel, const wchar_t* wszText, const char* szSenderAddress, int iSenderPort,
                                 bool bAcceptance);
    // The order of the processors for one parsed datagram; the context's
    // main lock is held by the caller when there is a context.
    void DispatchDatagramPacket(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                                CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool& bRelease);

    // Reserved media packets (MessagingProtocolManagement_ReservedPackets.cpp).
    // The packets given back to the pool: the kept ones not being sent.
    int ReleaseLostPackets();
    // False when the device is neither served locally nor connected.
    bool GetMediaPacketTimeId(uint32_t dwDeviceID, int32_t iMediaType, uint32_t dwChannelIndex,
                              uint32_t dwPacketIndex, uint64_t qwTime, SReservedPacketKey& key);
    void RemoveDeviceMediaPacketsFromReservedMap(int32_t iDeviceID);
    int ReportReservedPacketsMap(char* szBuffer, int iSize);
    int GetReservedPacketsCount();
    // The stream's Update for a packet this thread holds: one the stream
    // did not keep becomes "Send Once" (a kept one is "Send Res." already),
    // then the entries the store evicted are told to their streams and
    // released. True when kept.
    bool UpdateMediaStream(CMediaStream* pStream, const SMediaPacket& record, SBinaryPacketFields* pPacket,
                           IMediaPacketLink* pLink);

    // Binary packet processing (MessagingProtocolManagement_BinaryPackets.cpp).
    // False for the types that are not a link's (the older datagram
    // protocol may know them); the release flag as ProcessContextPacket's.
    bool ProcessContextPacketByType(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                    bool& bRelease);
    // A type-66 packet along its route list.
    bool SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, bool& bRelease);

    // Missing-packet resending and latency (MessagingProtocolManagement_Resending.cpp).
    void ResendMissingPackets(CMessagingConnectionContext* pContext, const SMissingPacketsRequest& request);
    bool CalculateLatency(int32_t iDeviceID, uint64_t qwMediaTime, uint64_t qwCurrentTime, uint64_t& qwLatency);

    // Media relay to monitors (MessagingProtocolManagement_MediaRelay.cpp).
    // A live media packet of a device's connection; clears the release flag
    // when it takes the packet.
    void HandleBinaryMediaPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                 bool& bRelease);
    // Sends the packet to the stream's remote monitor targets, completing it
    // once for each one not reached; false (nothing planned) when releasing
    // or without bytes.
    bool DistributeMediaToRemoteMonitors(const SMediaPacket& record, SBinaryPacketFields* pPacket,
                                         const std::vector<SMediaStreamTarget>& targets, int iMonitorTargets);
    // The four running totals of skipped stream packets.
    void GetSkippedPacketsStatistics(int64_t& llGaps, int64_t& llLongDelay, int64_t& llLongQueue,
                                     int64_t& llManyPackets) const;

    // "Clone media section": the recorders cut the section, and their
    // message goes back along the monitors chain. The recorders' answer.
    bool CloneMediaSection(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);

    // Servers and listeners (MessagingProtocolManagement_Servers.cpp).
    bool StartServer(INetworkConnectionsProvider* pProvider, const char* szLocalAddress, int iTcpPort, int iUdpPort);
    bool StartDatagramListener(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                               const char* szLocalAddress, int* piPort);
    // The new server with a reference for the caller, or null.
    IConnectionsListener* StartConnectionsServer(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                                 int* piPort);

    // Capture devices served inside the program (LocalDeviceHandlers.cpp):
    // every device lookup asks them first. Registering announces the
    // device to the monitors, unregistering its disconnection.
    bool RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    bool UnregisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    // Event 26 "Device Disconnected" for the device, and every link hears
    // that it left.
    void RecordDeviceDisconnection(int32_t iDeviceID);
    // Queues on a monitor's link every local device it may be told of.
    void QueueLocalDevicesForMonitor(CMessagingConnectionContext* pContext);
    // Queues the local and the relayed devices on a ready monitor's link
    // and starts sending them.
    void AnnounceDevicesToConnection(CMessagingConnectionContext* pContext);
    CCaptureDeviceHandlersVector* GetLocalDeviceHandlers() { return m_pLocalDevices.get(); }
    // The local handler of the device, counted (the caller releases it).
    ICaptureDeviceHandler* FindLocalDevice(int32_t iDeviceID);
    // The global-time switch lets network and location times set the
    // clock through the local handlers' time rules.
    void SetGlobalTimeSwitch(bool bOn) { m_bGlobalTimeSwitch = bOn; }
    void HandleGlobalTime(int64_t llUnixSeconds, int iSource);

    // Tracker messages (MessagingProtocolManagement_Tracker.cpp): without a
    // provider every one is only logged. Null removes the provider.
    void SetTrackerDeviceProvider(ITrackerDeviceInformationProvider* pProvider);
    // The IMEI of the latest tracker message the provider knew no device for.
    std::string GetLastUnmatchedImei();

    // Client streams: a device's live stream pushed to an outside RTSP,
    // RTMP or HTTP server (MessagingProtocolManagement_ClientStreams.cpp).
    // The link with a reference for the caller, or null for a bad URL or
    // while releasing. Audio channel -1: none; carrier 1 TCP, 2 UDP, other
    // the format's default.
    CMessagingConnectionContext* StartStreamToServer(INetworkConnectionsProvider* pProvider, const char* szUrl,
                                                     int32_t iDeviceID, int32_t iVideoChannel,
                                                     int32_t iAudioChannel, const wchar_t* wszUserName,
                                                     const wchar_t* wszPassword, int32_t iCarrier);
    // Track 1 audio, 2 video.
    bool SendRtspClientSetup(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest, int iTrack);
    bool SendRtspClientRecord(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest);
    // How long each RTMP client step before the publish may wait.
    void SetRtmpClientStepTimeout(int32_t iSeconds) { m_iRtmpClientStepTimeout = iSeconds; }

#include "relay/links/MessagingProtocolManagement_Links.inc"

    // IConnectionProtocolManagement.
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;
    // IPacketParser.
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t** ppBuffer, int* piSize) override;
    // ITimestampSyncProbe, IGlobalTimeProbe.
    void OnTimestampSync(uint64_t ullServerMidpoint, int64_t llLocalMidpoint) override;
    void OnGlobalTime(uint64_t ullUnixSeconds) override;
    // IFCMAppCallback, IFCMDevicesCallback.
    void OnFcmMessageFromDevice(const std::string& applicationName, const std::string& deviceToken,
                              const CJSONObject& data) override;
    void OnFcmDeviceUnreachable(const std::string& applicationName, const std::string& deviceToken) override;
    void OnFcmDeviceRemoved(int32_t iDeviceID, const std::string& reason) override;
    // ICaptureDeviceChannelsLookup.
    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder) override;
    // IRelayRegistryServices (MessagingProtocolManagement_Login.cpp).
    bool CanBuildDeviceMessages(int32_t iDeviceID, CMessagingConnectionContext* pContext) override;
    void ConnectPeers(CMessagingConnectionContext* pFirst, CMessagingConnectionContext* pSecond) override;
    void ReviewVideoRates(const CCaptureDeviceStatus& status) override;
    bool IsMediaMessagesOn(CMessagingConnectionContext* pContext) override;
    bool IsDirectPeer(CMessagingConnectionContext* pContext) override;
    int32_t GetUserIdentifier(CMessagingConnectionContext* pContext) override;

    // Push-messaging devices (MessagingProtocolManagement_Push.cpp). The
    // settings go in before the polling threads start; by default no
    // application is registered, so nothing is contacted.
    void ApplyFcmSettings(const SFCMServiceSettings& settings, const std::vector<SFCMApplication>& applications);
    void RegisterFcmApplicationServer(const std::string& applicationName, uint32_t dwSenderLow, uint32_t dwSenderHigh,
                                      const std::string& serverKey);
    // The devices file; the registered devices' links connect through the
    // provider. The number of devices put back into the registry.
    int RestoreFcmDevices(const std::wstring& path, INetworkConnectionsProvider* pProvider);
    void RemoveAllFcmDevices();
    bool HandleFcmClientRequest(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    void HandleFcmDeviceMessage(const std::string& applicationName, const std::string& deviceToken,
                                const uint8_t* pData, int iLength);

    // Social-network broadcast (MessagingProtocolManagement_SocialNetwork.cpp).
    // The request's connection (counted, for the caller), or null.
    IDisconnectable* StartRequestToSocialNetwork1(INetworkConnectionsProvider* pProvider,
                                                  const SSocialNetworkParameters& parameters);

    // Device login and logout (MessagingProtocolManagement_Login.cpp).
    void SetStreamingApplicationsLimit(int32_t iLimit) { m_iStreamingLimit.store(iLimit); }
    int32_t GetStreamingApplicationsLimit() const { return m_iStreamingLimit.load(); }
    int32_t GetStreamingApplicationsCount() const { return m_iStreamingCount.load(); }
    // Counts a streaming application's device against the limit; false
    // (and the device told "Device not allowed") when no place is free.
    bool AcceptStreamingApplication(CCaptureDeviceChannel* pChannel, CMessagingConnectionContext* pContext);
    // How long a link whose device the access tables refused stays open
    // for the refusal to reach it.
    static constexpr int64_t kRefusedDeviceLinger = 3000000;
    // The devices of a closed link leave, or stay semi-online.
    void HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext);
    // The monitor of a closed link leaves the monitors registry.
    void HandleMonitorsConnectionTermination(CMessagingConnectionContext* pContext);
    // Counted, also in the monitors registry; null removes them. Nothing
    // in the program installs any.
    void SetExternalUserRules(IExternalUserRules* pRules);
    IExternalUserRules* GetExternalUserRules(CStickyPtr<IExternalUserRules>& holder);

    // Monitor login (MessagingProtocolManagement_Login.cpp). The reserved
    // pair a browser presents to log its user out; it grants nothing.
    static constexpr const wchar_t* kLogoutUserName = L"byebye";
    static constexpr const wchar_t* kLogoutPassword = L"nopasswd";
    bool HandleMonitorIdentification(CMessagingConnectionContext* pContext, const CMonitorIdentification& identification,
                                     bool bAnswerWithPages);
    void AcceptMonitorUser(CMessagingConnectionContext* pContext, const CMonitorIdentification& identification);

    // Message envelope (MessagingProtocolManagement_Login.cpp): the record
    // being dispatched and the bytes it declares after it (cvn:DataSize),
    // kept in the block; false when they did not all arrive or the size is
    // out of bounds.
    bool ReadRecordWithAttachedData(CMessagingConnectionContext* pContext, SMaintenanceMessage& record,
                                    CMemBlockPtr& block, SMessageBuffer* pBuffer);
    bool ReadRecordWithAttachedData(CMessagingConnectionContext* pContext, SMonitorMessage& record,
                                    CMemBlockPtr& block, SMessageBuffer* pBuffer);
    bool ReadRecordWithAttachedData(CMessagingConnectionContext* pContext, SCaptureDeviceCommand& record,
                                    CMemBlockPtr& block, SMessageBuffer* pBuffer);

    // IBinaryPacketsAllocator, IPacketStreamOwner, IRelayPacketServices.
    SBinaryPacketFields* AllocateBinaryPacket(int iType) override;
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType) override;
    int GetFreeBinaryPacketsCount() override;
    IScheduler* GetScheduler() override;
    int GetObtainablePacketsCount() override;
    int GetPacketReserve() override;
    IScheduler* GetStorageScheduler() override;

    // IMessagingProtocolManagement.
    bool IsReleasing() override { return m_bReleasing.load(); }
    bool AcceptsInsecureLinks() override { return m_bAcceptInsecure.load(); }
    bool AcceptsSecureLinks() override { return m_bAcceptSecure.load(); }
    bool GetOutgoingMonitorMessagesSwitch() override { return false; }
    int GetMaxPacketDataSize() override { return m_iMaxPacketDataSize.load(); }
    int GetPacketStreamMapSize() override { return kPacketStreamMapSize; }
    int GetTlsVerbose() override { return 0; }
    IConnectionProtocolManagement* GetConnectionEventHandler() override { return this; }
    IPacketParser* GetPacketParser() override { return this; }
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
    bool HandleRtspServerReply(CMessagingConnectionContext* pContext, int iStatusCode, const char* szTransport,
                               const char* szSession) override;
    void HandleRtspInterleavedData(CMessagingConnectionContext* pContext, int iChannel, const uint8_t* pData,
                                   int iLength) override;
    bool HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpChunkReader& reader) override;
    // The RTMP server's commands (MessagingProtocolManagement_RtmpServer.cpp):
    // true when the command was carried out.
    bool HandleRtmpInvoke(CMessagingConnectionContext* pContext, SRtmpChunkReader& reader);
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


#include "relay/guests/MessagingProtocolManagement_Guests.inc"

#include "relay/web/MessagingProtocolManagement_Web.inc"

    // Connection announcements and handshake completion (MessagingProtocolManagement_Handshake.cpp).
    void AnnounceNewConnection(CMessagingConnectionContext* pContext, bool bConnected);
    void HandlePeerConnectionParameters(CMessagingConnectionContext* pContext);
    bool SendLocalAddresses(CMessagingConnectionContext* pContext);
    bool BuildReadyMessages(CMessagingConnectionContext* pContext, std::vector<std::string>& messages);
    bool SendReadyMessages(CMessagingConnectionContext* pContext);

    // Maintenance messages (MessagingProtocolManagement_Maintenance.cpp).
    bool HandleMaintenanceMessage(CMessagingConnectionContext* pContext, SMaintenanceMessage& message);
    bool ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext, const uint8_t* pData, int iLength);
    // The recorders' status (maintenance type 21) on the link; 1 when sent.
    int SendRecordingStatus(CMessagingConnectionContext* pContext);

    // Device messages for a monitor (MessagingProtocolManagement_DeviceMessagesForMonitor.cpp).
    bool BuildDeviceMessagesForMonitor(IHasCaptureDeviceInformation* pDevice, std::vector<std::string>* pMessages,
                                       CMessagingConnectionContext* pContext);
    bool BuildDeviceUserMessage(int32_t iDeviceID, std::string& text);

    // Device status, rules and records (MessagingProtocolManagement_DeviceRecords.cpp).
    // The device's channel, counted, when the link is one of its own.
    CCaptureDeviceChannel* FindDeviceChannelForConnection(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                          CStickyPtr<CCaptureDeviceChannel>& holder);
    bool IsDeviceConnection(int32_t iDeviceID, CMessagingConnectionContext* pContext);
    bool GetDeviceName(int32_t iDeviceID, std::wstring& name);

    // IHasLastDeviceStatus, IDeviceStatusSource.
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override;
    bool GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override;
    bool GetLastDeviceName(int32_t iDeviceID, std::wstring& name) override;
    bool GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                std::string& hash) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) override;
    bool GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;

    // IRelayDeviceServices.
    bool GetDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override;
    bool GetDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& rules) override;
    bool GetDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension) override;
    bool GetDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override;
    bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location) override;
    bool IsLocalDevice(int32_t iDeviceID) override;
    bool IsKnownDevice(int32_t iDeviceID) override;
    bool SendDeviceCommand(const SCaptureDeviceCommand& command) override;
    bool SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption) override;
    bool SendPacketToDevice(SBinaryPacketFields* pPacket) override;
    bool SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket) override;
    int AddMonitorHandler(IMonitorHandler* pHandler) override;
    bool DistributeMonitorMessage(const SMonitorMessage& message, int iRoute) override;
    int GetGuestCodecHeader(const SMediaStreamKey& key, int iHeader, CMemBlockPtr& header, bool& bReported) override;

    // IRelayStreamServices.
    int EstimatePacketRate(const SMediaStreamKey& key) override;
    void GetChannelCodec(const SMediaStreamKey& key, int& iCodec0, int& iCodec1) override;
    void DistributeStreamMedia(CMediaStream* pStream, const SMediaPacket& record, const SMediaStreamTarget* pTargets,
                               int iTargetCount) override;
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override;
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& record) override;
    void AddSkippedPacketsStatistics(int iGap, int iLongDelay, int iLongQueue, int iManyPackets) override;
    bool GetDeviceChannelFlag(int32_t iDeviceID) override;

    // IRelayRecordingServices.
    void BroadcastRecordingStatus() override;
    int HandleLocalRecordingStateChange(int iValue) override;
    CMediaRecorderConfiguration* GetRecordingConfiguration() override;
    int32_t SetFailedStorageState(int32_t iState) override;

    // IRelayTransferServices.
    bool SendPlaybackPacket(const SPlaybackPacket& record, SBinaryPacketFields* pPacket, bool& bRelease) override;
    bool SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket, bool& bRelease) override;
    bool IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount) override;
    CMediaDownloadAgent* CreateMediaDownloadAgent() override;
    bool SendFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pConnection,
                                    int iStorageHostType) override;
    void RescanSoftwareUpdates() override;
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) override;
    bool GetStorageRoot(int iFolderKind, std::wstring& root) override;

    // The console's live events history (the events window and pane).
    CEventsHistory* GetLiveEventsHistory() { return m_pEventsHistory.get(); }

protected:
    friend struct SMaintenanceHandlers;
    // Runs ReleaseAllResources, then deletes the members.
    ~CMessagingProtocolManagement() override;

private:
    // Gives back places of the streaming-applications count, never below 0.
    void GiveBackStreamingApplications(int iCount);
    // Takes one streaming-application place; false when the limit is reached.
    bool TakeStreamingApplication();
    // What outside user rules decided for a link, by its serial id.
    struct SLinkUser {
        int32_t iUserID = 0;
        bool bDirectPeer = false;
    };

    // Task bodies (MessagingProtocolManagement_Threads.cpp).
    void EverySecondJobsTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void HandleRecordingConfigChangedTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2,
                                          bool* pbReschedule);
    void AbortRecordingConfigChanged(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void StoreDownloadedBlockTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void ResendMissingPacketsTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void ReleaseTaskObject(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    // Stops, joins and releases the three kinds of relay threads.
    void StopThreads();

    // Device events and locations.
    // The history a device's entries go to; none for a device not logged in
    // while devices have their own folders. The channel is held meanwhile.
    CEventsHistory* GetEventsHistoryFor(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder);
    CLocationsHistory* GetLocationsHistoryFor(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder);
    void WriteEventsTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void WriteLocationsTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    // The flush-pending mark of a device, made on first use.
    std::atomic<bool>& LocationsFlushMark(int32_t iDeviceID);
    // After the threads stopped: what the histories still buffer.
    void WriteBufferedHistories();

    // Device command routing.
    void DeviceCommandTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    bool ForwardStartStreaming(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool ForwardStopStreaming(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool ForwardStopAllStreams(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool ForwardStartMultipleStreams(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // Adds the target to the key's stream; true when the device must start
    // it (recorded first when media traffic is recorded).
    bool ConnectStreamTarget(const SMediaStreamKey& key, const SMediaStreamTarget& target, bool& bFirstOfSet,
                             CStickyPtr<CMediaStream>& stream);
    // Stops the traffic recording of a stream the recorders alone still
    // watch; true when stopped.
    bool StopTrafficRecordingIfUnwatched(const SMediaStreamKey& key);
    bool ForwardSelfImageRequest(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pDeviceCommandTask;
    std::unique_ptr<CPlaybackAgentsCollection> m_pPlayback;
    std::atomic<IHasLastDeviceStatus*> m_pSelfImageKeeper{nullptr};
    CMutualExclusion m_csFlushMarks;
    std::map<int32_t, std::unique_ptr<std::atomic<bool>>> m_locationsFlushMarks;
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pWriteEventsTask;
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pWriteLocationsTask;

    // Reserved media packets (MessagingProtocolManagement_ReservedPackets.cpp).
    struct SDroppedPacket {
        SReservedPacketKey key;
        SBinaryPacketFields* pPacket;
    };
    // Under the packet-allocation lock: the entries that may go, erased,
    // and those with a status that should not be in the map, left.
    void RemoveAllFromReservedMap(std::vector<SDroppedPacket>& dropped, std::vector<SDroppedPacket>& invalid);
    // Without the allocation lock: the stream lets go of the packet, which
    // then goes on by the map's rule; true when it went back to the pool.
    bool ReleaseDroppedPacket(const SReservedPacketKey& key, SBinaryPacketFields* pPacket);
    // Without the allocation lock; true when the packet's stream exists.
    bool RemoveFromStream(const SReservedPacketKey& key, bool bLogReuse);
    void RunPendingEvictions();
    void LogReserved(int iLevel, CXMLLogMessage& message);
    bool IsReservedLogged(int iLevel);

    // File transfers: the closing packet of a refused upload; a request or
    // acknowledgement towards the device holding the file.
    bool SendTransferEndPacket(CMessagingConnectionContext* pContext, const std::vector<uint32_t>& route,
                               uint32_t dwToken, int32_t iDeviceID);
    bool ForwardFileBlockRequest(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pContext, bool& bRelease);
    // The requester's agent of that route and token, or a new one (locked).
    CLockedAgent<CFileUploadAgent> FindOrCreateUploadAgent(CMessagingConnectionContext* pContext,
                                                           const std::vector<uint32_t>& route, uint32_t dwToken,
                                                           int32_t iTransferId);

    // Binary packet processing (MessagingProtocolManagement_BinaryPackets.cpp).
    // No local device handler serves the device, and the link is one of its
    // connected channel's.
    bool ComesFromDeviceConnection(CMessagingConnectionContext* pContext, uint32_t dwDeviceID);
    // The device id is the link's serial id, or the link is the device's.
    bool PassesDeviceCheck(CMessagingConnectionContext* pContext, uint32_t dwDeviceID);
    void ForEachMonitorHandler(const std::function<void(IMonitorHandler*)>& visit);
    // Builds the packet's bytes again from its fields, its payload inline.
    static bool RebuildPacketFromFields(SBinaryPacketFields* pPacket);
    // Source 1: the device's own connection; 2: the link whose serial id
    // is the packet's device id.
    bool IsPlaybackSource(CMessagingConnectionContext* pContext, uint32_t dwDeviceID, int iSource);
    // Types 14 and 15, and 22 to 24: to the download agent, or along the
    // route list towards a monitor.
    void HandleFileBlockPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool& bRelease);
    void HandleFileEndPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool& bRelease);
    void ForwardAlongRoute(SBinaryPacketFields* pPacket, bool& bRelease);
    void UpdateBatteryRecord(int32_t iDeviceID, const SMeasurements& battery);
    // True when the packet changed the stored live or recording rates.
    bool AcceptVideoRates(const SBinaryPacketFields& packet);
    // Clears the release flag when the task took the packet.
    void ScheduleResend(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket, bool& bRelease);
    std::atomic<bool> m_bLatencyWarningPending{true};

    // Media relay to monitors (MessagingProtocolManagement_MediaRelay.cpp).
    // One planned send (pending completions set): the channel completes the
    // packet whether it takes it or not. True when it took it.
    bool SendDevicePacketToMonitor(CMonitorChannel* pMonitor, SBinaryPacketFields* pPacket);
    // The route list's next hop of a playback packet or status: a local
    // handler (the last id), else a monitor channel the packet is sent to.
    bool SendPlaybackToNextHop(const std::vector<uint32_t>& route, SBinaryPacketFields* pPacket, bool& bRelease,
                               const std::function<bool(int32_t)>& deliverLocally,
                               const std::function<bool(CMonitorChannel*)>& rebuild);
    void LogMedia(int iLevel, CXMLLogMessage& message);
    std::atomic<int64_t> m_allSkippedGaps{0};
    std::atomic<int64_t> m_allSkippedLongDelay{0};
    std::atomic<int64_t> m_allSkippedLongQueue{0};
    std::atomic<int64_t> m_allSkippedManyPackets{0};

private:
    // The first local capture-device handler's device id and rules, which
    // the broadcast request is made for; false without a handler.
    bool GetFirstLocalDevice(int32_t& iDeviceID, CCaptureDeviceRules& rules);
    // A device's channel left the registry: its monitors, its event 26 and
    // every link hear of it.
    void AnnounceDeviceDisconnection(int32_t iDeviceID);
    // Every broadcast request's settings, one per distinct set, under
    // m_csMembers; kept until the destructor (links point at them).
    std::vector<std::unique_ptr<SSocialNetwork1Parameters>> m_socialNetworkParameters;

protected:
    // Storage: every local device handler hears of a new storage state;
    // this system registers none.
    virtual void HandleStorageFunctionalState(int32_t iState);

private:
    void MidnightStorageUpdateTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    // Off every scheduler it may be queued on.
    void RemoveMidnightStorageUpdate();
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pMidnightTask;
    std::atomic<uint64_t> m_qwStorageTotalBytes{0};

    // Datagram sessions: a new incoming link of the sender, set up as a
    // packet session (started, not yet in the set); null when it could not
    // be prepared.
    CMessagingConnectionContext* CreateDatagramContext(const SDatagramSource& source, const char* szSenderAddress,
                                                       int iSenderPort, EConnectionFormat format);
    // The direct-peer default, the time-out and the set, for a new link.
    void PublishDatagramContext(CMessagingConnectionContext* pContext, const wchar_t* wszText);
    // A stream start from a sender without a link: answered at once and
    // remembered until the peer's next packet of the session opens its link.
    void AnswerHalfOpenStart(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                             const SBinaryPacketFields* pStart);
    // The sender's answered start of the packet's session, taken out of the
    // records; false when there is none.
    bool TakeHalfOpenStart(const char* szSenderAddress, int iSenderPort, uint8_t bySession,
                           SBinaryPacketFields& start);
    // The link of a peer that spoke after its answered start; false when
    // it could not be made.
    bool OpenAnsweredStream(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                            SBinaryPacketFields& start, SBinaryPacketFields* pPacket, bool& bRelease);
    bool SendDatagramTo(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                        const void* pData, int iLength);
    bool HandleConnectionTokenPacket(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                                     CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    void HandleSessionMessagePacket(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                                    CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // Steps after a session start: a reset or end ends the session,
    // anything else is a message of the link.
    void EndSessionMessage(const SDatagramSource& source, const char* szSenderAddress, int iSenderPort,
                           CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // Guests (GuestOutput.cpp).
    void DeliverToGuest(CGuestMonitorChannel& guest, const SGuestMediaPacket& packet);
    // The RTSP handlers' common start: the request counted, the first one
    // announced.
    void CountRtspRequest(CMessagingConnectionContext* pContext);
    CGuestStreamStates m_guestStreams;
    // Monitor messages that found no monitor to go to, by (monitor, device)
    // and message type: each is logged once, until monitors are there again.
    CRepeatedLogFilter m_unroutedMessages;
    // Media packets of a channel that has no stream, by device and channel:
    // logged once until a stream for it is made.
    CRepeatedLogFilter m_streamlessMedia;
    CGuestRtcpReceiver m_guestRtcp{*this};
    // Links whose last Digest answer was right but its nonce too old: their
    // next challenge says stale=true. Under m_csMembers.
    std::set<int32_t> m_staleNonceLinks;
    // Links a session cookie logged in, by cookie, with the cookie's user.
    // Under m_csMembers.
    std::map<std::pair<std::string, int32_t>, std::wstring> m_cookieLinks;
    CLoginAttemptLimiter m_loginLimiter;
    // Password checks under the guessing limits: false, unchecked, while
    // the link's address or the user is locked; a failure is counted and a
    // lock it starts logged.
    bool IsLoginLocked(CMessagingConnectionContext* pContext, const std::wstring& userName);
    void CountLoginFailure(CMessagingConnectionContext* pContext, const std::wstring& userName);
    // The same for a name the access tables list; others guess nothing.
    void CountPasswordFailure(CMessagingConnectionContext* pContext, const std::wstring& userName);

    // Connection events (MessagingProtocolManagement_Events.cpp).
    // A new link with its time-out, counted for the caller; not yet in the
    // set, which PublishContext adds it to once it is started.
    CMessagingConnectionContext* CreateContext(bool bIncoming);
    void PublishContext(CMessagingConnectionContext* pContext);
    void StartContext(CMessagingConnectionContext* pContext, IInternetConnection* pConnection, bool bIncoming,
                      const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort, bool bOwnThread,
                      INetworkConnectionsProvider* pProvider, bool bSecure);
    // Whether another accepted link from the address may wait for its
    // first message; a refusal is logged.
    bool AdmitsPendingLinkFrom(const char* szRemoteAddress);
    void HandleConnected(CMessagingConnectionContext* pContext, IInternetConnection* pConnection, bool bIncoming,
                         const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort,
                         const char* szLocalAddress, int iLocalPort, INetworkConnectionsProvider* pProvider);
    void HandleClosed(CMessagingConnectionContext* pContext);
    void HandleServedConnection(IInternetConnection* pConnection, bool bIncoming, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort, const char* szLocalAddress,
                                int iLocalPort, INetworkConnectionsProvider* pProvider);
    // The mark of a link terminated before it ever reported connected;
    // true when it was not set before.
    bool MarkTerminatedUnconnected(int32_t iSerialId);
    void ClearTerminatedUnconnected(int32_t iSerialId);

    // Device records: the channel of the record's device when the link is
    // one of its own and takes device messages; the element to read.
    CCaptureDeviceChannel* AcceptDeviceRecord(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer,
                                              CStickyPtr<CCaptureDeviceChannel>& holder, CXMLElement& element);
    void SendRecordTextToMonitors(SMessageBuffer* pBuffer, CCaptureDeviceChannel* pChannel);

    // Counted copies of what changes while threads run.
    CSendingContextThread* GetSendingThread(CStickyPtr<CSendingContextThread>& holder);
    IScheduler* GetStorageSchedulerHeld(CStickyPtr<IScheduler>& holder);
    IScheduler* GetSchedulerHeld(CStickyPtr<IScheduler>& holder);

    // Settings.
    const int m_iPoolPackets;
    const int32_t m_iConnectionTimeout;
    std::atomic<bool> m_bReleasing{false};
    std::atomic<bool> m_bClockSet{false};
    std::atomic<bool> m_bGlobalTimeSwitch{false};
    std::atomic<int32_t> m_iRtmpClientStepTimeout{10};  // seconds
    std::atomic<bool> m_bStorageFlag{false};
    std::atomic<bool> m_bDirectPeerDefault{false};
    std::atomic<bool> m_bConnectivityMark{false};
    std::atomic<bool> m_bStorageSwitch{false};
    std::atomic<bool> m_bAcceptInsecure{true};
    std::atomic<bool> m_bAcceptSecure{true};
    std::atomic<bool> m_bPoolDumpPending{true};
    std::atomic<bool> m_bHourlyTimeQuery{true};
    std::atomic<int32_t> m_iOutgoingConnectionOption{0};
    std::atomic<int32_t> m_iStorageState{6};
    std::atomic<int32_t> m_iDevicesLimit{-1};
    std::atomic<int32_t> m_iPendingLinksPerAddress{kDefaultPendingLinksPerAddress};
    SSlowSenderLimits m_slowSenderLimits;  // under m_csMembers
    std::atomic<int> m_iMaxPacketDataSize{kMaxPacketDataSize};
    std::atomic<int> m_iLocalServerTcpPort{0};
    std::atomic<int> m_iLocalServerUdpPort{0};
    std::atomic<uint32_t> m_dwSecondsCounter{0};
    std::atomic<int> m_iPollingThreads{0};
    std::atomic<uint32_t> m_adwTrafficCounters[4] = {};
    int m_iRecordersHandlerIndex = 0;
    uint64_t m_qwDayReceivedBase = 0;  // under m_csMembers
    uint64_t m_qwDaySentBase = 0;
    int64_t m_llStartTime = 0;  // microseconds on the raw clock, set by CreateMembers

    // Identity, under m_csMembers.
    SApplicationIdentity m_identity;
    std::wstring m_productInitials;
    std::string m_ntpServerHostName;

    // Owned members, in creation order.
    std::unique_ptr<CMediaStreamsMap> m_pMediaStreams;
    std::unique_ptr<CMonitorHandlersVector> m_pMonitorHandlers;
    std::unique_ptr<CCaptureDeviceHandlersVector> m_pLocalDevices;
    // The tracker provider and the last unmatched IMEI, under their lock.
    void DistributeTrackerReadings(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                                   const STrackerMessage& message);
    CMutualExclusion m_trackerLock;
    // Answered stream starts by sender (address bytes, port).
    struct SHalfOpenKey {
        std::array<uint8_t, 16> address{};
        uint16_t wPort = 0;
        bool operator==(const SHalfOpenKey&) const = default;
    };
    struct SHalfOpenKeyHash {
        size_t operator()(const SHalfOpenKey& key) const;
    };
    struct SHalfOpenStart {
        uint64_t qwOrder = 0;
        uint16_t wFrames = 0;
        uint16_t wFrameSize = 0;
        uint8_t bySession = 0;
    };
    static bool MakeHalfOpenKey(const char* szSenderAddress, int iSenderPort, SHalfOpenKey& key);
    CMutualExclusion m_csHalfOpen;
    std::unordered_map<SHalfOpenKey, SHalfOpenStart, SHalfOpenKeyHash> m_halfOpenStarts;
    // Oldest first; an entry whose order no longer matches its record's was
    // renewed since and only makes room.
    std::deque<std::pair<SHalfOpenKey, uint64_t>> m_halfOpenOrder;
    uint64_t m_qwHalfOpenOrder = 0;
    CStreamStartAnswers m_startAnswers;
    CStickyPtr<ITrackerDeviceInformationProvider> m_trackerProvider;
    std::string m_lastUnmatchedImei;
    std::unique_ptr<CConnectionsSet> m_pConnections;
    std::unique_ptr<CSoftwareUpdatesCollection> m_pSoftwareUpdates;
    std::unique_ptr<CNetworkProvidersMap> m_pNetworkProviders;
    std::unique_ptr<CFileUploadAgentsCollection> m_pUploadAgents;
    std::unique_ptr<CFileDownloadAgentsCollection> m_pDownloadAgents;
    std::unique_ptr<CRequestedFilePublishMap> m_pPublishRequests;
    std::unique_ptr<CPublishedFilesMap> m_pPublishedFiles;
    std::unique_ptr<CDeviceLocationsMap> m_pDeviceLocations;
    CMediaRecordersCollection* m_pRecorders = nullptr;  // counted
    std::unique_ptr<CAccessPermissionTables> m_pAccessTables;
    std::unique_ptr<CCaptureDeviceCommandQueue> m_pCommandQueue;
    std::unique_ptr<CLocationsHistory> m_pLocationsHistory;
    std::unique_ptr<CEventsHistory> m_pEventsHistory;
    std::unique_ptr<CWebServerExtContextsMap> m_pWebExtensions;
    std::unique_ptr<CBinaryPacketsPool> m_pPool;
    std::unique_ptr<CReservedPacketsMap> m_pReservedMap;  // under m_csPacketAllocation
    CScheduler* m_pMainScheduler = nullptr;  // counted
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pEverySecondTask;
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pResendTask;
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pRecordingConfigTask;
    std::unique_ptr<CScheduledTaskMethod<CMessagingProtocolManagement>> m_pBlockStoreTask;
    CEarthTime* m_pEarthTime = nullptr;  // counted
    std::unique_ptr<CAddressInformationMap> m_pAddressInformation;
    std::unique_ptr<CUserSessionCookiesMap> m_pCookies;
    std::unique_ptr<CFCMConnections> m_pFcmConnections;
    std::unique_ptr<CFCMDevicesMap> m_pFcmDevices;
    std::unique_ptr<CCaptureDeviceChannelsMap> m_pDevices;
    std::unique_ptr<CMonitorChannelsMap> m_pMonitors;
    std::unique_ptr<CGuestMonitorChannelsMap> m_pGuests;
    // Logins and logouts on several polling threads change the count:
    // admitted by compare-and-exchange, never below 0.
    std::atomic<int32_t> m_iStreamingLimit{0};
    std::atomic<int32_t> m_iStreamingCount{0};

    // What changes while threads run, under m_csMembers (a leaf lock).
    CMutualExclusion m_csMembers;
    IXMLLogger* m_pLogger = nullptr;                      // counted
    CManagementPollingThread* m_pPollingThread = nullptr; // counted
    CScheduler* m_pStorageScheduler = nullptr;            // counted
    CSchedulerPollingThread* m_pStorageThread = nullptr;  // counted
    CSendingContextThread* m_pSendingThread = nullptr;    // counted
    // A stopped sending thread, kept until the destructor: schedulers it
    // handed out stay valid as long as the relay core.
    CSendingContextThread* m_pRetiredSendingThread = nullptr;  // counted
    IConnectionsListener* m_pConnectionsServer = nullptr; // counted
    std::set<int32_t> m_terminatedUnconnected;            // link serial ids
    IExternalUserRules* m_pExternalRules = nullptr;       // counted
    std::map<int32_t, SLinkUser> m_linkUsers;

    // Outgoing connections: the automatic connection last bound (counted,
    // under m_csMembers) and the policy new ones take.
    CAutomaticConnection* m_pAutomaticConnection = nullptr;
    std::atomic<int32_t> m_iInterfaceUtilizationPolicy{0};
    // Keys: the link (counted) and the address (owned).
    void ServerMoveTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortServerMove(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void MoveLinkToServer(CMessagingConnectionContext* pContext, const std::wstring& address);
    CScheduledTaskMethod<CMessagingProtocolManagement> m_taskServerMove{
        this, &CMessagingProtocolManagement::ServerMoveTask, &CMessagingProtocolManagement::AbortServerMove};
    // Device refusals: "Device not allowed" to the link; a link refused by
    // the access tables or the devices limit is closed after
    // kRefusedDeviceLinger (key1: its serial id).
    void SendDeviceNotAllowed(CMessagingConnectionContext* pContext);
    void RefuseDeviceLink(CMessagingConnectionContext* pContext);
    void CloseRefusedDeviceLinkTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    CScheduledTaskMethod<CMessagingProtocolManagement> m_taskCloseRefusedDevice{
        this, &CMessagingProtocolManagement::CloseRefusedDeviceLinkTask};

    // The two locks of the relay core's own work.
    CMutualExclusion m_csUpload;
    CMutualExclusion m_csPacketAllocation;
};
