#pragma once
// One open port tunnel: a rule of a device reached through a TCP server
// and a datagram socket on 127.0.0.1. Its sockets call it through a gate
// (CTunnelEventGate) that the listener keeps; the tunnel itself is shared,
// so that a call under way outlives its removal.
#include <cstdint>
#include <mutex>
#include <set>

#include "net/ConnectionProtocolManagement.h"
#include "net/PacketParser.h"
#include "streams/tunnels/PortConnectionsMap.h"

class IConnectionsListener;
class IPacketsReceiver;
class IPacketsSender;
class ITunnelUserMonitor;
class CTunnelEventGate;

class CPortTunnelControlEntry : public IConnectionProtocolManagement, public IPacketParser {
public:
    CPortTunnelControlEntry(int32_t iDeviceID, int32_t iRuleIndex, ITunnelUserMonitor* pUserMonitor);
    virtual ~CPortTunnelControlEntry();
    CPortTunnelControlEntry(const CPortTunnelControlEntry&) = delete;
    CPortTunnelControlEntry& operator=(const CPortTunnelControlEntry&) = delete;

    // What the sockets are given as their owner; set once before opening.
    void SetGate(CTunnelEventGate* pGate) { m_pGate = pGate; }

    // The server on 127.0.0.1 at a port the system chooses; one already open
    // keeps its port. False when it cannot be opened.
    bool OpenTCP(INetworkConnectionsProvider* pProvider, int& iPort);
    // The datagram socket on 127.0.0.1, likewise.
    bool OpenUDP(INetworkConnectionsProvider* pProvider, int& iPort);
    // The ports of the open sockets, 0 for one that is not open.
    void GetPorts(int& iTcpPort, int& iUdpPort);
    // Closes and releases the sockets, then every local client (the device
    // is not told).
    void Close();

    // Messages 33 to 35 of the device.
    void HandleClientMessage(const SMonitorMessage& message);
    // A datagram of the device for the local program at that port. Sent
    // only to a port that a local datagram came from; false when dropped.
    bool SendLocalDatagram(int iPort, const uint8_t* pData, int iLength);

    CPortConnectionsMap& Connections() { return m_connections; }

    // IConnectionProtocolManagement: the local TCP clients.
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;
    // IPacketParser: a datagram of a local program becomes a packet 65.
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }

    int32_t GetDeviceID() const { return m_iDeviceID; }
    int32_t GetRuleIndex() const { return m_iRuleIndex; }

private:
    const int32_t m_iDeviceID;
    const int32_t m_iRuleIndex;
    ITunnelUserMonitor* const m_pUserMonitor;
    CTunnelEventGate* m_pGate = nullptr;
    std::mutex m_socketsMutex;  // the socket pointers and the known local ports
    IConnectionsListener* m_pServer = nullptr;  // counted
    IPacketsReceiver* m_pReceiver = nullptr;    // counted
    IPacketsSender* m_pSender = nullptr;        // counted
    int m_iTcpPort = 0;
    int m_iUdpPort = 0;
    bool m_bClosed = false;
    // Local ports that sent a datagram: the only ones the device may answer.
    std::set<int> m_localPorts;
    // One destination at a time on the shared sender.
    std::mutex m_sendMutex;
    CPortConnectionsMap m_connections;
};
