/*
 * Builds the relay core's parts, hands them shared services such as the logger, and takes them
 * down again. Control runs in three stages: CreateMembers makes and connects the parts,
 * ReleaseAllResources stops the threads and empties the parts, and the destructor deletes them.
 * The order matters in both directions, because several parts are given plain pointers to others
 * or references to the core itself. The identity, the time server's name and the logger may be set
 * before or after CreateMembers: each is stored under m_csMembers, and the last two are also
 * passed on to parts that already exist.
 */
#include "relay/devices/CaptureDeviceHandlersVector.h"
#include "relay/MessagingProtocolManagement.h"

#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/Scheduler.h"
#include "core/SchedulerPollingThread.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/push/CaptureDeviceCommandQueue.h"
#include "messaging/push/FCMConnections.h"
#include "messaging/push/FCMDevicesMap.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "messaging/web/WebServerExtContextsMap.h"
#include "net/ConnectionsListener.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/packets/BinaryPacketsPool.h"
#include "net/time/EarthTime.h"
#include "net/whois/AddressInformationMap.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "relay/files/PublishedFilesMap.h"
#include "relay/files/RequestedFilePublishMap.h"
#include "recording/transfer/PlaybackAgentsCollection.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "records/console/AccessPermissionTables.h"
#include "records/history/EventsHistory.h"
#include "records/history/LastDeviceLocations.h"
#include "records/history/LocationsHistory.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/devices/ExternalUserRules.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/links/ManagementPollingThread.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/push/SocialNetwork1Parameters.h"
#include "streams/MediaStreamsMap.h"
#include "streams/MonitorHandler.h"
#include "streams/SendingContextThread.h"

// The relay core.

CMessagingProtocolManagement::CMessagingProtocolManagement(int iPoolPackets, int32_t iConnectionTimeout)
    : m_iPoolPackets(iPoolPackets > 0 ? iPoolPackets : kDefaultPoolPackets),
      m_iConnectionTimeout(iConnectionTimeout > 0 ? iConnectionTimeout : kDefaultConnectionTimeout)
{
}

// The order of deletion follows who was given what in CreateMembers: the monitors go before the
// access tables, the histories before the recorders and the push devices before the push
// connections, since the first of each pair holds something obtained from the second. Keep this in
// mind when adding a member.
CMessagingProtocolManagement::~CMessagingProtocolManagement()
{
    // Normally the second call. The creator has to make the first one itself, because the
    // collections that hold a reference to the core would otherwise keep this destructor from ever
    // running.
    ReleaseAllResources();
    m_pPlayback.reset();
    m_pMonitors.reset();
    m_pDevices.reset();
    m_pGuests.reset();
    m_pLocationsHistory.reset();
    m_pEventsHistory.reset();
    m_pCommandQueue.reset();
    m_pUploadAgents.reset();
    m_pDownloadAgents.reset();
    // The exchange empties the field before Release runs, so nothing called during the release can
    // find the old pointer through it. The other counted members below go the same way.
    if (m_pRecorders != nullptr)
        std::exchange(m_pRecorders, nullptr)->Release();
    // The providers map keeps a plain pointer to the connections set: it
    // goes first.
    m_pNetworkProviders.reset();
    m_pConnections.reset();
    // The time client was given this object as the probe for both of its time callbacks, so it is
    // disconnected before the reference to it is dropped.
    if (m_pEarthTime != nullptr) {
        m_pEarthTime->Disconnect();
        std::exchange(m_pEarthTime, nullptr)->Release();
    }
    m_pDeviceLocations.reset();
    m_pSoftwareUpdates.reset();
    m_pMediaStreams.reset();
    m_pMonitorHandlers.reset();
    m_pLocalDevices.reset();
    if (m_pLogger != nullptr)
        std::exchange(m_pLogger, nullptr)->Release();
    if (m_pExternalRules != nullptr)
        std::exchange(m_pExternalRules, nullptr)->Release();
    m_pWebExtensions.reset();
    m_pPool.reset();
    if (m_pMainScheduler != nullptr)
        std::exchange(m_pMainScheduler, nullptr)->Release();
    if (m_pStorageScheduler != nullptr)
        std::exchange(m_pStorageScheduler, nullptr)->Release();
    if (m_pRetiredSendingThread != nullptr)
        std::exchange(m_pRetiredSendingThread, nullptr)->Release();
    // The schedulers are handed plain pointers to these task objects, so the tasks are deleted
    // only after the core has let go of its schedulers.
    m_pEverySecondTask.reset();
    m_pResendTask.reset();
    m_pRecordingConfigTask.reset();
    m_pMidnightTask.reset();
    m_pBlockStoreTask.reset();
    m_pWriteEventsTask.reset();
    m_pWriteLocationsTask.reset();
    m_pDeviceCommandTask.reset();
    m_pAddressInformation.reset();
    m_pCookies.reset();
    // The devices map was given a plain pointer to the connections, so it goes first.
    m_pFcmDevices.reset();
    m_pFcmConnections.reset();
    m_pAccessTables.reset();
}

