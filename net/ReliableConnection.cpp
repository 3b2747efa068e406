/*
 * Runs a non-blocking TCP connection whose sends enter a queue of counted blocks and leave it in
 * gathered sendmsg calls. Connect or Attach supplies the socket and registers with the provider's
 * traffic listener; from then on HandleInput, HandleOutput and HandleError drive the connection,
 * and RaiseEvent tells the owner. A send writes at once while the socket is writable, or, if it
 * may be coalesced, through FlushDeferredOutput after the thread's output pass. The queue changes
 * under m_lock, which is let go around completion handlers and owner events, so state has to be
 * checked again afterwards.
 */
#include "net/ReliableConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/UTF8.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/SocketTrafficListener.h"
#include "net/SocketTrafficProvider.h"
#include "net/resolve/HostAddressResolution.h"

namespace {

// Five seconds. The limit is applied when somebody calls GetConnectionState, not by a timer.
constexpr int64_t kNameLookupTimeoutUs = 5000000;
constexpr int kSocketBufferSize = 262144;
// Blocks and bytes one sendmsg takes at most.
constexpr int kWriteBlocks = 64;
// Tested before a block is added, so one call can carry more: a gather standing at 260000 bytes
// still takes the next block whole.
constexpr size_t kWriteBytes = 262144;
// Copied bytes go into chunks of at least this size, growing to the
// largest while the link keeps several queued.
constexpr int kFirstCopyChunk = 4096;
constexpr int kLargestCopyChunk = 65536;
// Shared bytes up to this size, with nobody to tell of their end, are
// copied while an output pass runs: small blocks queued one behind the
// other (a monitor's share of a frame is some twenty device packets)
// then join into one block, one part of the link's write.
constexpr int kJoinedCopyBytes = 2048;

std::string SocketErrorUTF8(int iError)
{
    const std::wstring text = GetWin32ErrorText(iError);
    std::string out;
    WideToUTF8(text.data(), text.size(), out);
    return out;
}

} // namespace

void CReliableConnection::CBlockRing::PushBack(const SQueuedBlock& block)
{
    if (m_count == m_slots.size()) {
        // Doubling from 16 keeps the capacity a power of two, which the index masks here and in
        // PopFront rely on. Copying through At puts the oldest block at index 0, hence the head
        // reset.
        std::vector<SQueuedBlock> grown(m_slots.empty() ? 16 : m_slots.size() * 2);
        for (size_t i = 0; i < m_count; ++i)
            grown[i] = At(i);
        m_slots.swap(grown);
        m_head = 0;
    }
    // With 16 slots, head 14 and 3 blocks queued, the new one goes to 17 & 15 = slot 1.
    m_slots[(m_head + m_count) & (m_slots.size() - 1)] = block;
    ++m_count;
}

// The ring must not be empty. The slot keeps its old pointers and no reference is dropped here:
// the caller releases the block's own, before or after.
void CReliableConnection::CBlockRing::PopFront()
{
    m_head = (m_head + 1) & (m_slots.size() - 1);
    --m_count;
}

CReliableConnection::CReliableConnection()
{
    m_activity.Start();
}

CReliableConnection::~CReliableConnection()
{
    // Blocks still queued complete here as dropped, so their handlers must still be alive.
    CloseSocket();
    // CloseSocket takes the resolver along when it had a socket to close; a connection without one
    // still holds it here.
    if (m_pResolver != nullptr) {
        m_pResolver->Disconnect();
        m_pResolver->Release();
        m_pResolver = nullptr;
    }
    if (m_pCopyChunk != nullptr)
        m_pCopyChunk->Release();
}

