/*
 * Passes a byte stream from a writer to a reader through a ring in one block of memory. Bytes
 * enter by Write, by an allocated and committed block or by a reported transport, and all of these
 * end in CommitLocked; they leave by Read or by released blocks, mostly through ConsumeLocked. One
 * lock guards the positions, but long copies and blocks handed out are used outside it. The reset
 * counter, the restart flags and the storage generation therefore tell a returning caller that its
 * place is no longer valid, and replaced storage is retired until nobody can still be using it.
 */
#include "core/io/SafeStreamBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/io/CopyStreamThread.h"
#include "core/text/FormatText.h"

// Positions: the buffered bytes are [read, write) when read < write, and
// [read, data end) followed by [0, write) when the writer has wrapped
// (write <= read, data-available flag set). In the unwrapped state the data
// end equals the write position.

namespace {

void AddNamedValue(STraceFrame* pFrame, STraceVariable* pVariable, const char* szName, const void* pValue,
                   int32_t iType)
{
    InitTraceVariable(pVariable, szName, pValue, iType);
    AddTraceVariable(pFrame, pVariable);
}

} // namespace

CSafeStreamBuffer::CSafeStreamBuffer() = default;

CSafeStreamBuffer::~CSafeStreamBuffer()
{
    // Attached memory stays with whoever supplied it. Retired blocks were all owned and are freed
    // without a look at the counters, so no other thread may still be inside the buffer.
    if (m_iStorageMode == STORAGE_OWNED)
        std::free(m_pStorage);
    for (uint8_t* pOld : m_retiredStorage)
        std::free(pOld);
    m_dataEvent.Close();
}

// ---- storage ---------------------------------------------------------------

bool CSafeStreamBuffer::SetBufferSize(int iSize)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // An equal size leaves the storage as it is, attached memory included.
    if (iSize == m_iCapacity)
        return true;
    // ReplaceStorage keeps every byte at its offset, so the new size must reach the data end. With
    // bytes at 600 to 699 a size of 500 is refused, although only 100 bytes are buffered.
    if (iSize <= 0 || iSize < m_iDataEnd)
        return false;
    auto* pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(iSize)));
    if (pNew == nullptr)
        return false;
    return ReplaceStorage(pNew, iSize, STORAGE_OWNED);
}

bool CSafeStreamBuffer::AttachBuffer(void* pMemory, int iSize)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (pMemory == nullptr || iSize <= 0 || iSize < m_iDataEnd)
        return false;
    // The buffer's own storage (or part of it) cannot become its new storage:
    // the copy would overlap and the old storage would be freed under it.
    const auto uNew = reinterpret_cast<uintptr_t>(pMemory);
    // Two ranges overlap when each begins before the other ends. The addresses are compared as
    // integers because ordering pointers into unrelated blocks is not defined.
    const auto uOld = reinterpret_cast<uintptr_t>(m_pStorage);
    if (m_pStorage != nullptr && uNew < uOld + static_cast<uintptr_t>(m_iCapacity) &&
        uOld < uNew + static_cast<uintptr_t>(iSize))
        return false;
    return ReplaceStorage(static_cast<uint8_t*>(pMemory), iSize, STORAGE_EXTERNAL);
}

// The reset counter stays as it is, so a Write caught in its copy sees only the new generation,
// finds no storage and returns the count it had committed.
void CSafeStreamBuffer::FreeStorage()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    RetireStorage();
    m_pStorage = nullptr;
    m_iCapacity = 0;
    m_iStorageMode = STORAGE_NONE;
    ++m_dwStorageGeneration;
    // The bytes went with the storage.
    MakeEmptyLocked();
}

