#pragma once
// Accepted links on a real loopback TCP listener, served by one polling
// thread through the test router on a fake relay core: the way outside
// clients (openssl, curl, socat, rtmpdump) reach the messaging engine in
// tests and benchmarks.
#include <atomic>
#include <thread>

#include "net/SocketTrafficListener.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/ConnectionEventRouter.h"

class CConnectionsServer;
class CFakeRelayMessaging;

class CLoopbackLinkServer {
public:
    CLoopbackLinkServer(CFakeRelayMessaging& relay, int iLogLevel = 2);
    ~CLoopbackLinkServer();
    CLoopbackLinkServer(const CLoopbackLinkServer&) = delete;
    CLoopbackLinkServer& operator=(const CLoopbackLinkServer&) = delete;

    // False when the listener could not be opened.
    bool Start();
    int GetPort() const { return m_iPort; }
    CConnectionEventRouter& Router() { return m_router; }
    CCapturingXMLLogger& Logger() { return m_logger; }

private:
    CCapturingXMLLogger m_logger;
    CSocketTrafficListener m_traffic;
    CTestConnectionsProvider m_provider;
    CConnectionEventRouter m_router;
    CConnectionsServer* m_pServer = nullptr;  // counted
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};
