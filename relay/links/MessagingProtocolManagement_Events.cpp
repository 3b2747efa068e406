/*
 * Turns what happens on a network connection into the life of a messaging context, and ends links
 * one by one or all together. A connection event is matched to its context in m_pConnections; a
 * context that is missing is created, started and then published there, or the connection is
 * dropped. A served connection differs, since its whole conversation runs inside the call that
 * reports it. Closing goes through the context's own close step, the termination handlers and, for
 * accepted links, removal from the set. m_csMembers guards the small shared state, such as the
 * limits, the link users and the set of serial ids already terminated, while a context's MainLock
 * covers work on that context.
 */
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/push/FCMConnections.h"
#include "messaging/push/FCMDevicesMap.h"
#include "messaging/web/WebServerExtContextsMap.h"
#include "net/ConnectionsListener.h"
#include "core/Scheduler.h"
#include "net/InternetConnection.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/whois/AddressInformationMap.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileUploadAgentsCollection.h"
#include "relay/files/RequestedFilePublishMap.h"
#include "relay/links/AutomaticConnection.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// Reports an event that has no context to go to. The level is tested first so that no message
// object is built when warnings are off.
void LogUnknownConnection(IXMLLogger* pLogger, const wchar_t* wszText, IInternetConnection* pConnection)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddPointerParameter(L"Connection", pConnection);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

}  // namespace

// Entry point for connection events. The result is 0 on every path, so a caller learns nothing
// from it about success. A null connection is ignored, and an unknown event falls through without
// effect.
int CMessagingProtocolManagement::ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost,
                                                           const char* szRemoteAddress, int iRemotePort,
                                                           const char* szLocalAddress, int iLocalPort,
                                                           IInternetConnection* pConnection, int iEvent,
                                                           INetworkConnectionsProvider* pProvider)
{
    CTraceScope trace("MPM::ManConProt");
    if (pConnection == nullptr)
        return 0;
    if (m_bReleasing.load() || !m_pConnections) {
        // A link accepted now would have no owner and keep its socket.
        if (bIncoming && iEvent == CONNECTION_EVENT_CONNECTED)
            pConnection->Disconnect();
        return 0;
    }
    // Holds a reference for the length of the call, because the handling below may disconnect the
    // connection and still use the pointer.
    CStickyPtr<IInternetConnection> connection(pConnection);
    // Handled before the lookup because a served connection makes its own context and stays in the
    // call until its conversation ends.
    if (iEvent == CONNECTION_EVENT_ACCEPTED) {
        HandleServedConnection(pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort, szLocalAddress,
                               iLocalPort, pProvider);
        return 0;
    }
    CStickyPtr<CMessagingConnectionContext> context;
    // The context may stay empty. Each case below decides what that means: create one, drop the
    // connection, or ignore the event.
    m_pConnections->FindContextByConnection(pConnection, context);
    CStickyPtr<IXMLLogger> logger;
    switch (iEvent) {
    case CONNECTION_EVENT_CONTEXT_REQUESTED: {
        // A link made before its connection keeps the secure layer it has.
        bool bSecure = false;
        if (context) {
            bSecure = context->HasTlsLayer() || context->HasSecureSessionLayer();
            StartContext(context.Get(), pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort, false,
                         pProvider, bSecure);
        } else {
            // Started before other threads can find it in the set.
            context.Assign(CreateContext(bIncoming));
            context->Release();  // CreateContext's reference
            StartContext(context.Get(), pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort, false,
                         pProvider, false);
            PublishContext(context.Get());
        }
        break;
    }
    case CONNECTION_EVENT_CONNECTED:
        HandleConnected(context.Get(), pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort,
                        szLocalAddress, iLocalPort, pProvider);
        break;
    case CONNECTION_EVENT_READABLE:
        if (context) {
            // Protocol detection runs under the context's main lock, the same lock the connected,
            // writable and closed events take, so these steps cannot overlap on one link.
            CMutualExclusionLock lock(context->MainLock(), kInfiniteWait);
            context->DetectProtocol();
        } else {
            LogUnknownConnection(GetLogger(logger), L"Failed to find connection context to read", pConnection);
            // With no context there is nobody to consume the data, so the connection is closed
            // instead of being left open without an owner.
            pConnection->Disconnect();
        }
        break;
    case CONNECTION_EVENT_WRITABLE:
        if (context) {
            CMutualExclusionLock lock(context->MainLock(), kInfiniteWait);
            // Web extensions hear of the free buffer space before the context itself, both under
            // the one lock.
            if (m_pWebExtensions)
                m_pWebExtensions->NotifyWritable(context.Get());
            // A guest's link drains its guest's buffer, once guests exist.
            context->OnWritable();
        } else {
            LogUnknownConnection(GetLogger(logger), L"Failed to find connection context to write", pConnection);
            pConnection->Disconnect();
        }
        break;
    case CONNECTION_EVENT_CLOSED:
        // A close for a connection without a context needs no work: a link refused by
        // AdmitsPendingLinkFrom, for example, never had a context made for it.
        if (context)
            HandleClosed(context.Get());
        break;
    default:
        break;
    }
    return 0;
}

