/*
 * Collects counted device channels and runs work on each of them against the registry passed in.
 * Insert takes a reference, and ReleaseAll, which the destructor also calls, gives it back. The
 * two walks ask the registry for a status copy of each channel and hand it to the services, so
 * both end early when the services pointer is null.
 */
#include "relay/devices/CaptureDeviceChannelsVector.h"

#include "core/TraceScope.h"
#include "net/OutputPass.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/RelayRegistryServices.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStreamsMap.h"

CCaptureDeviceChannelsVector::CCaptureDeviceChannelsVector(IRelayRegistryServices* pServices, size_t capacity)
    : m_pServices(pServices)
{
    m_channels.reserve(capacity);
}

CCaptureDeviceChannelsVector::~CCaptureDeviceChannelsVector()
{
    ReleaseAll();
}

void CCaptureDeviceChannelsVector::Insert(CCaptureDeviceChannel* pChannel)
{
    // ReleaseAll gives back one reference per entry, so a channel inserted twice must be counted
    // twice, as it is here.
    pChannel->AddRef();
    m_channels.push_back(pChannel);
}

void CCaptureDeviceChannelsVector::ReleaseAll()
{
    std::vector<CCaptureDeviceChannel*> channels;
    // The member is empty before the first Release runs, so a second ReleaseAll finds nothing to
    // release again.
    channels.swap(m_channels);
    for (CCaptureDeviceChannel* pChannel : channels)
        pChannel->Release();
}

void CCaptureDeviceChannelsVector::HandleOneSecondPoll(CCaptureDeviceChannelsMap& registry)
{
    CTraceScope trace("CDCV::HOSP");
    if (m_pServices == nullptr)
        return;
    // Every device's statistics go to every monitor: each monitor's link
    // writes them together at the end, not once per device.
    COutputPass pass(COutputPass::kWriteAllAtEnd);
    for (CCaptureDeviceChannel* pChannel : m_channels) {
        m_pServices->ReviewVideoRates(registry.CopyStatus(pChannel));
        // A new message for each channel keeps one device's statistics out of the next one's.
        SMonitorMessage message;
        if (pChannel->FillRoutingStatistics(message) > 0)
            m_pServices->DistributeMonitorMessage(message, 0);
    }
}

void CCaptureDeviceChannelsVector::RequestStreams(CCaptureDeviceChannelsMap& registry)
{
    CTraceScope trace("CDCV::ReqStr");
    CMediaStreamsMap* pStreams = m_pServices != nullptr ? m_pServices->GetMediaStreamsMap() : nullptr;
    if (pStreams == nullptr)
        return;
    for (CCaptureDeviceChannel* pChannel : m_channels)
        pStreams->AcceptCaptureDeviceStatus(registry.CopyStatus(pChannel), registry, true);
}
