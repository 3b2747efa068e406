/*
 * Opens the relay core's listeners and starts its outgoing links. Starting the server brings up
 * the UDP listener, then the TCP one, and records their ports once both run. A connection request
 * is gathered in one SOutgoingLink, which goes either to an automatic connection object or to
 * StartOutgoingLink, where a context is built, published and set going. The current TCP server and
 * automatic connection are members swapped under m_csMembers, and the object displaced is released
 * after the lock is left. Servers and links handed back carry a reference for the caller.
 */
#include <string>
#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/ConnectionsListener.h"
#include "net/InternetConnection.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "platform/Sockets.h"
#include "relay/links/AutomaticConnection.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

void LogStart(IXMLLogger* pLogger, const wchar_t* wszText, int iPort, bool bResult)
{
    // Success is logged as status and failure as error, so a log level that hides successful
    // starts can still show failed ones.
    const int iLevel = bResult ? LOG_LEVEL_STATUS : LOG_LEVEL_ERROR;
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    CXMLLogMessage message(wszText);
    message.AddIntParameter(L"Port number", iPort);
    message.AddBoolParameter(L"Result", bResult);
    message.Log(pLogger, iLevel);
}

}  // namespace

// Succeeds only with both listeners up. The ports travel through locals passed by address, so a
// port changed by the call is the one used from then on: if 0 is asked and the call writes 50000,
// then 50000 is stored.
bool CMessagingProtocolManagement::StartServer(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                               int iTcpPort, int iUdpPort)
{
    CTraceScope trace("MPM::StartServ");
    if (pProvider == nullptr || m_bReleasing.load() || !m_pNetworkProviders)
        return false;
    int iUdp = iUdpPort;
    if (!StartDatagramListener(pProvider, nullptr, szLocalAddress, &iUdp))
        return false;
    int iTcp = iTcpPort;
    // The holder takes over the caller's reference and drops it on return; the relay core's own
    // reference in m_pConnectionsServer keeps the server alive.
    CStickyHolder<IConnectionsListener> server(StartConnectionsServer(pProvider, szLocalAddress, &iTcp));
    if (!server) {
        // Takes the UDP listener down again, with the same null interface and the port as the
        // start left it, not the one asked for.
        m_pNetworkProviders->StopDatagramListener(pProvider, nullptr, szLocalAddress, iUdp);
        return false;
    }
    m_pNetworkProviders->SetMainServer(pProvider, server.Get());
    // Stored last, so a failed start leaves both recorded ports as they were.
    m_iLocalServerUdpPort.store(iUdp);
    m_iLocalServerTcpPort.store(iTcp);
    return true;
}

// Returns false when there is no provider map, and logs the outcome in either case. The port
// pointer may be null.
bool CMessagingProtocolManagement::StartDatagramListener(INetworkConnectionsProvider* pProvider,
                                                         const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                                         int* piPort)
{
    CTraceScope trace("MPM::StartDGList");
    const int iAsked = piPort != nullptr ? *piPort : 0;
    const bool bResult = m_pNetworkProviders &&
                         m_pNetworkProviders->StartDatagramListener(pProvider, wszInterfaceName, szLocalAddress, piPort,
                                                                    static_cast<IPacketParser*>(this));
    CStickyPtr<IXMLLogger> logger;
    // The port is read again after the call, so the log shows what the call left there; with a
    // null pointer it shows 0.
    LogStart(GetLogger(logger), L"Start UDP Listener", piPort != nullptr ? *piPort : iAsked, bResult);
    return bResult;
}

