/*
 * Keeps the links in a pointer set under one lock, with one counted reference per member, and
 * serves lookups, totals and mass disconnection from it. Short queries walk the set under the lock
 * and take a reference for the caller before giving it up. Work that may take a link's main lock
 * first copies the members with references, then runs unlocked and removes links one by one.
 * References dropped on removal are released only after the lock is free. The periodic poll
 * follows the same pattern and then tells the count probes when the number of connected links has
 * changed.
 */
#include "messaging/ConnectionsSet.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "messaging/ActiveConnectionsCountProbe.h"
#include "messaging/context/MessagingConnectionContext.h"

namespace {

// Releases references after the set's lock is given up: a last release
// destroys a link, which must not happen under the lock.
class CDeferredReleases {
public:
    // Runs when the object leaves scope, so it must be declared before the lock: locals are
    // destroyed in reverse order, and the lock then goes first.
    ~CDeferredReleases()
    {
        for (CMessagingConnectionContext* pContext : m_contexts)
            pContext->Release();
    }
    // Takes over a reference that the caller already owns; it adds none. A caller that has no
    // reference to hand over must call AddRef first, as DisconnectByProvider does.
    void Add(CMessagingConnectionContext* pContext) { m_contexts.push_back(pContext); }
    const std::vector<CMessagingConnectionContext*>& Contexts() const { return m_contexts; }

private:
    std::vector<CMessagingConnectionContext*> m_contexts;
};

// Adds one link's closed period to both kinds of figure. With links of 100 and 50 bytes the
// interval and the total both gain 150; if the next pass brings 20, the interval reads 20 and the
// total 170, because only the interval is zeroed between passes.
void AddPeriod(STrafficTotals& totals, const STrafficCounter& counter)
{
    // Unsigned periods, zero-extended: a period of 2 GiB stays positive.
    totals.dwIntervalBytes += counter.dwLastPeriodBytes;
    totals.dwIntervalTransfers += counter.dwLastPeriodPackets;
    totals.qwBytes += static_cast<uint64_t>(counter.dwLastPeriodBytes);
    totals.qwTransfers += static_cast<uint64_t>(counter.dwLastPeriodPackets);
}

// The set whose probes the calling thread is calling now, if any.
thread_local const CConnectionsSet* t_pProbeRoundSet = nullptr;

}  // namespace

// Copies the members under the set's lock. The set's own reference keeps each link alive until
// AddRef has run, so the copy stays usable after other threads remove members. A null pExcluded
// leaves nothing out, since AddContext admits no null member.
CMessagingContextsVector::CMessagingContextsVector(CConnectionsSet& set, CMessagingConnectionContext* pExcluded)
{
    CTraceScope trace("MCV::MCV");
    CMutualExclusionLock lock(set.m_lock, kInfiniteWait);
    m_contexts.reserve(set.m_contexts.size());
    for (CMessagingConnectionContext* pContext : set.m_contexts) {
        if (pContext == pExcluded)
            continue;
        pContext->AddRef();
        m_contexts.push_back(pContext);
    }
}

// These may be the last references to links removed meanwhile, so a snapshot must not go out of
// scope while the set's lock is held.
CMessagingContextsVector::~CMessagingContextsVector()
{
    for (CMessagingConnectionContext* pContext : m_contexts)
        pContext->Release();
    m_contexts.clear();
}

// The probe set is made here and lives as long as the object, so the other methods use m_pProbes
// without a null test.
CConnectionsSet::CConnectionsSet() : m_pProbes(std::make_unique<std::set<IActiveConnectionsCountProbe*>>()) {}

CConnectionsSet::~CConnectionsSet()
{
    // Runs while the lock and the containers still exist; they are destroyed only after this body
    // ends.
    DisconnectAll();
}

// Must be called with the set's lock held when the context comes from the set: otherwise another
// thread could remove the link and drop its last reference before the holder has one.
CMessagingConnectionContext* CConnectionsSet::Hold(CMessagingConnectionContext* pFound,
                                                   CStickyPtr<CMessagingConnectionContext>& holder)
{
    if (pFound != nullptr)
        holder.Assign(pFound);
    return pFound;
}