// Copies the buffered bytes to the same offsets of the new storage (only
// those: the writer may be filling the free part right now), then takes it.
bool CSafeStreamBuffer::ReplaceStorage(uint8_t* pNew, int iCapacity, int iMode)
{
    if (m_bDataIsAvailable && m_pStorage != nullptr) {
        if (m_iReadPos < m_iWritePos) {
            std::memcpy(pNew + m_iReadPos, m_pStorage + m_iReadPos, static_cast<size_t>(m_iWritePos - m_iReadPos));
        } else {
            // With read 600, data end 1000 and write 200, the bytes 600 to 999 and 0 to 199 are
            // copied and the gap between them is left out.
            std::memcpy(pNew + m_iReadPos, m_pStorage + m_iReadPos, static_cast<size_t>(m_iDataEnd - m_iReadPos));
            std::memcpy(pNew, m_pStorage, static_cast<size_t>(m_iWritePos));
        }
    }
    // Must come before the fields below change, since it looks at the old pointer and mode.
    RetireStorage();
    m_pStorage = pNew;
    m_iCapacity = iCapacity;
    m_iStorageMode = iMode;
    ++m_dwStorageGeneration;
    if (!m_bDataIsAvailable) {
        MakeEmptyLocked();
        return true;
    }
    // The new end may be where the writer stands: then the reader first
    // leaves an empty pass at the end, and the writer continues at the start.
    ContinueReadAtStart();
    // Shrinking from 1000 to 700 with read 600 and write 700 puts the writer exactly at the new
    // end. It goes on at 0, and the reader still finds 600 to 699 in front of the data end.
    if (m_iWritePos == m_iCapacity)
        m_iWritePos = 0;
    return true;
}

// Frees owned storage at once only when no copy runs and no block is out, since either may still
// use a pointer into it. Otherwise the block waits in the list for FreeRetiredIfIdle.
void CSafeStreamBuffer::RetireStorage()
{
    if (m_iStorageMode != STORAGE_OWNED || m_pStorage == nullptr)
        return;
    if (m_iCopiesRunning == 0 && !m_bReadBlockOut && !m_bWriteBlockOut)
        std::free(m_pStorage);
    else
        m_retiredStorage.push_back(m_pStorage);
}

// The counters do not say which storage a copy or block belongs to, so the whole list waits until
// all of them are done.
void CSafeStreamBuffer::FreeRetiredIfIdle()
{
    if (m_retiredStorage.empty() || m_iCopiesRunning != 0 || m_bReadBlockOut || m_bWriteBlockOut)
        return;
    for (uint8_t* pOld : m_retiredStorage)
        std::free(pOld);
    m_retiredStorage.clear();
}

// Called with the lock held again, once for each increment of m_iCopiesRunning.
void CSafeStreamBuffer::EndCopy()
{
    --m_iCopiesRunning;
    FreeRetiredIfIdle();
}

void CSafeStreamBuffer::EndReadCopy()
{
    // Only the last running copy may clear the mark, because writers waiting in
    // WaitForStaleReadCopy take it as leave to overwrite the old bytes.
    if (--m_iReadCopiesRunning == 0)
        m_bStaleReadCopy = false;
    EndCopy();
}

// After a reset the bytes a running read copy is taking count as free: the
// writer must not write over them while they are copied. The wait is for
// one memcpy, never for the reader to read on.
void CSafeStreamBuffer::WaitForStaleReadCopy(CMutualExclusionLock& lock)
{
    // The lock has to be let go, or the reader could never get to EndReadCopy. Anything the caller
    // checked before this wait may have changed, so checks belong after it.
    while (m_bStaleReadCopy) {
        lock.Unlock();
        std::this_thread::yield();
        lock.Relock(kInfiniteWait);
    }
}

void CSafeStreamBuffer::MarkReadCopyStale()
{
    // Without a running copy nothing would clear the mark, and every writer would wait for good.
    if (m_iReadCopiesRunning > 0)
        m_bStaleReadCopy = true;
}

// The flags for blocks handed out stay set: their holders still have the pointers, so retired
// storage must not be freed yet.
void CSafeStreamBuffer::MakeEmptyLocked()
{
    m_iReadPos = 0;
    m_iWritePos = 0;
    m_iDataEnd = 0;
    m_iPrevDataEnd = 0;
    m_bDataIsAvailable = false;
    ResetDataEventLocked();
}

// The end of the stream stays signalled: a reader already waiting must not
// miss it because the bytes or the storage changed right after.
void CSafeStreamBuffer::ResetDataEventLocked()
{
    if (!m_bEndOfStream)
        m_dataEvent.Reset();
}

// ---- positions --------------------------------------------------------------

int CSafeStreamBuffer::UsedSizeLocked() const
{
    if (m_iReadPos < m_iWritePos)
        return m_iWritePos - m_iReadPos;
    // With read 600, data end 1000 and write 200 this gives 400 + 200 = 600.
    if (m_iWritePos < m_iReadPos)
        return m_iDataEnd - m_iReadPos + m_iWritePos;
    // Equal positions mean either empty or full, and only the flag tells which. When full, the
    // part before and the part after the position add up to the data end.
    return m_bDataIsAvailable ? m_iDataEnd : 0;
}

