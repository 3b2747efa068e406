// Monitor messages through the relay core: the chain decides who gets them,
// the filter applies device news, and news about a device is taken only
// from that device's own links.
#include <algorithm>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceRules.h"
#include "core/xml/XMLDocument.h"
#include "records/device/GeoFencesList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/tests/RoutingTestSupport.h"

namespace relay_monitor_messages_test {

namespace {

constexpr int32_t kDevice = 7;

SMonitorMessage Message(EMonitorMessageType eType, const wchar_t* wszChain, int32_t iDeviceID = kDevice)
{
    SMonitorMessage message;
    message.m_eType = eType;
    message.m_monitorsChain = wszChain;
    message.m_iDeviceID = iDeviceID;
    message.m_text = L"hello";
    return message;
}

std::string ChainAttribute(const std::wstring& chain)
{
    return "<cvn:MonitorsChain>" + std::string(chain.begin(), chain.end()) + "</cvn:MonitorsChain>";
}

class RelayMonitorMessages : public CRoutingFixture {
protected:
    RelayMonitorMessages()
    {
        deviceLink = AddLink();
        device = AddDevice(kDevice, deviceLink);
    }
    SLink deviceLink;
    CStickyPtr<CCaptureDeviceChannel> device;
};

TEST_F(RelayMonitorMessages, TheChainChoosesHandlersAndMonitors)
{
    for (int i = 0; i < 5; ++i)
        AddMonitor();
    for (int32_t id = 1; id <= 5; ++id)
        Introduce(id, kDevice);
    struct SCase {
        const wchar_t* wszChain;
        int iResult;
        std::vector<int> handlers;      // local handlers 2 and 3 that got it
        std::vector<int32_t> monitors;  // remote monitors that got it
        const wchar_t* wszForwardedChain;
        const char* szLogged;
    } cases[] = {
        {L"", 5, {2, 3}, {1, 2, 3, 4, 5}, L"", nullptr},
        {L"3", 1, {3}, {}, nullptr, nullptr},
        {L"99", 0, {2, 3}, {}, nullptr, nullptr},
        {L"5,2", 1, {}, {5}, L"2", nullptr},
        {L"8,2", 0, {}, {}, nullptr, "Failed to find monitor channel for monitor message"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.wszChain, c.wszChain + std::wcslen(c.wszChain)));
        const int iResult =
            relay->DistributeMonitorMessageFrom(Message(MonitorMessageMonitorTextMessage, c.wszChain), 4, false);
        EXPECT_EQ(iResult, c.iResult);
        for (int h = 2; h <= 3; ++h) {
            const bool bExpected = std::find(c.handlers.begin(), c.handlers.end(), h) != c.handlers.end();
            EXPECT_EQ(Handler(h).TakeMessages().size(), bExpected ? 1u : 0u) << "handler " << h;
        }
        for (int32_t id = 1; id <= 5; ++id) {
            const std::string output = Monitor(id).pConnection->TakeOutput();
            const bool bExpected = std::find(c.monitors.begin(), c.monitors.end(), id) != c.monitors.end();
            EXPECT_EQ(!output.empty(), bExpected) << "monitor " << id;
            if (bExpected && *c.wszForwardedChain != 0) {
                EXPECT_NE(output.find(ChainAttribute(c.wszForwardedChain)), std::string::npos) << output;
            } else if (bExpected) {
                EXPECT_EQ(output.find("<cvn:MonitorsChain>5"), std::string::npos) << output;
            }
        }
        if (c.szLogged != nullptr) {
            EXPECT_TRUE(Logged(c.szLogged));
        }
    }
}

TEST_F(RelayMonitorMessages, AStreamHeaderBuiltHereIsDroppedAndOneFromAPeerRouted)
{
    SMonitorMessage header = Message(MonitorMessageSetMP4StreamHeader, L"2");
    EXPECT_EQ(relay->DistributeMonitorMessageFrom(header, 4, false), 0);
    EXPECT_TRUE(Handler(2).TakeMessages().empty());
    Feed(deviceLink, Text(header));
    EXPECT_EQ(Handler(2).TakeMessages().size(), 1u);
}

TEST_F(RelayMonitorMessages, AReadingAboveTheMaximumRaisesOneEventAndIsStillDistributed)
{
    CCaptureDeviceRules rules;
    STemperatureLimitsEntry limits;
    limits.Flags = TEMPERATURE_LIMIT_MAXIMUM;
    limits.Name = L"engine";
    limits.MaximumTemperature = 30;
    rules.TemperatureLimits.push_back(limits);
    relay->GetCaptureDeviceChannelsMap()->ChangeRecords(device.Get(), [&] { *device->GetRules() = rules; });

    SMonitorMessage reading = Message(MonitorMessageDynamicTemperatureReading, L"");
    reading.m_name = L"engine";
    reading.m_iValue = 35;
    Feed(deviceLink, Text(reading));
    const std::vector<SCaptureDeviceEvent> events = Handler(2).TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].m_eType, CaptureDeviceEventTemperatureTooHigh);
    EXPECT_EQ(events[0].m_llValue, 35);
    EXPECT_EQ(events[0].m_name, L"engine");
    EXPECT_EQ(Handler(2).TakeMessages().size(), 1u);

    // A reading of a device nobody knows goes nowhere.
    EXPECT_EQ(relay->DistributeMonitorMessageFrom(Message(MonitorMessageDynamicTemperatureReading, L"", 99), 4, false),
              0);
    EXPECT_TRUE(Handler(2).TakeMessages().empty());
    EXPECT_TRUE(Handler(2).TakeEvents().empty());
}

