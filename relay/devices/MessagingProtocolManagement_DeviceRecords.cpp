// A device's status, rules and status extension: stored on its channel,
// told to the local handlers and passed on to the monitors; and the
// getters through which the rest of the program copies the records.
#include <optional>
#include <string>

#include "core/TraceScope.h"
#include "core/xml/XMLElement.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStreamsMap.h"

namespace {

constexpr int kMonitorSendFlags = 4;

}  // namespace

// Returns the channel only when pContext is one of its own connections. The returned pointer is
// plain, so it is good only while the caller keeps the holder.
CCaptureDeviceChannel* CMessagingProtocolManagement::FindDeviceChannelForConnection(
    int32_t iDeviceID, CMessagingConnectionContext* pContext, CStickyPtr<CCaptureDeviceChannel>& holder)
{
    CTraceScope trace("MPM::VCFD1");
    CCaptureDeviceChannel* pChannel = FindDevice(iDeviceID, holder);
    // pContext is tested before FindConnection gets it. FindDevice may have filled the holder
    // already, so a refusal empties it, and a caller is never left holding a channel its link does
    // not belong to.
    if (pChannel == nullptr || pContext == nullptr || !pChannel->FindConnection(pContext)) {
        holder.ReleaseHeld();
        return nullptr;
    }
    return pChannel;
}

// The holder ends with this call, so only the yes or no leaves it. A caller that goes on to use
// the channel needs FindDeviceChannelForConnection and a holder of its own.
bool CMessagingProtocolManagement::IsDeviceConnection(int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::VCFD2");
    CStickyPtr<CCaptureDeviceChannel> holder;
    return FindDeviceChannelForConnection(iDeviceID, pContext, holder) != nullptr;
}

// The gate the three record handlers below share. On success both the holder and the element are
// filled; on nullptr the element may be filled too, but the handlers then return false before
// anything is stored.
CCaptureDeviceChannel* CMessagingProtocolManagement::AcceptDeviceRecord(CMessagingConnectionContext* pContext,
                                                                        SMessageBuffer* pBuffer,
                                                                        CStickyPtr<CCaptureDeviceChannel>& holder,
                                                                        CXMLElement& element)
{
    // The null test has to come first, because IsMediaMessagesOn answers true for a null link.
    if (pContext == nullptr || pBuffer == nullptr || !IsMediaMessagesOn(pContext))
        return nullptr;
    element = CMessagingConnectionContext::GetMessageElement(pBuffer);
    int32_t iDeviceID = 0;
    if (!element.IsValid() || !element.GetAttributeInt(L"cvn:DeviceID", iDeviceID))
        return nullptr;
    // Only one of the device's own links may rewrite its records.
    return FindDeviceChannelForConnection(iDeviceID, pContext, holder);
}

// Passes on the message text as received instead of rebuilding it from the stored record. Without
// a monitors map it does nothing, and the handlers still report success.
void CMessagingProtocolManagement::SendRecordTextToMonitors(SMessageBuffer* pBuffer, CCaptureDeviceChannel* pChannel)
{
    if (!m_pMonitors)
        return;
    const std::string& text = CMessagingConnectionContext::GetMessageText(pBuffer);
    m_pMonitors->SendMessageToMonitors(text.data(), static_cast<int>(text.size()), pChannel, kMonitorSendFlags);
}

// False means only that the gate refused the message. After it, each missing collaborator skips
// its own step and the rest still runs.
bool CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                                    SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HCDSM");
    CStickyPtr<CCaptureDeviceChannel> channel;
    CXMLElement element;
    if (AcceptDeviceRecord(pContext, pBuffer, channel, element) == nullptr)
        return false;
    // Stored before anything else, since the copy taken below and the guests resumed later depend
    // on the new status.
    channel->ReadStatus(element);
    const int32_t iDeviceID = channel->GetDeviceID();
    STraceVariable deviceVariable;
    InitTraceVariable(&deviceVariable, "iDeviceID", &iDeviceID, TraceInt32);
    AddTraceVariable(&trace, &deviceVariable);
    // The streams and the handlers work on a copy: a getter on another
    // thread may copy the channel's record meanwhile.
    const CCaptureDeviceStatus status = channel->CopyStatus();
    if (m_pMediaStreams && m_pDevices)
        m_pMediaStreams->AcceptCaptureDeviceStatus(status, *m_pDevices, false);
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->DeviceStatus(status);
    // HandleCaptureDeviceConfigMessage resumes guests too, but a status may arrive only after that
    // login, so they get another chance here.
    ResumeDeviceGuests(iDeviceID);
    // pContext needs no null test, as the gate refused null. A status that came over a link this
    // side opened is passed on only while the connectivity mark is set; rules and status extension
    // have no such condition.
    if (pContext->CountsAsAccepted() || m_bConnectivityMark.load())
        SendRecordTextToMonitors(pBuffer, channel.Get());
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                                   SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HCDRM");
    CStickyPtr<CCaptureDeviceChannel> channel;
    CXMLElement element;
    if (AcceptDeviceRecord(pContext, pBuffer, channel, element) == nullptr)
        return false;
    channel->ReadRules(element);
    // The copy is taken after ReadRules, so the handler sees the new rules, and later changes to
    // the channel do not reach it.
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->DeviceRules(channel->CopyRules());
    SendRecordTextToMonitors(pBuffer, channel.Get());
    return true;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                                             SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HCDSEM");
    CStickyPtr<CCaptureDeviceChannel> channel;
    CXMLElement element;
    if (AcceptDeviceRecord(pContext, pBuffer, channel, element) == nullptr)
        return false;
    // Same order as for the rules: store, hand a fresh copy to the local handler, then pass the
    // text on to the monitors.
    channel->ReadStatusExtension(element);
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->StatusExtension(channel->CopyStatusExtension());
    SendRecordTextToMonitors(pBuffer, channel.Get());
    return true;
}

