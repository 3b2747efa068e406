#pragma once
// A frame of the calling thread's trace chain for the life of a scope. The
// thread's cell (kept by FaultScribe) points at its innermost frame; opening
// and closing a frame are a few stores, with no lock and no allocation after
// the thread's first frame. Other threads read the chain while it changes.
#include "core/TraceFrame.h"

// Links the frame in as the innermost one of the chain in the cell (the
// calling thread's own cell when null).
void PushTraceFrame(STraceFrame* pFrame, const char* szTag, STraceFrame** ppCell = nullptr);
// Makes the frame's outer frame the innermost one of the calling thread again.
void PopTraceFrame(STraceFrame* pFrame);

void InitTraceVariable(STraceVariable* pVariable, const char* szName, const void* pValue, int32_t iType);
// Appends the variable to the frame's list; it must live as long as the frame.
void AddTraceVariable(STraceFrame* pFrame, STraceVariable* pVariable);

class CTraceScope : public STraceFrame {
public:
    explicit CTraceScope(const char* szTag);
    ~CTraceScope() { Leave(); }
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

    // Closes the frame before the scope ends; later calls do nothing.
    // Returns the outer frame.
    STraceFrame* Leave();

private:
    STraceFrame** m_ppCell;
};