void CReliableConnection::Disconnect()
{
    CTraceScope scope("RelCon::Dis");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // With an empty host, Reconnect answers RECONNECT_IMPOSSIBLE until a new Connect sets one.
        m_remoteHost.clear();
        m_remoteAddress.clear();
        m_localAddress.clear();
        m_iLocalPort = 0;
        m_iRemotePort = 0;
        m_iDirection = 0;
    }
    CloseSocket();
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // From here on RaiseEvent finds no owner and returns without a call.
        m_pOwner = nullptr;
        pResolver = m_pResolver;
        if (pResolver != nullptr)
            pResolver->AddRef();
    }
    // Stopped outside the lock, because OnAddressResolved takes it, and through a reference of its
    // own, because another thread may drop m_pResolver meanwhile.
    if (pResolver != nullptr) {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

// More than the payload: each queued block also counts kReliableBlockHeaderSize, and one sent in
// part counts in full until its last byte is out.
int CReliableConnection::GetCurrentWriteQueueLength()
{
    CTraceScope scope("RelCon::GCWQL");
    return m_iQueuedSize.load();
}

// Called with the lock held. Shared bytes are queued by reference if they have a handler, are
// larger than kJoinedCopyBytes or no pass is open; everything else is copied into the current
// chunk. On false the queue is as it was. The handler later gets pData as its context even where
// the bytes were copied.
bool CReliableConnection::QueueBlock(CSharedBlock* pShared, const void* pData, int iLength,
                                     IDataTransportHandler* pHandler)
{
    // Checked before the sum so that a huge length cannot overflow it.
    if (iLength > kReliableMaxSendLength ||
        m_iQueuedSize.load() + iLength + kReliableBlockHeaderSize > kReliableSendQueueSize) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "TCP Send: no place for block of size %d", iLength);
        return false;
    }
    if (pShared != nullptr && (pHandler != nullptr || iLength > kJoinedCopyBytes || !COutputPass::IsOpen())) {
        SQueuedBlock block{};
        block.pContext = pData;
        block.pHandler = pHandler;
        block.llQueueTime = COutputPass::RawTime();
        block.iLength = iLength;
        // One reference per queued block; WriteQueued or DropQueued gives it back when the block
        // leaves the queue.
        pShared->AddRef();
        block.pShared = pShared;
        block.pBytes = static_cast<const uint8_t*>(pData);
        m_queue.PushBack(block);
        m_iQueuedSize.fetch_add(iLength + kReliableBlockHeaderSize);
        return true;
    }
    // Nobody else reads a chunk whose blocks are all out: it starts over.
    if (m_pCopyChunk != nullptr && m_pCopyChunk->IsOnlyReference())
        m_pCopyChunk->SetSize(0);
    // A full chunk is replaced, not enlarged, since queued blocks point into it. Their own
    // references keep it alive after the Release below.
    if (m_pCopyChunk == nullptr || m_pCopyChunk->Room() < iLength) {
        int iCapacity = kFirstCopyChunk;
        if (m_pCopyChunk != nullptr) {
            // Chunks grow 4096, 8192, 16384 and so on to 65536; a longer single block gets a chunk
            // of just its own length.
            iCapacity = std::min(kLargestCopyChunk, m_pCopyChunk->Capacity() * 2);
            m_pCopyChunk->Release();
        }
        m_pCopyChunk = CSharedBlock::Create(std::max(iCapacity, iLength));
        if (m_pCopyChunk == nullptr) {
            LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "TCP Send: no memory for block of size %d",
                                  iLength);
            return false;
        }
    }
    // Taken before Append, which moves the size past the new bytes.
    const uint8_t* pAt = m_pCopyChunk->Data() + m_pCopyChunk->Size();
    m_pCopyChunk->Append(pData, iLength);
    // Bytes right behind the last block's in the chunk, both without a
    // handler: the block grows.
    if (pHandler != nullptr || m_queue.Empty() || !JoinLastBlock(pAt, iLength)) {
        SQueuedBlock block{};
        block.pContext = pData;
        block.pHandler = pHandler;
        block.llQueueTime = COutputPass::RawTime();
        block.iLength = iLength;
        block.pBytes = pAt;
        m_pCopyChunk->AddRef();
        block.pShared = m_pCopyChunk;
        m_queue.PushBack(block);
        // The header counts once per block. Copies of 300 and 200 bytes that join add 300 plus a
        // header and then 200, matching the 500 plus one header taken off at completion.
        m_iQueuedSize.fetch_add(kReliableBlockHeaderSize);
    }
    m_iQueuedSize.fetch_add(iLength);
    return true;
}

bool CReliableConnection::JoinLastBlock(const uint8_t* pAt, int iLength)
{
    SQueuedBlock& last = m_queue.At(m_queue.Count() - 1);
    // The last block can grow if no handler waits for its exact length and it ends right where the
    // new bytes start. One already sent in part may grow too, since iBytesSent counts from pBytes,
    // which stays put.
    if (last.pHandler != nullptr || last.pShared != m_pCopyChunk || last.pBytes + last.iLength != pAt ||
        last.iLength > kReliableMaxSendLength - iLength)
        return false;
    last.iLength += iLength;
    return true;
}

// Entered with the lock held, but it may return with the lock released, and handlers may have run
// in between. Callers therefore touch no guarded state after it.
void CReliableConnection::WriteAfterQueue(CMutualExclusionLock& lock, bool bMayDefer, int iLength)
{
    // Not writable: the next writable report writes it.
    if (!m_bWritable.load())
        return;
    // A block that would push the held bytes over kDeferredBytesLimit is not held: the write below
    // then starts with the blocks held before it, so the order stays.
    if (bMayDefer && m_iDeferredBytes.load() + iLength <= kDeferredBytesLimit && COutputPass::IsOpen()) {
        m_iDeferredBytes += iLength;
        // One Defer covers all that is queued until FlushDeferredOutput clears the flag, so the
        // link is in one list once, however many sends follow.
        if (!m_bFlushDeferred.load()) {
            m_bFlushDeferred = true;
            COutputPass::Defer(this);
        }
        return;
    }
    const int iResult = WriteQueued(lock);
    if (iResult == RELIABLE_SEND_UNDER_WAY || iResult == RELIABLE_SEND_ERROR) {
        // Now waiting for writable: a polling thread inside its wait has
        // to learn that at once, not at its next pass.
        lock.Unlock();
        NotifyWaitEventsChanged();
    }
}

// All or nothing: the result is iLength or 0. It means queued, not delivered; the outcome goes to
// the handler, which may run before this returns. The bytes are copied, so the caller may reuse
// its buffer at once.
int CReliableConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope scope("RelCon::Send");
    if (iLength < 1 || pData == nullptr)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iState.load() != CONNECTION_STATE_CONNECTED || !QueueBlock(nullptr, pData, iLength, pHandler))
        return 0;
    // Not deferred even inside a pass. Blocks held back earlier go out first, because WriteQueued
    // starts at the front.
    WriteAfterQueue(lock, false, iLength);
    return iLength;
}

int CReliableConnection::SendCoalesced(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope scope("RelCon::SendC");
    if (iLength < 1 || pData == nullptr)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iState.load() != CONNECTION_STATE_CONNECTED || !QueueBlock(nullptr, pData, iLength, pHandler))
        return 0;
    WriteAfterQueue(lock, true, iLength);
    return iLength;
}

