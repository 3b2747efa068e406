// The RTSP server and the guests it creates: the stream name, a guest per
// DESCRIBE, the transport of each track, PLAY with its RTP-Info, the
// keep-alives and TEARDOWN; the guest side of a link's end.
#include <cstring>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsSender.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/guests/GuestOutput.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/guests/StreamSourceIdentifier.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamsMap.h"

namespace {

constexpr char kStreamPrefix[] = "/stream/";
// Guests of one stream past which a starting player waits for the next key
// frame instead of asking the device for one.
constexpr int kKeyFrameRequestGuests = 5;
// sizeof counts the terminating null of the array, so this is 9 - 1 = 8 characters. With a pointer
// instead of an array it would be the size of the pointer.
constexpr size_t kStreamPrefixLength = sizeof(kStreamPrefix) - 1;

// Builds a message with at most one integer parameter and hands it to LogGuestMessage. Without
// wszName the value is dropped, so a caller that wants iValue logged must name it.
void LogText(CMessagingProtocolManagement& relay, int iLevel, const wchar_t* wszText, const wchar_t* wszName = nullptr,
             int iValue = 0)
{
    CXMLLogMessage message(wszText);
    if (wszName != nullptr)
        message.AddIntParameter(wszName, iValue);
    LogGuestMessage(relay, iLevel, message);
}

// The stream name of a "/stream/<name>.sdp" path; false for other paths.
bool StreamNameOfDescribe(const std::string& path, std::string& name)
{
    // A path shorter than the prefix compares unequal, so no length check is needed before this,
    // not even for an empty path.
    if (path.compare(0, kStreamPrefixLength, kStreamPrefix) != 0)
        return false;
    // The name ends at the first slash or dot after the prefix. In "/stream/abc.sdp" the dot is at
    // 11 and the name is the 3 characters from 8. In "/stream/a/b.sdp" the search stops at the
    // slash, and the rest, "/b.sdp", is refused below.
    const size_t extension = path.find_first_of("/.", kStreamPrefixLength);
    // A dot right after the prefix, as in "/stream/.sdp", would give an empty name and is refused
    // here.
    if (extension == std::string::npos || extension <= kStreamPrefixLength)
        return false;
    // The whole rest must be ".sdp", so a query or a further path element after it makes the path
    // fail too.
    if (path.compare(extension, std::string::npos, ".sdp") != 0)
        return false;
    name = path.substr(kStreamPrefixLength, extension - kStreamPrefixLength);
    return true;
}

// The track a SETUP path names: 1 audio, 2 video; 0 undecided.
int TrackOfSetup(const std::string& path, const CGuestMonitorChannel& guest, bool& bGuessed)
{
    bGuessed = false;
    const size_t at = path.find("trackID=");
    if (at != std::string::npos) {
        int64_t llValue = 0;
        // Reading starts behind the 8 characters of "trackID=". The bound is tested before each
        // digit, so at most four are taken ("12345" gives 1234) and the cast to int cannot
        // overflow. With no digit the result is 0, which SETUP answers with 459.
        for (size_t i = at + 8; i < path.size() && path[i] >= '0' && path[i] <= '9' && llValue < 1000; ++i)
            llValue = llValue * 10 + (path[i] - '0');
        return static_cast<int>(llValue);
    }
    if (path.find("audio") != std::string::npos)
        return 1;
    if (path.find("video") != std::string::npos)
        return 2;
    // Set even when the guest's one channel settles the answer below: it tells the caller that the
    // path itself named no track.
    bGuessed = true;
    const bool bVideo = guest.GetVideoChannel() >= 0;
    const bool bAudio = guest.GetAudioChannel() >= 0;
    // With just one of the two channels the track is that one. With both or neither the answer
    // stays 0, as nothing tells them apart.
    return bVideo == bAudio ? 0 : bVideo ? 2 : 1;
}

// The player's RTCP port of a transport entry: the end of its port range
// ("client_port=5000-5001"), else the one after its RTP port.
int RtcpPortOfEntry(const SRtspTransportEntry& entry, bool bServerSide)
{
    // On an accepted link the peer is the client and its ports stand under client_port. On a link
    // this side opened the peer is the server, so its ports stand under server_port.
    const char* szKey = bServerSide ? "client_port=" : "server_port=";
    size_t at = entry.text.find(szKey);
    if (at != std::string::npos) {
        at += std::strlen(szKey);
        while (at < entry.text.size() && entry.text[at] >= '0' && entry.text[at] <= '9')
            ++at;
        // A second port needs at least one character after the dash. "client_port=5000-5001" gives
        // 5001 here; "client_port=5000" has no dash and falls through to the port after the RTP
        // port, also 5001.
        if (at + 1 < entry.text.size() && entry.text[at] == '-') {
            int iPort = 0;
            // The loop stops as soon as the number passes 65535, so a long run of digits cannot
            // overflow the int. Such a number is then refused and the fallback is used.
            for (size_t i = at + 1; i < entry.text.size() && entry.text[i] >= '0' && entry.text[i] <= '9' &&
                                    iPort <= 65535;
                 ++i)
                iPort = iPort * 10 + (entry.text[i] - '0');
            if (iPort > 0 && iPort <= 65535)
                return iPort;
        }
    }
    return entry.iPort + 1;
}

}  // namespace

