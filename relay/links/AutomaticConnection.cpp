/*
 * Keeps links to one target over the local addresses that a provider reports. A new address leads
 * to an outgoing link, whose state changes come back to HandleConnectionStateChange; connected
 * links enter the own set, held as serial ids and as a map by local address. Under kPrioritize a
 * smaller number wins, and worse links are removed. Those removals go through Schedule to Perform
 * on the relay's scheduler, since state changes arrive under a link's lock. m_csState guards the
 * shared state, and methods take counted copies under it before calling other objects. Stop
 * empties everything and makes later reports return early.
 */
#include "relay/links/AutomaticConnection.h"

#include <utility>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/TextOrEmpty.h"
#include "records/messages/MonitorIdentification.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// A trace value of the scope for as long as it lives.
class CTraceText {
public:
    CTraceText(CTraceScope& scope, const char* szName, const void* pValue, int32_t iType)
    {
        InitTraceVariable(&m_variable, szName, pValue, iType);
        AddTraceVariable(&scope, &m_variable);
    }

private:
    STraceVariable m_variable;
};

}  // namespace

// Binds the one task object to its run and abort methods. Each scheduled work passes through it as
// a key, so several can be pending at once.
CAutomaticConnection::CAutomaticConnection()
    : m_taskDeferred(this, &CAutomaticConnection::RunDeferredWork, &CAutomaticConnection::AbortDeferredWork)
{
}

CAutomaticConnection::~CAutomaticConnection()
{
    // At count 0: no reference may be taken here.
    Stop();
}

// The target is written and later read without m_csState, so it has to be set before addresses are
// reported.
void CAutomaticConnection::SetTarget(const char* szAddress, int iTcpPort, int iUdpPort)
{
    m_targetAddress = TextOrEmpty(szAddress);
    m_iTcpPort = iTcpPort;
    m_iUdpPort = iUdpPort;
}

void CAutomaticConnection::SetStatusListener(IConnectionProbe* pListener)
{
    if (pListener != nullptr)
        pListener->AddRef();
    // The old listener is released after the mutex, so a destructor run by that release can't
    // execute under it.
    IConnectionProbe* pOld;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        pOld = std::exchange(m_pStatusListener, pListener);
    }
    if (pOld != nullptr)
        pOld->Release();
}

void CAutomaticConnection::SetMonitorIdentification(const CMonitorIdentification* pIdentification)
{
    // The copy is made before locking. After the swap pCopy holds the old identification, and as
    // it was declared before the lock it is destroyed once the mutex is free.
    std::unique_ptr<CMonitorIdentification> pCopy =
        pIdentification != nullptr ? std::make_unique<CMonitorIdentification>(*pIdentification) : nullptr;
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    m_pIdentification.swap(pCopy);
}

void CAutomaticConnection::SetProtocolManager(CMessagingProtocolManagement* pRelay)
{
    CStickyPtr<IXMLLogger> logger;
    if (pRelay != nullptr) {
        pRelay->AddRef();
        pRelay->GetLogger(logger);
        // This second reference belongs to m_pLogger; the holder gives back its own when the
        // method ends.
        if (logger)
            logger->AddRef();
    }
    CMessagingProtocolManagement* pOldRelay;
    IXMLLogger* pOldLogger;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        pOldRelay = std::exchange(m_pRelay, pRelay);
        pOldLogger = std::exchange(m_pLogger, logger.Get());
        // Kept without a reference of its own, so it is replaced and cleared together with the
        // counted relay it came from.
        m_pConnections = pRelay != nullptr ? pRelay->GetConnectionsSet() : nullptr;
    }
    if (pOldLogger != nullptr)
        pOldLogger->Release();
    if (pOldRelay != nullptr)
        pOldRelay->Release();
}

// The holder's reference is taken under the mutex, so a Stop on another thread can't release the
// relay while the caller uses it. Returns null once Stop has run.
CMessagingProtocolManagement* CAutomaticConnection::GetRelay(CStickyPtr<CMessagingProtocolManagement>& holder)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    holder.Assign(m_pRelay);
    return m_pRelay;
}

IXMLLogger* CAutomaticConnection::GetLogger(CStickyPtr<IXMLLogger>& holder)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    holder.Assign(m_pLogger);
    return m_pLogger;
}

