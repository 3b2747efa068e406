#pragma once
// Offers the scheduler that the timed sending work runs on.
#include <cstdint>

class IScheduler;

class ISendingContextProvider {
public:
    // The scheduler, without a reference for the caller; iValue is an out
    // value (0 here).
    virtual IScheduler* GetScheduler(int32_t& iValue) = 0;

protected:
    ~ISendingContextProvider() = default;
};
