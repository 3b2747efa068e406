// Getters on other threads copy a device's records while four device links
// stream status updates into them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/device/CaptureDeviceStatus.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"

namespace relay_records_stress_test {

// No ASSERT may stand between the start of the threads and their joins: it would return early, and
// destroying a joinable std::thread ends the process.
TEST(RelayRecordsStress, GettersCopyWholeRecordsWhileFourLinksStreamStatus)
{
    constexpr int kDevices = 4;
    constexpr int kUpdates = 60;
    CRunningRelay<> relay;
    std::vector<std::unique_ptr<CDeviceEmulator>> devices;
    CMonitorIdentification owner;
    owner.m_userName = L"owner";
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(std::make_unique<CDeviceEmulator>(10 + i, L"pw"));
        ASSERT_TRUE(devices.back()->Connect(relay.TcpPort()));
        ASSERT_TRUE(devices.back()->CompleteHandshake(owner, 3000));
        ASSERT_TRUE(devices.back()->LogIn());
    }
    // A name is one letter repeated 40 times: update 0 gives all "a", 25 all "z", 26 all "a"
    // again. A copy that mixes two neighbouring updates therefore holds two different letters.
    auto nameOf = [](int iUpdate) { return std::wstring(40, static_cast<wchar_t>(L'a' + iUpdate % 26)); };
    std::atomic<bool> bDone{false};
    std::atomic<int> iTorn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!bDone.load()) {
                for (int i = 0; i < kDevices; ++i) {
                    CCaptureDeviceStatus status;
                    std::wstring name;
                    CCaptureDeviceConfiguration configuration;
                    // The results are ignored because a reader may ask before the first status is
                    // stored.
                    relay->GetDeviceStatus(10 + i, status);
                    relay->GetDeviceName(10 + i, name);
                    relay->GetDeviceConfiguration(10 + i, configuration);
                    // Compares the name with its own first letter repeated. The empty name is
                    // skipped first, since it has no letter to repeat.
                    if (!name.empty() && name != std::wstring(name.size(), name[0]))
                        iTorn.fetch_add(1);
                }
            }
        });
    std::vector<std::thread> writers;
    for (int i = 0; i < kDevices; ++i)
        writers.emplace_back([&, i] {
            for (int u = 0; u < kUpdates; ++u) {
                CCaptureDeviceStatus status;
                status.DeviceID = 10 + i;
                status.Name = nameOf(u);
                devices[static_cast<size_t>(i)]->SendRecord(status);
            }
        });
    // Joining shows only that everything was sent; the relay may still be reading, hence the
    // polling below.
    for (std::thread& t : writers)
        t.join();
    // Every link's last status arrives in the time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int iDone = 0;
    while (iDone < kDevices && std::chrono::steady_clock::now() < deadline) {
        // Counting starts again on each round, so a device already seen isn't counted twice.
        iDone = 0;
        for (int i = 0; i < kDevices; ++i) {
            std::wstring name;
            if (relay->GetDeviceName(10 + i, name) && name == nameOf(kUpdates - 1))
                ++iDone;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The readers loop until this flag is set, so it must come before their joins. Setting it
    // after the wait keeps them copying while the last updates arrive.
    bDone = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(iDone, kDevices);
    EXPECT_EQ(iTorn.load(), 0);
}

}  // namespace relay_records_stress_test
