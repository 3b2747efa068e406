#pragma once
// One pass of a polling thread over a link's input, and the output that pass
// makes on other links. Output a link may hold back (media fanned out to
// many viewers) waits while the pass runs and goes out when the outermost
// pass of the thread ends: one write per link per pass, not one per block.
// Passes nest; each thread has its own.
#include "core/Sticky.h"

// Held (counted) while it waits for the pass's end.
class IDeferredOutput : public virtual ISticky {
public:
    // Writes what it held back; called once per Defer, with no lock held.
    virtual void FlushDeferredOutput() = 0;

protected:
    ~IDeferredOutput() = default;
};

class COutputPass {
public:
    COutputPass();
    ~COutputPass();
    COutputPass(const COutputPass&) = delete;
    COutputPass& operator=(const COutputPass&) = delete;

    // Whether a pass runs on this thread.
    static bool IsOpen();
    // Flushes the output at the end of this thread's pass; false when no
    // pass runs (the caller writes at once).
    static bool Defer(IDeferredOutput* pOutput);
    // Flushes what waits now, inside the pass (the pass goes on).
    static void FlushNow();
};
