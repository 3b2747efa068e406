#pragma once
// Holders of one reference to a shared object.
#include <utility>

#include "core/Sticky.h"

// Owns the reference it is given (it adds none) and releases it when
// destroyed.
template <class T = ISticky>
class CStickyHolder {
public:
    explicit CStickyHolder(T* pObject = nullptr) : m_pObject(pObject) {}
    ~CStickyHolder()
    {
        if (m_pObject != nullptr)
            m_pObject->Release();
    }
    CStickyHolder(const CStickyHolder&) = delete;
    CStickyHolder& operator=(const CStickyHolder&) = delete;

    T* Get() const { return m_pObject; }
    T* operator->() const { return m_pObject; }
    explicit operator bool() const { return m_pObject != nullptr; }

protected:
    T* m_pObject;
};

// Takes its own reference to what it holds.
template <class T = ISticky>
class CStickyPtr : public CStickyHolder<T> {
public:
    explicit CStickyPtr(T* pObject = nullptr) : CStickyHolder<T>(pObject)
    {
        if (pObject != nullptr)
            pObject->AddRef();
    }
    CStickyPtr(const CStickyPtr& other) : CStickyPtr(other.m_pObject) {}
    CStickyPtr& operator=(const CStickyPtr& other)
    {
        Assign(other.m_pObject);
        return *this;
    }

    // The new object's reference is taken before the old one is released,
    // so assigning an object that only the old one keeps alive is safe.
    void Assign(T* pObject)
    {
        if (pObject == this->m_pObject)
            return;
        if (pObject != nullptr)
            pObject->AddRef();
        T* pOld = std::exchange(this->m_pObject, pObject);
        if (pOld != nullptr)
            pOld->Release();
    }

    // Releases the held object and holds nothing.
    void ReleaseHeld()
    {
        if (T* pOld = std::exchange(this->m_pObject, nullptr))
            pOld->Release();
    }
};
