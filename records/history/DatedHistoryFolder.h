#pragma once
// The folder of one day's history file, as the recorder configuration keeps
// dated folders, and the days and lines of those files: shared by the events
// and the locations histories.
#include <cstdint>
#include <string>

#include "core/io/IMediaRecorderConfiguration.h"
#include "core/text/DateTime.h"

// Loading a day's file: the reader's buffer and the longest line it takes.
constexpr int kLoadBufferSize = 128 * 1024;
constexpr int kLoadMaxLineLength = 1000;

inline bool SameDay(const SDateTime& a, const SDateTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// A date and time a file line may carry.
inline bool IsLineDateInRange(const SDateTime& date)
{
    return date.year >= 1601 && date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31 &&
           date.hour >= 0 && date.hour <= 23 && date.minute >= 0 && date.minute <= 59 && date.second >= 0 &&
           date.second <= 59;
}

// Files of no single device (iFileDeviceID 0 or less) go under device 0.
// False when the configuration cannot give or create the folder.
inline bool GetConfiguredDayFolder(IMediaRecorderConfiguration& configuration, int iFolderKind, const SDateTime& date,
                                   int32_t iFileDeviceID, std::wstring& folder)
{
    std::wstring relative;
    const uint32_t dwDeviceID = iFileDeviceID > 0 ? static_cast<uint32_t>(iFileDeviceID) : 0;
    return configuration.GetDatedFolderCreate(iFolderKind, date, dwDeviceID, relative, folder) && !folder.empty();
}