int CReliableConnection::SendShared(CSharedBlock* pBlock, int iOffset, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope scope("RelCon::SendS");
    // Written as a subtraction so that a large offset plus length cannot overflow. For a block of
    // 100 bytes and a length of 40, offsets 0 to 60 pass.
    if (pBlock == nullptr || iOffset < 0 || iLength < 1 || iOffset > pBlock->Size() - iLength)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iState.load() != CONNECTION_STATE_CONNECTED ||
        !QueueBlock(pBlock, pBlock->Data() + iOffset, iLength, pHandler))
        return 0;
    WriteAfterQueue(lock, true, iLength);
    return iLength;
}

bool CReliableConnection::IsWaitingForWritable()
{
    // Bytes held for a pass are left out because the socket is still marked writable while they
    // wait.
    return m_iState.load() == CONNECTION_STATE_CONNECTED && !m_bWritable.load() && m_iQueuedSize.load() > 0;
}

void CReliableConnection::FlushDeferredOutput()
{
    CTraceScope scope("RelCon::FDO");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Cleared before the write, so that a handler which sends during it can register for another
    // flush.
    m_bFlushDeferred = false;
    m_iDeferredBytes = 0;
    // On a full socket the blocks stay queued and HandleOutput sends them at the next writable
    // report.
    if (m_iState.load() != CONNECTION_STATE_CONNECTED || !m_bWritable.load())
        return;
    const int iResult = WriteQueued(lock);
    if (iResult == RELIABLE_SEND_UNDER_WAY || iResult == RELIABLE_SEND_ERROR) {
        lock.Unlock();
        NotifyWaitEventsChanged();
    }
}

// Counts a read in progress so that CloseSocket parks the descriptor instead of closing it.
// Otherwise the system could give the same number to a new socket while recv still uses it. A
// valid result must be paired with ReleaseSocketForRead; INVALID_SOCKET was not counted and must
// not be.
SOCKET CReliableConnection::AcquireSocketForRead()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const SOCKET s = m_socket.load();
    if (s != INVALID_SOCKET)
        ++m_iReadsRunning;
    return s;
}

void CReliableConnection::ReleaseSocketForRead()
{
    SOCKET toClose = INVALID_SOCKET;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The last of several overlapping reads takes the parked descriptor and closes it after
        // the lock is released.
        if (--m_iReadsRunning == 0) {
            toClose = m_deferredClose;
            m_deferredClose = INVALID_SOCKET;
        }
    }
    if (toClose != INVALID_SOCKET)
        PlatformCloseSocket(toClose);
}

int CReliableConnection::Receive(void* pBuffer, int iMaxLength)
{
    CTraceScope scope("RelCon::Recv");
    if (iMaxLength < 1 || pBuffer == nullptr)
        return 0;
    // Cleared before the read, so an input report that arrives during it is not wiped out.
    m_bInputPending = false;
    const SOCKET s = AcquireSocketForRead();
    if (s == INVALID_SOCKET)
        return 0;
    long n;
    do {
        // Runs without the lock, so sending goes on meanwhile.
        n = recv(s, pBuffer, static_cast<size_t>(iMaxLength), 0);
    } while (n < 0 && errno == EINTR);
    // Counted off before CloseSocket below, so that this read does not itself make the close wait.
    ReleaseSocketForRead();
    // Zero means the peer has ended its side. The caller gets 0 here as well as for no data or an
    // error, and no event is raised; GetConnectionState tells the cases apart.
    if (n == 0) {
        CloseSocket();
        return 0;
    }
    return n < 0 ? 0 : static_cast<int>(n);
}

// Not a plain query: it also ends a name lookup that has run too long. That raises no event, so
// the change shows in the returned state.
int CReliableConnection::GetConnectionState()
{
    CTraceScope scope("RelCon::GCS");
    CHostAddressResolution* pTimedOut = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Connecting without a socket is how a lookup under way is recognized; once it is
        // answered, ConnectToResolvedAddress makes the socket.
        if (m_iState.load() == CONNECTION_STATE_CONNECTING && m_socket.load() == INVALID_SOCKET &&
            m_pResolver != nullptr && m_pResolver->HasLookupRunFor(kNameLookupTimeoutUs)) {
            pTimedOut = m_pResolver;
            pTimedOut->AddRef();
            m_iState = CONNECTION_STATE_DISCONNECTED;
        }
    }
    if (pTimedOut != nullptr) {
        pTimedOut->Disconnect();
        pTimedOut->Release();
    }
    return m_iState.load();
}

int CReliableConnection::Reconnect()
{
    CTraceScope scope("RelCon::Rec");
    CloseSocket();
    // Copied out because Connect takes the lock itself and overwrites these members.
    std::string host;
    bool bAllow;
    int iPort;
    IConnectionProtocolManagement* pOwner;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Direction 1 is outgoing and 2 incoming, as Attach sets them; an accepted connection
        // cannot be dialled again from here.
        if (m_remoteHost.empty() || m_iRemotePort == 0 || m_iDirection != 1)
            return RECONNECT_IMPOSSIBLE;
        host = m_remoteHost;
        bAllow = m_bAllowNameResolution;
        iPort = m_iRemotePort;
        pOwner = m_pOwner;
    }
    return Connect(host.c_str(), bAllow, iPort, pOwner) ? RECONNECT_STARTED : RECONNECT_FAILED;
}

