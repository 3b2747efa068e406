// Client streams: a device's live stream pushed to an outside server. The
// stream is a guest whose link this side opens; the guest output writes
// the media into it as for a served guest. RTSP runs ANNOUNCE, SETUP per
// track and RECORD; RTMP publishes once its link made the stream; HTTP
// only probes the server.
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "messaging/ConnectionEnumerations.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/guests/ClientStreamAddress.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/guests/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/GuestMonitorChannel.h"

namespace {

constexpr int kAudioTrack = 1;
constexpr int kVideoTrack = 2;
constexpr int kClientUdpPort = 12655;

// Without wszName the message is the bare text and iValue is ignored.
void LogClientText(CMessagingProtocolManagement& relay, int iLevel, const wchar_t* wszText,
                   const wchar_t* wszName = nullptr, int iValue = 0)
{
    CXMLLogMessage message(wszText);
    if (wszName != nullptr)
        message.AddIntParameter(wszName, iValue);
    LogGuestMessage(relay, iLevel, message);
}

// The link's guest, or null after the warning of the caller's kind.
CGuestMonitorChannel* FindClientGuest(CMessagingProtocolManagement& relay, CGuestMonitorChannelsMap* pGuests,
                                      CMessagingConnectionContext* pContext, const wchar_t* wszNoId,
                                      const wchar_t* wszNoGuest, CStickyPtr<CGuestMonitorChannel>& guest)
{
    // A null link counts as id 0, so it ends in the same wszNoId warning as a link that was given
    // no guest.
    const int32_t iGuestID = pContext != nullptr ? pContext->GetGuestMonitorId() : 0;
    if (iGuestID == 0) {
        LogClientText(relay, LOG_LEVEL_WARNING, wszNoId);
        return nullptr;
    }
    if (pGuests == nullptr || pGuests->FindGuestMonitorChannel(iGuestID, guest) == nullptr) {
        LogClientText(relay, LOG_LEVEL_WARNING, wszNoGuest, L"Monitor ID", iGuestID);
        return nullptr;
    }
    // The raw pointer refers to what the caller's sticky pointer holds, so the caller keeps that
    // one in scope while it uses the guest.
    return guest.Get();
}

// A guest taken up by a link again starts its session anew; false when
// another link holds it.
bool BindClientGuest(CMessagingProtocolManagement& relay, CGuestMonitorChannel& guest,
                     CMessagingConnectionContext* pContext)
{
    // A guest belongs to one link at a time. The check passes for a guest without a link and for
    // one already on this link, which is the usual case, as StartStreamToServer ties the two
    // together before the link connects.
    CStickyPtr<CMessagingConnectionContext> held;
    CMessagingConnectionContext* pHeld = guest.GetConnectionContext(held);
    if (pHeld != nullptr && pHeld != pContext)
        return false;
    LogClientText(relay, LOG_LEVEL_WARNING, L"Reset client session parameters");
    guest.SetConnectionContext(pContext);
    guest.ClearPendingBlocks();
    guest.EmptySendBuffer();
    guest.ClearSendErrors();
    guest.ClearTimeBase();
    // The mask ~0u covers every flag bit, so no flag of an earlier session survives into this one.
    guest.SetFlag(~0u, false);
    guest.SetHeaderSent(1, false);
    guest.SetHeaderSent(2, false);
    // With the stage back at None, a reply that still belongs to an earlier session falls into the
    // default case of HandleRtspServerReply and triggers no request.
    guest.SetRtspStage(RtspClientStageNone);
    guest.SetState(GUEST_STATE_REGISTERED);
    return true;
}

// The request line with the next CSeq and, once the server named one, its
// session.
std::string ClientRequestHead(CMessagingConnectionContext& context, const std::string& line)
{
    // Each call uses up a CSeq, so build a head only for a request that is about to be sent. The
    // head ends after its last header line; the caller adds further headers and the blank line
    // that closes the request.
    std::string head = line + " RTSP/1.0\r\nCSeq: " + std::to_string(context.NextRtspClientSequence()) + "\r\n";
    const std::string session = context.GetRtspClientSession();
    if (!session.empty())
        head += "Session: " + session + "\r\n";
    return head;
}

// Reads pContext without a null check. Both callers run FindClientGuest first, which returns null
// for a null link and so keeps it from getting here.
void LogClientConnect(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                      const wchar_t* wszText)
{
    CXMLLogMessage message(wszText);
    message.AddStringParameter(L"Remote Address", pContext->GetTcpRemoteAddress());
    LogGuestMessage(relay, LOG_LEVEL_STATUS, message);
}

}  // namespace