// Makes a part before the ones that are given a pointer to it, then queues the first timed jobs.
// It is meant to run once per object: the counted pointers are assigned without releasing an
// earlier value.
void CMessagingProtocolManagement::CreateMembers()
{
    CTraceScope trace("MPM::CrMem");
    m_bReleasing.store(false);
    // Set before the download agents and the playback collection are made, as both are given this
    // size further down.
    m_iMaxPacketDataSize.store(kMaxPacketDataSize);
    m_llStartTime = RawTimeToMicroseconds(GetRawTime());
    // The holder keeps its reference until the method ends, so the pointer passed to the parts
    // stays valid here even if SetLogger replaces the logger meanwhile. It may be null; SetLogger
    // then supplies the parts later.
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);

    m_pDevices = std::make_unique<CCaptureDeviceChannelsMap>(static_cast<IRelayRegistryServices*>(this));
    m_pDevices->SetLogger(logger.Get());
    m_pMonitors = std::make_unique<CMonitorChannelsMap>(static_cast<IRelayRegistryServices*>(this));
    m_pGuests = std::make_unique<CGuestMonitorChannelsMap>();
    m_pMediaStreams = std::make_unique<CMediaStreamsMap>(static_cast<IRelayStreamServices*>(this));
    m_pMonitorHandlers = std::make_unique<CMonitorHandlersVector>();
    m_pLocalDevices = std::make_unique<CCaptureDeviceHandlersVector>();
    m_pConnections = std::make_unique<CConnectionsSet>();
    m_pSoftwareUpdates = std::make_unique<CSoftwareUpdatesCollection>();
    m_pNetworkProviders = std::make_unique<CNetworkProvidersMap>();
    m_pNetworkProviders->SetConnectionsSet(m_pConnections.get());
    m_pNetworkProviders->SetLogger(logger.Get());
    m_pUploadAgents = std::make_unique<CFileUploadAgentsCollection>(static_cast<IRelayTransferServices*>(this),
                                                                     logger.Get());
    m_pDownloadAgents = std::make_unique<CFileDownloadAgentsCollection>(static_cast<IRelayTransferServices*>(this));
    m_pDownloadAgents->SetChunkSize(m_iMaxPacketDataSize.load());
    m_pDownloadAgents->SetLogger(logger.Get());
    m_pPublishRequests = std::make_unique<CRequestedFilePublishMap>();
    m_pPublishedFiles = std::make_unique<CPublishedFilesMap>();
    m_pDeviceLocations = std::make_unique<CDeviceLocationsMap>();

    m_pRecorders = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    // The core's own reference, given back by the Release in the destructor.
    m_pRecorders->AddRef();
    m_pRecorders->SetLogger(logger.Get());
    m_pRecorders->SetProtocolManagement(static_cast<IRelayRecordingServices*>(this));
    m_iRecordersHandlerIndex = AddMonitorHandler(m_pRecorders);

    m_pAccessTables = std::make_unique<CAccessPermissionTables>();
    m_pMonitors->SetAccessPermissionTables(m_pAccessTables.get());
    m_pCommandQueue = std::make_unique<CCaptureDeviceCommandQueue>();
    m_pLocationsHistory = std::make_unique<CLocationsHistory>();
    // Both histories work with the recorders' configuration, so the recorders have to exist by
    // now.
    m_pLocationsHistory->SetRecorderConfiguration(m_pRecorders->GetConfiguration());
    m_pEventsHistory = std::make_unique<CEventsHistory>();
    m_pEventsHistory->SetRecorderConfiguration(m_pRecorders->GetConfiguration());
    m_pEventsHistory->SetLastStatusSource(static_cast<IHasLastDeviceStatus*>(this));
    m_pWebExtensions = std::make_unique<CWebServerExtContextsMap>();
    m_pPool = std::make_unique<CBinaryPacketsPool>(m_iPoolPackets);
    m_pReservedMap = std::make_unique<CReservedPacketsMap>(m_iPoolPackets);

    m_pMainScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    m_pMainScheduler->AddRef();
    m_pMainScheduler->SetLongRunLogging(true);
    using Task = CScheduledTaskMethod<CMessagingProtocolManagement>;
    // The task objects are made once and reused for each scheduling. Of the ones made here, only
    // the every-second job is queued in this method.
    m_pResendTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::ResendMissingPacketsTask,
                                           &CMessagingProtocolManagement::ReleaseTaskObject);
    m_pRecordingConfigTask =
        std::make_unique<Task>(this, &CMessagingProtocolManagement::HandleRecordingConfigChangedTask,
                               &CMessagingProtocolManagement::AbortRecordingConfigChanged);
    m_pMidnightTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::MidnightStorageUpdateTask);
    m_pBlockStoreTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::StoreDownloadedBlockTask,
                                               &CMessagingProtocolManagement::ReleaseTaskObject);
    m_pEverySecondTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::EverySecondJobsTask);
    m_pWriteEventsTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::WriteEventsTask);
    m_pWriteLocationsTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::WriteLocationsTask);
    m_pDeviceCommandTask = std::make_unique<Task>(this, &CMessagingProtocolManagement::DeviceCommandTask);
    m_pPlayback = std::make_unique<CPlaybackAgentsCollection>();
    m_pPlayback->SetRelayCore(static_cast<IRelayTransferServices*>(this));
    m_pPlayback->SetMaxPacketDataSize(m_iMaxPacketDataSize.load());

    m_pEarthTime = new AutoDeleteThreadObjectImpl<CEarthTime>();
    m_pEarthTime->AddRef();
    m_pEarthTime->SetLogger(logger.Get());
    m_pEarthTime->SetTimestampProbe(this);
    m_pEarthTime->SetGlobalTimeProbe(this);
    {
        // The lock covers the call as well, because the pointer from c_str() is valid only while
        // no other thread can assign a new name. A name set before the client existed reaches it
        // here.
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        m_pEarthTime->SetServerHostName(m_ntpServerHostName.c_str());
    }

    // The period is 1000000 microseconds. Queuing before the remaining members exist works only
    // because no thread polls this scheduler yet; starting one earlier would let jobs meet null
    // members.
    m_pMainScheduler->Schedule(kEverySecondPeriod, "every second jobs", m_pEverySecondTask.get(), nullptr, nullptr,
                               reinterpret_cast<uintptr_t>(this), 0);
    m_pNetworkProviders->ScheduleNetworkChangesTest(m_pMainScheduler, kNetworkChangesTestPeriod);

    m_pAddressInformation = std::make_unique<CAddressInformationMap>();
    m_pCookies = std::make_unique<CUserSessionCookiesMap>();
    // Without it a session cookie never logged out lives as long as the
    // process; ReleaseAllResources cancels it.
    m_pCookies->ScheduleCleanup(m_pMainScheduler);
    m_pFcmConnections = std::make_unique<CFCMConnections>();
    m_pFcmConnections->SetCallback(this);
    m_pFcmConnections->SetLogger(logger.Get());
    m_pFcmDevices = std::make_unique<CFCMDevicesMap>();
    // The devices map takes a plain pointer, which is why the connections are made first.
    m_pFcmDevices->SetConnections(m_pFcmConnections.get());
    m_pFcmDevices->SetCallback(this);
    m_pFcmDevices->SetLogger(logger.Get());
}

