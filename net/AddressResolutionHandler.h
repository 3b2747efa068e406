#pragma once
// Told once when a name resolution that did not finish at once has
// finished; never for a lookup that fails. Not counted.
#include <cstdint>

class IAddressResolutionHandler {
public:
    // Called on the polling thread that received the answer. pdwAddress
    // points at the IPv4 address in network byte order.
    virtual void OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress) = 0;

protected:
    ~IAddressResolutionHandler() = default;
};
