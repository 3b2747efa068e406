// Devices served inside the program: the lookups ask them first, data and
// commands for them end in the handler, and their time rules set the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "net/packets/BinaryPacketFields.h"
#include "platform/SystemTime.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/devices/CaptureDeviceHandlersVector.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "relay/tests/TestDeviceHandler.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/CapturingXMLLogger.h"

namespace local_device_handlers_test {

namespace {

using CHandler = AutoDeleteThreadObjectImpl<CTestDeviceHandler>;

// A handler for the device, with the caller's reference.
CHandler* NewHandler(int32_t iDeviceID, const wchar_t* wszName)
{
    auto* pHandler = new CHandler();
    pHandler->AddRef();
    pHandler->configuration.DeviceID = iDeviceID;
    pHandler->status.DeviceID = iDeviceID;
    pHandler->status.Name = wszName;
    return pHandler;
}

CRunningRelay<>::SOptions NoThreads()
{
    CRunningRelay<>::SOptions options;
    options.bThreads = false;
    options.bServer = false;
    return options;
}

}  // namespace

TEST(LocalDeviceHandlers, TheLookupsAskTheLocalHandlersFirst)
{
    CRunningRelay<> relay(NoThreads());
    CStickyHolder<CHandler> handler(NewHandler(7, L"Local Seven"));
    EXPECT_FALSE(relay->IsLocalDevice(7));
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(handler.Get()));
    EXPECT_FALSE(relay->RegisterCaptureDeviceHandler(handler.Get()));
    EXPECT_TRUE(relay->IsLocalDevice(7));
    EXPECT_FALSE(relay->IsLocalDevice(8));
    CCaptureDeviceStatus status;
    ASSERT_TRUE(relay->GetDeviceStatus(7, status));
    EXPECT_EQ(status.Name, L"Local Seven");
    CCaptureDeviceConfiguration configuration;
    ASSERT_TRUE(relay->GetDeviceConfiguration(7, configuration));
    EXPECT_EQ(configuration.DeviceID, 7);

    ASSERT_TRUE(relay->UnregisterCaptureDeviceHandler(handler.Get()));
    EXPECT_FALSE(relay->UnregisterCaptureDeviceHandler(handler.Get()));
    EXPECT_FALSE(relay->IsLocalDevice(7));
    EXPECT_FALSE(relay->GetDeviceStatus(7, status));

    // A local device without a status has none to give.
    handler->bHasStatus = false;
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(handler.Get()));
    status.Name = L"untouched";
    EXPECT_FALSE(relay->GetDeviceStatus(7, status));
    EXPECT_EQ(status.Name, L"untouched");
    EXPECT_TRUE(relay->GetDeviceConfiguration(7, configuration));
    ASSERT_TRUE(relay->UnregisterCaptureDeviceHandler(handler.Get()));
}

TEST(LocalDeviceHandlers, DataAndCommandsForTheDeviceEndInItsHandler)
{
    CRunningRelay<> relay(NoThreads());
    CStickyHolder<CHandler> handler(NewHandler(7, L"Local Seven"));
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(handler.Get()));
    const int iAvailable = relay->GetAvailableBinaryPacketsCount();

    SMediaPacket record;
    record.dwDeviceID = 7;
    record.iMediaType = 7;
    record.dwPacketIndex = 42;
    const uint8_t abPayload[] = {1, 2, 3, 4};
    record.pPayload = abPayload;
    record.iPayloadLength = sizeof(abPayload);
    SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(9);
    ASSERT_NE(pPacket, nullptr);
    EXPECT_TRUE(relay->SendDataToDevice(record, pPacket));
    ASSERT_EQ(handler->media.size(), 1u);
    EXPECT_EQ(handler->media[0].dwPacketIndex, 42u);
    // Completed at once: the packet is back in the pool.
    EXPECT_EQ(relay->GetAvailableBinaryPacketsCount(), iAvailable);

    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetBitRate;
    command.m_iDeviceID = 7;
    EXPECT_TRUE(relay->SendCommandToDevice(command, nullptr, true));
    ASSERT_EQ(handler->commands.size(), 1u);
    EXPECT_EQ(handler->commands[0].m_eType, CaptureDeviceCommandSetBitRate);
}

TEST(LocalDeviceHandlers, AMonitorThatLogsInIsToldOfTheLocalDevices)
{
    login_test::CRelay relay;
    ASSERT_TRUE(login_test::LoadTables(
        relay, login_test::OpenDevicesAndUserTables("alice", "alice-secret") +
                   "<cvn:DefaultUserAccessPermissionsTable><cvn:AccessPermissionEntry cvn:UserName=\"alice\" "
                   "cvn:DeviceAccessLevel=\"Administrative\"/></cvn:DefaultUserAccessPermissionsTable>"));
    CStickyHolder<CHandler> handler(NewHandler(7, L"Local Seven"));
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(handler.Get()));
    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"alice-secret"), 5000));
    SPeerMessage status;
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", 5000, &status));
    EXPECT_NE(status.text.find("Local Seven"), std::string::npos) << status.text;
}

