#pragma once
// The automatic snapshot files of every device channel, in time order. It
// bounds their number by deleting the oldest files, and deletes them all
// when the console closes: they live only as long as the console runs.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"

struct SSnapshotFileTime {
    uint64_t qwTime = 0;  // UTC file time
    std::wstring path;
};

class CSnapshotFilesMap {
public:
    static constexpr int kMaximumFiles = 512;
    // FindSnapshots' directions.
    enum EDirection {
        DirectionOldest = 0,
        DirectionAfter = 1,
        DirectionBefore = 2,
        DirectionNewest = 3,
    };

    CSnapshotFilesMap() = default;
    ~CSnapshotFilesMap();
    CSnapshotFilesMap(const CSnapshotFilesMap&) = delete;
    CSnapshotFilesMap& operator=(const CSnapshotFilesMap&) = delete;

    void AddFile(uint64_t qwTime, int32_t iDeviceID, int32_t iChannel, const std::wstring& path);
    // At most iCount files of the channel, in ascending time order.
    void FindSnapshots(uint64_t qwTime, int32_t iDeviceID, int32_t iChannel, int iDirection, int iCount,
                       std::vector<SSnapshotFileTime>& found);
    void DeleteFiles();
    int GetCount();

private:
    struct SEntry {
        uint64_t qwTime = 0;
        int32_t iDeviceID = 0;
        int32_t iChannel = 0;
        std::wstring path;  // not part of the order
        bool operator<(const SEntry& other) const
        {
            if (qwTime != other.qwTime)
                return qwTime < other.qwTime;
            if (iDeviceID != other.iDeviceID)
                return iDeviceID < other.iDeviceID;
            return iChannel < other.iChannel;
        }
    };

    bool IsListed(const std::wstring& path) const;

    CMutualExclusion m_mutex;
    std::set<SEntry> m_entries;
};
