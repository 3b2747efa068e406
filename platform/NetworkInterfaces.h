#pragma once
// The IPv4 addresses of the local interfaces (getifaddrs).
#include <cstdint>
#include <string>
#include <vector>

struct SPlatformInterfaceAddress {
    std::string name;          // the kernel's interface name
    uint32_t dwAddress = 0;    // network byte order
    uint32_t dwNetmask = 0;    // network byte order; 0 when not given
    uint32_t dwBroadcast = 0;  // network byte order; valid when bHasBroadcast
    bool bHasBroadcast = false;
    bool bUp = false;       // IFF_UP
    bool bRunning = false;  // IFF_RUNNING
};

// Replaces the list with one record per IPv4 address, in the system's
// order; false (list emptied) when the system cannot say.
bool PlatformGetInterfaceAddresses(std::vector<SPlatformInterfaceAddress>& addresses);
