// The streams layer's contract of the relay core's device services, and the
// recording layer's of its transfer services, against the relay core
// itself, its devices set up directly.
#include "relay/tests/MediaRelayTestSupport.h"
#include "testing/fake_relay/recording/TransferContractTests.h"
#include "testing/fake_relay/streams/DeviceContractTests.h"

namespace relay_device_contract_test {

namespace {

// Lets the shared contract tests for device and transfer services run against the real relay core.
// Each call is passed on to one media relay fixture, whose relay serves as protocol management,
// device services and transfer services at once, so all three views share the same state. The
// options supply only the size of the packet pool.
class CRelayDevicesUnderTest : public ITransferRelayUnderTest {
public:
    explicit CRelayDevicesUnderTest(const SRelayUnderTestOptions& options) : m_fixture(options.iPoolPackets) {}

    IMessagingProtocolManagement* Relay() override { return m_fixture.Relay(); }
    IRelayDeviceServices* Devices() override { return m_fixture.Relay(); }
    IRelayTransferServices* Transfers() override { return m_fixture.Relay(); }
    void AddConnectedDevice(int32_t iDeviceID) override { m_fixture.Relay()->AddConnectedDevice(iDeviceID); }
    void DrainSchedulers() override { m_fixture.Relay()->GetMainScheduler()->Poll(); }
    std::array<int, 5> CountPoolStates() override { return m_fixture.States(); }
    int GetPoolSize() override { return m_fixture.Relay()->GetPoolSize(); }
    IScheduler* MainScheduler() override { return m_fixture.Relay()->GetMainScheduler(); }
    // Only the main scheduler is offered. DrainSchedulers polls that one, so queued work runs on
    // the test's own thread when a test asks for it.
    IScheduler* SendingScheduler() override { return nullptr; }
    IScheduler* StorageScheduler() override { return nullptr; }
    void SetReleasing() override { m_fixture.Relay()->ReleaseAllResources(); }

    // Both factories build the same class; they differ in the interface they return, because each
    // contract suite takes its own pointer type as parameter.
    static std::unique_ptr<IDeviceRelayUnderTest> Make(const SRelayUnderTestOptions& options)
    {
        return std::make_unique<CRelayDevicesUnderTest>(options);
    }
    static std::unique_ptr<ITransferRelayUnderTest> MakeTransfers(const SRelayUnderTestOptions& options)
    {
        return std::make_unique<CRelayDevicesUnderTest>(options);
    }

private:
    media_test::CMediaRelayFixture m_fixture;
};

}  // namespace

// The naming function gives the single instance a readable suffix in place of the index 0.
INSTANTIATE_TEST_SUITE_P(RelayCore, DeviceRelayContract, ::testing::Values(&CRelayDevicesUnderTest::Make),
                         [](const auto&) { return std::string("RelayCore"); });
INSTANTIATE_TEST_SUITE_P(RelayCore, TransferRelayContract, ::testing::Values(&CRelayDevicesUnderTest::MakeTransfers),
                         [](const auto&) { return std::string("RelayCore"); });

}  // namespace relay_device_contract_test
