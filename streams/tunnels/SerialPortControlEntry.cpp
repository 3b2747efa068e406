/*
 * Moves bytes between a device's serial port and one local end: a terminal, a TCP connection or a
 * UDP socket, chosen by m_iMethod. Every local source ends in ForwardToDevice, which numbers and
 * sends the packets; WriteToLocal goes the other way. Terminal input is gathered into chunks that
 * leave when full or when a timeout passes, so the polling thread has to combine GetPollEvents,
 * GetTimeoutMs and the two handlers. The output queue and the sockets have separate mutexes, never
 * held together.
 */
#include "streams/tunnels/SerialPortControlEntry.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "core/log/LogLevel.h"
#include "core/text/DateTime.h"
#include "net/ConnectionsListener.h"
#include "net/InternetConnection.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/RelayDeviceServices.h"
#include "streams/tunnels/TunnelEventGate.h"
#include "streams/tunnels/TunnelLocalEnd.h"

namespace {

// First fragment, last fragment and bit 5.
constexpr uint32_t kSerialPacketFlags = 0x23;
constexpr int kSerialOutPacketType = 64;

// Nulls the caller's pointer after giving up its reference, so a second call on the same variable
// does nothing.
template <class T>
void ReleaseSocket(T*& p)
{
    if (p == nullptr)
        return;
    p->Disconnect();
    p->Release();
    p = nullptr;
}

}  // namespace

// The chunk size is clamped to 1 to kMaxChunkSize and the buffer has the maximum size, so a chunk
// fits whatever size was asked for. At least 1 also keeps the reads from asking for nothing.
SSerialPortControlEntry::SSerialPortControlEntry(int32_t iDeviceID, int32_t iIndex, int iChunkSize, int32_t iMethod,
                                                 int iTerminal, IRelayDeviceServices* pRelay)
    : m_iDeviceID(iDeviceID),
      m_iIndex(iIndex),
      m_iChunkSize(std::clamp(iChunkSize, 1, kMaxChunkSize)),
      m_iMethod(iMethod),
      m_pRelay(pRelay),
      m_iTerminal(iTerminal),
      m_readBuffer(static_cast<size_t>(kMaxChunkSize))
{
}

SSerialPortControlEntry::~SSerialPortControlEntry()
{
    // Marks the terminal closed and drops the sockets first; the descriptor itself is closed only
    // after that.
    Close();
    if (m_iTerminal >= 0)
        close(m_iTerminal);
}

int SSerialPortControlEntry::ChunkSizeFor(int32_t iMaxPacketSize)
{
    // 500 gives 500, while 0, -1 and 1400 all give 1000.
    return iMaxPacketSize >= 1 && iMaxPacketSize <= 999 ? iMaxPacketSize : kMaxChunkSize;
}