// The set is ordered by pointer, so "first" means the lowest address and not the oldest link. The
// predicate runs under the set's lock and therefore must not take a link's main lock.
template <class Matches>
CMessagingConnectionContext* CConnectionsSet::FindFirst(Matches matches,
                                                        CStickyPtr<CMessagingConnectionContext>& holder)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts) {
        if (matches(pContext))
            return Hold(pContext, holder);
    }
    return nullptr;
}

// The caller holds the lock and has made sure that the link is not yet a member; a second call for
// the same link would add a reference that no removal gives back.
void CConnectionsSet::InsertLocked(CMessagingConnectionContext* pContext)
{
    pContext->AddRef();
    // The counter is raised before use, so the first link gets 1. It counts unsigned, which keeps
    // the increment defined past 2147483647; the ids then turn negative.
    pContext->SetSerialId(static_cast<int32_t>(++m_dwLastSerialId));
    m_contexts.insert(pContext);
    m_bPortIndexStale = true;
}

void CConnectionsSet::AddContext(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Adding a member again changes nothing: it keeps its serial id and the set still holds one
    // reference.
    if (m_contexts.count(pContext) == 0)
        InsertLocked(pContext);
}

// The pointer serves only as a key until it is found, so null or a link that has already left is
// ignored. The set's reference passes to the deferred list, which outlives the lock.
void CConnectionsSet::RemoveContext(CMessagingConnectionContext* pContext)
{
    CDeferredReleases releases;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_contexts.erase(pContext) != 0) {
        m_bPortIndexStale = true;
        releases.Add(pContext);
    }
    lock.Unlock();
}

// Closes the link even if it is not a member. The caller needs its own reference, because
// RemoveContext may give up the last other one.
void CConnectionsSet::Disconnect(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("CS::Disc");
    STraceVariable context;
    InitTraceVariable(&context, "pmccContext", &pContext, TracePointer);
    AddTraceVariable(&trace, &context);
    if (pContext == nullptr)
        return;
    pContext->Disconnect();
    RemoveContext(pContext);
}

// Erasing comes first and decides who acts: of several threads that call this for one link, only
// the one that erased it goes on to disconnect it. The set's reference, now in the deferred list,
// keeps the link alive through Disconnect.
void CConnectionsSet::DisconnectIfMember(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("CS::DiscIfM");
    CDeferredReleases releases;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_contexts.erase(pContext) == 0)
            return;
        m_bPortIndexStale = true;
        releases.Add(pContext);
    }
    // Outside the lock: Disconnect takes the link's main lock.
    pContext->Disconnect();
}

int CConnectionsSet::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_contexts.size());
}

// Serial ids are given at insertion, so a link that left and was added again is found only by its
// new id.
CMessagingConnectionContext* CConnectionsSet::FindContextById(int32_t iSerialId,
                                                              CStickyPtr<CMessagingConnectionContext>& holder)
{
    CTraceScope trace("CS::FCBI");
    return FindFirst([&](CMessagingConnectionContext* pContext) {
        return pContext->GetSerialId() == iSerialId;
    }, holder);
}

CMessagingConnectionContext* CConnectionsSet::GetContextByToken(int32_t iToken,
                                                                CStickyPtr<CMessagingConnectionContext>& holder)
{
    CTraceScope trace("CS::GCBT");
    return FindFirst([&](CMessagingConnectionContext* pContext) {
        return pContext->GetConnectionToken() == iToken;
    }, holder);
}

CMessagingConnectionContext* CConnectionsSet::FindContextByConnection(IInternetConnection* pConnection,
                                                                      CStickyPtr<CMessagingConnectionContext>& holder)
{
    return FindFirst([&](CMessagingConnectionContext* pContext) {
        return pContext->IsConnectedTo(pConnection);
    }, holder);
}

