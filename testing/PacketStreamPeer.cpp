/*
 * Runs one end of a packet stream over a real UDP socket on loopback. Open builds the scheduler,
 * stream, receiver and sender and starts a thread that polls them; ConnectTo then makes this end
 * the one that opens the session. Arriving datagrams pass from ParsePacket to RoutePacket, which
 * feeds the stream, drains its data into m_received and wakes the threads blocked in the Wait
 * methods or WriteAll through m_changed. Close undoes all of it and must come after the last use
 * of the stream.
 */
#include "testing/PacketStreamPeer.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"
#include "net/DatagramsListener.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"

namespace {

int64_t NowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks a pool packet as in use and sets its type before anyone else sees it; GiveBack is the way
// back to the pool.
void Hand(SBinaryPacketFields* pPacket, int iType)
{
    pPacket->m_iPoolStatus.store(BPS_LOCK);
    pPacket->m_bptPacketType = iType;
}

}  // namespace

CPacketStreamPeer::CPacketStreamPeer(uint32_t uiMapSize, int iPoolPackets)
    : m_uiMapSize(uiMapSize), m_pool(iPoolPackets), m_provider(&m_traffic)
{
}

CPacketStreamPeer::~CPacketStreamPeer()
{
    Close();
}

SBinaryPacketFields* CPacketStreamPeer::AllocateBinaryPacket(int iType)
{
    SBinaryPacketFields* pPacket = m_pool.GetAvailablePacket();
    if (pPacket != nullptr)
        Hand(pPacket, iType);
    return pPacket;
}

bool CPacketStreamPeer::AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType)
{
    // All or nothing: the minimum and maximum asked for are both iCount, so a caller never has to
    // deal with a partly filled array.
    if (m_pool.GetMultipleAvailablePackets(iCount, iCount, ppPackets) != iCount)
        return false;
    for (int i = 0; i < iCount; ++i)
        Hand(ppPackets[i], iType);
    return true;
}

IScheduler* CPacketStreamPeer::GetScheduler()
{
    return m_pScheduler;
}

// On false the objects made so far stay in their members with their references, and Close releases
// them.
bool CPacketStreamPeer::Open()
{
    m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    m_pScheduler->AddRef();
    m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    m_pStream->AddRef();
    m_pStream->SetOwner(this);
    m_pStream->AllocatePacketMaps(m_uiMapSize);

    // Port 0 goes in and the port in use comes back through the pointer, so several peers can run
    // side by side and learn each other's port from m_iPort.
    int iPort = 0;
    m_pReceiver = m_provider.CreatePacketsReceiver(L"lo", "127.0.0.1", &iPort, false, this);
    if (m_pReceiver == nullptr)
        return false;
    m_pReceiver->AddRef();
    m_iPort = iPort;
    // Room for a window's burst; the forced size needs privileges.
    const SOCKET s = static_cast<CDatagramsListener*>(m_pReceiver)->GetSocket();
    const int iSize = 4 * 1024 * 1024;
    // The results are ignored on purpose of getting what the system allows: where the forced calls
    // are refused, the sizes granted by the plain ones remain.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof(iSize));
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &iSize, sizeof(iSize));
    setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &iSize, sizeof(iSize));
    m_pSender = m_pReceiver->CreateSender();
    if (m_pSender == nullptr)
        return false;
    m_pSender->AddRef();
    m_bStop.store(false);
    // Started last, because Run uses the scheduler and stream without checking them for null.
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Needs a successful Open. The stream gets its remote address and sender before Connect, so it has
// a way out when the session starts.
bool CPacketStreamPeer::ConnectTo(int iPort)
{
    if (m_pSender == nullptr || !m_pSender->SetDestination("127.0.0.1", false, false, iPort))
        return false;
    m_pStream->SetRemoteAddress("127.0.0.1", iPort);
    m_pStream->SetPacketsSender(m_pSender);
    return m_pStream->Connect("127.0.0.1", false, iPort, nullptr);
}

