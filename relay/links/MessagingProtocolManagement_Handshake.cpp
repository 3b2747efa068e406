// The start of a link between two nodes: what this side announces of
// itself, the step that completes its side of the handshake once (an
// upgrade offer, its local addresses, Send Features), its Ready set, and
// the node connection announcements to the local handlers.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorIdentification.h"
#include "records/messages/MonitorMessage.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

constexpr int kReadySendFlags = 4;
constexpr const wchar_t* kAnnouncedVersion = L"6.6.0.0";

// Gives local time as fixed-width text of the form YYYY/MM/DD hh:mm:ss.
std::wstring LocalDateTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own structure, so threads building announcements at the same
    // time do not share a static buffer.
    localtime_r(&now, &local);
    char szText[96];
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000 and 01.
    std::snprintf(szText, sizeof(szText), "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Widening char by char is enough here because the text holds only digits, slashes, colons and
    // a space.
    return std::wstring(szText, szText + std::char_traits<char>::length(szText));
}

// What the link carries: stream links say TCP, packet-session links UDP,
// unless the peer's announcement set it first.
ETransportProtocol LinkTransportProtocol(CMessagingConnectionContext* pContext)
{
    // A value outside the range counts as not announced and leaves the choice to the link's role.
    // An announced "any" is inside the range and is returned as it is.
    const int32_t iSet = pContext->PeerNode().m_iTransportProtocol.load();
    if (iSet >= TransportProtocolAny && iSet <= TransportProtocolUDP)
        return static_cast<ETransportProtocol>(iSet);
    switch (pContext->GetRole()) {
    case ConnectionRolePacketSessionClient:
        return TransportProtocolUDP;
    case ConnectionRoleTcpClient:
    case ConnectionRoleServer:
        return TransportProtocolTCP;
    default:
        return TransportProtocolAny;
    }
}

}  // namespace

// Builds the Node Attributes message, the first thing a peer needs to know. False means a null
// context or an empty text; in both cases there is nothing to send.
bool CMessagingProtocolManagement::BuildApplicationMessage(std::string& message, CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::BNAM");
    if (pContext == nullptr)
        return false;
    const SApplicationIdentity identity = GetApplicationIdentity();
    SMaintenanceMessage attributes;
    attributes.m_eType = MaintenanceMessageNodeAttributes;
    attributes.m_applicationName = identity.applicationName;
    attributes.m_productName = identity.productName;
    attributes.m_version = kAnnouncedVersion;
    // On an accepted link the NodeAttributes handler stores the peer's protocol before it asks for
    // this message, so the answer repeats what the peer said.
    attributes.m_eTransportProtocol = LinkTransportProtocol(pContext);
    attributes.m_time = LocalDateTimeText();
    attributes.m_eApplicationType = static_cast<EApplicationType>(identity.iApplicationType);
    attributes.m_ePlatform = static_cast<EPlatform>(identity.iPlatform);
    attributes.m_iVersionNumber = identity.iVersionNumber;
    // This side never installs a setup a relay delivers: announcing that it
    // could would have a server hold back its Ready for good.
    attributes.m_bCanUpgradeSoftware = false;
    attributes.m_bUsesLocalAddresses = true;
    attributes.m_bSplitMessagePackets = true;
    // The receiving side passes this value to SetDisconnectionTime, so both ends work with the
    // timeout configured here.
    attributes.m_iDisconnectionTime = m_iConnectionTimeout;
    BuildMessageText(attributes, message);
    return !message.empty();
}

// Appends the announcements in sending order: node attributes, the UDP port on accepted links
// only, then the connection token. An accepted link therefore gets three messages and an outgoing
// one two. When the attributes cannot be built the list is left unchanged.
bool CMessagingProtocolManagement::BuildConnectionMessages(std::vector<std::string>& messages,
                                                           CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::BCMs");
    std::string text;
    if (!BuildApplicationMessage(text, pContext))
        return false;
    // The text is moved into the list, and the next BuildMessageText fills the same variable
    // again.
    messages.push_back(std::move(text));
    if (pContext->IsAccepted()) {
        SMaintenanceMessage port;
        port.m_eType = MaintenanceMessageSetUDPPortNumber;
        port.m_iPortNumber = GetLocalServerUdpPort();
        BuildMessageText(port, text);
        messages.push_back(std::move(text));
    }
    SMaintenanceMessage token;
    token.m_eType = MaintenanceMessageSetConnectionToken;
    // The peer stores this token as its remote token when it handles Set Connection Token.
    token.m_iConnectionToken = pContext->GetConnectionToken();
    BuildMessageText(token, text);
    messages.push_back(std::move(text));
    return true;
}

