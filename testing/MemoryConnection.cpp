/*
 * Plays the far end of a connection from memory: AddInput queues chunks that Receive hands out,
 * and Send appends to m_output, which TakeOutput empties. A send with a handler also waits in
 * m_pending until CompleteNextSend reports its result. The connection state is a plain value moved
 * by SetState, Connect and Disconnect, and it decides whether Send accepts data. One mutex guards
 * the queues and settings, while the call counters are atomic and read without it.
 */
#include "testing/MemoryConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

CMemoryConnection::CMemoryConnection() = default;

CMemoryConnection::~CMemoryConnection() = default;

// Only the state changes: queued input can still be received, and waiting sends stay in m_pending
// until the test completes them.
void CMemoryConnection::Disconnect()
{
    ++m_iDisconnects;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iState = CONNECTION_STATE_DISCONNECTED;
}

// Counts only sends that wait for completion, so a send without a handler never shows up here.
// With 100 and 50 bytes waiting the result is 150, and 50 once the older one is completed.
int CMemoryConnection::GetCurrentWriteQueueLength()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int iBytes = 0;
    for (const SPending& p : m_pending)
        iBytes += p.iLength;
    return iBytes;
}

// A block is taken whole or refused with 0, never in part. With a write room of 100, a block of
// 100 is taken and one of 101 is refused; the room is a limit per call and does not shrink as
// blocks are taken.
int CMemoryConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_iState != CONNECTION_STATE_CONNECTED || iLength < 0)
        return 0;
    if (m_iWriteRoom >= 0 && iLength > m_iWriteRoom)
        return 0;
    m_output.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    // The output has its own copy of the bytes; the entry keeps the caller's pointer just to hand
    // it back to OnTransported.
    if (pHandler != nullptr)
        m_pending.push_back({pData, iLength, pHandler});
    return iLength;
}

int CMemoryConnection::Receive(void* pBuffer, int iMaxLength)
{
    if (iMaxLength <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    int iCopied = 0;
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    while (iCopied < iMaxLength && !m_input.empty()) {
        std::vector<uint8_t>& chunk = m_input.front();
        // A short buffer leaves the rest of the chunk for the next call: a chunk of 10 bytes read
        // with a maximum of 4 comes out as 4, 4 and 2. AddInput stores no empty chunk, so n is
        // above zero here.
        const size_t n = std::min(chunk.size() - m_inputOffset, static_cast<size_t>(iMaxLength - iCopied));
        std::memcpy(pOut + iCopied, chunk.data() + m_inputOffset, n);
        iCopied += static_cast<int>(n);
        m_inputOffset += n;
        if (m_inputOffset == chunk.size()) {
            m_input.pop_front();
            m_inputOffset = 0;
            // One chunk per call, as one socket read returns what one
            // segment brought.
            break;
        }
    }
    return iCopied;
}

int CMemoryConnection::GetConnectionState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iState;
}

int CMemoryConnection::Reconnect()
{
    ++m_iReconnects;
    return RECONNECT_IMPOSSIBLE;
}

int CMemoryConnection::GetReadQueueState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Input is checked before the end marks, so chunks queued before EndInput or Disconnect are
    // still reported as waiting and the closed state appears only once they are read.
    if (!m_input.empty())
        return READ_QUEUE_STATE_WAITING;
    if (m_bInputEnded || m_iState == CONNECTION_STATE_DISCONNECTED)
        return READ_QUEUE_STATE_CLOSED;
    return m_iState == CONNECTION_STATE_CONNECTED ? READ_QUEUE_STATE_EMPTY : READ_QUEUE_STATE_NONE;
}

int CMemoryConnection::GetAvailableReadQueueSize()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_input.empty())
        return 0;
    // Just the rest of the first chunk, which is the most a single Receive can return, even when
    // more chunks are queued.
    return static_cast<int>(m_input.front().size() - m_inputOffset);
}

int CMemoryConnection::GetAvailableWriteQueueLength()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_iState != CONNECTION_STATE_CONNECTED)
        return 0;
    // May be -1, which stands for no limit, so a caller must not take a negative value for a full
    // queue.
    return m_iWriteRoom;
}

const char* CMemoryConnection::GetAddress()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_localAddress.c_str();
}

int CMemoryConnection::GetPort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iLocalPort;
}

void CMemoryConnection::SetAddress(const char* szAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localAddress = szAddress != nullptr ? szAddress : "";
}

void CMemoryConnection::SetInterfaceName(const wchar_t*)
{
}

// The host and port are recorded even when the scripted answer is false; in that case the state
// stays as it was.
bool CMemoryConnection::Connect(const char* szHost, bool, int iPort, IConnectionProtocolManagement*)
{
    ++m_iConnects;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastConnectHost = szHost != nullptr ? szHost : "";
    m_iLastConnectPort = iPort;
    if (m_bConnectResult)
        m_iState = m_iStateAfterConnect;
    return m_bConnectResult;
}

bool CMemoryConnection::IsIdleFor(int64_t iMicroseconds)
{
    // A span of zero or less has always passed, whatever SetIdle said.
    if (iMicroseconds <= 0)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bIdle;
}

void CMemoryConnection::AddInput(const void* pData, int iLength)
{
    if (iLength <= 0)
        return;
    const auto* p = static_cast<const uint8_t*>(pData);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_input.emplace_back(p, p + iLength);
}

void CMemoryConnection::EndInput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bInputEnded = true;
}

void CMemoryConnection::SetState(int iState)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iState = iState;
}

void CMemoryConnection::SetWriteRoom(int iBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iWriteRoom = iBytes;
}

void CMemoryConnection::SetIdle(bool bIdle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bIdle = bIdle;
}

void CMemoryConnection::SetLocal(const char* szAddress, int iPort)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localAddress = szAddress != nullptr ? szAddress : "";
    m_iLocalPort = iPort;
}

void CMemoryConnection::SetConnectAnswer(bool bResult, int iStateAfter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bConnectResult = bResult;
    m_iStateAfterConnect = iStateAfter;
}

bool CMemoryConnection::CompleteNextSend(int iResult)
{
    return CompleteNextSend(iResult, nullptr);
}

bool CMemoryConnection::CompleteNextSend(int iResult, const std::function<void(IDataTransportHandler*)>& inspect)
{
    SPending pending;
    {
        // The entry leaves the queue under the lock, but the callbacks run after its release: the
        // mutex is not recursive, so a handler that calls Send or a getter from OnTransported
        // would otherwise block on itself.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending.empty())
            return false;
        pending = m_pending.front();
        m_pending.pop_front();
    }
    if (inspect)
        inspect(pending.pHandler);
    // Outside the lock, as a transport reports completions.
    pending.pHandler->OnTransported(pending.pData, iResult == TRANSPORT_RESULT_SENT ? pending.iLength : 0, iResult);
    return true;
}

int CMemoryConnection::CompleteAllSends(int iResult)
{
    int n = 0;
    // A send that a handler queues during its own completion is completed in the same loop and
    // counted too.
    while (CompleteNextSend(iResult))
        ++n;
    return n;
}

int CMemoryConnection::GetPendingCompletions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_pending.size());
}

std::string CMemoryConnection::TakeOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_output, std::string());
}

std::string CMemoryConnection::GetLastConnectHost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastConnectHost;
}

int CMemoryConnection::GetLastConnectPort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iLastConnectPort;
}
