#pragma once
// What the main frame asks of the recording results window when the find
// dialog starts a search: the device filter and the searched day folder,
// the old results gone, and the window waiting for lists.
#include <cstdint>
#include <string>

class IRecordingResultsTarget {
public:
    virtual void SetSearchFilter(int32_t iDeviceID, const std::wstring& searchText) = 0;
    virtual void ClearResults() = 0;
    virtual void SetSearchPending(bool bPending) = 0;

protected:
    ~IRecordingResultsTarget() = default;
};