// The RTSP request handlers below call this before anything else. The announcement hangs on the
// count being exactly 1, so a link is announced with its first request and not again with later
// ones.
void CMessagingProtocolManagement::CountRtspRequest(CMessagingConnectionContext* pContext)
{
    if (pContext->CountRequest() == 1)
        AnnounceNewConnection(pContext, true);
}

// Returns 0 for a registered guest, 2 when the link has no access to the device and 1 for any
// other refusal. DESCRIBE turns 2 into a request for authentication and 1 into a 404; the RTMP
// side treats both as a failure. On failure neither the caller's guest pointer nor the link's
// guest id has been touched.
int CMessagingProtocolManagement::AddGuestMonitor(CMessagingConnectionContext* pContext, const std::string& streamName,
                                                  CStickyPtr<CGuestMonitorChannel>& guest)
{
    CTraceScope trace("MPM::AGM");
    SStreamSourceIdentifier source;
    // A negative channel index means that the stream lacks that track. One of the two must be
    // there, or the guest would have nothing to receive.
    if (pContext == nullptr || !ParseStreamSourceIdentifier(streamName.data(), streamName.size(), source) ||
        source.iDeviceID <= 0 || (source.iVideoChannel < 0 && source.iAudioChannel < 0))
        return 1;
    // Asked before the device is looked up, so a link without access gets 2 whether the device is
    // present or not.
    if (!pContext->HasDeviceAccess(source.iDeviceID, AccessLevelPassive))
        return 2;
    CStickyPtr<CCaptureDeviceChannel> device;
    CCaptureDeviceStatus status;
    // A device that is not local must also be found by FindDevice. Either kind needs a status,
    // since its channel lists bound the indexes below.
    if ((!IsLocalDevice(source.iDeviceID) && FindDevice(source.iDeviceID, device) == nullptr) ||
        !GetDeviceStatus(source.iDeviceID, status))
        return 1;
    // The casts keep the comparison signed. Against an unsigned size an index of -1 would become a
    // huge number, and a stream with audio alone would be refused for its missing video.
    if (source.iVideoChannel >= static_cast<int32_t>(status.VideoChannels.size()) ||
        source.iAudioChannel >= static_cast<int32_t>(status.AudioChannels.size()))
        return 1;
    guest.Assign(new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>());
    guest->SetDeviceId(source.iDeviceID);
    guest->SetVideoChannel(source.iVideoChannel);
    guest->SetAudioChannel(source.iAudioChannel);
    guest->SetMulticastAllowed(source.bMulticastAllowed);
    guest->SetCarrier(source.iCarrier);
    CStickyPtr<IXMLLogger> logger;
    guest->SetLogger(GetLogger(logger));
    // The device and channels must be set before this call, which reads the rates by them. The
    // link keeps the returned id, and later requests look the guest up by it.
    pContext->SetGuestMonitorId(AddGuestMonitorChannel(guest.Get()));
    pContext->SetGuestSendBuffer(guest.Get());
    guest->SetConnectionContext(pContext);
    guest->SetText(GUEST_TEXT_STREAM_NAME, streamName);
    // Counts this link as a user of the guest. HandleGuestConnectionTermination takes one off
    // again for a link that was not accepted.
    guest->SetCounters(guest->GetUc() + 1, guest->GetSc());
    return 0;
}