int CReliableConnection::GetReadQueueState()
{
    CTraceScope scope("RelCon::GRQS");
    switch (m_iState.load()) {
    case CONNECTION_STATE_DISCONNECTED:
        return READ_QUEUE_STATE_CLOSED;
    case CONNECTION_STATE_CONNECTED:
        // Taken from the flag, not the socket: it is set by HandleInput and cleared by the next
        // Receive, even if that read leaves bytes behind.
        return m_bInputPending.load() ? READ_QUEUE_STATE_WAITING : READ_QUEUE_STATE_EMPTY;
    default:
        return READ_QUEUE_STATE_NONE;
    }
}

int CReliableConnection::GetAvailableReadQueueSize()
{
    CTraceScope scope("RelCon::GARQS");
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    const SOCKET s = AcquireSocketForRead();
    if (s == INVALID_SOCKET)
        return 0;
    int iCount = 0;
    const int iResult = ioctl(s, FIONREAD, &iCount);
    // Saved at once, as the calls that follow may change errno.
    const int iError = errno;
    ReleaseSocketForRead();
    // A socket reported readable with nothing to read has been ended by the peer. The warning
    // needs a second input event; a link that ends at its first report closes without it.
    const bool bEmptyAfterInput = iResult == 0 && iCount == 0 && m_bInputPending.load() && m_iInputEventCount.load() > 1;
    if (iResult == 0 && !bEmptyAfterInput)
        return iCount < 0 ? 0 : iCount;
    // Only a report needs the peer's name.
    std::string host;
    int iPort;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        host = m_remoteHost;
        iPort = m_iRemotePort;
    }
    // The 0 returned after a failed query makes HandleInput close the connection, just as an ended
    // stream does.
    if (iResult != 0) {
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Error in IOCTL FIONREAD of %s:%d - %d", host.c_str(),
                              iPort, iError);
        return 0;
    }
    if (bEmptyAfterInput)
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Empty read queue length after data can be read at %s:%d - connection will be closed",
                              host.c_str(), iPort);
    return iCount < 0 ? 0 : iCount;
}

int CReliableConnection::GetAvailableWriteQueueLength()
{
    CTraceScope scope("RelCon::GAWQL");
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return 0;
    // Leaves room for the next block's header: with 100 bytes free beyond one header the answer is
    // 100. A single send is still limited by GetMaxWriteQueueLength.
    const int iFree = kReliableSendQueueSize - m_iQueuedSize.load();
    return iFree <= kReliableBlockHeaderSize ? 0 : iFree - kReliableBlockHeaderSize;
}

int CReliableConnection::GetMaxWriteQueueLength()
{
    CTraceScope scope("RelCon::GMWQL");
    return kReliableMaxSendLength;
}

int64_t CReliableConnection::GetOutputQueueDelayTime()
{
    CTraceScope scope("RelCon::GOQDT");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_queue.Empty())
        return 0;
    const int64_t now = GetRawTime();
    // The age is that of the oldest block. Its time comes from COutputPass::RawTime, which one
    // pass shares, so it may lie a little before the actual queuing, and a joined block keeps the
    // time of its first bytes.
    const int64_t queued = m_queue.Front().llQueueTime;
    return now > queued ? now - queued : 0;
}

const char* CReliableConnection::GetAddress()
{
    // Points into the member string, so it holds until the address changes, as in SetAddress,
    // Disconnect or a new connection.
    return m_localAddress.c_str();
}

int CReliableConnection::GetPort()
{
    return m_iLocalPort;
}

void CReliableConnection::SetAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_localAddress = szAddress != nullptr ? szAddress : "";
}

void CReliableConnection::SetInterfaceName(const wchar_t* wszName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_interfaceName = wszName != nullptr ? wszName : L"";
}

// A dotted address is connected straight away. A name goes to the resolver first, and the connect
// then follows here if the answer is known at once, or in OnAddressResolved if it comes later.
bool CReliableConnection::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                  IConnectionProtocolManagement* pOwner)
{
    CTraceScope scope("RelCon::Con");
    CloseSocket();
    const std::string host = szHost != nullptr ? szHost : "";
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_pOwner = pOwner;
        m_remoteHost = host;
        // Set while there is no socket; GetConnectionState and OnAddressResolved take this pair to
        // mean that a lookup is under way.
        m_iState = CONNECTION_STATE_CONNECTING;
        m_remoteSocketAddress = sockaddr_in{};
        m_remoteSocketAddress.sin_family = AF_INET;
        m_bAllowNameResolution = bAllowNameResolution;
        m_iRemotePort = iPort;
        m_iDirection = 1;
        m_remoteSocketAddress.sin_port = htons(static_cast<uint16_t>(iPort));
        uint32_t dwAddress = 0;
        if (PlatformParseIPv4(host.c_str(), &dwAddress)) {
            m_remoteSocketAddress.sin_addr.s_addr = dwAddress;
            m_remoteAddress = host;
        } else if (!bAllowNameResolution) {
            m_iState = CONNECTION_STATE_DISCONNECTED;
            return false;
        } else {
            // The resolver is kept for later lookups. The address and interface filters are set
            // when it is made, from the values valid then.
            if (m_pResolver == nullptr) {
                m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
                m_pResolver->AddRef();
                m_pResolver->SetProvider(m_pProvider);
                m_pResolver->SetLocalAddressFilter(m_localAddress.c_str());
                m_pResolver->SetInterfaceNameFilter(m_interfaceName.c_str());
            }
            pResolver = m_pResolver;
            pResolver->AddRef();
        }
    }
    if (pResolver != nullptr) {
        // The answer may come on a polling thread, which takes the lock.
        uint32_t dwAddress = 0;
        const bool bKnown = pResolver->Resolve(host.c_str(), iPort, &dwAddress, this);
        // True here means under way: OnAddressResolved continues the connect.
        if (!bKnown) {
            pResolver->Release();
            return true;
        }
        // Copied before the Release, which may drop the last reference to the resolver that holds
        // the text.
        const std::string text = pResolver->GetAddressText();
        pResolver->Release();
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_remoteSocketAddress.sin_addr.s_addr = dwAddress;
        m_remoteAddress = text;
    }
    return ConnectToResolvedAddress();
}