void CPacketStreamPeer::Run()
{
    // The relay core's polling loop: due tasks first, then the sockets for
    // at most the time to the next task (tasks that other threads schedule
    // wait for the next turn).
    m_llLastWrite = NowMilliseconds();
    while (!m_bStop.load()) {
        KeepQuietStreamAlive();
        int64_t next = 10000;
        m_pScheduler->GetTimeToNextTask(&next);
        // The time is divided by 1000 and kept within 0 to 50: the default 10000 gives 10, 3500
        // gives 3, an overdue negative value gives 0 and 80000 is cut to 50. The upper bound
        // brings the loop back regularly to look at m_bStop and the keep-alive.
        const uint32_t dwWait = static_cast<uint32_t>(std::clamp<int64_t>(next / 1000, 0, 50));
        m_traffic.Wait(dwWait);
    }
}

// An interval of zero or less turns this off. With an interval of 1000 and a last write at 5000,
// nothing happens at 5999 and an alive packet goes out at 6000; the time is then reset, so the
// next follows a full interval later. WriteAll resets it as well.
void CPacketStreamPeer::KeepQuietStreamAlive()
{
    const int iInterval = m_iKeepAliveMilliseconds.load();
    if (iInterval <= 0 || m_pStream->GetConnectionState() != CONNECTION_STATE_CONNECTED ||
        NowMilliseconds() - m_llLastWrite.load() < iInterval)
        return;
    m_llLastWrite = NowMilliseconds();
    m_pStream->SendAlive();
}

int CPacketStreamPeer::ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSenderAddress,
                                   int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pLent)
{
    if (pLent != nullptr)
        pLent->GiveBack();
    SBinaryPacketFields* pPacket = m_pool.GetAvailablePacket();
    // With the pool empty the datagram is dropped, as a network might lose it.
    if (pPacket == nullptr)
        return 0;
    Hand(pPacket, 0);
    if (pPacket->ParsePacket(pData, iLength) != BPR_OK) {
        pPacket->GiveBack();
        return 0;
    }
    // The first peer to open a session is the one a server answers.
    if (m_pStream->IsServer() && pPacket->m_bptPacketType == BIPS_CLIENT_START &&
        m_pSender->GetDestinationAddress()[0] == '\0') {
        m_pSender->SetDestination(szSenderAddress, false, false, iSenderPort);
        m_pStream->SetRemoteAddress(szSenderAddress, iSenderPort);
        m_pStream->SetPacketsSender(m_pSender);
    }
    RoutePacket(pPacket);
    return 0;
}

void CPacketStreamPeer::RoutePacket(SBinaryPacketFields* pPacket)
{
    // The packet returns to the pool at the end unless the data or alive handler clears this flag,
    // which means the stream keeps it. Other handlers get no such choice.
    bool bGiveBack = true;
    bool bA = false, bB = false, bC = false;
    bool bDataOrAck = false;
    switch (pPacket->m_bptPacketType) {
    case BIPS_DATA:
        // When few packets are left, data is not passed to the stream, while acknowledgements and
        // session packets are still handled.
        if (m_pool.GetNumAvailable() >= kPacketThreshold) {
            m_pStream->HandleDataPacket(pPacket, &bGiveBack, &bA, &bB);
            if (bB)
                Drain();
        }
        bDataOrAck = true;
        break;
    case BIPS_ACK:
        if (m_pStream->HandleAckPacket(pPacket, &bA, &bB, &bC) && bB)
            NotifyWriter();
        bDataOrAck = true;
        break;
    case BIPS_MULTI_ACK:
        if (m_pStream->HandleMultiAckPacket(pPacket, &bA, &bB, &bC) && bB)
            NotifyWriter();
        bDataOrAck = true;
        break;
    case BIPS_RESET:
        // The peer lost our session: a client opens a new one.
        if (m_pStream->IsSessionMatch(pPacket->m_bySession) && !m_pStream->IsServer())
            m_pStream->Reconnect();
        break;
    case BIPS_CLIENT_START:
        m_pStream->HandleClientStartPacket(pPacket);
        NotifyWriter();
        break;
    case BIPS_SERVER_START:
        m_pStream->HandleServerStartPacket(pPacket);
        NotifyWriter();
        break;
    case BIPS_END:
        m_pStream->HandleEndPacket(pPacket);
        NotifyWriter();
        break;
    case BIPS_FEATURES:
        m_pStream->HandleFeaturesPacket(pPacket);
        break;
    case BIPS_ALIVE:
        m_pStream->HandleAlivePacket(pPacket, &bGiveBack);
        break;
    default:
        break;  // not a stream packet
    }
    // Checked only after data and acknowledgements, the packets that can show the session has to
    // start over.
    if (bDataOrAck && m_pStream->NeedsRestart())
        m_pStream->Reconnect();
    if (bGiveBack)
        pPacket->GiveBack();
}

