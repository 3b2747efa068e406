#pragma once
// What a tunnel's sockets call instead of the tunnel itself. The transports
// hold a plain pointer to their owner and may be in a call while the tunnel
// is being destroyed on another thread; the gate keeps the tunnel alive for
// the calls under way, and after Close forwards nothing. The tunnel's owner
// keeps the gate until every socket that had it is gone.
#include <memory>
#include <mutex>

#include "net/ConnectionProtocolManagement.h"
#include "net/PacketParser.h"
#include "net/ReturnablePacket.h"

class CTunnelEventGate final : public IConnectionProtocolManagement, public IPacketParser {
public:
    template <class TTunnel>
    explicit CTunnelEventGate(const std::shared_ptr<TTunnel>& pTunnel)
        : m_pKeep(pTunnel), m_pEvents(pTunnel.get()), m_pParser(pTunnel.get())
    {
    }
    CTunnelEventGate(const CTunnelEventGate&) = delete;
    CTunnelEventGate& operator=(const CTunnelEventGate&) = delete;
    ~CTunnelEventGate() = default;

    void Close()
    {
        std::shared_ptr<void> pDropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        pDropped.swap(m_pKeep);
    }

    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override
    {
        const std::shared_ptr<void> pKeep = Take();
        if (!pKeep)
            return 0;
        return m_pEvents->ManageConnectionProtocol(bIncoming, szRemoteHost, szRemoteAddress, iRemotePort,
                                                   szLocalAddress, iLocalPort, pConnection, iEvent, pProvider);
    }

    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override
    {
        const std::shared_ptr<void> pKeep = Take();
        if (!pKeep) {
            if (pPacket != nullptr)
                pPacket->GiveBack();
            return 0;
        }
        return m_pParser->ParsePacket(pReceiver, pProvider, szSenderAddress, iSenderPort, pData, iLength, pPacket);
    }

    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }

private:
    std::shared_ptr<void> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pKeep;
    }

    std::mutex m_mutex;
    std::shared_ptr<void> m_pKeep;
    IConnectionProtocolManagement* m_pEvents;
    IPacketParser* m_pParser;
};