bool SSerialPortControlEntry::OpenLocalEndpoint(INetworkConnectionsProvider* pProvider,
                                                const SSerialPortTunnelSettings& settings)
{
    CTraceScope trace("SPCE::OLE");
    // The terminal came open through the constructor, so there is nothing to make, only to
    // confirm. Neither the provider nor the settings are looked at.
    if (m_iMethod == SerialTunnelMethodSerialPort)
        return m_iTerminal >= 0;
    if (pProvider == nullptr || settings.PortNumber < 0 || settings.PortNumber > 65535)
        return false;
    if (m_iMethod == SerialTunnelMethodTCP && !settings.IsServer) {
        IInternetConnection* pConnection = pProvider->CreateReliableConnection();
        if (pConnection == nullptr)
            return false;
        pConnection->AddRef();
        {
            // Stored before Connect, so that a connected event arriving during the call finds its
            // own connection and does not take a second reference as for an accepted client.
            std::lock_guard<std::mutex> lock(m_endpointMutex);
            m_pConnection = pConnection;
            m_pOutgoing = pConnection;
        }
        // Outside the mutex: a loopback connect may report itself at once.
        if (pConnection->Connect(kLoopback, false, settings.PortNumber, m_pGate))
            return true;
        {
            std::lock_guard<std::mutex> lock(m_endpointMutex);
            if (m_pConnection == pConnection)
                m_pConnection = nullptr;
            m_pOutgoing = nullptr;
        }
        ReleaseSocket(pConnection);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    if (m_iMethod == SerialTunnelMethodTCP) {
        int iPort = settings.PortNumber;
        IConnectionsListener* pServer = pProvider->CreateConnectionsServer(kLoopback, &iPort, m_pGate);
        if (pServer == nullptr)
            return false;
        pServer->AddRef();
        m_pServer = pServer;
        m_iServerPort = pServer->GetPort() > 0 ? pServer->GetPort() : iPort;
        return true;
    }
    if (m_iMethod == SerialTunnelMethodUDP) {
        // With PortNumber 5000, a server binds 5000 and learns its peer from the first datagram; a
        // client binds port 0 and takes 5000 as its peer further down.
        int iPort = settings.IsServer ? settings.PortNumber : 0;
        IPacketsReceiver* pReceiver = pProvider->CreatePacketsReceiver(nullptr, kLoopback, &iPort, false, m_pGate);
        if (pReceiver == nullptr)
            return false;
        pReceiver->AddRef();
        m_pReceiver = pReceiver;
        m_iReceiverPort = pReceiver->GetPort() > 0 ? pReceiver->GetPort() : iPort;
        IPacketsSender* pSender = pReceiver->CreateSender();
        if (pSender == nullptr) {
            // A receiver without a sender is of no use here; releasing it also nulls the member,
            // so GetLocalPort reports 0.
            ReleaseSocket(m_pReceiver);
            return false;
        }
        pSender->AddRef();
        m_pSender = pSender;
        if (!settings.IsServer) {
            // The peer is known from the start, so device bytes can go out before the local
            // program has sent anything.
            m_iUdpPeerPort = settings.PortNumber;
            m_pSender->SetDestination(kLoopback, false, false, m_iUdpPeerPort);
        }
        return true;
    }
    return false;
}

void SSerialPortControlEntry::Close()
{
    {
        // Waits for a terminal write under way. Later writers see the flag under the same mutex
        // and queue nothing more.
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_bTerminalClosed = true;
        m_pending.clear();
        m_pendingStart = 0;
    }
    IConnectionsListener* pServer;
    IInternetConnection* pConnection;
    IPacketsReceiver* pReceiver;
    IPacketsSender* pSender;
    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        m_bClosed = true;
        pServer = m_pServer;
        pConnection = m_pConnection;
        pReceiver = m_pReceiver;
        pSender = m_pSender;
        m_pServer = nullptr;
        m_pConnection = nullptr;
        // Only an alias of m_pConnection without a reference of its own, so it is cleared but not
        // released.
        m_pOutgoing = nullptr;
        m_pReceiver = nullptr;
        m_pSender = nullptr;
        m_bTcpConnected = false;
    }
    // Released outside the mutex, since a disconnect may report a closed event and
    // ManageConnectionProtocol locks the same mutex. With m_bClosed set, such an event returns at
    // once.
    ReleaseSocket(pServer);
    ReleaseSocket(pConnection);
    ReleaseSocket(pReceiver);
    ReleaseSocket(pSender);
}

int SSerialPortControlEntry::GetLocalPort()
{
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    if (m_pServer != nullptr)
        return m_iServerPort;
    // An outgoing TCP connection has neither server nor receiver and so reports 0.
    return m_pReceiver != nullptr ? m_iReceiverPort : 0;
}

bool SSerialPortControlEntry::IsTcpConnected()
{
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    return m_bTcpConnected;
}

void SSerialPortControlEntry::ForwardToDevice(const uint8_t* pData, int iLength)
{
    CTraceScope trace("SPCE::FTD");
    if (iLength < 1 || pData == nullptr || m_pRelay == nullptr)
        return;
    SMediaPacket record;
    record.dwDeviceID = static_cast<uint32_t>(m_iDeviceID);
    record.iMediaType = MediaTypeSerialPortOut;
    record.dwChannelIndex = static_cast<uint32_t>(m_iIndex);
    record.dwFlags = kSerialPacketFlags;
    record.qwTimestamp = GetSystemTimeMicroseconds();
    record.pPayload = pData;
    record.iPayloadLength = iLength;
    SBinaryPacketFields* pPacket = m_pRelay->AllocateBinaryPacket(kSerialOutPacketType);
    if (pPacket == nullptr)
        return;  // an empty pool drops the bytes
    // Numbered only once a packet is in hand, so an empty pool leaves no gap in the sequence; a
    // failed SetMediaPacket does use up a number. The counter is atomic because socket callbacks
    // and the terminal's thread may both get here.
    record.dwPacketIndex = m_dwSequence.fetch_add(1);
    if (!pPacket->SetMediaPacket(record)) {
        pPacket->GiveBack();
        return;
    }
    m_pRelay->SendDataToDevice(record, pPacket);
}

