#pragma once
// One viewer of a media stream, ordered by kind and then identifier.
#include <cstdint>
#include <tuple>

// Kinds.
enum : int32_t {
    STREAM_TARGET_LOCAL = 0,   // a monitor-event handler of this console
    STREAM_TARGET_REMOTE = 1,  // a remote monitor
    STREAM_TARGET_GUEST = 2,   // a guest monitor
};

struct SMediaStreamTarget {
    int32_t iKind = STREAM_TARGET_LOCAL;
    int32_t iIdentifier = 0;

    bool operator<(const SMediaStreamTarget& other) const
    {
        return std::tie(iKind, iIdentifier) < std::tie(other.iKind, other.iIdentifier);
    }
    bool operator==(const SMediaStreamTarget&) const = default;
};
