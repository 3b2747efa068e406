#pragma once
// What makes every socket object of the system and answers the questions
// that depend on its network. Not counted: the built-in provider lives as
// long as the process, a plug-in's as long as its library. The slot order
// is the plug-in interface.
#include <string>
#include <vector>

class IInternetConnection;
class IConnectionsListener;
class IConnectionProtocolManagement;
class IPacketsReceiver;
class IPacketsSender;
class IPacketParser;
class ITextLogger;
class INetworkInterfaces;

// GetLocalIPAddress writes at most this many bytes, the terminator included.
constexpr int kLocalAddressTextSize = 20;

class INetworkConnectionsProvider {
public:
    // A new, unconnected TCP connection, count 0.
    virtual IInternetConnection* CreateReliableConnection() = 0;
    // A server already listening and registered; a port value of 0 gets the
    // bound port written back. Null when it cannot listen.
    virtual IConnectionsListener* CreateConnectionsServer(const char* szLocalAddress, int* piPort,
                                                          IConnectionProtocolManagement* pOwner) = 0;
    // A datagram listener already bound and registered, handing every
    // datagram to the parser; a port value of 0 gets the bound port written
    // back. Null when it cannot bind.
    virtual IPacketsReceiver* CreatePacketsReceiver(const wchar_t* wszInterfaceName, const char* szAddress,
                                                    int* piPort, bool bMulticast, IPacketParser* pParser) = 0;
    // A new sender with its own socket, count 0; IsReady tells whether the
    // socket could be made.
    virtual IPacketsSender* CreatePacketsSender() = 0;
    virtual void SetLogger(ITextLogger* pLogger) = 0;
    // Read by no part of the system.
    virtual int GetProviderStatus() = 0;
    virtual bool IsProviderAvailable() = 0;
    // Bits 0x01, 0x02 and 0x10 switch the send paths of the messaging
    // connections; 0 is a plain socket network.
    virtual int GetTransportFlags() = 0;
    // Rebuilds the list of local IPv4 address texts; its length.
    virtual int FindLocalIPAddresses() = 0;
    // Whether that list holds exactly the text.
    virtual bool IsLocalAddress(const char* szAddress) = 0;
    // Copies the text at the index, terminated, into a buffer of at least
    // kLocalAddressTextSize bytes; false outside the list (buffer untouched).
    virtual bool GetLocalIPAddress(int iIndex, char* szBuffer) = 0;
    // The provider's interface list, or null.
    virtual INetworkInterfaces* GetNetworkInterfaces() = 0;
    // Appends the DNS servers of the matching interface (an empty name or
    // address matches any); how many it appended.
    virtual int GetDNSServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                      std::vector<std::string>* pServers) = 0;
    // The interface type a messaging connection assumes until it knows.
    virtual int GetDefaultInterfaceType() = 0;

protected:
    ~INetworkConnectionsProvider() = default;
};
