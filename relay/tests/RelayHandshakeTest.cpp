// Two nodes meet: the relay answers a peer's Node Attributes on a link the
// peer opened, completes its side once, and sends its Ready set when both
// sides' Send Features are out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/messages/MaintenanceMessage.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/MonitorEmulator.h"

namespace {

constexpr int kWaitMs = 3000;

// Each message as "M<type>" (maintenance), "C<type>" (monitor command) or
// its first child's name.
std::vector<std::wstring> Labels(const std::vector<SPeerMessage>& messages)
{
    std::vector<std::wstring> labels;
    for (const SPeerMessage& message : messages) {
        if (message.MaintenanceType() != 0)
            labels.push_back(L"M" + std::to_wstring(message.MaintenanceType()));
        else if (message.MonitorMessageType() != 0)
            labels.push_back(L"C" + std::to_wstring(message.MonitorMessageType()));
        else if (!message.ChildNames().empty())
            labels.push_back(message.ChildNames().front());
        else
            labels.push_back(L"?");
    }
    return labels;
}

}  // namespace

TEST(RelayHandshake, IncomingPeerGetsTheConnectionMessagesThenTheReadySetAfterItsSendFeatures)
{
    struct SCase {
        const char* szName;
        bool bFeaturesFirst;
        std::vector<std::wstring> expected;
    };
    const SCase cases[] = {
        {"attributes first", false, {L"M5", L"M3", L"M6", L"M9", L"cvn:MonitorIdentification", L"M4"}},
        // The peer's Send Features is already in: the Ready set goes out
        // before the relay's own Send Features.
        {"features first", true, {L"M5", L"M3", L"M6", L"cvn:MonitorIdentification", L"M4", L"M9"}},
    };
    for (const SCase& c : cases) {
        CRunningRelay<> relay;
        ASSERT_TRUE(relay.IsServing());
        CMonitorEmulator peer;
        ASSERT_TRUE(peer.Connect(relay.TcpPort()));
        if (c.bFeaturesFirst) {
            ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        }
        ASSERT_TRUE(peer.SendNodeAttributes());
        ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageSendFeatures, kWaitMs)) << c.szName;
        if (!c.bFeaturesFirst) {
            ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        }
        SMaintenanceMessage ready;
        ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageReady, kWaitMs, &ready)) << c.szName;
        // A second Send Features sends no second Ready set.
        ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        peer.Link().WaitQuiet(200, kWaitMs);
        EXPECT_EQ(Labels(peer.Link().Messages()), c.expected) << c.szName;
        peer.Close();
    }
}

TEST(RelayHandshake, TheAnnouncementNamesThisSideWithoutAnUpgradeAbility)
{
    CRunningRelay<> relay;
    CMonitorEmulator peer;
    ASSERT_TRUE(peer.Connect(relay.TcpPort()));
    ASSERT_TRUE(peer.SendNodeAttributes());
    SMaintenanceMessage attributes;
    ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageNodeAttributes, kWaitMs, &attributes));
    EXPECT_EQ(attributes.m_version, L"6.6.0.0");
    EXPECT_EQ(attributes.m_iDisconnectionTime, 60);
    EXPECT_EQ(attributes.m_eTransportProtocol, TransportProtocolTCP);
    EXPECT_EQ(attributes.m_applicationName, L"Corvane Relay Test");
    EXPECT_EQ(attributes.m_iVersionNumber, 0x06060000);
    EXPECT_FALSE(attributes.m_bCanUpgradeSoftware);
    EXPECT_TRUE(attributes.m_bUsesLocalAddresses);
    EXPECT_TRUE(attributes.m_bSplitMessagePackets);
    SMaintenanceMessage port;
    ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageSetUDPPortNumber, kWaitMs, &port));
    EXPECT_EQ(port.m_iPortNumber, relay.UdpPort());
}
