#pragma once
// Replaces a counted pointer member: the new object's reference is taken
// first and the old one is released after the member points at the new, so
// replacing an object with itself, or one whose release reaches back into
// the member, is safe.
#include <utility>

template <class T>
void ReplaceSticky(T*& pHeld, T* pNew)
{
    if (pNew != nullptr)
        pNew->AddRef();
    T* pOld = std::exchange(pHeld, pNew);
    if (pOld != nullptr)
        pOld->Release();
}
