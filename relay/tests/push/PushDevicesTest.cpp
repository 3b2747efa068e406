// Phones registering with POST "/fcm" (curl) and reached through push
// links over prosody on loopback standing in for the push service. Port
// 5235 is fixed, so every test has its own address 127.0.53.N.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/JSONObject.h"
#include "core/text/Base64.h"
#include "messaging/push/FCMConnections.h"
#include "messaging/push/FCMDevice.h"
#include "messaging/push/FCMDevicesMap.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/GeoFencesList.h"
#include "records/device/HasLastDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MessageText.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/ProsodyStandIn.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace push_devices_test {

namespace {

using prosody_stand_in::CProsody;
using prosody_stand_in::SCertificates;

using relay_test::kWaitMs;
constexpr int32_t kPhone = 7;

// Device 7 with its password; alice may command every device.
constexpr char kTables[] =
    "<cvn:DevicePasswordTable>"
    "<cvn:DevicePasswordEntry cvn:DeviceID=\"7\" cvn:Password=\"phone-pw\"/>"
    "<cvn:DevicePasswordEntry cvn:DeviceID=\"8\" cvn:Password=\"phone-pw\"/>"
    "</cvn:DevicePasswordTable>"
    "<cvn:UserPasswordTable>"
    "<cvn:UserPasswordEntry cvn:UserName=\"alice\" cvn:Password=\"secret\"/>"
    "</cvn:UserPasswordTable>"
    "<cvn:DefaultUserAccessPermissionsTable>"
    "<cvn:AccessPermissionEntry cvn:UserName=\"alice\" cvn:DeviceAccessLevel=\"Administrative\"/>"
    "</cvn:DefaultUserAccessPermissionsTable>";

std::string Form(const std::string& action, const std::string& token, const std::string& extra = "")
{
    return "action=" + action + "&appname=app&token=" + token + extra;
}

const std::string kSetPhone = "&device_id=7&password=phone-pw";

struct SReply {
    int iStatus = 0;
    std::string output;
};

// prosody on 127.0.53.N as the push service of application "app" (sender
// 1234, key "secret-key"), and a relay core whose push settings point at it.
class CPushBench {
public:
    explicit CPushBench(int n) : address("127.0.53." + std::to_string(n))
    {
        certificates = prosody_stand_in::MakeCertificates(folder.Native(), "IP:" + address);
        bStarted = certificates.bMade && prosody.Start(folder.Native(), address, certificates,
                                                       CORVANE_SOURCE_DIR "/messaging/tests/prosody");
        devicesFile = folder.Native() + "/PushDevices.xml";
        Configure(relay);
    }

    // The tables and the push settings pointing at the stand-in; the
    // devices file restored. The number of devices put back.
    int Configure(login_test::CRelay& target)
    {
        EXPECT_TRUE(login_test::LoadTables(target, kTables));
        SFCMServiceSettings settings;
        settings.endpointHost = address;
        settings.senderDomain = "fcm.test";
        settings.trustAnchorFolder = certificates.anchors;
        target->ApplyFcmSettings(settings, {SFCMApplication{1234, "app", "secret-key"}});
        return target->RestoreFcmDevices(std::wstring(devicesFile.begin(), devicesFile.end()), &target.Provider());
    }

