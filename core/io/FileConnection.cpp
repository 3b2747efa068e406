/*
 * Presents a borrowed file through the connection interface, with each transfer done inside the
 * call itself. Reads and writes share the file's one offset. A separate counter follows it: taken
 * from the file on attaching and on a queue-state query, and advanced by the bytes moved in
 * between.
 */
#include "core/io/FileConnection.h"

#include <climits>

#include "core/io/DataTransportHandler.h"
#include "core/io/FileAccess.h"

void CFileConnection::SetFile(CFileAccess* pFile)
{
    m_pFile = pFile;
    m_ullPosition = 0;
    if (pFile != nullptr) {
        const int64_t llOffset = pFile->Tell();
        m_ullPosition = llOffset > 0 ? static_cast<uint64_t>(llOffset) : 0;
    }
}

void CFileConnection::Disconnect()
{
    // The file stays open, since it belongs to the caller, and the counter keeps its last value.
    m_pFile = nullptr;
}

bool CFileConnection::IsFileOpen() const
{
    return m_pFile != nullptr && m_pFile->IsOpen();
}

int CFileConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    if (m_pFile == nullptr)
        return -1;
    // Nothing to write from: refused like a missing file, without a completion.
    if (iLength < 0 || (pData == nullptr && iLength > 0))
        return -1;
    IFileWriter& writer = *m_pFile;
    const int iWritten = writer.Write(pData, iLength);
    if (iWritten > 0)
        m_ullPosition += static_cast<uint64_t>(iWritten);
    // The handler runs before Send returns. It is given iLength, not iWritten, so a short write
    // shows only in the result code.
    if (pHandler != nullptr)
        pHandler->OnTransported(pData, iLength,
                                iWritten != iLength ? TRANSPORT_RESULT_SHORT_WRITE : TRANSPORT_RESULT_SENT);
    return iWritten;
}

int CFileConnection::Receive(void* pBuffer, int iMaxLength)
{
    if (m_pFile == nullptr)
        return -1;
    if (pBuffer == nullptr || iMaxLength <= 0)
        return 0;
    IFileReader& reader = *m_pFile;
    const int iRead = reader.Read(pBuffer, iMaxLength);
    if (iRead > 0)
        m_ullPosition += static_cast<uint64_t>(iRead);
    return iRead;
}

int CFileConnection::GetConnectionState()
{
    return IsFileOpen() ? CONNECTION_STATE_CONNECTED : CONNECTION_STATE_DISCONNECTED;
}

int CFileConnection::GetReadQueueState()
{
    if (!IsFileOpen())
        return READ_QUEUE_STATE_CLOSED;
    const int64_t llOffset = m_pFile->Tell();
    m_ullPosition = llOffset > 0 ? static_cast<uint64_t>(llOffset) : 0;
    // Offset 100 in a file of 100 bytes is empty; if the file grows to 150, the next query reports
    // waiting data.
    return llOffset >= m_pFile->GetSize() ? READ_QUEUE_STATE_EMPTY : READ_QUEUE_STATE_WAITING;
}

int CFileConnection::GetAvailableReadQueueSize()
{
    if (!IsFileOpen())
        return 0;
    const int64_t llLeft = m_pFile->GetSize() - m_pFile->Tell();
    if (llLeft <= 0)
        return 0;
    return llLeft > INT_MAX ? INT_MAX : static_cast<int>(llLeft);
}

int CFileConnection::GetAvailableWriteQueueLength()
{
    return IsFileOpen() ? -1 : 0;
}

int CFileConnection::GetMaxWriteQueueLength()
{
    return IsFileOpen() ? -1 : 0;
}
