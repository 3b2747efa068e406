#pragma once
// Two packet-session links on one fake relay core, each behind its own
// loopback listener and router, all driven on the test's thread: each pass
// moves the stepping clock on by the real time passed, runs what the
// schedulers have due and serves the sockets once.
#include <chrono>
#include <functional>

#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/SocketTrafficListener.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/DatagramLinkRouter.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

class CPacketSessionPair {
    // First: the routers below are made with them.
    CFakeRelayMessaging& m_relay;
    IXMLLogger* m_pLogger;

public:
    CPacketSessionPair(CFakeRelayMessaging& relay, IXMLLogger* pLogger) : m_relay(relay), m_pLogger(pLogger) {}
    ~CPacketSessionPair()
    {
        clientRouter.SetLink(nullptr);
        serverRouter.SetLink(nullptr);
        client->Disconnect();
        server->Disconnect();
        m_relay.AbortSchedulers();
    }

    bool Open() { return clientRouter.Open() && serverRouter.Open(); }

    // The client sends to the port given (the server's, or a relay's front
    // port); the server answers where the first datagram came from.
    void Start(int iClientTarget, bool bFragments)
    {
        client->SetConnectionTimeout(60, false);
        client->StartUdpClientProtocol(&m_relay, false, "127.0.0.1", "127.0.0.1", iClientTarget, m_pLogger,
                                       &provider, ConnectionFormatBinary);
        server->SetConnectionTimeout(60, true);
        server->StartUdpClientProtocol(&m_relay, true, "127.0.0.1", "127.0.0.1", 0, m_pLogger, &provider,
                                       ConnectionFormatBinary);
        m_relay.AddDatagramSender(pClientSender != nullptr ? pClientSender : clientRouter.GetSender());
        m_relay.AddDatagramSender(pServerSender != nullptr ? pServerSender : serverRouter.GetSender());
        bool bSet = false;
        client->InitPacketSession(&bSet);
        server->InitPacketSession(&bSet);
        serverRouter.SetLearnPeer(true);
        clientRouter.SetLink(client.get());
        serverRouter.SetLink(server.get());
        const int32_t aiFeatures[CMessagingConnectionContext::kPeerFeatureCount] = {0, 0, 0, 0, 0,
                                                                                   bFragments ? 1 : 0};
        client->SetPeerFeatures(aiFeatures);
        server->SetPeerFeatures(aiFeatures);
    }

    void Pass()
    {
        const auto now = std::chrono::steady_clock::now();
        m_relay.Clock().Advance(std::chrono::duration_cast<std::chrono::microseconds>(now - m_last).count());
        m_last = now;
        m_relay.DrainSchedulers(50);
        traffic.Wait(1);
    }

    // Passes until the condition holds or the time is up.
    bool RunUntil(const std::function<bool()>& condition, int iLimitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Pass();
        }
        return true;
    }

    CSocketTrafficListener traffic;
    CTestConnectionsProvider provider{&traffic};
    CDatagramLinkRouter clientRouter{m_relay, provider};
    CDatagramLinkRouter serverRouter{m_relay, provider};
    LinkPtr client = NewLink();
    LinkPtr server = NewLink();
    // Senders that stand in front of the routers' own, when set.
    IPacketsSender* pClientSender = nullptr;
    IPacketsSender* pServerSender = nullptr;

private:
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};
