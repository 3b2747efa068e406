#pragma once
// The relay core's reference pair of network time and local time, which
// device clocks are related to.
#include <cstdint>

#include "core/Sticky.h"

class IGlobalTimeReference : public virtual ISticky {
public:
    // The NTP time (units of 2^-32 s) and the local time (microseconds) of
    // one instant; false while the reference is not synchronised.
    virtual bool GetSynchronizedTime(uint64_t& qwNtpTime, int64_t& llLocalTime) = 0;
};
