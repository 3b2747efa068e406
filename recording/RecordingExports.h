#pragma once
// Exports of recordings, on files only: a time section of one recording set
// cut into a new "Section_..." set, and a period of events, locations and
// recording sets of chosen devices copied, or merged set after set, into
// another folder tree.
//
// Merging appends the data of each following set (its container header
// left out) and shifts its index times; FLV, MP4, AVI and WAV outputs are
// then completed as one container of their format (MergedContainers.h).
// Scrambled sets are joined byte for byte.
#include <cstdint>
#include <set>
#include <string>

#include "core/text/DateTime.h"

class CMediaRecorderConfiguration;
class ITextLogger;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

struct SMediaExportRequest {
    SDateTime firstDate{};  // year, month and day used
    SDateTime lastDate{};
    std::set<int32_t> devices;
    bool bMerge = false;
    std::wstring sourceRoot;       // the recordings root
    std::wstring destinationRoot;  // the operator's folder
    ITextLogger* pLogger = nullptr;
    int iLevel = 0;  // 0 at the top, 2 inside a device folder
};

class CRecordingExports {
public:
    // Biggest container header and record copied; a larger one ends the
    // set's copy as a short read would.
    static constexpr uint32_t kMaxCopiedBlock = 64u << 20;

    // "Clone media section": false when neither a time nor a timestamp is
    // given or no folder can be formed; else true with the message ("New
    // Media Section" or "Media Section Not Found") for the relay core to
    // route.
    static bool ExportMediaSection(const SCaptureDeviceCommand& command,
                                   const CMediaRecorderConfiguration& configuration, SMonitorMessage& message);
    static void ExportFiles(const SMediaExportRequest& request);
    // Copies the sets of the devices from one day folder, oldest first.
    static void ExportDeviceMediaFilesFromFolder(const std::wstring& source, const std::wstring& destination,
                                                 const std::set<int32_t>& devices, ITextLogger* pLogger);
    // Joins each device channel pair's consecutive sets of one extension.
    static void MergeDeviceMediaFilesFromFolder(const std::wstring& source, const std::wstring& destination,
                                                const std::set<int32_t>& devices, ITextLogger* pLogger);
};
