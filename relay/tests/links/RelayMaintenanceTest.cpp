// Maintenance messages from a peer that connected in, by type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/context/MessagingConnectionContext.h"
#include "records/messages/MaintenanceMessage.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/CaptureDeviceChannel.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"

namespace relay_maintenance_test {

namespace {

using relay_test::kWaitMs;

// Only the user name is filled in; the other fields keep what the default constructor gives them.
CMonitorIdentification User(const wchar_t* wszName)
{
    CMonitorIdentification identification;
    identification.m_userName = wszName;
    return identification;
}

// The maintenance types of the messages that came after the first count.
std::vector<int> TypesAfter(CEmulatorLink& link, size_t count)
{
    // Reads the link's messages once and keeps those from index count on, so the caller takes
    // count before it sends. When nothing has come since, the loop does not run and the result is
    // empty.
    std::vector<int> types;
    const std::vector<SPeerMessage> messages = link.Messages();
    for (size_t i = count; i < messages.size(); ++i)
        types.push_back(messages[i].MaintenanceType());
    return types;
}

// The relay's first incoming link among the first serial ids.
CMessagingConnectionContext* IncomingLink(CRunningRelay<>& relay, CStickyPtr<CMessagingConnectionContext>& holder)
{
    // Serial ids are probed from 0 to 15, and links that are not accepted ones are passed over.
    // The tests open few links on a fresh relay; one that gives out more ids before its peer
    // connects would need a higher bound. The pointer returned is the one in holder, so callers go
    // on working through holder.
    for (int32_t iSerialId = 0; iSerialId < 16; ++iSerialId)
        if (relay->FindConnectionContextById(iSerialId, holder) != nullptr && holder->IsAccepted())
            return holder.Get();
    return nullptr;
}

}  // namespace

// Each case sends one message type and then a test message on the same link, and compares
// everything that came back. The expected list is the case's own answers plus one "test message
// received": two of these for the test message case, one for the others, so an unexpected reply to
// an ignored type fails the case.
TEST(RelayMaintenance, MessagesThatOnlyAnswerOrAreIgnoredOnAnIncomingLink)
{
    struct SCase {
        const char* szName;
        EMaintenanceMessageType eType;
        std::vector<int> answers;
    };
    const SCase cases[] = {
        {"test message", MaintenanceMessageTestMessage, {MaintenanceMessageTestMessageReceived}},
        {"change server address", MaintenanceMessageChangeServerAddress, {}},
        {"disconnect", MaintenanceMessageDisconnect, {}},
        {"start new connections", MaintenanceMessageStartNewConnections, {}},
        {"alive", MaintenanceMessageAlive, {}},
        {"second ready", MaintenanceMessageReady, {}},
    };
    CRunningRelay<> relay;
    CMonitorEmulator peer;
    ASSERT_TRUE(peer.Connect(relay.TcpPort()));
    ASSERT_TRUE(peer.CompleteHandshake(User(L"alice"), kWaitMs));
    for (const SCase& c : cases) {
        // The count is taken once the link has gone quiet, so late handshake messages or answers
        // to the case before are not counted as answers to this one.
        const size_t before = peer.Link().WaitQuiet(100, kWaitMs);
        SMaintenanceMessage message;
        message.m_eType = c.eType;
        message.m_address = L"127.0.0.2";
        ASSERT_TRUE(peer.SendMaintenance(message)) << c.szName;
        // The link stays: a test message after it is still answered.
        ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageTestMessage)) << c.szName;
        ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs)) << c.szName;
        // The wait above asks for one answer of this type, but the test message case is due two.
        // Letting the link go quiet gives the second one, or a reply that should not be there,
        // time to arrive before the lists are compared.
        peer.Link().WaitQuiet(100, kWaitMs);
        std::vector<int> expected = c.answers;
        expected.push_back(MaintenanceMessageTestMessageReceived);
        EXPECT_EQ(TypesAfter(peer.Link(), before), expected) << c.szName;
    }
}

// The announced time is held between two bounds: 7200 is cut to 3600, 10 ends at 60, and 120 lies
// between them and is taken as it is.
TEST(RelayMaintenance, NodeAttributesRaiseTheTimeOutOnlyUpToAnHour)
{
    struct SCase {
        int32_t iAnnounced;
        int32_t iExpected;
    };
    const SCase cases[] = {{7200, 3600}, {10, 60}, {120, 120}};
    for (const SCase& c : cases) {
        // A new relay for each case leaves one incoming link to find, with no time-out left over
        // from the case before.
        CRunningRelay<> relay;
        CMonitorEmulator peer;
        ASSERT_TRUE(peer.Connect(relay.TcpPort()));
        // Has to be set before the attributes are sent, as that message carries the value to the
        // relay.
        peer.Attributes().m_iDisconnectionTime = c.iAnnounced;
        ASSERT_TRUE(peer.SendNodeAttributes());
        // The request for features serves as the sign that the relay has handled the attributes.
        // Without this wait the time-out could be read before it was changed.
        ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageSendFeatures, kWaitMs));
        CStickyPtr<CMessagingConnectionContext> link;
        ASSERT_NE(IncomingLink(relay, link), nullptr);
        EXPECT_EQ(link->GetTimeouts().iDisconnection, c.iExpected) << c.iAnnounced;
        EXPECT_EQ(link->PeerNode().GetApplicationName(), L"Monitor Emulator");
    }
}