// Null names are stored as empty texts. The initials are derived from the product name only, and
// everything is prepared in local variables first.
void CMessagingProtocolManagement::SetApplicationIdentity(int32_t iApplicationType, const wchar_t* wszApplicationName,
                                                          const wchar_t* wszProductName, int32_t iPlatform,
                                                          int32_t iVersionNumber)
{
    SApplicationIdentity identity;
    identity.iApplicationType = iApplicationType;
    identity.applicationName = wszApplicationName != nullptr ? wszApplicationName : L"";
    identity.productName = wszProductName != nullptr ? wszProductName : L"";
    identity.iPlatform = iPlatform;
    identity.iVersionNumber = iVersionNumber;
    // The first character and the one after each of at most ten blanks.
    std::wstring initials;
    const std::wstring& name = identity.productName;
    int iBlanks = 0;
    // "Video Relay Server" has blanks at 5 and 11: the first adds V and R, the second adds S,
    // giving "VRS". Ten blanks at most are used, so the result has no more than 11 characters.
    for (size_t i = 0; i < name.size() && iBlanks < 10; ++i) {
        if (name[i] != L' ')
            continue;
        ++iBlanks;
        // Runs at the first blank only, since the text is no longer empty afterwards.
        if (initials.empty())
            initials.push_back(name[0]);
        // A blank at the very end has no character after it: "Relay " gives just "R".
        if (i + 1 < name.size())
            initials.push_back(name[i + 1]);
    }
    // A name of one word is kept whole, so "Relay" stays "Relay".
    if (iBlanks == 0)
        initials = name;
    // The lock is held just for the two moves, and a reader cannot see a new identity while the
    // old initials are still being replaced.
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    m_identity = std::move(identity);
    m_productInitials = std::move(initials);
}