TEST_F(RelayMonitorMessages, ARejectedCommandForOneIdIsConsumedAndForTwoForwarded)
{
    for (int i = 0; i < 4; ++i)
        AddMonitor();
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandStartStreaming;
    command.m_iDeviceID = kDevice;
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:CaptureDeviceCommand", L"urn:corvane:cvn");
    ASSERT_TRUE(command.SyncXML(root, true));
    std::wstring commandXml;
    ASSERT_TRUE(document.ToText(commandXml));

    SMonitorMessage rejected = Message(MonitorMessageDeviceCommandRejected, L"4");
    rejected.m_valueText = commandXml;
    Feed(deviceLink, Text(rejected));
    EXPECT_TRUE(Monitor(4).pConnection->TakeOutput().empty());
    EXPECT_TRUE(Handler(2).TakeMessages().empty());
    EXPECT_TRUE(Logged("Command Rejection Received"));

    rejected.m_monitorsChain = L"4,1";
    Feed(deviceLink, Text(rejected));
    const std::string forwarded = Monitor(4).pConnection->TakeOutput();
    EXPECT_NE(forwarded.find("Device Command Rejected"), std::string::npos) << forwarded;
    EXPECT_NE(forwarded.find(ChainAttribute(L"1")), std::string::npos) << forwarded;
}

TEST_F(RelayMonitorMessages, DeviceNewsIsTakenOnlyFromTheDevicesOwnLinks)
{
    SLink monitorLink;
    const int32_t iMonitor = AddMonitor(&monitorLink);
    CGeoFencesList fences;
    SGeoFence fence;
    fence.Name = L"yard";
    fences.Add(fence);
    CXMLDocument fencesDocument;
    CXMLElement fencesRoot = fencesDocument.CreateRootElement(L"cvn:Fences", L"urn:corvane:cvn");
    ASSERT_TRUE(fences.SyncXML(fencesRoot, true));
    std::wstring fencesText;
    ASSERT_TRUE(fencesDocument.ToText(fencesText));
    std::string fencesBytes(fencesText.begin(), fencesText.end());

    SMonitorMessage geofences = Message(MonitorMessageDeviceGeoFences, L"");
    geofences.SetAttachedData(reinterpret_cast<uint8_t*>(fencesBytes.data()), static_cast<int32_t>(fencesBytes.size()));
    SMonitorMessage call = Message(MonitorMessageCallResponse, (std::to_wstring(iMonitor) + L",2").c_str());
    call.m_bEnable = true;
    SMonitorMessage rates = Message(MonitorMessageChannelRatesChange, L"2");

    struct SCase {
        const char* szName;
        SMonitorMessage* pMessage;
        std::function<bool()> applied;
    } cases[] = {
        {"geofences", &geofences, [&] { return device->GetGeoFences()->GetCount() == 1; }},
        {"call response", &call,
         [&] {
             CStickyPtr<CMonitorChannel> monitor;
             return relay->GetMonitorChannelsMap()->FindMonitorChannel(iMonitor, monitor) != nullptr &&
                    monitor->HasCallDevice(kDevice);
         }},
        {"channel rates", &rates, [&] { return !Handler(2).TakeMessages().empty(); }},
    };
    for (SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string text = Text(*c.pMessage);
        Handler(2).TakeMessages();
        Feed(monitorLink, text);
        EXPECT_FALSE(c.applied());
        EXPECT_TRUE(Logged("Monitor message rejected because of invalid device context"));
        Feed(deviceLink, text);
        EXPECT_TRUE(c.applied());

    }
}

