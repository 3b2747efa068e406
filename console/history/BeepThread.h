#pragma once
// The console's beep: a thread named "Beep" plays the tone on the chosen
// output and deletes itself. One beep at a time: a request while one
// sounds is dropped, since overlapping beeps are not heard apart, and a
// flood of device events must not make threads without bound.
#include <atomic>
#include <cstdint>

#include "core/SimpleThread.h"

class CBeepThread final : public CSimpleThread {
public:
    // False when a beep is sounding already or no thread could start.
    static bool StartBeepThread(uint32_t dwFrequency, uint32_t dwDuration);
    // Whether a beep thread is running (tests).
    static bool IsSounding() { return s_bSounding.load(std::memory_order_acquire); }

    int ThreadMain(uintptr_t param) override;

private:
    CBeepThread(uint32_t dwFrequency, uint32_t dwDuration) : m_dwFrequency(dwFrequency), m_dwDuration(dwDuration) {}

    static std::atomic<bool> s_bSounding;
    uint32_t m_dwFrequency;
    uint32_t m_dwDuration;
};
