/*
 * Keeps a device's messaging links as counted pointers in the order they were added. An entry owns
 * one reference, taken in Add and given back by Remove or ReleaseAll. The vector is touched only
 * under the list's lock, but the list gives up its references after leaving it, since a last
 * release may destroy the link.
 */
#include "streams/CaptureDeviceConnectionsList.h"

#include <algorithm>
#include <tuple>

#include "core/MutualExclusionLock.h"
#include "messaging/context/MessagingConnectionContext.h"

CCaptureDeviceConnectionsList::~CCaptureDeviceConnectionsList()
{
    ReleaseAll();
}

void CCaptureDeviceConnectionsList::Add(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return;
    // Counted before the pointer is in the list; otherwise another thread could remove and release
    // it first.
    pContext->AddRef();
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_contexts.push_back(pContext);
}

bool CCaptureDeviceConnectionsList::Remove(CMessagingConnectionContext* pContext)
{
    bool bFirst = false;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = std::find(m_contexts.begin(), m_contexts.end(), pContext);
        if (pContext == nullptr || it == m_contexts.end())
            return false;
        // Read before the erase, which invalidates the iterator. The next link then becomes the
        // default.
        bFirst = it == m_contexts.begin();
        m_contexts.erase(it);
    }
    pContext->Release();
    return bFirst;
}

CMessagingConnectionContext* CCaptureDeviceConnectionsList::GetDefault(
    CStickyPtr<CMessagingConnectionContext>& holder)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Assigned under the lock, so a concurrent Remove cannot release the link before the holder
    // has counted it.
    holder.Assign(m_contexts.empty() ? nullptr : m_contexts.front());
    return holder.Get();
}

CMessagingConnectionContext* CCaptureDeviceConnectionsList::GetLeastLoaded(
    CStickyPtr<CMessagingConnectionContext>& holder)
{
    CMessagingConnectionContext* pBest = nullptr;
    std::tuple<int, int32_t> best;
    for (const CStickyPtr<CMessagingConnectionContext>& context : Copy()) {
        // Tuples compare from the left: (3, 7) beats (5, 2), and (3, 4) beats (3, 7).
        const std::tuple<int, int32_t> load(context->GetCurrentWriteQueueLength(), context->GetConnectionNumber());
        if (pBest == nullptr || load < best) {
            pBest = context.Get();
            best = load;
        }
    }
    holder.Assign(pBest);
    return holder.Get();
}

bool CCaptureDeviceConnectionsList::Find(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return false;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return std::find(m_contexts.begin(), m_contexts.end(), pContext) != m_contexts.end();
}

int CCaptureDeviceConnectionsList::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_contexts.size());
}

CCaptureDeviceConnectionsList::Snapshot CCaptureDeviceConnectionsList::Copy()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    Snapshot copy;
    copy.reserve(m_contexts.size());
    for (CMessagingConnectionContext* pContext : m_contexts)
        copy.emplace_back(pContext);
    return copy;
}

void CCaptureDeviceConnectionsList::ReleaseAll()
{
    std::vector<CMessagingConnectionContext*> released;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The swap empties the list, so a repeated call, such as the destructor's, releases
        // nothing twice.
        released.swap(m_contexts);
    }
    for (CMessagingConnectionContext* pContext : released)
        pContext->Release();
}
