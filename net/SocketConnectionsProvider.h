#pragma once
// The built-in connections provider over BSD sockets: TCP connections and
// servers, datagram listeners and senders, the local IPv4 address list, the
// interface list and the DNS servers from the resolver configuration. One
// process-wide object (GetSocketConnectionsProvider); tests make their own.
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "net/SocketTrafficProvider.h"
#include "net/interfaces/WindowsNetworkInterfaces.h"

class CSocketConnectionsProvider : public CSocketTrafficProvider {
public:
    explicit CSocketConnectionsProvider(
        CWindowsNetworkInterfaces::AddressReader reader = PlatformGetInterfaceAddresses);
    virtual ~CSocketConnectionsProvider() = default;
    CSocketConnectionsProvider(const CSocketConnectionsProvider&) = delete;
    CSocketConnectionsProvider& operator=(const CSocketConnectionsProvider&) = delete;

    // Where the DNS servers are read from ("/etc/resolv.conf" unless set).
    void SetResolverConfigPath(const std::string& path);

    IInternetConnection* CreateReliableConnection() override;
    IConnectionsListener* CreateConnectionsServer(const char* szLocalAddress, int* piPort,
                                                  IConnectionProtocolManagement* pOwner) override;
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
    INetworkInterfaces* GetNetworkInterfaces() override { return &m_interfaces; }
    int GetDNSServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                              std::vector<std::string>* pServers) override;
    int GetDefaultInterfaceType() override { return 0; }

private:
    CMutualExclusion m_lock;
    std::vector<std::string> m_localAddresses;
    CWindowsNetworkInterfaces m_interfaces;
    std::string m_resolverConfigPath = "/etc/resolv.conf";
};
