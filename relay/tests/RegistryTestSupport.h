#pragma once
// What the registries' tests share: relay-core services that record what
// the registries ask, device channels as a login makes them, and the links
// (XML on in-memory connections) of the streams tests.
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorMessage.h"
#include "relay/RelayRegistryServices.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/tests/LinkTestSupport.h"

class CFakeRegistryServices : public IRelayRegistryServices {
public:
    using Pair = std::pair<CMessagingConnectionContext*, CMessagingConnectionContext*>;

    CMediaStreamsMap* GetMediaStreamsMap() override { return m_pStreams; }
    bool IsPushDevice(int32_t iDeviceID) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_pushDevices.count(iDeviceID) != 0;
    }
    bool CanBuildDeviceMessages(int32_t iDeviceID, CMessagingConnectionContext*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_buildable.count(iDeviceID) != 0;
    }
    void ConnectPeers(CMessagingConnectionContext* pMonitor, CMessagingConnectionContext* pDevice) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_peers.emplace_back(pMonitor, pDevice);
    }
    void ReviewVideoRates(const CCaptureDeviceStatus& status) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reviewed.push_back(status.DeviceID);
    }
    bool DistributeMonitorMessage(const SMonitorMessage& message, int) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_distributed.push_back(message);
        return true;
    }
    bool IsMediaMessagesOn(CMessagingConnectionContext* pContext) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_mediaOff.count(pContext) == 0;
    }
    bool IsDirectPeer(CMessagingConnectionContext* pContext) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_directPeers.count(pContext) != 0;
    }
    int32_t GetUserIdentifier(CMessagingConnectionContext* pContext) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_userIDs.find(pContext);
        return it == m_userIDs.end() ? 0 : it->second;
    }

    // Set up before the registries run.
    CMediaStreamsMap* m_pStreams = nullptr;
    std::set<int32_t> m_pushDevices;
    std::set<int32_t> m_buildable;
    std::set<CMessagingConnectionContext*> m_mediaOff;
    std::set<CMessagingConnectionContext*> m_directPeers;
    std::map<CMessagingConnectionContext*, int32_t> m_userIDs;
    // What the registries did; read once they returned.
    std::vector<Pair> m_peers;
    std::vector<int32_t> m_reviewed;
    std::vector<SMonitorMessage> m_distributed;

private:
    std::mutex m_mutex;
};

// A device channel as a login makes it: its configuration read, the link
// it came on added.
inline CStickyPtr<CCaptureDeviceChannel> NewDeviceChannel(int32_t iDeviceID, CMessagingConnectionContext* pLink)
{
    CStickyPtr<CCaptureDeviceChannel> made(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = iDeviceID;
    made->SetConfiguration(configuration);
    if (pLink != nullptr)
        made->AddConnection(pLink);
    return made;
}

// Whether the device waits on the link: queueing it once more answers 3.
inline bool IsQueuedOn(CMessagingConnectionContext* pLink, int32_t iDeviceID)
{
    return pLink->QueueDeviceToSend(iDeviceID) == 3;
}