void CPacketStreamPeer::Drain()
{
    uint8_t buffer[65536];
    for (;;) {
        const int iCount = m_pStream->Receive(buffer, sizeof(buffer));
        if (iCount <= 0)
            break;
        // The lock covers the append alone, so a thread that takes or counts the bytes is not held
        // up by the stream's Receive.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), buffer, buffer + iCount);
    }
    m_changed.notify_all();
}

void CPacketStreamPeer::NotifyWriter()
{
    {
        // The counter changes under the mutex so that a writer between testing its condition and
        // going to sleep cannot miss the wake-up. Session packets come here too, which lets
        // WaitConnected look at the state again.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_qwProgress;
    }
    m_changed.notify_all();
}

bool CPacketStreamPeer::WaitConnected(int iMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [this] {
        return m_pStream->GetConnectionState() == CONNECTION_STATE_CONNECTED;
    });
}

// True means the stream has taken every byte, not that the peer has received them. On false a
// first part may already have been sent.
bool CPacketStreamPeer::WriteAll(const uint8_t* pData, size_t length, int iMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    size_t offset = 0;
    while (offset < length) {
        if (m_pStream->GetConnectionState() != CONNECTION_STATE_CONNECTED ||
            std::chrono::steady_clock::now() > deadline)
            return false;
        // Read before asking for room: if an acknowledgement arrives between that question and the
        // wait below, the counter already differs and the wait ends at once.
        uint64_t qwProgress = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            qwProgress = m_qwProgress;
        }
        const int iRoom = m_pStream->GetAvailableWriteQueueLength();
        int iSent = 0;
        if (iRoom > 0) {
            // Small writes go out at once inside the window.
            const size_t chunk = std::min<size_t>({static_cast<size_t>(iRoom), length - offset, 16 * 1100});
            iSent = m_pStream->Send(pData + offset, static_cast<int>(chunk), nullptr);
            // A negative result must not reach the unsigned offset, where it would wrap to a huge
            // value.
            offset += static_cast<size_t>(std::max(iSent, 0));
            if (iSent > 0)
                m_llLastWrite = NowMilliseconds();
        }
        if (iSent <= 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The 2 ms limit makes the loop recheck connection and deadline even when no packet
            // arrives to wake it.
            m_changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return m_qwProgress != qwProgress; });
        }
    }
    return true;
}

// The length counts everything received since the last TakeReceived, not only what arrives during
// the call.
bool CPacketStreamPeer::WaitReceived(size_t length, int iMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(iMilliseconds),
                              [&] { return m_received.size() >= length; });
}

std::vector<uint8_t> CPacketStreamPeer::TakeReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_received);
}

size_t CPacketStreamPeer::GetReceivedCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

// Empty before Open and after Close, when there is no stream to ask.
std::string CPacketStreamPeer::GetStatus()
{
    if (m_pStream == nullptr)
        return "";
    char szText[1024];
    m_pStream->WriteStatus(szText, sizeof(szText));
    return szText;
}

// The thread is joined first, so nothing polls the objects while they are taken down. Each pointer
// is tested and then cleared, so this also works after a failed Open and when the destructor calls
// it a second time.
void CPacketStreamPeer::Close()
{
    m_bStop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_pStream != nullptr) {
        m_pStream->Disconnect();
        m_pStream->ReleaseOwnerLinks();
    }
    // Every entry holds a reference on the stream: aborting them lets it go.
    if (m_pScheduler != nullptr)
        m_pScheduler->AbortAll();
    if (m_pStream != nullptr)
        m_pStream->Release();
    m_pStream = nullptr;
    if (m_pSender != nullptr)
        m_pSender->Release();
    m_pSender = nullptr;
    if (m_pReceiver != nullptr) {
        m_pReceiver->Disconnect();
        m_pReceiver->Release();
    }
    m_pReceiver = nullptr;
    if (m_pScheduler != nullptr)
        m_pScheduler->Release();
    m_pScheduler = nullptr;
}
