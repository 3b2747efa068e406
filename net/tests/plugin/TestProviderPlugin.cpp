// A network-provider plug-in as a ".ncpr" library exports it, for the test
// of the entry lookup. It makes no sockets; its answers are marks the test
// can recognise.
#include "net/NetworkConnectionsProvider.h"

namespace {

class CPluginProvider : public INetworkConnectionsProvider {
public:
    IInternetConnection* CreateReliableConnection() override { return nullptr; }
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreatePacketsReceiver(const wchar_t*, const char*, int*, bool, IPacketParser*) override
    {
        return nullptr;
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetLogger(ITextLogger*) override {}
    int GetProviderStatus() override { return 7; }
    bool IsProviderAvailable() override { return false; }
    int GetTransportFlags() override { return 0x10; }
    int FindLocalIPAddresses() override { return 0; }
    bool IsLocalAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int GetDNSServerAddresses(const wchar_t*, const char*, std::vector<std::string>* pServers) override
    {
        pServers->push_back("127.0.0.9");
        return 1;
    }
    int GetDefaultInterfaceType() override { return 4; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) INetworkConnectionsProvider* GetNetworkConnectionsProvider()
{
    static CPluginProvider provider;
    return &provider;
}