void CAutomaticConnection::AddSourceParameter(CXMLLogMessage& message, const wchar_t* wszInterface,
                                              const char* szAddress)
{
    if (wszInterface != nullptr && *wszInterface != L'\0')
        message.AddWideCStringParameter(L"Interface", wszInterface);
    else
        message.AddCStringParameter(L"Source Address", TextOrEmpty(szAddress).c_str());
}

// Works in three steps: copy the state under the mutex, decide and start the link without it, then
// lock again to record the attempt. The link isn't in the own set yet; that happens when it
// reports itself connected.
void CAutomaticConnection::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                                   const wchar_t* wszInterfaceName, int, int iPriority,
                                                   const char* szAddress)
{
    CTraceScope trace("AC::HNI");
    CTraceText name(trace, "wszIFName", wszInterfaceName, TraceWideString);
    CTraceText address(trace, "szLocalAddress", szAddress, TraceString);
    if (pProvider != m_pProvider)
        return;
    CStickyPtr<CMessagingProtocolManagement> relay;
    CStickyPtr<IXMLLogger> logger;
    CConnectionsSet* pConnections;
    std::unique_ptr<CMonitorIdentification> pIdentification;
    int32_t iCurrentPriority;
    bool bWorse;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        if (m_bDisconnected || m_pRelay == nullptr)
            return;
        relay.Assign(m_pRelay);
        logger.Assign(m_pLogger);
        pConnections = m_pConnections;
        iCurrentPriority = m_iCurrentPriority;
        // An equal priority counts as worse here. With a link of priority 1 in use, addresses of
        // priority 1 or 2 are passed over and 0 goes on. Without a link in use every address is
        // tried.
        bWorse = m_iPolicy == kPrioritize && !m_ownSerialIds.empty() && iPriority >= m_iCurrentPriority;
        // A private copy, because SetMonitorIdentification may replace the member while the link
        // is being started.
        if (m_pIdentification != nullptr)
            pIdentification = std::make_unique<CMonitorIdentification>(*m_pIdentification);
    }
    if (bWorse) {
        if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Automatic connection found new lower priority network address");
            message.AddStringParameter(L"Target Address", m_targetAddress);
            AddSourceParameter(message, wszInterfaceName, szAddress);
            message.AddIntParameter(L"Current connection priority", iCurrentPriority);
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
        return;
    }
    if (relay->IsReleasing() || pConnections == nullptr)
        return;
    CStickyPtr<CMessagingConnectionContext> existing;
    // An address can be reported again, for instance after a replay, so an existing context for
    // the same path prevents a second link.
    if (pConnections->FindMatchingContext(pProvider, wszInterfaceName, szAddress, m_targetAddress.c_str(),
                                          m_iTcpPort, m_iUdpPort, existing) != nullptr) {
        if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Automatic connection ignoring existing context");
            message.AddStringParameter(L"Target Address", m_targetAddress);
            AddSourceParameter(message, wszInterfaceName, szAddress);
            message.AddBoolParameter(L"Connected", existing->IsConnected());
            message.AddBoolParameter(L"Valid", existing->IsActive());
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
        return;
    }
    if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Connecting to server");
        message.AddStringParameter(L"Target Address", m_targetAddress);
        AddSourceParameter(message, wszInterfaceName, szAddress);
        const wchar_t* wszTransport = FindEnumName(g_aTransportProtocolNames, g_nTransportProtocolNames, m_iTransport);
        message.AddWideCStringParameter(L"Transport", wszTransport != nullptr ? wszTransport : L"");
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    CMessagingProtocolManagement::SOutgoingLink link;
    link.pProvider = pProvider;
    link.targetAddress = m_targetAddress;
    link.iTcpPort = m_iTcpPort;
    link.iUdpPort = m_iUdpPort;
    link.iTransport = m_iTransport;
    link.format = m_format;
    link.bSecure = m_bSecure;
    link.localAddress = TextOrEmpty(szAddress);
    link.interfaceName = wszInterfaceName != nullptr ? wszInterfaceName : L"";
    link.iPriority = iPriority;
    link.pStatusListener = this;
    // Points into the local copy, which lives until this method returns.
    link.pIdentification = pIdentification.get();
    CStickyHolder<CMessagingConnectionContext> context(relay->StartOutgoingLink(link));
    if (!context)
        return;
    bool bLate;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        // The mutex was free during StartOutgoingLink, so Stop may already have emptied m_started.
        // Adding the context then would leave it with nobody to end it.
        bLate = m_bDisconnected;
        if (!bLate) {
            // Dropping inactive attempts here keeps the list from growing with each reported
            // address. The others stay so that Stop can also end links that haven't connected yet.
            std::erase_if(m_started, [](const CStickyPtr<CMessagingConnectionContext>& each) {
                return !each->IsActive();
            });
            m_started.emplace_back(context.Get());
        }
    }
    // A Disconnect that came meanwhile ends this attempt too.
    if (bLate)
        pConnections->DisconnectIfMember(context.Get());
}

