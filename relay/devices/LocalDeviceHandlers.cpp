// Capture devices served inside the program: their registration, the
// lookups that ask them before the connected devices, and the time setting
// through their time rules.
#include <string>
#include <vector>

#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/devices/CaptureDeviceHandlersVector.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"

namespace {

// Gives 0 for a handler without a configuration.
int32_t HandlerDeviceId(ICaptureDeviceHandler* pHandler)
{
    const CCaptureDeviceConfiguration* pConfiguration = pHandler->GetConfiguration();
    return pConfiguration != nullptr ? pConfiguration->DeviceID : 0;
}

}  // namespace

// A handler found here comes counted from Find, so the caller has to release it. Null means that
// no handler names the device or that there is no list.
ICaptureDeviceHandler* CMessagingProtocolManagement::FindLocalDevice(int32_t iDeviceID)
{
    return m_pLocalDevices ? m_pLocalDevices->Find(iDeviceID) : nullptr;
}

bool CMessagingProtocolManagement::IsLocalDevice(int32_t iDeviceID)
{
    // The holder is there to give back the reference that came with the lookup; only the answer is
    // kept.
    CStickyHolder<ICaptureDeviceHandler> local(FindLocalDevice(iDeviceID));
    return static_cast<bool>(local);
}

int CMessagingProtocolManagement::HandleLocalRecordingStateChange(int iValue)
{
    if (m_pLocalDevices)
        m_pLocalDevices->HandleLocalRecordingStatusChange(iValue);
    return 0;
}

// The handler joins the list first, and the monitors hear of it afterwards. The result tells only
// whether it was added: with no monitor connected, or no messages built, it is still true.
bool CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    CTraceScope trace("MPM::RCDH");
    if (!m_pLocalDevices || !m_pLocalDevices->Add(pHandler))
        return false;
    if (!m_pMonitors || m_pMonitors->GetCount() < 1)
        return true;
    std::vector<std::string> messages;
    if (!BuildDeviceMessagesForMonitor(pHandler, &messages, nullptr))
        return true;
    const int32_t iDeviceID = HandlerDeviceId(pHandler);
    // The texts are built once, with no particular link in mind, and go to the monitors of this
    // device in the order they were built.
    for (const std::string& text : messages)
        m_pMonitors->SendMessageToDeviceMonitors(text.data(), static_cast<int>(text.size()), iDeviceID, 4);
    return true;
}

bool CMessagingProtocolManagement::UnregisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    CTraceScope trace("MPM::UnRCDH");
    // The null check must come before HandlerDeviceId, which reads through the pointer.
    if (pHandler == nullptr || !m_pLocalDevices)
        return false;
    // The id is read while the list still holds the handler.
    const int32_t iDeviceID = HandlerDeviceId(pHandler);
    if (!m_pLocalDevices->Remove(pHandler))
        return false;
    if (!m_pMonitors || m_pMonitors->GetCount() < 1)
        return true;
    // The monitors are told only after the handler has left the list, so a lookup made in answer
    // to the message no longer finds it there.
    SMonitorMessage message;
    message.m_eType = MonitorMessageDeviceDisconnection;
    message.m_iDeviceID = iDeviceID;
    DistributeMonitorMessageFrom(message, 0, false);
    RecordDeviceDisconnection(iDeviceID);
    return true;
}

void CMessagingProtocolManagement::QueueLocalDevicesForMonitor(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("CDHV::FDTS");
    const CCaptureDeviceHandlersVector::Snapshot snapshot =
        m_pLocalDevices ? m_pLocalDevices->GetSnapshot() : CCaptureDeviceHandlersVector::Snapshot();
    if (!snapshot || pContext == nullptr)
        return;
    // The built messages serve only to find out whether this link is to have anything of the
    // device. They are dropped, and just the device id is queued.
    for (ICaptureDeviceHandler* pHandler : *snapshot) {
        std::vector<std::string> messages;
        if (BuildDeviceMessagesForMonitor(pHandler, &messages, pContext))
            pContext->QueueDeviceToSend(HandlerDeviceId(pHandler));
    }
}

void CMessagingProtocolManagement::AnnounceDevicesToConnection(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
        return;
    // Both kinds of devices are queued before anything is sent, those served here ahead of the
    // connected ones; one call then sends what is pending.
    QueueLocalDevicesForMonitor(pContext);
    if (m_pDevices)
        m_pDevices->QueueDevicesForMonitor(pContext);
    pContext->SendPendingDeviceInformation();
}

// Leaves a disconnection event for the device first and then lets the connections react to it.
void CMessagingProtocolManagement::RecordDeviceDisconnection(int32_t iDeviceID)
{
    SCaptureDeviceEvent event;
    event.m_eType = CaptureDeviceEventDeviceDisconnected;
    event.m_iDeviceID = iDeviceID;
    AddCaptureDeviceEvent(event);
    if (m_pConnections)
        m_pConnections->HandleDeviceDisconnection(iDeviceID);
}

void CMessagingProtocolManagement::HandleGlobalTime(int64_t llUnixSeconds, int iSource)
{
    if (!m_bGlobalTimeSwitch.load() || !m_pLocalDevices)
        return;
    CStickyPtr<IXMLLogger> logger;
    // The setter is called, if at all, before SetTimeByGlobalTime returns, so capturing this is
    // enough. The logger holder above has to live as long as the call, which logs after setting
    // the clock.
    m_pLocalDevices->SetTimeByGlobalTime(GetLogger(logger), llUnixSeconds, iSource,
                                         [this](const SDateTime& time) { SetTime(time); });
}
