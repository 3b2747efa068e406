#pragma once
// What the recording sets' static operations of CMediaRecorder
// (RecordingSets.cpp) report, and the kind of a ".txt" log. Only files are
// touched; no state is kept.
#include <cstdint>
#include <string>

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

// The media file type, device feature (a device permission number) and
// device of a ".txt" log name; false when it is no known log.
bool ClassifyTextLogFileName(const std::wstring& name, int32_t& iType, int32_t& iDeviceFeature,
                             int32_t& iDeviceID);