// Fills in what the device status tells about the guest's channels, then registers it and returns
// its id. A missing status or a bad rate is logged but does not stop the registration.
int32_t CMessagingProtocolManagement::AddGuestMonitorChannel(CGuestMonitorChannel* pGuest)
{
    CTraceScope trace("MPM::AGMC");
    pGuest->SetState(GUEST_STATE_REGISTERED);
    CCaptureDeviceStatus status;
    const int32_t iDeviceID = pGuest->GetDeviceId();
    if (!GetDeviceStatus(iDeviceID, status)) {
        LogText(*this, LOG_LEVEL_WARNING, L"No device status when adding guest monitor channel", L"Device ID",
                iDeviceID);
    } else {
        if (pGuest->GetVideoChannel() >= 0) {
            const int32_t iRate = status.GetVideoChannelFrameRate(pGuest->GetVideoChannel(), 0);
            // A rate below 1 is reported and then stored all the same, so code that uses the
            // guest's rate must be ready for it.
            if (iRate < 1) {
                CXMLLogMessage message(L"Invalid video frame rate when adding guest monitor channel");
                message.AddIntParameter(L"Device ID", iDeviceID);
                message.AddIntParameter(L"Frame rate", iRate);
                LogGuestMessage(*this, LOG_LEVEL_WARNING, message);
            }
            pGuest->SetFrameRate(iRate);
        }
        if (pGuest->GetAudioChannel() >= 0) {
            const int32_t iRate = status.GetAudioChannelSampleRate(pGuest->GetAudioChannel());
            if (iRate < 1) {
                CXMLLogMessage message(L"Invalid audio sample rate when adding guest monitor channel");
                message.AddIntParameter(L"Device ID", iDeviceID);
                message.AddIntParameter(L"Sample rate", iRate);
                LogGuestMessage(*this, LOG_LEVEL_WARNING, message);
            }
            pGuest->SetAudioSampleRate(iRate);
        }
    }
    // Inserted last, so that a lookup by id finds a guest whose state and rates are already set.
    return m_pGuests->InsertGuestMonitorChannel(pGuest);
}

// Sends one start or stop command for each channel the guest has. Media type 1 is video and 2 is
// audio here, the reverse of the RTSP track numbers, where 1 is audio and 2 is video.
bool CMessagingProtocolManagement::RequestGuestStreams(CMessagingConnectionContext* pContext,
                                                       CGuestMonitorChannel* pGuest, bool bStart)
{
    if (pContext == nullptr || pGuest == nullptr)
        return false;
    SCaptureDeviceCommand command;
    command.m_eType = bStart ? CaptureDeviceCommandStartStreaming : CaptureDeviceCommandStopStreaming;
    command.m_iDeviceID = pGuest->GetDeviceId();
    // The guest id is taken from the link, not from pGuest, so the link must already carry it when
    // this is called. Guest 17 gives L"17".
    command.m_monitorsChain = std::to_wstring(pContext->GetGuestMonitorId());
    bool bSent = true;
    const struct {
        int32_t iType;
        int32_t iIndex;
    } channels[] = {{1, pGuest->GetVideoChannel()}, {2, pGuest->GetAudioChannel()}};
    for (const auto& channel : channels) {
        if (channel.iIndex < 0)
            continue;
        command.m_iMediaType = channel.iType;
        command.m_iIndex = channel.iIndex;
        // The send stands left of the && so that it runs even after an earlier failure. The other
        // way round, a failed video command would leave the audio command unsent.
        bSent = SendCommandToDevice(command, pContext, true) && bSent;
    }
    return bSent;
}