// Registers a guest for the address, then starts the link that will carry it. A non-null result
// says only that the link was started: the session itself begins in HandleRtspClientConnect or
// HandleRtmpClientConnect. The caller owns the reference it gets back.
CMessagingConnectionContext* CMessagingProtocolManagement::StartStreamToServer(
    INetworkConnectionsProvider* pProvider, const char* szUrl, int32_t iDeviceID, int32_t iVideoChannel,
    int32_t iAudioChannel, const wchar_t* wszUserName, const wchar_t* wszPassword, int32_t iCarrier)
{
    CTraceScope trace("MPM::SSTS");
    SClientStreamAddress address;
    // The parse stands last in the condition, so szUrl is known to be non-null when it is read and
    // address is filled once the function goes on.
    if (m_bReleasing.load() || pProvider == nullptr || szUrl == nullptr || !m_pGuests ||
        !ParseClientStreamAddress(szUrl, address))
        return nullptr;
    std::wstring userName = wszUserName != nullptr ? wszUserName : L"";
    // A user inside the address wins over wszUserName, which is only the fallback.
    if (address.bHasUser)
        UTF8ToWide(address.user.data(), address.user.size(), userName);
    std::string application;
    std::string streamName;
    if (address.iConnectionFormat == ConnectionFormatRtmp &&
        !SplitRtmpStreamPath(address.path, application, streamName)) {
        // Without a stream name there is nothing to publish.
        LogClientText(*this, LOG_LEVEL_ERROR, L"RTMP address must contain both app and obj");
        return nullptr;
    }
    CStickyPtr<CGuestMonitorChannel> guest;
    guest.Assign(new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>());
    guest->SetFormat(address.iGuestFormat);
    guest->SetDeviceId(iDeviceID);
    guest->SetVideoChannel(iVideoChannel);
    guest->SetAudioChannel(iAudioChannel);
    // Any other iCarrier leaves the carrier the guest was created with.
    if (iCarrier == GUEST_CARRIER_CONNECTION || iCarrier == GUEST_CARRIER_UDP)
        guest->SetCarrier(iCarrier);
    CStickyPtr<IXMLLogger> logger;
    guest->SetLogger(GetLogger(logger));
    // The guest is registered before the link exists because the prepare step below hands this id
    // to the link. From here on, a failure has to take the guest out of the map again.
    const int32_t iGuestID = AddGuestMonitorChannel(guest.Get());
    guest->SetGuestId(iGuestID);
    // What is stored depends on what later requests need. RTMP keeps just the stream name for the
    // publish, as the application travels with the link; RTSP keeps the whole request URL, on
    // which the SETUP and RECORD lines are built.
    switch (address.iConnectionFormat) {
    case ConnectionFormatRtmp:
        guest->SetText(GUEST_TEXT_STREAM_NAME, streamName);
        break;
    case ConnectionFormatRtsp:
        guest->SetText(GUEST_TEXT_STREAM_URL, address.requestUrl);
        break;
    default:
        guest->SetText(GUEST_TEXT_STREAM_URL, address.path);
        break;
    }
    if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Connecting client stream");
        message.AddStringParameter(L"Address", address.host);
        message.AddIntParameter(L"Port", address.iPort);
        message.AddIntParameter(L"Format", address.iConnectionFormat);
        message.AddWideStringParameter(L"User", userName);
        message.AddIntParameter(L"Monitor channel ID", iGuestID);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    CMonitorIdentification identification;
    identification.m_userName = userName;
    identification.m_password = wszPassword != nullptr ? wszPassword : L"";
    SOutgoingLink link;
    link.pProvider = pProvider;
    link.targetAddress = address.host;
    link.iTcpPort = address.iPort;
    link.iTransport = kTransportTcp;
    link.format = static_cast<EConnectionFormat>(address.iConnectionFormat);
    // The link description points at a local, and the prepare lambda captures locals by reference,
    // so neither may be used after this function returns.
    link.pIdentification = &identification;
    link.prepare = [&](CMessagingConnectionContext* pLink) {
        // The link knows its guest before any poll can connect it.
        pLink->SetGuestMonitorId(iGuestID);
        pLink->SetGuestSendBuffer(guest.Get());
        if (address.iConnectionFormat == ConnectionFormatRtmp) {
            // For host h, port 1935 and application live, the part after the scheme is
            // h:1935/live. The stream name is left out, as it goes to the server with the publish.
            const std::string tcUrl =
                "rtmp://" + address.host + ":" + std::to_string(address.iPort) + "/" + application;
            pLink->SetRtmpClientTarget(application, tcUrl, m_iRtmpClientStepTimeout.load());
        }
        // Set here so that BindClientGuest finds this same link on the guest at connect time and
        // does not take it for a foreign one.
        guest->SetConnectionContext(pLink);
        guest->SetCounters(guest->GetUc() + 1, guest->GetSc());
    };
    CMessagingConnectionContext* pContext = StartOutgoingLink(link);  // the caller's reference
    if (pContext == nullptr) {
        // Undoes the registration above; otherwise a guest that no link serves would stay in the
        // map.
        m_pGuests->RemoveGuestMonitorChannel(iGuestID);
        return nullptr;
    }
    return pContext;
}

