/*
 * Lets a test drive the relay core by hand and check what it does at once. AddLink makes the
 * in-memory link that AddDevice and AddMonitor build on, and Feed pushes bytes into a link and
 * runs its reader on the calling thread, so the results can be read as soon as it returns. They
 * show up as output on other links' connections, as records in the two recording handlers, or as
 * log lines. A test brings a monitor and a device together with Introduce before it expects device
 * messages on that monitor's link. The fixture keeps the links and connections alive until its
 * destructor has released the registries, the links and the relay, in that order.
 */
#pragma once
// A relay core without threads whose links speak XML on in-memory
// connections, with devices and monitors put straight into its registries
// (as a login leaves them) and local handlers that record what reaches them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorBehaviorBase.h"
#include "streams/MonitorChannel.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"

// Builds the same connection message for every device, so that monitors
// can be introduced to devices.
class CRoutingTestRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;
    // Used both to build the messages and to check them in Introduce, so the two cannot drift
    // apart.
    static constexpr const char* kIntro = "<cvn:Message><cvn:Intro/></cvn:Message>";
    bool BuildDeviceMessagesById(int32_t, std::vector<std::string>& messages, CMessagingConnectionContext*) override
    {
        messages.emplace_back(kIntro);
        return true;
    }
};

// A link whose reader the test runs, as the polling thread would.
class CFedLink : public CMessagingConnectionContext {
public:
    using CMessagingConnectionContext::ReadByFormat;
};

// A local handler that keeps what reaches it.
class CRecordingHandler : public CMonitorBehaviorBase {
public:
    void HandleMonitorCommand(const SMonitorMessage& message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.push_back(message);
    }
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event);
    }
    void HandleDeviceLocation(const SDeviceLocation& location) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_locations.push_back(location);
    }
    std::vector<SMonitorMessage> TakeMessages()
    {
        // The Take methods hold the same mutex as the handler methods, so no record is added while
        // a list is emptied. Taking leaves an empty list, so a second call returns just what came
        // in since the first.
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::exchange(m_messages, {});
    }
    std::vector<SCaptureDeviceEvent> TakeEvents()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::exchange(m_events, {});
    }
    std::vector<SDeviceLocation> TakeLocations()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::exchange(m_locations, {});
    }

private:
    std::mutex m_mutex;
    std::vector<SMonitorMessage> m_messages;
    std::vector<SCaptureDeviceEvent> m_events;
    std::vector<SDeviceLocation> m_locations;
};

class CRoutingFixture : public ::testing::Test {
protected:
    // Plain pointers into what the fixture owns in m_links and m_connections; they stay good until
    // the fixture is destroyed, as neither list shrinks before that.
    struct SLink {
        CMessagingConnectionContext* pLink = nullptr;
        CMemoryConnection* pConnection = nullptr;
    };

    // Static because it runs in the constructor's initializer list, where it must not depend on
    // members that are not built yet.
    static CRunningRelay<CRoutingTestRelay>::SOptions Options(bool bThreads)
    {
        CRunningRelay<CRoutingTestRelay>::SOptions options;
        options.bThreads = bThreads;
        options.bServer = false;
        return options;
    }

    explicit CRoutingFixture(bool bThreads = false) : relay(Options(bThreads))
    {
        // Handler 1 is the recorders; the test's handlers are 2 and 3.
        relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(AccessLevelActive);
        for (auto& handler : handlers) {
            handler.Assign(new AutoDeleteThreadObjectImpl<CRecordingHandler>());
            relay->AddMonitorHandler(handler.Get());
        }
    }
    ~CRoutingFixture() override
    {
        // The registries are emptied first, while their relay is there to be asked, then each link
        // lets go of its resources, and the relay is stopped last. The connections and the
        // provider are members, so they outlive this whole body.
        if (relay.Get() != nullptr) {
            relay->GetMonitorChannelsMap()->ReleaseAllMonitors();
            relay->GetCaptureDeviceChannelsMap()->ReleaseAll();
        }
        for (CStickyPtr<CMessagingConnectionContext>& link : m_links)
            link->ReleaseResources();
        relay.Stop();
    }

