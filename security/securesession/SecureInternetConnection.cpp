/*
 * Lets callers exchange plain bytes while packets travel on the wrapped link. Send and
 * ProcessInput call the session under m_lock, and the session calls back in the same call:
 * SendRawData writes to the link, DeliverData fills the decoded block that Receive empties.
 * Completions are collected under the lock and reported after it is released. ReportError sets
 * m_bFailed, which stops sending and receiving until ResetSecureSession clears it.
 */
#include "security/securesession/SecureInternetConnection.h"

#include <algorithm>
#include <cstring>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/ByteOrder.h"

namespace {

// Bytes read before the length of a packet is known.
constexpr int kFetchHeaderBytes = 8;

} // namespace

CSecureInternetConnection::CSecureInternetConnection()
    : m_decoded(kSecureFetchBlockSize), m_fetch(kSecureFetchBlockSize)
{
    m_pSession = new AutoDeleteThreadObjectImpl<SecureSession>();
    m_pSession->AddRef();
    // The session reports and sends through this pointer, so it is set before the first packet can
    // be made.
    m_pSession->SetHandler(this);
}

CSecureInternetConnection::~CSecureInternetConnection()
{
    std::vector<SSecureBlockCompletion> due;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The order matters: Reset turns queued blocks into dropped completions, TakeCompletions
        // collects them, and then the handler is cleared, because the session may outlive this
        // object and must not call it afterwards.
        m_pSession->Reset();
        m_pSession->TakeCompletions(due);
        m_pSession->SetHandler(nullptr);
        m_pSession->SetLogger(nullptr);
    }
    ReportCompletions(due);
    // Packets still on the link keep the session alive until they are done.
    m_pSession->Release();
}

void CSecureInternetConnection::ReportCompletions(const std::vector<SSecureBlockCompletion>& due)
{
    // pHandler needs no null check, since SecureSession::Complete records only blocks that have a
    // handler. Call this without m_lock, as a handler may call back into the connection.
    for (const SSecureBlockCompletion& c : due)
        c.pHandler->OnTransported(c.pData, c.iLength, c.iResult);
}

void CSecureInternetConnection::SetLink(IInternetConnection* pLink, CBufferedConnectionReader* pReader)
{
    // Both pointers are set without the lock, so set them before other threads use the connection.
    m_pLink = pLink;
    m_pReader = pReader;
}

void CSecureInternetConnection::SetLogger(IXMLLogger* pLogger)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_pLogger = pLogger;
    m_pSession->SetLogger(pLogger);
}

void CSecureInternetConnection::ResetSecureSession()
{
    CTraceScope scope("SIC::RSS");
    std::vector<SSecureBlockCompletion> due;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_pSession->Reset();
        m_pSession->TakeCompletions(due);
        // The lock keeps senders out, but the reading thread uses these counters without it, so a
        // reset must not run while another thread reads.
        m_iDecodedAvailable = 0;
        m_iReadPosition = 0;
        m_iFetched = 0;
        m_iExpected = kFetchHeaderBytes;
        m_iLastSendResult = 0;
        m_bFailed = false;
    }
    ReportCompletions(due);
}

void CSecureInternetConnection::Disconnect()
{
    // The session goes first, so that queued blocks are reported as dropped before the link
    // closes.
    ResetSecureSession();
    if (m_pLink != nullptr)
        m_pLink->Disconnect();
}

int CSecureInternetConnection::GetCurrentWriteQueueLength()
{
    return m_pLink != nullptr ? m_pLink->GetCurrentWriteQueueLength() : 0;
}

int CSecureInternetConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope scope("SIC::Send");
    if (m_bFailed.load())
        return -1;
    // An empty block returns 0 and its handler is not called.
    if (iLength < 1 || pData == nullptr)
        return 0;
    std::vector<SSecureBlockCompletion> due;
    bool bTaken;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_iLastSendResult = 0;
        bTaken = m_pSession->SendSecurePacket(pData, iLength, pHandler);
        m_pSession->TakeCompletions(due);
    }
    // In the established stage the block's own completion is in this list, so its handler runs
    // before Send returns. During the key exchange it normally comes later, from ProcessInput or a
    // reset.
    ReportCompletions(due);
    return bTaken ? iLength : -1;
}