// Moves a reader that has used up the first pass to the start, where the second pass ends at the
// write position. Take capacity 1000, both positions at 700 and a block of 500 committed at the
// start: the reader stands at the data end 700, goes to 0, and the data end becomes 500.
void CSafeStreamBuffer::ContinueReadAtStart()
{
    if (m_bDataIsAvailable && m_iReadPos == m_iDataEnd && m_iWritePos <= m_iReadPos) {
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iReadPos = 0;
    }
}

// iSize bytes of the contiguous readable block were consumed.
void CSafeStreamBuffer::ConsumeLocked(int iSize)
{
    // The size must be at least 1 and within the contiguous block. In a full buffer the positions
    // are equal, so consuming 0 bytes would make it look empty below.
    m_iReadPos += iSize;
    m_llBytesRead += iSize;
    // This comes before the test for empty: when the writer has wrapped but put nothing at the
    // start, read goes from the end to 0, meets write at 0, and the buffer is found empty.
    if (m_iWritePos < m_iReadPos && m_iReadPos == m_iDataEnd) {
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iReadPos = 0;
    }
    if (m_iReadPos == m_iWritePos) {
        m_bDataIsAvailable = false;
        ResetDataEventLocked();
    }
}

// iSize bytes were placed at the write position.
void CSafeStreamBuffer::CommitLocked(int iSize)
{
    m_iWritePos += iSize;
    // In the wrapped state the write position stays at or below the data end, so the end of the
    // first pass is kept.
    if (m_iWritePos > m_iDataEnd)
        m_iDataEnd = m_iWritePos;
    // Done after the data end is raised. At capacity 1000, a commit of 100 at 900 leaves data end
    // 1000 and write 0; if read is 0 as well, the buffer is full.
    if (m_iWritePos == m_iCapacity)
        m_iWritePos = 0;
    m_bDataIsAvailable = true;
    m_llBytesWritten += iSize;
    // A frozen buffer keeps its readers waiting; Unfreeze wakes them.
    if (!m_bFrozen)
        m_dataEvent.Set();
}

// ---- streaming --------------------------------------------------------------

int CSafeStreamBuffer::Write(const void* pData, int iLength)
{
    CTraceScope scope("SSB::Wt");
    if (pData == nullptr || iLength <= 0)
        return 0;
    const auto* pFrom = static_cast<const uint8_t*>(pData);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!m_bEnabled)
        return 0;
    uint32_t dwResets = m_dwResets;
    int iCount = 0;
    for (;;) {
        if (m_dwResets != dwResets) {
            // A reset came in between: the whole write goes to the new stream.
            dwResets = m_dwResets;
            iCount = 0;
        }
        // The wait gives up the lock, so the loop starts over and looks at resets, freezing and
        // room again.
        if (m_bStaleReadCopy) {
            WaitForStaleReadCopy(lock);
            continue;
        }
        // A full or frozen buffer does not make the writer wait; the caller gets a short count and
        // has to offer the rest again.
        if (iCount >= iLength || m_bFrozen || m_pStorage == nullptr || IsFull())
            break;
        // The room ends at the capacity or at the reader. With capacity 1000, read 300 and write
        // 900, a write of 250 places 100 bytes at the end, wraps, and places 150 at the start.
        const int iRoom = (m_iWritePos >= m_iReadPos ? m_iCapacity : m_iReadPos) - m_iWritePos;
        const int iChunk = std::min(iRoom, iLength - iCount);
        if (iChunk <= 0)
            break;
        uint8_t* pTo = m_pStorage + m_iWritePos;
        const uint32_t dwGeneration = m_dwStorageGeneration;
        // The copy runs without the lock so that the reader can go on, and the count keeps the
        // target memory alive meanwhile. The write position moves only afterwards, so two writers
        // at once would fill the same place.
        ++m_iCopiesRunning;
        lock.Unlock();
        std::memcpy(pTo, pFrom + iCount, static_cast<size_t>(iChunk));
        lock.Relock(kInfiniteWait);
        EndCopy();
        // After a change of storage the pass is done again in the new one.
        if (m_dwResets != dwResets || m_dwStorageGeneration != dwGeneration)
            continue;
        CommitLocked(iChunk);
        iCount += iChunk;
    }
    return iCount;
}

