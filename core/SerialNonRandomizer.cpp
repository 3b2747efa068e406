/*
 * Counts up atomically from 1 and hands out one counter shared by the process.
 */
#include "core/SerialNonRandomizer.h"

int CSerialNonRandomizer::GetRandomNumber()
{
    return static_cast<int>(m_dwCounter.fetch_add(1, std::memory_order_relaxed) + 1);
}

CSerialNonRandomizer* GetProcessSerialNonRandomizer()
{
    static CSerialNonRandomizer s_randomizer;
    return &s_randomizer;
}
