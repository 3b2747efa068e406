/*
 * Buffers the input of a connection it does not own: Read hands out the bytes between m_start and
 * m_end and asks the connection for more once they are used up, while Prepend puts bytes in front
 * of them.
 */
#include "security/tls/ConnectionByteReader.h"

#include <cstring>

#include "core/io/Connection.h"

CConnectionByteReader::CConnectionByteReader(int iBufferSize)
    : m_buffer(static_cast<size_t>(iBufferSize > 0 ? iBufferSize : 1))
{
}

void CConnectionByteReader::Prepend(const void* pData, int iLength)
{
    if (pData == nullptr || iLength <= 0)
        return;
    const size_t n = static_cast<size_t>(iLength);
    const size_t held = m_end - m_start;
    // Joined in a separate vector because the held bytes may lie where the new ones must go. With
    // 3 new and 2 held bytes, m_end becomes 5.
    std::vector<uint8_t> joined(n + held);
    std::memcpy(joined.data(), pData, n);
    if (held > 0)
        std::memcpy(joined.data() + n, m_buffer.data() + m_start, held);
    if (joined.size() > m_buffer.size())
        m_buffer.resize(joined.size());
    std::memcpy(m_buffer.data(), joined.data(), joined.size());
    m_start = 0;
    m_end = joined.size();
}

int CConnectionByteReader::GetAvailableReceiveQueueSize()
{
    int iCount = static_cast<int>(m_end - m_start);
    if (m_pConnection != nullptr) {
        const int iMore = m_pConnection->GetAvailableReadQueueSize();
        if (iMore > 0)
            iCount += iMore;
    }
    return iCount;
}

int CConnectionByteReader::Read(void* pDestination, int iCount)
{
    if (pDestination == nullptr || iCount <= 0)
        return 0;
    // Held bytes are not topped up: with 3 held and 10 asked for, the caller gets 3 and must call
    // again.
    if (m_start == m_end) {
        m_start = m_end = 0;
        if (m_pConnection == nullptr)
            return 0;
        const int iGot = m_pConnection->Receive(m_buffer.data(), static_cast<int>(m_buffer.size()));
        if (iGot <= 0)
            return 0;
        m_end = static_cast<size_t>(iGot) <= m_buffer.size() ? static_cast<size_t>(iGot) : m_buffer.size();
    }
    size_t n = m_end - m_start;
    if (n > static_cast<size_t>(iCount))
        n = static_cast<size_t>(iCount);
    std::memcpy(pDestination, m_buffer.data() + m_start, n);
    m_start += n;
    return static_cast<int>(n);
}

int CConnectionByteReader::GetReceiveQueueStatus()
{
    if (m_start != m_end)
        return READ_QUEUE_STATE_WAITING;
    if (m_pConnection == nullptr)
        return READ_QUEUE_STATE_CLOSED;
    return m_pConnection->GetReadQueueState();
}

void CConnectionByteReader::Reset()
{
    m_start = m_end = 0;
}
