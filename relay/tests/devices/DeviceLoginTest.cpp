#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/IScheduler.h"
#include "messaging/push/FCMDevicesMap.h"
#include "net/InternetConnection.h"
#include "records/messages/MessageText.h"
#include "relay/tests/LoginTestSupport.h"
#include "streams/CaptureDeviceInformationExchange.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace device_login_test {

using namespace login_test;
using relay_test::WaitFor;

namespace {

const char* const kUnlistedOn = "<cvn:AllowUnlistedDevices>true</cvn:AllowUnlistedDevices>";
const char* const kUnlistedOff = "<cvn:AllowUnlistedDevices>false</cvn:AllowUnlistedDevices>";

class DeviceLogin : public ::testing::TestWithParam<EPeerFraming> {
protected:
    // A device emulator on its own link; the link's context is noted.
    std::unique_ptr<CDeviceEmulator> Connect(int iDeviceID, const std::wstring& password = L"pw",
                                             CStickyPtr<CMessagingConnectionContext>* pLink = nullptr)
    {
        auto device = std::make_unique<CDeviceEmulator>(iDeviceID, password, GetParam());
        EXPECT_TRUE(device->Connect(m_relay.TcpPort()));
        CStickyPtr<CMessagingConnectionContext> link;
        EXPECT_NE(NewLink(m_relay, m_known, link), nullptr);
        if (pLink != nullptr)
            *pLink = link;
        return device;
    }

    CRelay m_relay;
    std::set<int32_t> m_known;
};

TEST_P(DeviceLogin, RefusalsAndAcceptancesFollowIdPasswordAndLimits)
{
    struct SCase {
        const char* szName;
        int iDeviceID;
        std::string tables;
        const char* szLogged;  // the record of the outcome
        bool bRegistered;
    } cases[] = {
        {"device id 0", 0, kUnlistedOn, "Invalid device identifier", false},
        {"device id -1", -1, kUnlistedOn, "Invalid device identifier", false},
        {"unlisted, allowed", 21, kUnlistedOn, "Found Capture Device", true},
        {"unlisted, not allowed", 22, kUnlistedOff, "Device Rejection (internal permissions)", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(LoadTables(m_relay, c.tables));
        const int iBefore = m_relay.Logger().CountStartingWith(c.szLogged);
        auto device = Connect(c.iDeviceID);
        ASSERT_TRUE(device->LogIn());
        ASSERT_TRUE(WaitLog(m_relay, c.szLogged, iBefore + 1));
        EXPECT_EQ(m_relay->GetCaptureDeviceChannelsMap()->HasDevice(c.iDeviceID), c.bRegistered);
        // A refusal leaves the link open.
        EXPECT_FALSE(device->Link().WaitPeerClosed(50));
    }
}

TEST_P(DeviceLogin, TheDevicesLimitCountsDevicesNotLinksAndADevicePastItIsToldAndLosesItsLink)
{
    ASSERT_TRUE(LoadTables(m_relay, kUnlistedOn));
    m_relay->SetDevicesLimit(1);
    auto first = Connect(31);
    ASSERT_TRUE(first->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 31, true));

    auto other = Connect(32);
    ASSERT_TRUE(other->LogIn());
    ASSERT_TRUE(WaitLog(m_relay, "Concurrent Devices Limit Reached"));
    EXPECT_FALSE(m_relay->GetCaptureDeviceChannelsMap()->HasDevice(32));
    SMaintenanceMessage error;
    ASSERT_TRUE(other->Link().WaitMaintenance(MaintenanceMessageError, 5000, &error));
    EXPECT_EQ(error.m_error, L"Device not allowed");
    // Far above the relay's linger: only a link never closed fails.
    EXPECT_TRUE(other->Link().WaitPeerClosed(20000));
    EXPECT_FALSE(first->Link().WaitPeerClosed(50));

    auto again = Connect(31);
    ASSERT_TRUE(again->LogIn());
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(m_relay, 31) == 2; }));
    // The link is added before the login is logged.
    ASSERT_TRUE(WaitFor([&] { return m_relay.Logger().Count("Prev-State=\"1\"") >= 1; }));
    EXPECT_EQ(m_relay.Logger().Count("Prev-State=\"1\""), 1);
    EXPECT_EQ(m_relay->GetCaptureDeviceChannelsMap()->GetCount(), 1);
    // The same link again changes nothing but the configuration.
    ASSERT_TRUE(again->LogIn());
    ASSERT_TRUE(WaitFor([&] { return m_relay.Logger().Count("Prev-State=\"1\"") == 2; }));
    EXPECT_EQ(ConnectionsOf(m_relay, 31), 2);
}