SApplicationIdentity CMessagingProtocolManagement::GetApplicationIdentity()
{
    // The copy returned is made before the lock is released, so the caller can use it without
    // locking.
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return m_identity;
}

std::wstring CMessagingProtocolManagement::GetProductInitials()
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return m_productInitials;
}

void CMessagingProtocolManagement::SetLogger(IXMLLogger* pLogger)
{
    // The new reference is taken before the old one is dropped; setting the same logger again
    // therefore cannot delete it in between. Null removes the logger.
    if (pLogger != nullptr)
        pLogger->AddRef();
    IXMLLogger* pOld;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        pOld = std::exchange(m_pLogger, pLogger);
    }
    // Released outside m_csMembers, because the last release may run the logger's destructor and
    // that lock must stay a leaf.
    if (pOld != nullptr)
        pOld->Release();
    // Members set up before the logger get it now.
    if (m_pNetworkProviders)
        m_pNetworkProviders->SetLogger(pLogger);
    if (m_pUploadAgents)
        m_pUploadAgents->SetLogger(pLogger);
    if (m_pDownloadAgents)
        m_pDownloadAgents->SetLogger(pLogger);
    if (m_pRecorders != nullptr)
        m_pRecorders->SetLogger(pLogger);
    if (m_pEarthTime != nullptr)
        m_pEarthTime->SetLogger(pLogger);
    if (m_pFcmConnections)
        m_pFcmConnections->SetLogger(pLogger);
    if (m_pFcmDevices)
        m_pFcmDevices->SetLogger(pLogger);
    if (m_pDevices)
        m_pDevices->SetLogger(pLogger);
}

IXMLLogger* CMessagingProtocolManagement::GetLogger(CStickyPtr<IXMLLogger>& holder)
{
    // Reading the pointer and taking the reference happen under one lock; otherwise SetLogger
    // could release the logger between the two steps. The returned pointer is good for as long as
    // the holder keeps it.
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    holder.Assign(m_pLogger);
    return holder.Get();
}