// Changes the own set under m_csState, and after unlocking sets the link's sending provider, tells
// the listener and schedules the rest. A link that connects is refused, joins the set or replaces
// it; one that disconnects matters just while it is in the set.
void CAutomaticConnection::HandleConnectionStateChange(CMessagingConnectionContext* pContext,
                                                       const char* szLocalAddress, int iPriority, bool bConnected)
{
    CTraceScope trace("AC::HCSC");
    if (pContext == nullptr)
        return;
    // Called under the link's main lock: every disconnection and every new
    // attempt goes to the deferred work.
    const std::string local = TextOrEmpty(szLocalAddress);
    auto pWork = std::make_unique<SDeferredWork>();
    CStickyPtr<IConnectionProbe> listener;
    // Declared outside the locked block, like the other holders here, so that references taken out
    // of the map are released after the mutex.
    CLocalAddressConnectionsMap::CSnapshot dropped;
    CStickyPtr<CMessagingConnectionContext> replaced;
    bool bTellListener = false;
    bool bBecameOwn = false;
    bool bLeftOwn = false;
    int32_t iExisting = -1;
    CStickyPtr<IXMLLogger> logger;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        if (m_pRelay == nullptr || m_bDisconnected)
            return;
        logger.Assign(m_pLogger);
        const int32_t iSerialId = pContext->GetSerialId();
        if (bConnected) {
            if (!m_ownSerialIds.empty()) {
                // A repeated report for a link already in the set changes nothing and isn't passed
                // on.
                if (m_ownSerialIds.count(iSerialId) != 0)
                    return;
                if (m_iPolicy == kPrioritize) {
                    // The address check can't settle this alone, because two attempts may be under
                    // way together. If 1 is in use and 2 connects, the newcomer is disconnected
                    // and the listener hears nothing of it.
                    if (m_iCurrentPriority < iPriority) {
                        iExisting = m_iCurrentPriority;
                        pWork->disconnect.emplace_back(pContext);
                        // Unlocked early because Schedule takes m_csState itself through GetRelay.
                        lock.Unlock();
                        if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
                            CXMLLogMessage message(L"Automatic disconnection by priority");
                            message.AddStringParameter(L"Source Address", local);
                            message.AddStringParameter(L"Target Address", m_targetAddress);
                            message.AddIntParameter(L"Existing priority", iExisting);
                            message.AddIntParameter(L"New priority", iPriority);
                            message.Log(logger.Get(), LOG_LEVEL_WARNING);
                        }
                        Schedule(std::move(pWork));
                        return;
                    }
                    if (iPriority < m_iCurrentPriority) {
                        // A better interface: the links in use give way.
                        m_localAddressMap.Clear(pWork->disconnect);
                        // With the ids gone, the disconnect reports of the old links find nothing
                        // to erase and return. The listener thus isn't told of a loss while the
                        // better link takes over.
                        m_ownSerialIds.clear();
                    }
                }
            }
            // Reached by the first link, a better one, one of equal priority, or any new link
            // under another policy. A link replaced at the same local address leaves the map here,
            // but its id stays until it reports its own disconnection.
            m_ownSerialIds.insert(iSerialId);
            m_localAddressMap.Set(local, pContext, replaced);
            m_iCurrentPriority = iPriority;
            listener.Assign(m_pStatusListener);
            bTellListener = true;
            bBecameOwn = true;
            if (m_iPolicy == kPrioritize) {
                pWork->bDisconnectByPriority = true;
                pWork->iPriority = iPriority;
                pWork->sourceAddress = local;
                // Holds a reference so that the link still exists when the deferred work checks
                // whether it is in use.
                pWork->kept.Assign(pContext);
            }
        } else {
            // Links that were refused, replaced by a better one or removed by a lost address are
            // no longer in the set, so their reports end here.
            if (m_ownSerialIds.erase(iSerialId) == 0)
                return;
            m_localAddressMap.RemoveContext(pContext, dropped);
            bLeftOwn = true;
            // The listener hears of a disconnection just when the last link goes; while others
            // remain, the target still counts as connected.
            if (m_ownSerialIds.empty()) {
                listener.Assign(m_pStatusListener);
                bTellListener = true;
                m_iCurrentPriority = -1;
                // Addresses passed over as worse were not kept, so they have to be reported again
                // now that no better link exists.
                pWork->bReplayAddresses = m_iPolicy == kPrioritize;
            }
        }
    }
    // Setting the provider takes only the link's fields lock.
    if (bBecameOwn)
        pContext->SetSendingContextProvider(this);
    if (bLeftOwn)
        pContext->SetSendingContextProvider(nullptr);
    if (bTellListener && listener)
        listener->HandleConnectionStateChange(pContext, szLocalAddress, iPriority, bConnected);
    // Most reports outside the priority policy need no deferred step, and then the empty work is
    // simply freed.
    if (!pWork->disconnect.empty() || pWork->bDisconnectByPriority || pWork->bReplayAddresses)
        Schedule(std::move(pWork));
}

