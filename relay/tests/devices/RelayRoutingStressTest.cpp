// Monitors come and go while a device's locations fan out to them: every
// packet is completed once and the pool gets all of them back.
#include <atomic>
#include <thread>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "relay/tests/RoutingTestSupport.h"

namespace relay_routing_stress_test {

namespace {

constexpr int32_t kDevice = 7;

class RelayRoutingStress : public CRoutingFixture {};

// One thread keeps inserting and removing four monitor channels while this one distributes 2000
// locations, so the set of receivers changes in the middle of the fan-out.
TEST_F(RelayRoutingStress, LocationsFanOutWhileMonitorsLogInAndOut)
{
    SLink deviceLink = AddLink();
    CStickyPtr<CCaptureDeviceChannel> device = AddDevice(kDevice, deviceLink);
    // The links stay open for the whole test and are reused; each churn round makes only new
    // channels on them.
    std::vector<SLink> links;
    for (int i = 0; i < 4; ++i)
        links.push_back(AddLink(true));
    const int iPool = relay->GetPoolSize();
    std::atomic<bool> bDone{false};

    std::thread churn([&] {
        CMonitorChannelsMap* pMonitors = relay->GetMonitorChannelsMap();
        while (!bDone.load()) {
            std::vector<int32_t> ids;
            for (SLink& link : links) {
                CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
                channel->SetConnectionContext(link.pLink);
                ids.push_back(pMonitors->InsertMonitorChannel(channel.Get()));
            }
            // Each round removes the channels it inserted, so none is left registered when the
            // thread ends.
            for (int32_t id : ids)
                pMonitors->RemoveMonitorChannel(relay.Get(), id);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(19);
        ASSERT_NE(pPacket, nullptr);
        pPacket->SetConnectionTokenPacket(static_cast<uint32_t>(i));
        SDeviceLocation location;
        location.DeviceID = kDevice;
        // The latitude runs from 0 to 1.999, so each location differs from the one before.
        location.Latitude = i * 0.001;
        relay->DistributeDeviceLocation(location, pPacket, true);
    }
    bDone.store(true);
    churn.join();
    // Sends may finish after the loop, so the count is polled. A packet that never came back would
    // keep it below the pool size.
    EXPECT_TRUE(relay_test::WaitFor([&] { return relay_test::CountPoolStates(relay.Get())[BPS_AVAIL] == iPool; }))
        << relay_test::CountPoolStates(relay.Get())[BPS_AVAIL] << " of " << iPool;
}

}  // namespace

}  // namespace relay_routing_stress_test