// Returns a context that already carries one reference, owned by the caller, who must release it
// or hand it to a holder. The context is configured but neither started nor in the set:
// StartContext and PublishContext do that, in this order.
CMessagingConnectionContext* CMessagingProtocolManagement::CreateContext(bool bIncoming)
{
    CMessagingConnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->SetConnectionTimeout(m_iConnectionTimeout, bIncoming);
    {
        // The limits are copied under the same lock SetSlowSenderLimits takes, so a new link gets
        // one consistent set and not a mix of old and new values.
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        pContext->SetSlowSenderLimits(m_slowSenderLimits);
    }
    if (bIncoming)
        pContext->SetListenerKind(ListenerKindTcp);
    return pContext;
}

// Takes effect for contexts created from now on. Links that already exist are not visited here and
// keep the limits they were given in CreateContext.
void CMessagingProtocolManagement::SetSlowSenderLimits(const SSlowSenderLimits& limits)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    m_slowSenderLimits = limits;
}

// Decides whether one more incoming link from an address may wait for its first message. A limit
// of zero or less, or an unknown address, admits the link. Needs m_pConnections to be set, which
// ManageConnectionProtocol has checked before the call.
bool CMessagingProtocolManagement::AdmitsPendingLinkFrom(const char* szRemoteAddress)
{
    const int32_t iLimit = m_iPendingLinksPerAddress.load();
    if (iLimit <= 0 || szRemoteAddress == nullptr)
        return true;
    // Only links still owing their first message count: a peer that has
    // logged in many links from one address (a gateway) is not held back.
    int32_t iPending = 0;
    {
        // Works on a snapshot of the set, whose scope ends before the warning is logged, so its
        // contexts are not held longer than the count needs.
        CMessagingContextsVector snapshot(*m_pConnections);
        for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
            // The address is compared as text, so two spellings of one address would be counted
            // apart.
            if (pContext->IsActive() && pContext->IsAwaitingFirstExchange() &&
                pContext->GetTcpRemoteAddress() == szRemoteAddress)
                ++iPending;
        }
    }
    // The new link is not in the count, since its context does not exist yet. With a limit of 3,
    // two waiting links admit a third (2 < 3), and three waiting links refuse a fourth.
    if (iPending < iLimit)
        return true;
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Too many waiting connections from one address");
        message.AddStringParameter(L"Remote Address", szRemoteAddress);
        message.AddIntParameter(L"Limit", iLimit);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    return false;
}

// Makes a started context visible to other threads. Everything they may rely on must be set before
// this call.
void CMessagingProtocolManagement::PublishContext(CMessagingConnectionContext* pContext)
{
    m_pConnections->AddContext(pContext);
    // Every link a connection event or a datagram session makes, TCP ones
    // as much as datagram ones, takes the direct-peer default.
    if (m_bDirectPeerDefault.load()) {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // Indexing creates the entry when the serial id has none yet; an existing entry keeps its
        // other fields.
        m_linkUsers[pContext->GetSerialId()].bDirectPeer = true;
    }
}

// The one place where a context is bound to its connection, with this object as the protocol
// handler and the binary format fixed. bOwnThread is true only for a served connection, whose
// thread runs the conversation itself; the event paths pass false.
void CMessagingProtocolManagement::StartContext(CMessagingConnectionContext* pContext,
                                                IInternetConnection* pConnection, bool bIncoming,
                                                const char* szRemoteHost, const char* szRemoteAddress,
                                                int iRemotePort, bool bOwnThread,
                                                INetworkConnectionsProvider* pProvider, bool bSecure)
{
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    pContext->StartTcpClientProtocol(this, pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort,
                                     bOwnThread, logger.Get(), pProvider, ConnectionFormatBinary, bSecure);
}

