/*
 * Opens the two listening ends of the relay core, UDP for datagrams and TCP for connections.
 * StartServer brings up the UDP listener first and the TCP server second, and stores the ports
 * only when both run. The running TCP server is kept in m_pConnectionsServer, which is exchanged
 * under m_csMembers, and a new start replaces the old server. Both starts hand this object to the
 * network side as the receiver of what comes in, and log their outcome.
 */
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "net/ConnectionsListener.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

void LogStart(IXMLLogger* pLogger, const wchar_t* wszText, int iPort, bool bResult)
{
    const int iLevel = bResult ? LOG_LEVEL_STATUS : LOG_LEVEL_ERROR;
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    CXMLLogMessage message(wszText);
    message.AddIntParameter(L"Port number", iPort);
    message.AddBoolParameter(L"Result", bResult);
    message.Log(pLogger, iLevel);
}

}  // namespace

bool CMessagingProtocolManagement::StartServer(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                               int iTcpPort, int iUdpPort)
{
    CTraceScope trace("MPM::StartServ");
    if (pProvider == nullptr || m_bReleasing.load() || !m_pNetworkProviders)
        return false;
    // The starts take the port by pointer, and the value found there afterwards is the one that is
    // logged, stored and, on failure, stopped.
    int iUdp = iUdpPort;
    if (!StartDatagramListener(pProvider, nullptr, szLocalAddress, &iUdp))
        return false;
    int iTcp = iTcpPort;
    CStickyHolder<IConnectionsListener> server(StartConnectionsServer(pProvider, szLocalAddress, &iTcp));
    if (!server) {
        // Both or none: without the TCP server the UDP listener just started is taken down again,
        // and the stored ports keep their former values.
        m_pNetworkProviders->StopDatagramListener(pProvider, nullptr, szLocalAddress, iUdp);
        return false;
    }
    m_pNetworkProviders->SetMainServer(pProvider, server.Get());
    m_iLocalServerUdpPort.store(iUdp);
    m_iLocalServerTcpPort.store(iTcp);
    return true;
}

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
    LogStart(GetLogger(logger), L"Start UDP Listener", piPort != nullptr ? *piPort : iAsked, bResult);
    return bResult;
}

IConnectionsListener* CMessagingProtocolManagement::StartConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                                           const char* szLocalAddress, int* piPort)
{
    CTraceScope trace("MPM::StartConServ");
    IConnectionsListener* pOld;
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The old server is taken out under the lock but disconnected outside it, so Disconnect
        // never runs with m_csMembers held. It goes before the new one is created, which frees its
        // port in case the same one is asked for again.
        pOld = std::exchange(m_pConnectionsServer, nullptr);
    }
    if (pOld != nullptr) {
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
    pServer->AddRef();  // the relay core's
    pServer->AddRef();  // the caller's
    {
        CMutualExclusionLock lock(m_csMembers, kInfiniteWait);
        // The lock was open while the server was created, so another call may have stored its own
        // server in between. The exchange hands that one back, and it is shut down instead of
        // being lost.
        pOld = std::exchange(m_pConnectionsServer, pServer);
    }
    if (pOld != nullptr) {
        pOld->Disconnect();
        pOld->Release();
    }
    return pServer;
}
