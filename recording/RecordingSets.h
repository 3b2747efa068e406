#pragma once
// Reading and managing recording file sets as a whole, without playing
// them: summaries, the data extension, the device and channel of a base
// name, the kind of any storage file, and moving, deleting and unscrambling
// a set. Only files are touched; no state is kept.
#include <cstdint>
#include <set>
#include <string>

#include "core/text/DateTime.h"

class IRecordingFilesInUse;

struct SMediaFileSummary {
    int32_t iMediaFileType = 0;
    std::wstring startTime;
    std::wstring endTime;
    int32_t iDuration = 0;  // seconds; kept as given when the index times are equal
    std::wstring extension;
    int32_t iDeviceID = 0;
    int32_t iVideoChannel = -1;
    int32_t iAudioChannel = -1;
    bool bLocalDevice = false;
};

// The cvn:MediaFileExtension of basePath + ".mfd".
bool GetMediaFileExtension(const std::wstring& basePath, std::wstring& extension);
// basePath is folder + base name. True when the description loads and names
// a media file type; times come from the index file's creation and last
// write.
bool GetMediaFileSummary(const std::wstring& basePath, SMediaFileSummary& summary);
// "hh_mm_ss_dddd_c" (digits and four '_', the first three at 2, 5 and 8);
// the channel index is c - 1.
bool GetMediaInfoFromBaseFileName(const std::wstring& name, int32_t& iHour, int32_t& iMinute, int32_t& iSecond,
                                  int32_t& iDeviceID, int32_t& iChannelIndex);
// The media file type, device feature (a device permission number) and
// device of a ".txt" log name; false when it is no known log.
bool ClassifyTextLogFileName(const std::wstring& name, int32_t& iType, int32_t& iDeviceFeature,
                             int32_t& iDeviceID);
// The device feature (a device permission number) and device of a storage
// file, for the access checks; false for an unknown kind.
bool ClassifyStorageFile(const std::wstring& path, int32_t& iDeviceID, int32_t& iDeviceFeature);

// The operations below take the folder as a directory under a storage root
// (as a command names it) and plain base names; anything that would leave
// the root is refused. A set that a recorder is writing (pInUse, may be
// null) is refused too.

// Moves every member of root/directory/oldBase to newBase; true when the
// description, an index and the data file moved.
bool RenameMediaFiles(const std::wstring& root, const std::wstring& directory, const std::wstring& oldBase,
                      const std::wstring& newBase, IRecordingFilesInUse* pInUse);
// Deletes the set named name, or the single file name when it is no set;
// true when the description (or that file) was deleted.
bool DeleteMediaFiles(const std::wstring& root, const std::wstring& directory, const std::wstring& name,
                      IRecordingFilesInUse* pInUse);
// path is the description or any member of the set. True when the data file
// is not scrambled or was unscrambled in place; on any failure the
// scrambled data file stays as it was.
bool DecryptMediaFile(const std::wstring& path, const std::wstring& key, IRecordingFilesInUse* pInUse);

// Devices with per-device logs or recordings in the folder; the number of
// additions (duplicates counted).
int CollectDeviceIdsFromFolder(const std::wstring& folder, std::set<int32_t>& devices);
// Walks the dated folders under root for the days first..last; level 0 at
// the root (device folders are walked with level 2).
void CollectDeviceIdsForPeriod(const std::wstring& root, const SDateTime& first, const SDateTime& last, int iLevel,
                               std::set<int32_t>& devices);
