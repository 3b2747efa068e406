#pragma once
// What a reliable UDP packet stream uses of the relay core that owns it:
// packets from its pool and the scheduler its timed work runs on.
#include "core/Sticky.h"
#include "net/packets/BinaryPacketsAllocator.h"

class IScheduler;

class IPacketStreamOwner : public virtual ISticky, public IBinaryPacketsAllocator {
public:
    // No reference is added; the owner keeps the scheduler alive while it
    // lives itself.
    virtual IScheduler* GetScheduler() = 0;
};