// Tells the local monitor handlers of a connection or, with bConnected false, of a disconnection.
// The serial id is the index by which both reports can be matched.
void CMessagingProtocolManagement::AnnounceNewConnection(CMessagingConnectionContext* pContext, bool bConnected)
{
    CTraceScope trace("MPM::SNCNTMH");
    if (pContext == nullptr || !m_pMonitorHandlers)
        return;
    SMonitorMessage message;
    message.m_eType = bConnected ? MonitorMessageNodeConnection : MonitorMessageNodeDisconnection;
    message.m_iIndex = pContext->GetSerialId();
    std::string address = pContext->GetTcpRemoteName();
    int iPort = pContext->GetTcpRemotePort();
    int iSecondPort = 0;
    // The address is chosen in order: remote name, TCP address, UDP address. The second port is
    // filled only when a name is known. A named peer on port 5000 gives 5000 and 5000, a bare TCP
    // address gives 5000 and 0, and a datagram peer gives its UDP port and 0.
    if (!address.empty()) {
        iSecondPort = pContext->GetTcpRemotePort();
    } else {
        address = pContext->GetTcpRemoteAddress();
        if (address.empty()) {
            address = pContext->GetUdpRemoteAddress();
            iPort = pContext->GetUdpRemotePort();
        }
    }
    // A link without any address cannot be described to a monitor, so nothing is sent for it.
    if (address.empty())
        return;
    // The record has no fields of its own for a node: the address goes in
    // its text, the ports in its value pair, the application's version in
    // its value text and the secure flag in its enable flag.
    UTF8ToWide(address.data(), address.size(), message.m_text);
    message.m_iValue = iPort;
    message.m_iDefaultValue = iSecondPort;
    CPeerNodeState& peer = pContext->PeerNode();
    message.m_name = peer.GetApplicationName();
    message.m_valueText = peer.GetVersion();
    message.m_bEnable = pContext->HasSecureSessionLayer();
    m_pMonitorHandlers->SendMonitorMessage(0, message);
}

// Builds the Ready set: an optional monitor identification followed by Ready itself. A null
// context is allowed and yields Ready alone.
bool CMessagingProtocolManagement::BuildReadyMessages(CMessagingConnectionContext* pContext,
                                                      std::vector<std::string>& messages)
{
    std::string text;
    if (pContext != nullptr) {
        CMonitorIdentification identification;
        // An accepted link does not ask for a stored identification, because the test stops at
        // IsAccepted, and sends the default one. An outgoing link sends its own, or none if it has
        // none.
        const bool bHas = pContext->IsAccepted() || pContext->GetMonitorIdentification(identification);
        if (bHas) {
            BuildMessageText(identification, text);
            messages.push_back(std::move(text));
        }
    }
    SMaintenanceMessage ready;
    ready.m_eType = MaintenanceMessageReady;
    ready.m_bHasRecordableStorage = IsStorageEnabled();
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    // Without a recording configuration the peer is told there is no separate downloads folder.
    ready.m_bHasDownloadsFolder = pConfiguration != nullptr && pConfiguration->HasSeparateDownloadsFolder();
    BuildMessageText(ready, text);
    messages.push_back(std::move(text));
    return true;
}

bool CMessagingProtocolManagement::SendReadyMessages(CMessagingConnectionContext* pContext)
{
    // Whichever Send Features comes last sends it, and a repeated one
    // sends nothing more.
    if (pContext == nullptr || !CPeerNodeState::SetOnce(pContext->PeerNode().m_bReadySent))
        return false;
    std::vector<std::string> messages;
    BuildReadyMessages(pContext, messages);
    return pContext->SendXmlTextMessages(messages, kReadySendFlags);
}

