#pragma once
// The capture devices served inside the program, in registration order.
// Copy-on-write: a change makes a new list, and every fan-out walks the
// list it took, so handlers may join or leave while the polling threads
// run. Each handler is counted while a list holds it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/text/DateTime.h"

class ICaptureDeviceHandler;
class IXMLLogger;

// The time sources of the time setting.
enum : int {
    TIME_SOURCE_UNDEFINED = 0,
    TIME_SOURCE_NTP = 1,
    TIME_SOURCE_GPS = 2,
};

class CCaptureDeviceHandlersVector {
public:
    using Snapshot = std::shared_ptr<const std::vector<ICaptureDeviceHandler*>>;
    using ClockReader = std::function<void(SDateTime&)>;
    using ClockSetter = std::function<void(const SDateTime&)>;

    CCaptureDeviceHandlersVector();
    ~CCaptureDeviceHandlersVector();
    CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
    CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

    // With a reference; false for none or one already listed.
    bool Add(ICaptureDeviceHandler* pHandler);
    // False when it was not listed.
    bool Remove(ICaptureDeviceHandler* pHandler);
    void Clear();
    int GetCount();
    Snapshot GetSnapshot();

    // The first handler whose configuration names the device, counted in
    // the holder's way: the caller releases it. Null when none.
    ICaptureDeviceHandler* Find(int32_t iDeviceID);

    // Fan-outs.
    void HandleLocalRecordingStatusChange(int32_t iValue);
    void HandlePacketSendFailure();
    void HandleStorageFunctionalState(int32_t iState);

    // The computer's clock, read through the clock seam (local time by
    // default); tests replace it.
    void SetClockReader(ClockReader reader);
    // The time setting from a global time (Unix seconds) of a source:
    // through the first handler whose time rules take that source, the
    // clock is set when it is insane or 3 seconds or more off.
    void SetTimeByGlobalTime(IXMLLogger* pLogger, int64_t llTime, int iSource, const ClockSetter& setClock);

private:
    CMutualExclusion m_lock;
    Snapshot m_pHandlers;
    ClockReader m_readClock;  // under the lock
};
