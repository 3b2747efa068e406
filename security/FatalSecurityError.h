#pragma once
#include <cstdlib>

#include "faultscribe/FaultScribe.h"

// For faults the arithmetic cannot go on from (no memory, a broken
// invariant): the report ends the process, and where it returns instead
// (a side thread while the report dialog is on) nothing may run on.
[[noreturn]] inline void FatalSecurityError(const char* szText)
{
    FatalProgramError(szText);
    std::abort();
}
