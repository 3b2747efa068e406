#pragma once
#include "core/Sticky.h"

// Slot order is fixed: the interface crosses shared-library boundaries.
class IBaseLogger : public virtual ISticky {
public:
    virtual int GetLogLevel() = 0;
};