int CSafeStreamBuffer::Read(void* pBuffer, int iMinimum, int iMaximum)
{
    CTraceScope scope("SSB::Rd");
    int iReadPtr = 0;
    int iWritePtr = 0;
    STraceVariable readVariable;
    STraceVariable writeVariable;
    AddNamedValue(&scope, &readVariable, "iReadPtr", &iReadPtr, TraceInt32);
    AddNamedValue(&scope, &writeVariable, "iWritePtr", &iWritePtr, TraceInt32);
    if (pBuffer == nullptr || iMaximum <= 0)
        return 0;
    // Otherwise a minimum above the maximum could never be reached. A minimum of 0 makes the call
    // return at once when nothing is buffered.
    iMinimum = std::min(iMinimum, iMaximum);
    auto* pTo = static_cast<uint8_t*>(pBuffer);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!m_bEnabled)
        return 0;
    uint32_t dwResets = m_dwResets;
    int iCount = 0;
    for (;;) {
        if (m_dwResets != dwResets) {
            // Bytes from before a reset never mix with bytes after it.
            dwResets = m_dwResets;
            iCount = 0;
        }
        iReadPtr = m_iReadPos;
        iWritePtr = m_iWritePos;
        if (iCount >= iMaximum)
            break;
        ContinueReadAtStart();
        if (!m_bDataIsAvailable || m_bFrozen) {
            // Buffered bytes are taken before this test is reached, so the end shows only when
            // they are used up, or at once while the buffer is frozen.
            if (m_bEndOfStream || iCount >= iMinimum)
                break;
            // Writers need the lock to commit and signal, so it cannot be held during the wait.
            // After waking, the loop checks everything again, as the state may have changed once
            // more.
            lock.Unlock();
            m_dataEvent.Wait(kInfiniteWait);
            lock.Relock(kInfiniteWait);
            continue;
        }
        // Wrapped data comes in two passes, first up to the data end and then from the start.
        const int iContiguous = (m_iReadPos < m_iWritePos ? m_iWritePos : m_iDataEnd) - m_iReadPos;
        const int iChunk = std::min(iContiguous, iMaximum - iCount);
        if (iChunk <= 0)
            break;
        const uint8_t* pFrom = m_pStorage + m_iReadPos;
        const uint32_t dwGeneration = m_dwStorageGeneration;
        ++m_iCopiesRunning;
        // Two counts with two purposes: the general one keeps the storage from being freed, this
        // one keeps a writer from overwriting the bytes if a reset declares them free during the
        // copy.
        ++m_iReadCopiesRunning;
        lock.Unlock();
        std::memcpy(pTo + iCount, pFrom, static_cast<size_t>(iChunk));
        lock.Relock(kInfiniteWait);
        EndReadCopy();
        // The read position has not moved yet. After a change of storage the same bytes are copied
        // again from the new one; after a reset the count starts again at 0.
        if (m_dwResets != dwResets || m_dwStorageGeneration != dwGeneration)
            continue;
        ConsumeLocked(iChunk);
        iCount += iChunk;
    }
    return iCount;
}

void CSafeStreamBuffer::EndOfStream()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bEndOfStream = true;
    // Wakes a waiting reader although no bytes came; it then sees the flag and returns what it
    // has.
    m_dataEvent.Set();
}

bool CSafeStreamBuffer::IsReadable()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // True for an empty stream that is still open: more bytes may come, and a read would wait for
    // them.
    return m_bEnabled && !(m_bEndOfStream && !m_bDataIsAvailable);
}

// ---- control ----------------------------------------------------------------

void CSafeStreamBuffer::Reset()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bEnabled = true;
    m_bFrozen = false;
    // Has to be cleared before MakeEmptyLocked, which leaves the event signalled while the flag is
    // set; readers of the new stream would then wake for nothing.
    m_bEndOfStream = false;
    MakeEmptyLocked();
    m_llBytesWritten = 0;
    m_llBytesRead = 0;
    // The restart flags make ReleaseReadBlock and CommitWriteBlock refuse blocks handed out before
    // the reset, until the next block is asked for. The counter below does the same for a Read or
    // Write that is in its copy.
    m_bReaderRestart = true;
    m_bWriterRestart = true;
    ++m_dwResets;
    MarkReadCopyStale();
}

void CSafeStreamBuffer::EmptyAndEnd()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bEnabled = true;
    m_bFrozen = false;
    // Set before the buffer is emptied, so the event is not reset in between. Unlike Reset, this
    // keeps the byte totals.
    m_bEndOfStream = true;
    MakeEmptyLocked();
    m_bReaderRestart = true;
    m_bWriterRestart = true;
    ++m_dwResets;
    MarkReadCopyStale();
    m_dataEvent.Set();
}