// Serves three cases: a known outgoing link whose connect completed, a known incoming link, and a
// connection that has no context yet. The last one is built completely and published at the end.
void CMessagingProtocolManagement::HandleConnected(CMessagingConnectionContext* pContext,
                                                   IInternetConnection* pConnection, bool bIncoming,
                                                   const char* szRemoteHost, const char* szRemoteAddress,
                                                   int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                                   INetworkConnectionsProvider* pProvider)
{
    CStickyPtr<CMessagingConnectionContext> context(pContext);
    if (context) {
        // The serial id stays with the context across reconnects. Clearing the mark lets
        // HandleClosed run the termination again if this new connection also ends before it
        // reports connected.
        ClearTerminatedUnconnected(context->GetSerialId());
        CMutualExclusionLock lock(context->MainLock(), kInfiniteWait);
        if (!bIncoming) {
            // An outgoing link's connect completed: its conversation starts over.
            context->ResetSecureSession();
            context->BeginOpenedConnection(pConnection);
            return;
        }
        // The context was already started when it was requested, so only the local end and the
        // opening are recorded here.
        context->SetLocalAddressAndPort(szLocalAddress, iLocalPort);
        context->NoteConnectionOpened();
        context->LogConnectionEvent(L"Reliable Connection Beginning");
        return;
    }
    // Asked before a context is created, so a refused link costs no more than its disconnect.
    // Outgoing links are not limited.
    if (bIncoming && !AdmitsPendingLinkFrom(szRemoteAddress)) {
        pConnection->Disconnect();
        return;
    }
    // A new link is made ready before other threads can find it in the set.
    context.Assign(CreateContext(bIncoming));
    // The sticky pointer has its own reference by now, so the one from CreateContext is given
    // back.
    context->Release();
    StartContext(context.Get(), pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort, false, pProvider,
                 false);
    if (bIncoming) {
        context->SetLocalAddressAndPort(szLocalAddress, iLocalPort);
        context->NoteConnectionOpened();
        context->LogConnectionEvent(L"Reliable Connection Beginning");
    } else {
        // An outgoing link takes the first step in the conversation, whereas an accepted one has
        // its opening noted and waits for the peer.
        context->BeginOpenedConnection(pConnection);
    }
    PublishContext(context.Get());
}

// Accepted and outgoing links part ways here: an accepted context is removed from the set for
// good, while an outgoing one stays and may reconnect. The caller must hold a reference, because
// the removal may drop the one the set has.
void CMessagingProtocolManagement::HandleClosed(CMessagingConnectionContext* pContext)
{
    bool bReconnect = false;
    const bool bIncoming = pContext->IsAccepted();
    {
        CMutualExclusionLock lock(pContext->MainLock(), kInfiniteWait);
        // Both states are read before HandleConnectionClosed, since closing may change them and
        // the test below needs them as they were.
        const bool bWasActive = pContext->IsActive();
        const bool bWasConnected = pContext->IsConnected();
        // The context itself decides whether a new attempt is due; the answer is used after the
        // lock is released, and only for an outgoing link.
        bReconnect = pContext->HandleConnectionClosed();
        // A link that never reported connected (a device that logged in and
        // left before its node attributes) ends here, once.
        if (bWasActive && !bWasConnected && MarkTerminatedUnconnected(pContext->GetSerialId()))
            HandleConnectionTermination(pContext);
        if (bIncoming)
            pContext->ReleaseResources();
    }
    if (bIncoming) {
        // An accepted context does not come back, so its mark would only make the set grow. An
        // outgoing link keeps its mark until HandleConnected clears it, so several failed attempts
        // in a row cause one termination.
        ClearTerminatedUnconnected(pContext->GetSerialId());
        if (m_pWebExtensions)
            m_pWebExtensions->RemoveExtensionContext(pContext);
        // Removed last, after the web extension has let go of the context.
        m_pConnections->RemoveContext(pContext);
    } else if (bReconnect) {
        // Only a link that had opened: a refused connect closes at once and
        // would spin; the poll makes its next attempt.
        pContext->Reconnect();
    }
}

// Runs an accepted connection from start to end on the calling thread and returns when the
// conversation is over.
void CMessagingProtocolManagement::HandleServedConnection(IInternetConnection* pConnection, bool bIncoming,
                                                          const char* szRemoteHost, const char* szRemoteAddress,
                                                          int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                                          INetworkConnectionsProvider* pProvider)
{
    // The holder takes over the reference from CreateContext, so no Release follows as it does in
    // HandleConnected.
    CStickyHolder<CMessagingConnectionContext> context(CreateContext(bIncoming));
    StartContext(context.Get(), pConnection, bIncoming, szRemoteHost, szRemoteAddress, iRemotePort, true, pProvider,
                 false);
    context->SetLocalAddressAndPort(szLocalAddress, iLocalPort);
    context->NoteConnectionOpened();
    context->LogConnectionEvent(L"Reliable Connection Beginning");
    // Published before the conversation starts, so that other threads can find the link while this
    // call is busy with it.
    PublishContext(context.Get());
    // The whole conversation runs here, on the service thread.
    context->DetectProtocol();
    // The conversation may have lasted a long time, so the flag is read again before the shared
    // collections are touched.
    if (!m_bReleasing.load()) {
        if (m_pWebExtensions)
            m_pWebExtensions->RemoveExtensionContext(context.Get());
        m_pConnections->RemoveContext(context.Get());
    }
}