TEST_P(DeviceLogin, AStreamingApplicationWithoutPlacesIsToldItIsNotAllowed)
{
    ASSERT_TRUE(LoadTables(m_relay, kUnlistedOn));
    CStickyPtr<CMessagingConnectionContext> link;
    auto device = Connect(41, L"pw", &link);
    const int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount] = {15, 0, 0, 0, 0, 0};
    link->SetPeerFeatures(aiFeatures);
    ASSERT_TRUE(device->LogIn());
    SMaintenanceMessage error;
    ASSERT_TRUE(device->Link().WaitMaintenance(MaintenanceMessageError, 3000, &error));
    EXPECT_EQ(error.m_error, L"Device not allowed");
    EXPECT_FALSE(m_relay->GetCaptureDeviceChannelsMap()->HasDevice(41));
    EXPECT_EQ(m_relay->GetStreamingApplicationsCount(), 0);

    // With a place the device is counted, and gives the place back as it
    // leaves.
    m_relay->SetStreamingApplicationsLimit(1);
    ASSERT_TRUE(device->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 41, true));
    EXPECT_EQ(m_relay->GetStreamingApplicationsCount(), 1);
    device->Close();
    ASSERT_TRUE(WaitDevice(m_relay, 41, false));
    // Given back just after the device left the registry.
    EXPECT_TRUE(WaitFor([&] { return m_relay->GetStreamingApplicationsCount() == 0; }));
}

TEST_P(DeviceLogin, ADeviceLeavesWithItsLastLinkOrStaysSemiOnlineWhenPushRegistered)
{
    ASSERT_TRUE(LoadTables(m_relay, kUnlistedOn));
    // Only the configuration, then the link closes.
    auto lone = Connect(51);
    ASSERT_TRUE(lone->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 51, true));
    lone->Close();
    EXPECT_TRUE(WaitDevice(m_relay, 51, false));

    // With a second link the device stays.
    auto first = Connect(52);
    auto second = Connect(52);
    ASSERT_TRUE(first->LogIn());
    ASSERT_TRUE(second->LogIn());
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(m_relay, 52) == 2; }));
    first->Close();
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(m_relay, 52) == 1; }));
    EXPECT_TRUE(m_relay->GetCaptureDeviceChannelsMap()->HasDevice(52));

    // Push-registered: kept without links, its online time the last seen.
    int32_t iPrevious = 0;
    m_relay->GetFCMDevicesMap()->SetDevice(53, "app", "token53", "", L"", nullptr, iPrevious);
    auto pushed = Connect(53);
    ASSERT_TRUE(pushed->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 53, true));
    const int64_t llBefore = static_cast<int64_t>(std::time(nullptr));
    pushed->Close();
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(m_relay, 53) == 0; }));
    CStickyPtr<CCaptureDeviceChannel> channel;
    ASSERT_NE(m_relay->GetCaptureDeviceChannelsMap()->FindDevice(53, channel), nullptr);
    EXPECT_NEAR(static_cast<double>(channel->GetStatusExtension()->GetOnline()), static_cast<double>(llBefore), 3);
}

TEST_P(DeviceLogin, ADeviceWhoseLinkClosesWithoutAnEventLeavesAtTheNextPoll)
{
    ASSERT_TRUE(LoadTables(m_relay, kUnlistedOn));
    // Only the configuration, no node attributes: the link never reports
    // connected. Its socket then closes the way a read that finds the end
    // closes it, with no event: the once-a-second poll sees it.
    CStickyPtr<CMessagingConnectionContext> link;
    auto device = Connect(54, L"pw", &link);
    ASSERT_NE(link.Get(), nullptr);
    ASSERT_TRUE(device->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 54, true));
    ASSERT_FALSE(link->IsConnected());
    CStickyPtr<IInternetConnection> connection;
    ASSERT_NE(link->GetConnection(connection), nullptr);
    connection->Disconnect();
    EXPECT_TRUE(device->Link().WaitPeerClosed(10000));
    EXPECT_TRUE(WaitDevice(m_relay, 54, false, 10000));
    EXPECT_TRUE(WaitFor([&] { return !link->IsActive(); }, 10000));
}

