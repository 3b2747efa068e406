#pragma once
// One serial-port tunnel: a device's serial port attached to a local
// terminal, a local TCP endpoint (server or client) or a local UDP endpoint
// on 127.0.0.1. Bytes of the local side go to the device as media packets
// of type 14 (binary packet 64); the device's bytes (media type 13) go to
// the local side. The terminal is served by the listener's thread through
// poll(): reads follow the port's read rules, and writes never block but
// go through a bounded queue that the thread drains when the port can take
// more.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/ConnectionProtocolManagement.h"
#include "net/PacketParser.h"
#include "streams/tunnels/SerialPortTunnelSettings.h"

class CTunnelEventGate;
class IConnectionsListener;
class IInternetConnection;
class IPacketsReceiver;
class IPacketsSender;
class IRelayDeviceServices;

class SSerialPortControlEntry : public IConnectionProtocolManagement, public IPacketParser {
public:
    static constexpr int kMaxChunkSize = 1000;
    // The terminal's read rules: a read goes on while bytes come within the
    // interval, and ends at the latest after the constant plus one
    // millisecond per byte of the chunk.
    static constexpr int64_t kReadIntervalMs = 20;
    static constexpr int64_t kReadTotalConstantMs = 100;
    // Device bytes waiting for the terminal, at most; and how long a port
    // may take nothing before its waiting bytes are dropped.
    static constexpr size_t kMaxPendingOutput = 64 * 1024;
    static constexpr int64_t kStalledOutputMs = 1000;

    // iTerminal: the open terminal for method 1 (the entry owns it), else -1.
    SSerialPortControlEntry(int32_t iDeviceID, int32_t iIndex, int iChunkSize, int32_t iMethod, int iTerminal,
                            IRelayDeviceServices* pRelay);
    virtual ~SSerialPortControlEntry();
    SSerialPortControlEntry(const SSerialPortControlEntry&) = delete;
    SSerialPortControlEntry& operator=(const SSerialPortControlEntry&) = delete;

    // 1000, or the status's maximum packet size when it is 1 to 999.
    static int ChunkSizeFor(int32_t iMaxPacketSize);

    void SetGate(CTunnelEventGate* pGate) { m_pGate = pGate; }
    // Methods 2 and 3: the server, the outgoing connection or the datagram
    // socket; true for method 1. False when a socket cannot be made.
    bool OpenLocalEndpoint(INetworkConnectionsProvider* pProvider, const SSerialPortTunnelSettings& settings);
    // Stops serving the terminal and closes every socket; the terminal's
    // descriptor goes with the entry.
    void Close();

    // The device's bytes to the local side. True when bytes wait for the
    // terminal, so that the listener's thread must watch it for output.
    bool WriteToLocal(const uint8_t* pData, int iLength);
    // Bytes of the local side to the device, as one packet.
    void ForwardToDevice(const uint8_t* pData, int iLength);
    // The local TCP server's port, else the datagram socket's; 0 when none.
    int GetLocalPort();

    // The listener's thread only. The events to poll the terminal for (0
    // when it is not watched), what came, and the milliseconds until the
    // entry has something to do without an event (-1: nothing).
    int GetTerminal() const { return m_iTerminal; }
    short GetPollEvents();
    void HandleTerminalEvents(short revents, int64_t llNowMs);
    void HandleTimeouts(int64_t llNowMs);
    int64_t GetTimeoutMs(int64_t llNowMs);

    int32_t GetDeviceID() const { return m_iDeviceID; }
    int32_t GetIndex() const { return m_iIndex; }
    int32_t GetMethod() const { return m_iMethod; }
    int GetChunkSize() const { return m_iChunkSize; }
    bool IsTcpConnected();
    // Drop episodes of the terminal's output so far.
    int GetDropEpisodes() const { return m_iDropEpisodes.load(); }

    // IConnectionProtocolManagement: the local TCP connection.
    int ManageConnectionProtocol(bool bIncoming, const char* szRemoteHost, const char* szRemoteAddress,
                                 int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                 IInternetConnection* pConnection, int iEvent,
                                 INetworkConnectionsProvider* pProvider) override;
    // IPacketParser: a datagram of the local program.
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }

private:
    // Terminal input.
    void ReadTerminal(int64_t llNowMs);
    void FlushRead();
    // Terminal output, with the output mutex held.
    void WritePendingLocked(int64_t llNowMs);
    void DropLocked(size_t bytes, const char* szWhy);
    bool WriteTerminal(const uint8_t* pData, int iLength);
    void ReadTcp(IInternetConnection* pConnection);

    const int32_t m_iDeviceID;
    const int32_t m_iIndex;
    const int m_iChunkSize;
    const int32_t m_iMethod;
    IRelayDeviceServices* const m_pRelay;
    CTunnelEventGate* m_pGate = nullptr;
    std::atomic<uint32_t> m_dwSequence{0};

    // The terminal: the descriptor is set at construction and closed only
    // by the destructor, so that no thread that still holds the entry can
    // find it closed (or reused); Close only marks it.
    const int m_iTerminal;
    std::atomic<bool> m_bTerminalClosed{false};
    std::atomic<bool> m_bReadFailed{false};
    std::vector<uint8_t> m_readBuffer;
    int m_iReadLength = 0;
    int64_t m_llReadStartMs = 0;
    int64_t m_llLastByteMs = 0;

    std::mutex m_outputMutex;
    std::vector<uint8_t> m_pending;  // bytes waiting for the terminal
    size_t m_pendingStart = 0;
    int64_t m_llLastProgressMs = 0;
    // Within a drop episode: from the first drop until all waiting bytes went out.
    bool m_bDropping = false;
    std::atomic<int> m_iDropEpisodes{0};

    std::mutex m_endpointMutex;  // the sockets and the UDP peer
    bool m_bClosed = false;
    IConnectionsListener* m_pServer = nullptr;       // counted
    IInternetConnection* m_pConnection = nullptr;    // counted: accepted or outgoing
    IInternetConnection* m_pOutgoing = nullptr;      // the entry's own connection, not counted again
    bool m_bTcpConnected = false;
    IPacketsReceiver* m_pReceiver = nullptr;  // counted
    IPacketsSender* m_pSender = nullptr;      // counted
    int m_iUdpPeerPort = 0;
    int m_iServerPort = 0;
    int m_iReceiverPort = 0;
};