// Replaces the current TCP server and returns the new one with a reference the caller must
// release, or null. The old server is closed first, so after a failed start there is no old one to
// fall back on.
IConnectionsListener* CMessagingProtocolManagement::StartConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                                           const char* szLocalAddress, int* piPort)
{
    CTraceScope trace("MPM::StartConServ");
    IConnectionsListener* pOld;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Only the pointer swap happens under the lock. Disconnect and Release run outside it, so
        // code of the server object never runs while m_csMembers is held.
        pOld = std::exchange(m_pConnectionsServer, nullptr);
    }
    if (pOld != nullptr) {
        // Closed before the new server is created, since a listener still holding the port could
        // make a new one on that port fail.
        pOld->Disconnect();
        pOld->Release();
    }
    const int iAsked = piPort != nullptr ? *piPort : 0;
    IConnectionsListener* pServer =
        pProvider != nullptr
            ? pProvider->CreateConnectionsServer(szLocalAddress, piPort, static_cast<IConnectionProtocolManagement*>(this))
            : nullptr;
    CStickyPtr<IXMLLogger> logger;
    LogStart(GetLogger(logger), L"Start TCP Server", piPort != nullptr ? *piPort : iAsked, pServer != nullptr);
    if (pServer == nullptr)
        return nullptr;
    // Both references are taken before the pointer is published. From then on another thread in
    // this method may swap the server out and release it, and the caller's reference must keep it
    // valid.
    pServer->AddRef();  // the relay core's
    pServer->AddRef();  // the caller's
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Swaps again because another thread may have published a server since the first swap. If
        // two threads both find null and create one each, the later one receives the earlier
        // server here and closes it.
        pOld = std::exchange(m_pConnectionsServer, pServer);
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
    return pServer;
}

namespace {

// An automatic connection for the link's target, bound to the relay core and
// given the provider's current addresses; with a reference for the caller.
IDisconnectable* StartAutomaticConnection(CMessagingProtocolManagement& relay,
                                          const CMessagingProtocolManagement::SOutgoingLink& link)
{
    CAutomaticConnection* pAutomatic = new AutoDeleteThreadObjectImpl<CAutomaticConnection>();
    // This reference keeps the new object alive through the calls below; the caller's is added
    // separately at the end.
    CStickyPtr<CAutomaticConnection> automatic(pAutomatic);
    // Only the values set here reach the automatic connection. Other fields of the link, such as
    // the local address, the priority or the prepare hook, have no effect on this path.
    pAutomatic->SetProvider(link.pProvider);
    pAutomatic->SetTarget(link.targetAddress.c_str(), link.iTcpPort, link.iUdpPort);
    pAutomatic->SetStatusListener(link.pStatusListener);
    pAutomatic->SetTransport(link.iTransport);
    pAutomatic->SetConnectionFormat(link.format);
    pAutomatic->SetSecure(link.bSecure);
    pAutomatic->SetInterfaceUtilizationPolicy(relay.GetInterfaceUtilizationPolicy());
    pAutomatic->SetMonitorIdentification(link.pIdentification);
    // Follows all the settings: this call registers the object for address changes and the next
    // one reports the current addresses, so it must already know its target and transport.
    relay.SetAutomaticConnection(pAutomatic, link.pProvider);
    relay.ChangeUsedLocalAddress(link.pProvider, pAutomatic);
    pAutomatic->AddRef();  // the caller's
    return pAutomatic;
}

// A dotted address needs no resolution: the link connects to it at once.
std::string ResolvedText(const std::string& target)
{
    uint32_t dwAddress = 0;
    // Only the verdict of the parser counts, not the number. An empty result means the name is
    // still to be resolved, which StartOutgoingLink tests with empty().
    return PlatformParseIPv4(target.c_str(), &dwAddress) ? target : std::string();
}

}  // namespace

