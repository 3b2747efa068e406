/*
 * Empties a battery reading and words it for display, choosing by the flags and not by the values,
 * so a voltage of 0 still prints when its flag is set.
 */
#include "messaging/tracker/BatteryStatus.h"

#include "core/text/FormatText.h"

void SBatteryStatus::Clear()
{
    flags = 0;
    voltage = 0;
    fraction = 0;
}

int SBatteryStatus::FormatText(char* buffer, size_t size) const
{
    if (size == 0)
        return 0;
    if (flags & FlagFull)
        return ::FormatText(buffer, size, "Full");
    if (flags & FlagCharging)
        return ::FormatText(buffer, size, "Charging");
    if (flags & FlagVoltage)
        return ::FormatText(buffer, size, "%.2fv", voltage);
    // A fraction of 0.5 shows as "50%".
    if (flags & FlagFraction)
        return ::FormatText(buffer, size, "%g%%", fraction * 100);
    return ::FormatText(buffer, size, "Unknown");
}