CMessagingConnectionContext* CConnectionsSet::FindMatchingContext(INetworkConnectionsProvider* pProvider,
                                                                  const wchar_t* wszInterface,
                                                                  const char* szLocalAddress,
                                                                  const char* szRemoteAddress, int iTcpPort,
                                                                  int iUdpPort,
                                                                  CStickyPtr<CMessagingConnectionContext>& holder)
{
    // Unlike FindFirst, the loop goes through the whole set and overwrites its result: if A and B
    // both match and B comes later in the set's order, B is returned.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CMessagingConnectionContext* pLast = nullptr;
    for (CMessagingConnectionContext* pContext : m_contexts) {
        if (pContext->MatchesPeer(pProvider, wszInterface, szLocalAddress, szRemoteAddress, iTcpPort, iUdpPort))
            pLast = pContext;
    }
    return Hold(pLast, holder);
}

CMessagingConnectionContext* CConnectionsSet::FindContextForDatagram(INetworkConnectionsProvider* pProvider,
                                                                     const wchar_t* wszInterface,
                                                                     const char* szLocalAddress,
                                                                     const char* szRemoteAddress, int iUdpPort,
                                                                     int iSize,
                                                                     CStickyPtr<CMessagingConnectionContext>& holder)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // No member matches port 0.
    if (iUdpPort == 0)
        return nullptr;
    // Must come before the lookup. The index holds bare pointers without references, valid only
    // because each change of membership marks it stale under this same lock.
    RefreshPortIndexLocked();
    const auto found = m_byUdpPort.find(iUdpPort);
    if (found == m_byUdpPort.end())
        return nullptr;
    CMessagingConnectionContext* pLast = nullptr;
    // No early exit here: HandleDatagramFromPeer does the counting as well as the test, so
    // stopping at the first match would leave later matches uncounted.
    for (CMessagingConnectionContext* pContext : found->second) {
        if (pContext->HandleDatagramFromPeer(pProvider, wszInterface, szLocalAddress, szRemoteAddress, iUdpPort,
                                             iSize))
            pLast = pContext;
    }
    return Hold(pLast, holder);
}

void CConnectionsSet::RefreshPortIndexLocked()
{
    // Read before the ports are. A port that changes during the rebuild raises the counter above
    // this value, so the next datagram rebuilds again; reading it afterwards could mark an
    // outdated index as current.
    const uint64_t qwChanges = s_qwUdpPortChanges.load(std::memory_order_acquire);
    if (!m_bPortIndexStale && qwChanges == m_qwIndexedPortChanges)
        return;
    m_byUdpPort.clear();
    for (CMessagingConnectionContext* pContext : m_contexts) {
        // Links without a remote UDP port stay out of the index, in step with the early return for
        // port 0 in FindContextForDatagram.
        const int32_t iPort = pContext->GetUdpRemotePort();
        if (iPort != 0)
            m_byUdpPort[iPort].push_back(pContext);
    }
    m_bPortIndexStale = false;
    m_qwIndexedPortChanges = qwChanges;
}

// "Active" means announced here, which is a different test from the IsActive that Poll uses to
// decide on removal.
CMessagingConnectionContext* CConnectionsSet::FindActiveContextByDirection(
    bool bAccepted, CStickyPtr<CMessagingConnectionContext>& holder)
{
    return FindFirst([&](CMessagingConnectionContext* pContext) {
        return pContext->IsAccepted() == bAccepted && pContext->IsAnnounced();
    }, holder);
}

// Uses the same test as FindOrAddFcmConnectionContext but never creates a link.
CMessagingConnectionContext* CConnectionsSet::GetFcmConnectionContext(const char* szApplication, const char* szToken,
                                                                      CStickyPtr<CMessagingConnectionContext>& holder)
{
    CTraceScope trace("CS::GFCMCC");
    return FindFirst([&](CMessagingConnectionContext* pContext) {
        return pContext->IsPushLinkFor(szApplication, szToken);
    }, holder);
}

