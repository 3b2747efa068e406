#pragma once
// Records that carry a block of bytes behind their text keep the data
// pointer, the size their text declares (cvn:DataSize) and the count of bytes
// that are really there; these keep the three in step for all of them.
#include <cstdint>

// The size to send or hand on: 0 when there is no data, or when the declared
// size is negative or more than the bytes that are there (that would send
// or pass on memory that is not the data). Stores the address of the data
// pointer in *pppData.
inline int32_t GetCheckedAttachedData(uint8_t*& pData, int32_t iDataSize, int32_t iLength, uint8_t*** pppData)
{
    if (pppData != nullptr)
        *pppData = &pData;
    if (pData == nullptr || iDataSize <= 0 || iDataSize > iLength)
        return 0;
    return iDataSize;
}

// For a sender: the data, and a declared size equal to its length.
inline void SetSentAttachedData(uint8_t*& pData, int32_t& iLength, int32_t& iDataSize, uint8_t* pNew, int32_t iNewLength)
{
    const int32_t iSafeLength = pNew != nullptr && iNewLength > 0 ? iNewLength : 0;
    pData = pNew;
    iLength = iSafeLength;
    iDataSize = iSafeLength;
}

// For a receiver: the bytes that arrived; the declared size stays as read.
inline void SetReceivedAttachedData(uint8_t*& pData, int32_t& iLength, uint8_t* pNew, int32_t iNewLength)
{
    pData = pNew;
    iLength = pNew != nullptr && iNewLength > 0 ? iNewLength : 0;
}
