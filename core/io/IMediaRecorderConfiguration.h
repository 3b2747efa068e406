#pragma once
// What the core asks of the recorder configuration, which lives higher up:
// the dated storage folders. Paths use '/' as separator.
#include <cstdint>
#include <string>

struct SDateTime;

class IMediaRecorderConfiguration {
public:
    // The folder of that date under the storage root (and the device's
    // folder for a device above 0): "<year>/<month> <English month
    // name>/<day>" with a two-digit month and day; every missing folder of it
    // is created. False when no storage root is configured or a folder
    // cannot be created.
    virtual bool GetDatedFolderCreate(int iFolderKind, const SDateTime& date, uint32_t dwDeviceID,
                                      std::wstring& relativeFolder, std::wstring& fullFolder) = 0;
    // Whether device ids enter the dated folders; readers of a device's
    // files pass device 0 when they do not.
    virtual bool KeepsDeviceFolders() { return true; }

protected:
    ~IMediaRecorderConfiguration() = default;
};
