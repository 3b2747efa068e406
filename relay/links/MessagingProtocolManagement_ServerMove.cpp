// Change Server Address: a server moves a link this side opened to another
// server, on the fixed relay ports.
#include <memory>
#include <string>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/InternetConnection.h"
#include "net/NetworkConnectionsProvider.h"
#include "platform/Sockets.h"
#include "relay/MessagingProtocolManagement.h"

// Only checks and queues; ServerMoveTask does the move later. The job carries two integer keys, a
// counted context pointer and a heap copy of the address, and whichever of ServerMoveTask and
// AbortServerMove receives them must give back both.
void CMessagingProtocolManagement::MoveToServer(CMessagingConnectionContext* pContext, const std::wstring& address)
{
    CTraceScope trace("MPM::MoveServ");
    // Runs under the link's main lock, from its dispatch: restarting the
    // link here would hand the rest of its input to the new conversation.
    if (pContext == nullptr || address.empty() || m_bReleasing.load() || !m_pConnections)
        return;
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Switching server");
        message.AddWideStringParameter(L"Address", address);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    // The main scheduler: releasing aborts its jobs, which give the link back.
    IScheduler* pScheduler = GetMainScheduler();
    // Tested before the reference and the string are taken, so this return has nothing to undo.
    if (pScheduler == nullptr)
        return;
    pContext->AddRef();  // the task's, with the address
    // The address is copied because the caller's string may be gone by the time the job runs.
    pScheduler->Schedule(-1, "switch server", &m_taskServerMove, nullptr, nullptr,
                        reinterpret_cast<uintptr_t>(pContext), reinterpret_cast<uintptr_t>(new std::wstring(address)));
}

void CMessagingProtocolManagement::ServerMoveTask(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    auto* pContext = reinterpret_cast<CMessagingConnectionContext*>(key1);
    // Taking the string over first frees it on each way out, also when the move is skipped.
    std::unique_ptr<std::wstring> pAddress(reinterpret_cast<std::wstring*>(key2));
    // Time has passed since the job was queued, so the state is tested again; a link no longer
    // active is only released.
    if (!m_bReleasing.load() && pContext->IsActive()) {
        // The inner block ends the lock before Release below, which may drop the last reference
        // and with it the context that owns the lock.
        CMutualExclusionLock lock(pContext->MainLock(), kInfiniteWait);
        MoveLinkToServer(pContext, *pAddress);
    }
    pContext->Release();
}

// Counterpart of ServerMoveTask for a job that is dropped: the keys have the same meaning and
// order, but no move is made.
void CMessagingProtocolManagement::AbortServerMove(IScheduler*, uintptr_t key1, uintptr_t key2)
{
    delete reinterpret_cast<std::wstring*>(key2);
    reinterpret_cast<CMessagingConnectionContext*>(key1)->Release();
}

// Expects the link's main lock to be held. It ends in one of three ways: the link is disconnected
// because another one to the target exists, its packet session is started anew, or it is restarted
// over TCP.
void CMessagingProtocolManagement::MoveLinkToServer(CMessagingConnectionContext* pContext,
                                                    const std::wstring& address)
{
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    const std::string target = MakeUTF8String(address);
    // Interface name and local address are copied before the restart and written back after it, so
    // the link keeps its local end whatever the restart does to those fields.
    const std::wstring interfaceName = pContext->GetNetworkInterfaceName();
    const std::string local = pContext->GetLocalAddressText();
    INetworkConnectionsProvider* pProvider = pContext->GetConnectionsProvider();
    CStickyPtr<CMessagingConnectionContext> existing;
    m_pConnections->FindMatchingContext(pProvider, interfaceName.c_str(), local.c_str(), target.c_str(),
                                        kServerTcpPort, kServerUdpPort, existing);
    HandleConnectionTermination(pContext);
    // The link itself (already there) is no other link.
    if (existing && existing.Get() != pContext) {
        pContext->Disconnect();
        return;
    }
    uint32_t dwAddress = 0;
    // A dotted target is passed both as name and as resolved text; a host name leaves the resolved
    // text empty.
    const std::string resolved = PlatformParseIPv4(target.c_str(), &dwAddress) ? target : std::string();
    if (pContext->GetRole() == ConnectionRolePacketSessionClient) {
        // Read while the old session still stands, because DropConnection comes before the choice
        // that depends on it.
        const bool bSecure = pContext->HasSecureSessionLayer();
        pContext->DropConnection();
        pContext->StartUdpClientProtocol(this, false, target.c_str(), resolved.c_str(), kServerUdpPort, logger.Get(),
                                         pProvider, pContext->GetConnectionFormat());
        pContext->SetLocalAddress(local.c_str());
        pContext->SetNetworkInterfaceName(interfaceName.c_str());
        if (!pContext->InitPacketSession(nullptr))
            return;
        if (bSecure)
            pContext->StartSecurePacketStream();
        else
            pContext->StartClientConversation();
        return;
    }
    CStickyPtr<IInternetConnection> connection;
    // A connection object the link already has is disconnected and used again. Otherwise the
    // provider makes a new one, which must first be given the local address and interface; without
    // a provider the move stops here.
    if (pContext->GetConnection(connection) != nullptr) {
        connection->Disconnect();
    } else if (pProvider != nullptr) {
        connection.Assign(pProvider->CreateReliableConnection());
        if (!connection)
            return;
        connection->SetAddress(local.c_str());
        connection->SetInterfaceName(interfaceName.c_str());
    } else {
        return;
    }
    // The poll connects it to the new server.
    pContext->StartTcpClientProtocol(this, connection.Get(), false, target.c_str(), resolved.c_str(), kServerTcpPort,
                                     false, logger.Get(), pProvider, pContext->GetConnectionFormat(),
                                     pContext->HasTlsLayer());
    pContext->SetLocalAddress(local.c_str());
    pContext->SetNetworkInterfaceName(interfaceName.c_str());
}
