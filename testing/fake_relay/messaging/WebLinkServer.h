/*
 * Opens a loopback listener in the constructor and polls its sockets on the requested number of
 * threads until destruction. The router receives the events of the accepted links, and the
 * destructor takes things down in the reverse direction: listener, threads, links.
 */
#pragma once
// A loopback TCP server whose accepted connections become accepted links
// on a relay core, driven by the test router on real polling threads: what
// the web tests and benchmarks point real clients at.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "messaging/IMessagingProtocolManagement.h"
#include "net/ConnectionsListener.h"
#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "testing/fake_relay/messaging/ConnectionEventRouter.h"

class CWebLinkServer {
public:
    CWebLinkServer(IMessagingProtocolManagement* pRelay, IXMLLogger* pLogger, int iPollingThreads = 1)
        : m_router(pRelay, pLogger)
    {
        m_provider.SetSocketTrafficListener(&m_traffic);
        m_pServer = m_provider.CreateConnectionsServer("127.0.0.1", &m_iPort, &m_router);
        // This reference is held until the destructor releases it.
        if (m_pServer != nullptr)
            m_pServer->AddRef();
        for (int i = 0; i < iPollingThreads; ++i) {
            m_threads.emplace_back([this] {
                while (!m_bStop.load()) {
                    const int iResult = m_traffic.Wait(20);
                    // An idle or failed wait may return at once, so the pause keeps the loop from
                    // spinning.
                    if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
    }
    ~CWebLinkServer()
    {
        // Accepting ends first, so no new link appears while the threads are joined. The links
        // release their resources only after the join, when no polling thread can be working on
        // them.
        if (m_pServer != nullptr) {
            m_pServer->Disconnect();
            m_pServer->Release();
        }
        m_bStop = true;
        for (std::thread& thread : m_threads)
            thread.join();
        for (auto& link : m_router.Links())
            link->ReleaseResources();
        m_provider.SetSocketTrafficListener(nullptr);
    }
    CWebLinkServer(const CWebLinkServer&) = delete;
    CWebLinkServer& operator=(const CWebLinkServer&) = delete;

    // The constructor reports no failure, so callers ask here before they connect.
    bool IsListening() const { return m_pServer != nullptr && m_iPort > 0; }
    int GetPort() const { return m_iPort; }
    CConnectionEventRouter& Router() { return m_router; }

private:
    // Declared first and so destroyed last, after the provider and router that work with it.
    CSocketTrafficListener m_traffic;
    CSocketConnectionsProvider m_provider;
    CConnectionEventRouter m_router;
    IConnectionsListener* m_pServer = nullptr;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
};
