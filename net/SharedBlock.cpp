/*
 * Places a reference-counted header and its bytes in one allocation, so a block costs a single
 * allocation and a single free.
 */
#include "net/SharedBlock.h"

#include <cstring>
#include <new>

CSharedBlock* CSharedBlock::Create(int iCapacity)
{
    if (iCapacity < 0)
        return nullptr;
    void* pMemory = ::operator new(sizeof(CSharedBlock) + static_cast<size_t>(iCapacity), std::nothrow);
    if (pMemory == nullptr)
        return nullptr;
    return new (pMemory) CSharedBlock(iCapacity);
}

void CSharedBlock::Release()
{
    if (m_iRefs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Create built the object in raw memory with room for the bytes behind it, so destroying and
    // freeing are separate steps here.
    this->~CSharedBlock();
    ::operator delete(this);
}

bool CSharedBlock::Append(const void* pData, int iLength)
{
    if (iLength < 0 || iLength > Room())
        return false;
    if (iLength > 0)
        std::memcpy(Data() + m_iSize, pData, static_cast<size_t>(iLength));
    m_iSize += iLength;
    return true;
}

void CSharedBlock::SetSize(int iSize)
{
    m_iSize = iSize < 0 ? 0 : (iSize > m_iCapacity ? m_iCapacity : iSize);
}
