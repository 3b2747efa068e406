#pragma once
// The sink of a file download: progress while blocks arrive and the end.
#include <cstdint>
#include <string>

class IFileDownloadProgressInterface {
public:
    // Told once; 1 is complete.
    virtual void OnDownloadEnded(int iResult) = 0;
    // lastInterval: the bytes of the traffic counter's last closed interval.
    virtual void OnDownloadProgress(const std::wstring& fileName, int64_t received, int64_t total,
                                    int64_t lastInterval) = 0;

protected:
    ~IFileDownloadProgressInterface() = default;
};
