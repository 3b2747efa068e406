#pragma once
// A connections provider for tests: real datagram listeners and senders
// registered with a given socket traffic listener, real TCP connections,
// injected DNS servers, local addresses and interface list, and no TCP
// server (null).
#include <atomic>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "net/SocketTrafficProvider.h"

class CTestConnectionsProvider : public CSocketTrafficProvider {
public:
    explicit CTestConnectionsProvider(CSocketTrafficListener* pTrafficListener = nullptr);
    virtual ~CTestConnectionsProvider() = default;
    CTestConnectionsProvider(const CTestConnectionsProvider&) = delete;
    CTestConnectionsProvider& operator=(const CTestConnectionsProvider&) = delete;

    // A DNS server for queries whose interface name and local address match
    // the given ones; an empty filter here matches every query.
    void AddDNSServer(const std::string& server, const std::wstring& interfaceName = L"",
                      const std::string& localAddress = "");
    void ClearDNSServers();
    void SetLocalAddresses(const std::vector<std::string>& addresses);
    // Not owned; null for a provider without a list.
    void SetNetworkInterfaces(INetworkInterfaces* pInterfaces);
    // Makes CreatePacketsReceiver fail (null) from now on, or not.
    void FailReceivers(bool bFail) { m_bFailReceivers.store(bFail); }

    int GetReceiversCreated() const { return m_iReceiversCreated.load(); }
    int GetSendersCreated() const { return m_iSendersCreated.load(); }
    int GetConnectionsCreated() const { return m_iConnectionsCreated.load(); }
    int GetDNSQueries() const { return m_iDNSQueries.load(); }

    IInternetConnection* CreateReliableConnection() override;
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreatePacketsReceiver(const wchar_t* wszInterfaceName, const char* szAddress, int* piPort,
                                            bool bMulticast, IPacketParser* pParser) override;
    IPacketsSender* CreatePacketsSender() override;
    void SetLogger(ITextLogger*) override {}
    int GetProviderStatus() override { return 3; }
    bool IsProviderAvailable() override { return true; }
    int GetTransportFlags() override { return 0; }
    int FindLocalIPAddresses() override;
    bool IsLocalAddress(const char* szAddress) override;
    bool GetLocalIPAddress(int iIndex, char* szBuffer) override;
    INetworkInterfaces* GetNetworkInterfaces() override;
    int GetDNSServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                              std::vector<std::string>* pServers) override;
    int GetDefaultInterfaceType() override { return 0; }

private:
    struct SDNSServer {
        std::string server;
        std::wstring interfaceName;
        std::string localAddress;
    };

    CMutualExclusion m_lock;
    std::vector<SDNSServer> m_dnsServers;
    std::vector<std::string> m_localAddresses;
    INetworkInterfaces* m_pInterfaces = nullptr;
    std::atomic<bool> m_bFailReceivers{false};
    std::atomic<int> m_iReceiversCreated{0};
    std::atomic<int> m_iSendersCreated{0};
    std::atomic<int> m_iConnectionsCreated{0};
    std::atomic<int> m_iDNSQueries{0};
};
