// A local device's live broadcast announced to the social-network service:
// one HTTP request to its start-broadcast page, whose XML reply names the
// address the device must stream to; that address becomes the device's
// first media output stream. The service's host is a setting, empty by
// default, so nothing is contacted.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogger.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/http/URLEncoding.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/devices/CaptureDeviceHandlersVector.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/push/SocialNetwork1Parameters.h"

namespace {

constexpr int kSocialNetworkPort = 80;

// The UTF-8 form cut to at most nLimit bytes.
std::string CutUTF8(const std::wstring& text, size_t nLimit)
{
    // The limit counts encoded bytes, not characters: 60 letters of two bytes each make 120 bytes,
    // and a limit of 100 keeps the first 50 letters.
    std::string bytes = MakeUTF8String(text);
    if (bytes.size() > nLimit)
        bytes.resize(nLimit);
    return bytes;
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Leading blanks go; the text ends at the first blank after them.
std::wstring TrimAddress(const std::wstring& text)
{
    size_t start = 0;
    while (start < text.size() && IsBlank(text[start]))
        ++start;
    size_t end = start;
    while (end < text.size() && !IsBlank(text[end]))
        ++end;
    return text.substr(start, end - start);
}

void LogWarning(IXMLLogger* pLogger, CXMLLogMessage& message)
{
    // Callers have already built the message by now; the level test only spares the logging
    // itself.
    if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        message.Log(pLogger, LOG_LEVEL_WARNING);
}


} // namespace

// True means a device exists, not that both outputs were filled: a handler without a configuration
// or without rules leaves that output as the caller set it. Callers therefore initialise the id to
// 0 and pass default rules.
bool CMessagingProtocolManagement::GetFirstLocalDevice(int32_t& iDeviceID, CCaptureDeviceRules& rules)
{
    if (!m_pLocalDevices)
        return false;
    // One snapshot serves both the emptiness test and front(), so a change to the device list in
    // between cannot leave front() reading an empty list.
    const CCaptureDeviceHandlersVector::Snapshot handlers = m_pLocalDevices->GetSnapshot();
    if (!handlers || handlers->empty())
        return false;
    ICaptureDeviceHandler* pHandler = handlers->front();
    if (const CCaptureDeviceConfiguration* pConfiguration = pHandler->GetConfiguration())
        iDeviceID = pConfiguration->DeviceID;
    if (const CCaptureDeviceRules* pRules = pHandler->GetRules())
        rules = *pRules;
    return true;
}

// Keeps the settings and opens the link; the HTTP text is built later by
// SendSocialNetwork1WebRequest from the kept parameters. Returns null, with nothing kept or
// opened, during release, without a provider, with an empty server address or with no local
// device.
IDisconnectable* CMessagingProtocolManagement::StartRequestToSocialNetwork1(INetworkConnectionsProvider* pProvider,
                                                                           const SSocialNetworkParameters& settings)
{
    CTraceScope trace("MPM::SRTSN1");
    int32_t iDeviceID = 0;
    CCaptureDeviceRules rules;
    // The device lookup serves only as a test here; its id and rules are not used. The request and
    // the reply each look the device up again, as the list may have changed by then.
    if (m_bReleasing.load() || pProvider == nullptr || settings.ServerAddress.empty() ||
        !GetFirstLocalDevice(iDeviceID, rules))
        return nullptr;
    SSocialNetwork1Parameters* pParameters = nullptr;
    {
        // Search and insertion share one lock, so two calls with equal settings cannot both miss
        // and add an entry each. The lock is released before the link is started.
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Equal settings reuse the entry already kept, so repeated starts do not make the list
        // grow. The cast compares the settings through the base type.
        for (const auto& kept : m_socialNetworkParameters)
            if (static_cast<const SSocialNetworkParameters&>(*kept) == settings)
                pParameters = kept.get();
        if (pParameters == nullptr) {
            m_socialNetworkParameters.push_back(std::make_unique<SSocialNetwork1Parameters>(settings));
            // The list owns each entry through a unique_ptr, so later growth moves the owners but
            // not the objects, and this raw pointer stays good for the link. Storing the entries
            // by value, or removing one while its link lives, would break that.
            pParameters = m_socialNetworkParameters.back().get();
        }
    }
    SOutgoingLink link;
    link.pProvider = pProvider;
    link.targetAddress = MakeUTF8String(settings.ServerAddress);
    link.iTcpPort = kSocialNetworkPort;
    link.iTransport = kTransportTcp;
    link.format = ConnectionFormatWebRequest1;
    link.pSocialNetwork1 = pParameters;
    return StartOutgoingLink(link);
}

// Builds the query from the kept parameters and the device's current position, then sends one GET
// without a body. False means missing arguments or that the send itself returned false.
bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext,
                                                                SSocialNetwork1Parameters* pParameters)
{
    CTraceScope trace("MPM::SSN1WR");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    if (pContext == nullptr || pParameters == nullptr) {
        LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"No social network 1 parameters for web request");
        return false;
    }
    const SSocialNetwork1Parameters& p = *pParameters;
    // Keys in ascending byte order.
    std::vector<std::pair<std::string, std::string>> pairs;
    // An empty value drops its key altogether. The limit applies before URL encoding, so the
    // encoded value in the request may be longer than nLimit.
    auto addIfSet = [&](const char* szName, const std::wstring& value, size_t nLimit) {
        if (!value.empty())
            pairs.emplace_back(szName, CutUTF8(value, nLimit));
    };
    addIfSet("broadcastCategory", p.Category, 100);
    addIfSet("broadcastDescription", p.Description, 300);
    addIfSet("broadcastName", p.Name, 100);
    // Sent even when empty and never cut, unlike the optional texts around it.
    pairs.emplace_back("channelID", MakeUTF8String(p.ChannelIdentifier));
    int32_t iDeviceID = 0;
    CCaptureDeviceRules rules;
    SDeviceLocation location;
    // A valid position reported for the device wins over the location typed in the settings; that
    // text is only the fallback, and with neither the key is left out. Latitude 51.5 and longitude
    // -0.25 become "51.500000,-0.250000" before encoding.
    if (GetFirstLocalDevice(iDeviceID, rules) && GetDeviceLocation(iDeviceID, location) &&
        (location.Flags & SDeviceLocation::PositionValid) != 0) {
        // Degrees in their usual ranges need at most 22 characters, as in
        // "-90.000000,-180.000000"; snprintf cuts anything longer rather than overrun the buffer.
        char szPosition[64];
        std::snprintf(szPosition, sizeof(szPosition), "%.6f,%.6f", location.Latitude, location.Longitude);
        pairs.emplace_back("currentGPSLocation", szPosition);
    } else if (!p.Location.empty()) {
        pairs.emplace_back("currentGPSLocation", MakeUTF8String(p.Location));
    }
    pairs.emplace_back("toRecord", p.RecordChannel ? "1" : "0");
    addIfSet("uchgId", p.GroupID, 30);

    std::string query;
    for (auto& [name, value] : pairs) {
        // Names and values are encoded one by one before they are joined, because encoding the
        // finished query would escape its own '=' and '&' separators too.
        URLEncodeInPlace(name);
        URLEncodeInPlace(value);
        if (!query.empty())
            query += '&';
        query += name + "=" + value;
    }
    // Built as a string: the host is any text of the settings.
    const std::string request = "GET /commonapi/StartBroadcastFromQuarnell?" + query + " HTTP/1.1\r\nHost: " +
                                MakeUTF8String(p.ServerAddress) + "\r\nAccept: text/xml\r\n\r\n";
    LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"Sending broadcast web request to social network 1");
    return pContext->SendMessageOrToGuest(request.data(), static_cast<int>(request.size()));
}

