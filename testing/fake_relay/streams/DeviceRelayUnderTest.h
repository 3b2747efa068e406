#pragma once
// The relay core under the contract tests of its device services.
#include <cstdint>

#include "streams/RelayDeviceServices.h"
#include "testing/fake_relay/messaging/RelayUnderTest.h"

class IDeviceRelayUnderTest : public virtual IRelayUnderTest {
public:
    virtual IRelayDeviceServices* Devices() = 0;
    // Makes the device one the relay core can reach.
    virtual void AddConnectedDevice(int32_t iDeviceID) = 0;
};

using DeviceRelayUnderTestFactory = std::unique_ptr<IDeviceRelayUnderTest> (*)(const SRelayUnderTestOptions& options);
