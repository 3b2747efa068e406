/*
 * Keeps one search cursor per locations file of a folder and asks them in turn for a device's
 * location. Load fills the list in a fixed order, and FindNextLocation walks it and stops at the
 * first reader that knows the device's location at the given time. The order of loading is
 * therefore also the order of precedence.
 */
#include "records/history/LocationsHistoryReaders.h"

#include <algorithm>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "records/history/LocationsHistory.h"

CLocationsHistoryReaders::CLocationsHistoryReaders() = default;

// Defined here because destroying the unique_ptr elements needs the complete CLocationsHistory,
// which the header only declares.
CLocationsHistoryReaders::~CLocationsHistoryReaders() = default;

void CLocationsHistoryReaders::AddReader(const std::wstring& path)
{
    auto reader = std::make_unique<CLocationsHistory>();
    if (reader->OpenForSearch(path))
        m_readers.push_back(std::move(reader));
}

void CLocationsHistoryReaders::Load(int32_t iDeviceID, const std::wstring& folder)
{
    m_iDeviceID = iDeviceID;
    m_folder = folder;
    Load();
}

void CLocationsHistoryReaders::Load()
{
    CTraceScope scope("LHR::Load");
    const std::wstring server = m_folder + L"ServerLocations.txt";
    if (FileExists(server))
        AddReader(server);
    const std::wstring device = m_folder + L"DeviceLocations_" + std::to_wstring(m_iDeviceID) + L".txt";
    if (FileExists(device))
        AddReader(device);
    std::vector<std::wstring> names;
    FindFiles(m_folder, L".txt", names);
    // Plain code-point order.
    std::sort(names.begin(), names.end());
    // The zero-padded dates make name order date order: LocationsLog_2024_02_10.txt comes before
    // LocationsLog_2024_10_02.txt.
    static const std::wstring prefix = L"LocationsLog_";
    for (const std::wstring& name : names) {
        // The suffix matches without regard to case; only ".txt" itself counts.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, L".txt") != 0)
            continue;
        if (name.compare(0, prefix.size(), prefix) == 0)
            AddReader(m_folder + name);
    }
}

bool CLocationsHistoryReaders::FindNextLocation(uint64_t tvTime, SDeviceLocation& location)
{
    CTraceScope scope("LHR::FNL");
    for (const auto& reader : m_readers) {
        SLocationHistoryEntry entry;
        const int iResult = reader->FindByTime(m_iDeviceID, tvTime, entry);
        // This reader still holds the location last handed out, so later files are not asked; one
        // of them could answer with a different place.
        if (iResult == LOCATION_SEARCH_UNCHANGED)
            return false;
        if (iResult == LOCATION_SEARCH_FOUND) {
            location = entry.Location;
            return true;
        }
    }
    return false;
}

void CLocationsHistoryReaders::CloseAll()
{
    for (const auto& reader : m_readers)
        reader->CloseFile();
}
