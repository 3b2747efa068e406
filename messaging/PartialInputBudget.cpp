#include "messaging/PartialInputBudget.h"

#include <malloc.h>

CPartialInputBudget& CPartialInputBudget::Process()
{
    static CPartialInputBudget& budget = [] () -> CPartialInputBudget& {
        // Large blocks come from their own mappings and go back to the
        // system when freed: a fixed threshold, as the adjusting one would
        // move them into the heap after the first such block is freed.
        mallopt(M_MMAP_THRESHOLD, kMappedBlock);
        static CPartialInputBudget process;
        return process;
    }();
    return budget;
}

bool CPartialInputBudget::Grow(int64_t llFrom, int64_t llTo)
{
    const int64_t llGrowth = llTo - llFrom;
    const int64_t llHeld = m_llHeld.fetch_add(llGrowth) + llGrowth;
    const int64_t llLimit = m_llLimit.load();
    if (llTo <= kSmallHolding || llLimit == 0 || llHeld <= llLimit) {
        int64_t llPeak = m_llPeak.load();
        while (llHeld > llPeak && !m_llPeak.compare_exchange_weak(llPeak, llHeld)) {
        }
        return true;
    }
    m_llHeld -= llGrowth;
    return false;
}

void CPartialInputBudget::Shrink(int64_t llBytes)
{
    const int64_t llHeld = m_llHeld.fetch_sub(llBytes) - llBytes;
    int64_t llPeak = m_llPeak.load();
    if (llPeak - llHeld < kTrimStep || !m_llPeak.compare_exchange_strong(llPeak, llHeld))
        return;
    malloc_trim(0);
}

bool CPartialInputShare::Hold(int64_t llBytes)
{
    if (llBytes < 0)
        llBytes = 0;
    if (llBytes < m_llHeld)
        m_budget.Shrink(m_llHeld - llBytes);
    else if (llBytes > m_llHeld && !m_budget.Grow(m_llHeld, llBytes))
        return false;
    m_llHeld = llBytes;
    return true;
}
