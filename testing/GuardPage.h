#pragma once
// A readable page followed by one that cannot be read, for tests of code
// that must not fault on bad pointers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

class CGuardPage {
public:
    CGuardPage()
    {
        m_pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * m_pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_pBase = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (m_pBase != nullptr)
            mprotect(m_pBase + m_pageSize, m_pageSize, PROT_NONE);
    }
    ~CGuardPage()
    {
        if (m_pBase != nullptr)
            munmap(m_pBase, 2 * m_pageSize);
    }
    CGuardPage(const CGuardPage&) = delete;
    CGuardPage& operator=(const CGuardPage&) = delete;

    // The last `count` readable bytes before the unreadable page.
    char* ReadableEnd(size_t count) const { return m_pBase + m_pageSize - count; }
    char* Unreadable() const { return m_pBase + m_pageSize; }

private:
    char* m_pBase = nullptr;
    size_t m_pageSize = 0;
};
