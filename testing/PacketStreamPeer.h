#pragma once
// One end of a reliable UDP packet stream for tests and benchmarks, in the
// place of the relay core and a messaging connection: a packet pool, a
// scheduler, a datagram listener on 127.0.0.1 served by a polling thread of
// its own, and the routing of received stream packets to the stream.
// Received bytes are collected in memory.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MutualExclusion.h"
#include "net/PacketParser.h"
#include "net/SocketTrafficListener.h"
#include "net/packets/BinaryPacketsPool.h"
#include "net/packets/PacketStreamOwner.h"
#include "testing/TestConnectionsProvider.h"

class CBiPacketStream;
class CScheduler;
class IPacketsReceiver;
class IPacketsSender;

class CPacketStreamPeer : public IPacketStreamOwner, public IPacketParser {
public:
    // Packets the data handler leaves free for everything else.
    static constexpr int kPacketThreshold = 16;

    CPacketStreamPeer(uint32_t uiMapSize, int iPoolPackets);
    ~CPacketStreamPeer() override;
    CPacketStreamPeer(const CPacketStreamPeer&) = delete;
    CPacketStreamPeer& operator=(const CPacketStreamPeer&) = delete;

    // The listener, the stream and the polling thread.
    bool Open();
    int GetPort() const { return m_iPort; }
    // As the client, towards the peer at that loopback port.
    bool ConnectTo(int iPort);
    bool WaitConnected(int iMilliseconds);
    // Writes all bytes as room allows; false when the time runs out or the
    // stream closes.
    bool WriteAll(const uint8_t* pData, size_t length, int iMilliseconds);
    // Until that many bytes have arrived.
    bool WaitReceived(size_t length, int iMilliseconds);
    // An alive packet whenever nothing was written for that long while the
    // session is open, as a real peer keeps a quiet stream; 0 (the
    // default) sends none.
    void KeepAlive(int iMilliseconds) { m_iKeepAliveMilliseconds = iMilliseconds; }
    // Ends the thread and the stream (with an end packet when connected).
    void Close();

    CBiPacketStream* Stream() { return m_pStream; }
    std::vector<uint8_t> TakeReceived();
    size_t GetReceivedCount();
    std::string GetStatus();
    CBinaryPacketsPool& Pool() { return m_pool; }

    // ISticky: the peer lives as long as the test keeps it.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }

    // IPacketStreamOwner
    SBinaryPacketFields* AllocateBinaryPacket(int iType) override;
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType) override;
    int GetFreeBinaryPacketsCount() override { return m_pool.GetNumAvailable(); }
    IScheduler* GetScheduler() override;

    // IPacketParser
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }

private:
    void Run();
    void RoutePacket(SBinaryPacketFields* pPacket);
    void Drain();
    void NotifyWriter();
    void KeepQuietStreamAlive();

    uint32_t m_uiMapSize;
    CBinaryPacketsPool m_pool;
    CSocketTrafficListener m_traffic;
    CTestConnectionsProvider m_provider;
    CScheduler* m_pScheduler = nullptr;      // counted
    CBiPacketStream* m_pStream = nullptr;    // counted
    IPacketsReceiver* m_pReceiver = nullptr;  // counted
    IPacketsSender* m_pSender = nullptr;      // counted
    int m_iPort = 0;
    std::atomic<int> m_iRefs{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iKeepAliveMilliseconds{0};
    std::atomic<int64_t> m_llLastWrite{0};  // steady clock, milliseconds
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_received;
    uint64_t m_qwProgress = 0;
};
