#pragma once
// A link that belongs to one network connections provider (the built-in
// one or a plug-in's).
#include "core/Sticky.h"

class INetworkConnectionsProvider;

class INetworkCommandContext : public virtual ISticky {
public:
    // Null while the link has none.
    virtual INetworkConnectionsProvider* GetConnectionsProvider() = 0;
};
