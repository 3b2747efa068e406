#pragma once
// The relay core under the contract tests of its transfer services.
#include "recording/transfer/RelayTransferServices.h"
#include "testing/fake_relay/streams/DeviceRelayUnderTest.h"

class ITransferRelayUnderTest : public virtual IDeviceRelayUnderTest {
public:
    virtual IRelayTransferServices* Transfers() = 0;
};

using TransferRelayUnderTestFactory =
    std::unique_ptr<ITransferRelayUnderTest> (*)(const SRelayUnderTestOptions& options);
