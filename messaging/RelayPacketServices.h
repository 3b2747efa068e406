#pragma once
// The relay core's packet pool and schedulers, as every layer above the
// transports uses them.
#include "net/packets/PacketStreamOwner.h"

class IScheduler;

class IRelayPacketServices : public virtual IPacketStreamOwner {
public:
    // Free pool packets plus kept packets that may be reused.
    virtual int GetObtainablePacketsCount() = 0;
    // The obtainable packets a link must leave before it takes more for
    // itself: at least the number of polling threads, at least 1.
    virtual int GetPacketReserve() = 0;
    // The scheduler of file work; the main scheduler when there is no
    // storage thread. No reference is added.
    virtual IScheduler* GetStorageScheduler() = 0;
};
