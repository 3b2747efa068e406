/*
 * Runs the shared TransferRelayContract tests on the fake's transfers, with "Fake" as the
 * parameter's name in results.
 */
#include "testing/fake_relay/recording/FakeTransferRelayUnderTest.h"
#include "testing/fake_relay/recording/TransferContractTests.h"

INSTANTIATE_TEST_SUITE_P(FakeRelay, TransferRelayContract,
                         ::testing::Values(&CFakeTransferRelayUnderTest::MakeTransfers),
                         [](const auto&) { return std::string("Fake"); });