TEST(RelayMaintenance, AContextsServerAddressIsItsRemoteAddressAndPort)
{
    CRunningRelay<> relay;
    CMonitorEmulator peer;
    ASSERT_TRUE(peer.Connect(relay.TcpPort()));
    ASSERT_TRUE(peer.CompleteHandshake(User(L"alice"), kWaitMs));
    CStickyPtr<CMessagingConnectionContext> link;
    ASSERT_NE(IncomingLink(relay, link), nullptr);
    std::string address;
    int32_t iPort = 0;
    ASSERT_TRUE(relay->GetContextServerAddress(link->GetSerialId(), address, iPort));
    EXPECT_EQ(address, "127.0.0.1");
    // The port starts at 0, so a positive value shows that the call filled it in. The next check
    // ties it to the peer's end of the connection, not to the port the relay listens on.
    EXPECT_GT(iPort, 0);
    EXPECT_EQ(iPort, link->GetTcpRemotePort());
    // No link has a negative serial id, so the lookup has to report failure.
    EXPECT_FALSE(relay->GetContextServerAddress(-5, address, iPort));
}

// Devices 5 and 6 log in under the same user, and both send settings that name device 5. Only what
// comes over device 5's own link may change its channel; the device id in the message is not
// enough.
TEST(RelayMaintenance, DeviceFeaturesAndAccessLevelAreTakenOnlyFromTheDevicesOwnLink)
{
    CRunningRelay<> relay;
    CDeviceEmulator own(5, L"pw");
    CDeviceEmulator other(6, L"pw");
    for (CDeviceEmulator* pDevice : {&own, &other}) {
        ASSERT_TRUE(pDevice->Connect(relay.TcpPort()));
        ASSERT_TRUE(pDevice->CompleteHandshake(User(L"owner"), kWaitMs));
        ASSERT_TRUE(pDevice->LogIn());
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    // Device 6 logged in last, so its channel is the one waited for, in up to 300 short pauses.
    for (int i = 0; i < 300 && relay->FindDevice(6, channel) == nullptr; ++i)
        other.Link().WaitQuiet(10, 10);
    // This lookup also makes channel refer to device 5 in place of 6; the checks in the loop below
    // read it.
    ASSERT_NE(relay->FindDevice(5, channel), nullptr);

    struct SCase {
        const char* szName;
        CDeviceEmulator* pSender;
        bool bTaken;
    };
    // The foreign link must go first: once the own link has set the feature and the level they
    // stay set, and a refused message could no longer be told from an accepted one.
    const SCase cases[] = {{"foreign link", &other, false}, {"own link", &own, true}};
    for (const SCase& c : cases) {
        SMaintenanceMessage features;
        features.m_eType = MaintenanceMessageDeviceAllowedFeatures;
        features.m_iDeviceID = 5;
        features.m_deviceFeatures = {3, 7};
        SMaintenanceMessage level;
        level.m_eType = MaintenanceMessageSetDeviceAccessLevel;
        level.m_iDeviceID = 5;
        level.m_eDeviceAccessLevel = AccessLevelPassive;
        ASSERT_TRUE(c.pSender->SendMaintenance(features));
        ASSERT_TRUE(c.pSender->SendMaintenance(level));
        // The test message follows the two settings on the same link, so its answer shows that the
        // relay has already dealt with them. Each device sends just one here, so the answer cannot
        // be left from the other case.
        ASSERT_TRUE(c.pSender->SendMaintenance(MaintenanceMessageTestMessage));
        ASSERT_TRUE(c.pSender->Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
        EXPECT_EQ(channel->IsFeatureAllowed(7), c.bTaken) << c.szName;
        EXPECT_EQ(channel->GetAccessLevel() == AccessLevelPassive, c.bTaken) << c.szName;
    }
}

// Hands bytes straight to the relay's entry point for external messages, with a connected link as
// their source. All the cases are refused; they differ in how far the bytes get and whether a log
// line is written.
TEST(RelayMaintenance, ExternalBytesAreTakenByTheirFirstCharacter)
{
    CRunningRelay<> relay;
    CMonitorEmulator peer;
    ASSERT_TRUE(peer.Connect(relay.TcpPort()));
    ASSERT_TRUE(peer.SendNodeAttributes());
    ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageSendFeatures, kWaitMs));
    CStickyPtr<CMessagingConnectionContext> link;
    ASSERT_NE(IncomingLink(relay, link), nullptr);
    struct SCase {
        const char* szName;
        std::string bytes;
        bool bHandled;
    };
    // The zero bytes need the constructor with a length: a plain literal would end at its first
    // zero and repeat the empty case.
    const SCase cases[] = {
        {"empty", "", false},
        {"unknown first byte", "Zebra", false},
        {"a zero byte", std::string(4, '\0'), false},
        {"corrupt packet", "CVN\x01\x02", false},
    };
    // Taken before the cases run, so that a packet taken for the corrupt bytes and not given back
    // shows as a lower count at the end.
    const int iPackets = relay->GetAvailableBinaryPacketsCount();
    for (const SCase& c : cases) {
        // The log keeps growing over the cases, so each one compares with the count just before
        // its own call.
        const int iLogged = relay.Logger().Count("First-Char");
        const auto* pBytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(relay->ProcessExternalBinaryMessage(link.Get(), pBytes, static_cast<int>(c.bytes.size())),
                  c.bHandled)
            << c.szName;
        // Refused bytes are logged with their first byte, empty ones not.
        EXPECT_EQ(relay.Logger().Count("First-Char"), iLogged + (c.bytes.empty() ? 0 : 1)) << c.szName;
    }
    // The corrupt packet went back to the pool.
    EXPECT_EQ(relay->GetAvailableBinaryPacketsCount(), iPackets);
}

}  // namespace relay_maintenance_test
