// A web page's WebSocket as a monitor of the relay core on loopback: once
// its cookie login is accepted it is sent the devices it may see, and a
// device's binary packets reach it as binary frames.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "messaging/tests/WebSocketTestSupport.h"
#include "messaging/web/UserSessionCookiesMap.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"

namespace web_socket_monitor_test {

namespace {

// The emulator, its status record and the locations must all carry this number, or the waits for
// the device run out.
constexpr int32_t kDevice = 7;
constexpr int kWaitMs = 10000;

// No table lists device 7, so it gets in as an unlisted one; admin's access entry covers the
// devices the monitors are to see.
constexpr char kTables[] =
    "<cvn:AllowUnlistedDevices>true</cvn:AllowUnlistedDevices>"
    "<cvn:UserPasswordTable><cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:Password=\"root\"/>"
    "</cvn:UserPasswordTable><cvn:DefaultUserAccessPermissionsTable>"
    "<cvn:AccessPermissionEntry cvn:UserName=\"admin\" cvn:DeviceAccessLevel=\"Administrative\"/>"
    "</cvn:DefaultUserAccessPermissionsTable>";

// Lets WaitPacket pass over whatever else the monitor is sent. A location comes under more than
// one type, so one number would not do.
bool IsLocation(const SPeerPacket& packet)
{
    return packet.Type() == 19 || packet.Type() == 29 || packet.Type() == 35;
}

// The next binary frame, skipping text frames; false when none came in
// the time.
bool NextBinaryFrame(CRawWebSocketClient& client, SServerFrame& frame)
{
    // The deadline is checked only between frames, and each read gets the full wait again. A read
    // begun just before 10000 ms may thus stretch the call to nearly 20000 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until && client.ReadFrame(frame, kWaitMs))
        if (frame.iOpcode == 2)
            return true;
    return false;
}

class WebSocketMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tables come first, as the logins that follow are judged by them.
        ASSERT_TRUE(login_test::LoadTables(m_relay, kTables));
        ASSERT_TRUE(m_device.Connect(m_relay.TcpPort()));
        ASSERT_TRUE(m_device.CompleteHandshake(CMonitorEmulator::Identification(L"admin", L"root"), kWaitMs));
        ASSERT_TRUE(m_device.LogIn());
        CCaptureDeviceStatus status;
        status.DeviceID = kDevice;
        status.Name = L"Van";
        ASSERT_TRUE(m_device.SendRecord(status));
        // Sending the status does not mean the relay has handled it; without this wait a test
        // could log its monitors in before the device is there.
        ASSERT_TRUE(login_test::WaitDevice(m_relay, kDevice, true, kWaitMs));
    }
    // Runs after the test body's own clients are gone but before the fixture's members are
    // destroyed, so the relay is still there to release its monitors.
    void TearDown() override { m_relay->GetMonitorChannelsMap()->ReleaseAllMonitors(); }

    // Upgrades the client and logs it in with a session cookie of admin;
    // true once the device's configuration came.
    bool LogIn(CRawWebSocketClient& client)
    {
        std::string cookie;
        // The order matters: the upgrade itself carries no cookie, and the login follows as a text
        // frame on the upgraded link.
        if (!m_relay->GetUserSessionCookies()->CreateCookie(cookie, L"admin") ||
            !client.Upgrade(UpgradeRequest("/websocket", "")) ||
            !client.Send(WebSocketFrame(1, CookieLogin(cookie))))
            return false;
        SServerFrame frame;
        // Frames ahead of the configuration are read and dropped. There is no overall deadline:
        // the loop gives up only when a read fails.
        while (client.ReadFrame(frame, kWaitMs))
            if (frame.iOpcode == 1 && frame.payload.find("<cvn:CaptureDeviceConfig") != std::string::npos)
                return true;
        return false;
    }

    // Declared before the device, so it is destroyed after it and outlives the device's link.
    login_test::CRelay m_relay;
    CDeviceEmulator m_device{kDevice, L"pw", EPeerFraming::Binary};
};

}  // namespace

TEST_F(WebSocketMonitor, TheDevicesLocationsComeAsBinaryFramesOfThePacketABinaryMonitorGets)
{
    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(m_relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"admin", L"root"), kWaitMs));
    // Both receivers must have the device's configuration before the first location is sent, or
    // that packet could pass them by.
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));
    CRawWebSocketClient client(m_relay.TcpPort());
    ASSERT_TRUE(LogIn(client));

    // With and without the location's time: two packet types.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SLocationRecord location;
        location.dwDeviceID = kDevice;
        // Each round has its own latitude, 48.10, 48.11 and 48.12, so a packet left over from an
        // earlier round fails the comparison below.
        location.dLatitude = 48.1 + i / 100.0;
        location.dLongitude = 11.5;
        // Round 0 leaves flag and time unset; rounds 1 and 2 send the times 1001 and 1002.
        if (i > 0) {
            location.dwFlags = LOCATION_FLAG_TIME;
            location.qwLocationTime = 1000u + static_cast<uint64_t>(i);
        }
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetLocationPacket(location));
        ASSERT_TRUE(m_device.SendPacket(packet));

        SPeerPacket expected;
        // The monitor's copy of the same packet is the yardstick for the web client's frame.
        ASSERT_TRUE(monitor.Link().WaitPacket(IsLocation, kWaitMs, &expected));
        SServerFrame frame;
        ASSERT_TRUE(NextBinaryFrame(client, frame));
        EXPECT_TRUE(frame.bFinal);
        EXPECT_EQ(frame.payload, std::string(expected.bytes.begin(), expected.bytes.end()));
        SBinaryPacketFields received;
        // Equal bytes show only that both receivers got the same; decoding them checks that it is
        // the location sent.
        ASSERT_EQ(received.ParsePacket(reinterpret_cast<const uint8_t*>(frame.payload.data()),
                                       static_cast<int>(frame.payload.size())),
                  BPR_OK);
        SLocationRecord got;
        ASSERT_TRUE(received.GetLocation(got));
        EXPECT_EQ(got.dwDeviceID, static_cast<uint32_t>(kDevice));
        EXPECT_NEAR(got.dLatitude, location.dLatitude, 1e-6);  // fixed point on the wire
        // In round 0 this compares with the record's untouched default, so a packet without a time
        // must not yield one.
        EXPECT_EQ(got.qwLocationTime, location.qwLocationTime);
    }
}

}  // namespace web_socket_monitor_test
