#pragma once
// The files this relay wrote into the downloads for a device, by disk path:
// their names follow no storage naming rule, so only this record ties such
// a file to the device whose rights guard it. Bounded; the oldest entries
// are forgotten first, and the record does not outlive the process.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "core/MutualExclusion.h"

class CPublishedFilesMap {
public:
    static constexpr size_t kMaxFiles = 10000;

    CPublishedFilesMap() = default;
    CPublishedFilesMap(const CPublishedFilesMap&) = delete;
    CPublishedFilesMap& operator=(const CPublishedFilesMap&) = delete;

    // The file at path was written for the device (0 for none).
    void Add(const std::wstring& path, int32_t iDeviceID);
    // The device a file at path was written for; false for one not known.
    bool Find(const std::wstring& path, int32_t& iDeviceID);
    int GetCount();

private:
    CMutualExclusion m_lock;
    std::map<std::wstring, int32_t> m_devices;  // by the path's one spelling
    std::deque<std::wstring> m_order;           // oldest first
};
