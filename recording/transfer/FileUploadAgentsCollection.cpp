/*
 * Keeps upload agents in a map under increasing numbers and holds one reference to each until it
 * is removed. Operations over the whole set first take counted copies under the collection mutex,
 * then work on the agents with that mutex free, so an agent that calls back into the collection
 * can take it. Creation and lookup hand back an agent already locked, with a reference for the
 * caller. An agent leaves the map either by its number, also through the close callback, or
 * together with the rest in ReleaseAll.
 */
#include "recording/transfer/FileUploadAgentsCollection.h"

#include <new>

#include "core/AutoDeleteObject.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogger.h"
#include "recording/transfer/RelayTransferServices.h"

CFileUploadAgentsCollection::CFileUploadAgentsCollection(IRelayTransferServices* pRelay, IXMLLogger* pLogger)
    : m_pRelay(pRelay), m_pLogger(pLogger)
{
    if (m_pRelay != nullptr)
        m_pRelay->AddRef();
    if (m_pLogger != nullptr)
        m_pLogger->AddRef();
}

CFileUploadAgentsCollection::~CFileUploadAgentsCollection()
{
    // Runs while the relay and logger references are still held, since closing agents comes before
    // letting go of either.
    ReleaseAll();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
    if (m_pRelay != nullptr)
        m_pRelay->Release();
}

void CFileUploadAgentsCollection::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_lock, m_pLogger, pLogger);
}

CLockedAgent<CFileUploadAgent> CFileUploadAgentsCollection::CreateAgent()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CFileUploadAgent* pAgent = new (std::nothrow) AutoDeleteThreadObjectImpl<CFileUploadAgent>();
    if (pAgent == nullptr)
        return {};
    const int iNumber = ++m_iLastNumber;
    pAgent->AddRef();  // the map's
    pAgent->SetIndex(iNumber);
    pAgent->SetRelayCore(m_pRelay, m_pLogger);
    // The budget is divided by the agent count including this one: the first gets 30000000
    // microseconds, a second 15000000, a third 10000000. Agents created earlier keep the share
    // they were given.
    pAgent->SetInactivityTime(kInactivityBudget / (static_cast<int64_t>(m_agents.size()) + 1));
    pAgent->SetCloseCallback(&CFileUploadAgentsCollection::CloseCallback, this);
    m_agents.emplace(iNumber, pAgent);
    pAgent->AddRef();  // the caller's
    // Cannot wait on another user of the map: the agent is new, and m_lock is still held, so
    // nobody can have found it yet.
    pAgent->Lock(kInfiniteWait);
    return CLockedAgent<CFileUploadAgent>(pAgent);
}

void CFileUploadAgentsCollection::CloseCallback(void* pContext, int iIndex)
{
    static_cast<CFileUploadAgentsCollection*>(pContext)->RemoveAgent(iIndex);
}

std::vector<CFileUploadAgent*> CFileUploadAgentsCollection::Snapshot()
{
    std::vector<CFileUploadAgent*> agents;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    agents.reserve(m_agents.size());
    for (auto& entry : m_agents) {
        // The reference is taken under m_lock, so a concurrent RemoveAgent cannot drop the last
        // one. Whoever calls Snapshot must release each entry.
        entry.second->AddRef();
        agents.push_back(entry.second);
    }
    return agents;
}

CLockedAgent<CFileUploadAgent> CFileUploadAgentsCollection::FindAgentByRequest(
    CMessagingConnectionContext* pConnection, const uint32_t* pKeys, int iCount, uint32_t dwToken)
{
    CLockedAgent<CFileUploadAgent> found;
    for (CFileUploadAgent* pAgent : Snapshot()) {
        // The map is ordered, so the lowest matching number wins. The loop runs on after a match
        // only to release the remaining references.
        if (!found && pAgent->Matches(pConnection, pKeys, iCount, dwToken)) {
            pAgent->Lock(kInfiniteWait);
            pAgent->AddUse();
            found = CLockedAgent<CFileUploadAgent>(pAgent);
            // Skips the Release below: the snapshot's reference now belongs to the result.
            continue;
        }
        pAgent->Release();
    }
    return found;
}