void CMessagingProtocolManagement::RequestGuestKeyFrame(CGuestMonitorChannel* pGuest)
{
    const int32_t iIndex = pGuest->GetVideoChannel();
    // Nothing to ask for without a video channel, or when the guest has already been marked as
    // having seen a key frame.
    if (iIndex < 0 || pGuest->HasFlag(GUEST_FLAG_KEY_FRAME_SEEN) || !m_pMediaStreams)
        return;
    const SMediaStreamKey key{pGuest->GetDeviceId(), 1, iIndex};
    CStickyPtr<CMediaStream> stream;
    if (m_pMediaStreams->GetMediaStream(key, stream) == nullptr)
        return;
    int iLocal = 0;
    int iRemote = 0;
    int iGuests = 0;
    stream->CountTargets(iLocal, iRemote, iGuests);
    // A count of exactly 5 still asks the device; from 6 on the player waits for the next regular
    // key frame.
    if (iGuests > kKeyFrameRequestGuests)
        return;
    SCaptureDeviceCommand refresh;
    refresh.m_eType = CaptureDeviceCommandRefreshEncoder;
    refresh.m_iDeviceID = key.iDeviceID;
    refresh.m_iMediaType = 1;
    refresh.m_iIndex = iIndex;
    refresh.m_iMediaStreamDestination = 0;
    SendCommandToDevice(refresh, nullptr, true);
}

void CMessagingProtocolManagement::HandleGuestConnectionTermination(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::HGCT");
    const int32_t iGuestID = pContext != nullptr ? pContext->GetGuestMonitorId() : 0;
    if (iGuestID == 0 || !m_pGuests)
        return;
    // An accepted link has its guest to itself and goes straight to the removal. For other links
    // the use count decides: from 2 it falls to 1 and the guest stays with its streams, from 1 it
    // falls to 0 and the guest goes.
    if (!pContext->IsAccepted()) {
        // A stream pushed to a server goes on while another link sends it.
        CStickyPtr<CGuestMonitorChannel> guest;
        if (m_pGuests->FindGuestMonitorChannel(iGuestID, guest) != nullptr) {
            const int32_t iUses = guest->GetUc() - 1;
            guest->SetCounters(iUses, guest->GetSc());
            // The guest lets go of this link even if it lives on for another one.
            guest->DetachConnectionContext(pContext);
            if (iUses > 0)
                return;
        }
    }
    // Both calls go by id, so they also run when the lookup above found no guest, and stream
    // targets still held under that id are dropped.
    m_pGuests->RemoveGuestMonitorChannel(iGuestID);
    DisconnectGuestTargets(iGuestID);
}

void CMessagingProtocolManagement::DisconnectGuestTargets(int32_t iGuestID)
{
    if (!m_pMediaStreams)
        return;
    std::vector<SMediaStreamKey> removed;
    // DisconnectTargets fills the list with the streams to be given up. Those keys alone are taken
    // out of m_guestStreams and stopped at the device.
    m_pMediaStreams->DisconnectTargets(SMediaStreamTarget{STREAM_TARGET_GUEST, iGuestID}, removed);
    for (const SMediaStreamKey& key : removed) {
        m_guestStreams.Remove(key);
        SendStopStreamingCommand(key);
    }
}

bool CMessagingProtocolManagement::HandleRtspOptionsRequest(CMessagingConnectionContext* pContext, const char*)
{
    CTraceScope trace("MPM::HRTSPOQ");
    CountRtspRequest(pContext);
    // The CSeq repeats the request's number so that the client can match the answer to it, and the
    // empty line ends the headers. No guest is needed for this.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(pContext->GetCSeq()) +
                              "\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n\r\n";
    return pContext->SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
}