    // POST "/fcm" with the form body; the Host header as given.
    SReply Post(const std::string& body, const std::string& host = "relay.test")
    {
        const SToolResult result =
            RunTool("timeout 20 curl -s --max-time 10 -o /dev/null -w '%{http_code}' -H 'Host: " + host +
                        "' --data '" + body + "' http://127.0.0.1:" + std::to_string(relay.TcpPort()) + "/fcm",
                    "");
        SReply reply;
        reply.output = result.output;
        reply.iStatus = std::atoi(result.output.c_str());
        return reply;
    }
    bool HasLink(const char* szToken)
    {
        CStickyPtr<CMessagingConnectionContext> link;
        return relay->GetConnectionsSet()->GetFcmConnectionContext("app", szToken, link) != nullptr;
    }
    // A message the phone sends up: the bytes in base64 as "data".
    void SendUp(const std::string& token, const std::string& bytes, const std::string& id)
    {
        std::string text(bytes.size() * 2 + 4, '\0');
        text.resize(Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data(),
                                 text.size()));
        SendUpRaw(token, text, id);
    }
    void SendUpRaw(const std::string& token, const std::string& data, const std::string& id)
    {
        prosody.Inject("{\"from\":\"" + token + "\",\"category\":\"com.example.phone\",\"message_id\":\"" + id +
                       "\",\"data\":{\"data\":\"" + data + "\"}}");
    }
    // The downstream JSON texts to the token.
    std::vector<CJSONObject> DownstreamTo(const std::string& token)
    {
        std::vector<CJSONObject> found;
        for (const std::string& line : prosody.Downstream()) {
            CJSONObject object;
            std::string to;
            if (object.FromUTF8Text(line.data(), line.size()) && object.GetMemberUTF8(L"to", to) && to == token)
                found.push_back(object);
        }
        return found;
    }
    // set-device and connect for the token; true once the link's first
    // message went down as a data message.
    bool OpenPushLink(const std::string& token)
    {
        relay->SetStreamingApplicationsLimit(-1);
        return Post(Form("set-device", token, kSetPhone)).iStatus == 200 &&
               Post(Form("connect", token)).iStatus == 200 &&
               relay_test::WaitFor([&] { return !DownstreamTo(token).empty(); }, kWaitMs);
    }
    // The removal record of the device with the reason.
    bool WaitRemoval(int32_t iDeviceID, const std::string& reason)
    {
        const std::string id = "Device-ID=\"" + std::to_string(iDeviceID) + "\"";
        return relay_test::WaitFor([&] {
            for (const std::string& line : relay.Logger().Lines())
                if (line.find("FCM Device Removed") != std::string::npos && line.find(id) != std::string::npos &&
                    line.find(reason) != std::string::npos)
                    return true;
            return false;
        });
    }
    std::string Diagnosis()
    {
        std::string all = prosody_stand_in::ReadText(prosody.logPath) + "\n--- relay log\n";
        for (const std::string& line : relay.Logger().Lines())
            all += line + "\n";
        return all;
    }

    std::string address;
    CScratchFolder folder;
    SCertificates certificates;
    CProsody prosody;
    bool bStarted = false;
    login_test::CRelay relay;
    std::string devicesFile;
};

#define REQUIRE_PUSH_TOOLS()       \
    do {                           \
        REQUIRE_TOOL("prosody");   \
        REQUIRE_TOOL("openssl");   \
        REQUIRE_TOOL("curl");      \
    } while (0)

// The keeper of the device folders: the last records of device 7.
class CLastRecords : public IHasLastDeviceStatus {
public:
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override
    {
        configuration.DeviceID = iDeviceID;
        return iDeviceID == kPhone;
    }
    bool GetLastDeviceGeoFences(int32_t, CGeoFencesList&) override { return false; }
    bool GetLastDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceSelfImage(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override { return false; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        status = relay_test::Status(iDeviceID, L"Saved phone");
        return iDeviceID == kPhone;
    }
    bool GetLastDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
};

std::string MessageOf(IXMLAble& record)
{
    std::string text;
    BuildMessageText(record, text);
    return text;
}

} // namespace

TEST(Interop_curl_fcm, RefusalsAnswer400WithTheirWarningAndDisconnectAlways200)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(1);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    struct SCase {
        std::string body;
        int iStatus;
        const char* szLog;
    };
    const SCase cases[] = {
        {"action=connect&appname=app", 400, "Invalid FCM request"},
        {"action=connect&token=t1", 400, "Invalid FCM request"},
        // Only set-device, which checks the device's password, opens a pair.
        {Form("connect", "unregistered"), 400, "Invalid FCM request"},
        {Form("disconnect", "unregistered"), 200, "Disconnecting from a device as an FCM client"},
        {Form("dance", "t1"), 400, "Invalid FCM action request"},
        {Form("set-device", "t1", "&password=phone-pw"), 400, "Invalid FCM set device request"},
        {Form("set-device", "t1", "&device_id=7&password=wrong"), 400, "FCM Device Rejection (internal permissions)"},
        {"action=set-device&appname=other&token=t1" + kSetPhone, 400, "Missing server parameters for FCM application"},
    };
    for (const SCase& c : cases) {
        const int iBefore = bench.relay.Logger().CountStartingWith(std::string(c.szLog));
        EXPECT_EQ(bench.Post(c.body).iStatus, c.iStatus) << c.body;
        EXPECT_TRUE(relay_test::WaitFor(
            [&] { return bench.relay.Logger().CountStartingWith(std::string(c.szLog)) > iBefore; }))
            << c.body;
    }
    EXPECT_EQ(bench.relay->GetFCMDevicesMap()->GetCount(), 0);
    EXPECT_FALSE(bench.HasLink("unregistered"));
}

