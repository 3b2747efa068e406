// Polling threads check timestamps, choose links and send to a monitor
// while logins and disconnections change the links and identifications.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "records/console/AccessPermissionTables.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorChannel.h"
#include "streams/tests/LinkTestSupport.h"

TEST(ChannelsStress, LinksClockAndLoginsChangeWhileTheyAreRead)
{
    constexpr int kRounds = 2000;
    CFakeRelayStreams relay;
    CTestLinks links(relay);
    std::vector<CMessagingConnectionContext*> pool;
    for (int i = 0; i < 4; ++i)
        pool.push_back(links.Add(false, i));
    CStickyPtr<CCaptureDeviceChannel> device(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
    CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    CAccessPermissionTables tables;
    std::atomic<bool> bDone{false};

    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            // Each reader keeps its own time, stepping by 1000 or 1001, so the two drift apart and
            // hand the one device differing timestamps.
            int64_t llTime = 1000000000;
            while (!bDone.load()) {
                llTime += 1000 + t;
                device->CheckDeviceTimestamp(llTime, llTime + 2000000000);
                device->ConvertDeviceTime(llTime);
                CStickyPtr<CMessagingConnectionContext> chosen;
                // The choices are not checked, since they depend on which links the main thread
                // has added at that instant; the test is that the calls can overlap.
                device->GetLeastLoadedConnection(chosen);
                device->GetDefaultConnection(chosen);
                monitor->IsConnectedToDevice(device.Get());
                monitor->IsDeviceAccessLevelSufficient(5, tables, AccessLevelActive);
                monitor->GetDeviceAccessLevel(5, tables);
            }
        });
    for (int i = 0; i < kRounds; ++i) {
        CMessagingConnectionContext* pLink = pool[static_cast<size_t>(i) % pool.size()];
        device->AddConnection(pLink);
        monitor->SetConnectionContext(i % 3 == 0 ? nullptr : pLink);
        CMonitorIdentification user;
        user.m_userName = i % 2 == 0 ? L"alice" : L"bob";
        monitor->AddIdentification(user);
        if (i % 5 == 0)
            monitor->Logout();
        // An odd round takes out the link added one round earlier, so links 0 and 2 come and go
        // while 1 and 3 are added again without a removal. Round 5 adds link 1 and removes link 0.
        if (i % 2 == 1)
            device->RemoveConnection(pool[static_cast<size_t>(i - 1) % pool.size()]);
        device->SetConnected(i % 2 == 0);
    }
    // The readers loop until they see this flag, so it must be set before the joins, which would
    // otherwise never return.
    bDone = true;
    for (std::thread& t : readers)
        t.join();
    // The loop never removes links 1 and 3, so the last check needs this release.
    device->Connections().ReleaseAll();
    monitor->SetConnectionContext(nullptr);
    EXPECT_FALSE(device->HasConnections());
}
