// The texts that make a device known to a monitor link, by the monitor's
// access level, and for the relay's own use without a link.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "relay/tests/RelayTestSupport.h"
#include "messaging/IMonitorChannel.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorChannel.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"

namespace relay_device_messages_test {

namespace {

using relay_test::kWaitMs;

std::vector<std::wstring> Labels(const std::vector<std::string>& texts)
{
    std::vector<std::wstring> labels;
    for (const std::string& text : texts) {
        SPeerMessage message;
        message.text = text.substr(0, text.find('\0'));
        if (message.MaintenanceType() != 0)
            labels.push_back(L"M" + std::to_wstring(message.MaintenanceType()));
        else if (message.MonitorMessageType() != 0)
            labels.push_back(L"C" + std::to_wstring(message.MonitorMessageType()));
        else
            labels.push_back(message.ChildNames().empty() ? L"?" : message.ChildNames().front());
    }
    return labels;
}

// Device 5 with status, rules, a low battery and one fence, and a monitor
// "alice" whose level for the device the tables give.
struct SDeviceMessagesFixture {
    CRunningRelay<> relay;
    CDeviceEmulator device{5, L"pw"};
    CMonitorEmulator monitor;
    CStickyPtr<CCaptureDeviceChannel> channel;
    CStickyPtr<CMessagingConnectionContext> monitorLink;

    explicit SDeviceMessagesFixture(AccessLevel level)
    {
        CAccessPermissionTables* pTables = relay->GetAccessPermissionTables();
        pTables->SetDefaultDeviceAccessLevel(AccessLevelForbidden);
        pTables->GrowUserDeviceAccessTable();
        pTables->SetUserDeviceAccessEntry(0, L"alice", 5, level);
        CMonitorIdentification none;
        EXPECT_TRUE(device.Connect(relay.TcpPort()));
        EXPECT_TRUE(device.CompleteHandshake(none, kWaitMs));
        EXPECT_TRUE(device.LogIn());
        CCaptureDeviceStatus status;
        status.DeviceID = 5;
        CCaptureDeviceRules rules;
        rules.DeviceID = 5;
        rules.SetMinPartialPower(0.5);
        CCaptureDeviceStatusExtension extension;
        extension.DeviceID = 5;
        extension.SetPartialPower(0.25);
        EXPECT_TRUE(device.SendRecord(status));
        EXPECT_TRUE(device.SendRecord(rules));
        EXPECT_TRUE(device.SendRecord(extension));
        EXPECT_TRUE(device.SendMaintenance(MaintenanceMessageTestMessage));
        EXPECT_TRUE(device.Link().WaitMaintenance(MaintenanceMessageTestMessageReceived, kWaitMs));
        EXPECT_NE(relay->FindDevice(5, channel), nullptr);
        if (channel) {
            CGeoFencesList fences;
            SGeoFence fence;
            fence.Name = L"Yard";
            fences.Add(fence);
            channel->SetGeoFences(fences);
        }
        CMonitorIdentification alice;
        alice.m_userName = L"alice";
        EXPECT_TRUE(monitor.Connect(relay.TcpPort()));
        EXPECT_TRUE(monitor.CompleteHandshake(alice, kWaitMs));
        // The relay's Ready may come before it took the identification.
        int iMonitorID = 0;
        EXPECT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));
        // The monitor's link is the one alice logged in on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!monitorLink && std::chrono::steady_clock::now() < deadline) {
            FindLinkOf(L"alice");
            if (!monitorLink)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void FindLinkOf(const std::wstring& userName)
    {
        for (int32_t iSerialId = 0; iSerialId < 64 && !monitorLink; ++iSerialId) {
            if (relay->FindConnectionContextById(iSerialId, monitorLink) == nullptr)
                continue;
            CStickyPtr<IMonitorChannel> holder;
            auto* pChannel = dynamic_cast<CMonitorChannel*>(monitorLink->GetMonitorChannel(holder));
            CMonitorIdentification user;
            if (pChannel == nullptr || !pChannel->GetSessionMonitorIdentification(user) || user.m_userName != userName)
                monitorLink.ReleaseHeld();
        }
    }
};

}  // namespace

TEST(RelayDeviceMessages, WhatAMonitorGetsFollowsItsAccessLevel)
{
    const std::vector<std::wstring> base = {L"cvn:CaptureDeviceConfig", L"M13", L"cvn:CaptureDeviceStatus",
                                            L"cvn:CaptureDeviceRules", L"cvn:CaptureDeviceStatusExtension",
                                            L"cvn:CaptureDeviceEvent"};
    std::vector<std::wstring> withFences = base;
    withFences.push_back(L"C29");
    struct SCase {
        AccessLevel level;
        bool bBuilt;
        bool bVisible;  // the answer without a list
        std::vector<std::wstring> labels;
    };
    const SCase cases[] = {
        {AccessLevelForbidden, false, false, {}},
        {AccessLevelSearchable, true, false, base},
        {AccessLevelAware, true, true, base},
        {AccessLevelPassive, true, true, withFences},
    };
    for (const SCase& c : cases) {
        SDeviceMessagesFixture fixture(c.level);
        ASSERT_TRUE(fixture.channel);
        ASSERT_TRUE(fixture.monitorLink);
        std::vector<std::string> texts;
        EXPECT_EQ(fixture.relay->BuildDeviceMessagesById(5, texts, fixture.monitorLink.Get()), c.bBuilt) << c.level;
        EXPECT_EQ(Labels(texts), c.labels) << c.level;
        EXPECT_EQ(fixture.relay->BuildDeviceMessagesForMonitor(fixture.channel.Get(), nullptr,
                                                               fixture.monitorLink.Get()),
                  c.bVisible)
            << c.level;
        if (c.level == AccessLevelPassive && !texts.empty()) {
            // The fences text: the message, one zero byte, the document.
            const std::string& last = texts.back();
            const size_t zero = last.find('\0');
            ASSERT_NE(zero, std::string::npos);
            EXPECT_EQ(last.find('\0', zero + 1), std::string::npos);
            EXPECT_EQ(last.compare(zero + 1, 11, "<cvn:Fences"), 0);
        }
    }
}

TEST(RelayDeviceMessages, WithoutALinkThereIsNoUserLevelOrFencesAndNoUnknownBattery)
{
    SDeviceMessagesFixture fixture(AccessLevelAdministrative);
    ASSERT_TRUE(fixture.channel);
    std::vector<std::string> texts;
    ASSERT_TRUE(fixture.relay->BuildDeviceMessagesForMonitor(fixture.channel.Get(), &texts, nullptr));
    EXPECT_EQ(Labels(texts), (std::vector<std::wstring>{L"cvn:CaptureDeviceConfig", L"cvn:CaptureDeviceStatus",
                                                         L"cvn:CaptureDeviceRules",
                                                         L"cvn:CaptureDeviceStatusExtension",
                                                         L"cvn:CaptureDeviceEvent"}));
    // An unknown partial power raises no low-battery event.
    fixture.channel->UpdateRecords([](auto&, auto&, auto&, CCaptureDeviceStatusExtension& extension, auto&) {
        extension.SetPartialPower(-1);
    });
    texts.clear();
    ASSERT_TRUE(fixture.relay->BuildDeviceMessagesForMonitor(fixture.channel.Get(), &texts, nullptr));
    EXPECT_EQ(Labels(texts).back(), L"cvn:CaptureDeviceStatusExtension");
}

}  // namespace relay_device_messages_test
