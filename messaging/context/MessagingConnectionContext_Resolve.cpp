// Setting up a packet session, resolving the remote names, and the connect
// attempts of outgoing TCP links.
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "messaging/TextOrEmpty.h"
#include "net/InternetConnection.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/resolve/HostAddressResolution.h"

// Makes the link's one resolver on first use and hands the same one to each later caller. Returns
// null once the link is released; otherwise the returned pointer is the one placed in holder, so
// callers keep the holder for as long as they use the resolver.
CHostAddressResolution* CMessagingConnectionContext::GetResolver(CStickyPtr<CHostAddressResolution>& holder)
{
    if (IsReleased())
        return nullptr;
    INetworkConnectionsProvider* pProvider;
    std::string local;
    std::wstring interfaceName;
    {
        // The settings are copied and the fields lock is left before the resolver lock is taken,
        // so this method never holds both and sets no order between them.
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        pProvider = m_pConnectionsProvider;
        local = m_strLocalAddress;
        interfaceName = m_wszLocalInterface;
    }
    CMutualExclusionLock lock(m_csResolver, kInfiniteWait);
    // Provider and filters are applied at creation only. A local address or interface changed
    // later does not reach an existing resolver through this method.
    if (m_pResolver == nullptr) {
        m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
        m_pResolver->AddRef();
        m_pResolver->SetProvider(pProvider);
        m_pResolver->SetLocalAddressFilter(local.c_str());
        m_pResolver->SetInterfaceNameFilter(interfaceName.c_str());
    }
    holder.Assign(m_pResolver);
    return m_pResolver;
}

// Starts the lookup of the UDP or TCP remote name and returns nothing: the answer lands in the
// address fields through OnAddressResolved, so a caller such as MakeConnectAttempt reads the field
// again afterwards. An empty name is left alone. When Resolve returns true the answer is already
// there and is delivered from here; otherwise the link, passed as the handler, waits for it.
void CMessagingConnectionContext::ResolveRemoteName(bool bUdp)
{
    std::string name;
    int iPort;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        name = bUdp ? m_strUdpRemoteName : m_strTcpRemoteName;
        iPort = bUdp ? m_iUdpRemotePort.load() : m_iTcpRemotePort.load();
    }
    if (name.empty())
        return;
    CStickyPtr<CHostAddressResolution> resolver;
    if (GetResolver(resolver) == nullptr)
        return;
    // Called with none of the link's locks: the answer may come at once.
    if (resolver->Resolve(name.c_str(), iPort, nullptr, this))
        OnAddressResolved(resolver->GetAddressText().c_str(), nullptr);
}

// Makes sure the link has a datagram sender and points it at the remote side. The return value
// speaks only for the sender: it is true even while the target name is still being looked up, and
// pbDestinationSet, when given, tells whether a destination was accepted.
bool CMessagingConnectionContext::InitPacketSession(bool* pbDestinationSet)
{
    CTraceScope trace("MCC::IPackSe");
    if (pbDestinationSet != nullptr)
        *pbDestinationSet = false;
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    CStickyPtr<IPacketsSender> sender;
    {
        // Held across the creation, so that two callers cannot each make a sender. The fields lock
        // is taken inside this one; code that took the two in the opposite order could deadlock
        // with it.
        CMutualExclusionLock lock(m_csDatagramSender, kInfiniteWait);
        if (m_pDatagramSender == nullptr) {
            INetworkConnectionsProvider* pProvider;
            std::wstring interfaceName;
            std::string local;
            {
                CMutualExclusionLock fields(m_csFields, kInfiniteWait);
                pProvider = m_pConnectionsProvider;
                interfaceName = m_wszLocalInterface;
                local = m_strLocalAddress;
            }
            // The relay core's reference becomes the link's.
            m_pDatagramSender = relay->CreateDatagramSender(pProvider, interfaceName.c_str(), local.c_str());
            if (m_pDatagramSender == nullptr)
                return false;
            // A local port that was set beforehand stays; only 0 is replaced by the port the new
            // sender reports.
            if (m_iLocalUdpPort.load() == 0)
                m_iLocalUdpPort = m_pDatagramSender->GetPort();
        }
        sender.Assign(m_pDatagramSender);
    }
    std::string name;
    std::string address;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        name = m_strUdpRemoteName;
        address = m_strUdpRemoteAddress;
    }
    const int iPort = m_iUdpRemotePort.load();
    // A lookup is needed only when there is a name and no address yet. If the answer is not there
    // at once, OnAddressResolved stores it later and sets the destination again.
    if (address.empty() && !name.empty()) {
        CStickyPtr<CHostAddressResolution> resolver;
        if (GetResolver(resolver) != nullptr && resolver->Resolve(name.c_str(), iPort, nullptr, this)) {
            address = resolver->GetAddressText();
            CMutualExclusionLock lock(m_csFields, kInfiniteWait);
            // Checked again under the lock, because an answer may have been stored on another
            // thread since the copy above. The first stored address stays.
            if (m_strUdpRemoteAddress.empty())
                m_strUdpRemoteAddress = address;
        } else if (GetLogLevel() <= LOG_LEVEL_STATUS) {
            CXMLLogMessage message(L"Pending target address host name resolution");
            message.AddStringParameter(L"Name", name);
            LogMessageWithRemoteAddress(LOG_LEVEL_STATUS, message);
        }
    }
    // While the lookup is pending, the name itself is offered to the sender in place of the
    // address.
    const bool bSet = sender->SetDestination(!address.empty() ? address.c_str() : name.c_str(), false, false, iPort);
    if (pbDestinationSet != nullptr)
        *pbDestinationSet = bSet;
    m_iPollsSinceUdpSend = 0;
    return true;
}