// True only for the first mark of a serial id: inserting 7 twice gives true, then false, until
// ClearTerminatedUnconnected removes it.
bool CMessagingProtocolManagement::MarkTerminatedUnconnected(int32_t iSerialId)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    return m_terminatedUnconnected.insert(iSerialId).second;
}

void CMessagingProtocolManagement::ClearTerminatedUnconnected(int32_t iSerialId)
{
    CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
    m_terminatedUnconnected.erase(iSerialId);
}

// Tells every collection that may refer to the link that it is gone, then announces the
// disconnection. It does not close the connection. False means release has begun and the caller
// should stop; a null context counts as done and gives true.
bool CMessagingProtocolManagement::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::HCT");
    if (m_bReleasing.load())
        return false;
    if (pContext == nullptr)
        return true;
    std::string remote;
    // The cached information is keyed by the address text, so a link that cannot supply one has
    // nothing to remove.
    if (m_pAddressInformation && pContext->GetRemoteAddressText(remote))
        m_pAddressInformation->Remove(remote.c_str());
    if (m_pUploadAgents)
        m_pUploadAgents->HandleConnectionTerminated(pContext);
    if (m_pDownloadAgents)
        m_pDownloadAgents->HandleConnectionTerminated(pContext);
    if (m_pPublishRequests)
        m_pPublishRequests->HandleContextDeleted(pContext);
    if (m_pFcmDevices)
        m_pFcmDevices->HandleConnectionTerminated(pContext);
    HandleDevicesConnectionTermination(pContext);
    HandleMonitorsConnectionTermination(pContext);
    // A link may be ended twice (a Disconnect, then its close).
    if (CPeerNodeState::SetOnce(pContext->PeerNode().m_bDisconnectionAnnounced))
        AnnounceNewConnection(pContext, false);
    // Read again, because release may have begun while the handlers above were running.
    return !m_bReleasing.load();
}

// Shuts down the automatic connection, the providers, the links, the push connections and finally
// the listening server. Parts that do not exist are skipped, so it may be called again.
void CMessagingProtocolManagement::DisconnectEverything()
{
    CTraceScope trace("MPM::DiscEv");
    CAutomaticConnection* pAutomatic;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The pointer is taken out under the lock and used outside it. Of two calls at once only
        // one gets the pointer, so it is released once, and m_csMembers is not held while
        // Disconnect runs.
        pAutomatic = std::exchange(m_pAutomaticConnection, nullptr);
    }
    if (pAutomatic != nullptr) {
        pAutomatic->Disconnect();
        pAutomatic->Release();
    }
    if (m_pNetworkProviders)
        m_pNetworkProviders->DisconnectAll();
    if (m_pConnections)
        m_pConnections->DisconnectAll();
    if (m_pFcmConnections)
        m_pFcmConnections->DisconnectAll();
    IConnectionsListener* pServer;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        pServer = std::exchange(m_pConnectionsServer, nullptr);
        // Marks of past links go together with the server; any id may be marked again afterwards.
        m_terminatedUnconnected.clear();
    }
    if (pServer != nullptr) {
        pServer->Disconnect();
        pServer->Release();
    }
}

// Returns what the set reports for the disconnect, or 0 when there is no set. The warning is
// written before the links are touched.
int CMessagingProtocolManagement::DisconnectRemoteClients()
{
    CTraceScope trace("MPM::DiscRemCli");
    if (!m_pConnections)
        return 0;
    CStickyPtr<IXMLLogger> logger;
    LogXMLTextMessageIfEnabled(GetLogger(logger), LOG_LEVEL_WARNING, L"Disconnecting all clients");
    return m_pConnections->DisconnectIfServer(true);
}

// The test is handed to the main scheduler and not run on the calling thread. Without providers or
// a scheduler the change is ignored.
void CMessagingProtocolManagement::HandleNetworkChanges()
{
    CTraceScope trace("MPM::HNetCh");
    if (m_pNetworkProviders && m_pMainScheduler != nullptr)
        m_pNetworkProviders->ScheduleNetworkChangesTest(m_pMainScheduler, 0);
}
