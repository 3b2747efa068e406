#pragma once
// A 1 MHz raw clock that moves only when told, installed while the object
// lives, so scheduler delays are driven by the test and not by the load of
// the machine.
#include <atomic>
#include <cstdint>

#include "core/RawTime.h"
#include "platform/RawClock.h"

class CSteppingRawClock : public IRawClockSource {
public:
    // The time base caches the frequency: it reads it again on each change.
    CSteppingRawClock()
    {
        PlatformSetRawClockSource(this);
        CRawTime::ReinitialiseForTesting();
    }
    ~CSteppingRawClock() override
    {
        PlatformSetRawClockSource(nullptr);
        CRawTime::ReinitialiseForTesting();
    }
    CSteppingRawClock(const CSteppingRawClock&) = delete;
    CSteppingRawClock& operator=(const CSteppingRawClock&) = delete;

    bool QueryFrequency(int64_t* pTicksPerSecond) override
    {
        *pTicksPerSecond = 1000000;
        return true;
    }
    int64_t QueryCounter() override { return m_now.load(); }
    uint32_t QueryTickCount() override { return static_cast<uint32_t>(m_now.load() / 1000); }

    void Advance(int64_t microseconds) { m_now += microseconds; }

private:
    std::atomic<int64_t> m_now{10000000};
};
