/*
 * Relays TCP and datagram traffic between local programs on the loopback address and one rule of a
 * device. The openers hand the gate to the sockets they create, so it has to be set before either
 * is called. TCP events go on to the connections map; a local datagram enters at ParsePacket,
 * leaves as a relay packet, and its source port is remembered so that SendLocalDatagram may answer
 * it. One mutex guards the socket pointers, known ports and closed flag, another the shared
 * sender. Closing is final: neither opener makes a socket afterwards.
 */
#include "streams/tunnels/PortTunnelControlEntry.h"

#include "core/TraceScope.h"
#include "net/ConnectionsListener.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/RelayDeviceServices.h"
#include "streams/tunnels/TunnelEventGate.h"
#include "streams/tunnels/TunnelLocalEnd.h"
#include "streams/tunnels/TunnelUserMonitor.h"

namespace {

constexpr int kLocalDatagramPacketType = 65;

}  // namespace

CPortTunnelControlEntry::CPortTunnelControlEntry(int32_t iDeviceID, int32_t iRuleIndex,
                                                 ITunnelUserMonitor* pUserMonitor)
    : m_iDeviceID(iDeviceID),
      m_iRuleIndex(iRuleIndex),
      m_pUserMonitor(pUserMonitor),
      m_connections(iDeviceID, iRuleIndex, pUserMonitor)
{
}

CPortTunnelControlEntry::~CPortTunnelControlEntry()
{
    // An earlier Close has already nulled the socket pointers, so this second run releases no
    // socket twice.
    Close();
}

bool CPortTunnelControlEntry::OpenTCP(INetworkConnectionsProvider* pProvider, int& iPort)
{
    CTraceScope trace("PTCE::OTCP");
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    // Tested before the provider, so a repeated call reports the known port even with a null
    // provider.
    if (m_pServer != nullptr) {
        iPort = m_iTcpPort;
        return true;
    }
    // Close sets the flag under this same mutex, so no server can be stored after Close has
    // collected the pointers.
    if (m_bClosed || pProvider == nullptr)
        return false;
    int iChosen = 0;
    IConnectionsListener* pServer = pProvider->CreateConnectionsServer(kLoopback, &iChosen, m_pGate);
    if (pServer == nullptr)
        return false;
    pServer->AddRef();
    m_pServer = pServer;
    // The listener's own port wins when positive, else the number the provider left in iChosen:
    // GetPort() 0 with iChosen 50123 gives 50123.
    m_iTcpPort = pServer->GetPort() > 0 ? pServer->GetPort() : iChosen;
    iPort = m_iTcpPort;
    return true;
}

bool CPortTunnelControlEntry::OpenUDP(INetworkConnectionsProvider* pProvider, int& iPort)
{
    CTraceScope trace("PTCE::OUDP");
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    if (m_pReceiver != nullptr) {
        iPort = m_iUdpPort;
        return true;
    }
    if (m_bClosed || pProvider == nullptr)
        return false;
    int iChosen = 0;
    IPacketsReceiver* pReceiver = pProvider->CreatePacketsReceiver(nullptr, kLoopback, &iChosen, false, m_pGate);
    if (pReceiver == nullptr)
        return false;
    pReceiver->AddRef();
    IPacketsSender* pSender = pReceiver->CreateSender();
    if (pSender == nullptr) {
        // The receiver is not yet in a member, so Close would never see it and it must be undone
        // here.
        pReceiver->Disconnect();
        pReceiver->Release();
        return false;
    }
    pSender->AddRef();
    // Receiver and sender are stored together and cleared together under the mutex; one is never
    // set without the other.
    m_pReceiver = pReceiver;
    m_pSender = pSender;
    m_iUdpPort = pReceiver->GetPort() > 0 ? pReceiver->GetPort() : iChosen;
    iPort = m_iUdpPort;
    return true;
}

void CPortTunnelControlEntry::GetPorts(int& iTcpPort, int& iUdpPort)
{
    std::lock_guard<std::mutex> lock(m_socketsMutex);
    // The port number stays behind after Close, so the pointer decides whether it still counts.
    iTcpPort = m_pServer != nullptr ? m_iTcpPort : 0;
    iUdpPort = m_pReceiver != nullptr ? m_iUdpPort : 0;
}

