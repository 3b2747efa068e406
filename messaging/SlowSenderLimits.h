#pragma once
#include <cstdint>

// How long a peer that has opened a link may take, in seconds (polls), to
// send what it owes: an accepted link's first complete message, a request
// head, and any message once it has begun (at least iFloorBytes in each
// iFloorWindow). 0 turns a limit off.
struct SSlowSenderLimits {
    int32_t iHeadDeadline = 30;
    int32_t iFirstMessageDeadline = 10;
    int32_t iFloorWindow = 10;
    int32_t iFloorBytes = 1024;
};
