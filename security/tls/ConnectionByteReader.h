#pragma once
// A small read buffer over the wrapped connection of a secure session, so
// that a record header and body are taken in few Receive calls. Bytes the
// owner already consumed can be put in front of the connection's stream.
// Not counted: the session holds the connection's reference.
#include <cstddef>
#include <cstdint>
#include <vector>

class IConnection;

class CConnectionByteReader {
public:
    explicit CConnectionByteReader(int iBufferSize = 16384 + 5);

    void SetConnection(IConnection* pConnection) { m_pConnection = pConnection; }
    // Bytes to deliver before the connection's own.
    void Prepend(const void* pData, int iLength);
    // Buffered bytes plus what the connection can deliver at once.
    int GetAvailableReceiveQueueSize();
    // Up to iCount bytes from the buffer, refilled once from the connection
    // when empty; the count taken, 0 when none.
    int Read(void* pDestination, int iCount);
    // 4 when bytes are buffered, 2 without a connection, else the
    // connection's read-queue state.
    int GetReceiveQueueStatus();
    // Forgets buffered bytes.
    void Reset();

private:
    IConnection* m_pConnection = nullptr;
    std::vector<uint8_t> m_buffer;
    size_t m_start = 0;
    size_t m_end = 0;
};