void CConnectionsSet::FindOrAddFcmConnectionContext(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger,
                                                    const char* szApplication, const char* szToken)
{
    CTraceScope trace("CS::FOAFCMCC");
    // One lock spans the search and the insertion, so two threads asking for the same application
    // and token cannot both add a link.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts) {
        if (pContext->IsPushLinkFor(szApplication, szToken))
            return;
    }
    CMessagingConnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    // A local reference covers the setup until the set has its own. The protocol is started before
    // insertion, and the conversation only after it, when the link already has its serial id.
    pContext->AddRef();
    pContext->StartFcmClientProtocol(pRelay, pLogger, szApplication, szToken);
    InsertLocked(pContext);
    pContext->StartClientConversation();
    // The set's reference is the one that stays.
    pContext->Release();
}

CMessagingConnectionContext* CConnectionsSet::FindOrAddEmailConnectionContext(
    IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger, IExternalMessagingSink* pSink,
    CStickyPtr<CMessagingConnectionContext>& holder)
{
    CTraceScope trace("CS::FOAECC");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts) {
        // The format is tested first, so only external-messaging links are asked about the sink.
        if (pContext->GetConnectionFormat() == ConnectionFormatExternalMessaging && pContext->IsExternalLinkFor(pSink))
            return Hold(pContext, holder);
    }
    CMessagingConnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->StartExternalMessagingProtocol(pRelay, pLogger, pSink);
    InsertLocked(pContext);
    // The holder takes its reference before the local one is released, so the returned pointer
    // stays valid for the caller even if another thread removes the link at once.
    Hold(pContext, holder);
    pContext->Release();
    return pContext;
}

void CConnectionsSet::HandleDeviceDisconnection(int32_t iDeviceID)
{
    CTraceScope trace("CS::HDD");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // ForgetDevice runs under the set's lock, so it may take a link's lesser locks but not its
    // main lock.
    for (CMessagingConnectionContext* pContext : m_contexts)
        pContext->ForgetDevice(iDeviceID);
}

int32_t CConnectionsSet::GetConnectionEntries(SMessagingConnectionInfo* pEntries, int32_t iMaximum)
{
    CTraceScope trace("CS::GCE");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (pEntries == nullptr)
        return static_cast<int32_t>(m_contexts.size());
    int32_t iWritten = 0;
    for (CMessagingConnectionContext* pContext : m_contexts) {
        // The set may have grown since the caller asked for the count, so the limit is checked
        // before each record. With 5 members and a maximum of 3, 3 records are written; a maximum
        // of 0 or less writes none.
        if (iWritten >= iMaximum)
            break;
        pContext->GetConnectionInfo(pEntries[iWritten++]);
    }
    return iWritten;
}

int CConnectionsSet::WriteStatusText(char* szBuffer, int iSize)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    int iWritten = 0;
    for (CMessagingConnectionContext* pContext : m_contexts) {
        // Each report starts where the last one ended and gets the room that is left: after
        // reports of 40 and 30 in a buffer of 100, the third starts at 70 with room for 30. A
        // result below 1 ends the text.
        const int iOne = pContext->WriteStatusReport(szBuffer + iWritten, iSize - iWritten);
        if (iOne < 1)
            break;
        iWritten += iOne;
    }
    return iWritten;
}

bool CConnectionsSet::GetRequestBodyProgress(int32_t iContextId, int& iPercent)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts) {
        // The link asked fills iPercent; this method sets no value of its own when none matches.
        if (pContext->IsHttpUploadFor(iContextId, iPercent))
            return true;
    }
    return false;
}

// The lock is not kept until NotifyAfterClockChange, so the two calls may see different members.
void CConnectionsSet::NotifyBeforeClockChange()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts)
        pContext->NotifyBeforeClockChange();
}

void CConnectionsSet::NotifyAfterClockChange()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts)
        pContext->NotifyAfterClockChange();
}

