#pragma once
// Told by the connections set how many of its links are connected, each
// time that number changes (the relay core's backup-link logic listens).
#include <cstdint>

class IActiveConnectionsCountProbe {
public:
    // Called by the set's poll without any lock of the set held.
    virtual void HandleActiveConnectionsCount(int32_t iConnected) = 0;

protected:
    ~IActiveConnectionsCountProbe() = default;
};
