// Phones as capture devices over push messaging: the "/fcm" registration
// requests, the push links' data messages both ways, and the removal of
// push devices. A push link is keyed by (application, token); its data
// messages carry the link's bytes in base64 in the member "data".
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/IScheduler.h"
#include "core/TraceScope.h"
#include "core/digest/URLParametersMap.h"
#include "core/json/JSONObject.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogger.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/Base64.h"
#include "core/text/UTF8.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/push/FCMConnections.h"
#include "messaging/push/FCMDevicesMap.h"
#include "records/console/AccessPermissionTables.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"

namespace {

// A warning naming the push link.
void LogLinkWarning(IXMLLogger* pLogger, const wchar_t* wszText, const std::string& application,
                    const std::string& token)
{
    // The level is tested before the message is built, so a disabled level costs no string work.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddStringParameter(L"App", application);
    message.AddStringParameter(L"Token", token);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

std::string Parameter(const CURLParametersMap& parameters, const char* szName)
{
    // Whether the name was found is not passed on: callers test for an empty string instead.
    std::string value;
    parameters.GetValue(szName, value);
    return value;
}

} // namespace

bool CMessagingProtocolManagement::HandleFcmRoute(SWebRequest& request, const SWebRoute&)
{
    return HandleFcmClientRequest(request.pContext, request.parameters);
}

// Serves the actions connect, disconnect and set-device. What they share is checked once at the
// top, then each branch answers for itself. Every path after the null check ends in one text
// reply, 200 or 400, and the value returned is that of the reply call, so it does not tell whether
// the request was granted.
bool CMessagingProtocolManagement::HandleFcmClientRequest(CMessagingConnectionContext* pContext,
                                                          const CURLParametersMap& parameters)
{
    CTraceScope trace("MPM::HFCMCR");
    if (pContext == nullptr)
        return false;
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    const std::string action = Parameter(parameters, "action");
    const std::string application = Parameter(parameters, "appname");
    const std::string token = Parameter(parameters, "token");
    // Logs the reason and answers 400. The fill callback runs only when the warning will be
    // written, and the reply text is the same for each refusal, so the reason is found only in the
    // log.
    auto refuse = [&](const wchar_t* wszText, auto fill) {
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(wszText);
            fill(message);
            message.Log(pLogger, LOG_LEVEL_WARNING);
        }
        return pContext->SendHttpTextReply(400, "Bad Request");
    };
    auto names = [&](CXMLLogMessage& message) {
        message.AddStringParameter(L"Action", action);
        message.AddStringParameter(L"Application", application);
        message.AddStringParameter(L"Token", token);
    };
    // The three registries are tested here once, which lets the branches below use them without a
    // test. The device channels and the access tables are not among them and are tested where they
    // are used.
    if (action.empty() || application.empty() || token.empty() || !m_pFcmConnections || !m_pFcmDevices ||
        !m_pConnections)
        return refuse(L"Invalid FCM request", names);

    if (action == "connect") {
        // Only a pair that set-device registered with the device's password
        // may have a link: anyone else could make this server send data
        // messages to any token.
        if (!m_pFcmDevices->HasRegistration(application, token))
            return refuse(L"Invalid FCM request", names);
        // The application's own connection comes first: if it fails, no link context has been
        // created that would have to be taken back.
        if (!m_pFcmConnections->Connect(pContext->GetConnectionsProvider(), application))
            return pContext->SendHttpTextReply(400, "Bad Request");
        LogLinkWarning(pLogger, L"Connecting to a device as an FCM client", application, token);
        // The context is not needed here. Later messages find it again by the same application and
        // token, through GetFcmConnectionContext.
        m_pConnections->FindOrAddFcmConnectionContext(this, pLogger, application.c_str(), token.c_str());
        return pContext->SendHttpTextReply(200, "OK");
    }