// Returns false only when no guest is found for the link. A guest held by another link still gives
// true, but no streams are requested for it.
bool CMessagingProtocolManagement::HandleRtspClientConnect(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::HRTSPCC");
    CStickyPtr<CGuestMonitorChannel> guest;
    if (FindClientGuest(*this, m_pGuests.get(), pContext, L"No guest monitor ID for RTSP client connect",
                        L"No guest monitor for RTSP client connect", guest) == nullptr)
        return false;
    LogClientConnect(*this, pContext, L"RTSP Client Connect");
    // The ANNOUNCE follows from the guest output once the codec headers are known.
    if (BindClientGuest(*this, *guest.Get(), pContext))
        RequestGuestStreams(pContext, guest.Get(), true);
    return true;
}

bool CMessagingProtocolManagement::HandleRtmpClientConnect(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::HRTMPCC");
    CStickyPtr<CGuestMonitorChannel> guest;
    if (FindClientGuest(*this, m_pGuests.get(), pContext, L"No guest monitor ID for RTMP client connect",
                        L"No guest monitor for RTMP client connect", guest) == nullptr)
        return false;
    LogClientConnect(*this, pContext, L"RTMP Client Connect");
    // This return and the one after a failed publish report true as well, yet request no media.
    // After a failed publish the guest stays in the registered state that the binding gave it.
    if (!BindClientGuest(*this, *guest.Get(), pContext))
        return true;
    // The id comes from the current link, so it is copied again at every connect and before the
    // publish.
    guest->SetMessageStreamId(pContext->GetRtmpClientStreamId());
    if (!pContext->SendRtmpClientPublish(guest->GetText(GUEST_TEXT_STREAM_NAME)))
        return true;
    // The server takes media from the publish on.
    guest->SetState(GUEST_STATE_PLAYING);
    RequestGuestStreams(pContext, guest.Get(), true);
    return true;
}

bool CMessagingProtocolManagement::SendRtspClientSetup(CMessagingConnectionContext* pContext,
                                                       CGuestMonitorChannel* pGuest, int iTrack)
{
    CTraceScope trace("MPM::SRTSPCS");
    if (pContext == nullptr || pGuest == nullptr)
        return false;
    std::string request = ClientRequestHead(
        *pContext, "SETUP " + pGuest->GetText(GUEST_TEXT_STREAM_URL) + "/trackID=" + std::to_string(iTrack));
    // The carrier decides the offer. UDP names the port pair 12655-12656; any other carrier
    // interleaves the media on the RTSP connection, with channels 2-3 for track 1 and 4-5 for
    // track 2. Both branches end with the blank line that the head lacks.
    if (pGuest->GetCarrier() == GUEST_CARRIER_UDP)
        request += "Transport: RTP/AVP/UDP;client_port=" + std::to_string(kClientUdpPort) + "-" +
                   std::to_string(kClientUdpPort + 1) + ";mode=record\r\n\r\n";
    else
        request += "Transport: RTP/AVP/TCP;interleaved=" + std::to_string(2 * iTrack) + "-" +
                   std::to_string(2 * iTrack + 1) + ";mode=record\r\n\r\n";
    return pContext->SendMessageOrToGuest(request.data(), static_cast<int>(request.size()));
}

bool CMessagingProtocolManagement::SendRtspClientRecord(CMessagingConnectionContext* pContext,
                                                        CGuestMonitorChannel* pGuest)
{
    CTraceScope trace("MPM::SRTSPCR");
    if (pContext == nullptr || pGuest == nullptr)
        return false;
    // RECORD adds no headers of its own, so the extra line break is the blank line that ends the
    // request.
    const std::string request =
        ClientRequestHead(*pContext, "RECORD " + pGuest->GetText(GUEST_TEXT_STREAM_URL)) + "\r\n";
    return pContext->SendMessageOrToGuest(request.data(), static_cast<int>(request.size()));
}