TEST_P(DeviceLogin, CredentialsStayNeitherInTheRegistryNorInTheLogNorWithTheMonitors)
{
    ASSERT_TRUE(LoadTables(m_relay, kUnlistedOn));
    auto device = Connect(61, L"SecretPw1");
    device->Configuration().SMSCommandAuthCode = L"SecretSms2";
    device->Configuration().ConfigPassword = L"SecretCfg3";
    ASSERT_TRUE(device->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 61, true));
    CCaptureDeviceConfiguration stored;
    {
        CStickyPtr<CCaptureDeviceChannel> channel;
        ASSERT_NE(m_relay->GetCaptureDeviceChannelsMap()->FindDevice(61, channel), nullptr);
        stored = *channel->GetConfiguration();
    }
    EXPECT_TRUE(stored.Password.empty());
    EXPECT_TRUE(stored.SMSCommandAuthCode.empty());
    EXPECT_TRUE(stored.ConfigPassword.empty());
    // What the monitors are sent is built from the stored record.
    std::string text;
    BuildMessageText(stored, text);
    for (const char* szSecret : {"SecretPw1", "SecretSms2", "SecretCfg3"}) {
        EXPECT_EQ(text.find(szSecret), std::string::npos) << szSecret;
        EXPECT_EQ(m_relay.Logger().Count(szSecret), 0) << szSecret;
    }
}

// The local server's tables: only the listed device, with its password,
// and one device place.
const char* const kOwnerTables =
    "<cvn:AllowUnlistedDevices>false</cvn:AllowUnlistedDevices><cvn:DevicePasswordTable>"
    "<cvn:DevicePasswordEntry cvn:DeviceID=\"1\" cvn:Password=\"owner-pw\"/></cvn:DevicePasswordTable>";
// Far above the relay's linger, so only a link that is never closed fails.
constexpr int kCloseWaitMs = 20000;

TEST_P(DeviceLogin, StrangersAndWrongPasswordsAreToldNotAllowedLoseTheLinkAndLeaveThePlaceToTheOwner)
{
    ASSERT_TRUE(LoadTables(m_relay, kOwnerTables));
    m_relay->SetDevicesLimit(1);
    struct SCase {
        const char* szName;
        int iDeviceID;
        const wchar_t* wszPassword;
    } cases[] = {
        {"an id never seen, no password", 4242, L""},
        {"an id never seen, a password", 4243, L"owner-pw"},
        {"the owner's id, a wrong password", 1, L"guess"},
        {"the owner's id, no password", 1, L""},
    };
    // All at once, so that their lingers overlap.
    std::vector<std::unique_ptr<CDeviceEmulator>> strangers;
    for (const SCase& c : cases) {
        strangers.push_back(Connect(c.iDeviceID, c.wszPassword));
        ASSERT_TRUE(strangers.back()->LogIn());
    }
    for (size_t i = 0; i < strangers.size(); ++i) {
        SCOPED_TRACE(cases[i].szName);
        SMaintenanceMessage error;
        ASSERT_TRUE(strangers[i]->Link().WaitMaintenance(MaintenanceMessageError, 5000, &error));
        EXPECT_EQ(error.m_error, L"Device not allowed");
        // Keep-alives do not keep a refused link.
        CCaptureDeviceStatus status = relay_test::Status(cases[i].iDeviceID, L"stranger");
        strangers[i]->SendRecord(status);
    }
    EXPECT_EQ(m_relay->GetCaptureDeviceChannelsMap()->GetCount(), 0);

    // Strangers still on their links when the owner comes take no place.
    auto owner = Connect(1, L"owner-pw");
    ASSERT_TRUE(owner->LogIn());
    ASSERT_TRUE(WaitDevice(m_relay, 1, true));
    EXPECT_FALSE(owner->Link().WaitMaintenance(MaintenanceMessageError, 200));
    for (size_t i = 0; i < strangers.size(); ++i)
        EXPECT_TRUE(strangers[i]->Link().WaitPeerClosed(kCloseWaitMs)) << cases[i].szName;
    // The owner's link stays.
    EXPECT_FALSE(owner->Link().WaitPeerClosed(200));
    EXPECT_EQ(ConnectionsOf(m_relay, 1), 1);
    EXPECT_EQ(m_relay->GetCaptureDeviceChannelsMap()->GetCount(), 1);
}

