#pragma once
// One heap block of a size in bytes, owned for a scope (a scratch buffer).
#include <cstddef>
#include <new>

class CAutoArray {
public:
    // Get() is null when the block could not be allocated.
    explicit CAutoArray(size_t size) : m_pBlock(new (std::nothrow) unsigned char[size]), m_size(m_pBlock ? size : 0) {}
    ~CAutoArray() { delete[] m_pBlock; }
    CAutoArray(const CAutoArray&) = delete;
    CAutoArray& operator=(const CAutoArray&) = delete;

    unsigned char* Get() const { return m_pBlock; }
    size_t GetSize() const { return m_size; }

private:
    unsigned char* m_pBlock;
    size_t m_size;
};