void CSafeStreamBuffer::Freeze()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bFrozen = true;
    // Readers now wait even with bytes buffered. After the end of the stream the event stays
    // signalled, so they return instead.
    ResetDataEventLocked();
}

void CSafeStreamBuffer::Unfreeze()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bFrozen = false;
    // Signalled only with bytes present; otherwise readers would wake and find nothing to take.
    if (m_bDataIsAvailable)
        m_dataEvent.Set();
}

// ---- sizes ------------------------------------------------------------------

int CSafeStreamBuffer::GetUsedSize()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return UsedSizeLocked();
}

int CSafeStreamBuffer::GetFreeSize()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Counts both free parts. With capacity 1000, read 300 and write 900 this gives 400, while
    // GetFreeBlockSize gives 300, the larger of the two.
    if (m_iReadPos < m_iWritePos)
        return m_iReadPos + m_iCapacity - m_iWritePos;
    if (m_iWritePos < m_iReadPos)
        return m_iReadPos - m_iWritePos;
    return m_bDataIsAvailable ? 0 : m_iCapacity;
}

int CSafeStreamBuffer::GetFreeBlockSize()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iReadPos < m_iWritePos)
        return std::max(m_iCapacity - m_iWritePos, m_iReadPos);
    if (m_iWritePos < m_iReadPos)
        return m_iReadPos - m_iWritePos;
    // An empty buffer offers its whole capacity wherever the positions stand, because
    // FindWriteBlock can move them back to 0.
    return m_bDataIsAvailable ? 0 : m_iCapacity;
}

int CSafeStreamBuffer::GetCapacity()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iCapacity;
}

int CSafeStreamBuffer::GetStorageMode()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_iStorageMode;
}

int64_t CSafeStreamBuffer::GetBytesWritten()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_llBytesWritten;
}

int64_t CSafeStreamBuffer::GetBytesRead()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_llBytesRead;
}

// ---- write blocks -----------------------------------------------------------

// A contiguous free block of iSize bytes (iSize >= 1), or null. Only ever a
// block that truly has that much room.
void* CSafeStreamBuffer::FindWriteBlock(int iSize)
{
    if (m_pStorage == nullptr)
        return nullptr;
    // In the wrapped state the only free part is the gap up to the reader.
    if (m_iWritePos < m_iReadPos)
        return m_iReadPos - m_iWritePos >= iSize ? m_pStorage + m_iWritePos : nullptr;
    if (IsFull())
        return nullptr;
    // The end is tried before the start, and CommitWriteBlock repeats this choice from the same
    // sizes; the two must stay in step.
    if (m_iCapacity - m_iWritePos >= iSize)
        return m_pStorage + m_iWritePos;
    // The commit wraps to the start, in front of the buffered bytes.
    if (m_iReadPos >= iSize)
        return m_pStorage;
    // Empty, but cut in two by the positions: at capacity 1000 with both at 500, a block of 800
    // fits neither behind nor in front. Moving the positions to 0 makes the room one piece.
    if (!m_bDataIsAvailable && m_iCapacity >= iSize) {
        m_iPrevDataEnd = m_iDataEnd;
        m_iReadPos = 0;
        m_iWritePos = 0;
        m_iDataEnd = 0;
        return m_pStorage;
    }
    return nullptr;
}

void* CSafeStreamBuffer::AllocateBlock(int iSize)
{
    CTraceScope scope("SSB::AlcBlk");
    STraceVariable sizeVariable;
    AddNamedValue(&scope, &sizeVariable, "iSize", &iSize, TraceInt32);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Stands before the checks because it may let go of the lock.
    WaitForStaleReadCopy(lock);
    if (!m_bEnabled || m_bFrozen || iSize < 1 || iSize > m_iCapacity)
        return nullptr;
    // From here on commits are accepted again after a reset, which is why a block from before it
    // must not be committed once a new one has been asked for.
    m_bWriterRestart = false;
    void* pBlock = FindWriteBlock(iSize);
    if (pBlock != nullptr) {
        // Keeps this storage from being freed if it is replaced while the caller fills the block.
        // The generation noted next lets the commit detect such a replacement.
        m_bWriteBlockOut = true;
        m_dwWriteBlockGeneration = m_dwStorageGeneration;
    }
    return pBlock;
}

