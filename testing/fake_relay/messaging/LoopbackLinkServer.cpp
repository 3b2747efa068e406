/*
 * Runs a loopback listener whose accepted links are served by one polling thread. Start opens the
 * port and starts the thread; the destructor closes server and links while that thread still
 * polls, waits for the handlers to go, and only then stops it.
 */
#include "testing/fake_relay/messaging/LoopbackLinkServer.h"

#include <chrono>

#include "core/AutoDeleteObject.h"
#include "net/ConnectionsServer.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

CLoopbackLinkServer::CLoopbackLinkServer(CFakeRelayMessaging& relay, int iLogLevel)
    : m_logger(iLogLevel), m_provider(&m_traffic), m_router(&relay, &m_logger)
{
}

CLoopbackLinkServer::~CLoopbackLinkServer()
{
    if (m_pServer != nullptr) {
        m_pServer->Disconnect();
        m_traffic.RemoveHandler(m_pServer);
    }
    // Links go first: they close their connections, whose last events the
    // thread still serves.
    for (auto& link : m_router.Links()) {
        link->Disconnect();
        link->ReleaseResources();
    }
    // Waits at most two seconds for the handler count to reach 0. Without a running thread nothing
    // would bring the count down, so the wait is skipped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (m_thread.joinable() && m_traffic.GetHandlerCount() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    // The reference taken in Start goes last, once the joined thread can no longer call into the
    // server.
    if (m_pServer != nullptr)
        m_pServer->Release();
}

bool CLoopbackLinkServer::Start()
{
    m_pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
    m_pServer->AddRef();
    m_pServer->SetProvider(&m_provider);
    m_pServer->SetOwner(&m_router);
    // On failure the thread is not started; the server object stays for the destructor to release.
    if (!m_pServer->Listen("127.0.0.1", &m_iPort))
        return false;
    m_traffic.AddHandler(m_pServer);
    m_thread = std::thread([this] {
        while (!m_bStop.load()) {
            const int iResult = m_traffic.Wait(5);
            if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    return true;
}