bool SSerialPortControlEntry::WriteToLocal(const uint8_t* pData, int iLength)
{
    CTraceScope trace("SPCE::WTL");
    if (pData == nullptr || iLength < 1)
        return false;
    if (m_iMethod == SerialTunnelMethodSerialPort)
        return WriteTerminal(pData, iLength);
    if (m_iMethod == SerialTunnelMethodTCP) {
        IInternetConnection* pConnection = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_endpointMutex);
            if (m_pConnection == nullptr || !m_bTcpConnected)
                return false;
            pConnection = m_pConnection;
            // The extra reference lets the send run without the mutex, even if Close or a new
            // client drops the connection meanwhile.
            pConnection->AddRef();
        }
        pConnection->Send(pData, iLength, nullptr);
        pConnection->Release();
        // False even after a send: the result only says whether the terminal must be watched for
        // output, and TCP keeps no queue here.
        return false;
    }
    if (m_iMethod == SerialTunnelMethodUDP) {
        // The destination is set under the same mutex, so a send and a
        // change of peer never cross.
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        // Until a server has heard from a local program the peer port is 0, and the device's bytes
        // are dropped.
        if (m_pSender != nullptr && m_iUdpPeerPort > 0)
            m_pSender->Send(pData, iLength, nullptr, nullptr);
    }
    return false;
}

bool SSerialPortControlEntry::WriteTerminal(const uint8_t* pData, int iLength)
{
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (m_bTerminalClosed || m_iTerminal < 0)
        return false;
    const int64_t llNowMs = MonotonicMs();
    size_t offset = 0;
    const size_t length = static_cast<size_t>(iLength);
    // A direct write is allowed only with an empty queue; otherwise new bytes would overtake those
    // still waiting.
    if (m_pending.size() == m_pendingStart) {
        const ssize_t written = write(m_iTerminal, pData, length);
        if (written > 0) {
            offset = static_cast<size_t>(written);
            // Any accepted byte counts as progress and pushes back the stall limit.
            m_llLastProgressMs = llNowMs;
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return false;  // a failed write ends the pass without a report
        }
        if (offset == length) {
            m_bDropping = false;  // the port keeps up again: the episode is over
            return false;
        }
        m_pending.clear();
        m_pendingStart = 0;
        // The stall clock starts with the queue, so bytes queued after a long quiet time get the
        // full kStalledOutputMs.
        m_llLastProgressMs = llNowMs;
    }
    const size_t waiting = m_pending.size() - m_pendingStart;
    // With 65000 bytes waiting there is room for 536 of the 65536; of 1000 new bytes 536 are
    // queued and the last 464 dropped.
    const size_t room = kMaxPendingOutput > waiting ? kMaxPendingOutput - waiting : 0;
    const size_t taken = std::min(room, length - offset);
    if (taken > 0) {
        // Bytes before m_pendingStart are already written but still take space. With start 40000,
        // 20000 waiting and 10000 taken, the vector would reach 70000, so the front is cut and it
        // ends at 30000. Erasing only then avoids moving the bytes after each partial write.
        if (m_pendingStart > 0 && m_pendingStart + waiting + taken > kMaxPendingOutput) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingStart));
            m_pendingStart = 0;
        }
        m_pending.insert(m_pending.end(), pData + offset, pData + offset + taken);
    }
    if (taken < length - offset)
        DropLocked(length - offset - taken, "full");
    // True asks for POLLOUT, so that WritePendingLocked can continue.
    return m_pending.size() > m_pendingStart;
}

void SSerialPortControlEntry::DropLocked(size_t bytes, const char* szWhy)
{
    // One count and one log line per episode: later losses stay silent until the output has caught
    // up and m_bDropping is cleared.
    if (m_bDropping)
        return;
    m_bDropping = true;
    m_iDropEpisodes.fetch_add(1);
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                          "Serial port of device %d index %d takes no more output (%s): dropping, first %d bytes",
                          m_iDeviceID, m_iIndex, szWhy, static_cast<int>(bytes));
}

