/*
 * Keeps the state of one push device: it moves the registration to and from XML, counts pings and
 * answers, and turns a command for the device into a queued entry and a notification. Queued
 * commands leave in order once a link is there to take them, or are sorted out when the connection
 * they came from ends. Nothing here locks the registration or the counters, which is the caller's
 * task, while the queue guards itself.
 */
#include "messaging/push/FCMDevice.h"

#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/json/JSONObject.h"
#include "core/log/LogLevel.h"
#include "core/text/DateTime.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLElement.h"
#include "core/xml/XMLSystemNamespace.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/push/FCMConnections.h"
#include "core/text/ProtectedSecretText.h"
#include "messaging/push/XmlRecordSender.h"

CFCMDevice::~CFCMDevice() = default;

bool CFCMDevice::SyncXml(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    if (bWrite) {
        element.SetAttributeInt(L"cvn:DeviceID", wszURI, m_iDeviceID);
        element.SetAttributeUTF8String(L"cvn:ApplicationName", wszURI, m_applicationName);
        element.SetAttributeUTF8String(L"cvn:Token", wszURI, m_token);
        element.SetAttributeUTF8String(L"cvn:ServerAddress", wszURI, m_serverAddress);
        std::wstring stored;
        // A password that cannot be protected is left out, never written in clear.
        if (ProtectSecretText(m_password, stored))
            element.SetAttribute(L"cvn:Password", wszURI, stored);
        else if (g_pGlobalLogger != nullptr)
            g_pGlobalLogger->LogText(LOG_LEVEL_ERROR, "A push device password could not be protected; not stored");
        // True even when the password was left out; reading such an element back answers false.
        return true;
    }
    bool bAll = element.GetAttributeInt(L"cvn:DeviceID", m_iDeviceID);
    // The read stands to the left of bAll so that && cannot skip it: one missing attribute does
    // not keep the later ones from being read.
    bAll = element.GetAttributeUTF8(L"cvn:ApplicationName", m_applicationName) && bAll;
    bAll = element.GetAttributeUTF8(L"cvn:Token", m_token) && bAll;
    bAll = element.GetAttributeUTF8(L"cvn:ServerAddress", m_serverAddress) && bAll;
    std::wstring stored;
    if (element.GetAttribute(L"cvn:Password", stored))
        m_password = UnprotectSecretText(stored);
    else
        bAll = false;
    return bAll;
}

// The answer includes the ping being counted: with two unanswered so far it is 3, and the caller
// holds that against its limit.
uint32_t CFCMDevice::CountPing()
{
    ++m_dwPingsSent;
    return ++m_dwUnansweredPings;
}

void CFCMDevice::RecordPong()
{
    ++m_dwPongs;
    // One pong clears the whole run, so only unbroken silence adds up.
    m_dwUnansweredPings = 0;
    m_llLastPongTime = GetUnixTimeSecondsInt64();
}

void CFCMDevice::BuildPing(CJSONObject& data) const
{
    data.SetMemberString(L"query", "Ping");
    // Sent as text; the device's answer carries the id as text too, and the devices map parses it
    // back.
    data.SetMemberString(L"device_id", std::to_string(m_iDeviceID));
    data.SetMemberString(L"server_address", m_serverAddress);
}

bool CFCMDevice::BuildNotification(CFCMConnections& connections, const SCaptureDeviceCommand& command,
                                   CMessagingConnectionContext* pContext, const std::wstring& userName)
{
    CTraceScope scope("FCMD::NDASC");
    std::wstring body, icon, sound, commandID;
    command.GetPushNotificationTexts(body, icon, sound, commandID);
    bool bKeep = true;
    // When the comparison clears bKeep, the new command is not queued, yet the notification below
    // still goes out.
    m_commands.CheckIncomingCommand(command, pContext, bKeep);
    if (bKeep)
        m_commands.Enqueue(command, pContext);
    // A command without a body text is only queued. That counts as success, since the result
    // speaks of the notification alone.
    if (body.empty())
        return true;
    body += L" from ";
    body += userName;
    CJSONObject notification;
    notification.SetMemberString(L"title", m_applicationName);
    notification.SetMemberWString(L"body", body);
    notification.SetMemberWString(L"icon", icon);
    notification.SetMemberWString(L"sound", sound);
    notification.SetMemberWString(L"command_id", commandID);
    notification.SetMemberWString(L"user_name", userName);
    return connections.EnqueueDownstreamMessage(m_applicationName, m_token, &notification, nullptr);
}

void CFCMDevice::SendPendingDeviceCommands(IXmlRecordSender& link)
{
    CTraceScope scope("FCMD::SPDC");
    SCaptureDeviceCommand command;
    CStickyPtr<CMessagingConnectionContext> context;
    std::vector<uint8_t> data;
    // The command points at the bytes in data, so each record has to be sent before the next
    // Dequeue reuses that buffer.
    while (m_commands.Dequeue(command, context, &data))
        link.SendXmlRecord(command, kFCMPendingCommandSendFlags);
}

void CFCMDevice::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    CTraceScope scope("FCMD::HCT");
    m_commands.RemoveCommandsWithContext(pContext);
}

void CFCMDevice::GetStatus(SFCMDeviceStatus& status)
{
    status.applicationName = m_applicationName;
    status.token = m_token;
    status.iDeviceID = m_iDeviceID;
    status.dwPingsSent = m_dwPingsSent;
    status.dwPongs = m_dwPongs;
    status.dwUnansweredPings = m_dwUnansweredPings;
    status.iQueuedCommands = m_commands.GetCount();
    status.llLastPongTime = m_llLastPongTime;
}