bool CReliableConnection::IsIdleFor(int64_t iMicroseconds)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The clock is restarted by the constructor, HandleInput and HandleOutput.
    return m_activity.HasElapsed(iMicroseconds);
}

void CReliableConnection::OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress)
{
    CTraceScope scope("RelCon::HAR");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (pdwAddress != nullptr)
            m_remoteSocketAddress.sin_addr.s_addr = *pdwAddress;
        m_remoteAddress = szAddress != nullptr ? szAddress : "";
        // A late answer is dropped: the lookup may have timed out, or a newer Connect may already
        // have a socket.
        if (m_iState.load() != CONNECTION_STATE_CONNECTING || m_socket.load() != INVALID_SOCKET)
            return;
    }
    ConnectToResolvedAddress();
}

void CReliableConnection::LogSocketFailure(const char* szWhat, int iError)
{
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR, "Failed to %s: socket error %d = %S", szWhat, iError,
                          GetWin32ErrorText(iError).c_str());
}

void CReliableConnection::ApplySocketOptions(SOCKET s)
{
    CTraceScope scope("RelCon::SSO");
    PlatformSetSocketOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    // An outgoing connection gets its buffer sizes before connect, when TCP settles the window
    // scale with the peer.
    PlatformSetSocketOption(s, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize);
    PlatformSetSocketOption(s, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize);
    // Switches Nagle's algorithm off, so a small last piece is not held for an acknowledgement.
    // Gathering small blocks is left to the queue and the output passes.
    PlatformSetSocketOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

// WriteQueued calls sendmsg with the lock held and relies on EAGAIN to learn that the socket is
// full; a blocking socket would stall every thread that wants the lock. The other descriptor flags
// are read first and kept.
void CReliableConnection::SetNonBlocking(SOCKET s)
{
    const int iFlags = fcntl(s, F_GETFL, 0);
    if (iFlags < 0 || fcntl(s, F_SETFL, iFlags | O_NONBLOCK) != 0)
        LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                              "Failed to set a non-blocking socket. Socket=%d Error=%d", s, errno);
}

void CReliableConnection::RegisterWithListener()
{
    // Without a provider no listener serves the socket, and input, output and error reports stay
    // away.
    if (m_pProvider == nullptr)
        return;
    if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
        pTraffic->AddHandler(this);
}

void CReliableConnection::NotifyWaitEventsChanged()
{
    if (m_pProvider == nullptr)
        return;
    if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
        pTraffic->UpdateWaitEvents(this);
}

void CReliableConnection::UnregisterFromListener()
{
    if (m_pProvider == nullptr)
        return;
    if (CSocketTrafficListener* pTraffic = m_pProvider->GetSocketTrafficListener())
        pTraffic->RemoveHandler(this);
}

bool CReliableConnection::ConnectToResolvedAddress()
{
    CTraceScope scope("RelCon::CTRA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const SOCKET s = PlatformCreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        m_iLastError = PlatformGetSocketError();
        LogSocketFailure("create a TCP client socket", m_iLastError);
        m_iState = CONNECTION_STATE_DISCONNECTED;
        return false;
    }
    // Stored before the steps that can fail. After a failed bind or connect the descriptor stays
    // here, and the next CloseSocket, from Connect, Disconnect or the destructor, closes it.
    m_socket = s;
    ApplySocketOptions(s);
    if (!m_localAddress.empty()) {
        uint32_t dwLocal = 0;
        // Port 0 lets the system choose the local port.
        if (!PlatformParseIPv4(m_localAddress.c_str(), &dwLocal) || !PlatformBindIPv4(s, dwLocal, 0)) {
            m_iLastError = PlatformGetSocketError();
            LogSocketFailure("bind a TCP client socket", m_iLastError);
            m_iState = CONNECTION_STATE_DISCONNECTED;
            return false;
        }
    }
    SetNonBlocking(s);
    int iResult;
    do {
        iResult = connect(s, reinterpret_cast<const sockaddr*>(&m_remoteSocketAddress), sizeof(m_remoteSocketAddress));
    } while (iResult != 0 && errno == EINTR);
    const int iError = iResult != 0 ? errno : 0;
    if (iResult == 0) {
        // Connected at once: the state says so before the socket is armed,
        // so a polling thread that finds it writable does not report the
        // connection a second time.
        m_iState = CONNECTION_STATE_CONNECTED;
        FillLocalConnectionPoint();
        RegisterWithListener();
        // RaiseEvent takes the lock itself and calls the owner, which may call back into this
        // connection.
        lock.Unlock();
        RaiseEvent(CONNECTION_EVENT_CONNECTED);
        return true;
    }
    // While connecting, GetWaitEvents asks for output alone: the socket turns writable when the
    // attempt is decided, and HandleOutput finds out how.
    RegisterWithListener();
    if (iError == EINPROGRESS || iError == EWOULDBLOCK)
        return true;
    m_iLastError = iError;
    LogSocketFailure("connect a TCP client socket", iError);
    m_iState = CONNECTION_STATE_DISCONNECTED;
    return false;
}

