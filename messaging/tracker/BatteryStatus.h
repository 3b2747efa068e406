#pragma once
// A battery reading as a device or tracker reports it, and its display text.
#include <cstddef>
#include <cstdint>

struct SBatteryStatus {
    enum : uint8_t {
        FlagVoltage = 0x01,
        FlagFraction = 0x04,
        FlagCharging = 0x08,
        FlagFull = 0x10,
    };

    uint8_t flags;
    double voltage;   // volts
    double fraction;  // 0 to 1

    void Clear();
    // "Full", "Charging", "<v>v" or "<p>%" by the first flag set in that
    // order; "Unknown" with none. Returns the text length (0 when size is 0).
    int FormatText(char* buffer, size_t size) const;
};
