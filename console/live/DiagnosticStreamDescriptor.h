#pragma once
// What an angle or graph viewer shows of one numeric data stream of a
// device, from the device's configuration.
#include <string>

struct SDiagnosticStreamDescriptor {
    int iDisplayKind = 0;  // 1 angle dial, anything else a graph
    int iValueType = 0;    // 1 to 4, the encoding of each value
    int iValuesPerSample = 0;
    int iSamplesPerSecond = 0;
    std::wstring deviceName;
    std::wstring channelName;
    bool bAvailable = false;
};