// Ends the link that used the vanished address without waiting for it to notice. An address with
// no entry in the map is ignored.
void CAutomaticConnection::HandleLostLocalAddress(INetworkConnectionsProvider* pProvider, const wchar_t*, int, int,
                                                  const char* szAddress)
{
    CTraceScope trace("AC::HLAL");
    CTraceText address(trace, "szLocalAddress", szAddress, TraceString);
    if (pProvider != m_pProvider)
        return;
    CStickyPtr<CMessagingConnectionContext> context;
    CStickyPtr<IConnectionProbe> listener;
    CConnectionsSet* pConnections = nullptr;
    bool bWasOwn = false;
    bool bEmptied = false;
    int32_t iPriority = -1;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        if (m_bDisconnected || m_localAddressMap.Remove(TextOrEmpty(szAddress), context) == nullptr)
            return;
        pConnections = m_pConnections;
        // Erased before the disconnection below, so the link's own report is ignored and the
        // listener isn't told twice.
        bWasOwn = m_ownSerialIds.erase(context->GetSerialId()) != 0;
        if (bWasOwn && m_ownSerialIds.empty()) {
            bEmptied = true;
            // Saved before the reset, because the listener is given the priority that the lost
            // link had.
            iPriority = m_iCurrentPriority;
            m_iCurrentPriority = -1;
            listener.Assign(m_pStatusListener);
        }
    }
    // The network-changes task holds no link's lock: this runs directly.
    if (bWasOwn) {
        context->SetSendingContextProvider(nullptr);
        if (pConnections != nullptr)
            pConnections->Disconnect(context.Get());
        else
            context->Disconnect();
    }
    if (!bEmptied)
        return;
    if (listener)
        listener->HandleConnectionStateChange(context.Get(), szAddress, iPriority, false);
    // Other policies don't pass over addresses by priority, so they have nothing to try again.
    if (m_iPolicy == kPrioritize)
        ReplayAddresses();
}

// Does nothing once Stop has taken the relay away. Called without m_csState, as GetRelay locks it.
void CAutomaticConnection::ReplayAddresses()
{
    CStickyPtr<CMessagingProtocolManagement> relay;
    if (GetRelay(relay) != nullptr)
        relay->ChangeUsedLocalAddress(m_pProvider, this);
}

void CAutomaticConnection::Disconnect()
{
    CTraceScope trace("AC::Disc");
    // The providers map may let go of the last reference inside Stop.
    AddRef();
    Stop();
    Release();
}

