#pragma once
// What the tunnels' local ends share: they listen and connect on loopback
// only, and time their waits on the monotonic clock.
#include <chrono>
#include <cstdint>

inline constexpr char kLoopback[] = "127.0.0.1";

inline int64_t MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