// Writes until the queue is empty or the port takes no more. Needs the output mutex and an open
// terminal, both of which the caller checks.
void SSerialPortControlEntry::WritePendingLocked(int64_t llNowMs)
{
    while (m_pending.size() > m_pendingStart) {
        const ssize_t written =
            write(m_iTerminal, m_pending.data() + m_pendingStart, m_pending.size() - m_pendingStart);
        if (written <= 0) {
            // EAGAIN and EINTR keep the rest for the next POLLOUT; any other error discards the
            // queue, so that the terminal is not polled for output that cannot go out.
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                m_pending.clear();
                m_pendingStart = 0;
            }
            return;
        }
        m_pendingStart += static_cast<size_t>(written);
        m_llLastProgressMs = llNowMs;
    }
    m_pending.clear();
    m_pendingStart = 0;
    // Everything waiting went out, which ends the drop episode; the next loss is counted and
    // logged anew.
    m_bDropping = false;
}

short SSerialPortControlEntry::GetPollEvents()
{
    if (m_iTerminal < 0 || m_bReadFailed || m_bTerminalClosed)
        return 0;
    short events = POLLIN;
    std::lock_guard<std::mutex> lock(m_outputMutex);
    // POLLOUT is asked for only while bytes wait. A writable port would otherwise wake poll()
    // again and again.
    if (!m_bTerminalClosed && m_pending.size() > m_pendingStart)
        events |= POLLOUT;
    // Read once more under the mutex, because Close may have run since the first test.
    return m_bTerminalClosed ? 0 : events;
}

void SSerialPortControlEntry::HandleTerminalEvents(short revents, int64_t llNowMs)
{
    CTraceScope trace("SPCE::HTE");
    if (m_iTerminal < 0 || m_bReadFailed || m_bTerminalClosed)
        return;
    if ((revents & POLLOUT) != 0) {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        if (!m_bTerminalClosed)
            WritePendingLocked(llNowMs);
    }
    if ((revents & POLLIN) != 0)
        ReadTerminal(llNowMs);
    // With POLLIN also set, ReadTerminal has already run and finds the end of input itself, so
    // bytes that arrived before a hang-up are not lost.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
        // A failed port is not waited on again.
        FlushRead();
        m_bReadFailed = true;
    }
    // Also reached with revents 0, so a wake-up by timeout alone can come through here.
    HandleTimeouts(llNowMs);
}