    if (action == "disconnect") {
        CStickyPtr<CMessagingConnectionContext> link;
        // The holder keeps the context referenced until the end of this branch, so the Disconnect
        // below works on a live object even if another thread drops the link meanwhile.
        const bool bFound = m_pConnections->GetFcmConnectionContext(application.c_str(), token.c_str(), link) !=
                            nullptr;
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            CXMLLogMessage message(L"Disconnecting from a device as an FCM client");
            message.AddStringParameter(L"App", application);
            message.AddStringParameter(L"Token", token);
            message.AddStringParameter(L"Has-Context", bFound ? "Yes" : "No");
            message.Log(pLogger, LOG_LEVEL_WARNING);
        }
        // A pair without a link is answered with 200 as well, so a repeated disconnect does not
        // fail. This branch makes no call on the device registrations.
        if (bFound)
            m_pConnections->Disconnect(link.Get());
        return pContext->SendHttpTextReply(200, "OK");
    }

    if (action == "set-device") {
        // A missing id becomes 0, which the test for iDeviceID <= 0 below refuses.
        const int32_t iDeviceID = parameters.GetIntValue("device_id", 0);
        std::wstring password;
        const std::string passwordText = Parameter(parameters, "password");
        UTF8ToWide(passwordText.data(), passwordText.size(), password);
        const char* szHost = pContext->GetHttpHost();
        // A std::string must not be built from a null pointer, so a missing host becomes empty
        // text for the log and is refused through szHost itself.
        const std::string host = szHost != nullptr ? szHost : "";
        if (iDeviceID <= 0 || szHost == nullptr) {
            return refuse(L"Invalid FCM set device request", [&](CXMLLogMessage& message) {
                message.AddStringParameter(L"Application", application);
                message.AddStringParameter(L"Token", token);
                message.AddIntParameter(L"Device", iDeviceID);
                message.AddStringParameter(L"Host", host);
            });
        }
        // Checked before anything is connected or stored, so a refused device leaves no trace in
        // the registries. Without access tables the device is refused, not let in. The log entry
        // names the device and the remote address but not the password.
        if (!m_pAccessTables || !m_pAccessTables->CheckDevicePassword(iDeviceID, password)) {
            return refuse(L"FCM Device Rejection (internal permissions)", [&](CXMLLogMessage& message) {
                message.AddIntParameter(L"Device ID", iDeviceID);
                pContext->LogRemoteAddress(message);
            });
        }
        // Cuts off the port: "relay:8080" gives "relay". Without a colon, find returns npos and
        // the whole text is kept. A host that starts with the colon gives an empty name, which the
        // next test refuses.
        const std::string serverAddress = host.substr(0, host.find(':'));
        if (serverAddress.empty() ||
            !m_pFcmConnections->Connect(pContext->GetConnectionsProvider(), application))
            return pContext->SendHttpTextReply(400, "Bad Request");
        // SetDevice reports through this variable; the 0 it starts with stands for no earlier
        // device.
        int32_t iPreviousID = 0;
        CStickyPtr<IScheduler> scheduler;
        m_pFcmDevices->SetDevice(iDeviceID, application, token, serverAddress, password,
                                 GetSchedulerHeld(scheduler), iPreviousID);
        // The registration took the place of another device's. If the id was 7 and is now 9,
        // device 7 is removed here and the request is answered at once, without the limit test
        // below. With 7 before and 7 now nothing is removed and the limit test follows.
        if (iPreviousID > 0 && iPreviousID != iDeviceID) {
            OnFcmDeviceRemoved(iPreviousID, "new connection with different parameters");
            return pContext->SendHttpTextReply(200, "OK");
        }
        // A negative limit means no limit, and a device that already has a channel passes whatever
        // the count is. Otherwise, with a limit of 10, a count of 9 leaves room and a count of 10
        // does not. The counter is only read, so no place is taken here, and the registration
        // stored above stays whichever reply is sent.
        const int32_t iLimit = m_iStreamingLimit.load();
        const bool bRoom = (m_pDevices && m_pDevices->HasDevice(iDeviceID)) || iLimit < 0 ||
                           m_iStreamingCount.load() < iLimit;
        return bRoom ? pContext->SendHttpTextReply(200, "OK") : pContext->SendHttpTextReply(400, "Bad Request");
    }

    return refuse(L"Invalid FCM action request", names);
}

void CMessagingProtocolManagement::OnFcmMessageFromDevice(const std::string& applicationName,
                                                          const std::string& deviceToken, const CJSONObject& data)
{
    CTraceScope trace("MPM::FCMMFD2");
    std::string text;
    // The member "data" decides the path: with it the message carries bytes of the link, without
    // it the whole object goes to the device registry as an answer.
    if (!data.GetMemberUTF8(L"data", text)) {
        // A device's answer to a ping or a notification.
        if (m_pFcmDevices)
            m_pFcmDevices->HandleResponse(applicationName, deviceToken, data);
        return;
    }
    // Four characters give three bytes; the division rounds down, and the extra 3 cover an
    // incomplete last group. For 10 characters the buffer has 10 / 4 * 3 + 3 = 9 bytes, where at
    // most 7 are needed. The buffer is not empty even for empty text.
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    const size_t nBytes = Base64Decode(text.data(), text.size(), bytes.data(), bytes.size());
    // Zero bytes count as a failure whatever the cause, so a message that decodes to nothing is
    // logged and dropped too.
    if (nBytes == 0) {
        CStickyPtr<IXMLLogger> logger;
        IXMLLogger* pLogger = GetLogger(logger);
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
            // The text holds relay messages with logins: only its length.
            CXMLLogMessage message(L"FCM XMPP data decode error");
            message.AddStringParameter(L"Device_Token", deviceToken);
            message.AddIntParameter(L"Data-Length", static_cast<int>(text.size()));
            message.Log(pLogger, LOG_LEVEL_WARNING);
        }
        return;
    }
    HandleFcmDeviceMessage(applicationName, deviceToken, bytes.data(), static_cast<int>(nBytes));
}