// The shared end of a finished non-blocking connect and of Attach. A connect that succeeds at once
// does the same steps in ConnectToResolvedAddress.
void CReliableConnection::HandleConnectionOpen()
{
    CTraceScope scope("RelCon::HCO");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_iState = CONNECTION_STATE_CONNECTED;
        FillLocalConnectionPoint();
    }
    // The state change alters what GetWaitEvents answers. Without this call the listener could go
    // on waiting for the old events and miss input.
    NotifyWaitEventsChanged();
    RaiseEvent(CONNECTION_EVENT_CONNECTED);
}

// Called with the lock held. A configured address stays as it is; an empty one is replaced by what
// the system chose, and a later Connect then binds to that address.
void CReliableConnection::FillLocalConnectionPoint()
{
    CTraceScope scope("RelCon::FLCP");
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    const bool bKnown = getsockname(m_socket.load(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                        bound.sin_family == AF_INET;
    if (m_localAddress.empty()) {
        if (bKnown) {
            char text[16];
            PlatformFormatIPv4(bound.sin_addr.s_addr, text);
            m_localAddress = text;
        } else {
            m_localAddress = "unknown";
        }
    }
    if (bKnown)
        m_iLocalPort = ntohs(bound.sin_port);
}

// Copies all arguments under the lock and calls the owner after releasing it, so the owner may
// send, close or reconnect from inside the event. Callers release their own lock first.
void CReliableConnection::RaiseEvent(int iEvent)
{
    IConnectionProtocolManagement* pOwner;
    std::string remoteHost, remoteAddress, localAddress;
    int iRemotePort, iLocalPort;
    bool bIncoming;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOwner = m_pOwner;
        if (pOwner == nullptr)
            return;
        remoteHost = m_remoteHost;
        remoteAddress = m_remoteAddress;
        localAddress = m_localAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort;
        bIncoming = m_iDirection == 2;
    }
    pOwner->ManageConnectionProtocol(bIncoming, remoteHost.c_str(), remoteAddress.c_str(), iRemotePort,
                                     localAddress.c_str(), iLocalPort, this, iEvent, m_pProvider);
}

// The lock is held on entry and on return but released around handlers. The result is NOTHING for
// a queue empty from the start, DONE when it was emptied here, UNDER_WAY when the rest needs a
// writable report, and ERROR without a live connection or after a failed send.
int CReliableConnection::WriteQueued(CMutualExclusionLock& lock)
{
    CTraceScope scope("RelCon::WQ");
    if (m_queue.Empty())
        return RELIABLE_SEND_NOTHING;
    struct SDone {
        const void* pContext;
        IDataTransportHandler* pHandler;
        int iBytes;
        int iResult;
    };
    for (;;) {
        // Read anew each turn, since a handler run in the previous one may have closed the
        // connection.
        const SOCKET s = m_socket.load();
        if (s == INVALID_SOCKET || m_iState.load() != CONNECTION_STATE_CONNECTED)
            return RELIABLE_SEND_ERROR;
        if (m_queue.Empty())
            return RELIABLE_SEND_DONE;
        iovec parts[kWriteBlocks];
        int iParts = 0;
        size_t total = 0;
        for (size_t i = 0; i < m_queue.Count() && iParts < kWriteBlocks && total < kWriteBytes; ++i) {
            const SQueuedBlock& block = m_queue.At(i);
            // A block that went out in part goes on from where it stopped.
            parts[iParts].iov_base = const_cast<uint8_t*>(block.pBytes + block.iBytesSent);
            parts[iParts].iov_len = static_cast<size_t>(block.iLength - block.iBytesSent);
            total += parts[iParts].iov_len;
            ++iParts;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(iParts);
        long n;
        do {
            // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process.
            n = sendmsg(s, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // One slot per gathered block is enough: the system takes at most total bytes, so no more
        // blocks complete than were gathered.
        SDone done[kWriteBlocks];
        int iDone = 0;
        if (n < 0) {
            const int iError = errno;
            // Cleared for a full socket and for an error alike, so new blocks only queue and
            // GetWaitEvents asks for output.
            m_bWritable = false;
            if (iError == EAGAIN || iError == EWOULDBLOCK) {
                // Nothing went out: the blocks and the offset stay.
                ++m_llWouldBlocks;
                return RELIABLE_SEND_UNDER_WAY;
            }
            LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING, "TCP send socket error %d: %S", iError,
                                  GetWin32ErrorText(iError).c_str());
            // The block that failed completes with the error; the rest wait
            // for the error report or the next writable one.
            SQueuedBlock failed = m_queue.Front();
            m_queue.PopFront();
            // The full length comes off, including bytes an earlier call sent, because it was
            // counted in full when queued.
            m_iQueuedSize.fetch_sub(failed.iLength + kReliableBlockHeaderSize);
            failed.pShared->Release();
            if (failed.pHandler != nullptr) {
                // The handler may send again on this connection, which needs the lock and changes
                // the queue.
                lock.Unlock();
                failed.pHandler->OnTransported(failed.pContext, 0, iError);
                lock.Relock(kInfiniteWait);
            }
            return RELIABLE_SEND_ERROR;
        }
        ++m_llWriteCalls;
        // Held bytes are part of what this call sends, so their count starts over.
        // m_bFlushDeferred stays set; the flush still to come may find the queue empty.
        m_iDeferredBytes = 0;
        size_t left = static_cast<size_t>(n);
        // With blocks of 1000, 500 and 800 bytes and 1700 taken, the first two complete and the
        // third gets iBytesSent 200, so the next call starts 200 bytes into it.
        while (!m_queue.Empty() && left > 0) {
            SQueuedBlock& block = m_queue.Front();
            const size_t rest = static_cast<size_t>(block.iLength - block.iBytesSent);
            if (left < rest) {
                block.iBytesSent += static_cast<int32_t>(left);
                break;
            }
            left -= rest;
            done[iDone++] = {block.pContext, block.pHandler, block.iLength, TRANSPORT_RESULT_SENT};
            // The fields needed later were copied to done before this; the slot itself is given up
            // by PopFront.
            block.pShared->Release();
            m_iQueuedSize.fetch_sub(block.iLength + kReliableBlockHeaderSize);
            m_queue.PopFront();
        }
        const bool bShort = static_cast<size_t>(n) < total;
        if (bShort) {
            // The rest goes at the next writable report. The socket stays
            // marked writable while it takes all it is given, so the next
            // block need not wait for a poll pass.
            m_bWritable = false;
            ++m_llShortSends;
        }
        bool bHandlers = false;
        // Looks for a handler first, so that a batch without one keeps the lock throughout.
        for (int i = 0; i < iDone && !bHandlers; ++i)
            bHandlers = done[i].pHandler != nullptr;
        if (bHandlers) {
            lock.Unlock();
            // Runs after the queue and its size are settled, so a handler that sends or asks for
            // free space sees the finished state.
            for (int i = 0; i < iDone; ++i)
                if (done[i].pHandler != nullptr)
                    done[i].pHandler->OnTransported(done[i].pContext, done[i].iBytes, done[i].iResult);
            lock.Relock(kInfiniteWait);
        }
        // The flag may also have fallen while the handlers ran, through a nested write that filled
        // the socket or through a close.
        if (bShort || !m_bWritable.load())
            return RELIABLE_SEND_UNDER_WAY;
    }
}

void CReliableConnection::DropQueued(CMutualExclusionLock& lock)
{
    while (!m_queue.Empty()) {
        const SQueuedBlock block = m_queue.Front();
        // Taken off before the handler runs, so whatever the handler does, no block is completed
        // twice. CloseSocket has set the state to disconnected by then, so a send from the handler
        // is refused and the loop ends.
        m_queue.PopFront();
        m_iQueuedSize.fetch_sub(block.iLength + kReliableBlockHeaderSize);
        block.pShared->Release();
        if (block.pHandler != nullptr) {
            lock.Unlock();
            block.pHandler->OnTransported(block.pContext, 0, TRANSPORT_RESULT_DROPPED);
            lock.Relock(kInfiniteWait);
        }
    }
}

int CReliableConnection::GetWaitEvents()
{
    const int iState = m_iState.load();
    // A connection still looking up its name has no socket and falls through to waiting for
    // nothing.
    if (iState == CONNECTION_STATE_CONNECTING && m_socket.load() != INVALID_SOCKET)
        return SOCKET_WAIT_OUTPUT;
    if (iState != CONNECTION_STATE_CONNECTED)
        return SOCKET_WAIT_NONE;
    // Output is asked for even with an empty queue, so that HandleOutput sets the flag and the
    // owner gets its writable event.
    if (!m_bWritable.load())
        return SOCKET_WAIT_BOTH;
    // Blocks held back for an output pass go out at its end, unasked.
    return m_iQueuedSize.load() > 0 && !m_bFlushDeferred.load() ? SOCKET_WAIT_BOTH : SOCKET_WAIT_INPUT;
}

SOCKET CReliableConnection::GetSocket()
{
    return m_socket.load();
}

void* CReliableConnection::HandleInput()
{
    CTraceScope scope("RelCon::HIn");
    // What the owner sends to other links while it works on this input
    // goes out when it is done, one write per link.
    COutputPass pass;
    ++m_iInputEventCount;
    m_bInputPending = true;
    {
        // IsIdleFor reads the activity clock under the same lock.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_activity.Start();
    }
    const int n = GetAvailableReadQueueSize();
    int iEvent = CONNECTION_EVENT_READABLE;
    // Closed before the event is raised, so the owner already sees a disconnected connection and
    // may start a new one from its handler.
    if (n == 0) {
        CloseSocket();
        iEvent = CONNECTION_EVENT_CLOSED;
    }
    RaiseEvent(iEvent);
    // Null because nothing is left for ProcessInput.
    return nullptr;
}

void CReliableConnection::ProcessInput(void*) {}

void CReliableConnection::HandleOutput()
{
    CTraceScope scope("RelCon::HOut");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Set before anything is written: sends made by handlers below then go to the socket at once
    // instead of only queueing.
    m_bWritable = true;
    m_activity.Start();
    if (m_iState.load() == CONNECTION_STATE_CONNECTING) {
        // A refused connect reports writable as well as failed: only a
        // socket without a pending error has connected.
        const SOCKET s = m_socket.load();
        const int iPending = s != INVALID_SOCKET ? PlatformTakePendingSocketError(s) : -1;
        // Released because ReportSocketError and HandleConnectionOpen take the lock and raise
        // events.
        lock.Unlock();
        if (s == INVALID_SOCKET)
            return;
        if (iPending != 0) {
            // A negative value means the query failed, so the error of the query is reported in
            // place of the socket's.
            ReportSocketError(iPending < 0 ? PlatformGetSocketError() : iPending, iPending < 0);
            return;
        }
        HandleConnectionOpen();
        return;
    }
    if (m_iState.load() != CONNECTION_STATE_CONNECTED)
        return;
    for (;;) {
        const int iResult = WriteQueued(lock);
        if (iResult == RELIABLE_SEND_UNDER_WAY || iResult == RELIABLE_SEND_ERROR)
            break;
        lock.Unlock();
        // Also raised when nothing was queued: it invites the owner to send more, and what it
        // queues may be written by the next turn of the loop.
        RaiseEvent(CONNECTION_EVENT_WRITABLE);
        lock.Relock(kInfiniteWait);
        // What the event queued went out at once unless it was held back
        // for a pass or the socket is full; nothing else to do here.
        if (!m_bWritable.load() || m_queue.Empty() || m_bFlushDeferred.load() ||
            m_iState.load() != CONNECTION_STATE_CONNECTED)
            break;
    }
}

void CReliableConnection::HandleError()
{
    CTraceScope scope("RelCon::HErr");
    const SOCKET s = m_socket.load();
    if (s == INVALID_SOCKET)
        return;
    // Below 0 the query itself failed, which the log line words differently.
    const int iError = PlatformTakePendingSocketError(s);
    if (iError < 0)
        ReportSocketError(PlatformGetSocketError(), true);
    else
        ReportSocketError(iError, false);
}

void CReliableConnection::ReportSocketError(int iError, bool bQueryFailed)
{
    std::string remoteHost, localAddress;
    int iRemotePort, iLocalPort;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Somebody else has closed the socket already, so there is neither a second close nor a
        // second closed event.
        if (m_socket.load() == INVALID_SOCKET)
            return;
        // The local address and port can be asked for only while the socket is open, so they are
        // filled in and copied for the log before CloseSocket.
        if (m_iLocalPort == 0 || m_localAddress.empty())
            FillLocalConnectionPoint();
        remoteHost = m_remoteHost;
        localAddress = m_localAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort;
    }
    const std::string text = SocketErrorUTF8(iError);
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_ERROR,
                          bQueryFailed ? "Error %d [%s] when requesting the error in connection with %s:%d using %s:%d"
                                       : "Error %d [%s] in connection with %s:%d using %s:%d",
                          iError, text.c_str(), remoteHost.c_str(), iRemotePort, localAddress.c_str(), iLocalPort);
    CloseSocket();
    RaiseEvent(CONNECTION_EVENT_CLOSED);
}

// Raises no event; callers that want one raise it afterwards. Without a socket it returns early
// and leaves state and resolver alone. The lock is released at times for handlers, so other calls
// may come in between.
void CReliableConnection::CloseSocket()
{
    CTraceScope scope("RelCon::SClSo");
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Blocks held back for a pass would have gone out at once without
        // it: they get that one try before the close.
        if (m_bFlushDeferred.load() && m_bWritable.load())
            WriteQueued(lock);
        // Read after the last write, whose handlers may have closed the socket already.
        const SOCKET s = m_socket.load();
        if (s == INVALID_SOCKET)
            return;
        // Done while the descriptor is open and GetSocket still returns it. Once closed, its
        // number may belong to another socket.
        UnregisterFromListener();
        // The member's reference moves to the local pointer and is released after the lock, where
        // the resolver can be stopped without blocking its callback.
        pResolver = m_pResolver;
        m_pResolver = nullptr;
        m_socket = INVALID_SOCKET;
        // A short graceful end first; a read still running on another thread
        // keeps the number until it is done.
        shutdown(s, SHUT_WR);
        if (m_iReadsRunning > 0) {
            // Makes a recv running on another thread return instead of waiting for more data.
            shutdown(s, SHUT_RD);
            if (m_deferredClose != INVALID_SOCKET)
                PlatformCloseSocket(m_deferredClose);
            m_deferredClose = s;
        } else {
            PlatformCloseSocket(s);
        }
        // Set before DropQueued, whose handlers could otherwise queue new blocks on the closed
        // connection.
        m_iState = CONNECTION_STATE_DISCONNECTED;
        m_bInputPending = false;
        // A next socket starts as not writable, so its sends just queue until the first
        // HandleOutput.
        m_bWritable = false;
        m_iInputEventCount = 0;
        m_iDeferredBytes = 0;
        DropQueued(lock);
    }
    if (pResolver != nullptr) {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

// Takes over a socket that is already connected and will close it. This object must not hold
// another one, as m_socket is overwritten without a close.
void CReliableConnection::Attach(SOCKET s, const char* szPeerAddress, int iPeerPort, bool bIncoming,
                                 IConnectionProtocolManagement* pOwner)
{
    CTraceScope scope("RelCon::Att");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_socket = s;
        m_remoteHost = szPeerAddress != nullptr ? szPeerAddress : "";
        m_remoteAddress = m_remoteHost;
        m_iRemotePort = iPeerPort;
        m_pOwner = pOwner;
        m_iDirection = bIncoming ? 2 : 1;
        ApplySocketOptions(s);
        SetNonBlocking(s);
        // Nothing is reported to the owner yet; the state turns to connected in
        // HandleConnectionOpen, which then updates the wait events.
        RegisterWithListener();
    }
    // Called after the lock is released, because it takes the lock and raises the connected event.
    HandleConnectionOpen();
}