void SSerialPortControlEntry::ReadTerminal(int64_t llNowMs)
{
    for (;;) {
        // Asks only for what the chunk still lacks. That is at least 1, since a full chunk is
        // flushed at once; a request for 0 bytes would return 0 and pass for the end of input.
        const ssize_t got = read(m_iTerminal, m_readBuffer.data() + m_iReadLength,
                                 static_cast<size_t>(m_iChunkSize - m_iReadLength));
        if (got > 0) {
            // The total limit runs from the first byte of a chunk, the interval limit from the
            // latest one.
            if (m_iReadLength == 0)
                m_llReadStartMs = llNowMs;
            m_iReadLength += static_cast<int>(got);
            m_llLastByteMs = llNowMs;
            if (m_iReadLength >= m_iChunkSize)
                FlushRead();
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // End of input or an error: what was read goes on, then no more reads.
        FlushRead();
        m_bReadFailed = true;
        return;
    }
}

void SSerialPortControlEntry::FlushRead()
{
    if (m_iReadLength < 1)
        return;
    const int iLength = m_iReadLength;
    // Reset before forwarding, so the next read starts a new chunk at the front of the buffer.
    m_iReadLength = 0;
    ForwardToDevice(m_readBuffer.data(), iLength);
}

void SSerialPortControlEntry::HandleTimeouts(int64_t llNowMs)
{
    if (m_bTerminalClosed)
        return;
    // With a chunk size of 100, a lone byte at 0 ms leaves at 20 ms. Bytes coming every 15 ms
    // never meet the interval limit, so the chunk leaves at 200 ms (100 + 100) if it has not
    // filled before.
    if (m_iReadLength > 0 && (llNowMs - m_llLastByteMs >= kReadIntervalMs ||
                              llNowMs - m_llReadStartMs >= kReadTotalConstantMs + m_iChunkSize))
        FlushRead();
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (!m_bTerminalClosed && m_pending.size() > m_pendingStart &&
        llNowMs - m_llLastProgressMs >= kStalledOutputMs) {
        // Called before the queue is cleared, because the size is still needed. The episode stays
        // open until a later write gets everything out.
        DropLocked(m_pending.size() - m_pendingStart, "stalled");
        m_pending.clear();
        m_pendingStart = 0;
    }
}

int64_t SSerialPortControlEntry::GetTimeoutMs(int64_t llNowMs)
{
    int64_t llDue = -1;
    auto consider = [&llDue, llNowMs](int64_t llAt) {
        // An overdue moment becomes 0, as a negative result would read as nothing to do.
        const int64_t llLeft = std::max<int64_t>(0, llAt - llNowMs);
        llDue = llDue < 0 ? llLeft : std::min(llDue, llLeft);
    };
    // The same limits as in HandleTimeouts. If the two differed, the thread would wake with
    // nothing to do or sleep past a limit. At 1010, with the last byte at 1000, the start at 950
    // and a chunk size of 100, 10 and 140 ms are left, and 10 is returned.
    if (m_iReadLength > 0) {
        consider(m_llLastByteMs + kReadIntervalMs);
        consider(m_llReadStartMs + kReadTotalConstantMs + m_iChunkSize);
    }
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (!m_bTerminalClosed && m_pending.size() > m_pendingStart)
        consider(m_llLastProgressMs + kStalledOutputMs);
    return llDue;
}

void SSerialPortControlEntry::ReadTcp(IInternetConnection* pConnection)
{
    // A buffer of its own, since m_readBuffer belongs to the terminal's thread.
    std::vector<uint8_t> buffer(static_cast<size_t>(m_iChunkSize));
    for (;;) {
        const int iRead = pConnection->Receive(buffer.data(), m_iChunkSize);
        // Reads on until nothing is left or an error comes, so one readable event may yield
        // several packets.
        if (iRead <= 0)
            return;
        ForwardToDevice(buffer.data(), iRead);
    }
}

int SSerialPortControlEntry::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                      IInternetConnection* pConnection, int iEvent,
                                                      INetworkConnectionsProvider*)
{
    CTraceScope trace("SPCE::MCP");
    if (pConnection == nullptr)
        return 0;
    IInternetConnection* pPrevious = nullptr;
    IInternetConnection* pRead = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        if (m_bClosed)
            return 0;
        switch (iEvent) {
        case CONNECTION_EVENT_CONNECTED:
            // The entry's own outgoing connection is already stored and counted; only an accepted
            // client needs a new reference.
            if (pConnection != m_pOutgoing && pConnection != m_pConnection) {
                // A newly accepted client replaces the one before it.
                pPrevious = m_pConnection;
                pConnection->AddRef();
                m_pConnection = pConnection;
            }
            m_bTcpConnected = true;
            break;
        case CONNECTION_EVENT_READABLE:
            // A client that has been replaced may still report data; it is ignored.
            if (pConnection != m_pConnection || !m_bTcpConnected)
                break;
            pRead = pConnection;
            // Reading happens after the mutex is released, when another event could drop the
            // entry's reference.
            pRead->AddRef();
            break;
        case CONNECTION_EVENT_CLOSED:
            // A late close of a replaced client must not take down its successor.
            if (pConnection != m_pConnection)
                break;
            // Hands the entry's reference to pPrevious, which is released below.
            pPrevious = m_pConnection;
            m_pConnection = nullptr;
            if (pConnection == m_pOutgoing)
                m_pOutgoing = nullptr;
            m_bTcpConnected = false;
            break;
        default:
            break;
        }
    }
    // Outside the mutex, because the disconnect may bring a closed event back into this method.
    if (pPrevious != nullptr)
        ReleaseSocket(pPrevious);
    if (pRead != nullptr) {
        ReadTcp(pRead);
        pRead->Release();
    }
    return 0;
}

int SSerialPortControlEntry::ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*,
                                         int iSenderPort, const uint8_t* pData, int iLength,
                                         IReturnablePacket* pPacket)
{
    CTraceScope trace("SPCE::PP");
    if (pPacket != nullptr)
        pPacket->GiveBack();
    // Empty datagrams stop here, as a serial port has no use for zero bytes.
    if (pData == nullptr || iLength < 1 || iSenderPort < 1 || iSenderPort > 65535)
        return 0;
    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        if (m_bClosed || m_pSender == nullptr)
            return 0;
        // The latest sender becomes the peer: after datagrams from 5000 and then 5001, the
        // device's bytes go to 5001. An unchanged port skips the call.
        if (iSenderPort != m_iUdpPeerPort) {
            m_iUdpPeerPort = iSenderPort;
            m_pSender->SetDestination(kLoopback, false, false, iSenderPort);
        }
    }
    // Forwarded after the mutex is released, so the relay never runs while the sockets are locked.
    ForwardToDevice(pData, iLength);
    return 0;
}
