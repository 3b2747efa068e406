// A console-side relay connected out to a server relay: what a device of
// the server sends reaches the console's monitor handler, and the
// console's command reaches the device along the chain.
#include <gtest/gtest.h>

#include <string>

#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"
#include "relay/tests/RecordingMonitorHandler.h"
#include "testing/DeviceEmulator.h"

using namespace relay_test;

namespace {

constexpr int kWaitMs = 15000;
constexpr int kDevice = 31;

}  // namespace

// A console's TCP link completes its side of the handshake (and so logs in
// as a monitor) only once its connection token comes back from the server,
// which answers on the link itself.
TEST(TwoRelaysTest, AServersDeviceReachesTheConsolesHandlerAndItsCommandReachesTheDevice)
{
    CConsoleAndServer net;
    CStickyPtr<CRecordingMonitorHandler> handler = NewRecordingHandler();
    net.Console()->AddMonitorHandler(handler.Get());
    net.SetAddresses({kWired}, false);
    CAccessPermissionTables* pTables = net.Server()->GetAccessPermissionTables();
    pTables->GrowUserDeviceAccessTable();
    pTables->SetUserDeviceAccessEntry(0, L"operator", kDevice, AccessLevelAdministrative);
    CMonitorIdentification operatorLogin;
    operatorLogin.m_userName = L"operator";
    ASSERT_NE(net.Connect(nullptr, 1, &operatorLogin), nullptr);
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses().size() == 1; }, kWaitMs));

    CDeviceEmulator device(kDevice, L"pw");
    ASSERT_TRUE(device.Connect(net.Server().TcpPort()));
    ASSERT_TRUE(device.CompleteHandshake(CMonitorIdentification(), kWaitMs));
    ASSERT_TRUE(device.LogIn());
    CCaptureDeviceStatus status;
    status.DeviceID = kDevice;
    ASSERT_TRUE(device.SendRecord(status));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const CCaptureDeviceStatus& each : handler->Statuses()) {
                if (each.DeviceID == kDevice)
                    return true;
            }
            return false;
        },
        kWaitMs));

    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPortValue;
    command.m_iDeviceID = kDevice;
    command.m_iIndex = 2;
    EXPECT_TRUE(net.Console()->SendDeviceCommand(command));
    EXPECT_TRUE(device.Link().WaitMessage(
        [](const SPeerMessage& message) { return message.text.find("\"Set Port Value\"") != std::string::npos; },
        kWaitMs));
}
