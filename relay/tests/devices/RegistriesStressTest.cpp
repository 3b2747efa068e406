#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "records/console/AccessPermissionTables.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/tests/RegistryTestSupport.h"
#include "streams/MonitorChannel.h"

namespace registries_stress_test {

namespace {

#ifdef CORVANE_SANITIZER_BUILD
constexpr int kRounds = 60;
#else
constexpr int kRounds = 300;
#endif

// Devices and monitors log in and out on their links while messages fan
// out to the monitors and the devices are polled and queued for monitors.
TEST(RegistriesStress, LoginsAndLogoutsWhileMessagesFanOut)
{
    CFakeRelayStreams relay;
    CTestLinks links{relay};
    CFakeRegistryServices services;
    CAccessPermissionTables tables;
    tables.SetAllowUnlistedUsers(true);
    tables.SetDefaultDeviceAccessLevel(AccessLevelAdministrative);
    CCaptureDeviceChannelsMap devices(&services);
    CMonitorChannelsMap monitors(&services);
    monitors.SetAccessPermissionTables(&tables);
    relay.SetDeviceMessages(1, {"<cvn:Message/>"});
    relay.SetDeviceMessages(2, {"<cvn:Message/>"});
    services.m_buildable = {1, 2};

    CMessagingConnectionContext* apDeviceLinks[2] = {links.Add(true), links.Add(true)};
    CMessagingConnectionContext* apMonitorLinks[2] = {links.Add(true), links.Add(true)};
    links.Detect(2, '<');
    links.Detect(3, '<');
    const std::string text = "<cvn:Message><cvn:Status/></cvn:Message>";

    std::vector<std::thread> threads;
    for (int d = 0; d < 2; ++d) {
        threads.emplace_back([&, d] {
            for (int r = 0; r < kRounds; ++r) {
                CStickyPtr<CCaptureDeviceChannel> channel = NewDeviceChannel(d + 1, apDeviceLinks[d]);
                int iPrevious = 0;
                devices.AddNewCaptureDeviceConnection(2, channel.Get(), apDeviceLinks[d], iPrevious);
                std::vector<int32_t> left, semiOnline;
                int iStreaming = 0;
                devices.LeaveByConnectionDevices(apDeviceLinks[d], 0, left, iStreaming, semiOnline);
            }
        });
    }
    for (int m = 0; m < 2; ++m) {
        threads.emplace_back([&, m] {
            for (int r = 0; r < kRounds; ++r) {
                CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
                channel->SetConnectionContext(apMonitorLinks[m]);
                const int32_t iMonitorID = monitors.InsertMonitorChannel(channel.Get());
                devices.QueueDevicesForMonitor(apMonitorLinks[m]);
                monitors.RemoveMonitorChannel(&relay, iMonitorID);
            }
        });
    }
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
            for (int32_t iDeviceID : {1, 2}) {
                CStickyPtr<CCaptureDeviceChannel> channel;
                if (devices.FindDevice(iDeviceID, channel) != nullptr) {
                    monitors.SendMessageToMonitors(text.data(), static_cast<int>(text.size()), channel.Get(), 0);
                    monitors.QueueDeviceForMonitors(channel.Get());
                }
            }
            monitors.SendMessageToDeviceMonitors(text.data(), static_cast<int>(text.size()), 0, 0);
            devices.HandleOneSecondPoll();
        }
    });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(devices.GetCount(), 0);
    EXPECT_EQ(monitors.GetCount(), 0);
}

}  // namespace

}  // namespace registries_stress_test
