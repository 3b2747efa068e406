#pragma once
// The built-in interface list, read from getifaddrs: every IPv4 address of
// an interface that is up and running. The gateway text is the interface's
// broadcast address (empty without one), the mask text its net mask.
#include <functional>
#include <vector>

#include "net/interfaces/NetworkInterfacesVector.h"
#include "platform/NetworkInterfaces.h"

class CWindowsNetworkInterfaces : public CNetworkInterfacesVector {
public:
    // Reads the system's addresses; tests give their own.
    using AddressReader = std::function<bool(std::vector<SPlatformInterfaceAddress>&)>;

    // Reads the list once, so it is complete when its provider exists.
    explicit CWindowsNetworkInterfaces(void* pOwnerCookie, AddressReader reader = PlatformGetInterfaceAddresses);

    bool Update() override;

private:
    AddressReader m_reader;
    // Kept between updates so that the periodic test allocates little.
    std::vector<SPlatformInterfaceAddress> m_addresses;
};