void* CSafeStreamBuffer::AllocateBlockResizeIfNeeded(int iSize, int iLimit)
{
    CTraceScope scope("SSB::ABRIN");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    WaitForStaleReadCopy(lock);
    if (!m_bEnabled || m_bFrozen || iSize < 1 || IsFull())
        return nullptr;
    m_bWriterRestart = false;
    void* pBlock = FindWriteBlock(iSize);
    if (pBlock == nullptr) {
        // Written as a subtraction so that the sum below cannot overflow.
        if (iSize > INT_MAX - m_iCapacity)
            return nullptr;
        // The buffered bytes never exceed the old capacity, so the block is sure to fit behind
        // them. With capacity 1000, read 600 and write 200, a request for 500 makes 1500, moves
        // 600 bytes to the front and leaves 900 behind them.
        const int iNewCapacity = m_iCapacity + iSize;
        // A limit of 0 or below means no limit.
        if (iLimit > 0 && iLimit < iNewCapacity)
            return nullptr;
        auto* pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(iNewCapacity)));
        if (pNew == nullptr)
            return nullptr;
        // The buffered bytes move to the start, in order.
        int iUsed = 0;
        if (m_bDataIsAvailable && m_pStorage != nullptr) {
            if (m_iReadPos < m_iWritePos) {
                iUsed = m_iWritePos - m_iReadPos;
                std::memcpy(pNew, m_pStorage + m_iReadPos, static_cast<size_t>(iUsed));
            } else {
                // The older bytes up to the data end go first and those from the start follow,
                // which restores the order of the stream.
                const int iTail = m_iDataEnd - m_iReadPos;
                std::memcpy(pNew, m_pStorage + m_iReadPos, static_cast<size_t>(iTail));
                std::memcpy(pNew + iTail, m_pStorage, static_cast<size_t>(m_iWritePos));
                iUsed = iTail + m_iWritePos;
            }
        }
        if (m_iReadPos != 0)
            m_bReaderRestart = true;
        RetireStorage();
        m_pStorage = pNew;
        m_iCapacity = iNewCapacity;
        m_iStorageMode = STORAGE_OWNED;
        // Makes a read block from the old storage invalid and sends a Read that is in its copy
        // round again.
        ++m_dwStorageGeneration;
        m_iReadPos = 0;
        m_iWritePos = iUsed;
        m_iDataEnd = iUsed;
        pBlock = m_pStorage + m_iWritePos;
    }
    m_bWriteBlockOut = true;
    m_dwWriteBlockGeneration = m_dwStorageGeneration;
    return pBlock;
}

bool CSafeStreamBuffer::CommitWriteBlock(const void* pBlock, int iCommittedSize, int iAllocatedSize)
{
    CTraceScope scope("SSB::CWB");
    STraceVariable committedVariable;
    STraceVariable allocatedVariable;
    AddNamedValue(&scope, &committedVariable, "iCommittedSize", &iCommittedSize, TraceInt32);
    AddNamedValue(&scope, &allocatedVariable, "iAllocatedSize", &iAllocatedSize, TraceInt32);
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (iCommittedSize == 0) {
        // The block is given up.
        m_bWriteBlockOut = false;
        FreeRetiredIfIdle();
        return true;
    }
    // After this or a later refusal the block still counts as handed out; a commit of 0 bytes
    // gives it up.
    if (iCommittedSize < 0 || iAllocatedSize < iCommittedSize)
        return false;
    if (!m_bEnabled || m_bFrozen || m_bWriterRestart || iAllocatedSize > m_iCapacity || m_pStorage == nullptr ||
        m_dwWriteBlockGeneration != m_dwStorageGeneration)
        return false;
    const auto* p = static_cast<const uint8_t*>(pBlock);
    // The reader may have moved since the block was handed out, even back to the start, so the
    // block is checked against the present positions. Reading on only adds room, so a good block
    // still passes.
    if (!IsFull() && m_iWritePos >= m_iReadPos) {
        if (p == m_pStorage + m_iWritePos && m_iCapacity - m_iWritePos >= iAllocatedSize) {
            CommitLocked(iCommittedSize);
        } else if (p == m_pStorage && m_iCapacity - m_iWritePos < iAllocatedSize && m_iReadPos >= iAllocatedSize) {
            // The block at the start: the writer wraps.
            m_iPrevDataEnd = m_iDataEnd;
            // The data end must be noted before the write position goes to 0. With capacity 1000,
            // read 300 and write 900, a block of 200 lies at the start: the first pass ends at
            // 900, the last 100 bytes stay unused, and write becomes 200.
            m_iDataEnd = m_iWritePos;
            m_iWritePos = 0;
            CommitLocked(iCommittedSize);
        } else {
            return false;
        }
    } else if (m_iWritePos < m_iReadPos && p == m_pStorage + m_iWritePos && m_iReadPos - m_iWritePos >= iAllocatedSize) {
        CommitLocked(iCommittedSize);
    } else {
        return false;
    }
    m_bWriteBlockOut = false;
    FreeRetiredIfIdle();
    return true;
}

