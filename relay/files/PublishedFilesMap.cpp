/*
 * Ties published files to their devices through a map for lookup and a queue for age. Add and Find
 * reduce the path to the same key before they take the lock, and Add changes both containers under
 * it, so they hold the same keys.
 */
#include "relay/files/PublishedFilesMap.h"

#include "core/MutualExclusionLock.h"

namespace {

// One spelling of a path: either separator, repeats collapsed.
std::wstring PublishedPathKey(const std::wstring& path)
{
    std::wstring key;
    key.reserve(path.size());
    for (wchar_t c : path) {
        if (c == L'\\')
            c = L'/';
        // C:\a\\b and C:/a/b both become C:/a/b; upper and lower case stay distinct.
        if (c == L'/' && !key.empty() && key.back() == L'/')
            continue;
        key.push_back(c);
    }
    return key;
}

}  // namespace

void CPublishedFilesMap::Add(const std::wstring& path, int32_t iDeviceID)
{
    std::wstring key = PublishedPathKey(path);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // A known path gets the new device but keeps its old place in the queue, so no key is queued
    // twice.
    if (!m_devices.insert_or_assign(key, iDeviceID).second)
        return;
    m_order.push_back(std::move(key));
    while (m_order.size() > kMaxFiles) {
        m_devices.erase(m_order.front());
        m_order.pop_front();
    }
}

bool CPublishedFilesMap::Find(const std::wstring& path, int32_t& iDeviceID)
{
    const std::wstring key = PublishedPathKey(path);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto found = m_devices.find(key);
    if (found == m_devices.end())
        return false;
    iDeviceID = found->second;
    return true;
}

int CPublishedFilesMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_devices.size());
}
