#pragma once
// Names the link that does the sending for a group of links to one peer
// (the relay core's automatic connection), and the group's queue figures.
#include <cstdint>

#include "core/StickyHolder.h"
#include "core/Sticky.h"

class CMessagingConnectionContext;

class IHasPreferredConnectionContext : public virtual ISticky {
public:
    // The link to send on instead of pContext, with a reference in the
    // holder; null when the group has none (the caller then uses its own).
    virtual CMessagingConnectionContext* GetPreferredConnectionContext(
        CMessagingConnectionContext* pContext, CStickyPtr<CMessagingConnectionContext>& holder) = 0;
    // 0 to 1; -1 when unknown.
    virtual double GetAverageQueueSaturation() = 0;
    // Microseconds.
    virtual int64_t GetShortestOutputQueueDelay() = 0;
    virtual int GetNumberOfConnections() = 0;
};
