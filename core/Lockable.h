#pragma once
// An object that outside users lock as a whole (a connection context, an
// agent). The counted form joins the object's one reference count.
#include <cstdint>

#include "core/Sticky.h"

class ILockable {
public:
    // The limit in milliseconds (kInfiniteWait waits without limit); true
    // when the lock is held. Recursive for the owning thread.
    virtual bool Lock(uint32_t dwMilliseconds) = 0;
    virtual bool Unlock() = 0;

protected:
    ~ILockable() = default;
};

class ILockableSticky : public virtual ISticky, public virtual ILockable {
};
