/*
 * Offers a link's request to the registered extensions until one takes it, and keeps one counted
 * context per link for that purpose. The request kinds share Dispatch, which finds or makes the
 * context, tries the extension already serving and then goes through the whole set. The lock
 * covers only the set and the map: extensions are called with it released, while a holder keeps
 * the context alive. A context stays in the map until RemoveExtensionContext or the destructor
 * drops it.
 */
#include "messaging/web/WebServerExtContextsMap.h"

#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "messaging/web/WebServerExtContextImpl.h"

CWebServerExtContextsMap::~CWebServerExtContextsMap()
{
    // Emptied under the lock but released after it, because the last release of a context also
    // releases its link, and that should not run while m_csMap is held.
    std::map<CMessagingConnectionContext*, CWebServerExtContextImpl*> contexts;
    {
        CMutualExclusionLock lock(m_csMap, kInfiniteWait);
        contexts.swap(m_mapContexts);
        m_setExtensions.clear();
    }
    for (auto& entry : contexts)
        entry.second->Release();
}

void CWebServerExtContextsMap::RegisterExtension(IWebServerExtension* pExtension)
{
    if (pExtension == nullptr)
        return;
    CMutualExclusionLock lock(m_csMap, kInfiniteWait);
    m_setExtensions.insert(pExtension);
}

// Lookup and creation share one lock, so two threads cannot each make a context for the same link.
// The holder takes its reference before the lock is released, so the result outlives a concurrent
// RemoveExtensionContext for as long as the holder exists.
CWebServerExtContextImpl* CWebServerExtContextsMap::Find(CMessagingConnectionContext* pContext, bool bCreate,
                                                         CStickyPtr<CWebServerExtContextImpl>& holder)
{
    if (pContext == nullptr)
        return nullptr;
    CMutualExclusionLock lock(m_csMap, kInfiniteWait);
    auto found = m_mapContexts.find(pContext);
    if (found == m_mapContexts.end()) {
        if (!bCreate)
            return nullptr;
        auto* pNew = new AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(pContext);
        // This is the map's own reference, given back by RemoveExtensionContext or the destructor.
        pNew->AddRef();
        found = m_mapContexts.emplace(pContext, pNew).first;
    }
    holder.Assign(found->second);
    return found->second;
}

IWebServerExtContext* CWebServerExtContextsMap::GetExtensionContext(CMessagingConnectionContext* pContext)
{
    // The holder's reference ends on return; after that only the map's keeps the pointer valid, so
    // it must not be used once the link's context is removed.
    CStickyPtr<CWebServerExtContextImpl> holder;
    return Find(pContext, true, holder);
}

// The offer wraps one handler call, and its true ends the search. With A, B and C registered in
// that order and B serving, the calls go to B, A, B, C; if C accepts, C serves the link from then
// on.
template <typename Offer>
bool CWebServerExtContextsMap::Dispatch(CMessagingConnectionContext* pContext, const Offer& offer)
{
    {
        // Without extensions every request is the built-in pages', and no
        // link needs an extension context.
        CMutualExclusionLock lock(m_csMap, kInfiniteWait);
        if (m_setExtensions.empty())
            return false;
    }
    CStickyPtr<CWebServerExtContextImpl> holder;
    CWebServerExtContextImpl* pExtContext = Find(pContext, true, holder);
    if (pExtContext == nullptr)
        return false;
    IWebServerExtension* pServing = pExtContext->GetServingExtension();
    if (pServing != nullptr && offer(pServing, pExtContext))
        return true;
    // A copy of the set, so the handlers run without the lock and a registration made meanwhile
    // cannot disturb the loop.
    std::vector<IWebServerExtension*> extensions;
    {
        CMutualExclusionLock lock(m_csMap, kInfiniteWait);
        extensions.assign(m_setExtensions.begin(), m_setExtensions.end());
    }
    // The extension that just declined is asked again in its turn.
    for (IWebServerExtension* pExtension : extensions) {
        // Set before the offer, so that GetHandlerData called inside the handler gives this
        // extension's slot and not that of the one asked before.
        pExtContext->SetServingExtension(pExtension);
        if (offer(pExtension, pExtContext))
            return true;
    }
    // No extension took the request, so the last one asked must not stay marked, or NotifyWritable
    // would call it for this link.
    pExtContext->SetServingExtension(nullptr);
    return false;
}

bool CWebServerExtContextsMap::DispatchGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody)
{
    return Dispatch(pContext, [&](IWebServerExtension* pExtension, IWebServerExtContext* pExtContext) {
        return pExtension->HandleGet(pExtContext, szUrl, bSendBody);
    });
}

bool CWebServerExtContextsMap::DispatchPost(CMessagingConnectionContext* pContext, const char* szUrl,
                                            const uint8_t* pBody, int64_t llLength)
{
    return Dispatch(pContext, [&](IWebServerExtension* pExtension, IWebServerExtContext* pExtContext) {
        return pExtension->HandlePost(pExtContext, szUrl, pBody, llLength);
    });
}

bool CWebServerExtContextsMap::DispatchAcceptLargeContent(CMessagingConnectionContext* pContext, const char* szUrl,
                                                          int64_t llLength)
{
    // An extension that accepts stays marked as serving, so the next request on the link is
    // offered to it first.
    return Dispatch(pContext, [&](IWebServerExtension* pExtension, IWebServerExtContext* pExtContext) {
        return pExtension->AcceptLargeContent(pExtContext, szUrl, llLength);
    });
}

void CWebServerExtContextsMap::NotifyWritable(CMessagingConnectionContext* pContext)
{
    CStickyPtr<CWebServerExtContextImpl> holder;
    CWebServerExtContextImpl* pExtContext = Find(pContext, false, holder);
    if (pExtContext == nullptr)
        return;
    IWebServerExtension* pServing = pExtContext->GetServingExtension();
    if (pServing != nullptr)
        pServing->HandleWritable(pExtContext);
}

void CWebServerExtContextsMap::RemoveExtensionContext(CMessagingConnectionContext* pContext)
{
    CWebServerExtContextImpl* pRemoved = nullptr;
    {
        CMutualExclusionLock lock(m_csMap, kInfiniteWait);
        const auto found = m_mapContexts.find(pContext);
        if (found == m_mapContexts.end())
            return;
        pRemoved = found->second;
        m_mapContexts.erase(found);
    }
    // Released outside the lock, since this may be the last reference and then lets go of the link
    // as well.
    pRemoved->Release();
}

int CWebServerExtContextsMap::GetContextCount()
{
    CMutualExclusionLock lock(m_csMap, kInfiniteWait);
    return static_cast<int>(m_mapContexts.size());
}
