#pragma once
// The search cursor's view of a locations file: the line reader's small
// buffer is refilled from larger positioned reads, and the size is told once
// per search, so a refill or a move of the position costs no system call of
// its own. Create it as AutoDeleteSimpleObjectImpl<CLocationSearchFile>.
#include <cstdint>
#include <vector>

#include "core/io/Connection.h"

class CFileAccess;

class CLocationSearchFile : public IConnection {
public:
    // Bytes per positioned read.
    static constexpr int kBlockSize = 4096;

    CLocationSearchFile() = default;
    ~CLocationSearchFile() override = default;
    CLocationSearchFile(const CLocationSearchFile&) = delete;
    CLocationSearchFile& operator=(const CLocationSearchFile&) = delete;

    // Not owned: the caller keeps it open and closes it.
    void SetFile(CFileAccess* pFile);
    // The file size this search works with; bytes beyond it are not read.
    // A changed size drops the kept block.
    void SetSize(int64_t llSize);
    void SetPosition(int64_t llPosition) { m_llPosition = llPosition < 0 ? 0 : llPosition; }
    int64_t GetPosition() const { return m_llPosition; }
    // Positioned reads made so far.
    uint64_t GetReadCount() const { return m_ullReads; }

    void Disconnect() override { m_pFile = nullptr; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return -1; }
    int Receive(void* pBuffer, int iMaxLength) override;
    int GetConnectionState() override;
    int Reconnect() override { return RECONNECT_IMPOSSIBLE; }
    int GetReadQueueState() override;
    int GetAvailableReadQueueSize() override;
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

private:
    bool IsFileOpen() const;
    // Reads the block that holds the position; false at the end or on error.
    bool Load();

    CFileAccess* m_pFile = nullptr;
    int64_t m_llSize = 0;
    int64_t m_llPosition = 0;
    std::vector<uint8_t> m_block;
    int64_t m_llBlockStart = 0;
    int m_iBlockLength = 0;
    uint64_t m_ullReads = 0;
};