// Collects one packet over as many calls as it takes: m_iFetched and m_iExpected keep the progress
// when the reader runs dry. The first 8 bytes carry the total length, and the remainder is read
// once that is known.
bool CSecureInternetConnection::FetchPacket()
{
    if (m_bFailed.load() || m_pReader == nullptr)
        return false;
    // The block is smaller than this only when its allocation failed.
    if (m_fetch.GetSize() < kSecureFetchBlockSize) {
        ReportError(L"Fetch buffer overflow");
        return false;
    }
    if (m_iFetched == 0)
        m_iExpected = kFetchHeaderBytes;
    uint8_t* pBlock = m_fetch.GetData();
    while (m_iFetched < m_iExpected) {
        if (m_pReader->GetReadQueueState() != READ_QUEUE_STATE_WAITING)
            return false;
        const int iRead = m_pReader->Read(pBlock + m_iFetched, m_iExpected - m_iFetched, false);
        if (iRead <= 0)
            return false;
        m_iFetched += iRead;
        if (m_iFetched == kFetchHeaderBytes && m_iExpected == kFetchHeaderBytes) {
            const uint32_t length = ReadU32BE(pBlock + 3);
            // Compared as unsigned before the cast below, so a length above 2^31 cannot turn
            // negative and slip past. A packet of 100 bytes moves m_iExpected from 8 to 100, and
            // the next Read asks for 92.
            if (length > static_cast<uint32_t>(kSecureFetchBlockSize)) {
                ReportError(L"Fetch buffer overflow");
                return false;
            }
            // Shorter than its own header and pad byte: the stream cannot
            // be framed any more.
            if (length < static_cast<uint32_t>(kSecurePacketOverhead)) {
                ReportError(L"Fetch packet too short");
                return false;
            }
            m_iExpected = static_cast<int32_t>(length);
            // Goes on to the remaining bytes at once; the test below would take the finished
            // header for a short read.
            continue;
        }
        if (m_iFetched < m_iExpected)
            return false;
    }
    return true;
}

void CSecureInternetConnection::ProcessInput()
{
    CTraceScope scope("SIC::PI");
    // No packet is fetched while decoded bytes are unread, so the decoded
    // block is never overwritten before it was read. Packets that deliver
    // nothing (the exchange, an empty or dropped block) do not end the
    // round, or bytes already buffered would wait for input that may
    // never come.
    while (!m_bFailed.load() && UnreadCount() <= 0 && FetchPacket()) {
        std::vector<SSecureBlockCompletion> due;
        {
            // The lock is taken per packet, so a sender can get in between two packets.
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            m_pSession->ReceiveSecurePacket(m_fetch.GetData(), m_iFetched);
            // The session reads straight from the fetch block, so the block is given up only after
            // the call.
            m_iFetched = 0;
            m_iExpected = kFetchHeaderBytes;
            m_pSession->TakeCompletions(due);
        }
        ReportCompletions(due);
    }
}

int CSecureInternetConnection::Receive(void* pBuffer, int iMaxLength)
{
    CTraceScope scope("SIC::Recv");
    if (pBuffer == nullptr || iMaxLength < 1 || m_bFailed.load())
        return 0;
    ProcessInput();
    const int iUnread = UnreadCount();
    // Checked again because ProcessInput may have failed the connection; decoded bytes are then no
    // longer handed out.
    if (m_bFailed.load() || iUnread <= 0)
        return 0;
    const int iCount = std::min(iMaxLength, iUnread);
    std::memcpy(pBuffer, m_decoded.GetData() + m_iReadPosition, static_cast<size_t>(iCount));
    m_iReadPosition += iCount;
    // With 10 decoded bytes and room for 4, three calls return 4, 4 and 2. The last one sets both
    // counters to 0, which lets ProcessInput fetch again.
    if (m_iReadPosition >= m_iDecodedAvailable) {
        m_iDecodedAvailable = 0;
        m_iReadPosition = 0;
    }
    return iCount;
}

int CSecureInternetConnection::GetConnectionState()
{
    return m_pLink != nullptr ? m_pLink->GetConnectionState() : CONNECTION_STATE_DISCONNECTED;
}

int CSecureInternetConnection::Reconnect()
{
    ResetSecureSession();
    // The link starts a new stream: bytes of the old one must not frame it.
    if (m_pReader != nullptr)
        m_pReader->Reset();
    return m_pLink != nullptr ? m_pLink->Reconnect() : RECONNECT_IMPOSSIBLE;
}

int CSecureInternetConnection::GetReadQueueState()
{
    if (m_bFailed.load())
        return READ_QUEUE_STATE_CLOSED;
    // Asking for the state does real work: it can advance the key exchange, send packets and run
    // completion handlers.
    ProcessInput();
    if (m_bFailed.load())
        return READ_QUEUE_STATE_CLOSED;
    if (UnreadCount() > 0)
        return READ_QUEUE_STATE_WAITING;
    if (m_pReader == nullptr)
        return READ_QUEUE_STATE_CLOSED;
    // Bytes of a packet that is not whole yet are nothing to read.
    const int iState = m_pReader->GetReadQueueState();
    return iState == READ_QUEUE_STATE_WAITING ? READ_QUEUE_STATE_EMPTY : iState;
}

