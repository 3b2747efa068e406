// Guests of a device that leaves and comes back: they wait for it with
// their links and their place in the stream, ask it to stream again when
// it is back, and end in their own protocol's way when it stays away.
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "net/InternetConnection.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/guests/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamKey.h"
#include "streams/MediaStreamsMap.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;
// The wait ends this long before the link's own silence rule would cut a
// guest that is sent nothing, so that the player hears the end.
constexpr int32_t kWaitMarginSeconds = 5;
const char kLastFlvChunk[] = "\r\n0\r\n\r\n";

void LogDeviceGuest(CMessagingProtocolManagement& relay, int iLevel, const wchar_t* wszText,
                    const CGuestMonitorChannel& guest)
{
    CXMLLogMessage message(wszText);
    message.AddIntParameter(L"Monitor ID", guest.GetGuestId());
    message.AddIntParameter(L"Device ID", guest.GetDeviceId());
    LogGuestMessage(relay, iLevel, message);
}

// Seconds a guest on this link waits for its device.
int32_t DeviceWaitSeconds(CMessagingConnectionContext& context)
{
    const int32_t iNear = context.GetTimeouts().iNearDisconnection;
    return iNear > kWaitMarginSeconds + 1 ? iNear - kWaitMarginSeconds : 1;
}

// What tells the guest's player that the stream is over; the link closes
// at the next check, once this has left.
void SendGuestStreamEnd(CGuestMonitorChannel& guest, CMessagingConnectionContext& context)
{
    switch (guest.GetFormat()) {
    case GUEST_FORMAT_HTTP_FLV:
        // The chunked body's last chunk, after the end of the one before;
        // the answer to a HEAD has no body to end.
        if (guest.GetState() == GUEST_STATE_PLAYING)
            context.SendMessageOrToGuest(kLastFlvChunk, static_cast<int>(sizeof(kLastFlvChunk) - 1));
        break;
    case GUEST_FORMAT_RTMP:
    case GUEST_FORMAT_RTMP_FLV: {
        CMutualExclusionLock lock(context.MainLock(), kInfiniteWait);
        CRtmpMessageWriter* pWriter = context.GetRtmpWriter();
        if (pWriter == nullptr)
            break;
        const std::string name = guest.GetText(GUEST_TEXT_STREAM_NAME);
        const uint32_t dwStream = guest.GetMessageStreamId();
        pWriter->SendOnStatus(name, dwStream, "NetStream.Play.UnpublishNotify", name + " is now unpublished.");
        pWriter->SendStreamEof(dwStream);
        context.DrainRtmpOutput();
        break;
    }
    default:
        // RTSP: the link's close ends the session; players reconnect.
        break;
    }
    guest.FlushSendBuffer();
}

}  // namespace

void CMessagingProtocolManagement::HoldDeviceGuests(int32_t iDeviceID)
{
    CTraceScope trace("MPM::HDG");
    if (!m_pGuests)
        return;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    m_pGuests->CollectGuests(iDeviceID, guests);
    const int64_t llClock = GuestClockMicroseconds();
    // The device's streams start over when it is back; only their RTP
    // numbers go on, for the players that wait.
    for (const SMediaStreamKey& key : m_guestStreams.KeysOfDevice(iDeviceID)) {
        const SGuestStreamState before = m_guestStreams.Get(key);
        SGuestStreamState state;
        state.codecHeader = before.codecHeader;
        CStickyPtr<CMediaStream> stream;
        uint64_t qwRtp = 0;
        if (m_pMediaStreams && m_pMediaStreams->GetMediaStream(key, stream) != nullptr && stream->GetRtpState(qwRtp)) {
            state.bRtpCarry = true;
            state.wCarrySequence = static_cast<uint16_t>(qwRtp >> 32);
            state.dwCarryTime = static_cast<uint32_t>(qwRtp);
            state.llCarryClock = llClock;
        }
        m_guestStreams.Set(key, state);
    }
    for (CStickyPtr<CGuestMonitorChannel>& guest : guests) {
        // The other medium will not come to release what waits for it.
        MoveAllPendingGuestBlocks(*this, *guest.Get());
        // Video goes on from the device's next key frame.
        guest->SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
        guest->BeginDeviceWait(llClock);
        LogDeviceGuest(*this, LOG_LEVEL_STATUS, L"Guest waits for its device", *guest.Get());
    }
}

void CMessagingProtocolManagement::ResumeDeviceGuests(int32_t iDeviceID)
{
    CTraceScope trace("MPM::RDG");
    CCaptureDeviceStatus status;
    if (!m_pGuests || !GetDeviceStatus(iDeviceID, status))
        return;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    m_pGuests->CollectGuests(iDeviceID, guests);
    for (CStickyPtr<CGuestMonitorChannel>& guest : guests) {
        // Until the status names the guest's channels, it waits on.
        if (!guest->IsWaitingForDevice() || guest->IsEndingForDevice() ||
            guest->GetVideoChannel() >= static_cast<int32_t>(status.VideoChannels.size()) ||
            guest->GetAudioChannel() >= static_cast<int32_t>(status.AudioChannels.size()) || !guest->EndDeviceWait())
            continue;
        CStickyPtr<CMessagingConnectionContext> context;
        if (guest->GetConnectionContext(context) == nullptr)
            continue;
        LogDeviceGuest(*this, LOG_LEVEL_STATUS, L"Guest resumes with its device", *guest.Get());
        // A paused guest asks when it plays again; an RTSP guest has asked
        // from its DESCRIBE on.
        if (guest->GetState() == GUEST_STATE_PLAYING || guest->GetFormat() == GUEST_FORMAT_RTSP)
            RequestGuestStreams(context.Get(), guest.Get(), true);
    }
}

void CMessagingProtocolManagement::EndGuestsOfAbsentDevices()
{
    if (!m_pGuests)
        return;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    m_pGuests->CollectGuests(0, guests);
    const int64_t llClock = GuestClockMicroseconds();
    for (CStickyPtr<CGuestMonitorChannel>& guest : guests) {
        if (!guest->IsWaitingForDevice())
            continue;
        CStickyPtr<CMessagingConnectionContext> context;
        // A stream pushed to a server has its own reconnection.
        if (guest->GetConnectionContext(context) == nullptr || !context->IsAccepted())
            continue;
        const int64_t llWaited = llClock - guest->GetDeviceWaitStart();
        if (guest->IsEndingForDevice()) {
            CStickyPtr<IInternetConnection> connection;
            if (llWaited >= kMicrosecondsPerSecond && context->GetConnection(connection) != nullptr)
                connection->Disconnect();
            continue;
        }
        if (llWaited < DeviceWaitSeconds(*context.Get()) * kMicrosecondsPerSecond)
            continue;
        LogDeviceGuest(*this, LOG_LEVEL_WARNING, L"Guest stream ended: its device did not return", *guest.Get());
        guest->BeginEndingForDevice(llClock);
        SendGuestStreamEnd(*guest.Get(), *context.Get());
    }
}
