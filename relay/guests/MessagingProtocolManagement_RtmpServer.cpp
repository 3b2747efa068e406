// The RTMP server: what the relay core does with each message of an RTMP
// player, and the commands that create and drive the link's guest. The
// commands are one table; a name not in it takes its last row.
#include <iterator>
#include <string>

#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "relay/guests/GuestMonitorChannelsMap.h"
#include "relay/guests/GuestStreamLogin.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/GuestMonitorChannel.h"

namespace {

enum : int {
    kAcknowledgement = 3,
    kUserControl = 4,
    kWindowAckSize = 5,
    kAmf0Command = 20,
};

// One command as its handler sees it.
struct SRtmpInvoke {
    CMessagingProtocolManagement& relay;
    CMessagingConnectionContext* pContext;
    CRtmpMessageWriter& writer;
    const SRtmpChunkHeader& header;
    const CAmfValueList& values;
    double dTransaction;
};

void Log(CMessagingProtocolManagement& relay, int iLevel, const wchar_t* wszText, const std::string& command = "")
{
    CStickyPtr<IXMLLogger> logger;
    if (!IsLogLevelEnabled(relay.GetLogger(logger), iLevel))
        return;
    CXMLLogMessage message(wszText);
    if (!command.empty())
        message.AddCStringParameter(L"Command", command.c_str());
    message.Log(logger.Get(), iLevel);
}

// The fourth value, the stream name of FCSubscribe and play.
const std::string* StreamName(const SRtmpInvoke& invoke)
{
    return invoke.values.GetCount() > 3 ? invoke.values[3].GetString() : nullptr;
}

// The link's guest; false for a guest id that is no longer registered.
bool FindLinkGuest(const SRtmpInvoke& invoke, CStickyPtr<CGuestMonitorChannel>& guest)
{
    const int32_t iGuestID = invoke.pContext->GetGuestMonitorId();
    CGuestMonitorChannelsMap* pGuests = invoke.relay.GetGuestMonitorChannelsMap();
    return iGuestID != 0 && pGuests != nullptr && pGuests->FindGuestMonitorChannel(iGuestID, guest) != nullptr;
}

// The link's guest, or a new one for the stream name (its query may log a
// user in first).
bool TakeOrAddGuest(const SRtmpInvoke& invoke, const std::string& name, CStickyPtr<CGuestMonitorChannel>& guest)
{
    if (invoke.pContext->GetGuestMonitorId() != 0)
        return FindLinkGuest(invoke, guest);
    std::string base;
    std::string query;
    SplitStreamQuery(name, base, query);
    if (!LogInStreamUser(invoke.relay, invoke.pContext, query) ||
        invoke.relay.AddGuestMonitor(invoke.pContext, base, guest) != 0 || !guest)
        return false;
    guest->SetFormat(GUEST_FORMAT_RTMP);
    guest->SetText(GUEST_TEXT_STREAM_NAME, base);
    return true;
}

bool Connect(SRtmpInvoke& invoke)
{
    CRtmpMessageWriter& w = invoke.writer;
    return w.SendWindowAckSize() && w.SendSetPeerBandwidth() && w.SendStreamBegin(0) &&
           w.SendConnectResult(invoke.header.streamId);
}

bool CreateStream(SRtmpInvoke& invoke)
{
    return invoke.writer.SendRtmpResultNumber(invoke.header.streamId, invoke.dTransaction, 1);
}

bool FCSubscribe(SRtmpInvoke& invoke)
{
    const std::string* pName = StreamName(invoke);
    CStickyPtr<CGuestMonitorChannel> guest;
    if (pName == nullptr ||
        (invoke.pContext->GetGuestMonitorId() == 0 && !TakeOrAddGuest(invoke, *pName, guest)))
        return false;
    return invoke.writer.SendOnFCSubscribe(*pName, invoke.header.streamId);
}

// A delivery marks a key frame only while the guest plays, so the mark is
// cleared before the state: video starts at the next key frame the guest
// is sent, whichever thread delivers it.
void StartPlaying(CGuestMonitorChannel& guest)
{
    guest.SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
    guest.SetState(GUEST_STATE_PLAYING);
}

// The play's length in milliseconds, its sixth value (after the start);
// none or not above 0: the stream plays on.
int64_t PlayLength(const SRtmpInvoke& invoke)
{
    if (invoke.values.GetCount() < 6 || invoke.values[5].GetType() != AMF_NUMBER)
        return 0;
    const double dLength = invoke.values[5].GetNumber();
    // Past a year is no end either (and keeps the conversion defined).
    return dLength > 0 && dLength < 3.2e10 ? static_cast<int64_t>(dLength) : 0;
}

// A player waiting for a stream this side cannot give it is told so and
// its link closed, as RTMP servers do; a player left in silence would wait
// until its user gives up.
bool RefusePlay(SRtmpInvoke& invoke, const std::string& name)
{
    std::string base;
    std::string query;
    SplitStreamQuery(name, base, query);
    if (invoke.writer.SendPlayStreamNotFound(base, invoke.header.streamId))
        invoke.pContext->DrainRtmpOutput();
    invoke.relay.CloseLinkLater(invoke.pContext, CMessagingProtocolManagement::kRefusedStreamLinger);
    return false;
}

bool Play(SRtmpInvoke& invoke)
{
    // Guest media is chunked at this size from the first message on.
    if (!invoke.writer.SendSetChunkSize(kRtmpGuestChunkSize))
        return false;
    const std::string* pName = StreamName(invoke);
    if (pName == nullptr)
        return false;
    CStickyPtr<CGuestMonitorChannel> guest;
    if (!TakeOrAddGuest(invoke, *pName, guest))
        return RefusePlay(invoke, *pName);
    guest->SetMessageStreamId(invoke.header.streamId);
    guest->SetPlayLength(PlayLength(invoke));
    if (!invoke.writer.SendStreamBegin(1) ||
        !invoke.writer.SendPlayReset(guest->GetText(GUEST_TEXT_STREAM_NAME), invoke.header.streamId))
        return false;
    // The player starts over: the stream start, the headers and video from
    // the next key frame.
    guest->SetFlag(GUEST_FLAG_PLAY_START_SENT, false);
    guest->SetFlag(GUEST_FLAG_METADATA_SENT, false);
    guest->SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
    guest->SetFlag(GUEST_FLAG_MEDIA_STARTED, false);
    guest->SetHeaderSent(1, false);
    guest->SetHeaderSent(2, false);
    // The answers leave before the first media block can.
    if (!invoke.pContext->DrainRtmpOutput())
        return false;
    StartPlaying(*guest.Get());
    return invoke.relay.RequestGuestStreams(invoke.pContext, guest.Get(), true);
}

bool Pause(SRtmpInvoke& invoke)
{
    CStickyPtr<CGuestMonitorChannel> guest;
    if (!FindLinkGuest(invoke, guest))
        return false;
    if (guest->GetState() == GUEST_STATE_PLAYING) {
        guest->SetState(GUEST_STATE_REGISTERED);
        // Frames go by meanwhile: video resumes at a key frame, and the
        // blocks still waiting to interleave belong to before the pause.
        guest->SetFlag(GUEST_FLAG_KEY_FRAME_SEEN, false);
        guest->ClearPendingBlocks();
        return invoke.relay.RequestGuestStreams(invoke.pContext, guest.Get(), false);
    }
    StartPlaying(*guest.Get());
    return invoke.relay.RequestGuestStreams(invoke.pContext, guest.Get(), true);
}

bool StopStream(SRtmpInvoke& invoke)
{
    CStickyPtr<CGuestMonitorChannel> guest;
    return FindLinkGuest(invoke, guest) && invoke.relay.RequestGuestStreams(invoke.pContext, guest.Get(), false);
}

bool NullResult(SRtmpInvoke& invoke)
{
    return invoke.writer.SendRtmpResult(invoke.header.streamId, invoke.dTransaction);
}

struct SRtmpCommandRow {
    const char* szName;  // null: any other name
    const wchar_t* wszLog;
    int iLogLevel;
    bool (*pfnHandle)(SRtmpInvoke& invoke);
};

// Clients that wait for an answer to a command we do not know get a
// "_result" all the same, so that they go on.
const SRtmpCommandRow kRtmpCommands[] = {
    {"connect", L"RTMP connect", LOG_LEVEL_STATUS, &Connect},
    {"createStream", L"RTMP create stream", LOG_LEVEL_STATUS, &CreateStream},
    {"FCSubscribe", L"RTMP FC subscribe", LOG_LEVEL_STATUS, &FCSubscribe},
    {"play", L"RTMP play", LOG_LEVEL_STATUS, &Play},
    {"pause", L"RTMP pause", LOG_LEVEL_STATUS, &Pause},
    {"deleteStream", L"RTMP delete stream", LOG_LEVEL_STATUS, &StopStream},
    {"closeStream", L"RTMP close stream", LOG_LEVEL_STATUS, &StopStream},
    {"getStreamLength", L"RTMP get stream length", LOG_LEVEL_STATUS, &NullResult},
    {nullptr, L"RTMP unknown command", LOG_LEVEL_WARNING, &NullResult},
};

const SRtmpCommandRow& FindRtmpCommand(const std::string& name)
{
    for (const SRtmpCommandRow& row : kRtmpCommands) {
        if (row.szName == nullptr || name == row.szName)
            return row;
    }
    return kRtmpCommands[std::size(kRtmpCommands) - 1];
}

}  // namespace