int CSecureInternetConnection::GetAvailableReadQueueSize()
{
    if (m_bFailed.load())
        return 0;
    if (UnreadCount() > 0)
        return UnreadCount();
    if (m_pReader == nullptr || m_pReader->GetAvailableReadQueueSize() <= 0)
        return 0;
    ProcessInput();
    return m_bFailed.load() ? 0 : std::max(UnreadCount(), 0);
}

int CSecureInternetConnection::PayloadRoom(int iLinkBytes)
{
    if (iLinkBytes < 0)
        return kSecureMaxPayload;  // the link has no limit
    // A link that takes the overhead plus 100 bytes leaves room for 100; one that takes less than
    // the overhead leaves 0.
    return std::clamp(iLinkBytes - kSecurePacketOverhead, 0, kSecureMaxPayload);
}

int CSecureInternetConnection::GetAvailableWriteQueueLength()
{
    if (m_bFailed.load() || m_pLink == nullptr)
        return 0;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // While blocks wait for the key exchange the room is 0, so a caller that watches it holds
        // back instead of filling the limited queue.
        if (m_pSession->GetPendingCount() > 0)
            return 0;
    }
    return PayloadRoom(m_pLink->GetAvailableWriteQueueLength());
}

int CSecureInternetConnection::GetMaxWriteQueueLength()
{
    return m_pLink != nullptr ? PayloadRoom(m_pLink->GetMaxWriteQueueLength()) : 0;
}

int64_t CSecureInternetConnection::GetOutputQueueDelayTime()
{
    return m_pLink != nullptr ? m_pLink->GetOutputQueueDelayTime() : 0;
}

const char* CSecureInternetConnection::GetAddress()
{
    return m_pLink != nullptr ? m_pLink->GetAddress() : "";
}

int CSecureInternetConnection::GetPort()
{
    return m_pLink != nullptr ? m_pLink->GetPort() : 0;
}

void CSecureInternetConnection::SetAddress(const char* szAddress)
{
    if (m_pLink != nullptr)
        m_pLink->SetAddress(szAddress);
}

void CSecureInternetConnection::SetInterfaceName(const wchar_t* wszName)
{
    if (m_pLink != nullptr)
        m_pLink->SetInterfaceName(wszName);
}

bool CSecureInternetConnection::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                        IConnectionProtocolManagement* pOwner)
{
    // Fetch counters and reader are cleared before the link connects, so the first byte of the new
    // stream is taken as the start of a packet.
    ResetSecureSession();
    if (m_pReader != nullptr)
        m_pReader->Reset();
    return m_pLink != nullptr && m_pLink->Connect(szHost, bAllowNameResolution, iPort, pOwner);
}

bool CSecureInternetConnection::IsIdleFor(int64_t iMicroseconds)
{
    // Without a link the connection counts as idle.
    return m_pLink == nullptr || m_pLink->IsIdleFor(iMicroseconds);
}

// Runs inside a session call, with m_lock held. pCompletion is the session itself, and the link's
// result goes back unchanged because SendCurrentPacket compares it with the packet length. The
// control flag has no effect here.
int CSecureInternetConnection::SendRawData(const void* pData, int iLength, IDataTransportHandler* pCompletion, bool)
{
    const int iResult = m_pLink != nullptr ? m_pLink->Send(pData, iLength, pCompletion) : -1;
    m_iLastSendResult = iResult == iLength ? iResult : -1;
    return iResult;
}

void CSecureInternetConnection::DeliverData(const void* pData, int iLength)
{
    // Only a block that failed to allocate is too small; the bytes would be
    // lost, so the link fails instead.
    if (iLength > m_decoded.GetSize())
        ReportError(L"Decoded buffer overflow");
    const int iCount = std::clamp(iLength, 0, m_decoded.GetSize());
    if (iCount > 0)
        std::memcpy(m_decoded.GetData(), pData, static_cast<size_t>(iCount));
    // Replaces the block instead of appending, which relies on ProcessInput calling the session
    // only when nothing is unread. A length of 0 leaves nothing unread, so its loop goes on.
    m_iDecodedAvailable = iCount;
    m_iReadPosition = 0;
}

void CSecureInternetConnection::ReportInfo(const wchar_t* wszText)
{
    LogXMLTextMessageIfEnabled(m_pLogger, LOG_LEVEL_STATUS, wszText);
}

void CSecureInternetConnection::ReportError(const wchar_t* wszText)
{
    // Set both under m_lock (from the session) and without it (from FetchPacket), hence the
    // atomic. The link itself stays open.
    m_bFailed = true;
    LogXMLTextMessageIfEnabled(m_pLogger, LOG_LEVEL_ERROR, wszText);
}
