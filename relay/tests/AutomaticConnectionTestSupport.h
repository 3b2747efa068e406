/*
 * Lets a test change the console's local addresses while it runs and see how the automatic
 * connection follows. A test calls Connect, alters the list with SetAddresses, and then reads the
 * links through OwnAddresses or CountActiveLinksFrom, or the order of events from a CStateRecorder
 * passed as the listener. The fake interfaces feed the provider, and the provider reports its
 * traffic to the console, so the order in which these are built and torn down matters.
 */
#pragma once
// A console-side relay whose provider lists the local addresses the test
// gives it (127.0.0.1 wired, 127.0.0.2 wireless), and a server relay on
// 127.0.0.1 at free ports for it to connect to.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "messaging/ConnectionProbe.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/tests/NetworkEntitiesFakes.h"
#include "relay/links/AutomaticConnection.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/TestConnectionsProvider.h"

namespace relay_test {

inline const SFakeInterface kWired{L"eth0", "127.0.0.1", 1, EInterfaceTypeWired};
inline const SFakeInterface kWireless{L"wlan0", "127.0.0.2", 2, EInterfaceTypeWireless};

// Hears of the automatic connection's state changes, in order.
class CStateRecorder : public IConnectionProbe {
public:
    // References are not counted: the test owns the recorder and must keep it alive for as long as
    // the connection may call it.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    void HandleConnectionStateChange(CMessagingConnectionContext*, const char* szLocalAddress, int iPriority,
                                     bool bConnected) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_changes.push_back(std::string(bConnected ? "up " : "down ") + (szLocalAddress ? szLocalAddress : "-") +
                            " " + std::to_string(iPriority));
    }
    std::vector<std::string> Changes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Returns a copy made under the lock, so a test can walk it while further changes arrive.
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_changes;
};

class CConsoleAndServer {
public:
    CConsoleAndServer() : m_console(ConsoleOptions())
    {
        m_provider.SetSocketTrafficListener(&m_console.Traffic());
        m_provider.SetNetworkInterfaces(&m_interfaces);
    }
    ~CConsoleAndServer()
    {
        // The console stops while the provider still reports to its traffic listener. The listener
        // is then cleared because it belongs to m_console, which is destroyed before m_provider.
        m_console.Stop();
        m_provider.SetSocketTrafficListener(nullptr);
    }

    static CRunningRelay<>::SOptions ConsoleOptions()
    {
        CRunningRelay<>::SOptions options;
        options.bServer = false;
        return options;
    }

    // A connection to the server over the listed addresses.
    CAutomaticConnection* Connect(IConnectionProbe* pListener, int iTransport = 1,
                                  const CMonitorIdentification* pIdentification = nullptr)
    {
        // Lets go of the previous connection before a new one is started, so a second Connect does
        // not hold both.
        m_handle.Assign(nullptr);
        IDisconnectable* pHandle =
            m_console->StartConnectionToServer(&m_provider, "127.0.0.1", m_server.TcpPort(), m_server.UdpPort(),
                                               pListener, false, iTransport, pIdentification);
        CStickyHolder<IDisconnectable> held(pHandle);
        // A null handle, or one of another type, makes the cast null; then m_handle stays empty
        // and the caller gets null.
        auto* pAutomatic = dynamic_cast<CAutomaticConnection*>(pHandle);
        m_handle.Assign(pAutomatic);
        return pAutomatic;
    }
    // The listed addresses changed: the network-changes test runs now.
    void SetAddresses(std::vector<SFakeInterface> entries, bool bTest = true)
    {
        // With bTest false only the list changes, and the test can choose when the console looks
        // at it.
        m_interfaces.Set(std::move(entries));
        if (bTest)
            m_console->GetNetworkProvidersMap()->TestNetworkChanges();
    }
    // The local addresses of the automatic connection's links in use.
    std::vector<std::string> OwnAddresses()
    {
        CLocalAddressConnectionsMap::CSnapshot snapshot;
        if (m_handle)
            m_handle->CopyConnections(snapshot);
        std::vector<std::string> addresses;
        for (auto& context : snapshot)
            addresses.push_back(context->GetLocalAddressText());
        return addresses;
    }
    // Active console links from the local address.
    int CountActiveLinksFrom(const std::string& address)
    {
        // Looks through all of the console's connections, not just those of the automatic
        // connection as OwnAddresses does.
        CMessagingContextsVector members(*m_console->GetConnectionsSet());
        int n = 0;
        for (CMessagingConnectionContext* pContext : members.Contexts())
            n += pContext->IsActive() && pContext->GetLocalAddressText() == address ? 1 : 0;
        return n;
    }

    CRunningRelay<>& Server() { return m_server; }
    CRunningRelay<>& Console() { return m_console; }
    CTestConnectionsProvider& Provider() { return m_provider; }
    CAutomaticConnection* Automatic() { return m_handle.Get(); }

private:
    CRunningRelay<> m_server;
    CFakeInterfaces m_interfaces;
    CTestConnectionsProvider m_provider;  // outlives the console's links
    CRunningRelay<> m_console;
    // Declared last so that it is destroyed first, while the console and the provider still exist.
    CStickyPtr<CAutomaticConnection> m_handle;
};

}  // namespace relay_test
