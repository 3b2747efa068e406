#include "messaging/PartialInputBudget.h"

#include <malloc.h>

CPartialInputBudget& CPartialInputBudget::Process()
{
    static CPartialInputBudget budget;
    return budget;
}

bool CPartialInputBudget::Grow(int64_t llFrom, int64_t llTo)
{
    const int64_t llGrowth = llTo - llFrom;
    const int64_t llHeld = m_llHeld.fetch_add(llGrowth) + llGrowth;
    const int64_t llLimit = m_llLimit.load();
    if (llTo <= kSmallHolding || llLimit == 0 || llHeld <= llLimit)
        return true;
    m_llHeld -= llGrowth;
    return false;
}

void CPartialInputBudget::Shrink(int64_t llBytes)
{
    m_llHeld -= llBytes;
    if (m_llReleased.fetch_add(llBytes) + llBytes < kTrimStep)
        return;
    m_llReleased = 0;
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
