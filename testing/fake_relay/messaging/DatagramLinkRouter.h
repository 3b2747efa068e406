#pragma once
// The relay core's routing of packet-session datagrams, for tests: each
// datagram that reaches its loopback listener is parsed into a pool packet
// and handed to its link by type (13 and 18 as message packets, the packet
// stream's control packets, pings and pongs, the alive request). Its sender
// shares the listener's socket, so replies come from the port the peer
// sends to. The test polls the traffic listener; nothing here waits.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/PacketParser.h"

class CFakeRelayMessaging;
class CMessagingConnectionContext;
class CTestConnectionsProvider;
class IPacketsReceiver;
class IPacketsSender;
struct SBinaryPacketFields;

// What one datagram said, as far as the tests look.
struct SRoutedPacket {
    int iType = 0;
    uint32_t dwFlags = 0;
    uint32_t dwNumber = 0;
    uint32_t dwAck = 0;
    uint32_t dwToken = 0;
    int iPayload = 0;
};

// The fields of a built or received packet.
SRoutedPacket DescribeRoutedPacket(const SBinaryPacketFields& packet);

class CDatagramLinkRouter : public IPacketParser {
public:
    CDatagramLinkRouter(CFakeRelayMessaging& relay, CTestConnectionsProvider& provider);
    ~CDatagramLinkRouter();
    CDatagramLinkRouter(const CDatagramLinkRouter&) = delete;
    CDatagramLinkRouter& operator=(const CDatagramLinkRouter&) = delete;

    // The listener and its sender on 127.0.0.1.
    bool Open();
    int GetPort() const { return m_iPort; }
    // Not counted for the caller.
    IPacketsSender* GetSender() { return m_pSender; }
    // The link datagrams go to (counted); null stops the routing.
    void SetLink(CMessagingConnectionContext* pLink);
    // The first datagram's source becomes the sender's destination (an
    // accepted side learns its peer so).
    void SetLearnPeer(bool bLearn) { m_bLearnPeer = bLearn; }
    // Called for every packet before it is routed.
    void SetObserver(std::function<void(const SRoutedPacket&)> observer);

    // Hands one parsed pool packet to the link by its type; the packet is
    // given back unless the link keeps it.
    static void Route(CMessagingConnectionContext* pLink, SBinaryPacketFields* pPacket);

    // IPacketParser
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }

private:
    CFakeRelayMessaging& m_relay;
    CTestConnectionsProvider& m_provider;
    IPacketsReceiver* m_pReceiver = nullptr;  // counted
    IPacketsSender* m_pSender = nullptr;      // counted
    int m_iPort = 0;
    bool m_bLearnPeer = false;
    bool m_bPeerKnown = false;
    std::mutex m_mutex;
    CMessagingConnectionContext* m_pLink = nullptr;  // counted
    std::function<void(const SRoutedPacket&)> m_observer;
};
