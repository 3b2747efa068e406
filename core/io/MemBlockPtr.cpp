/*
 * Holds bytes in one malloc block, or points at memory that belongs to somebody else, and lets
 * callers read, write and seek in it as in a file. A Write that runs past the end grows an owned
 * block through Reallocate, while m_bExternal keeps foreign memory from being grown or freed.
 * FreeOwned resets pointer, size and flag together but leaves the position alone. The position can
 * therefore lie beyond the size, which Read and Write allow for.
 */
#include "core/io/MemBlockPtr.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/io/FileAccess.h"

CMemBlockPtr::CMemBlockPtr(int iSize)
{
    if (iSize > 0)
        Reallocate(iSize);
}

CMemBlockPtr::CMemBlockPtr(const void* pData, int iSize)
{
    if (iSize > 0 && pData != nullptr)
        Assign(pData, iSize);
}

CMemBlockPtr::CMemBlockPtr(const CMemBlockPtr& other)
    : IRandomPositionWriter(other), IFileRW(other), m_iPosition(other.m_iPosition)
{
    if (other.m_bExternal) {
        m_pData = other.m_pData;
        m_iSize = other.m_iSize;
        m_bExternal = true;
    } else if (other.m_pData != nullptr && other.m_iSize > 0) {
        // If this allocation fails, the copy is empty but still carries the position of the other
        // block.
        m_pData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(other.m_iSize)));
        if (m_pData != nullptr) {
            std::memcpy(m_pData, other.m_pData, static_cast<size_t>(other.m_iSize));
            m_iSize = other.m_iSize;
        }
    }
}

CMemBlockPtr::~CMemBlockPtr()
{
    FreeOwned();
}

void CMemBlockPtr::FreeOwned()
{
    if (!m_bExternal)
        std::free(m_pData);
    m_pData = nullptr;
    m_iSize = 0;
    m_bExternal = false;
}

void* CMemBlockPtr::Reallocate(int iSize)
{
    if (iSize <= 0) {
        FreeOwned();
        return nullptr;
    }
    // Foreign memory must not go to realloc, so an external block gets fresh memory. The result is
    // checked before m_pData is overwritten, because a failed realloc leaves the old memory valid
    // and still owned.
    void* p = m_bExternal ? std::malloc(static_cast<size_t>(iSize)) : std::realloc(m_pData, static_cast<size_t>(iSize));
    if (p == nullptr)
        return nullptr;
    m_pData = static_cast<uint8_t*>(p);
    m_iSize = iSize;
    m_bExternal = false;
    return p;
}

void* CMemBlockPtr::Reserve(int iSize)
{
    return iSize > m_iSize ? Reallocate(iSize) : m_pData;
}

void CMemBlockPtr::Free()
{
    FreeOwned();
    m_iPosition = 0;
}

bool CMemBlockPtr::Assign(const void* pData, int iSize)
{
    if (iSize <= 0 || pData == nullptr) {
        // Null data with a size above 0 fails and leaves the block as it was; a size of 0 or below
        // empties it and succeeds.
        if (iSize > 0)
            return false;
        FreeOwned();
        return true;
    }
    // New memory first: the bytes may lie in the block itself.
    uint8_t* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(iSize)));
    if (p == nullptr)
        return false;
    std::memcpy(p, pData, static_cast<size_t>(iSize));
    FreeOwned();
    m_pData = p;
    m_iSize = iSize;
    return true;
}

void CMemBlockPtr::AssignFrom(const CMemBlockPtr& other)
{
    // FreeOwned below would clear the very fields that are then copied.
    if (&other == this)
        return;
    if (other.m_bExternal) {
        FreeOwned();
        m_pData = other.m_pData;
        m_iSize = other.m_iSize;
        m_bExternal = true;
        m_iPosition = 0;
    } else {
        Assign(other.m_pData, other.m_iSize);
    }
}

void* CMemBlockPtr::Attach(void* pData, int iSize)
{
    FreeOwned();
    if (pData != nullptr && iSize > 0) {
        m_pData = static_cast<uint8_t*>(pData);
        m_iSize = iSize;
    }
    // Set even for null memory, so an empty attachment refuses writes instead of growing. It has
    // to follow FreeOwned, which clears the flag.
    m_bExternal = true;
    m_iPosition = 0;
    return pData;
}

int CMemBlockPtr::Read(void* pBuffer, int iSize)
{
    // Negative when the position lies beyond the size; the count then comes out negative too and
    // nothing is copied.
    const int64_t available = static_cast<int64_t>(m_iSize) - m_iPosition;
    const int count = static_cast<int>(iSize < available ? iSize : available);
    if (count > 0)
        std::memcpy(pBuffer, m_pData + m_iPosition, static_cast<size_t>(count));
    return count;
}

bool CMemBlockPtr::Seek(int64_t iPosition)
{
    if (iPosition < 0 || iPosition > m_iSize)
        return false;
    m_iPosition = static_cast<int>(iPosition);
    return true;
}

int CMemBlockPtr::Write(const void* pData, int iSize)
{
    if (iSize <= 0 || pData == nullptr)
        return 0;
    // Computed in 64 bits so that position plus size cannot overflow. With a 32-byte block at
    // position 30, a write of 40 needs 70; doubling gives only 64, so the block grows to 70.
    const int64_t needed = static_cast<int64_t>(m_iPosition) + iSize;
    if (needed > m_iSize && !m_bExternal && needed <= INT_MAX) {
        int64_t grown = m_iSize > 0 ? 2 * static_cast<int64_t>(m_iSize) : 32;
        if (grown < needed)
            grown = needed;
        if (grown > INT_MAX)
            grown = INT_MAX;
        Reallocate(static_cast<int>(grown));
    }
    int count = iSize;
    if (needed > m_iSize) {
        // External, or the block could not grow: what fits.
        count = m_iPosition < m_iSize ? m_iSize - m_iPosition : 0;
        if (count > 0)
            std::memcpy(m_pData + m_iPosition, pData, static_cast<size_t>(count));
        m_iPosition = m_iSize;
        return count;
    }
    std::memcpy(m_pData + m_iPosition, pData, static_cast<size_t>(count));
    m_iPosition += count;
    return count;
}

bool CMemBlockPtr::WriteAt(int64_t iPosition, int iSize, const void* pData)
{
    if (iPosition < 0 || iSize < 0 || iPosition + iSize > m_iSize || (pData == nullptr && iSize > 0))
        return false;
    if (iSize > 0)
        std::memcpy(m_pData + iPosition, pData, static_cast<size_t>(iSize));
    return true;
}

int ReadFileToBlock(const std::wstring& path, CMemBlockPtr& block)
{
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return -1;
    const int64_t size = file.GetSize();
    if (size > INT_MAX)
        return -1;
    // Null is also the answer for an empty file and an empty block, which counts as 0 bytes read.
    // A larger block keeps its size, so only the return value tells how many bytes came from the
    // file.
    if (block.Reserve(static_cast<int>(size)) == nullptr)
        return size == 0 ? 0 : -1;
    return file.Read(block.GetData(), static_cast<int>(size));
}
