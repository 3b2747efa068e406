// Two nodes meet: the relay answers a peer's Node Attributes on a link the
// peer opened, completes its side once, and sends its Ready set when both
// sides' Send Features are out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/SoftwareUpdatesConfiguration.h"
#include "records/messages/MaintenanceMessage.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "testing/ScratchFolder.h"
#include "relay/tests/RecordingMonitorHandler.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/TestConnectionsProvider.h"

namespace relay_handshake_test {

namespace {

using relay_test::kWaitMs;

// Each message as "M<type>" (maintenance), "C<type>" (monitor command) or
// its first child's name.
std::vector<std::wstring> Labels(const std::vector<SPeerMessage>& messages)
{
    // Labels keep the order of arrival, so comparing two lists checks the sequence as well as the
    // content.
    std::vector<std::wstring> labels;
    for (const SPeerMessage& message : messages) {
        // A type of zero means the message is not of that kind. The child name is used only when
        // both types are zero, and a message without children still keeps its place as a question
        // mark.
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
    // M9 is the relay's own Send Features, and the identification with M4 after it is the Ready
    // set. The opening three messages are the same in both cases; only the order of these two
    // parts changes.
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
        // Sent ahead of the attributes, so the relay already knows of it when it answers them.
        if (c.bFeaturesFirst) {
            ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        }
        ASSERT_TRUE(peer.SendNodeAttributes());
        // With attributes first, the peer holds back its Send Features until the relay's has come,
        // which fixes the order of the expected list.
        ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageSendFeatures, kWaitMs)) << c.szName;
        if (!c.bFeaturesFirst) {
            ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        }
        SMaintenanceMessage ready;
        ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageReady, kWaitMs, &ready)) << c.szName;
        // A second Send Features sends no second Ready set.
        ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        // A repeated Ready set would need time to arrive. Without this quiet period the list could
        // be compared too early and miss it.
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
    // Compared with the port the running relay actually uses, since a peer has only this message
    // to learn it from here.
    EXPECT_EQ(port.m_iPortNumber, relay.UdpPort());
}

namespace {

// A loader image of that application type, platform and version.
std::string LoaderImage(uint32_t version, uint32_t type, uint32_t platform)
{
    // Four fixed bytes come first, then the version with its high byte first, so 0x06060002 is
    // written as 06 06 00 02.
    std::string image = {'\x01', '\x2F', '\x38', '\xA5'};
    for (int i = 3; i >= 0; --i)
        image.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    // Type and platform are written low byte first, unlike the version: platform 5 becomes 05 00
    // 00 00. The order must match what the scan of the updates folder reads.
    for (uint32_t v : {type, platform})
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return image;
}

}  // namespace

TEST(RelayHandshake, AnUpgradablePeerIsOfferedTheNewerPackageInsteadOfSendFeatures)
{
    constexpr uint32_t kPackageVersion = 0x06060002;
    struct SCase {
        const char* szName;
        int32_t iPeerVersion;
        bool bCanUpgrade;
        bool bOffered;
    };
    // The package is one version above 0x06060001, so that peer is offered it. An equal version
    // gets no offer, and neither does an older peer that says it cannot upgrade.
    const SCase cases[] = {
        {"older peer", 0x06060001, true, true},
        {"same version", static_cast<int32_t>(kPackageVersion), true, false},
        {"peer that cannot upgrade", 0x06060001, false, false},
    };
    for (const SCase& c : cases) {
        CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        {
            // The enclosing braces close the file, so all its bytes are written before the folder
            // is scanned.
            std::ofstream file(folder.Native() + "/console.ldr", std::ios::binary);
            file << LoaderImage(kPackageVersion, ApplicationTypeMonitorApplication, 5);
        }
        CRunningRelay<> relay;
        CSoftwareUpdatesConfiguration configuration;
        configuration.m_rootDirectory = folder.Path();
        configuration.m_bEnableSoftwareUpdates = true;
        // The folder and the enabling flag must be set before the rescan, which finds the package
        // through them.
        relay->GetSoftwareUpdatesCollection()->SetConfiguration(configuration);
        relay->RescanSoftwareUpdates();

        CMonitorEmulator peer;
        // The same platform value as in the image, so the cases differ only in the peer's version
        // and its ability to upgrade.
        peer.Attributes().m_ePlatform = static_cast<EPlatform>(5);
        peer.Attributes().m_iVersionNumber = c.iPeerVersion;
        peer.Attributes().m_bCanUpgradeSoftware = c.bCanUpgrade;
        ASSERT_TRUE(peer.Connect(relay.TcpPort()));
        ASSERT_TRUE(peer.SendNodeAttributes());
        // Sent in every case, so a missing Ready set comes from the offer and not from a peer that
        // kept back its Send Features.
        ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageSendFeatures));
        // The answer first (a slow relay says nothing for a while), then
        // quiet, so that whatever else it sends has come.
        SMaintenanceMessage offer;
        if (c.bOffered)
            ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageSoftwareUpgradeAvailable, kWaitMs, &offer))
                << c.szName;
        else
            ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageReady, kWaitMs)) << c.szName;
        peer.Link().WaitQuiet(200, kWaitMs);
        // A wait of zero only looks at what has already come. The peer must get either the offer
        // or the Ready set, never both.
        EXPECT_FALSE(peer.Link().WaitMaintenance(
            c.bOffered ? MaintenanceMessageReady : MaintenanceMessageSoftwareUpgradeAvailable, 0))
            << c.szName;
        // The offer takes the place of the relay's Send Features, so an upgradable peer must not
        // see that message either.
        EXPECT_EQ(peer.Link().WaitMaintenance(MaintenanceMessageSendFeatures, 0), !c.bOffered) << c.szName;
        if (c.bOffered) {
            EXPECT_EQ(offer.m_fileName, L"console.ldr");
            EXPECT_EQ(offer.m_iVersionNumber, static_cast<int32_t>(kPackageVersion));
            // Four fields of four bytes each: the fixed bytes, version, type and platform.
            EXPECT_EQ(offer.m_iSize, 16);
            // The package lies directly in the updates folder, so there is no subfolder to name.
            EXPECT_TRUE(offer.m_directory.empty());
        }
    }
}