// Moves the session one step per reply. The stage stored on the guest tells which request is being
// answered, so the next request goes out only after the reply to the last one. With both media the
// order is ANNOUNCE, SETUP of track 1, SETUP of track 2, RECORD.
bool CMessagingProtocolManagement::HandleRtspServerReply(CMessagingConnectionContext* pContext, int iStatusCode,
                                                         const char* szTransport, const char* szSession)
{
    CTraceScope trace("MPM::HRTSPSR");
    CStickyPtr<CGuestMonitorChannel> guest;
    if (FindClientGuest(*this, m_pGuests.get(), pContext, L"No guest monitor ID for RTSP server reply",
                        L"No guest monitor for RTSP server reply", guest) == nullptr)
        return false;
    const bool bOk = iStatusCode == 200;
    const int iStage = guest->GetRtspStage();
    {
        CXMLLogMessage message(L"RTSP Server Reply");
        message.AddIntParameter(L"Code", iStatusCode);
        message.AddIntParameter(L"Client Stage", iStage);
        LogGuestMessage(*this, bOk ? LOG_LEVEL_STATUS : LOG_LEVEL_ERROR, message);
    }
    // Stored before any request is built below, because ClientRequestHead reads it: the request
    // that follows this reply already carries the session. A reply that names none leaves the
    // earlier one in place.
    if (szSession != nullptr && *szSession != '\0')
        pContext->SetRtspClientSession(szSession);
    const std::string transport = szTransport != nullptr ? szTransport : "";
    CGuestMonitorChannel& g = *guest.Get();
    // The next SETUP, or RECORD when no medium is left.
    auto sendVideoOrRecord = [&] {
        // A negative channel means the guest does not carry that medium, either from the start or
        // because its SETUP was refused.
        if (g.GetVideoChannel() >= 0) {
            g.SetValue(1, 2 * kVideoTrack);
            // The stage changes before the request leaves, so that a quick reply already finds the
            // stage it answers.
            g.SetRtspStage(RtspClientStageVideoSetupSent);
            SendRtspClientSetup(pContext, &g, kVideoTrack);
        } else {
            g.SetRtspStage(RtspClientStageRecordSent);
            SendRtspClientRecord(pContext, &g);
        }
    };
    std::string statusText;
    switch (iStage) {
    case RtspClientStageAnnounceSent:
        // A refused ANNOUNCE stops the exchange: no further request is sent, and later replies
        // reach the default case.
        if (!bOk) {
            g.SetRtspStage(RtspClientStageAnnounceRefused);
        } else if (g.GetAudioChannel() >= 0) {
            // The value is 2 * 1 = 2, the first channel of the pair 2-3 that an interleaved SETUP
            // offers for audio; video gets 4 in the same way.
            g.SetValue(2, 2 * kAudioTrack);
            g.SetRtspStage(RtspClientStageAudioSetupSent);
            SendRtspClientSetup(pContext, &g, kAudioTrack);
        } else {
            sendVideoOrRecord();
        }
        break;
    case RtspClientStageAudioSetupSent:
        // A refused SETUP drops only its own medium. The channel becomes -1 and the exchange goes
        // on, so a server that takes no audio can still receive the video.
        if (bOk)
            ApplyRtspTransport(pContext, &g, kAudioTrack, transport, statusText);
        else
            g.SetAudioChannel(-1);
        sendVideoOrRecord();
        break;
    case RtspClientStageVideoSetupSent:
        if (bOk)
            ApplyRtspTransport(pContext, &g, kVideoTrack, transport, statusText);
        else
            g.SetVideoChannel(-1);
        // Video is the last track to be set up, so RECORD follows whether or not the server
        // accepted it.
        g.SetRtspStage(RtspClientStageRecordSent);
        SendRtspClientRecord(pContext, &g);
        break;
    case RtspClientStageRecordSent:
        if (bOk) {
            // An RTSP guest starts playing only when RECORD is accepted, whereas an RTMP guest
            // does so right after its publish is sent.
            g.SetState(GUEST_STATE_PLAYING);
            g.SetRtspStage(RtspClientStageRecording);
        } else {
            g.SetRtspStage(RtspClientStageRecordRefused);
        }
        break;
    // A reply at any other stage, such as one that comes while already recording, is logged and
    // may update the session id, but sends nothing and leaves the stage alone.
    default:
        break;
    }
    return true;
}
