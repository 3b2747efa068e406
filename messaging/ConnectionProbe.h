#pragma once
// Listens to the connected state of the links it started (the relay core's
// automatic connection); counted by the links that tell it.
#include "core/Sticky.h"

class CMessagingConnectionContext;

class IConnectionProbe : public virtual ISticky {
public:
    // Called on every change of the link's connected state, without the
    // link's inner locks. szLocalAddress may be null.
    virtual void HandleConnectionStateChange(CMessagingConnectionContext* pContext, const char* szLocalAddress,
                                             int iPriority, bool bConnected) = 0;
};