void CConnectionsSet::UpdateTrafficTotals()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Only the interval figures start again at zero. The 64-bit totals carry on, and so keep the
    // share of links that have since left.
    m_received.dwIntervalBytes = m_received.dwIntervalTransfers = 0;
    m_sent.dwIntervalBytes = m_sent.dwIntervalTransfers = 0;
    for (CMessagingConnectionContext* pContext : m_contexts) {
        // Closes the running period first, so that the counters read next hold it as their last
        // period. Each call adds those periods to the totals, so this must run once per interval.
        // GetTrafficCounter is the sent side.
        pContext->CloseTrafficIntervals();
        AddPeriod(m_received, pContext->GetReceivedTrafficCounter());
        AddPeriod(m_sent, pContext->GetTrafficCounter());
    }
}

// All four figures are read under one lock, so they belong to the same pass of
// UpdateTrafficTotals.
void CConnectionsSet::GetReceivedTrafficTotals(uint64_t& qwBytes, uint64_t& qwTransfers, uint32_t& dwIntervalBytes,
                                               uint32_t& dwIntervalTransfers)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    qwBytes = m_received.qwBytes;
    qwTransfers = m_received.qwTransfers;
    dwIntervalBytes = m_received.dwIntervalBytes;
    dwIntervalTransfers = m_received.dwIntervalTransfers;
}

void CConnectionsSet::GetSentTrafficTotals(uint64_t& qwBytes, uint64_t& qwTransfers, uint32_t& dwIntervalBytes,
                                           uint32_t& dwIntervalTransfers)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    qwBytes = m_sent.qwBytes;
    qwTransfers = m_sent.qwTransfers;
    dwIntervalBytes = m_sent.dwIntervalBytes;
    dwIntervalTransfers = m_sent.dwIntervalTransfers;
}

int CConnectionsSet::Poll()
{
    CTraceScope trace("ConSetPoll");
    int iResult = 1;
    int32_t iConnected = 0;
    {
        // The inner block ends the snapshot before the probes are called, so links removed in this
        // pass lose these references first, outside the lock.
        CMessagingContextsVector snapshot(*this);
        for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
            CTraceScope each("MCV::Pl");
            const int iPoll = pContext->PollConnection();
            // A link whose poll gives non-zero but which is still active stays a member and is not
            // counted in this pass. RemoveContext is harmless to the loop, which walks the copy
            // and not the set.
            if (iPoll != 0 && !pContext->IsActive()) {
                RemoveContext(pContext);
                iResult = 2;
            } else if (iPoll == 0 && pContext->IsConnected()) {
                ++iConnected;
            }
        }
    }
    std::vector<IActiveConnectionsCountProbe*> probes;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Only the number is compared: if one link closes and another opens between polls, 3 stays
        // 3 and no probe is called. The first poll compares with 0.
        if (iConnected == m_iLastConnectedCount)
            return iResult;
        m_iLastConnectedCount = iConnected;
        probes.assign(m_pProbes->begin(), m_pProbes->end());
        // Raised under the same lock as the copy, so RemoveCountProbe either erases the probe
        // before it is copied or sees this round and waits for it.
        ++m_iProbeCalls;
    }
    // Marks this thread as being inside a round of this set, which lets a probe remove itself
    // without waiting for its own call. The former value is put back afterwards, in case this
    // round runs inside another set's.
    const CConnectionsSet* pOuterRound = std::exchange(t_pProbeRoundSet, this);
    for (IActiveConnectionsCountProbe* pProbe : probes) {
        // A probe removed by an earlier one of this round is not called.
        bool bMember;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            bMember = m_pProbes->count(pProbe) != 0;
        }
        // The lock is free again by now, so a probe may call back into the set. Removal by another
        // thread at this point waits until m_iProbeCalls falls.
        if (bMember)
            pProbe->HandleActiveConnectionsCount(iConnected);
    }
    t_pProbeRoundSet = pOuterRound;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Ends the round; a RemoveCountProbe waiting on another thread sees this at its next look.
    --m_iProbeCalls;
    return iResult;
}