TEST_F(RelayMonitorMessages, ADeviceDisconnectionTakesTheDeviceOffItsLinkAndIsRecorded)
{
    // Another link cannot take the device away.
    SLink stranger = AddLink();
    SMonitorMessage disconnection = Message(MonitorMessageDeviceDisconnection, L"");
    const std::string text = Text(disconnection);
    Feed(stranger, text);
    EXPECT_TRUE(relay->GetCaptureDeviceChannelsMap()->HasDevice(kDevice));
    EXPECT_TRUE(Handler(2).TakeEvents().empty());

    Feed(deviceLink, text);
    EXPECT_FALSE(relay->GetCaptureDeviceChannelsMap()->HasDevice(kDevice));
    const std::vector<SCaptureDeviceEvent> events = Handler(2).TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].m_eType, CaptureDeviceEventDeviceDisconnected);
    // Distributed although the device is no longer known here.
    EXPECT_EQ(Handler(2).TakeMessages().size(), 1u);
}

TEST_F(RelayMonitorMessages, APacketInsideAMessageIsHandledOnItsOwnLinkWithoutRelocking)
{
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.SetConnectionTokenPacket(42));
    SMonitorMessage carrier = Message(MonitorMessagePacket, L"", 0);
    carrier.SetAttachedData(packet.m_pBuffer, packet.m_iPacketLength);
    const int iPool = relay->GetPoolSize();
    Feed(deviceLink, Text(carrier));
    EXPECT_FALSE(Logged("Thread Relocking Error"));
    EXPECT_EQ(relay_test::CountPoolStates(relay.Get())[BPS_AVAIL], iPool);
    // Not distributed.
    EXPECT_TRUE(Handler(2).TakeMessages().empty());
}

// Devices send their routing statistics every second: with no monitor to
// take them, the relay says so once per kind of message, and again only
// after monitors came and went.
TEST_F(RelayMonitorMessages, AMessageWithNoMonitorToGoToIsLoggedOncePerStateChange)
{
    const std::string unrouted = "Unable to forward monitor message";
    for (int i = 0; i < 5; ++i)
        relay->DistributeMonitorMessageFrom(Message(MonitorMessageDeviceRoutingStatistics, L""), 4, false);
    EXPECT_EQ(relay.Logger().Count(unrouted), 1);
    relay->DistributeMonitorMessageFrom(Message(MonitorMessageMonitorTextMessage, L""), 4, false);
    EXPECT_EQ(relay.Logger().Count(unrouted), 2);
    const int32_t iMonitor = AddMonitor();
    Introduce(iMonitor, kDevice);
    EXPECT_EQ(relay->DistributeMonitorMessageFrom(Message(MonitorMessageDeviceRoutingStatistics, L""), 4, false), 1);
    ASSERT_TRUE(relay->GetMonitorChannelsMap()->RemoveMonitorChannel(nullptr, iMonitor));
    for (int i = 0; i < 3; ++i)
        relay->DistributeMonitorMessageFrom(Message(MonitorMessageDeviceRoutingStatistics, L""), 4, false);
    EXPECT_EQ(relay.Logger().Count(unrouted), 3);
}

}  // namespace

}  // namespace relay_monitor_messages_test