void CMessagingProtocolManagement::SetNtpServerHostName(const char* szHostName)
{
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Kept even when there is no time client yet, so that CreateMembers can pass it on.
        m_ntpServerHostName = szHostName != nullptr ? szHostName : "";
    }
    if (m_pEarthTime != nullptr)
        m_pEarthTime->SetServerHostName(szHostName);
}

void CMessagingProtocolManagement::SetAutomaticRecordingSwitch(bool bOn)
{
    // Before CreateMembers has made the recorders the switch has no effect and is not remembered.
    if (m_pRecorders != nullptr)
        m_pRecorders->SetRecordRemoteDevices(bOn);
}

// Works in stages: queued jobs are taken off, threads are stopped, buffered data is written, links
// are dropped, and then the registries and agents are emptied. Members are tested for null, so the
// method can also run before CreateMembers or a second time.
void CMessagingProtocolManagement::ReleaseAllResources()
{
    CTraceScope trace("MPM::RelAllRes");
    // Set before anything else, so that work still running on other threads can see the shutdown
    // through IsReleasing.
    m_bReleasing.store(true);
    // Both schedulers are held by local references, because they are still needed for the last
    // aborts, long after StopThreads has released the threads.
    CStickyPtr<IScheduler> sending;
    GetSchedulerHeld(sending);
    CStickyPtr<IScheduler> storage;
    GetStorageSchedulerHeld(storage);
    if (m_pCookies && m_pMainScheduler != nullptr)
        m_pCookies->CancelCleanup(m_pMainScheduler);
    if (sending && m_pResendTask)
        sending->RemoveTask1(m_pResendTask.get(), nullptr);
    RemoveMidnightStorageUpdate();
    if (storage) {
        if (m_pRecordingConfigTask)
            storage->RemoveTask2(m_pRecordingConfigTask.get(), nullptr, 0, 0);
        if (m_pBlockStoreTask)
            storage->RemoveTask1(m_pBlockStoreTask.get(), nullptr);
    }
    // Everything below relies on the relay threads being gone; moving a step above this line would
    // let it race with them.
    StopThreads();
    // The flushes skip their work once releasing: what is still buffered
    // is written here, with no thread left to race.
    WriteBufferedHistories();
    DisconnectEverything();
    if (m_pMonitors)
        m_pMonitors->ReleaseAllMonitors();
    if (m_pDevices)
        m_pDevices->ReleaseAll();
    if (m_pGuests)
        m_pGuests->ReleaseAllChannels();
    // A stream holds the relay core: one still watched would keep it alive.
    if (m_pMediaStreams)
        m_pMediaStreams->DestroyAll();
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->Clear();
    if (m_pLocalDevices)
        m_pLocalDevices->Clear();
    // Closed only now, since WriteBufferedHistories above may still have written locations.
    if (m_pLocationsHistory)
        m_pLocationsHistory->CloseFile();
    if (m_pRecorders != nullptr)
        m_pRecorders->ReleaseAllResources();
    if (m_pUploadAgents)
        m_pUploadAgents->ReleaseAll();
    if (m_pDownloadAgents)
        m_pDownloadAgents->ReleaseAll();
    // These collections hold a reference to the relay core: they go now,
    // or the last reference would never be dropped.
    if (m_pPlayback)
        m_pPlayback->Shutdown();
    // Emptied here and not just in the destructor, which could not run while they held their
    // references. The null tests above cover a second call.
    m_pUploadAgents.reset();
    m_pDownloadAgents.reset();
    if (m_pMainScheduler != nullptr)
        m_pMainScheduler->AbortAll();
    // The held schedulers can be the same object as the main one or as each other; the comparisons
    // keep one scheduler from being aborted twice.
    if (storage && storage.Get() != m_pMainScheduler)
        storage->AbortAll();
    // The sending thread is stopped: a task left on its scheduler (a
    // download agent's check, say) holds what holds the relay core.
    if (sending && sending.Get() != m_pMainScheduler && sending.Get() != storage.Get())
        sending->AbortAll();
}
