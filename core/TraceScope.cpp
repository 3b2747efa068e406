/*
 * Keeps each thread's open frames as a doubly linked chain whose innermost frame is in the
 * thread's cell. The free functions and CTraceScope share the same link and unlink steps. Frames
 * must close innermost first, because unlinking makes the closed frame's outer one the innermost,
 * whatever was opened since.
 */
#include "core/TraceScope.h"

#include "faultscribe/FaultScribe.h"

namespace {

// Readers on other threads load the cell; the release store makes the
// frame's fields visible before the frame itself.
void StoreCell(STraceFrame** ppCell, STraceFrame* pFrame)
{
    __atomic_store_n(ppCell, pFrame, __ATOMIC_RELEASE);
}

void LinkFrame(STraceFrame* pFrame, const char* szTag, STraceFrame** ppCell)
{
    pFrame->szTag = szTag;
    pFrame->pFirstVariable = nullptr;
    pFrame->pLastVariable = nullptr;
    pFrame->pInner = nullptr;
    // Without a cell the frame stands alone, and its variables can still be added.
    pFrame->pOuter = ppCell != nullptr ? *ppCell : nullptr;
    if (ppCell == nullptr)
        return;
    if (pFrame->pOuter != nullptr)
        pFrame->pOuter->pInner = pFrame;
    StoreCell(ppCell, pFrame);
}

void UnlinkFrame(STraceFrame* pFrame, STraceFrame** ppCell)
{
    STraceFrame* pOuter = pFrame->pOuter;
    // The cell drops the frame before the outer frame's link to it is cleared.
    StoreCell(ppCell, pOuter);
    if (pOuter != nullptr)
        pOuter->pInner = nullptr;
}

} // namespace

void PushTraceFrame(STraceFrame* pFrame, const char* szTag, STraceFrame** ppCell)
{
    LinkFrame(pFrame, szTag, ppCell != nullptr ? ppCell : GetAllocExVarsStorage());
}

void PopTraceFrame(STraceFrame* pFrame)
{
    if (STraceFrame** ppCell = GetAllocExVarsStorage())
        UnlinkFrame(pFrame, ppCell);
}

void InitTraceVariable(STraceVariable* pVariable, const char* szName, const void* pValue, int32_t iType)
{
    pVariable->szName = szName;
    pVariable->pValue = pValue;
    pVariable->iType = iType;
    pVariable->pNext = nullptr;
}

void AddTraceVariable(STraceFrame* pFrame, STraceVariable* pVariable)
{
    // The new variable becomes the tail, so a link left from earlier use must not survive.
    pVariable->pNext = nullptr;
    if (pFrame->pLastVariable != nullptr)
        pFrame->pLastVariable->pNext = pVariable;
    else
        pFrame->pFirstVariable = pVariable;
    pFrame->pLastVariable = pVariable;
}

CTraceScope::CTraceScope(const char* szTag) : STraceFrame{}, m_ppCell(GetAllocExVarsStorage())
{
    LinkFrame(this, szTag, m_ppCell);
}

STraceFrame* CTraceScope::Leave()
{
    if (m_ppCell == nullptr)
        return nullptr;
    UnlinkFrame(this, m_ppCell);
    // A null cell marks the frame as closed, so the destructor after an early Leave does nothing.
    m_ppCell = nullptr;
    return pOuter;
}
