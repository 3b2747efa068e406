#pragma once
// Told the server's time each time the global time client gets an answer.
#include <cstdint>

class IGlobalTimeProbe {
public:
    // The server's transmit time in Unix seconds.
    virtual void OnGlobalTime(uint64_t ullUnixSeconds) = 0;

protected:
    ~IGlobalTimeProbe() = default;
};
