#pragma once
// A counted pointer member that other threads read and replace under the
// owner's lock. Readers get a counted copy, and the replaced object is
// released outside the lock (its release may log or take other locks).
#include <utility>

#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"

// Replaces a counted pointer member that only its owner's thread touches:
// the new reference is taken first and the old one released after the member
// points at the new, so replacing an object with itself, or one whose
// release reaches back into the member, is safe.
template <class T>
void ReplaceSticky(T*& pHeld, T* pNew)
{
    if (pNew != nullptr)
        pNew->AddRef();
    T* pOld = std::exchange(pHeld, pNew);
    if (pOld != nullptr)
        pOld->Release();
}

template <class T>
void ReplaceStickyUnderLock(CMutualExclusion& lock, T*& pHeld, T* pNew)
{
    if (pNew != nullptr)
        pNew->AddRef();
    T* pOld;
    {
        CMutualExclusionLock held(lock, kInfiniteWait);
        pOld = std::exchange(pHeld, pNew);
    }
    if (pOld != nullptr)
        pOld->Release();
}

// The caller releases what it gets (null stays null).
template <class T>
T* CopyStickyUnderLock(CMutualExclusion& lock, T* const& pHeld)
{
    CMutualExclusionLock held(lock, kInfiniteWait);
    if (pHeld != nullptr)
        pHeld->AddRef();
    return pHeld;
}
