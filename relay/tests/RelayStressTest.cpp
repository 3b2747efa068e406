/*
 * Puts a fresh relay core under load in each pass, from device threads on its TCP port and one
 * thread sending datagrams to its UDP port. Shared atomics order the ending: peers count
 * themselves as holding, the main thread stops the relay, then raises the release flag and joins
 * them. The checks ask only that the relay serves and that some login succeeds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ConnectionsSet.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"

namespace relay_stress_test {

using relay_test::WaitFor;

namespace {

#ifdef CORVANE_TSAN_BUILD
constexpr int kRelays = 3;
constexpr int kRounds = 3;
#else
constexpr int kRelays = 5;
constexpr int kRounds = 6;
#endif
constexpr int kPeers = 8;

}  // namespace

// Devices log in, send and leave, datagrams arrive, and each relay is
// released while the last links are still open.
TEST(RelayStress, EightEmulatorsComeAndGoWhileRelaysStartAndStop)
{
    for (int r = 0; r < kRelays; ++r) {
        SCOPED_TRACE(r);
        CRunningRelay<> relay({.iPoolPackets = 64, .iLogLevel = 3});
        ASSERT_TRUE(relay.IsServing());
        // Read before Stop, which clears the pointer both port getters go through.
        const int iTcp = relay.TcpPort();
        const int iUdp = relay.UdpPort();
        std::atomic<int> iLoggedIn{0};
        std::atomic<int> iHolding{0};
        std::atomic<bool> bRelease{false};
        std::vector<std::thread> peers;
        for (int p = 0; p < kPeers; ++p) {
            // The peer number is copied because the loop changes it while the threads run.
            peers.emplace_back([&, p] {
                // Runs kRounds + 1 times: with 6, rounds 0 to 5 close at once and round 6 holds.
                for (int round = 0; round <= kRounds; ++round) {
                    CDeviceEmulator device(100 + p, L"pw");
                    if (!device.Connect(iTcp, 2000))
                        continue;
                    if (device.LogIn())
                        ++iLoggedIn;
                    CCaptureDeviceStatusExtension extension;
                    device.SendRecord(extension);
                    device.SendNodeAttributes();
                    if (round == kRounds) {
                        // The last link stays open until the relay goes.
                        ++iHolding;
                        WaitFor([&] { return bRelease.load(); }, 5000);
                        device.Link().WaitPeerClosed(3000);
                    }
                    device.Close();
                }
            });
        }
        std::thread datagrams([&] {
            relay_test::CUdpSocket socket;
            // Sizes cycle from 10 to 49 bytes: datagram 45 is 15 bytes, each of value 45.
            for (int i = 0; i < 20 * kRounds; ++i)
                socket.SendTo(iUdp, std::string(static_cast<size_t>(10 + i % 40), static_cast<char>(i)));
        });
        datagrams.join();
        // The result is ignored: a peer whose last connect fails never counts, and the relay is
        // then stopped after ten seconds.
        WaitFor([&] { return iHolding.load() == kPeers; }, 10000);
        relay.Stop();
        bRelease.store(true);
        for (std::thread& peer : peers)
            peer.join();
        EXPECT_GT(iLoggedIn.load(), 0);
    }
}

}  // namespace relay_stress_test
