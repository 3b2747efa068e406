/*
 * Keeps file entries in a set sorted by time, then device, then channel, and removes the files
 * from disk as entries leave it. AddFile inserts and then trims from the oldest end, FindSnapshots
 * walks the set from a boundary and filters by channel, and the destructor deletes whatever is
 * left. Each public method holds the one mutex while it works on the set, file deletion included.
 */
#include "console/live/SnapshotFilesMap.h"

#include <algorithm>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"

CSnapshotFilesMap::~CSnapshotFilesMap()
{
    DeleteFiles();
}

void CSnapshotFilesMap::AddFile(uint64_t qwTime, int32_t iDeviceID, int32_t iChannel, const std::wstring& path)
{
    CTraceScope trace("SFM::AF");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    const auto [at, bInserted] = m_entries.insert(SEntry{qwTime, iDeviceID, iChannel, path});
    // A refused file would stay on disk for good: nothing else deletes it.
    // One that a listed entry names stays, as that entry owns it.
    if (!bInserted && at->path != path && !IsListed(path))
        DeleteFileLogged(path);
    // The set begins with the oldest entry. A file added late with the oldest time of all can be
    // the very one deleted here.
    while (static_cast<int>(m_entries.size()) > kMaximumFiles) {
        DeleteFileLogged(m_entries.begin()->path);
        m_entries.erase(m_entries.begin());
    }
}

// Scans every entry because the set is not ordered by path. The caller holds the mutex.
bool CSnapshotFilesMap::IsListed(const std::wstring& path) const
{
    for (const SEntry& entry : m_entries)
        if (entry.path == path)
            return true;
    return false;
}

void CSnapshotFilesMap::FindSnapshots(uint64_t qwTime, int32_t iDeviceID, int32_t iChannel, int iDirection,
                                      int iCount, std::vector<SSnapshotFileTime>& found)
{
    CTraceScope trace("SFM::FS");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    found.clear();
    if (iCount < 1)
        return;
    // The path takes no part in the order, so an empty one will do for the search.
    const SEntry key{qwTime, iDeviceID, iChannel, std::wstring()};
    auto matches = [&](const SEntry& entry) { return entry.iDeviceID == iDeviceID && entry.iChannel == iChannel; };
    auto walkForward = [&](std::set<SEntry>::const_iterator at) {
        for (; at != m_entries.end() && static_cast<int>(found.size()) < iCount; ++at)
            if (matches(*at))
                found.push_back(SSnapshotFileTime{at->qwTime, at->path});
    };
    // Walking back collects newest first; the list ends in ascending order.
    auto walkBackward = [&](std::set<SEntry>::const_iterator at) {
        while (at != m_entries.begin() && static_cast<int>(found.size()) < iCount) {
            // Steps back before reading, as the start may be end(), which has no entry.
            --at;
            if (matches(*at))
                found.push_back(SSnapshotFileTime{at->qwTime, at->path});
        }
        std::reverse(found.begin(), found.end());
    };
    // Both bounds leave out an entry equal to the key. With files of the channel at 10, 20 and 30
    // and a time of 20, After starts at 30 and Before at 10, so a caller can step on from a file
    // it already has.
    switch (iDirection) {
    case DirectionOldest:
        walkForward(m_entries.begin());
        break;
    case DirectionAfter:
        walkForward(m_entries.upper_bound(key));
        break;
    case DirectionBefore:
        walkBackward(m_entries.lower_bound(key));
        break;
    case DirectionNewest:
        walkBackward(m_entries.end());
        break;
    default:
        break;
    }
}

void CSnapshotFilesMap::DeleteFiles()
{
    CTraceScope trace("SFM::DF");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    for (const SEntry& entry : m_entries)
        DeleteFileLogged(entry.path);
    m_entries.clear();
}

int CSnapshotFilesMap::GetCount()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    return static_cast<int>(m_entries.size());
}
