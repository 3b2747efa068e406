#pragma once
// The one reference count of every shared object. Shared interfaces derive
// from ISticky as a virtual base, so an object with several interfaces has a
// single count. A new object starts at 0; its creator takes the first reference.

class ISticky {
public:
    virtual int AddRef() = 0;
    // At 0 the object is destroyed; the caller must not touch it again.
    virtual int Release() = 0;

protected:
    virtual ~ISticky() = default;
};
