#pragma once
// The search cursors over every locations file of one recording folder, asked
// in a fixed order for a device's location as the played time advances.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/history/DeviceLocation.h"

class CLocationsHistory;

class CLocationsHistoryReaders {
public:
    CLocationsHistoryReaders();
    ~CLocationsHistoryReaders();
    CLocationsHistoryReaders(const CLocationsHistoryReaders&) = delete;
    CLocationsHistoryReaders& operator=(const CLocationsHistoryReaders&) = delete;

    // File names are appended to the folder text as it stands, so it ends
    // with a separator.
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    void SetFolder(const std::wstring& folder) { m_folder = folder; }
    // Opens the server locations file, the device's locations file, then the
    // daily logs in name order; files that do not open are left out.
    void Load();
    void Load(int32_t iDeviceID, const std::wstring& folder);
    // True with the location when a new location of the device is found at
    // that time (UTC FILETIME ticks).
    bool FindNextLocation(uint64_t tvTime, SDeviceLocation& location);
    // Closes every file; the readers and their places stay.
    void CloseAll();
    size_t GetReaderCount() const { return m_readers.size(); }
    const CLocationsHistory* GetReader(size_t i) const { return i < m_readers.size() ? m_readers[i].get() : nullptr; }

private:
    void AddReader(const std::wstring& path);

    int32_t m_iDeviceID = 0;
    std::wstring m_folder;
    std::vector<std::unique_ptr<CLocationsHistory>> m_readers;
};
