#pragma once
// What a link asks of the monitor channel it belongs to; the channel lives
// in the streams layer. Counted by the link.
#include <cstdint>

#include "core/Sticky.h"

class CMessagingConnectionContext;

class IMonitorChannel : public virtual ISticky {
public:
    // The channel forgets the link when it is its link; others are kept.
    virtual void DetachConnectionContext(CMessagingConnectionContext* pContext) = 0;
    // The monitor's identifier, 0 before the relay core gave one.
    virtual int32_t GetMonitorId() = 0;
    // True while a user is logged in on the channel.
    virtual bool HasIdentification() = 0;
};