// Runs from Disconnect and from the destructor, so it has to work at a reference count of 0 and
// schedules nothing. A second call finds null pointers and empty lists.
void CAutomaticConnection::Stop()
{
    CMessagingProtocolManagement* pRelay;
    IXMLLogger* pLogger;
    IConnectionProbe* pListener;
    CConnectionsSet* pConnections;
    CLocalAddressConnectionsMap::CSnapshot own;
    CLocalAddressConnectionsMap::CSnapshot started;
    std::unique_ptr<CMonitorIdentification> pIdentification;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        // Set in the same locked step that empties the members, so another thread sees either the
        // full state or a stopped object. An attempt being started meanwhile sees the flag and
        // ends itself.
        m_bDisconnected = true;
        pRelay = std::exchange(m_pRelay, nullptr);
        pLogger = std::exchange(m_pLogger, nullptr);
        pListener = std::exchange(m_pStatusListener, nullptr);
        pConnections = std::exchange(m_pConnections, nullptr);
        m_localAddressMap.Clear(own);
        m_ownSerialIds.clear();
        started.swap(m_started);
        m_iCurrentPriority = -1;
        pIdentification = std::move(m_pIdentification);
    }
    // The listener is removed before the links are ended, so that address reports don't start
    // replacements.
    if (pRelay != nullptr)
        pRelay->RemoveAddressChangesListener(m_pProvider, this);
    for (auto& context : own)
        context->SetSendingContextProvider(nullptr);
    // The own links come from the map, the started ones also include attempts that haven't
    // connected. A connected link may stand in both lists.
    for (auto* pList : {&own, &started}) {
        for (auto& context : *pList) {
            if (pConnections != nullptr)
                pConnections->DisconnectIfMember(context.Get());
            else
                context->Disconnect();
        }
    }
    // Contexts are let go while the relay is still held. The relay's release comes last because
    // pConnections was obtained from it and has no reference of its own.
    own.clear();
    started.clear();
    if (pListener != nullptr)
        pListener->Release();
    if (pLogger != nullptr)
        pLogger->Release();
    if (pRelay != nullptr)
        pRelay->Release();
}

// Takes the work over. Without a relay or scheduler it is freed on return and the change is
// dropped, which happens after Stop.
void CAutomaticConnection::Schedule(std::unique_ptr<SDeferredWork> pWork)
{
    CStickyPtr<CMessagingProtocolManagement> relay;
    IScheduler* pScheduler = GetRelay(relay) != nullptr ? relay->GetMainScheduler() : nullptr;
    if (pScheduler == nullptr)
        return;
    // The run or the abort gives this reference and the work back.
    AddRef();
    pScheduler->Schedule(-1, "automatic connection change", &m_taskDeferred, nullptr, nullptr,
                         reinterpret_cast<uintptr_t>(pWork.release()), 0);
}

void CAutomaticConnection::RunDeferredWork(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    std::unique_ptr<SDeferredWork> pWork(reinterpret_cast<SDeferredWork*>(key1));
    Perform(*pWork);
    // The work and its context references go first. Release may delete this object, so nothing may
    // touch a member after it.
    pWork.reset();
    Release();
}

// Frees the work without performing it, but still gives back the reference from Schedule;
// otherwise the object would never be destroyed.
void CAutomaticConnection::AbortDeferredWork(IScheduler*, uintptr_t key1, uintptr_t)
{
    delete reinterpret_cast<SDeferredWork*>(key1);
    Release();
}

