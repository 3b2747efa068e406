#pragma once
// The system's byte buffer: memory it owns (from malloc) or only points at
// (external), with a size and a position, usable wherever a file is. After
// writing, the meaningful length is the position: growth doubles the size
// and leaves the bytes beyond the position undefined. No lock.
#include <cstdint>
#include <string>

#include "core/io/FileRW.h"
#include "core/io/RandomPositionWriter.h"

class CMemBlockPtr : public IRandomPositionWriter, public IFileRW {
public:
    CMemBlockPtr() = default;
    // Owned memory of that size (content undefined); empty when the size is
    // 0 or below, or the allocation fails.
    explicit CMemBlockPtr(int iSize);
    // An owned copy of the bytes; empty when the allocation fails.
    CMemBlockPtr(const void* pData, int iSize);
    // External memory is shared (the copy is external too), owned memory is
    // copied; the position is copied.
    CMemBlockPtr(const CMemBlockPtr& other);
    CMemBlockPtr& operator=(const CMemBlockPtr&) = delete;
    virtual ~CMemBlockPtr();

    // Resizes owned memory keeping its bytes (an external block takes new
    // owned memory; its bytes are not copied). Null, with the block
    // unchanged, when that fails. Size 0 frees the memory (the position
    // stays) and gives null.
    void* Reallocate(int iSize);
    // Reallocate when the size is larger than the block's, else the data.
    void* Reserve(int iSize);
    void Free();
    // Owned copy of the bytes; the position stays. False when a size above 0
    // fails to allocate.
    bool Assign(const void* pData, int iSize);
    // An external source is shared (position 0); an owned one is copied
    // (position unchanged).
    void AssignFrom(const CMemBlockPtr& other);
    // Points at memory that the caller keeps alive: external, position 0.
    void* Attach(void* pData, int iSize);

    // Copies from the position without moving it: a second read without a
    // seek gives the same bytes. 0 or less at or beyond the end.
    int Read(void* pBuffer, int iSize) override;
    // False beyond the size or at 4 GiB and more.
    bool Seek(int64_t iPosition) override;
    int64_t Tell() override { return m_iPosition; }
    // Writes at the position and moves it; an owned block grows (twice its
    // size, 32 bytes at first, at least what the write needs, never beyond
    // INT_MAX); an external one takes what fits.
    int Write(const void* pData, int iSize) override;
    bool Flush() override { return true; }
    // Within the size only; the position stays.
    bool WriteAt(int64_t iPosition, int iSize, const void* pData) override;

    uint8_t* GetData() const { return m_pData; }
    int GetSize() const { return m_iSize; }
    int GetPosition() const { return m_iPosition; }
    bool IsExternal() const { return m_bExternal; }

private:
    void FreeOwned();

    uint8_t* m_pData = nullptr;
    int m_iSize = 0;
    int m_iPosition = 0;
    bool m_bExternal = false;
};

// Reads a whole file into the block (made at least as large as the file);
// the bytes read, or -1. Files above INT_MAX bytes are refused (-1).
int ReadFileToBlock(const std::wstring& path, CMemBlockPtr& block);