TEST(Interop_curl_fcm, SetDeviceStoresTheHostWithoutItsPortThenConnectAndDisconnectTheLink)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(2);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    bench.relay->SetStreamingApplicationsLimit(-1);
    EXPECT_EQ(bench.Post(Form("set-device", "t1", kSetPhone), "relay.example:8080").iStatus, 200);
    const std::string stored = prosody_stand_in::ReadText(bench.devicesFile);
    EXPECT_NE(stored.find("ServerAddress=\"relay.example\""), std::string::npos) << stored;
    EXPECT_EQ(stored.find("8080"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("phone-pw"), std::string::npos) << "the password is kept protected";

    EXPECT_EQ(bench.Post(Form("connect", "t1")).iStatus, 200);
    EXPECT_TRUE(bench.HasLink("t1"));
    EXPECT_EQ(bench.Post(Form("disconnect", "t1")).iStatus, 200);
    EXPECT_TRUE(relay_test::WaitFor([&] { return !bench.HasLink("t1"); }));
    EXPECT_TRUE(bench.relay->GetFCMDevicesMap()->HasDevice(kPhone));
}

TEST(Interop_curl_fcm, WithTheStreamingAppsLimitZeroSetDeviceAnswers400AndTheRegistrationStays)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(3);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    bench.relay->SetStreamingApplicationsLimit(0);
    EXPECT_EQ(bench.Post(Form("set-device", "t1", kSetPhone)).iStatus, 400);
    EXPECT_TRUE(bench.relay->GetFCMDevicesMap()->HasDevice(kPhone));
}

TEST(Interop_curl_fcm, ASecondSetDeviceWithAnotherIdRemovesTheFirst)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(4);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    bench.relay->SetStreamingApplicationsLimit(-1);
    ASSERT_EQ(bench.Post(Form("set-device", "t1", kSetPhone)).iStatus, 200);
    EXPECT_EQ(bench.Post(Form("set-device", "t1", "&device_id=8&password=phone-pw")).iStatus, 200);
    EXPECT_FALSE(bench.relay->GetFCMDevicesMap()->HasDevice(kPhone));
    EXPECT_TRUE(bench.relay->GetFCMDevicesMap()->HasDevice(8));
    EXPECT_TRUE(bench.WaitRemoval(kPhone, "new connection with different parameters")) << bench.Diagnosis();
}

TEST(Interop_prosody_push, APhoneLogsInOverItsLinkItsStatusReachesTheMonitorAndCommandsWaitAsNotifications)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(5);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(bench.relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"secret"), kWaitMs));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));

    ASSERT_TRUE(bench.OpenPushLink("phone-1")) << bench.Diagnosis();
    CDeviceEmulator phone(kPhone, L"phone-pw");
    const std::string login = MessageOf(phone.Configuration());
    bench.SendUp("phone-1", login, "up-1");
    ASSERT_TRUE(login_test::WaitDevice(bench.relay, kPhone, true, kWaitMs)) << bench.Diagnosis();
    CCaptureDeviceStatus status = relay_test::Status(kPhone, L"Phone on push");
    bench.SendUp("phone-1", MessageOf(status), "up-2");
    SPeerMessage received;
    ASSERT_TRUE(monitor.Link().WaitMessage(
        [](const SPeerMessage& m) { return m.text.find("Phone on push") != std::string::npos; }, kWaitMs,
        &received))
        << bench.Diagnosis();

    // Offline: the phone's link is gone, its channel stays.
    ASSERT_EQ(bench.Post(Form("disconnect", "phone-1")).iStatus, 200);
    ASSERT_TRUE(relay_test::WaitFor([&] { return login_test::ConnectionsOf(bench.relay, kPhone) == 0; }));
    const size_t nBefore = bench.DownstreamTo("phone-1").size();
    ASSERT_TRUE(monitor.SendCommand(CaptureDeviceCommandTextMessage, kPhone, 0, 0, iMonitorID));
    ASSERT_TRUE(relay_test::WaitFor([&] { return bench.DownstreamTo("phone-1").size() > nBefore; }, kWaitMs))
        << bench.Diagnosis();
    EXPECT_TRUE(bench.DownstreamTo("phone-1").back().GetMember(L"notification").GetValue() != nullptr)
        << bench.Diagnosis();
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(bench.relay->GetFCMDevicesMap()->FindDevice(kPhone, device), nullptr);
    SFCMDeviceStatus deviceStatus;
    device->GetStatus(deviceStatus);
    EXPECT_EQ(deviceStatus.iQueuedCommands, 1);

    // Upstream texts carry logins: none is ever logged.
    bench.SendUpRaw("phone-1", "*not-base64-login-text*", "up-3");
    ASSERT_TRUE(login_test::WaitLog(bench.relay, "FCM XMPP data decode error", 1, kWaitMs)) << bench.Diagnosis();
    for (const std::string& line : bench.relay.Logger().Lines()) {
        EXPECT_EQ(line.find("not-base64-login-text"), std::string::npos) << line;
        EXPECT_EQ(line.find("phone-pw"), std::string::npos) << line;
    }
}