bool CMessagingProtocolManagement::HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpChunkReader& reader)
{
    CTraceScope trace("MPM::HRTMPP");
    if (pContext == nullptr)
        return false;
    switch (reader.header.type) {
    case kAcknowledgement:
    case kUserControl:
        return true;
    case kWindowAckSize:
        reader.writer.SendOnBWDone(reader.header.streamId);
        return true;
    case kAmf0Command:
        Log(*this, LOG_LEVEL_UNDEFINED, L"RTMP Invoke");
        return HandleRtmpInvoke(pContext, reader);
    default:
        return false;
    }
}

bool CMessagingProtocolManagement::HandleRtmpInvoke(CMessagingConnectionContext* pContext, SRtmpChunkReader& reader)
{
    CTraceScope trace("MPM::HRTMPI");
    CAmfValueList values;
    DecodeValues(reader.pPayload, 0, reader.header.length, values);
    if (values.GetCount() < 2 || values[0].GetString() == nullptr)
        return false;
    const std::string& name = *values[0].GetString();
    const SRtmpCommandRow& row = FindRtmpCommand(name);
    Log(*this, row.iLogLevel, row.wszLog, row.szName == nullptr ? name : std::string());
    SRtmpInvoke invoke{*this,          pContext, reader.writer, reader.header, values,
                       values[1].GetType() == AMF_NUMBER ? values[1].GetNumber() : 0.0};
    return row.pfnHandle(invoke);
}