void CMessagingProtocolManagement::HandleFcmDeviceMessage(const std::string& applicationName,
                                                          const std::string& deviceToken, const uint8_t* pData,
                                                          int iLength)
{
    CTraceScope trace("MPM::FCMMFD1");
    CStickyPtr<CMessagingConnectionContext> link;
    if (m_pConnections &&
        m_pConnections->GetFcmConnectionContext(applicationName.c_str(), deviceToken.c_str(), link) != nullptr) {
        // As if read on the link: under its lock, like every read.
        CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
        ProcessExternalBinaryMessage(link.Get(), pData, iLength);
        return;
    }
    // Without a link the bytes are dropped and only the warning remains. No link is made on the
    // fly: that is left to the connect action, which first checks the registration.
    CStickyPtr<IXMLLogger> logger;
    LogLinkWarning(GetLogger(logger), L"FCM message from device but no context", applicationName, deviceToken);
}

bool CMessagingProtocolManagement::SendFcmDataMessage(const char* szApplication, const char* szToken,
                                                      const uint8_t* pData, int iLength)
{
    CTraceScope trace("MPM::EFCMDM");
    // The length must be positive before the casts below, as a negative one would turn into a huge
    // size_t.
    if (!m_pFcmConnections || szApplication == nullptr || szToken == nullptr || pData == nullptr || iLength <= 0)
        return false;
    // Base64 needs 4 characters for every 3 bytes begun, which twice the length plus 4 covers: 1
    // byte needs 4 of 6 characters, 300 bytes need 400 of 604. The cast comes before the doubling,
    // so the product is not computed in int.
    std::string text(static_cast<size_t>(iLength) * 2 + 4, '\0');
    const size_t nText = Base64Encode(pData, static_cast<size_t>(iLength), text.data(), text.size());
    if (nText == 0)
        return false;
    // Cuts off the unused end of the buffer, whose zero characters would otherwise become part of
    // the JSON string.
    text.resize(nText);
    CJSONObject data;
    data.SetMemberString(L"data", text);
    return m_pFcmConnections->EnqueueDownstreamMessage(szApplication, szToken, nullptr, &data);
}

void CMessagingProtocolManagement::OnFcmDeviceUnreachable(const std::string& applicationName,
                                                          const std::string& deviceToken)
{
    CTraceScope trace("MPM::FCMDU");
    // The entry is started here, filled in by whichever branch runs, and written at the end, so a
    // single line tells both the report and what was done about it.
    CXMLLogMessage message(L"FCM Device unreachable");
    message.AddStringParameter(L"App", applicationName);
    message.AddStringParameter(L"Token", deviceToken);
    CStickyPtr<CMessagingConnectionContext> link;
    if (m_pConnections &&
        m_pConnections->GetFcmConnectionContext(applicationName.c_str(), deviceToken.c_str(), link) != nullptr) {
        // With a link, only the link is ended in this call. The registration is removed only by a
        // report that finds no link.
        m_pConnections->Disconnect(link.Get());
        message.AddStringParameter(L"Context", "Disconnected");
    } else if (m_pFcmDevices) {
        const int32_t iDeviceID = m_pFcmDevices->RemoveDevice(applicationName, deviceToken);
        // Only a positive id stands for a registration that was removed; otherwise there is no
        // device to take down and just the report is logged.
        if (iDeviceID > 0) {
            message.AddIntParameter(L"Device-ID", iDeviceID);
            OnFcmDeviceRemoved(iDeviceID, "device unreachable error from FCM");
        }
    }
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        message.Log(pLogger, LOG_LEVEL_WARNING);
}