void CPortTunnelControlEntry::Close()
{
    IConnectionsListener* pServer;
    IPacketsReceiver* pReceiver;
    IPacketsSender* pSender;
    {
        // The pointers move to locals so that the disconnects run unlocked: ParsePacket takes this
        // mutex, and a callback during a disconnect could otherwise block.
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        m_bClosed = true;
        pServer = m_pServer;
        pReceiver = m_pReceiver;
        pSender = m_pSender;
        m_pServer = nullptr;
        m_pReceiver = nullptr;
        m_pSender = nullptr;
        m_localPorts.clear();
    }
    if (pServer != nullptr) {
        pServer->Disconnect();
        pServer->Release();
    }
    if (pReceiver != nullptr) {
        pReceiver->Disconnect();
        pReceiver->Release();
    }
    if (pSender != nullptr) {
        // Lets a datagram being sent finish before its sender is disconnected.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        pSender->Disconnect();
        pSender->Release();
    }
    m_connections.CloseAll();
}

void CPortTunnelControlEntry::HandleClientMessage(const SMonitorMessage& message)
{
    m_connections.HandleClientMessage(message);
}

bool CPortTunnelControlEntry::SendLocalDatagram(int iPort, const uint8_t* pData, int iLength)
{
    CTraceScope trace("PTCE::SLD");
    IPacketsSender* pSender = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        // A datagram from local port 40000 opens 40000 for answers; 40001 stays refused until it
        // has sent one too.
        if (m_pSender == nullptr || m_localPorts.count(iPort) == 0)
            return false;
        pSender = m_pSender;
        // Keeps the sender alive if Close drops its own reference before the send below.
        pSender->AddRef();
    }
    bool bSent;
    {
        // The destination is state of the shared sender, so setting it and sending must stay under
        // one lock, or two datagrams could swap ports. A partial send counts as failure.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        bSent = pSender->SetDestination(kLoopback, false, false, iPort) &&
                pSender->Send(pData, iLength, nullptr, nullptr) == iLength;
    }
    pSender->Release();
    return bSent;
}

int CPortTunnelControlEntry::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                      IInternetConnection* pConnection, int iEvent,
                                                      INetworkConnectionsProvider*)
{
    m_connections.HandleConnectionEvent(pConnection, iEvent);
    return 0;
}

int CPortTunnelControlEntry::ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*,
                                         int iSenderPort, const uint8_t* pData, int iLength,
                                         IReturnablePacket* pPacket)
{
    CTraceScope trace("PTCE::PP");
    if (pPacket != nullptr)
        pPacket->GiveBack();  // never lent one; nothing to keep
    // Length 0 passes: an empty datagram is still relayed, provided pData is not null.
    if (pData == nullptr || iLength < 0 || iSenderPort < 1 || iSenderPort > 65535)
        return 0;
    {
        std::lock_guard<std::mutex> lock(m_socketsMutex);
        if (m_bClosed)
            return 0;
        // Recorded before the packet leaves, so that a quick answer already finds its port.
        m_localPorts.insert(iSenderPort);
    }
    IRelayDeviceServices* pRelay = m_pUserMonitor->GetRelayDeviceServices();
    if (pRelay == nullptr)
        return 0;
    SBinaryPacketFields* pOut = pRelay->AllocateBinaryPacket(kLocalDatagramPacketType);
    if (pOut == nullptr)
        return 0;  // no free packet: the datagram is dropped
    pOut->m_bptPacketType = kLocalDatagramPacketType;
    pOut->m_route.assign(1, static_cast<uint32_t>(m_pUserMonitor->GetLocalMonitorID()));
    pOut->m_dwDeviceID = static_cast<uint32_t>(m_iDeviceID);
    pOut->m_wValue = static_cast<uint16_t>(m_iRuleIndex);
    pOut->m_dwToken = static_cast<uint32_t>(iSenderPort);
    pOut->m_pPayloadPtr = pData;
    pOut->m_iPayloadLength = iLength;
    pOut->m_bPayloadInline = true;
    // The payload is taken as the tail of the built packet: 130 bytes in all with a 100-byte
    // datagram put it at offset 30.
    const bool bFilled = pOut->CreatePacketFromInfo();
    // The datagram is the receiver's; the packet keeps its own copy.
    pOut->m_pPayloadPtr = bFilled ? pOut->m_pBuffer + (pOut->m_iPacketLength - iLength) : nullptr;
    if (!bFilled) {
        pOut->GiveBack();
        return 0;
    }
    pRelay->SendPacketToDevice(pOut);
    return 0;
}
