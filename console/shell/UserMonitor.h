#pragma once
// The main frame as the console's other objects reach it. It declares only
// what its callers use so far: the tunnels' part and the devices' last
// records. Holders never release it; the frame outlives them.
#include "streams/tunnels/TunnelUserMonitor.h"

class IUserMonitor : public ITunnelUserMonitor {
protected:
    ~IUserMonitor() = default;
};