bool CSafeStreamBuffer::CommitWriteBlockAll(const void* pBlock, int iSize)
{
    return CommitWriteBlock(pBlock, iSize, iSize);
}

void* CSafeStreamBuffer::GetFreeBlockForTransport(int* piSize)
{
    CTraceScope scope("SSB::ABGS");
    if (piSize == nullptr)
        return nullptr;
    *piSize = 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    WaitForStaleReadCopy(lock);
    // No waiting and no wrapping here: the caller gets whatever lies in one piece at the write
    // position, which may be a single byte. OnTransported takes the block back by its address.
    if (!m_bEnabled || m_bFrozen || m_pStorage == nullptr || IsFull())
        return nullptr;
    *piSize = (m_iWritePos < m_iReadPos ? m_iReadPos : m_iCapacity) - m_iWritePos;
    m_bWriteBlockOut = true;
    return m_pStorage + m_iWritePos;
}

// ---- read blocks ------------------------------------------------------------

void* CSafeStreamBuffer::PeekBlockLocked(int* piSize)
{
    m_bReaderRestart = false;
    if (!m_bEnabled || !m_bDataIsAvailable || m_bFrozen || m_pStorage == nullptr)
        return nullptr;
    // Keeps a reader at the end of a used-up pass from getting a block of size 0.
    ContinueReadAtStart();
    *piSize = (m_iReadPos < m_iWritePos ? m_iWritePos : m_iDataEnd) - m_iReadPos;
    m_bReadBlockOut = true;
    // Nothing is consumed yet; without a release, the next call starts at the same byte.
    m_dwReadBlockGeneration = m_dwStorageGeneration;
    return m_pStorage + m_iReadPos;
}

void* CSafeStreamBuffer::GetBlockToRead(int* piSize)
{
    CTraceScope scope("SSB::GBTR");
    STraceVariable dataVariable;
    AddNamedValue(&scope, &dataVariable, "m_bDataIsAvailable", &m_bDataIsAvailable, TraceBool);
    if (piSize == nullptr)
        return nullptr;
    *piSize = 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (;;) {
        if (!m_bEnabled)
            return nullptr;
        if (void* pBlock = PeekBlockLocked(piSize))
            return pBlock;
        // Tested after the peek, so bytes still buffered at the end of the stream are handed out
        // first.
        if (m_bEndOfStream)
            return nullptr;
        lock.Unlock();
        m_dataEvent.Wait(kInfiniteWait);
        lock.Relock(kInfiniteWait);
    }
}

void* CSafeStreamBuffer::PeekBlockToRead(int* piSize)
{
    CTraceScope scope("SSB::PBTR");
    if (piSize == nullptr)
        return nullptr;
    *piSize = 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return PeekBlockLocked(piSize);
}

bool CSafeStreamBuffer::ReleaseReadBlock(const void* pBlock, int iSize)
{
    if (iSize == 0)
        return true;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The block must start at the present read position, so blocks are released in stream order. A
    // block from before a reset or a change of storage is refused.
    if (!m_bEnabled || m_bFrozen || m_bReaderRestart || iSize < 0 || iSize > m_iCapacity || !m_bDataIsAvailable ||
        m_pStorage == nullptr || m_dwReadBlockGeneration != m_dwStorageGeneration ||
        static_cast<const uint8_t*>(pBlock) != m_pStorage + m_iReadPos)
        return false;
    const int iContiguous = (m_iReadPos < m_iWritePos ? m_iWritePos : m_iDataEnd) - m_iReadPos;
    if (iSize > iContiguous)
        return false;
    // A part may be released: after 100 of 400 bytes the next block starts 100 further on.
    ConsumeLocked(iSize);
    m_bReadBlockOut = false;
    FreeRetiredIfIdle();
    return true;
}

