#pragma once
// The folder of one day's history file, as the recorder configuration keeps
// dated folders: shared by the events and the locations histories.
#include <cstdint>
#include <string>

#include "core/io/MediaRecorderConfiguration.h"

// Files of no single device (iFileDeviceID 0 or less) go under device 0.
// False when the configuration cannot give or create the folder.
inline bool GetConfiguredDayFolder(IMediaRecorderConfiguration& configuration, int iFolderKind, const SDateTime& date,
                                   int32_t iFileDeviceID, std::wstring& folder)
{
    std::wstring relative;
    const uint32_t dwDeviceID = iFileDeviceID > 0 ? static_cast<uint32_t>(iFileDeviceID) : 0;
    return configuration.GetDatedFolderCreate(iFolderKind, date, dwDeviceID, relative, folder) && !folder.empty();
}