bool CMessagingProtocolManagement::HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    CTraceScope trace("MPM::HRTSPDQ");
    CountRtspRequest(pContext);
    // Must come before AddGuestMonitor, whose access check depends on the login the link has by
    // then.
    CheckHttpAuthorizationHeader(pContext, "DESCRIBE", nullptr);
    std::string name;
    // Returns before the earlier guest is touched, so a DESCRIBE with an unusable path leaves the
    // link's present session as it was.
    if (szUrl == nullptr || !StreamNameOfDescribe(szUrl, name))
        return pContext->SendRtspStatusReply(404, "Not Found");
    // A second DESCRIBE makes a second guest; the first leaves the
    // registry and its streams, but the link's login stays.
    CStickyPtr<CGuestMonitorChannel> previous;
    const int32_t iPreviousID = pContext->GetGuestMonitorId();
    if (iPreviousID != 0) {
        // The pointer is fetched before the removal because the old guest's output is still needed
        // further down. The link's id is cleared at once: if this DESCRIBE then fails, the link
        // has no guest and a SETUP gets 454.
        m_pGuests->FindGuestMonitorChannel(iPreviousID, previous);
        m_pGuests->RemoveGuestMonitorChannel(iPreviousID);
        pContext->SetGuestMonitorId(0);
    }
    CStickyPtr<CGuestMonitorChannel> guest;
    const int iResult = AddGuestMonitor(pContext, name, guest);
    // The old guest's streams go once the new one holds its own, so that a
    // stream both watch never stops at the device.
    struct SDisconnectLater {
        CMessagingProtocolManagement* pRelay;
        int32_t iGuestID;
        ~SDisconnectLater()
        {
            // As a destructor this runs at each return below, the refusals included, and after the
            // returned expression is evaluated. The new guest's start commands are therefore sent
            // before the old targets go. On a first DESCRIBE the id is 0 and nothing happens.
            if (iGuestID != 0)
                pRelay->DisconnectGuestTargets(iGuestID);
        }
    } disconnect{this, iPreviousID};
    switch (iResult) {
    case 0:
        break;
    case 2:
        return RequestAuthentication(pContext);
    default:
        return pContext->SendRtspStatusReply(404, "Not Found");
    }
    if (previous) {
        // What the old guest had begun to send ends before the new one's.
        guest->TakeOutputFrom(*previous.Get());
        // The link serves the new guest from here on; AddGuestMonitor has already attached it
        // there.
        previous->DetachConnectionContext(pContext);
    }
    guest->SetFormat(GUEST_FORMAT_RTSP);
    // The answer to this request goes out later, so its CSeq is kept with the guest until then.
    guest->SetReplySequence(pContext->GetCSeq());
    CCaptureDeviceStatus status;
    // The status is read a second time because the device can change or go after AddGuestMonitor
    // checked it. The channels must still exist before streams are requested.
    if (!GetDeviceStatus(guest->GetDeviceId(), status) ||
        guest->GetVideoChannel() >= static_cast<int32_t>(status.VideoChannels.size()) ||
        guest->GetAudioChannel() >= static_cast<int32_t>(status.AudioChannels.size()))
        return true;
    guest->SetState(GUEST_STATE_REGISTERED);
    // The SDP answers once the codec headers are known (the guest output).
    return RequestGuestStreams(pContext, guest.Get(), true);
}

// For callers with no use for the transport echo: the same steps, with the echo dropped.
int CMessagingProtocolManagement::ApplyRtspTransport(CMessagingConnectionContext* pContext,
                                                     CGuestMonitorChannel* pGuest, int iTrack,
                                                     const std::string& transport, std::string& statusText)
{
    std::string echo;
    return ApplyRtspTransport(pContext, pGuest, iTrack, transport, statusText, echo);
}

