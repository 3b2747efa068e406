#pragma once
// A listening TCP socket. The socket traffic listener calls it on a polling
// thread when a connection waits; each accepted socket becomes a TCP
// connection handed to the owner with event 1. Create it as
// AutoDeleteThreadObjectImpl<CConnectionsServer>.
#include <atomic>
#include <cstdint>

#include "net/ConnectionsListener.h"
#include "net/SocketTrafficHandler.h"
#include "platform/Sockets.h"

class CSocketTrafficProvider;
class IConnectionProtocolManagement;

class CConnectionsServer : public IConnectionsListener, public ISocketTrafficHandler {
public:
    CConnectionsServer() = default;
    ~CConnectionsServer() override;
    CConnectionsServer(const CConnectionsServer&) = delete;
    CConnectionsServer& operator=(const CConnectionsServer&) = delete;

    // IConnectionsListener
    void Disconnect() override;
    int GetPort() override;

    // ISocketTrafficHandler
    int GetWaitEvents() override;
    SOCKET GetSocket() override;
    void* HandleInput() override;
    void ProcessInput(void* pWork) override;
    void HandleOutput() override;
    void HandleError() override;

    // Both set before Listen. Not counted.
    void SetProvider(CSocketTrafficProvider* pProvider) { m_pProvider = pProvider; }
    void SetOwner(IConnectionProtocolManagement* pOwner) { m_pOwner = pOwner; }
    // Binds and listens; a port of 0 gets the chosen port written back.
    bool Listen(const char* szLocalAddress, int* piPort);
    void Stop();

    int GetLastError() const { return m_iLastError; }

private:
    void Accept();
    void LogFailure(const char* szWhat, int iError);

    CSocketTrafficProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pOwner = nullptr;
    std::atomic<SOCKET> m_socket{INVALID_SOCKET};
    std::atomic<int> m_iPort{-1};
    int m_iLastError = 0;
    bool m_bListening = false;
    // Out of descriptors: the socket is not waited on before this raw time.
    std::atomic<int64_t> m_llPausedUntil{0};
    std::atomic<bool> m_bOutOfDescriptorsLogged{false};
};
