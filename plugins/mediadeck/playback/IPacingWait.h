#pragma once
// The decode loop's one timed wait, on the player's wake event. Tests put
// their own in its place to record the requested times instead of taking them.
#include <cstdint>

class CEventObject;

class IPacingWait {
public:
    virtual ~IPacingWait() = default;
    // True when the event was set within the time, false when it ran out.
    virtual bool WaitForWake(CEventObject& wake, uint32_t dwMilliseconds) = 0;
};

// The real wait.
IPacingWait& GetEventPacingWait();
