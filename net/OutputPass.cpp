/*
 * Gathers links with held-back output in a list per thread while a pass is open, and settles that
 * list when the thread's outermost pass ends or FlushNow is called. The reference that Defer takes
 * travels with the entry: FlushWaiting either flushes and releases it, or hands it to the flusher,
 * whose own thread does so once the hold time is over. Depth, list and cached clock are
 * thread-local and need no lock; the flusher's queue is shared between threads and has one.
 */
#include "net/OutputPass.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/RawTime.h"
#include "core/SimpleThread.h"

namespace {

struct SPassState {
    int iDepth = 0;
    std::vector<IDeferredOutput*> waiting;
    bool bHasRawTime = false;
    int64_t llRawTime = 0;
};

thread_local SPassState t_pass;

std::atomic<int> g_iHoldMilliseconds{COutputPass::kDefaultHoldMilliseconds};

int64_t NowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The flush timer: one thread for the process, started with the first link
// it holds. It lives as long as the process.
class COutputFlusher final : public CSimpleThread {
public:
    // Takes over the reference.
    void Add(IDeferredOutput* pOutput)
    {
        const int64_t due = NowMilliseconds() + g_iHoldMilliseconds.load();
        bool bWake;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            // With other entries queued the thread already sleeps no longer than the front's due
            // time, so only the first entry has to wake it.
            bWake = m_due.empty();
            m_due.push_back({due, pOutput});
            if (!m_bStarted)
                m_bStarted = Start("Output Flush", 0);
        }
        if (bWake)
            m_wake.Set();
    }

    void FlushAll()
    {
        std::deque<SDue> all;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            // Swapped out so that the flushes run without the lock, which Add needs if a flush
            // ends up holding output again.
            all.swap(m_due);
        }
        for (const SDue& one : all) {
            one.pOutput->FlushDeferredOutput();
            one.pOutput->Release();
        }
    }

    int ThreadMain(uintptr_t) override
    {
        std::vector<IDeferredOutput*> ready;
        for (;;) {
            // Reset before the look at the queue: an Add after that look sets the event again and
            // ends the wait. A reset after the look could wipe that signal.
            m_wake.Reset();
            uint32_t dwWait = 0xFFFFFFFFu;
            {
                CMutualExclusionLock lock(m_lock, kInfiniteWait);
                const int64_t now = NowMilliseconds();
                while (!m_due.empty() && m_due.front().due <= now) {
                    ready.push_back(m_due.front().pOutput);
                    m_due.pop_front();
                }
                // Due 1040 at time 1000 gives a wait of 40; an empty queue keeps the largest value
                // until Add sets the event.
                if (ready.empty() && !m_due.empty())
                    dwWait = static_cast<uint32_t>(m_due.front().due - now);
            }
            if (ready.empty()) {
                m_wake.Wait(dwWait);
                continue;
            }
            for (IDeferredOutput* pOutput : ready) {
                pOutput->FlushDeferredOutput();
                pOutput->Release();
            }
            ready.clear();
        }
    }

private:
    struct SDue {
        int64_t due;
        IDeferredOutput* pOutput;
    };
    CMutualExclusion m_lock;
    std::deque<SDue> m_due;
    CEventObject m_wake;
    bool m_bStarted = false;
};

COutputFlusher& Flusher()
{
    // Never destroyed: its thread may run until the process ends.
    static COutputFlusher* const pFlusher = new COutputFlusher();
    return *pFlusher;
}

}  // namespace

COutputPass::COutputPass()
{
    ++t_pass.iDepth;
}

// The depth is read before it grows, so the flag is true for an outermost pass and false for a
// nested one.
COutputPass::COutputPass(EWriteAllAtEnd) : m_bWriteAll(t_pass.iDepth == 0)
{
    ++t_pass.iDepth;
}

COutputPass::~COutputPass()
{
    if (t_pass.iDepth == 1) {
        // The depth is still 1 here, so that handlers run by a flush can Defer into the same list.
        FlushWaiting(!m_bWriteAll && g_iHoldMilliseconds.load() > 0);
        t_pass.bHasRawTime = false;
    }
    --t_pass.iDepth;
}

int64_t COutputPass::RawTime()
{
    if (t_pass.iDepth == 0)
        return GetRawTime();
    if (!t_pass.bHasRawTime) {
        t_pass.llRawTime = GetRawTime();
        t_pass.bHasRawTime = true;
    }
    return t_pass.llRawTime;
}

bool COutputPass::IsOpen()
{
    return t_pass.iDepth > 0;
}

bool COutputPass::Defer(IDeferredOutput* pOutput)
{
    if (t_pass.iDepth == 0 || pOutput == nullptr)
        return false;
    pOutput->AddRef();
    t_pass.waiting.push_back(pOutput);
    return true;
}

void COutputPass::FlushNow()
{
    FlushWaiting(g_iHoldMilliseconds.load() > 0);
}

void COutputPass::FlushWaiting(bool bHold)
{
    // A flush may complete blocks whose handlers send again and so defer
    // more: those wait in the list too, and are handled in this same loop.
    for (size_t i = 0; i < t_pass.waiting.size(); ++i) {
        // Fetched by index each turn, because a Defer during a flush may reallocate the vector.
        IDeferredOutput* pOutput = t_pass.waiting[i];
        if (bHold && pOutput->GetDeferredBytes() < kPassFlushBytes) {
            // The reference goes along, hence no Release. At 65535 bytes a link is held, at 65536
            // written now.
            Flusher().Add(pOutput);
            continue;
        }
        pOutput->FlushDeferredOutput();
        pOutput->Release();
    }
    t_pass.waiting.clear();
}

void COutputPass::FlushHeld()
{
    Flusher().FlushAll();
}

void COutputPass::SetHoldMilliseconds(int iMilliseconds)
{
    g_iHoldMilliseconds = iMilliseconds < 0 ? 0 : iMilliseconds;
}

int COutputPass::GetHoldMilliseconds()
{
    return g_iHoldMilliseconds.load();
}