// Carries out what a state change decided, now without a link's lock: it ends the listed links,
// applies the priority rule, clears inactive links out of the own set, and replays the addresses
// if needed. The state may have moved on since scheduling, so it is checked afresh.
void CAutomaticConnection::Perform(SDeferredWork& work)
{
    CTraceScope trace("AC::Perf");
    CStickyPtr<CMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr || relay->IsReleasing())
        return;
    CConnectionsSet* pConnections = relay->GetConnectionsSet();
    if (pConnections == nullptr)
        return;
    for (auto& context : work.disconnect)
        pConnections->DisconnectIfMember(context.Get());
    bool bKeptInUse = false;
    if (work.bDisconnectByPriority) {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        // The link may have dropped or given way since it was scheduled. It must be both active
        // and in the set, or it would clear away others for nothing.
        bKeptInUse = work.kept->IsActive() && m_ownSerialIds.count(work.kept->GetSerialId()) != 0;
    }
    // Two links of equal priority that connected at once would each remove
    // the other: only a link still in use removes the rest.
    if (bKeptInUse) {
        const int iCount = pConnections->DisconnectByPriority(m_pProvider, work.iPriority, m_targetAddress.c_str(),
                                                              m_iTcpPort, m_iUdpPort, work.kept.Get());
        CStickyPtr<IXMLLogger> logger;
        if (iCount > 0 && IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Connections disconnected by priority");
            message.AddStringParameter(L"Source Address", work.sourceAddress);
            message.AddStringParameter(L"Target Address", m_targetAddress);
            message.AddIntParameter(L"Existing priority", work.iPriority);
            message.AddIntParameter(L"Number of disconnections", iCount);
            message.Log(logger.Get(), LOG_LEVEL_WARNING);
        }
    }
    // Links of the own set that went by the priority rule (an older one of
    // equal priority) report nothing on the way out: they leave here.
    CLocalAddressConnectionsMap::CSnapshot gone;
    bool bEmptied = false;
    int32_t iLastPriority = -1;
    CStickyPtr<IConnectionProbe> listener;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        CLocalAddressConnectionsMap::CSnapshot own;
        // The loop walks a copy because RemoveContext changes the map.
        m_localAddressMap.CopyTo(own);
        for (auto& context : own) {
            if (context->IsActive())
                continue;
            m_ownSerialIds.erase(context->GetSerialId());
            m_localAddressMap.RemoveContext(context.Get(), gone);
        }
        // Requires that this run removed something; a set that was already empty was reported when
        // it emptied, and must not be reported again.
        if (!gone.empty() && m_ownSerialIds.empty()) {
            bEmptied = true;
            iLastPriority = std::exchange(m_iCurrentPriority, -1);
            listener.Assign(m_pStatusListener);
        }
    }
    for (auto& context : gone)
        context->SetSendingContextProvider(nullptr);
    if (bEmptied && listener) {
        // gone has at least one element whenever bEmptied is true, so back() is valid here.
        const std::string local = gone.back()->GetLocalAddressText();
        listener->HandleConnectionStateChange(gone.back().Get(), local.c_str(), iLastPriority, false);
    }
    // One replay serves both causes: the request that came with the work, and a set that emptied
    // during this run.
    if (work.bReplayAddresses || (bEmptied && m_iPolicy == kPrioritize))
        ReplayAddresses();
}

// With fewer than two links there is nothing to choose, so the caller's context comes back and the
// holder is left untouched. Otherwise the choice is made on a snapshot, and the holder keeps the
// chosen link alive after the snapshot is gone.
CMessagingConnectionContext* CAutomaticConnection::GetPreferredConnectionContext(
    CMessagingConnectionContext* pContext, CStickyPtr<CMessagingConnectionContext>& holder)
{
    CTraceScope trace("AC::GPCC");
    CLocalAddressConnectionsMap::CSnapshot snapshot;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        if (m_localAddressMap.GetCount() < 2)
            return pContext;
        m_localAddressMap.CopyTo(snapshot);
    }
    CMessagingConnectionContext* pChosen = CLocalAddressConnectionsMap::GetMostAppropriateConnection(snapshot);
    holder.Assign(pChosen);
    return pChosen;
}

// The figures are computed on a counted snapshot after the mutex is free, so asking the links for
// their state doesn't block the other methods.
double CAutomaticConnection::GetAverageQueueSaturation()
{
    CLocalAddressConnectionsMap::CSnapshot snapshot;
    CopyConnections(snapshot);
    return CLocalAddressConnectionsMap::GetAverageQueueSaturation(snapshot);
}

int64_t CAutomaticConnection::GetShortestOutputQueueDelay()
{
    CLocalAddressConnectionsMap::CSnapshot snapshot;
    CopyConnections(snapshot);
    return CLocalAddressConnectionsMap::GetShortestOutputQueueDelayTime(snapshot);
}

int CAutomaticConnection::GetNumberOfConnections()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_localAddressMap.GetCount();
}

// The priority of the link that joined the own set last, or -1 once the set has emptied.
int CAutomaticConnection::GetCurrentPriority()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_iCurrentPriority;
}

// Counts ids, not map entries. It can exceed GetNumberOfConnections while a link replaced at the
// same local address hasn't yet reported its disconnection.
int CAutomaticConnection::GetOwnCount()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return static_cast<int>(m_ownSerialIds.size());
}

void CAutomaticConnection::CopyConnections(CLocalAddressConnectionsMap::CSnapshot& snapshot)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    m_localAddressMap.CopyTo(snapshot);
}