TEST(Interop_prosody_push, ALoginOverThePushLinkWithAWrongPasswordIsRefused)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(6);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.OpenPushLink("phone-2")) << bench.Diagnosis();
    CDeviceEmulator phone(kPhone, L"wrong");
    bench.SendUp("phone-2", MessageOf(phone.Configuration()), "up-1");
    ASSERT_TRUE(login_test::WaitLog(bench.relay, "Device Rejection (internal permissions)", 1, kWaitMs))
        << bench.Diagnosis();
    EXPECT_FALSE(bench.relay->GetCaptureDeviceChannelsMap()->HasDevice(kPhone));
}

TEST(Interop_prosody_push, AnUnreachableReportRemovesTheLinkThenTheDevice)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(7);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    // The stand-in refuses every message to this token: the link's first
    // one removes the link.
    ASSERT_TRUE(bench.OpenPushLink("nack-me")) << bench.Diagnosis();
    ASSERT_TRUE(relay_test::WaitFor([&] { return !bench.HasLink("nack-me"); }, kWaitMs)) << bench.Diagnosis();
    EXPECT_TRUE(bench.relay->GetFCMDevicesMap()->HasDevice(kPhone));
    // The first ping, 2 s after set-device, is refused too.
    ASSERT_TRUE(relay_test::WaitFor([&] { return !bench.relay->GetFCMDevicesMap()->HasDevice(kPhone); }, kWaitMs))
        << bench.Diagnosis();
    EXPECT_TRUE(bench.WaitRemoval(kPhone, "device unreachable error from FCM")) << bench.Diagnosis();
}

TEST(Interop_prosody_push, SavedDevicesComeBackAtStartWithinTheStreamingAppsLimit)
{
    REQUIRE_PUSH_TOOLS();
    CPushBench bench(8);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    bench.relay->SetStreamingApplicationsLimit(-1);
    ASSERT_EQ(bench.Post(Form("set-device", "saved-1", kSetPhone)).iStatus, 200);
    bench.relay.Stop();
    struct SCase {
        int32_t iLimit;
        int iRestored;
    };
    for (const SCase c : {SCase{-1, 1}, SCase{0, 0}}) {
        login_test::CRelay restarted;
        CLastRecords keeper;
        restarted->SetSelfImageKeeper(&keeper);
        restarted->SetStreamingApplicationsLimit(c.iLimit);
        EXPECT_EQ(bench.Configure(restarted), c.iRestored) << c.iLimit;
        EXPECT_TRUE(restarted->GetFCMDevicesMap()->HasDevice(kPhone)) << c.iLimit;
        EXPECT_EQ(restarted->GetCaptureDeviceChannelsMap()->HasDevice(kPhone), c.iRestored == 1) << c.iLimit;
        EXPECT_EQ(restarted->GetStreamingApplicationsCount(), c.iRestored) << c.iLimit;
        restarted.Stop();
    }
}

}  // namespace push_devices_test
// Not for the files compiled after this one in the same batch.
#undef REQUIRE_PUSH_TOOLS