// Builds a context for one link, publishes it and starts it, returning it with a reference for the
// caller, or null. kTransportTcp gets a stream connection; other transports get a packet session.
CMessagingConnectionContext* CMessagingProtocolManagement::StartOutgoingLink(const SOutgoingLink& link)
{
    CTraceScope trace("MPM::SOL");
    if (m_bReleasing.load() || link.pProvider == nullptr || !m_pConnections)
        return nullptr;
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    const std::string resolved = ResolvedText(link.targetAddress);
    CStickyHolder<CMessagingConnectionContext> context(CreateContext(false));
    bool bResolved = !resolved.empty();
    if (link.iTransport == kTransportTcp) {
        CStickyPtr<IInternetConnection> connection(link.pProvider->CreateReliableConnection());
        // The context is neither published nor given its status listener yet, so the holder can
        // simply let it go.
        if (!connection)
            return nullptr;
        connection->SetAddress(link.localAddress.c_str());
        connection->SetInterfaceName(link.interfaceName.c_str());
        context->StartTcpClientProtocol(this, connection.Get(), false, link.targetAddress.c_str(), resolved.c_str(),
                                        link.iTcpPort, false, logger.Get(), link.pProvider, link.format,
                                        link.bSecure);
        context->SetLocalAddress(link.localAddress.c_str());
        context->SetNetworkInterfaceName(link.interfaceName.c_str());
    } else {
        context->StartUdpClientProtocol(this, false, link.targetAddress.c_str(), resolved.c_str(), link.iUdpPort,
                                        logger.Get(), link.pProvider, link.format);
        context->SetLocalAddress(link.localAddress.c_str());
        context->SetNetworkInterfaceName(link.interfaceName.c_str());
        bool bDestination = false;
        if (!context->InitPacketSession(&bDestination)) {
            // Dropped without a message: the starter hears none.
            context->ReleaseResources();
            return nullptr;
        }
        // A host name may have got its address while the session was set up, in which case the
        // conversation need not wait.
        bResolved = bResolved || !context->GetUdpRemoteAddress().empty();
        // Three cases: a secure link gets the secure stream, with kTransportUdp as with
        // kTransportAny; an open kTransportAny link gets the plain packet stream; an open
        // kTransportUdp link gets neither and is started after publishing.
        if (link.bSecure)
            context->StartSecurePacketStream();
        else if (link.iTransport == kTransportAny)
            context->EnsurePacketStream();
    }
    // Priority, listener, identification and timeout are set before PublishContext, so whoever
    // finds the link there sees it complete.
    context->SetConnectionNumber(link.iPriority);
    context->SetStatusListener(link.pStatusListener);
    context->SetMonitorIdentification(link.pIdentification);
    context->SetConnectionTimeout(m_iConnectionTimeout, false);
    if (link.pSocialNetwork1 != nullptr)
        context->SetSocialNetwork1Parameters(link.pSocialNetwork1);
    // The starter's last chance to adjust the context before others can reach it.
    if (link.prepare)
        link.prepare(context.Get());
    PublishContext(context.Get());
    // An open kTransportUdp link is not polled here, whatever bPollAtOnce says: with a dotted
    // address its conversation starts now, with an unresolved name nothing more happens in this
    // call.
    if (link.iTransport == kTransportUdp && !link.bSecure) {
        // Without the packet stream the conversation opens by itself, now or
        // when the name is resolved.
        if (bResolved)
            context->StartClientConversation();
    } else if (link.bPollAtOnce) {
        context->PollConnection();
    }
    // Added before the holder drops its own reference on return, so the count cannot reach zero in
    // between.
    context->AddRef();  // the caller's
    return context.Get();
}

// The result is either an automatic connection or a link context, both behind IDisconnectable and
// both with one reference for the caller. Null means that nothing was started.
IDisconnectable* CMessagingProtocolManagement::StartConnectionToServer(INetworkConnectionsProvider* pProvider,
                                                                      const char* szTargetAddress, int iTcpPort,
                                                                      int iUdpPort, IConnectionProbe* pStatusListener,
                                                                      bool bSecure, int iTransport,
                                                                      const CMonitorIdentification* pIdentification)
{
    CTraceScope trace("MPM::StartCon2Serv");
    // Without a target there is nothing to connect to.
    if (m_bReleasing.load() || pProvider == nullptr || szTargetAddress == nullptr || *szTargetAddress == '\0')
        return nullptr;
    SOutgoingLink link;
    link.pProvider = pProvider;
    // Relies on the null test above, as a std::string must not be assigned a null pointer.
    link.targetAddress = szTargetAddress;
    link.iTcpPort = iTcpPort;
    link.iUdpPort = iUdpPort;
    link.iTransport = iTransport;
    link.bSecure = bSecure;
    link.pStatusListener = pStatusListener;
    link.pIdentification = pIdentification;
    // Decided before the message below, so that message is written only for a direct link.
    if (UsesAutomaticConnection(pProvider))
        return StartAutomaticConnection(*this, link);
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Connecting to server");
        message.AddCStringParameter(L"Address", szTargetAddress);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    return StartOutgoingLink(link);
}