TEST(RelayHandshake, TheFirstReadyAnnouncesTheNodeToTheLocalHandlersOnce)
{
    CRunningRelay<> relay;
    CStickyPtr<CRecordingMonitorHandler> handler = NewRecordingHandler();
    // Added before the peer connects, so the announcement made at its first Ready cannot be
    // missed.
    relay->AddMonitorHandler(handler.Get());
    CMonitorEmulator peer;
    ASSERT_TRUE(peer.Connect(relay.TcpPort()));
    CMonitorIdentification none;
    ASSERT_TRUE(peer.CompleteHandshake(none, kWaitMs));
    // A second Ready set on the same link, which must not announce the node again.
    ASSERT_TRUE(peer.SendReadySet(none));
    // Serves as a marker: it follows the Ready set on the same link, so its answer shows that the
    // set has been worked through and the count is final.
    ASSERT_TRUE(peer.SendMaintenance(MaintenanceMessageTestMessage));
    ASSERT_TRUE(peer.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
    std::vector<SMonitorMessage> announced;
    for (const SMonitorMessage& message : handler->Commands())
        if (message.m_eType == MonitorMessageNodeConnection)
            announced.push_back(message);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].m_name, L"Monitor Emulator");
    EXPECT_EQ(announced[0].m_valueText, L"1.0.0.0");
    EXPECT_EQ(announced[0].m_text, L"127.0.0.1");
    // The index is what ties the later disconnection to this node, so it has to be a real one
    // above zero.
    EXPECT_GT(announced[0].m_iIndex, 0);

    // Its end is announced once, under the same index.
    peer.Close();
    int iGone = 0;
    // Polls up to 300 times with 10 ms between passes, about three seconds. Each pass counts all
    // matching messages, so two endings seen in the same pass would give 2 and fail the check.
    for (int i = 0; i < 300 && iGone == 0; ++i) {
        for (const SMonitorMessage& message : handler->Commands())
            if (message.m_eType == MonitorMessageNodeDisconnection && message.m_iIndex == announced[0].m_iIndex)
                ++iGone;
        if (iGone == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(iGone, 1);
}

TEST(RelayHandshake, ConnectionTextsAreTwoOnALinkThisSideOpenedAndThreeOnAnAcceptedOne)
{
    // No server or threads are needed, as the links are set up by hand and the relay is called
    // directly.
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    CCapturingXMLLogger logger;
    CTestConnectionsProvider provider;
    struct SCase {
        bool bAccepted;
        std::vector<std::wstring> labels;
    };
    const SCase cases[] = {
        {false, {L"M5", L"M6"}},
        {true, {L"M5", L"M3", L"M6"}},
    };
    for (const SCase& c : cases) {
        // Declared before the link that is given its address, so it is destroyed after the link.
        CMemoryConnection connection;
        CStickyPtr<CMessagingConnectionContext> link(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        link->StartTcpClientProtocol(relay.Get(), &connection, c.bAccepted, "peer", "127.0.0.9", 4000, false,
                                     &logger, &provider, ConnectionFormatXml, false);
        std::vector<std::string> texts;
        // Only builds the texts and sends nothing. They are then wrapped as received messages so
        // that Labels can read them.
        ASSERT_TRUE(relay->BuildConnectionMessages(texts, link.Get()));
        std::vector<SPeerMessage> messages;
        for (const std::string& text : texts) {
            SPeerMessage message;
            message.text = text;
            messages.push_back(message);
        }
        EXPECT_EQ(Labels(messages), c.labels) << c.bAccepted;
        SMaintenanceMessage attributes;
        // Node Attributes come first on both kinds of link, so the first text is the one to read.
        ASSERT_TRUE(messages[0].Read(L"cvn:MaintenanceMessage", attributes));
        EXPECT_EQ(attributes.m_eTransportProtocol, TransportProtocolTCP);
        EXPECT_FALSE(attributes.m_bCanUpgradeSoftware);
        // A redirection or introduction is handled on either side (ignored
        // from a peer that connected in); an introduction without addresses
        // and a redirection without an address go nowhere.
        SMaintenanceMessage introduction;
        // Only the type is set, which leaves the message without addresses. It still counts as
        // handled, because the relay recognises it and has nothing to open.
        introduction.m_eType = MaintenanceMessageStartNewConnections;
        EXPECT_TRUE(relay->HandleMaintenanceMessage(link.Get(), introduction));
        SMaintenanceMessage redirect;
        redirect.m_eType = MaintenanceMessageChangeServerAddress;
        EXPECT_TRUE(relay->HandleMaintenanceMessage(link.Get(), redirect));
        // Still the address given when the link was started, so the empty redirection has not
        // replaced it.
        EXPECT_EQ(link->GetTcpRemoteAddress(), "127.0.0.9");
        // Makes the link let go of its resources while the connection it was given still exists.
        link->ReleaseResources();
    }
}

}  // namespace relay_handshake_test