    // A started XML link, accepted or opened by this side, its first
    // output put aside. An accepted link has found out it speaks XML.
    SLink AddLink(bool bAccepted = false)
    {
        SLink link;
        link.pLink = new AutoDeleteThreadObjectImpl<CFedLink>();
        m_links.emplace_back(link.pLink);
        // Each connection is allocated on its own, so the raw pointer given to the link stays good
        // when the vector grows.
        m_connections.push_back(std::make_unique<CMemoryConnection>());
        link.pConnection = m_connections.back().get();
        link.pLink->StartTcpClientProtocol(relay.Get(), link.pConnection, bAccepted, "peer", "127.0.0.9", 4000,
                                           false, &relay.Logger(), &m_provider, ConnectionFormatXml, false);
        if (bAccepted) {
            link.pConnection->AddInput("<cvn:Message></cvn:Message>");
            // The lock covers protocol detection on the waiting input and ends with this block,
            // before the output is taken.
            CMutualExclusionLock lock(link.pLink->MainLock(), kInfiniteWait);
            link.pLink->DetectProtocol();
        }
        // Drops what starting the link wrote, so a later TakeOutput shows only what the test
        // itself caused.
        link.pConnection->TakeOutput();
        return link;
    }
    // A device logged in on the link.
    CStickyPtr<CCaptureDeviceChannel> AddDevice(int32_t iDeviceID, const SLink& link)
    {
        CStickyPtr<CCaptureDeviceChannel> device(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
        CCaptureDeviceConfiguration configuration;
        // The map call below is not given iDeviceID, so the ID has to be in the channel's
        // configuration before that call.
        configuration.DeviceID = iDeviceID;
        device->SetConfiguration(configuration);
        device->AddConnection(link.pLink);
        int iPrevious = 0;
        EXPECT_TRUE(
            relay->GetCaptureDeviceChannelsMap()->AddNewCaptureDeviceConnection(0, device.Get(), link.pLink, iPrevious));
        return device;
    }
    // A monitor on a new link; its id.
    int32_t AddMonitor(SLink* pLink = nullptr)
    {
        SLink link = AddLink(true);
        CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        // Link and channel are tied to each other before the channel enters the map, so whoever
        // finds it there finds its link as well.
        channel->SetConnectionContext(link.pLink);
        link.pLink->SetMonitorChannel(channel.Get());
        const int32_t iId = relay->GetMonitorChannelsMap()->InsertMonitorChannel(channel.Get());
        m_monitors.push_back(link);
        if (pLink != nullptr)
            *pLink = link;
        return iId;
    }
    // Relies on the map giving out ids 1, 2, 3 in the order of AddMonitor calls: id 2 is
    // m_monitors[1]. The reference is into a vector, so a later AddMonitor can invalidate it.
    SLink& Monitor(int32_t iMonitorID) { return m_monitors[static_cast<size_t>(iMonitorID - 1)]; }
    // The monitor has the device's connection messages, so device messages
    // reach it.
    void Introduce(int32_t iMonitorID, int32_t iDeviceID)
    {
        SLink& link = Monitor(iMonitorID);
        // Queues the device, then plays the part of a connection ready for writing. The output
        // must equal the intro exactly, so earlier output has to be taken before this call.
        link.pLink->QueueDeviceToSend(iDeviceID);
        link.pLink->OnWritable();
        ASSERT_EQ(link.pConnection->TakeOutput(), CRoutingTestRelay::kIntro);
    }
    // The bytes arrive on the link and are handled as the polling thread
    // handles them.
    void Feed(const SLink& link, const std::string& bytes)
    {
        link.pConnection->AddInput(bytes);
        CMutualExclusionLock lock(link.pLink->MainLock(), kInfiniteWait);
        // The cast holds only for links made by AddLink, which creates each one as a CFedLink.
        static_cast<CFedLink*>(link.pLink)->ReadByFormat();
    }
    template <class TRecord>
    static std::string Text(TRecord& record)
    {
        // The result may lie in text or in block, so both live until the bytes are copied out. The
        // copy goes by length, so zero bytes survive.
        std::string text;
        CMemBlockPtr block;
        const void* pData = nullptr;
        int iLength = 0;
        EXPECT_TRUE(PrepareMessage(record, text, block, pData, iLength, nullptr));
        return std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    }
    bool Logged(const std::string& text)
    {
        for (const std::string& line : relay.Logger().Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Takes the relay's handler number: 2 is handlers[0] and 3 is handlers[1]. Other numbers fall
    // outside the array.
    CRecordingHandler& Handler(int iIndex) { return *handlers[static_cast<size_t>(iIndex - 2)].Get(); }

    CRunningRelay<CRoutingTestRelay> relay;
    CStickyPtr<CRecordingHandler> handlers[2];

private:
    CTestConnectionsProvider m_provider;
    // Members are destroyed in reverse order, so m_links drops its references before the
    // connections and the provider that the links point to are gone.
    std::vector<std::unique_ptr<CMemoryConnection>> m_connections;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_links;
    std::vector<SLink> m_monitors;
};
