#pragma once
// The request of a files export. The exports are static operations of
// CMediaRecorder (RecordingExports.cpp), on files only: a time section of one recording set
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

