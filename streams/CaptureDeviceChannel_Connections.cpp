// What the channel reads from its links: the recordings the peers behind
// them announced, their traffic, their routes.
#include "streams/CaptureDeviceChannel.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "messaging/context/MessagingConnectionContext.h"
#include "records/messages/MonitorMessage.h"

namespace {

// The first identifier a list of a link this side opened gives, else -1.
template <class Find>
int32_t FindInPeerRecordings(CCaptureDeviceConnectionsList& connections, Find find)
{
    // The copy holds a reference to each link, so a link removed during the loop stays alive and
    // the list's lock is not held while links are asked.
    for (const CStickyPtr<CMessagingConnectionContext>& context : connections.Copy()) {
        if (context->IsAccepted())
            continue;
        const CRecordingsList recordings = context->GetPeerRecordings();
        if (recordings.GetCount() == 0)
            continue;
        const int32_t iIdentifier = find(recordings);
        // A list without a match does not end the search. With results of -1, 17 and 23 from three
        // links in list order, the answer is 17.
        if (iIdentifier != -1)
            return iIdentifier;
    }
    return -1;
}

}  // namespace

int32_t CCaptureDeviceChannel::FindRecording(int32_t iMediaType, int32_t iChannel, bool bManualOnly)
{
    return FindInPeerRecordings(m_connections, [&](const CRecordingsList& recordings) {
        return recordings.FindRecording(m_iDeviceID, iMediaType, iChannel, bManualOnly);
    });
}

int32_t CCaptureDeviceChannel::FindRecordingIdentifier(int32_t iVideoChannel, int32_t iAudioChannel, bool bManualOnly)
{
    return FindInPeerRecordings(m_connections, [&](const CRecordingsList& recordings) {
        return recordings.FindIdentifier(m_iDeviceID, iVideoChannel, iAudioChannel, bManualOnly);
    });
}

STrafficCounter CCaptureDeviceChannel::GetReceivedTraffic()
{
    STrafficCounter sum;
    // Only links in the list at this moment count, so the sum can fall when a link is removed.
    for (const CStickyPtr<CMessagingConnectionContext>& context : m_connections.Copy())
        sum.Add(context->GetReceivedTrafficCounter());
    return sum;
}

STrafficCounter CCaptureDeviceChannel::GetSentTraffic()
{
    STrafficCounter sum;
    for (const CStickyPtr<CMessagingConnectionContext>& context : m_connections.Copy())
        sum.Add(context->GetTrafficCounter());
    return sum;
}

// Routes already in the message are kept, so the result counts just those appended here and can be
// smaller than the vector.
int CCaptureDeviceChannel::FillRoutingStatistics(SMonitorMessage& message)
{
    message.m_iDeviceID = m_iDeviceID;
    message.m_eType = MonitorMessageDeviceRoutingStatistics;
    int iEntries = 0;
    for (const CStickyPtr<CMessagingConnectionContext>& context : m_connections.Copy()) {
        SRouteStatisticsEntry entry;
        if (!context->IsAccepted() || !context->GetRemoteAddressText(entry.m_address))
            continue;
        // Two 32-bit periods: kept within the entry's signed size.
        const uint64_t qwBytes = static_cast<uint64_t>(context->GetReceivedTrafficCounter().dwLastPeriodBytes) +
                                 context->GetTrafficCounter().dwLastPeriodBytes;
        // The sum is made in 64 bits and capped before the cast: 3000000000 received and
        // 1000000000 sent give 4000000000, stored as 2147483647. A plain cast would turn it
        // negative.
        entry.m_iSize = static_cast<int32_t>(std::min<uint64_t>(qwBytes, std::numeric_limits<int32_t>::max()));
        message.m_routeStatistics.push_back(std::move(entry));
        ++iEntries;
    }
    return iEntries;
}

void CCaptureDeviceChannel::FillConnectedDeviceEntry(SConnectedDeviceEntry& entry)
{
    // Clears whatever the caller's entry held. A device without links then returns early with its
    // identifier, name and status filled in and the rest at its defaults.
    entry = SConnectedDeviceEntry();
    entry.iDeviceID = m_iDeviceID;
    entry.deviceName = CopyDeviceName();
    entry.iStatus = IsConnected() ? 1 : 0;
    CStickyPtr<CMessagingConnectionContext> defaultLink;
    if (GetDefaultConnection(defaultLink) == nullptr)
        return;
    defaultLink->GetRemoteAddressText(entry.remoteAddress);
    // Traffic is summed over the links in the list, while the address and the peer features
    // describe the default link alone.
    const STrafficCounter received = GetReceivedTraffic();
    const STrafficCounter sent = GetSentTraffic();
    entry.dwReceivedBytes = received.dwLastPeriodBytes;
    entry.dwReceivedPackets = received.dwLastPeriodPackets;
    entry.dwSentBytes = sent.dwLastPeriodBytes;
    entry.dwSentPackets = sent.dwLastPeriodPackets;
    defaultLink->GetPeerFeatures(entry.aiPeerFeatures);
}
