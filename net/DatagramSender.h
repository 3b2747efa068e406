#pragma once
// Sends datagrams to one destination, from a socket of its own or from a
// datagram listener's socket (so that answers come back to the listener).
// A host name destination is resolved through a resolver of its own. No
// lock: each sender is used by one owner at a time.
#include <netinet/in.h>

#include <string>

#include "net/PacketsSender.h"
#include "platform/Sockets.h"

class CHostAddressResolution;
class CSocketRef;
class INetworkConnectionsProvider;

class CDatagramSender : public IPacketsSender {
public:
    explicit CDatagramSender(INetworkConnectionsProvider* pProvider = nullptr);
    ~CDatagramSender() override;
    CDatagramSender(const CDatagramSender&) = delete;
    CDatagramSender& operator=(const CDatagramSender&) = delete;

    // IPacketsSender
    void Disconnect() override { CloseSender(); }
    bool SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort) override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void* pReserved) override;
    const char* GetDestinationAddress() override { return m_destinationAddress.c_str(); }
    int GetPort() override { return m_iLocalPort; }
    bool IsReady() override;
    // In batches of one system call each.
    int SendEach(const SAddressedDatagram* pDatagrams, int iCount) override;

    // A socket of its own, bound to any address and port. The sender is
    // usable either way; IsReady stays false without a socket.
    void OpenOwnSocket();
    // Sends from the given shared socket from now on.
    void ShareSocket(CSocketRef* pSocketRef);
    // What a listener's sender inherits: its address (the resolver's local
    // address filter), its port and its interface name.
    void SetLocalEndpoint(const char* szAddress, int iPort, const wchar_t* wszInterfaceName);

    int GetLastError() const { return m_iLastError; }

private:
    void CloseSender();
    void ReleaseResolver();
    bool ResolveDestination();
    void LogSocketFailure(const char* szWhat);

    sockaddr_in m_destination{};
    SOCKET m_socket = INVALID_SOCKET;
    bool m_bOwnSocket = false;
    bool m_bBroadcast = false;
    bool m_bAllowNameResolution = false;
    std::string m_localAddress;
    std::string m_destinationHost;
    std::string m_destinationAddress;
    std::wstring m_interfaceName;
    int m_iLocalPort = 0;
    int m_iDestinationPort = 0;
    int m_iLastError = 0;
    CSocketRef* m_pSocketRef = nullptr;  // counted
    INetworkConnectionsProvider* m_pProvider;
    CHostAddressResolution* m_pResolver = nullptr;  // counted
};