// Applies one Transport header to a track and returns the RTSP status code, with its reason phrase
// in statusText. The echo is filled for a refusal too. Without a context the link counts as not
// accepted and the peer address is empty.
int CMessagingProtocolManagement::ApplyRtspTransport(CMessagingConnectionContext* pContext,
                                                     CGuestMonitorChannel* pGuest, int iTrack,
                                                     const std::string& transport, std::string& statusText,
                                                     std::string& echo)
{
    CTraceScope trace("MPM::ARTSPT");
    const bool bServerSide = pContext != nullptr && pContext->IsAccepted();
    SRtspTransportEntry entry;
    const bool bAcceptable = ChooseRtspTransportEntry(transport, bServerSide, pGuest->IsMulticastAllowed(), entry);
    echo = EchoRtspTransportEntry(entry.text);
    CXMLLogMessage message(L"RTSP Channel Setup");
    message.AddIntParameter(L"track ID", iTrack);
    message.AddStringParameter(L"Transport", transport);
    message.AddBoolParameter(L"Multicast", entry.bMulticast);
    // Nothing of the guest has been changed up to here, so a refused transport leaves an earlier
    // setup of the track in force.
    if (!bAcceptable) {
        LogGuestMessage(*this, LOG_LEVEL_STATUS, message);
        statusText = "Unsupported Transport";
        return 461;
    }
    const std::string peer = pContext != nullptr ? pContext->GetTcpRemoteAddress() : std::string();
    if (!entry.destination.empty() && entry.destination != peer && pGuest->NoteForeignDestination()) {
        // Media goes to the player that asked, never to a third host.
        CXMLLogMessage foreign(L"RTSP destination other than the client ignored");
        foreign.AddStringParameter(L"Destination", entry.destination);
        foreign.AddStringParameter(L"Client", peer);
        LogGuestMessage(*this, LOG_LEVEL_WARNING, foreign);
    }
    // A negative port means the entry named none, and then no UDP sender is set up.
    if (entry.iPort >= 0) {
        message.AddIntParameter(L"UDP Port", entry.iPort);
        const char* szAddress = peer.empty() ? nullptr : peer.c_str();
        // Track 1 is audio and 2 is video; any other number sets up both with the same address and
        // port.
        if (iTrack == 1)
            pGuest->SetupAudioTrack(szAddress, entry.iPort, 0);
        else if (iTrack == 2)
            pGuest->SetupVideoTrack(szAddress, entry.iPort, 0);
        else
            pGuest->SetupAllTracks(szAddress, entry.iPort, 0);
        // Made once per guest: the SETUP of a second track finds the sender and keeps it. It sends
        // to the port after the first track's RTP port, so 5000 gives 5001.
        CStickyHolder<IPacketsSender> report(pGuest->GetReportSender());
        if (!report && pContext != nullptr && pContext->GetConnectionsProvider() != nullptr) {
            IPacketsSender* pSender = pContext->GetConnectionsProvider()->CreatePacketsSender();
            if (pSender != nullptr) {
                pSender->SetDestination(peer.c_str(), false, false, entry.iPort + 1);
                pGuest->SetReportSender(pSender);
            }
        }
        // Each track's sender reports go to the RTCP port the player named
        // for it, and its receiver reports come back beside our media port.
        if ((iTrack == 1 || iTrack == 2) && entry.iCarrier != GUEST_CARRIER_CONNECTION && pContext != nullptr)
            SetupGuestRtcpTrack(*this, *pContext, *pGuest, iTrack, peer, RtcpPortOfEntry(entry, bServerSide));
    }
    // An entry without a carrier leaves the one the guest took from its stream name.
    if (entry.iCarrier != 0) {
        pGuest->SetCarrier(entry.iCarrier);
        if (entry.iCarrier == GUEST_CARRIER_CONNECTION) {
            message.AddCStringParameter(L"Carrier", "TCP");
            // Without a channel named, each track takes the pair RFC 2326 suggests.
            const int iChannel = entry.iInterleaved >= 0 ? entry.iInterleaved : (iTrack == 1 ? 2 : 0);
            message.AddIntParameter(L"Interleave index", iChannel);
            // The guest's values are numbered like the media types: 2 holds the audio channel and
            // 1 the video channel. When the player names no channel, audio gets 2 and video gets
            // 0, so the two cannot collide on the link.
            if (iTrack == 1)
                pGuest->SetValue(2, iChannel);
            else if (iTrack == 2)
                pGuest->SetValue(1, iChannel);
        }
    }
    LogGuestMessage(*this, LOG_LEVEL_STATUS, message);
    statusText = "OK";
    return 200;
}

