#pragma once
// The records of a thread's trace chain. Their layout is shared by
// libfaultscribe.so and every program that links it: the program's code
// writes them, the library reads them for reports. Fields keep their order.
#include <cstdint>

enum ETraceVarType : int32_t {
    TraceHex32 = 0,
    TracePointer = 1,
    TraceInt32 = 2,
    TraceUInt32 = 3,
    TraceBits32 = 4,
    TraceString = 5,       // const char*, NUL-terminated
    TraceBool = 6,         // one byte
    TraceWideString = 7,   // const wchar_t*, NUL-terminated
    TraceInt64 = 8,
    TraceByte = 9,
    TraceInt16 = 10,
    TraceUInt16 = 11,
};

struct STraceVariable {
    const char* szName;
    const void* pValue;  // read when a text is written, not at registration
    int32_t iType;       // an ETraceVarType
    STraceVariable* pNext;
};

struct STraceFrame {
    const char* szTag;
    STraceVariable* pFirstVariable;
    STraceVariable* pLastVariable;
    STraceFrame* pOuter;
    STraceFrame* pInner;
};
