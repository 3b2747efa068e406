/*
 * Runs the shared DeviceRelayContract tests against the devices of the fake relay, under the name
 * Fake.
 */
#include "testing/fake_relay/streams/DeviceContractTests.h"
#include "testing/fake_relay/streams/FakeDeviceRelayUnderTest.h"

INSTANTIATE_TEST_SUITE_P(FakeRelay, DeviceRelayContract,
                         ::testing::Values(&CFakeDeviceRelayUnderTest<>::MakeDevices),
                         [](const auto&) { return std::string("Fake"); });
