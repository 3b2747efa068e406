// Resending the kept media packets a monitor missed, and the latency of a
// device's live media.
#include "core/IScheduler.h"
#include "core/ScheduledTaskMethod.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/time/EarthTime.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamsMap.h"

// Passes the request packet to the scheduler as an integer key. bRelease tells the caller who
// gives the packet back: it keeps the caller's value when there is no scheduler or task, is false
// once the task has taken the packet over, and is true when scheduling failed. After a successful
// Schedule the packet is the task's, so it must not be touched here any more.
void CMessagingProtocolManagement::ScheduleResend(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                                  bool& bRelease)
{
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr || !m_pResendTask)
        return;
    // The link's serial id, not the link: it may be gone when the task runs.
    bRelease = false;
    if (!pScheduler->Schedule(-1, "resend missing packets", m_pResendTask.get(), nullptr, nullptr,
                              reinterpret_cast<uintptr_t>(pPacket), static_cast<uintptr_t>(pContext->GetSerialId())))
        bRelease = true;
}

// Counterpart of ScheduleResend: key1 is the packet pointer and key2 the serial id of the link
// that asked. The task owns the packet, so each path past the null test ends in GiveBack,
// including a release in progress and a link that is gone.
void CMessagingProtocolManagement::ResendMissingPacketsTask(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    CTraceScope trace("MPM::TTRMP");
    auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    if (pPacket == nullptr)
        return;
    if (!IsReleasing()) {
        // Undoes the widening done in ScheduleResend. A negative id survives the round trip: -1 is
        // widened to all one bits and narrowed back to -1.
        const int32_t iSerialId = static_cast<int32_t>(key2);
        CStickyPtr<CMessagingConnectionContext> context;
        if (m_pConnections == nullptr || m_pConnections->FindContextById(iSerialId, context) == nullptr) {
            CXMLLogMessage message(L"Context not found for packets resending");
            message.AddIntParameter(L"index", iSerialId);
            LogMedia(LOG_LEVEL_WARNING, message);
        } else {
            // The answer goes out on the link's sending connection if it has one, otherwise on the
            // link itself. Both holders stay in scope until the resend has returned, because only
            // raw pointers are passed on.
            CStickyPtr<CMessagingConnectionContext> sending;
            CMessagingConnectionContext* pSending = context->GetSendingConnection(sending);
            SMissingPacketsRequest request;
            if (pPacket->GetMissingPacketsRequest(request))
                ResendMissingPackets(pSending != nullptr ? pSending : context.Get(), request);
        }
    }
    // Stands outside the IsReleasing test on purpose; inside it, a packet whose task runs during a
    // release would not be given back.
    pPacket->GiveBack();
}

// Finds the stream by device, channel type and channel index and lets it send what it still keeps
// of the requested range. An unknown stream, or one that sends nothing, ends the call without a
// log entry.
void CMessagingProtocolManagement::ResendMissingPackets(CMessagingConnectionContext* pContext,
                                                        const SMissingPacketsRequest& request)
{
    CTraceScope trace("MPM::RMSP");
    if (!m_pMediaStreams || pContext == nullptr)
        return;
    CStickyPtr<CMediaStream> stream;
    if (m_pMediaStreams->GetMediaStream(SMediaStreamKey{static_cast<int32_t>(request.dwDeviceID),
                                                        request.iChannelType, request.iChannelIndex},
                                        stream) == nullptr)
        return;
    // The stream may send fewer packets than were asked for: a result of 3 for a request of 10 is
    // logged with Items 10 and Sent 3.
    const int iSent = stream->ResendRequestedPackets(request.dwFirstMissing, request.dwMissingCount, pContext);
    if (iSent < 1)
        return;
    CXMLLogMessage message(L"Resending missing packets");
    message.AddInt64Parameter(L"Device ID", request.dwDeviceID);
    message.AddIntParameter(L"ChType", request.iChannelType);
    message.AddIntParameter(L"ChIndex", request.iChannelIndex);
    message.AddInt64Parameter(L"Start", request.dwFirstMissing);
    message.AddInt64Parameter(L"Items", request.dwMissingCount);
    message.AddIntParameter(L"Sent", iSent);
    LogMedia(LOG_LEVEL_STATUS, message);
}

// Local devices share this machine's clock, so a subtraction is enough. For other devices the
// clock midpoints must be known and the device's channel does the conversion. qwLatency is written
// only when the result is true.
bool CMessagingProtocolManagement::CalculateLatency(int32_t iDeviceID, uint64_t qwMediaTime, uint64_t qwCurrentTime,
                                                    uint64_t& qwLatency)
{
    CTraceScope trace("MPM::CaLat");
    if (IsLocalDevice(iDeviceID)) {
        // The values are unsigned: a current time of 100 and a media time of 150 would wrap to a
        // huge latency instead of giving -50.
        if (qwCurrentTime < qwMediaTime)
            return false;
        qwLatency = qwCurrentTime - qwMediaTime;
        return true;
    }
    uint64_t qwServer = 0;
    int64_t llLocal = 0;
    if (m_pEarthTime == nullptr || !m_pEarthTime->GetMidpoints(&qwServer, &llLocal))
        return false;
    // A current time before the local midpoint can't be compared with the synchronised clock, so
    // no latency is given. The exchange clears the flag in one step, so of several threads
    // arriving together one writes the warning, and the rest stay silent until the flag is set
    // again.
    if (static_cast<int64_t>(qwCurrentTime) < llLocal) {
        if (m_bLatencyWarningPending.exchange(false)) {
            CXMLLogMessage message(L"Bad current timestamp comparison with NTP timestamp");
            message.AddInt64Parameter(L"Current", static_cast<int64_t>(qwCurrentTime));
            message.AddInt64Parameter(L"NTP", llLocal);
            LogMedia(LOG_LEVEL_WARNING, message);
        }
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    int64_t llLatency = 0;
    if (!channel->GetLatency(static_cast<int64_t>(qwMediaTime), static_cast<int64_t>(qwCurrentTime), llLatency))
        return false;
    qwLatency = static_cast<uint64_t>(llLatency);
    return true;
}
