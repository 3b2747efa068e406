// Everything a monitor link needs to show a device, as ready texts in a
// fixed order: configuration, device user and access level, status, rules,
// extension, the alarms still due, and, from level Passive, the fences.
#include <ctime>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessLevel.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/MessagingProtocolManagement.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorChannel.h"

namespace {

// A cvn:Message document whose child the writer appends.
template <class Write>
std::string MessageDocumentText(Write write)
{
    // The text comes out as a bare cvn:Message element, because the declaration is switched off.
    // The callback has to append its child before ToUTF8Text runs, since the text is taken from
    // the document as it stands at that moment.
    CXMLDocument document;
    document.SetWriteDeclaration(false);
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    write(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// Turns one alarm into a ready text. BuildDeviceMessagesForMonitor uses it for conditions that
// still hold when a monitor asks, so the monitor learns of them although the original event is
// past.
std::string EventText(int32_t iDeviceID, ECaptureDeviceEventType eType, int64_t llValue)
{
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iDeviceID = iDeviceID;
    event.m_llValue = llValue;
    std::string text;
    BuildMessageText(event, text);
    return text;
}

}  // namespace

// Finds the user name by walking from the device to its channel, to the channel's default
// connection, to that link's monitor channel and its session identification. A gap at any step
// returns false with text untouched, and the caller then leaves the message out instead of
// failing.
bool CMessagingProtocolManagement::BuildDeviceUserMessage(int32_t iDeviceID, std::string& text)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    CStickyPtr<CMessagingConnectionContext> link;
    if (channel->GetDefaultConnection(link) == nullptr)
        return false;
    CStickyPtr<IMonitorChannel> holder;
    // A dynamic_cast of null yields null, so a link without a monitor channel and one with another
    // kind of channel both end in the check below.
    auto* pMonitor = dynamic_cast<CMonitorChannel*>(link->GetMonitorChannel(holder));
    CMonitorIdentification identification;
    if (pMonitor == nullptr || !pMonitor->GetSessionMonitorIdentification(identification))
        return false;
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageDeviceUser;
    message.m_iDeviceID = iDeviceID;
    message.m_name = identification.m_userName;
    BuildMessageText(message, text);
    return true;
}

// Works in two modes. With a list it appends the texts; with a null list it only answers whether
// the device may be shown. A null pContext stands for a caller without access limits: the level is
// administrative, and the user, level and fences messages are left out.
bool CMessagingProtocolManagement::BuildDeviceMessagesForMonitor(IHasCaptureDeviceInformation* pDevice,
                                                                 std::vector<std::string>* pMessages,
                                                                 CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::BDCMFM");
    if (pDevice == nullptr)
        return false;
    // The records are copied first: the device's link may rewrite them
    // while the texts are built.
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    CCaptureDeviceRules rules;
    CCaptureDeviceStatusExtension extension;
    CGeoFencesList fences;
    // A relay channel hands over all five records in one call. Any other device is read getter by
    // getter, and each result is dereferenced unchecked, so such a device must return a record
    // from every getter.
    if (auto* pChannel = dynamic_cast<CCaptureDeviceChannel*>(pDevice)) {
        pChannel->CopyRecords(&configuration, &status, &rules, &extension, &fences);
    } else {
        configuration = *pDevice->GetConfiguration();
        status = *pDevice->GetStatus();
        rules = *pDevice->GetRules();
        extension = *pDevice->GetStatusExtension();
        fences = *pDevice->GetGeoFences();
    }
    const int32_t iDeviceID = configuration.DeviceID;

    int iLevel = AccessLevelAdministrative;
    bool bFences = false;
    if (pContext != nullptr) {
        iLevel = pContext->GetDeviceAccessLevel(iDeviceID);
        if (iLevel < AccessLevelSearchable)
            return false;
        // The question mode is stricter than the building mode: a level that passed the Searchable
        // check above still gets false here unless it reaches Aware.
        if (pMessages == nullptr)
            return iLevel >= AccessLevelAware;
        bFences = iLevel >= AccessLevelPassive;
    }
    if (pMessages == nullptr)
        return true;

    // The copy carries the time it was sent; no secret leaves the relay.
    configuration.Timestamp = static_cast<int32_t>(std::time(nullptr));
    // Credentials are cleared on the local copy, before the lambda below writes it, so the device
    // keeps its own.
    configuration.ClearCredentials();
    configuration.ConfigPassword.clear();
    pMessages->push_back(MessageDocumentText([&](CXMLElement& root) { configuration.AppendXML(root); }));

    // This string is reused after being moved from, which leaves its content unspecified. The code
    // relies on BuildMessageText setting the whole content each time rather than appending.
    std::string text;
    if (pContext != nullptr) {
        if (BuildDeviceUserMessage(iDeviceID, text))
            pMessages->push_back(std::move(text));
        SMaintenanceMessage level;
        level.m_eType = MaintenanceMessageSetDeviceAccessLevel;
        level.m_iDeviceID = iDeviceID;
        level.m_eDeviceAccessLevel = static_cast<AccessLevel>(iLevel);
        BuildMessageText(level, text);
        pMessages->push_back(std::move(text));
    }
    // A record that carries another device ID than the configuration is skipped, here and for the
    // rules and the extension below, so the number of texts varies from device to device.
    if (status.DeviceID == iDeviceID) {
        BuildMessageText(status, text);
        pMessages->push_back(std::move(text));
    }
    if (rules.DeviceID == iDeviceID)
        pMessages->push_back(MessageDocumentText([&](CXMLElement& root) { rules.WriteDeviceRulesXML(root); }));
    if (extension.DeviceID == iDeviceID) {
        BuildMessageText(extension, text);
        pMessages->push_back(std::move(text));
    }
    if (status.PortWakeup)
        pMessages->push_back(EventText(iDeviceID, CaptureDeviceEventInputPortWakeup, 0));
    double dMinimum = 0;
    // A negative power skips the alarm, as does a missing minimum. With a minimum of 20 and a
    // power of 12.7 the event carries 12, since the cast drops the fraction; a power of exactly 20
    // raises nothing.
    const double dPower = extension.GetPartialPower();
    if (dPower >= 0 && rules.GetMinPartialPower(dMinimum) && dMinimum > dPower)
        pMessages->push_back(
            EventText(iDeviceID, CaptureDeviceEventBatteryPowerTooLow, static_cast<int64_t>(dPower)));
    // The fences travel as attached data: the message text, one zero byte, then the fences XML.
    // The size field counts only the XML, so 150 bytes of message and 200 of fences give a size of
    // 200 and a text of 351 bytes.
    if (bFences && fences.GetCount() > 0) {
        CXMLDocument document;
        document.SetWriteDeclaration(false);
        CXMLElement root = document.CreateRootElement(L"cvn:Fences", GetSystemXMLNamespaceURI());
        fences.SyncXML(root, true);
        std::string fencesText;
        document.ToUTF8Text(fencesText);
        SMonitorMessage message;
        message.m_eType = MonitorMessageDeviceGeoFences;
        message.m_iDeviceID = iDeviceID;
        message.m_iDataSize = static_cast<int32_t>(fencesText.size());
        BuildMessageText(message, text);
        // From here on the string contains a zero byte, so it has to be passed on by its size;
        // treated as a C string it would lose the fences.
        text.push_back('\0');
        text += fencesText;
        pMessages->push_back(std::move(text));
    }
    return true;
}

// Tries the local devices first and the connected channels second. The texts are appended, so
// whatever messages already holds stays. False means an unknown device or one the context may not
// search.
bool CMessagingProtocolManagement::BuildDeviceMessagesById(int32_t iDeviceID, std::vector<std::string>& messages,
                                                           CMessagingConnectionContext* pContext)
{
    if (CStickyHolder<ICaptureDeviceHandler> local(FindLocalDevice(iDeviceID)); local)
        return BuildDeviceMessagesForMonitor(local.Get(), &messages, pContext);
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    return BuildDeviceMessagesForMonitor(channel.Get(), &messages, pContext);
}
