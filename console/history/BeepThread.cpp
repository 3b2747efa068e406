/*
 * Claims s_bSounding, starts a self-deleting thread that plays one tone, and frees the flag when
 * the thread ends or cannot start.
 */
#include "console/history/BeepThread.h"

#include "platform/audio/Sound.h"

std::atomic<bool> CBeepThread::s_bSounding{false};

bool CBeepThread::StartBeepThread(uint32_t dwFrequency, uint32_t dwDuration)
{
    bool bIdle = false;
    // The exchange lets only one of several concurrent callers through.
    if (!s_bSounding.compare_exchange_strong(bIdle, true, std::memory_order_acq_rel))
        return false;
    auto* pThread = new CBeepThread(dwFrequency, dwDuration);
    if (!pThread->Start("Beep", 0)) {
        delete pThread;
        s_bSounding.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

int CBeepThread::ThreadMain(uintptr_t)
{
    Beep(m_dwFrequency, m_dwDuration);
    delete this;
    // The object is gone here, so only static members may be touched.
    s_bSounding.store(false, std::memory_order_release);
    return 0;
}
