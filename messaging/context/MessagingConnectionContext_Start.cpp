/*
 * Prepares a connection context for one of four kinds of link: TCP, UDP, FCM push or an external
 * sink. The start methods store the relay first, because TakeScheduler later asks that stored
 * relay for its scheduler, and they call ResetConnection once the new fields are in place. The TCP
 * start is the one that installs a connection object, through SetConnection. Shared state is split
 * over three locks, for plain fields, for the connection and for queued message packets, and the
 * start methods take them one after another in short scopes rather than nested.
 */
#include <utility>

#include "core/IScheduler.h"
#include "core/LockedSticky.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/TextOrEmpty.h"
#include "net/InternetConnection.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "records/messages/MonitorIdentification.h"
#include "security/securesession/SecureInternetConnection.h"

void CMessagingConnectionContext::TakeRelay(IMessagingProtocolManagement* pRelay)
{
    ReplaceStickyUnderLock(m_csFields, m_pmpmProtocol, pRelay);
}

void CMessagingConnectionContext::TakeLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_csFields, m_pLogger, pLogger);
}

// A null provider is stored too, but the transport flags and interface type learned from an
// earlier provider then stay as they were.
void CMessagingConnectionContext::TakeProvider(INetworkConnectionsProvider* pProvider)
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_pConnectionsProvider = pProvider;
    if (pProvider == nullptr)
        return;
    m_dwProviderFlags = static_cast<uint32_t>(pProvider->GetTransportFlags());
    // A negative type means not chosen yet; a type of zero or more that was set earlier wins over
    // the provider's default.
    if (m_iInterfaceType < 0)
        m_iInterfaceType = pProvider->GetDefaultInterfaceType();
}

// Needs TakeRelay to have run, since the scheduler comes from the stored relay. Without a relay, a
// null scheduler is stored and ScheduleTask then refuses work.
void CMessagingConnectionContext::TakeScheduler()
{
    CStickyPtr<IMessagingProtocolManagement> relay;
    IScheduler* pScheduler = GetRelay(relay) != nullptr ? relay->GetScheduler() : nullptr;
    ReplaceStickyUnderLock(m_csFields, m_pScheduler, pScheduler);
}

// The caller holds m_csConnection, as StartTcpClientProtocol does. A null connection drops both
// the link and its reader.
void CMessagingConnectionContext::SetConnection(IInternetConnection* pConnection)
{
    // The new reference is taken before the old one is released, so passing the connection already
    // held cannot drop its count to zero in between.
    if (pConnection != nullptr)
        pConnection->AddRef();
    IInternetConnection* pOld = std::exchange(m_pConnection, pConnection);
    // The reader is tied to one connection, so it is replaced along with it, before the old
    // connection is released. Bytes still buffered in the old reader are lost.
    m_pReader = pConnection != nullptr ? std::make_unique<CBufferedConnectionReader>(pConnection, kReaderCapacity)
                                       : nullptr;
    if (pOld != nullptr)
        pOld->Release();
}

// Starts the context on a TCP connection, either accepted from a peer or opened from this side.
void CMessagingConnectionContext::StartTcpClientProtocol(IMessagingProtocolManagement* pRelay,
                                                         IInternetConnection* pConnection, bool bAccepted,
                                                         const char* szRemoteHost, const char* szRemoteAddress,
                                                         int iPort, bool bOwnThread, IXMLLogger* pLogger,
                                                         INetworkConnectionsProvider* pProvider,
                                                         EConnectionFormat format, bool bTls)
{
    CTraceScope trace("MCC::STCPCP");
    TakeRelay(pRelay);
    // The role follows from the listener kind set earlier: Any gives a TCP client, Tcp a server.
    // With another kind, such as Udp, the role keeps its former value.
    const int32_t iKind = m_iListenerKind.load();
    if (iKind == ListenerKindAny)
        m_crRole = ConnectionRoleTcpClient;
    else if (iKind == ListenerKindTcp)
        m_crRole = ConnectionRoleServer;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_bAccepted = bAccepted;
        m_strTcpRemoteName = TextOrEmpty(szRemoteHost);
        m_strTcpRemoteAddress = TextOrEmpty(szRemoteAddress);
        m_bOwnThread = bOwnThread;
        m_strLocalAddress.clear();
    }
    m_iTcpRemotePort = iPort;
    m_iLocalTcpPort = 0;
    TakeLogger(pLogger);
    TakeProvider(pProvider);
    // On an accepted link the peer decides what it speaks, so the format argument is ignored and
    // the format starts as unknown.
    m_cfConnectionFormat = bAccepted ? ConnectionFormatUnknown : format;
    TakeScheduler();
    bool bWrapInTls;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        // A link already under the secure-session layer keeps it.
        const bool bUnderSecureLayer =
            bTls && m_pSecureWrapper != nullptr && m_pConnection == static_cast<IInternetConnection*>(m_pSecureWrapper);
        // Replacing the connection here would take the secure wrapper out of the path. Without
        // bTls the given connection is installed even if a wrapper exists.
        if (!bUnderSecureLayer)
            SetConnection(pConnection);
        bWrapInTls = bTls && !bUnderSecureLayer;
    }
    // The decision was made under m_csConnection, but the wrapping itself runs after that lock is
    // given up.
    if (bWrapInTls)
        WrapInTls();
    // Judged by the connection passed in, not by a wrapper around it; a null or still connecting
    // one counts as not opened yet.
    m_bEverOpened = pConnection != nullptr && pConnection->GetConnectionState() == CONNECTION_STATE_CONNECTED;
    m_bSessionEndLogged = false;
    ResetConnection();
}