// Tells the server which local addresses and ports this node can be reached at over UDP. The
// context must not be null; the caller has checked it.
bool CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::SLA");
    INetworkConnectionsProvider* pProvider = pContext->GetConnectionsProvider();
    if (pProvider == nullptr || !m_pNetworkProviders)
        return false;
    // The provider's list is refreshed first, so that the loop below reads the addresses of the
    // moment.
    pProvider->FindLocalIPAddresses();
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageNodeLocalAddresses;
    int iEnumerated = 0;
    char szAddress[kLocalAddressTextSize] = {};
    for (int i = 0; pProvider->GetLocalIPAddress(i, szAddress); ++i) {
        ++iEnumerated;
        // The receiver has to exist before its port can be asked for. An address that cannot get
        // one is left out without stopping the others.
        if (!m_pNetworkProviders->FindOrAddPacketsReceiver(pProvider, nullptr, szAddress, this))
            continue;
        const int iPort = m_pNetworkProviders->GetDatagramListenerPortForAddress(pProvider, nullptr, szAddress);
        // Port 0 means no datagram listener for this address, so a peer could not use it.
        if (iPort == 0)
            continue;
        SNetworkAppAddress entry;
        UTF8ToWide(szAddress, std::char_traits<char>::length(szAddress), entry.m_address);
        entry.m_iPortNumber = iPort;
        message.m_networkAppAddresses.push_back(std::move(entry));
    }
    // Counts the addresses found, not those added: with two addresses and no usable port on
    // either, the message still goes out with an empty list. Only when there is no address at all
    // is nothing sent.
    if (iEnumerated == 0)
        return false;
    return pContext->SendXmlRecord(message, 0);
}

// Completes this side of the handshake once the peer's features are known. Both callers' paths
// rely on the features being stored first, since they are read back from the context here.
void CMessagingProtocolManagement::HandlePeerConnectionParameters(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::PWCPR");
    if (pContext == nullptr)
        return;
    int32_t aiPeer[CMessagingConnectionContext::kPeerFeatureCount];
    pContext->GetPeerFeatures(aiPeer);
    // The positions are those NodeAttributes fills: 0 application type, 1 platform, 2 version
    // number, 3 can upgrade, 4 uses local addresses, 5 splits packets.
    const bool bPeerCanUpgrade = aiPeer[3] != 0;
    const bool bPeerUsesLocalAddresses = aiPeer[4] != 0;
    if (pContext->IsAccepted()) {
        // The once-only mark is tested last, so it is not used up while updates are disabled. If
        // no newer package is found, the handshake goes on as usual below.
        if (bPeerCanUpgrade && m_pSoftwareUpdates && m_pSoftwareUpdates->GetConfiguration().m_bEnableSoftwareUpdates &&
            CPeerNodeState::SetOnce(pContext->PeerNode().m_bUpgradeOffered)) {
            std::wstring folder;
            std::wstring fileName;
            int32_t iSize = 0;
            int32_t iVersion = 0;
            if (m_pSoftwareUpdates->FindNewerPackage(aiPeer[0], aiPeer[1], aiPeer[2], folder, fileName, iSize,
                                                     iVersion)) {
                CStickyPtr<IXMLLogger> logger;
                if (GetLogger(logger) != nullptr && logger->GetLogLevel() <= LOG_LEVEL_WARNING) {
                    CXMLLogMessage log(L"Software upgrade for client");
                    log.AddWideStringParameter(L"File name", fileName);
                    log.AddIntParameter(L"Size", iSize);
                    log.AddIntParameter(L"Current Version", aiPeer[2]);
                    log.AddIntParameter(L"Update Version", iVersion);
                    log.Log(logger.Get(), LOG_LEVEL_WARNING);
                }
                SMaintenanceMessage offer;
                offer.m_eType = MaintenanceMessageSoftwareUpgradeAvailable;
                offer.m_fileName = fileName;
                offer.m_iSize = iSize;
                offer.m_iVersionNumber = iVersion;
                pContext->SendXmlRecord(offer, 0);
                // The peer upgrades first: this side's Ready never goes out here.
                return;
            }
        }
    } else if (bPeerUsesLocalAddresses) {
        SendLocalAddresses(pContext);
    }
    CPeerNodeState& peer = pContext->PeerNode();
    // This side sets its own flag and then reads the peer's, while the SendFeatures handler does
    // the reverse. Whichever runs second sees both flags set, and if both do, SendReadyMessages
    // lets only one through. Swapping the two steps on either side could leave Ready unsent.
    peer.m_bFeaturesSent = true;
    if (peer.m_bPeerFeatures.load())
        SendReadyMessages(pContext);
    SMaintenanceMessage features;
    features.m_eType = MaintenanceMessageSendFeatures;
    // If the peer's Send Features had already arrived, Ready has gone out just before this
    // message; otherwise Ready follows when the peer's arrives.
    pContext->SendXmlRecord(features, 0);
}