namespace {

std::vector<SYSTEMTIME> g_setTimes;

bool RecordSetTime(const SYSTEMTIME* pTime)
{
    g_setTimes.push_back(*pTime);
    return true;
}

SDateTime Time(int iYear, int iSecond)
{
    SDateTime time;
    time.Clear();
    time.year = iYear;
    time.month = 6;
    time.day = 1;
    time.hour = 12;
    time.second = iSecond;
    return time;
}

}  // namespace

TEST(LocalDeviceHandlers, TheTimeSettingFollowsTheFirstHandlerWhoseRulesTakeTheSource)
{
    struct SCase {
        const char* szName;
        SDateTime clock;
        const wchar_t* wszZone;
        int iSource;
        bool bSet;
        const char* szLogged;  // null: nothing
        bool bOldTime;
    };
    const SDateTime given = Time(2024, 10);
    const SCase cases[] = {
        {"2 s off, sane", Time(2024, 12), L"UTC", 1, false, nullptr, false},
        {"3 s off, sane", Time(2024, 13), L"UTC", 1, true, "Found time difference", true},
        {"clock in 2012", Time(2012, 10), L"UTC", 1, true, "Setting insane time", false},
        {"empty zone name", Time(2012, 10), L"", 1, false, nullptr, false},
        {"source not taken", Time(2012, 10), L"UTC", 2, false, nullptr, false},
        {"unknown source", Time(2012, 10), L"UTC", 0, false, nullptr, false},
    };
    PlatformSetSystemTimeHookForTesting(&RecordSetTime);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        g_setTimes.clear();
        CRunningRelay<> relay(NoThreads());
        relay->SetGlobalTimeSwitch(true);
        CStickyHolder<CHandler> handler(NewHandler(7, L"Local Seven"));
        STimeRules& rules = handler->rules.GetTimeRules();
        rules.ZoneName = c.wszZone;
        rules.SynchronizationNTP = true;
        rules.SynchronizationLocation = false;
        ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(handler.Get()));
        const SDateTime clock = c.clock;
        relay->GetLocalDeviceHandlers()->SetClockReader([clock](SDateTime& now) { now = clock; });
        relay->HandleGlobalTime(given.ToSeconds(), c.iSource);
        EXPECT_EQ(g_setTimes.size(), c.bSet ? 1u : 0u);
        if (c.szLogged != nullptr) {
            EXPECT_EQ(relay.Logger().Count(c.szLogged), 1);
            EXPECT_EQ(relay.Logger().Count("Old-Time"), c.bOldTime ? 1 : 0);
            EXPECT_EQ(relay.Logger().Count("Difference"), c.bOldTime ? 1 : 0);
        } else {
            EXPECT_EQ(relay.Logger().Count("time difference") + relay.Logger().Count("insane time"), 0);
        }
    }
    PlatformSetSystemTimeHookForTesting(nullptr);
}

TEST(LocalDeviceHandlers, WithoutAHandlerOrTheSwitchTheClockStays)
{
    PlatformSetSystemTimeHookForTesting(&RecordSetTime);
    g_setTimes.clear();
    CRunningRelay<> relay(NoThreads());
    relay->SetGlobalTimeSwitch(true);
    relay->HandleGlobalTime(Time(2030, 0).ToSeconds(), 1);
    CStickyHolder<CHandler> handler(NewHandler(7, L"Local Seven"));
    handler->rules.GetTimeRules().ZoneName = L"UTC";
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(handler.Get()));
    relay->SetGlobalTimeSwitch(false);
    relay->HandleGlobalTime(Time(2030, 0).ToSeconds(), 1);
    EXPECT_TRUE(g_setTimes.empty());
    PlatformSetSystemTimeHookForTesting(nullptr);
}

TEST(LocalDeviceHandlersStress, HandlersJoinAndLeaveWhileLookupsRun)
{
    CRunningRelay<> relay(NoThreads());
    CStickyHolder<CHandler> steady(NewHandler(5, L"Steady"));
    ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(steady.Get()));
    std::atomic<bool> bStop{false};
    std::atomic<int> iMissed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!bStop.load()) {
                CCaptureDeviceStatus status;
                if (!relay->IsLocalDevice(5) || !relay->GetDeviceStatus(5, status) || status.Name != L"Steady")
                    ++iMissed;
                relay->IsLocalDevice(6);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        CStickyHolder<CHandler> passing(NewHandler(6, L"Passing"));
        ASSERT_TRUE(relay->RegisterCaptureDeviceHandler(passing.Get()));
        ASSERT_TRUE(relay->UnregisterCaptureDeviceHandler(passing.Get()));
    }
    bStop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(iMissed.load(), 0);
    EXPECT_FALSE(relay->IsLocalDevice(6));
    EXPECT_EQ(relay->GetLocalDeviceHandlers()->GetCount(), 1);
}

}  // namespace local_device_handlers_test
