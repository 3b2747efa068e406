#pragma once
// An IPacketsSender in memory: every datagram is recorded and completed
// before Send returns, as the real sender does. Any thread may use it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/PacketsSender.h"

class CMemoryDatagramSender : public IPacketsSender {
public:
    explicit CMemoryDatagramSender(int iLocalPort = 0) : m_iLocalPort(iLocalPort) {}

    int AddRef() override { return m_iRefs.fetch_add(1) + 1; }
    // Never deletes: its creator owns it; the count shows who holds it.
    int Release() override { return m_iRefs.fetch_sub(1) - 1; }
    int GetRefCount() const { return m_iRefs.load(); }

    void Disconnect() override { ++m_iDisconnects; }
    bool SetDestination(const char* szHost, bool bAllowNameResolution, bool bBroadcast, int iPort) override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void* pReserved) override;
    const char* GetDestinationAddress() override;
    int GetPort() override { return m_iLocalPort; }
    bool IsReady() override;

    // A destination that is not a dotted address stays unknown until set
    // here (as a resolution would).
    void SetResolvedDestination(const char* szAddress);
    // Send takes nothing (returns 0) while blocked.
    void SetBlocked(bool bBlocked);

    std::vector<std::string> TakeDatagrams();
    int GetDisconnectCount() const { return m_iDisconnects.load(); }
    std::string GetDestinationHost();
    int GetDestinationPort();

private:
    std::atomic<int> m_iRefs{0};
    std::atomic<int> m_iDisconnects{0};
    const int m_iLocalPort;
    std::mutex m_mutex;
    std::string m_destinationHost;
    std::string m_destinationAddress;
    int m_iDestinationPort = 0;
    bool m_bBlocked = false;
    std::vector<std::string> m_datagrams;
};