bool CMessagingProtocolManagement::HandleRtspSetupRequest(CMessagingConnectionContext* pContext, const char* szUrl,
                                                          const char* szTransport)
{
    CTraceScope trace("MPM::HRTSPSQ");
    CountRtspRequest(pContext);
    const int32_t iGuestID = pContext->GetGuestMonitorId();
    // SETUP relies on the guest a DESCRIBE has made on the same link. The id alone is not enough:
    // the guest may have left the registry since, which the lookup below catches with the same
    // 454.
    if (iGuestID == 0) {
        LogText(*this, LOG_LEVEL_WARNING, L"No guest monitor ID for RTSP setup");
        return pContext->SendRtspStatusReply(454, "Session Not Found");
    }
    CStickyPtr<CGuestMonitorChannel> guest;
    if (m_pGuests->FindGuestMonitorChannel(iGuestID, guest) == nullptr) {
        LogText(*this, LOG_LEVEL_WARNING, L"No guest monitor for RTSP setup");
        return pContext->SendRtspStatusReply(454, "Session Not Found");
    }
    bool bGuessed = false;
    const int iTrack = TrackOfSetup(szUrl != nullptr ? szUrl : "", *guest.Get(), bGuessed);
    if (bGuessed)
        LogText(*this, LOG_LEVEL_WARNING, L"RTSP cannot decide which track to setup");
    // The aggregate URL of a session with two tracks names neither.
    if (iTrack == 0)
        return pContext->SendRtspStatusReply(459, "Aggregate Operation Not Allowed");
    std::string statusText;
    std::string echo;
    // The reply below is built from the code and the text alike for 200 and 461, so a refusal also
    // carries the session and the echoed transport.
    const int iCode = ApplyRtspTransport(pContext, guest.Get(), iTrack, szTransport != nullptr ? szTransport : "",
                                         statusText, echo);
    // Read after the transport is applied, since that sets up the track. A port of 6000 is
    // answered as "6000-6001"; 0, for a track without one, as "0-0" and not "0-1".
    const int iPort = guest->GetTrackValue(iTrack);
    const std::string reply = "RTSP/1.0 " + std::to_string(iCode) + " " + statusText +
                              "\r\nCSeq: " + std::to_string(pContext->GetCSeq()) +
                              "\r\nSession: " + std::to_string(iGuestID) + ";timeout=60\r\nTransport: " + echo +
                              ";server_port=" + std::to_string(iPort) + "-" +
                              std::to_string(iPort != 0 ? iPort + 1 : 0) + "\r\n\r\n";
    return pContext->SendMessageOrToGuest(reply.data(), static_cast<int>(reply.size()));
}

// Appends the sequence number and time at which the stream goes on. If the stream or its RTP state
// is not there, the header is left as it was and PLAY names the track's URL without them.
bool CMessagingProtocolManagement::AppendRtpInfo(CGuestMonitorChannel* pGuest, int32_t iMediaType,
                                                 std::string& header)
{
    const int32_t iIndex = iMediaType == 1 ? pGuest->GetVideoChannel() : pGuest->GetAudioChannel();
    CStickyPtr<CMediaStream> stream;
    uint64_t qwState = 0;
    if (!m_pMediaStreams ||
        m_pMediaStreams->GetMediaStream(SMediaStreamKey{pGuest->GetDeviceId(), iMediaType, iIndex}, stream) ==
            nullptr ||
        !stream->GetRtpState(qwState))
        return false;
    // The low 32 bits: the RTP time of the stream's last packet, whose
    // sequence number sits above them.
    const uint16_t wNext = static_cast<uint16_t>((qwState >> 32) + 1);
    // With 4660 in the upper half and 100 in the lower, this appends ";seq=4661;rtptime=100". The
    // 16-bit cast wraps the number as RTP does: after 65535 comes 0.
    header += ";seq=" + std::to_string(wNext) + ";rtptime=" + std::to_string(static_cast<uint32_t>(qwState));
    return true;
}

