#pragma once
// A thread-safe ring buffer of bytes for one writer and one reader, each on
// its own thread. Writers never block: a full or frozen buffer takes fewer
// bytes. Readers block on the data event until enough bytes or the end of
// the stream arrive, or take bytes in place through the block operations.
// The lock guards positions and flags only; bytes are copied outside it.
//
// A reset during a copy makes the copy start over, so no read mixes bytes
// from before a reset with bytes after it, and a block handed out before a
// reset cannot be committed or released after it. Storage that a resize
// replaces stays allocated while a copy or a handed-out block may still use
// it, and is freed when the last of them is done.
#include <cstdint>
#include <vector>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/io/DataTransportHandler.h"
#include "core/io/StreamReader.h"
#include "core/io/StreamWriter.h"

class CMutualExclusionLock;

class CSafeStreamBuffer : public IStreamReader, public IStreamWriter, public IDataTransportHandler {
public:
    enum EStorageMode : int {
        STORAGE_NONE = 0,
        STORAGE_EXTERNAL = 1,  // the owner's memory, never freed here
        STORAGE_OWNED = 2,
    };

    CSafeStreamBuffer();
    ~CSafeStreamBuffer() override;
    CSafeStreamBuffer(const CSafeStreamBuffer&) = delete;
    CSafeStreamBuffer& operator=(const CSafeStreamBuffer&) = delete;

    // Storage. Both keep the buffered bytes and fail when the new size is
    // below the data end.
    bool SetBufferSize(int iSize);
    bool AttachBuffer(void* pMemory, int iSize);
    // Drops the storage and with it every buffered byte.
    void FreeStorage();

    // IStreamReader, IStreamWriter
    int Read(void* pBuffer, int iMinimum, int iMaximum) override;
    bool IsReadable() override;
    int Write(const void* pData, int iLength) override;
    void EndOfStream() override;

    // A new, empty stream in the same storage.
    void Reset();
    // Drops every byte and ends the stream at once (blocked readers return).
    void EmptyAndEnd();
    void Freeze();
    void Unfreeze();

    int GetUsedSize();
    int GetFreeSize();
    int GetFreeBlockSize();

    // Blocks in place. A write block is where the next bytes go; nothing
    // moves until it is committed.
    void* AllocateBlock(int iSize);
    // Grows the storage by iSize when the free room does not suffice, up to
    // iLimit bytes (no limit when iLimit <= 0).
    void* AllocateBlockResizeIfNeeded(int iSize, int iLimit);
    bool CommitWriteBlock(const void* pBlock, int iCommittedSize, int iAllocatedSize);
    bool CommitWriteBlockAll(const void* pBlock, int iSize);
    // The contiguous free block at the write position, for a transport that
    // fills it and reports through OnTransported.
    void* GetFreeBlockForTransport(int* piSize);
    // Waits for bytes; null with size 0 when disabled, or when the stream has
    // ended and nothing can be handed out.
    void* GetBlockToRead(int* piSize);
    void* PeekBlockToRead(int* piSize);
    bool ReleaseReadBlock(const void* pBlock, int iSize);

    // IDataTransportHandler: a block from GetFreeBlockForTransport was
    // filled, or a readable block was sent.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;

    // Hands every block to the writer until the stream ends, then ends the
    // writer's stream.
    void WriteTo(IStreamWriter* pWriter);
    // The same on a "Copy Stream" thread of its own.
    bool StartCopyTo(IStreamWriter* pWriter);

    // "<name>: <state> Size=.. Used=.. HasData=.. WrtPtr=.. RdPtr=..\r\n";
    // the text's length, or -1 when it did not fit (see FormatText).
    int WriteStatus(char* buffer, int iSize, const char* szName);

    int GetCapacity();
    int GetStorageMode();
    int64_t GetBytesWritten();
    int64_t GetBytesRead();

private:
    bool IsFull() const { return m_iWritePos == m_iReadPos && m_bDataIsAvailable; }
    int UsedSizeLocked() const;
    // When the reader has reached the data end of a wrapped buffer, it
    // continues at the start.
    void ContinueReadAtStart();
    void ConsumeLocked(int iSize);
    void CommitLocked(int iSize);
    void* FindWriteBlock(int iSize);
    void* PeekBlockLocked(int* piSize);
    bool ReplaceStorage(uint8_t* pNew, int iCapacity, int iMode);
    void MakeEmptyLocked();
    void ResetDataEventLocked();
    void RetireStorage();
    void FreeRetiredIfIdle();
    void EndCopy();
    void EndReadCopy();
    void WaitForStaleReadCopy(CMutualExclusionLock& lock);
    void MarkReadCopyStale();

    CMutualExclusion m_lock;
    CEventObject m_dataEvent;
    int m_iStorageMode = STORAGE_NONE;
    uint8_t* m_pStorage = nullptr;
    int m_iCapacity = 0;
    int m_iDataEnd = 0;
    int m_iPrevDataEnd = 0;
    int m_iReadPos = 0;
    int m_iWritePos = 0;
    int64_t m_llBytesWritten = 0;
    int64_t m_llBytesRead = 0;
    bool m_bDataIsAvailable = false;
    bool m_bEndOfStream = false;
    bool m_bEnabled = true;
    bool m_bFrozen = false;
    // Set by every reset (the reader's also by a growth that moves the
    // bytes), cleared when a block is handed out: a block from before cannot
    // be committed or released after.
    bool m_bReaderRestart = true;
    bool m_bWriterRestart = true;

    // Copies tell a reset (start over) from a change of storage (redo the
    // current pass only) by these counters.
    uint32_t m_dwResets = 0;
    uint32_t m_dwStorageGeneration = 0;
    // Copies running outside the lock, and blocks handed out and not yet
    // given back: while any exist, replaced owned storage is kept here.
    int m_iCopiesRunning = 0;
    int m_iReadCopiesRunning = 0;
    // A read copy was running when the stream was reset: the bytes it takes
    // are free space now, which no writer may fill until it ends.
    bool m_bStaleReadCopy = false;
    bool m_bReadBlockOut = false;
    bool m_bWriteBlockOut = false;
    uint32_t m_dwReadBlockGeneration = 0;
    uint32_t m_dwWriteBlockGeneration = 0;
    std::vector<uint8_t*> m_retiredStorage;
};
