/*
 * Runs the shared RelayContract suite against the fake relay, with instances built by the Make
 * factory.
 */
#include "testing/fake_relay/messaging/FakeRelayUnderTest.h"
#include "testing/fake_relay/messaging/RelayContractTests.h"

INSTANTIATE_TEST_SUITE_P(FakeRelay, RelayContract,
                         ::testing::Values(&CFakeRelayUnderTest<CFakeRelayMessaging>::Make),
                         [](const auto&) { return std::string("Fake"); });