void CConnectionsSet::DisconnectAll()
{
    {
        CMessagingContextsVector snapshot(*this);
        for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
            CTraceScope each("MCV::DiscAll");
            // Disconnect also removes the link, and the snapshot's reference keeps it alive
            // through both steps.
            Disconnect(pContext);
        }
    }
    // Gives up the references of links that joined after the snapshot was taken.
    CDeferredReleases releases;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (CMessagingConnectionContext* pContext : m_contexts)
        releases.Add(pContext);
    m_contexts.clear();
    m_bPortIndexStale = true;
    lock.Unlock();
}

// The flag picks the direction: true closes the accepted links, false the others. The result
// counts the matching links of the snapshot.
int CConnectionsSet::DisconnectIfServer(bool bAccepted)
{
    CTraceScope trace("MCV::DiscIfSrv");
    CMessagingContextsVector snapshot(*this);
    int iCount = 0;
    for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
        if (pContext->IsAccepted() == bAccepted) {
            Disconnect(pContext);
            ++iCount;
        }
    }
    return iCount;
}

int CConnectionsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress)
{
    CTraceScope trace("MCV::DiscByLocAd");
    // Null becomes an empty string, since a std::string must not be built from a null pointer. The
    // comparison below is then by content.
    const std::string local = szLocalAddress != nullptr ? szLocalAddress : "";
    CMessagingContextsVector snapshot(*this);
    int iCount = 0;
    for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
        if (pContext->GetConnectionsProvider() == pProvider && pContext->GetLocalAddressText() == local) {
            Disconnect(pContext);
            ++iCount;
        }
    }
    return iCount;
}

int CConnectionsSet::DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iMinimumPriority,
                                          const char* szRemoteAddress, int iTcpPort, int iUdpPort,
                                          CMessagingConnectionContext* pExcluded)
{
    CTraceScope trace("MCV::DiscByPrio");
    CMessagingContextsVector snapshot(*this, pExcluded);
    int iCount = 0;
    for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
        // A higher number is closed sooner: with a minimum of 3, links 3 and 5 can be closed while
        // 2 stays. The peer must match too, and pExcluded is already absent from the snapshot.
        if (pContext->GetConnectionNumber() >= iMinimumPriority &&
            pContext->MatchesPeer(pProvider, nullptr, nullptr, szRemoteAddress, iTcpPort, iUdpPort)) {
            Disconnect(pContext);
            ++iCount;
        }
    }
    return iCount;
}

void CConnectionsSet::DisconnectByProvider(INetworkConnectionsProvider* pProvider)
{
    // Picked under the lock, disconnected after it: Disconnect takes each
    // link's main lock, which readable handlers hold while they look the
    // set up.
    CDeferredReleases picked;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (CMessagingConnectionContext* pContext : m_contexts) {
            if (pContext->GetConnectionsProvider() == pProvider) {
                // The set keeps its own reference, as these links remain members; this extra one
                // protects the pointer once the lock is gone.
                pContext->AddRef();
                picked.Add(pContext);
            }
        }
    }
    for (CMessagingConnectionContext* pContext : picked.Contexts())
        pContext->Disconnect();
}

// Adding a probe twice has no further effect. It is not told the present count, only later
// changes; GetLastConnectedCount gives the count so far.
void CConnectionsSet::AddCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pProbes->insert(pProbe);
}

void CConnectionsSet::RemoveCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    // The rounds of this thread (a probe removing itself) are not waited
    // for; those of other threads are, briefly: a round is a few calls.
    for (bool bErased = false;; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Erases once only, so a probe that another thread adds again during the wait is kept.
        if (!bErased) {
            m_pProbes->erase(pProbe);
            bErased = true;
        }
        // Leaves out this thread's own round: a probe removing itself sees 1 - 1 = 0 and returns
        // at once, while a second thread's round gives 2 - 1 = 1 and another wait. The lock ends
        // with the loop body, before the sleep, so that the other round can finish.
        if (m_iProbeCalls - (t_pProbeRoundSet == this ? 1 : 0) <= 0)
            return;
    }
}

int32_t CConnectionsSet::GetLastConnectedCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iLastConnectedCount;
}
