/*
 * Keeps the running downloads in a map from identifier to agent and holds one reference for each.
 * CreateAgent and FindAgent hand an agent out locked and with a reference of its own, so the
 * holder can use it even if it is removed from the map meanwhile. The removing methods take agents
 * out under m_lock and end them only after letting it go, because ending calls the sink, which may
 * call back into the collection.
 */
#include "recording/transfer/FileDownloadAgentsCollection.h"

#include <new>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogger.h"
#include "platform/SecureRandom.h"
#include "recording/transfer/RelayTransferServices.h"

CFileDownloadAgentsCollection::CFileDownloadAgentsCollection(IRelayTransferServices* pRelay) : m_pRelay(pRelay)
{
    if (m_pRelay != nullptr)
        m_pRelay->AddRef();
}

CFileDownloadAgentsCollection::~CFileDownloadAgentsCollection()
{
    // Done first, so that the sinks hear the end while the collection still holds its relay and
    // logger.
    ReleaseAll();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
    if (m_pRelay != nullptr)
        m_pRelay->Release();
}

// Agents that already exist keep the logger they were created with; the chunk size works the same
// way.
void CFileDownloadAgentsCollection::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_lock, m_pLogger, pLogger);
}

void CFileDownloadAgentsCollection::SetChunkSize(int iChunkSize)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iChunkSize = iChunkSize;
}

// Returns a new agent, locked, so that the caller can set it up before another thread gets at it
// through FindAgent. The result is empty when random bytes, a free identifier or memory cannot be
// had.
CLockedAgent<CFileDownloadAgent> CFileDownloadAgentsCollection::CreateAgent()
{
    CTraceScope trace("DAC::CrA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Random identifiers: a peer cannot guess the token of another transfer.
    int32_t iIdentifier = 0;
    for (int iTry = 0; iTry < 16 && iIdentifier == 0; ++iTry) {
        uint32_t dwRandom = 0;
        if (!PlatformGetRandomBytes(&dwRandom, sizeof(dwRandom)))
            return {};
        // The mask keeps 31 bits, so the value is never negative. Zero is refused because it
        // stands for "none found yet" in this loop.
        const int32_t iCandidate = static_cast<int32_t>(dwRandom & 0x7FFFFFFFu);
        if (iCandidate > 0 && m_agents.count(iCandidate) == 0)
            iIdentifier = iCandidate;
    }
    if (iIdentifier == 0)
        return {};
    CFileDownloadAgent* pAgent = new (std::nothrow)
        AutoDeleteThreadObjectImpl<CFileDownloadAgent>(iIdentifier, m_pRelay, m_iChunkSize, m_pLogger);
    if (pAgent == nullptr)
        return {};
    pAgent->AddRef();  // the map's
    m_agents.emplace(iIdentifier, pAgent);
    pAgent->AddRef();  // the caller's
    // Taking the agent's lock under m_lock cannot block here, as no other thread can have found
    // the new agent yet.
    pAgent->Lock(kInfiniteWait);
    return CLockedAgent<CFileDownloadAgent>(pAgent);
}

CLockedAgent<CFileDownloadAgent> CFileDownloadAgentsCollection::FindAgent(int32_t iIdentifier,
                                                                         CMessagingConnectionContext* pContext,
                                                                         int32_t iPacketDeviceID)
{
    CFileDownloadAgent* pAgent = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_agents.find(iIdentifier);
        if (it == m_agents.end())
            return {};
        pAgent = it->second;
        // The reference is taken while the map still holds its own, so a removal on another thread
        // cannot destroy the agent before it is locked.
        pAgent->AddRef();
    }
    // Locked outside the mutex: agents call into the collection under their
    // own lock.
    pAgent->Lock(kInfiniteWait);
    if (!pAgent->AcceptsBlocksFrom(pContext, iPacketDeviceID)) {
        pAgent->Unlock();
        pAgent->Release();
        return {};
    }
    return CLockedAgent<CFileDownloadAgent>(pAgent);
}

// Uses up the reference that the map held, so the agent must already be out of the map. The result
// is set before EndTransfer reports it, and code 0 leaves the agent's own result as it is.
void CFileDownloadAgentsCollection::EndAndRelease(CFileDownloadAgent* pAgent, int iCode)
{
    pAgent->Lock(kInfiniteWait);
    if (iCode != 0)
        pAgent->SetResult(iCode);
    pAgent->EndTransfer();
    pAgent->Unlock();
    pAgent->Release();
}

bool CFileDownloadAgentsCollection::RemoveAgent(int32_t iIdentifier, int iCode)
{
    CFileDownloadAgent* pAgent = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_agents.find(iIdentifier);
        if (it == m_agents.end())
            return false;
        pAgent = it->second;
        // The map's reference passes to pAgent. If two threads remove the same identifier, only
        // one finds it and the other gets false.
        m_agents.erase(it);
    }
    EndAndRelease(pAgent, iCode);
    return true;
}

void CFileDownloadAgentsCollection::HandleConnectionTerminated(CMessagingConnectionContext* pConnection)
{
    std::vector<CFileDownloadAgent*> ended;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto it = m_agents.begin(); it != m_agents.end();) {
            if (it->second->IsBoundTo(pConnection)) {
                ended.push_back(it->second);
                it = m_agents.erase(it);
            } else {
                ++it;
            }
        }
    }
    // SetResult turns this code into DownloadResultPartial for agents that already received bytes.
    for (CFileDownloadAgent* pAgent : ended)
        EndAndRelease(pAgent, DownloadResultFailed);
}

void CFileDownloadAgentsCollection::ReleaseAll()
{
    std::map<int32_t, CFileDownloadAgent*> agents;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The swap empties the map in one step, so a sink that calls back finds none of these
        // agents in it.
        agents.swap(m_agents);
    }
    for (auto& entry : agents)
        EndAndRelease(entry.second, 0);
}

// The agents are copied with references first, so no agent's lock is waited for while m_lock is
// held.
void CFileDownloadAgentsCollection::CloseTrafficIntervals()
{
    std::vector<CFileDownloadAgent*> agents;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto& entry : m_agents) {
            entry.second->AddRef();
            agents.push_back(entry.second);
        }
    }
    for (CFileDownloadAgent* pAgent : agents) {
        pAgent->Lock(kInfiniteWait);
        pAgent->CloseTrafficInterval();
        pAgent->Unlock();
        pAgent->Release();
    }
}

int CFileDownloadAgentsCollection::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_agents.size());
}
