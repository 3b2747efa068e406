/*
 * Keeps the links that still owe an answer, one counted reference for each token. An entry ends by
 * its answer, by the end of its link or with the map itself, and each way gives back exactly the
 * reference AddRequest took. The two handlers remove entries under the lock but release the links
 * after it.
 */
#include "relay/files/RequestedFilePublishMap.h"

#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/messages/MaintenanceMessage.h"

CRequestedFilePublishMap::~CRequestedFilePublishMap()
{
    for (auto& entry : m_requests)
        entry.second->Release();
}

bool CRequestedFilePublishMap::AddRequest(int32_t iToken, CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return false;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // A token in use keeps its first link, and no reference is taken for the refused one.
    if (!m_requests.emplace(iToken, pContext).second)
        return false;
    // Still under the lock, so no other thread can remove the entry and release the link before
    // this reference exists.
    pContext->AddRef();
    return true;
}

bool CRequestedFilePublishMap::HandleFilePublished(CMessagingConnectionContext* pContext,
                                                   const SMaintenanceMessage& message)
{
    CTraceScope trace("RFPM::HFP");
    CMessagingConnectionContext* pFound = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_requests.find(message.m_iReceiveToken);
        // Only the link asked can answer its request.
        if (it == m_requests.end() || it->second != pContext)
            return false;
        pFound = it->second;
        m_requests.erase(it);
    }
    // This may be the last reference, and destroying a link must not happen while the map is
    // locked.
    pFound->Release();
    return true;
}

void CRequestedFilePublishMap::HandleContextDeleted(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("RFPM::HCD");
    // A link may wait on several tokens, so it is listed, and later released, once for each.
    std::vector<CMessagingConnectionContext*> ended;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            if (it->second == pContext) {
                ended.push_back(it->second);
                it = m_requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CMessagingConnectionContext* p : ended)
        p->Release();
}

int CRequestedFilePublishMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_requests.size());
}
