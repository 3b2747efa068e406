#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "messaging/context/MessagingConnectionContext.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"

namespace login_stress_test {

using relay_test::WaitFor;

namespace {

#ifdef CORVANE_TSAN_BUILD
constexpr int kRounds = 4;
#else
constexpr int kRounds = 10;
#endif
constexpr int kDevices = 4;
constexpr int kMonitors = 4;

// Every device peer announces itself as a streaming application, so each
// login and logout moves the count.
class CStreamingRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;

    bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override
    {
        const int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount] = {15, 0, 0, 0, 0, 0};
        pContext->SetPeerFeatures(aiFeatures);
        return CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(pContext, pBuffer);
    }

protected:
    ~CStreamingRelay() override = default;
};

}  // namespace

// Devices and monitors log in and out on eight links while the recording
// status goes to every monitor.
TEST(LoginStress, DevicesAndMonitorsComeAndGoWhileTheRecordingStatusIsBroadcast)
{
    CRunningRelay<CStreamingRelay> relay;
    CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
    tables.SetAllowUnlistedDevices(true);
    tables.SetAllowUnlistedUsers(true);
    relay->SetStreamingApplicationsLimit(-1);
    std::atomic<bool> bStop{false};
    std::atomic<int> iFailures{0};
    std::thread broadcaster([&] {
        while (!bStop.load()) {
            relay->BroadcastRecordingStatus();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> peers;
    for (int i = 0; i < kDevices; ++i) {
        peers.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                CDeviceEmulator device(100 + i, L"pw");
                const bool bIn = device.Connect(relay.TcpPort()) && device.LogIn() &&
                                 WaitFor([&] { return relay->GetCaptureDeviceChannelsMap()->HasDevice(100 + i); });
                device.Close();
                if (!bIn || !WaitFor([&] { return !relay->GetCaptureDeviceChannelsMap()->HasDevice(100 + i); }))
                    ++iFailures;
            }
        });
    }
    for (int i = 0; i < kMonitors; ++i) {
        peers.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                CMonitorEmulator monitor;
                int iMonitorID = 0;
                if (!monitor.Connect(relay.TcpPort()) || !monitor.LogIn(L"user" + std::to_wstring(i), L"pw") ||
                    !monitor.WaitMonitorID(3000, iMonitorID))
                    ++iFailures;
                monitor.Close();
            }
        });
    }
    for (std::thread& peer : peers)
        peer.join();
    bStop = true;
    broadcaster.join();
    EXPECT_EQ(iFailures.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return relay->GetMonitorChannelsMap()->GetCount() == 0; }));
    EXPECT_EQ(relay->GetCaptureDeviceChannelsMap()->GetCount(), 0);
    EXPECT_TRUE(WaitFor([&] { return relay->GetStreamingApplicationsCount() == 0; }));
}

// Refused devices on four links at once: some leave as the relay closes
// their link, the rest wait to be closed; the owner keeps its place.
TEST(LoginStress, RefusedLinksCloseWhileOthersLeaveAndTheOwnerStays)
{
    login_test::CRelay relay;
    ASSERT_TRUE(login_test::LoadTables(
        relay, "<cvn:AllowUnlistedDevices>false</cvn:AllowUnlistedDevices><cvn:DevicePasswordTable>"
               "<cvn:DevicePasswordEntry cvn:DeviceID=\"1\" cvn:Password=\"owner-pw\"/></cvn:DevicePasswordTable>"));
    relay->SetDevicesLimit(1);
    CDeviceEmulator owner(1, L"owner-pw");
    ASSERT_TRUE(owner.Connect(relay.TcpPort()) && owner.LogIn());
    ASSERT_TRUE(login_test::WaitDevice(relay, 1, true));
    constexpr int kLingerMs = static_cast<int>(CMessagingProtocolManagement::kRefusedDeviceLinger / 1000);
    // Each round lasts a linger.
    constexpr int kRefusalRounds = 4;
    std::atomic<int> iFailures{0};
    std::vector<std::thread> strangers;
    for (int i = 0; i < kDevices; ++i) {
        strangers.emplace_back([&, i] {
            for (int r = 0; r < kRefusalRounds; ++r) {
                CDeviceEmulator stranger(i % 2 == 0 ? 4242 + i : 1, L"guess");
                if (!stranger.Connect(relay.TcpPort()) || !stranger.LogIn() ||
                    !stranger.Link().WaitMaintenance(MaintenanceMessageError, 5000)) {
                    ++iFailures;
                    continue;
                }
                // Leaving just about when the relay closes the link.
                if (r % 2 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kLingerMs - 20 + 10 * i));
                else if (!stranger.Link().WaitPeerClosed(20000))
                    ++iFailures;
                stranger.Close();
            }
        });
    }
    for (std::thread& stranger : strangers)
        stranger.join();
    EXPECT_EQ(iFailures.load(), 0);
    EXPECT_EQ(relay->GetCaptureDeviceChannelsMap()->GetCount(), 1);
    EXPECT_EQ(login_test::ConnectionsOf(relay, 1), 1);
    EXPECT_FALSE(owner.Link().WaitPeerClosed(100));
}

}  // namespace login_stress_test
