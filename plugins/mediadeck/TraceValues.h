#pragma once
// Named values of a trace frame, shown by crash and state reports.
#include "core/TraceScope.h"

// The variable must live as long as the frame; the value is read when a
// report is written.
inline void AddTraceValue(STraceFrame* pFrame, STraceVariable* pVariable, const char* szName, const void* pValue,
                          ETraceVarType type)
{
    InitTraceVariable(pVariable, szName, pValue, type);
    AddTraceVariable(pFrame, pVariable);
}