// Acts on the reply in one of two ways once its checks pass. If the device already streams to the
// named address, the API connection is closed; otherwise the device is told to stream there and
// the connection stays open. A reply that fails a check is logged and changes nothing.
void CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext,
                                                                const uint8_t* pBody, int iLength,
                                                                SSocialNetwork1Parameters* pParameters)
{
    CTraceScope trace("MPM::HSN1WR");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    int32_t iDeviceID = 0;
    CCaptureDeviceRules rules;
    if (pBody == nullptr || iLength <= 0) {
        LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"Empty social network 1 reply for web request");
        return;
    }
    if (pParameters == nullptr) {
        LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"No social network 1 parameters for web reply");
        return;
    }
    // Here the rules matter: they hold the stream the device has now, which is compared with the
    // reply below.
    if (!GetFirstLocalDevice(iDeviceID, rules)) {
        LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"No capture device for social network 1 web reply");
        return;
    }
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(reinterpret_cast<const char*>(pBody), iLength);
    if (!root.IsValid()) {
        CXMLLogMessage message(L"XML parsing of social network 1 web response failed");
        // The body comes with a length and is not assumed to end in a zero, so the text is built
        // from both.
        message.AddStringParameter(L"Response", std::string(reinterpret_cast<const char*>(pBody),
                                                            static_cast<size_t>(iLength)));
        LogWarning(pLogger, message);
        return;
    }
    std::wstring rootName;
    root.GetName(rootName);
    if (rootName != L"response") {
        CXMLLogMessage message(L"Unexpected social network 1 web reply root");
        message.AddWideStringParameter(L"Name", rootName);
        LogWarning(pLogger, message);
        return;
    }
    // A missing element leaves text empty, so it takes the same exit below as an element holding
    // only blanks.
    CXMLElement urlElement = root.FindChild(L"broadcastURL");
    std::wstring text;
    if (urlElement.IsValid())
        urlElement.GetText(text);
    const std::wstring url = TrimAddress(text);
    // An empty address would only switch the device's output off.
    if (url.empty()) {
        LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"No broadcast URL found in social network 1 web reply");
        return;
    }

    SMediaOutputStream current;
    // Slot 0 is read here and written by the command below; the two must stay the same slot, or
    // the comparison would look at a stream this code never sets.
    const bool bHad = rules.GetMediaOutputStream(0, current.Enable, current.Name, current.Address, current.UserName,
                                                 current.Password, current.VideoChannel, current.AudioChannel,
                                                 current.TransportProtocol);
    // A disabled stream with the right address does not count as in place, so the command is sent
    // to enable it. Name, credentials and channels are left out of the comparison: a difference in
    // those alone does not cause a new command.
    if (bHad && current.Enable && current.Address == url &&
        current.TransportProtocol == pParameters->TransportProtocol) {
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_STATUS)) {
            CXMLLogMessage message(L"Social network 1 web reply with existing stream");
            message.AddWideStringParameter(L"Broadcast URL", url);
            message.Log(pLogger, LOG_LEVEL_STATUS);
        }
        LogXMLTextMessageIfEnabled(pLogger, LOG_LEVEL_WARNING, L"Disconnecting social network 1 API connection");
        if (m_pConnections && pContext != nullptr)
            m_pConnections->Disconnect(pContext);
        return;
    }
    CXMLLogMessage message(L"Setting new media output stream for social network");
    message.AddWideStringParameter(L"broadcast URL", url);
    message.AddBoolParameter(L"Had stream", bHad);
    message.AddBoolParameter(L"Was enabled", current.Enable);
    message.AddWideStringParameter(L"Previous address", current.Address);
    LogWarning(pLogger, message);
    // Only the fields below are filled in; the user name and password read from the current stream
    // are not carried over into the command.
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetMediaOutputStream;
    command.m_iDeviceID = iDeviceID;
    command.m_iIndex = 0;
    command.m_bEnable = true;
    command.m_name = L"Social Network 1";
    command.m_address = url;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    // The transport comes from the request's settings, not from the reply. It is the value
    // compared above, so once the device's rules show this stream, the same address in a later
    // reply takes the closing branch.
    command.m_iTransportProtocol = static_cast<int32_t>(pParameters->TransportProtocol);
    SendCommandToDevice(command, nullptr, false);
}
