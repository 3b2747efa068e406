// Datagram sessions opened, used and reset from many senders at once, and
// the storage state set from the storage thread and from recorder threads
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ConnectionsSet.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorMessage.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/LegacySessionDevice.h"
#include "testing/peers/PacketStreamDevice.h"

namespace relay_datagram_stress_test {

using relay_test::SessionMessage;

using relay_test::WaitFor;

namespace {

#ifdef CORVANE_TSAN_BUILD
// These constants also set the expected totals, so each can change without touching the checks,
// but kRounds must stay at 10 or below to keep the device IDs apart.
constexpr int kRounds = 2;
constexpr int kStateChanges = 2000;
#else
constexpr int kRounds = 4;
constexpr int kStateChanges = 20000;
#endif
constexpr int kSenders = 6;

// The relay core, counting the storage-state notifications.
class CCountingRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;
    int Notified() const { return m_iNotified.load(); }

protected:
    ~CCountingRelay() override = default;
    // Only counts and does not call the base handler. The counter is atomic because both threads
    // of the storage test can arrive here at the same time.
    void HandleStorageFunctionalState(int32_t) override { ++m_iNotified; }

private:
    std::atomic<int> m_iNotified{0};
};

}  // namespace

TEST(RelayDatagramStress, SessionsOfBothKindsOpenAndEndFromManySendersAtOnce)
{
    CRunningRelay<> relay({.iPoolPackets = 512, .iLogLevel = 3});
    ASSERT_TRUE(relay.IsServing());
    const int iUdp = relay.UdpPort();
    std::atomic<int> iStatuses{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // The sender number is captured by value, since the loop changes it while the thread runs.
        // Everything else is captured by reference and stays valid because the threads are joined
        // in this scope.
        senders.emplace_back([&, s] {
            for (int round = 0; round < kRounds; ++round) {
                // Each sender has a block of ten IDs: sender 0 uses 300 to 303 and sender 5 uses
                // 350 to 353 with four rounds, so no two sessions share an ID.
                const int iDeviceID = 300 + s * 10 + round;
                CCaptureDeviceStatus status;
                status.DeviceID = iDeviceID;
                status.Name = L"busy";
                if (s % 2 == 0) {
                    CLegacySessionDevice device(iDeviceID, L"pw");
                    // The steps short-circuit, so a failed step skips the rest and shows up later
                    // as a shortfall in the total.
                    if (device.Open(iUdp) && device.LogIn() && device.SendRecord(status))
                        ++iStatuses;
                    // Sent even when a step above failed, because the final check needs every
                    // legacy session to have ended.
                    device.SendControl(0x10);
                } else {
                    CPacketStreamDevice device(iDeviceID, L"pw");
                    if (device.Connect(iUdp, 3000) && device.LogIn() && device.SendRecord(status))
                        ++iStatuses;
                    device.Close();
                }
                // Strays of no session between them.
                relay_test::CUdpSocket stray;
                // The stray leaves from a socket of its own, so it does not travel on the link of
                // the device above.
                stray.SendTo(iUdp, SessionMessage(0x04));
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    // Six senders with four rounds give 24 statuses, or 12 with two rounds.
    EXPECT_EQ(iStatuses.load(), kSenders * kRounds);
    // The legacy sessions ended with their reset; the stream links end
    // with their end packet.
    EXPECT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 0; }, 10000))
        << relay->GetConnectionsSet()->GetCount();
}

TEST(RelayDatagramStress, TheStorageStateChangesFromTwoSidesAndEachChangeNotifiesOnce)
{
    CRunningRelay<CCountingRelay> relay({.bThreads = false, .bServer = false});
    std::atomic<int> iChanges{0};
    std::atomic<bool> bGo{false};
    // The storage thread's test result goes back and forth between 1 and
    // 4 while a recorder reports failed writes.
    std::thread storage([&] {
        // Both threads spin until the flag is set, so neither finishes its loop before the other
        // has been created.
        while (!bGo.load()) {
        }
        for (int i = 0; i < kStateChanges; ++i)
            iChanges += relay->SetStorageState(i % 2 == 0 ? StorageFunctionalOK : StorageFunctionalLimited) ? 1 : 0;
    });
    std::thread recorder([&] {
        while (!bGo.load()) {
        }
        for (int i = 0; i < kStateChanges; ++i) {
            const int32_t iWanted = i % 2 == 0 ? StorageFunctionalFaulty : StorageFunctionalFull;
            // The call returns the state it found. Only OK or Limited counts as a change, so a
            // report that finds Faulty or Full adds nothing.
            const int32_t iFound = relay->SetFailedStorageState(iWanted);
            iChanges += (iFound == StorageFunctionalOK || iFound == StorageFunctionalLimited) ? 1 : 0;
        }
    });
    bGo = true;
    storage.join();
    recorder.join();
    // Both totals are final here because the threads are joined. A lost or doubled notification
    // would make them differ, and the next check rules out a match of zero with zero.
    EXPECT_EQ(relay->Notified(), iChanges.load());
    EXPECT_GT(iChanges.load(), 0);
}

}  // namespace relay_datagram_stress_test
