// What the connections set asks of a link: whether it is a peer's, a
// datagram from that peer, forgetting devices, and its poll.
#include <cstring>
#include <string>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "messaging/LinkSendResults.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "net/InternetConnection.h"

namespace {

bool IsEmpty(const char* sz)
{
    return sz == nullptr || *sz == '\0';
}

}  // namespace

bool CMessagingConnectionContext::MatchesPeer(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterface,
                                              const char* szLocalAddress, const char* szRemoteAddress, int iTcpPort,
                                              int iUdpPort)
{
    if (!m_bActive.load() || IsEmpty(szRemoteAddress))
        return false;
    // The ports first, without the lock: most members differ there, and a
    // datagram is tested against every member.
    if (!((iUdpPort != 0 && iUdpPort == m_iUdpRemotePort.load()) ||
          (iTcpPort != 0 && iTcpPort == m_iTcpRemotePort.load())))
        return false;
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    if (m_pConnectionsProvider != pProvider)
        return false;
    // A link that has no interface name yet takes it from its first datagram.
    if (wszInterface != nullptr && *wszInterface != L'\0' && !m_wszLocalInterface.empty() &&
        m_wszLocalInterface != wszInterface)
        return false;
    if (!IsEmpty(szLocalAddress) && m_strLocalAddress != szLocalAddress)
        return false;
    return m_strTcpRemoteName == szRemoteAddress || m_strTcpRemoteAddress == szRemoteAddress ||
           m_strUdpRemoteName == szRemoteAddress || m_strUdpRemoteAddress == szRemoteAddress;
}

bool CMessagingConnectionContext::HandleDatagramFromPeer(INetworkConnectionsProvider* pProvider,
                                                         const wchar_t* wszInterface, const char* szLocalAddress,
                                                         const char* szRemoteAddress, int iUdpPort, int iSize)
{
    if (!MatchesPeer(pProvider, wszInterface, szLocalAddress, szRemoteAddress, 0, iUdpPort))
        return false;
    {
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        if (m_wszLocalInterface.empty() && wszInterface != nullptr)
            m_wszLocalInterface = wszInterface;
        m_tcReceived.CountPacket(iSize + kDatagramOverhead);
    }
    ++m_iDatagramsIn;
    bool bWaiting;
    {
        CMutualExclusionLock lock(m_csMessagePackets, kInfiniteWait);
        bWaiting = m_pFirstPacket != nullptr;
    }
    if (!bWaiting && m_iPingState.load() != 2)
        LeaveUdpNearState();
    return true;
}

// The once-a-second upkeep: closing links, what readable events left, a
// closed connection and the connect attempts, the silence checks and the
// keep-alive of the link's format.
int CMessagingConnectionContext::PollConnection()
{
    CTraceScope trace("MCC::OSP");
    CMutualExclusionLock lock(m_csMain, kInfiniteWait);
    if (m_bClosing.load()) {
        bool bPending;
        {
            CMutualExclusionLock packets(m_csMessagePackets, kInfiniteWait);
            bPending = m_pFirstPacket != nullptr;
        }
        if (!bPending && ++m_iClosingPolls >= kClosingPollsBeforeRelease)
            ReleaseResources();
    }
    if (!m_bActive.load())
        return 1;
    ++m_iPollsSinceTcpSend;
    ++m_iPollsSinceUdpSend;
    ++m_iPollsSinceTcpReceive;
    ++m_iPollsSinceUdpReceive;
    CStickyPtr<IInternetConnection> connection;
    GetConnection(connection);
    int iState = CONNECTION_STATE_DISCONNECTED;
    if (connection) {
        CloseRefusedHttpLink();
        iState = connection->GetConnectionState();
    }
    if (connection && iState == CONNECTION_STATE_CONNECTED && !m_bOwnThread) {
        int iQueue;
        {
            CMutualExclusionLock reader(m_csConnection, kInfiniteWait);
            iQueue = m_pReader != nullptr ? m_pReader->GetReadQueueState() : -1;
        }
        if (iQueue < 0) {
            LogWithRemoteAddress(LOG_LEVEL_WARNING, L"No buffered reader for connection.");
            return 1;
        }
        if (iQueue == READ_QUEUE_STATE_NONE || iQueue == READ_QUEUE_STATE_CLOSED) {
            LogWithRemoteAddress(LOG_LEVEL_WARNING, iQueue == READ_QUEUE_STATE_NONE ? L"Read queue status: unknown"
                                                                                    : L"Read queue status: error");
            return 1;
        }
        if (iQueue == READ_QUEUE_STATE_WAITING && !DetectProtocol()) {
            LogWithRemoteAddress(LOG_LEVEL_WARNING, L"Conversation failure");
            return 1;
        }
    }
    // A link served on its own thread would sleep here; every poll comes
    // from the connections set, whose other members would wait for it.
    if (connection && iState == CONNECTION_STATE_DISCONNECTED) {
        // A read that found the peer gone closes with no event. An accepted
        // link that never reported connected (a device that logged in and
        // left before its node attributes) ends here too, or the devices it
        // brought would stay registered on a released link.
        if (ReportConnectionState(false) || m_bAccepted) {
            CStickyPtr<IMessagingProtocolManagement> relay;
            if (GetRelay(relay) != nullptr)
                relay->HandleConnectionTermination(this);
        }
        if (m_bAccepted) {
            ReleaseResources();
            return 1;
        }
        if (MakeConnectAttempt(connection.Get()))
            return 0;
    } else if (connection && iState == CONNECTION_STATE_CONNECTED && m_bConnectPending.load() && !m_bAccepted) {
        // The attempt of an earlier poll has opened.
        BeginOpenedConnection(connection.Get());
        return 0;
    }
    const int iUdp = CheckUdpSilence();
    if (iUdp >= 0)
        return iUdp;
    if (!connection)
        return MaintainMessagingLink();
    if (iState == CONNECTION_STATE_CONNECTED) {
        if (CheckRtmpClientStep())
            return 1;
        const int iSlow = CheckSlowSender(connection.Get());
        if (iSlow >= 0)
            return iSlow;
        const int iTcp = CheckTcpSilence(connection.Get());
        if (iTcp >= 0)
            return iTcp;
        MaintainWebConnection();
    }
    return MaintainMessagingLink();
}

int CMessagingConnectionContext::MaintainMessagingLink()
{
    const EConnectionFormat format = m_cfConnectionFormat.load();
    if (format == ConnectionFormatXml || format == ConnectionFormatBinary)
        MaintainConnection();
    return 0;
}
