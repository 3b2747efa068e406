#pragma once
// One pass of a polling thread over a link's input, and the output that pass
// makes on other links. Output a link may hold back (media fanned out to
// many viewers) waits while the pass runs. When the outermost pass of the
// thread ends, a link that holds much writes it at once; one that holds
// little waits up to the hold time for the passes that follow, and then
// the flush timer writes what it holds: one write per link per frame or
// more, not one per block. Passes nest; each thread has its own.
#include <cstdint>

#include "core/Sticky.h"

// Held (counted) while it waits for the pass's end or the flush timer.
class IDeferredOutput : public virtual ISticky {
public:
    // Writes what it held back; called once per Defer, with no lock held.
    virtual void FlushDeferredOutput() = 0;
    // Bytes it holds back now.
    virtual int GetDeferredBytes() = 0;

protected:
    ~IDeferredOutput() = default;
};

class COutputPass {
public:
    // At a pass's end a link holding at least this much writes at once.
    static constexpr int kPassFlushBytes = 65536;
    // How long a link holding less may wait for more: one frame at 25
    // frames a second.
    static constexpr int kDefaultHoldMilliseconds = 40;

    COutputPass();
    // A pass whose end, when it is the outermost, writes all it held at
    // once: for output made outside any input pass, which should not wait
    // for the flush timer.
    enum EWriteAllAtEnd { kWriteAllAtEnd };
    explicit COutputPass(EWriteAllAtEnd);
    ~COutputPass();
    COutputPass(const COutputPass&) = delete;
    COutputPass& operator=(const COutputPass&) = delete;

    // Whether a pass runs on this thread.
    static bool IsOpen();
    // Flushes the output at the end of this thread's pass (or by the flush
    // timer); false when no pass runs (the caller writes at once).
    static bool Defer(IDeferredOutput* pOutput);
    // Ends this thread's held output as a pass's end does, inside the pass.
    static void FlushNow();
    // Writes everything the flush timer holds, on this thread.
    static void FlushHeld();
    // GetRawTime, read once per outermost pass: what a pass queues
    // shares one look at the clock. Outside a pass, the clock's own.
    static int64_t RawTime();
    // 0 writes everything at the pass's end.
    static void SetHoldMilliseconds(int iMilliseconds);
    static int GetHoldMilliseconds();

private:
    static void FlushWaiting(bool bHold);

    bool m_bWriteAll = false;
};
