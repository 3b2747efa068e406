/*
 * Adds up the forward steps of the raw clock between readings. Time is gathered only when a method
 * takes a reading through Update; Start, Update and SkipToNow each move the point the next step is
 * measured from. Once stopped, the total stays readable and no longer grows.
 */
#include "core/Stopwatch.h"

#include <limits>

namespace {

// Operands of opposite sign cannot overflow, so on overflow the sign of b alone picks the limit.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t result = 0;
    if (!__builtin_add_overflow(a, b, &result))
        return result;
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

} // namespace

int64_t CStopwatch::Update()
{
    const int64_t now = GetRawTime();
    // Wrapping subtraction: a replaced clock may report any value.
    const int64_t step = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(m_lastRaw));
    // Moved after a backward step too: readings 100, 40, 55 add 15, without waiting for the clock
    // to pass 100 again.
    m_lastRaw = now;
    if (step > 0)
        m_accumulated = SaturatingAdd(m_accumulated, step);
    return now;
}

void CStopwatch::Start()
{
    m_lastRaw = GetRawTime();
    m_accumulated = 0;
    m_bRunning = true;
}

uint32_t CStopwatch::Stop()
{
    if (!m_bRunning)
        return 0;
    // The last step must be added while the watch still counts as running.
    const int64_t now = Update();
    m_bRunning = false;
    return static_cast<uint32_t>(now);
}

int64_t CStopwatch::GetElapsedRaw()
{
    if (m_bRunning)
        Update();
    return m_accumulated;
}

int64_t CStopwatch::GetElapsedMicroseconds()
{
    return RawTimeToMicroseconds(GetElapsedRaw());
}

int64_t CStopwatch::GetRawAfter(int64_t microseconds)
{
    return SaturatingAdd(GetElapsedRaw(), MicrosecondsToRawTime(microseconds));
}

bool CStopwatch::HasElapsed(int64_t microseconds)
{
    if (microseconds <= 0)
        return true;
    const int64_t elapsed = GetElapsedRaw();
    // Counter: compare in ticks. Tick count: compare milliseconds x 1000
    // (which is what RawTimeToMicroseconds gives then) in microseconds.
    if (IsCounterUsed())
        return elapsed > MicrosecondsToRawTime(microseconds);
    return RawTimeToMicroseconds(elapsed) > microseconds;
}

void CStopwatch::SkipToNow()
{
    if (m_bRunning)
        m_lastRaw = GetRawTime();
}
