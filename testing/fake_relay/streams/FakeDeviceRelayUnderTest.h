/*
 * Fits a fake relay to the device contract tests: service access and device setup pass straight
 * through to the object that Fake() returns.
 */
#pragma once
// The fake relay core as the object of the device contract tests.
#include "testing/fake_relay/messaging/FakeRelayUnderTest.h"
#include "testing/fake_relay/streams/DeviceRelayUnderTest.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

// The fake's type is a parameter so that one derived from CFakeRelayStreams can run under the same
// contract.
template <class TFake = CFakeRelayStreams>
class CFakeDeviceRelayUnderTest : public CFakeRelayUnderTest<TFake>, public virtual IDeviceRelayUnderTest {
public:
    using CFakeRelayUnderTest<TFake>::CFakeRelayUnderTest;

    IRelayDeviceServices* Devices() override { return &this->Fake(); }
    void AddConnectedDevice(int32_t iDeviceID) override { this->Fake().AddConnectedDevice(iDeviceID); }

    static std::unique_ptr<IDeviceRelayUnderTest> MakeDevices(const SRelayUnderTestOptions& options)
    {
        return std::make_unique<CFakeDeviceRelayUnderTest>(options);
    }
};