// The common last step when a push device goes. The callers here have already dropped or replaced
// its registration; this method deals with the device's channel, the announcement and the
// streaming applications it held, and logs the reason it was given.
void CMessagingProtocolManagement::OnFcmDeviceRemoved(int32_t iDeviceID, const std::string& reason)
{
    CTraceScope trace("MPM::FCMDR");
    int iLost = 0;
    // Without a channel map this is false and iLost stays 0, which the log entry below then shows.
    const bool bRemoved = m_pDevices && m_pDevices->HandleFcmDeviceRemoval(iDeviceID, iLost);
    // Only a channel that really went is announced and gives its streaming applications back. For
    // an id without one, the log entry is all that happens.
    if (bRemoved) {
        AnnounceDeviceDisconnection(iDeviceID);
        GiveBackStreamingApplications(iLost);
    }
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"FCM Device Removed");
        message.AddIntParameter(L"Device-ID", iDeviceID);
        message.AddStringParameter(L"Reason", reason);
        message.AddBoolParameter(L"Channel-Removed", bRemoved);
        message.AddIntParameter(L"Stream-Apps-Lost", iLost);
        message.Log(pLogger, LOG_LEVEL_WARNING);
    }
}

void CMessagingProtocolManagement::RegisterFcmApplicationServer(const std::string& applicationName,
                                                                uint32_t dwSenderLow, uint32_t dwSenderHigh,
                                                                const std::string& serverKey)
{
    CTraceScope trace("MPM::RFCMASE");
    if (!m_pFcmConnections)
        return;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 and a low half of 5 give 4294967296 + 5 = 4294967301.
    const auto llSender = static_cast<int64_t>((static_cast<uint64_t>(dwSenderHigh) << 32) | dwSenderLow);
    m_pFcmConnections->AddApplication(applicationName, llSender, serverKey);
}

void CMessagingProtocolManagement::ApplyFcmSettings(const SFCMServiceSettings& settings,
                                                    const std::vector<SFCMApplication>& applications)
{
    if (!m_pFcmConnections)
        return;
    m_pFcmConnections->SetServiceSettings(settings);
    for (const SFCMApplication& application : applications) {
        // Splits the sender id into the two halves that RegisterFcmApplicationServer joins again:
        // 4294967301 becomes low 5 and high 1. Going through the unsigned type keeps the bits as
        // they are and makes the shift a plain one.
        const auto qwSender = static_cast<uint64_t>(application.llSenderID);
        RegisterFcmApplicationServer(application.name, static_cast<uint32_t>(qwSender),
                                     static_cast<uint32_t>(qwSender >> 32), application.serverKey);
    }
}

void CMessagingProtocolManagement::RemoveAllFcmDevices()
{
    CTraceScope trace("MPM::RemFCMDs");
    if (!m_pFcmDevices)
        return;
    // The registry fills in the ids of the devices it dropped, and only after that is each one
    // taken down. The set names an id once, so no device is handled twice.
    std::set<int32_t> ids;
    m_pFcmDevices->RemoveAllDevices(ids);
    for (const int32_t iDeviceID : ids)
        OnFcmDeviceRemoved(iDeviceID, "external command to remove all FCM devices");
}

int CMessagingProtocolManagement::RestoreFcmDevices(const std::wstring& path, INetworkConnectionsProvider* pProvider)
{
    CTraceScope trace("MPM::ResFCMDs");
    if (!m_pFcmDevices)
        return 0;
    // Set before the load and kept even when nothing is restored.
    m_pFcmDevices->SetDevicesFilePath(path);
    int32_t iIndex = -1;
    // The scheduler of a sending context is preferred and the main one is the fallback. The index
    // is filled in only because the call asks for it.
    IScheduler* pScheduler = GetSendingContextProvider(iIndex);
    if (pScheduler == nullptr)
        pScheduler = GetMainScheduler();
    std::set<int32_t> ids;
    m_pFcmDevices->LoadFromStorage(pScheduler, ids, pProvider, m_pAccessTables.get());
    // The saved devices' last records come from the keeper of the device
    // folders; the registry itself does not know them.
    IHasLastDeviceStatus* pKeeper = m_pSelfImageKeeper.load();
    // The registrations have been loaded by now, so 0 means that no channel was restored, not that
    // the file was empty. The keeper was read from its atomic once, so the pointer tested is the
    // one used below.
    if (ids.empty() || pKeeper == nullptr || !m_pDevices)
        return 0;
    const int iRestored =
        m_pDevices->RestorePushDevices(ids, pKeeper, m_iDevicesLimit.load(), m_iStreamingLimit.load());
    // Restored devices take up places in the count that set-device compares with the limit. With a
    // limit of 10 and 4 devices restored onto a count of 0, 6 places are left; without this line
    // new devices would still find 10.
    m_iStreamingCount.fetch_add(iRestored);
    return iRestored;
}