// Like StartConnectionToServer, but fixed to TCP with the HTTP format and a single port. No status
// listener or identification is set, and the message is logged before the kind of connection is
// chosen.
IDisconnectable* CMessagingProtocolManagement::StartConnectionToReferenceServer(INetworkConnectionsProvider* pProvider,
                                                                               const char* szTargetAddress,
                                                                               int iPort)
{
    CTraceScope trace("MPM::SCTRS");
    // Without a target there is nothing to connect to.
    if (m_bReleasing.load() || pProvider == nullptr || szTargetAddress == nullptr || *szTargetAddress == '\0')
        return nullptr;
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Connecting to reference server");
        message.AddCStringParameter(L"Address", szTargetAddress);
        message.AddIntParameter(L"Port", iPort);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    SOutgoingLink link;
    link.pProvider = pProvider;
    link.targetAddress = szTargetAddress;
    link.iTcpPort = iPort;
    link.iTransport = kTransportTcp;
    link.format = ConnectionFormatHttp;
    // StartOutgoingLink then publishes the link without polling it, so connecting is left to a
    // later poll.
    link.bPollAtOnce = false;
    if (UsesAutomaticConnection(pProvider))
        return StartAutomaticConnection(*this, link);
    return StartOutgoingLink(link);
}

bool CMessagingProtocolManagement::UsesAutomaticConnection(INetworkConnectionsProvider* pProvider)
{
    // The provider is tested for null before it is asked for its interfaces. One that has no
    // interface list gets a direct link even with the switch on.
    return m_pNetworkProviders && m_pNetworkProviders->GetAutomaticConnectionSwitch() && pProvider != nullptr &&
           pProvider->GetNetworkInterfaces() != nullptr;
}

// Makes the given object the current automatic connection; null just clears the member. The
// previous object loses only the member's reference, while its registration for address changes
// stays in place.
void CMessagingProtocolManagement::SetAutomaticConnection(CAutomaticConnection* pConnection,
                                                          INetworkConnectionsProvider* pProvider)
{
    if (pConnection != nullptr) {
        // Taken before the old reference is released, so setting the current object again is
        // harmless: a count of 2 goes to 3 and back to 2.
        pConnection->AddRef();
        pConnection->SetProtocolManager(this);
        if (m_pNetworkProviders && pProvider != nullptr)
            m_pNetworkProviders->AddAddressChangesListener(pProvider, pConnection);
    }
    CAutomaticConnection* pOld;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The member takes over the reference added above, and the one it held passes to pOld, to
        // be released outside the lock.
        pOld = std::exchange(m_pAutomaticConnection, pConnection);
    }
    // The one replaced goes on working for its own starter.
    if (pOld != nullptr)
        pOld->Release();
}

// Has the provider map report the present local addresses to this one listener; without a map
// nothing is reported.
void CMessagingProtocolManagement::ChangeUsedLocalAddress(INetworkConnectionsProvider* pProvider,
                                                          INetworkAddressChangesListener* pListener)
{
    if (m_pNetworkProviders)
        m_pNetworkProviders->NotifyListenerOfLocalAddresses(pProvider, pListener);
}

// Counterpart of the registration in SetAutomaticConnection, so it needs the same provider and
// listener pair.
void CMessagingProtocolManagement::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                                INetworkAddressChangesListener* pListener)
{
    if (m_pNetworkProviders)
        m_pNetworkProviders->RemoveAddressChangesListener(pProvider, pListener);
}

void CMessagingProtocolManagement::AddActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    // Without a connections set the probe is dropped silently, and the caller gets no sign that it
    // was not added.
    if (m_pConnections && pProbe != nullptr)
        m_pConnections->AddCountProbe(pProbe);
}

void CMessagingProtocolManagement::RemoveActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    // Tolerates a missing set or a null probe, so it can be called whether or not the probe was
    // ever added.
    if (m_pConnections && pProbe != nullptr)
        m_pConnections->RemoveCountProbe(pProbe);
}