bool CSafeStreamBuffer::OnTransported(const void* pData, int iByteCount, int /*iResult*/)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (iByteCount <= 0 || m_pStorage == nullptr)
        return false;
    const auto* p = static_cast<const uint8_t*>(pData);
    // Only the address tells a finished read from a finished write. With equal positions the flag
    // decides: a full buffer is taken as read here, an empty one as written below.
    if (m_bDataIsAvailable && p == m_pStorage + m_iReadPos) {
        const int iContiguous = (m_iReadPos < m_iWritePos ? m_iWritePos : m_iDataEnd) - m_iReadPos;
        if (iByteCount <= iContiguous) {
            ConsumeLocked(iByteCount);
            m_bReadBlockOut = false;
            FreeRetiredIfIdle();
            return true;
        }
    }
    if (!IsFull() && p == m_pStorage + m_iWritePos) {
        const int iRoom = (m_iWritePos < m_iReadPos ? m_iReadPos : m_iCapacity) - m_iWritePos;
        if (iByteCount <= iRoom) {
            CommitLocked(iByteCount);
            m_bWriteBlockOut = false;
            FreeRetiredIfIdle();
            return true;
        }
    }
    // What matches neither position can only continue at the start of the storage, after a wrap.
    if (p != m_pStorage)
        return false;
    if (!m_bDataIsAvailable || m_iReadPos < m_iWritePos) {
        // The continuation of a write that wrapped to the start.
        if (iByteCount > m_iReadPos)
            return false;
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iWritePos = 0;
        CommitLocked(iByteCount);
        m_bWriteBlockOut = false;
    } else {
        // The continuation of a read that wrapped to the start: the rest of
        // the pass and iByteCount bytes from the start were consumed.
        if (iByteCount > m_iWritePos)
            return false;
        // The rest of the first pass counts as read too. With read 600, data end 1000 and write
        // 200, a report of 150 bytes at the start adds 400 + 150, and read becomes 150.
        m_llBytesRead += m_iDataEnd - m_iReadPos + iByteCount;
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iReadPos = iByteCount;
        if (m_iReadPos == m_iWritePos) {
            m_bDataIsAvailable = false;
            ResetDataEventLocked();
        }
        m_bReadBlockOut = false;
    }
    FreeRetiredIfIdle();
    return true;
}

// ---- copying ----------------------------------------------------------------

void CSafeStreamBuffer::WriteTo(IStreamWriter* pWriter)
{
    CTraceScope scope("SSB::WTo");
    void* pBlock = nullptr;
    int iSize = 0;
    STraceVariable writerVariable;
    STraceVariable blockVariable;
    STraceVariable sizeVariable;
    AddNamedValue(&scope, &writerVariable, "pswOutput", &pWriter, TracePointer);
    AddNamedValue(&scope, &blockVariable, "pBlock", &pBlock, TracePointer);
    AddNamedValue(&scope, &sizeVariable, "iSize", &iSize, TraceInt32);
    if (pWriter == nullptr)
        return;
    CStickyPtr<IStreamReader> self(this);
    CStickyPtr<IStreamWriter> writer(pWriter);
    // Runs in the caller's thread and waits for data until the stream has ended or the buffer is
    // disabled. If a Reset comes during the write, the release is refused and the next turn takes
    // blocks of the new stream.
    while ((pBlock = GetBlockToRead(&iSize)) != nullptr && iSize > 0) {
        pWriter->Write(pBlock, iSize);
        // Whatever the writer took: a writer that refuses bytes drops them.
        ReleaseReadBlock(pBlock, iSize);
    }
    pWriter->EndOfStream();
}

bool CSafeStreamBuffer::StartCopyTo(IStreamWriter* pWriter)
{
    if (pWriter == nullptr)
        return false;
    // Once started, the thread object is no longer kept track of here; only a failed start deletes
    // it.
    auto* pThread = new CCopyStreamThread(this, pWriter);
    if (!pThread->Start("Copy Stream", 0)) {
        delete pThread;
        return false;
    }
    return true;
}

int CSafeStreamBuffer::WriteStatus(char* buffer, int iSize, const char* szName)
{
    if (buffer == nullptr || iSize <= 0)
        return -1;
    // Held while formatting, so that the values printed belong to one moment.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const char* szState = !m_bEnabled ? "Disabled" : (m_bFrozen ? "Frozen" : "Enabled");
    return FormatText(buffer, static_cast<size_t>(iSize), "%s: %s Size=%d Used=%d HasData=%d WrtPtr=%d RdPtr=%d\r\n",
                      szName != nullptr ? szName : "", szState, m_iCapacity, m_iDataEnd,
                      m_bDataIsAvailable ? 1 : 0, m_iWritePos, m_iReadPos);
}