CLockedAgent<CFileUploadAgent> CFileUploadAgentsCollection::FindAgentByKeyList(
    CMessagingConnectionContext* pConnection, const std::vector<uint32_t>& keys, uint32_t dwToken)
{
    return FindAgentByRequest(pConnection, keys.data(), static_cast<int>(keys.size()), dwToken);
}

CLockedAgent<CFileUploadAgent> CFileUploadAgentsCollection::FindAgentForPacket(
    CMessagingConnectionContext* pConnection, const std::vector<uint32_t>& route, uint32_t dwToken)
{
    CLockedAgent<CFileUploadAgent> found = FindAgentByKeyList(pConnection, route, dwToken);
    if (found && !found->IsActive())
        found.Reset();
    return found;
}

void CFileUploadAgentsCollection::RemoveAgent(int iNumber)
{
    CFileUploadAgent* pAgent = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_agents.find(iNumber);
        if (it == m_agents.end())
            return;
        pAgent = it->second;
        // Erasing first makes a repeated call for the same number return early, while the map's
        // reference keeps the agent alive through Close.
        m_agents.erase(it);
    }
    pAgent->Close();
    pAgent->Release();
}

void CFileUploadAgentsCollection::HandleConnectionTerminated(CMessagingConnectionContext* pConnection)
{
    CTraceScope trace("UAC::HCT");
    for (CFileUploadAgent* pAgent : Snapshot()) {
        if (pAgent->IsConnection(pConnection))
            pAgent->OnConnectionTerminated();
        pAgent->Release();
    }
}

void CFileUploadAgentsCollection::ReleaseAll()
{
    CTraceScope trace("UAC::RelAlRes");
    std::map<int, CFileUploadAgent*> agents;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Emptying the map before closing means a RemoveAgent arriving meanwhile finds nothing, so
        // no reference is released twice.
        agents.swap(m_agents);
    }
    for (auto& entry : agents) {
        entry.second->Close();
        entry.second->Release();
    }
}

void CFileUploadAgentsCollection::CloseTrafficIntervals()
{
    for (CFileUploadAgent* pAgent : Snapshot()) {
        pAgent->Lock(kInfiniteWait);
        pAgent->CloseTrafficInterval();
        pAgent->Unlock();
        pAgent->Release();
    }
}

bool CFileUploadAgentsCollection::IsAnyWaiting()
{
    bool bAny = false;
    for (CFileUploadAgent* pAgent : Snapshot()) {
        pAgent->Lock(kInfiniteWait);
        bAny = bAny || pAgent->GetState() == UploadStateWaitingForAck;
        pAgent->Unlock();
        pAgent->Release();
    }
    return bAny;
}

bool CFileUploadAgentsCollection::ShrinkWindows()
{
    bool bChanged = false;
    for (CFileUploadAgent* pAgent : Snapshot()) {
        // ShrinkWindow stands first so that short-circuiting cannot skip it once an earlier agent
        // has changed.
        bChanged = pAgent->ShrinkWindow() || bChanged;
        pAgent->Release();
    }
    return bChanged;
}

bool CFileUploadAgentsCollection::AnyWindowCanGrow()
{
    bool bAny = false;
    for (CFileUploadAgent* pAgent : Snapshot()) {
        bAny = bAny || pAgent->GetWindow() < CUploadBlockStore::kBlocks;
        pAgent->Release();
    }
    return bAny;
}

int CFileUploadAgentsCollection::GetStatus(SFileUploadStatus* pRecords, int iCapacity)
{
    const std::vector<CFileUploadAgent*> agents = Snapshot();
    int iCount = 0;
    for (CFileUploadAgent* pAgent : agents) {
        if (pRecords == nullptr)
            ++iCount;
        else if (iCount < iCapacity)
            pAgent->GetStatus(pRecords[iCount++]);
        pAgent->Release();
    }
    return iCount;
}
