#pragma once
// Runs a member function of another object as a thread body.
#include <cstdint>

#include "core/SimpleThread.h"

template <class T>
class CSimpleThreadDelegate : public CSimpleThread {
public:
    using Method = void (T::*)(uintptr_t param);

    CSimpleThreadDelegate(T* pObject, Method method) : m_pObject(pObject), m_method(method) {}

    int ThreadMain(uintptr_t param) override
    {
        (m_pObject->*m_method)(param);
        return 0;
    }

private:
    T* m_pObject;
    Method m_method;
};