// Takes one answer and stores it in whichever remote addresses are still empty and belong to the
// listener kind. A kind that is neither UDP nor TCP can take both from the same answer. A field
// already filled is not overwritten, so a repeated answer starts nothing a second time.
void CMessagingConnectionContext::OnAddressResolved(const char* szAddress, const uint32_t*)
{
    CTraceScope trace("MCC::HAR");
    // Runs on the thread that received the answer, or inside the poll for
    // an answer at once: never takes the main lock.
    const std::string address = TextOrEmpty(szAddress);
    if (address.empty())
        return;
    CXMLLogMessage message(L"Target address resolved");
    bool bStartConversation = false;
    CStickyPtr<IPacketsSender> sender;
    GetDatagramSender(sender);
    CStickyPtr<IInternetConnection> stream;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        stream.Assign(m_pPacketStream);
    }
    const int iUdpPort = m_iUdpRemotePort.load();
    bool bUdpResolved = false;
    {
        // The texts the poll and the connect attempts read on other threads.
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        if (!m_strLocalAddress.empty())
            message.AddStringParameter(L"Local Address", m_strLocalAddress);
        const int32_t iKind = m_iListenerKind.load();
        // Zeroing the attempt count lets the next MakeConnectAttempt go out without waiting for
        // its ten polls.
        if (iKind != ListenerKindUdp && m_strTcpRemoteAddress.empty()) {
            m_strTcpRemoteAddress = address;
            m_iConnectAttempts = 0;
            message.AddStringParameter(L"Original Address", m_strTcpRemoteName);
            message.AddStringParameter(L"Resolved Address", address);
        }
        // Without a sender the UDP address stays empty, so that InitPacketSession, which makes the
        // sender, still sees that it has to resolve.
        if (iKind != ListenerKindTcp && m_strUdpRemoteAddress.empty() && sender) {
            m_strUdpRemoteAddress = address;
            message.AddStringParameter(L"Original Address", m_strUdpRemoteName);
            message.AddStringParameter(L"Resolved Address", address);
            bUdpResolved = true;
            // Only a UDP link without a packet stream starts talking here. With a stream, the
            // stream has to connect first.
            bStartConversation = !stream && iKind == ListenerKindUdp;
        }
    }
    // Calls into other objects happen outside the link's locks.
    if (bUdpResolved) {
        // The destination is set before the stream connects or the conversation starts, since both
        // send to it.
        sender->SetDestination(address.c_str(), false, false, iUdpPort);
        if (stream) {
            CStickyPtr<IMessagingProtocolManagement> relay;
            if (GetRelay(relay) != nullptr)
                stream->Connect(address.c_str(), false, iUdpPort, relay->GetConnectionEventHandler());
        } else if (bStartConversation) {
            StartClientConversation();
        }
    }
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    if (logger)
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
}

// Runs one step of connecting an outgoing TCP link and is meant to be called again on later polls.
// True means the connection was already up when Connect returned; false also covers an attempt
// still under way, which m_bConnectPending marks, and a call that came too early.
bool CMessagingConnectionContext::MakeConnectAttempt(IInternetConnection* pConnection)
{
    CTraceScope trace("MCC::Con");
    std::string name;
    std::string address;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        name = m_strTcpRemoteName;
        address = m_strTcpRemoteAddress;
    }
    if (!name.empty() && address.empty()) {
        ResolveRemoteName(false);
        address = GetTcpRemoteAddress();
    }
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetRelay(relay) == nullptr)
        return false;
    // The first attempt goes out at once. A later one waits until the counter has passed 9: at 9
    // the call returns, at 10 it connects again and the counter restarts from 0.
    if (m_iConnectAttempts.load() != 0 && m_iPollsSinceTcpSend.load() <= 9)
        return false;
    // The address is preferred. The second argument of Connect below is true exactly when the
    // target is still a name.
    const std::string& target = !address.empty() ? address : name;
    if (target.empty())
        return false;
    const bool bStarted =
        pConnection->Connect(target.c_str(), address.empty(), m_iTcpRemotePort.load(), relay->GetConnectionEventHandler());
    ++m_iConnectAttempts;
    ++m_iOpenAttempt;
    m_iPollsSinceTcpSend = 0;
    m_bConnectPending = bStarted;
    if (!bStarted || pConnection->GetConnectionState() != CONNECTION_STATE_CONNECTED)
        return false;
    BeginOpenedConnection(pConnection);
    return true;
}

// Does the work of a freshly opened connection once per attempt, whoever notices the opening
// first.
void CMessagingConnectionContext::BeginOpenedConnection(IInternetConnection* pConnection)
{
    // The exchange stores the current attempt and yields the previous one in a single atomic step.
    // With attempt 3 open and 2 begun, the first caller gets 2 and goes on; a second caller gets 3
    // and returns.
    if (m_iBegunAttempt.exchange(m_iOpenAttempt.load()) == m_iOpenAttempt.load())
        return;
    m_bConnectPending = false;
    ResetConnection();
    NoteConnectionOpened();
    SetLocalAddressAndPort(pConnection->GetAddress(), pConnection->GetPort());
    m_bSessionEndLogged = false;
    LogConnectionEvent(L"Reliable Connection Beginning");
    StartClientConversation();
    LeaveTcpNearState();
}

void CMessagingConnectionContext::SetRemoteConnectionToken(int32_t iToken)
{
    // Token and sent mark change under one lock, so a mark set for an earlier token does not stand
    // for the new one.
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    m_iRemoteConnectionToken = iToken;
    m_bRemoteTokenSent = false;
}

int32_t CMessagingConnectionContext::GetRemoteConnectionToken()
{
    return ReadField(m_iRemoteConnectionToken);
}