// Starts a packet session over UDP. No connection object is installed here; the peer is described
// by its address and port.
void CMessagingConnectionContext::StartUdpClientProtocol(IMessagingProtocolManagement* pRelay, bool bAccepted,
                                                         const char* szRemoteHost, const char* szRemoteAddress,
                                                         int iPort, IXMLLogger* pLogger,
                                                         INetworkConnectionsProvider* pProvider,
                                                         EConnectionFormat format)
{
    CTraceScope trace("MCC::SUDPCP");
    TakeRelay(pRelay);
    m_crRole = ConnectionRolePacketSessionClient;
    m_iListenerKind = ListenerKindUdp;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_bAccepted = bAccepted;
        m_strUdpRemoteName = TextOrEmpty(szRemoteHost);
        m_strUdpRemoteAddress = TextOrEmpty(szRemoteAddress);
        // GetRemoteAddressText and LogRemoteAddress prefer the TCP name, so one left from earlier
        // use would hide the UDP peer.
        m_strTcpRemoteName.clear();
        m_strTcpRemoteAddress.clear();
        m_strLocalAddress.clear();
        m_bOwnThread = false;
    }
    m_iTcpRemotePort = 0;
    m_iLocalTcpPort = 0;
    TakeLogger(pLogger);
    TakeProvider(pProvider);
    m_cfConnectionFormat = format;
    {
        // The list and its two end pointers change under one lock, so WriteStatusReport cannot see
        // a new list with old pointers. RunSendMessageQueuePacket sends nothing until this list
        // exists.
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        m_pPacketEntries = std::make_unique<CMessagePacketEntries>();
        m_pFirstPacket = m_pLastPacket = nullptr;
    }
    TakeScheduler();
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_mapPeerAddresses.clear();
        if (szRemoteAddress != nullptr && *szRemoteAddress != '\0' && iPort != 0) {
            std::wstring address(szRemoteAddress, szRemoteAddress + std::char_traits<char>::length(szRemoteAddress));
            m_mapPeerAddresses[address] = iPort;
        }
    }
    m_bEverOpened = false;
    m_bSessionEndLogged = false;
    ResetConnection();
    // Stored before the connection set is told that a UDP port has changed.
    m_iUdpRemotePort = iPort;
    CConnectionsSet::NoteUdpPortChange();
}

// Sets up a link that is reached by push messages, named by application and device; it has no
// connection, hence the role without a link.
void CMessagingConnectionContext::StartFcmClientProtocol(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger,
                                                         const char* szApplication, const char* szDevice)
{
    CTraceScope trace("MCC::SFCMCP");
    TakeRelay(pRelay);
    TakeLogger(pLogger);
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_strPushApplication = TextOrEmpty(szApplication);
        m_strPushDevice = TextOrEmpty(szDevice);
        m_bAccepted = false;
        m_pMonitorIdentification = std::make_unique<CMonitorIdentification>();
    }
    m_iListenerKind = ListenerKindAny;
    m_cfConnectionFormat = ConnectionFormatFcm;
    m_crRole = ConnectionRoleNoLink;
    TakeScheduler();
    ResetConnection();
}

// Sets up a link whose output goes to the given sink. It counts as accepted, and the listener kind
// is left alone.
void CMessagingConnectionContext::StartExternalMessagingProtocol(IMessagingProtocolManagement* pRelay,
                                                                 IXMLLogger* pLogger, IExternalMessagingSink* pSink)
{
    CTraceScope trace("MCC::SEMCP");
    TakeRelay(pRelay);
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        m_pExternalSender = pSink;
        m_bAccepted = true;
    }
    TakeLogger(pLogger);
    m_cfConnectionFormat = ConnectionFormatExternalMessaging;
    m_crRole = ConnectionRoleNoLink;
    TakeScheduler();
    ResetConnection();
}
