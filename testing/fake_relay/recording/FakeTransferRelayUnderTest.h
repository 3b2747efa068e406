/*
 * Runs the transfer contract against CFakeRelayRecording: the device adapter around that fake,
 * plus access to its transfer services.
 */
#pragma once
// The fake relay core as the object of the transfer contract tests.
#include "testing/fake_relay/recording/FakeRelayRecording.h"
#include "testing/fake_relay/recording/TransferRelayUnderTest.h"
#include "testing/fake_relay/streams/FakeDeviceRelayUnderTest.h"

// Both bases share one virtual IDeviceRelayUnderTest, so the device methods of the template also
// serve the transfer interface.
class CFakeTransferRelayUnderTest : public CFakeDeviceRelayUnderTest<CFakeRelayRecording>,
                                    public ITransferRelayUnderTest {
public:
    using CFakeDeviceRelayUnderTest<CFakeRelayRecording>::CFakeDeviceRelayUnderTest;

    IRelayTransferServices* Transfers() override { return &Fake(); }

    static std::unique_ptr<ITransferRelayUnderTest> MakeTransfers(const SRelayUnderTestOptions& options)
    {
        return std::make_unique<CFakeTransferRelayUnderTest>(options);
    }
};