bool CMessagingProtocolManagement::HandleRtspPlayRequest(CMessagingConnectionContext* pContext, const char*)
{
    CTraceScope trace("MPM::HRTSPPQ");
    CountRtspRequest(pContext);
    const int32_t iGuestID = pContext->GetGuestMonitorId();
    if (iGuestID == 0) {
        LogText(*this, LOG_LEVEL_WARNING, L"No guest monitor ID for RTSP play");
        return pContext->SendRtspStatusReply(454, "Session Not Found");
    }
    CStickyPtr<CGuestMonitorChannel> guest;
    if (m_pGuests->FindGuestMonitorChannel(iGuestID, guest) == nullptr) {
        LogText(*this, LOG_LEVEL_WARNING, L"No guest monitor for RTSP play");
        return pContext->SendRtspStatusReply(454, "Session Not Found");
    }
    const bool bVideo = guest->GetVideoChannel() >= 0;
    const bool bAudio = guest->GetAudioChannel() >= 0;
    const std::string url = pContext->GetRequestUrl();
    std::string header;
    // Without a request URL the RTP-Info header is left out and the reply goes without it.
    if ((bVideo || bAudio) && !url.empty()) {
        header = "RTP-Info: url=" + url + "/trackID=";
        // The track numbers match those TrackOfSetup reads, 2 for video and 1 for audio, while
        // AppendRtpInfo takes media types, 1 for video and 2 for audio. With both tracks the
        // header holds two entries parted by a comma, video first.
        if (bVideo) {
            header += "2";
            AppendRtpInfo(guest.Get(), 1, header);
            if (bAudio) {
                header += ",url=" + url + "/trackID=1";
                AppendRtpInfo(guest.Get(), 2, header);
            }
        } else {
            header += "1";
            AppendRtpInfo(guest.Get(), 2, header);
        }
        header += "\r\n";
    }
    guest->SetState(GUEST_STATE_PLAYING);
    // The result is kept so that the key frame is requested after the reply has been handed over;
    // the caller learns whether the reply went out.
    const bool bSent = pContext->SendRtspReply(header.c_str());
    // The key frame that completed the SDP went by before PLAY: without a
    // new one the player would wait a whole group of pictures.
    RequestGuestKeyFrame(guest.Get());
    return bSent;
}

// Answers with an empty body and needs no guest, so it works as a keep-alive at any point of the
// session.
bool CMessagingProtocolManagement::HandleRtspGetParameterRequest(CMessagingConnectionContext* pContext, const char*)
{
    CTraceScope trace("MPM::HRTSPGPQ");
    CountRtspRequest(pContext);
    return pContext->SendRtspContent("RTSP/1.0 200 OK", "text/parameters", "", 0);
}

// The parameters are not read; the request is just acknowledged.
bool CMessagingProtocolManagement::HandleRtspSetParameterRequest(CMessagingConnectionContext* pContext, const char*)
{
    CTraceScope trace("MPM::HRTSPSPQ");
    CountRtspRequest(pContext);
    return pContext->SendRtspReply("");
}

// Ends the guest but not the link. A TEARDOWN without a guest, or for one already gone, gets the
// same positive reply.
bool CMessagingProtocolManagement::HandleRtspTeardownRequest(CMessagingConnectionContext* pContext, const char*)
{
    CTraceScope trace("MPM::HRTSPTDQ");
    CountRtspRequest(pContext);
    const int32_t iGuestID = pContext->GetGuestMonitorId();
    LogText(*this, LOG_LEVEL_WARNING, L"Received RTSP Tear Down", L"Monitor ID", iGuestID);
    CStickyPtr<CGuestMonitorChannel> guest;
    if (iGuestID != 0 && m_pGuests->FindGuestMonitorChannel(iGuestID, guest) != nullptr) {
        guest->SetState(GUEST_STATE_REGISTERED);
        // Only the guest goes: a login of the link stays for its next DESCRIBE.
        HandleGuestConnectionTermination(pContext);
        // Cleared after the call above, which reads the id from the link. With 0 a later DESCRIBE
        // has no previous guest to replace, and a SETUP or PLAY before it gets 454.
        pContext->SetGuestMonitorId(0);
    }
    // Still through the guest's buffer, behind what it holds.
    return pContext->SendRtspReply("");
}