namespace {

// A device served inside the program answers first, with its own record:
// empty when it is not such a device, else whether it has the record.
template <class Record, class Getter>
std::optional<bool> CopyLocalRecord(CMessagingProtocolManagement& relay, int32_t iDeviceID, Record& out, Getter get)
{
    // The holder keeps the handler until the function returns, so the record pRecord points to is
    // copied while its handler is still held.
    CStickyHolder<ICaptureDeviceHandler> local(relay.FindLocalDevice(iDeviceID));
    if (!local)
        return std::nullopt;
    // A null pointer gives false and leaves out untouched. The caller takes that false as final
    // and does not go on to the channels.
    const Record* pRecord = get(*local.Get());
    if (pRecord != nullptr)
        out = *pRecord;
    return pRecord != nullptr;
}

}  // namespace

// The getters copy under the channel's records lock and keep nothing.

bool CMessagingProtocolManagement::GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    const std::optional<bool> local =
        CopyLocalRecord(*this, iDeviceID, status, [](ICaptureDeviceHandler& h) { return h.GetStatus(); });
    // This tests whether the optional is set, not the bool inside it. A local device without a
    // status therefore ends here with false, and FindDevice is not asked.
    if (local)
        return *local;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    // The output is overwritten before the identifier is compared, so after a false from here it
    // may hold a record that is not this device's status.
    status = channel->CopyStatus();
    // A device that sent no status yet has none to give.
    return status.DeviceID == iDeviceID;
}

bool CMessagingProtocolManagement::GetDeviceConfiguration(int32_t iDeviceID,
                                                          CCaptureDeviceConfiguration& configuration)
{
    const std::optional<bool> local =
        CopyLocalRecord(*this, iDeviceID, configuration, [](ICaptureDeviceHandler& h) { return h.GetConfiguration(); });
    if (local)
        return *local;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    // For a channel that came through HandleCaptureDeviceConfigMessage the secrets are already
    // gone, cleared before the channel entered the registry. A local device's configuration is
    // copied as its handler gives it.
    configuration = channel->CopyConfiguration();
    return true;
}

bool CMessagingProtocolManagement::GetDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& rules)
{
    const std::optional<bool> local =
        CopyLocalRecord(*this, iDeviceID, rules, [](ICaptureDeviceHandler& h) { return h.GetRules(); });
    if (local)
        return *local;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    rules = channel->CopyRules();
    // True says only that the device has a channel. Unlike GetDeviceStatus, nothing here compares
    // an identifier to learn whether the device ever sent the record.
    return true;
}

bool CMessagingProtocolManagement::GetDeviceStatusExtension(int32_t iDeviceID,
                                                            CCaptureDeviceStatusExtension& extension)
{
    const std::optional<bool> local =
        CopyLocalRecord(*this, iDeviceID, extension, [](ICaptureDeviceHandler& h) { return h.GetStatusExtension(); });
    if (local)
        return *local;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    extension = channel->CopyStatusExtension();
    return true;
}

bool CMessagingProtocolManagement::GetDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences)
{
    const std::optional<bool> local =
        CopyLocalRecord(*this, iDeviceID, fences, [](ICaptureDeviceHandler& h) { return h.GetGeoFences(); });
    if (local)
        return *local;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    fences = channel->CopyGeoFences();
    return true;
}

// There is no local step here: a device served inside the program has a name to give only if it
// also has a channel.
bool CMessagingProtocolManagement::GetDeviceName(int32_t iDeviceID, std::wstring& name)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    name = channel->CopyDeviceName();
    return true;
}

bool CMessagingProtocolManagement::GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    // The lookup runs on a temporary copy of the fences, so the channel's records are not held
    // during it. Whether the index names a fence is GetFenceName's answer, returned as it is.
    return channel->CopyGeoFences().GetFenceName(iFenceIndex, name);
}

// Gives the same answer as GetDeviceName. No separate store of earlier names is asked, so a device
// without a channel yields false.
bool CMessagingProtocolManagement::GetLastDeviceName(int32_t iDeviceID, std::wstring& name)
{
    return GetDeviceName(iDeviceID, name);
}