// Devices' records reach the disk through the console's information
// exchange; a refused device must never get that far.
TEST(DeviceLoginRefusals, AThousandRefusedLoginsLeaveNoDeviceFolder)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    const std::wstring root = scratch.Path(L"Devices");
    ASSERT_EQ(mkdir(relay_test::Narrow(root).c_str(), 0700), 0);
    CStickyPtr<CCaptureDeviceInformationExchange> exchange(
        new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>());
    CRelay relay;
    ASSERT_TRUE(LoadTables(relay, kOwnerTables));
    relay->SetDevicesLimit(1);
    exchange->SetProtocolManagement(relay.Get());
    // Its hold on the relay core goes first, whatever way the test ends:
    // the core must not outlive its logger.
    struct SDetach {
        CCaptureDeviceInformationExchange* pExchange;
        ~SDetach() { pExchange->SetProtocolManagement(nullptr); }
    } detach{exchange.Get()};
    exchange->SetRootFolder(root);
    relay->AddMonitorHandler(exchange.Get());

    constexpr int kRefusals = 1000;
    for (int i = 0; i < kRefusals; ++i) {
        // Every second one claims the owner's id.
        const int iDeviceID = i % 2 == 0 ? 5000 + i : 1;
        CDeviceEmulator stranger(iDeviceID, i % 2 == 0 ? L"" : L"guess-" + std::to_wstring(i), EPeerFraming::Binary);
        ASSERT_TRUE(stranger.Connect(relay.TcpPort()));
        ASSERT_TRUE(stranger.LogIn());
        CCaptureDeviceStatus status = relay_test::Status(iDeviceID, L"stranger");
        stranger.SendRecord(status);
        ASSERT_TRUE(stranger.Link().WaitMaintenance(MaintenanceMessageError, 5000)) << "login " << i;
    }
    EXPECT_EQ(relay->GetCaptureDeviceChannelsMap()->GetCount(), 0);
    EXPECT_EQ(relay.Logger().CountStartingWith("Device Rejection (internal permissions)"), kRefusals);

    CDeviceEmulator owner(1, L"owner-pw", EPeerFraming::Binary);
    ASSERT_TRUE(owner.Connect(relay.TcpPort()));
    ASSERT_TRUE(owner.LogIn());
    CCaptureDeviceStatus status = relay_test::Status(1, L"owner");
    ASSERT_TRUE(owner.SendRecord(status));
    ASSERT_TRUE(WaitDevice(relay, 1, true));
    ASSERT_TRUE(relay_test::WaitFor([&] { return exchange->GetEntriesCount() == 1; }));
    // The status reaches the exchange on a thread of its own: what a save
    // writes is there once the owner's folder is.
    ASSERT_TRUE(relay_test::WaitFor([&] {
        exchange->SaveAll();
        return std::filesystem::exists(relay_test::Narrow(root) + "/1");
    }));
    std::set<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(relay_test::Narrow(root)))
        folders.insert(entry.path().filename().string());
    EXPECT_EQ(folders, std::set<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Framings, DeviceLogin, ::testing::Values(EPeerFraming::Xml, EPeerFraming::Binary),
                         [](const auto& info) { return info.param == EPeerFraming::Xml ? "Xml" : "Binary"; });

// The stored hash is md5sum's of the password.
TEST(Interop_md5sum, AWrongPasswordAgainstAToolMadeHashIsRefusedAsNotAllowed)
{
    if (!HasTool("md5sum"))
        GTEST_SKIP() << "md5sum is not installed";
    const SToolResult result = RunTool("md5sum", "right-pw");
    ASSERT_EQ(result.exitCode, 0);
    // The tables keep hashes in upper-case hex.
    std::string hash = result.output.substr(0, 32);
    for (char& c : hash)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CRelay relay;
    ASSERT_TRUE(LoadTables(relay, std::string(kUnlistedOff) +
                                      "<cvn:DevicePasswordTable><cvn:DevicePasswordEntry cvn:DeviceID=\"71\" "
                                      "cvn:PasswordHash=\"" + hash +
                                      "\"/></cvn:DevicePasswordTable>"));
    struct SCase {
        const char* szName;
        const wchar_t* wszPassword;
        bool bAccepted;
    } cases[] = {{"wrong password", L"wrong-pw", false}, {"right password", L"right-pw", true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CDeviceEmulator device(71, c.wszPassword);
        ASSERT_TRUE(device.Connect(relay.TcpPort()));
        const size_t before = device.Link().WaitQuiet(100, 1000);
        ASSERT_TRUE(device.LogIn());
        if (c.bAccepted) {
            EXPECT_TRUE(WaitDevice(relay, 71, true));
            continue;
        }
        ASSERT_TRUE(WaitLog(relay, "Device Rejection (internal permissions)"));
        SMaintenanceMessage error;
        ASSERT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageError, 5000, &error));
        EXPECT_EQ(error.m_error, L"Device not allowed");
        // Nothing but the refusal.
        EXPECT_EQ(device.Link().WaitQuiet(100, 1000), before + 1);
        EXPECT_FALSE(relay->GetCaptureDeviceChannelsMap()->HasDevice(71));
    }
}

}  // namespace

}  // namespace device_login_test
