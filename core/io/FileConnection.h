#pragma once
// A disk file seen as a connection, so the buffered reader and the protocol
// code over it run unchanged on stored data. Create it as
// AutoDeleteSimpleObjectImpl<CFileConnection>.
#include <cstdint>

#include "core/io/Connection.h"

class CFileAccess;

class CFileConnection : public IConnection {
public:
    CFileConnection() = default;
    ~CFileConnection() override = default;
    CFileConnection(const CFileConnection&) = delete;
    CFileConnection& operator=(const CFileConnection&) = delete;

    // Not owned: the caller keeps it open and closes it. Null forgets it.
    void SetFile(CFileAccess* pFile);
    // The file offset of the next byte, kept in step with reads and writes.
    uint64_t GetFilePosition() const { return m_ullPosition; }

    void Disconnect() override;
    int GetCurrentWriteQueueLength() override { return 0; }
    // -1 without a file; else the bytes written.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    // -1 without a file; else the bytes read.
    int Receive(void* pBuffer, int iMaxLength) override;
    int GetConnectionState() override;
    int Reconnect() override { return RECONNECT_IMPOSSIBLE; }
    int GetReadQueueState() override;
    // The bytes between the current offset and the end, at most INT32_MAX.
    int GetAvailableReadQueueSize() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override { return 0; }

private:
    bool IsFileOpen() const;

    CFileAccess* m_pFile = nullptr;
    uint64_t m_ullPosition = 0;
};
