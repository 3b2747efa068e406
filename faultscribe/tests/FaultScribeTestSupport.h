#pragma once
// The threads' state report as the library writes it for a fault report.
#include <string>

#include "faultscribe/FaultScribe.h"

inline std::string ThreadsReport()
{
    char buffer[16384];
    const int length = WriteThreadsStateReport(buffer, sizeof(buffer));
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}
