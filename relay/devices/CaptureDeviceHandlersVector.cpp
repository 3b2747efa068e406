/*
 * Keeps the handlers of in-program devices in an immutable shared list that is replaced on each
 * change. Add and Remove copy the list under the lock, change the copy and publish it; readers
 * take the current list under the lock and call the handlers without it. A handler may therefore
 * still be called after Remove returns, by a walk that began earlier. The time setting walks the
 * same list to find the zone rules that turn a global time into clock time.
 */
#include "relay/devices/CaptureDeviceHandlersVector.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "streams/MonitorHandler.h"

namespace {

// Each list owns one reference per handler, taken here and given back by the deleter when the last
// snapshot of the list goes. Two lists that share a handler count it separately, so dropping the
// old one does not take away the reference of the new one.
std::shared_ptr<const std::vector<ICaptureDeviceHandler*>> MakeList(const std::vector<ICaptureDeviceHandler*>& list)
{
    for (ICaptureDeviceHandler* pHandler : list)
        pHandler->AddRef();
    return std::shared_ptr<const std::vector<ICaptureDeviceHandler*>>(
        new std::vector<ICaptureDeviceHandler*>(list), [](const std::vector<ICaptureDeviceHandler*>* pList) {
            for (ICaptureDeviceHandler* pHandler : *pList)
                pHandler->Release();
            delete pList;
        });
}

const wchar_t* SourceName(int iSource)
{
    switch (iSource) {
    case TIME_SOURCE_NTP:
        return L"NTP";
    case TIME_SOURCE_GPS:
        return L"GPS";
    default:
        return L"Undefined";
    }
}

std::wstring TimeText(const SDateTime& time)
{
    std::wstring text;
    return DateTimeToWString(time, text);
}

}  // namespace

CCaptureDeviceHandlersVector::CCaptureDeviceHandlersVector() : m_readClock([](SDateTime& now) { GetLocalDateTime(now); })
{
}

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector()
{
    Clear();
}

bool CCaptureDeviceHandlersVector::Add(ICaptureDeviceHandler* pHandler)
{
    if (pHandler == nullptr)
        return false;
    // Declared before the lock and so destroyed after it: the Release calls of the old list run
    // with the lock free.
    Snapshot pOld;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    std::vector<ICaptureDeviceHandler*> list;
    if (m_pHandlers)
        list = *m_pHandlers;
    if (std::find(list.begin(), list.end(), pHandler) != list.end())
        return false;
    list.push_back(pHandler);
    pOld = std::exchange(m_pHandlers, MakeList(list));
    return true;
}

bool CCaptureDeviceHandlersVector::Remove(ICaptureDeviceHandler* pHandler)
{
    Snapshot pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (!m_pHandlers)
            return false;
        std::vector<ICaptureDeviceHandler*> list = *m_pHandlers;
        const auto it = std::find(list.begin(), list.end(), pHandler);
        if (it == list.end())
            return false;
        list.erase(it);
        // A list that becomes empty is stored as a null snapshot, the same state as before the
        // first Add.
        pOld = std::exchange(m_pHandlers, list.empty() ? Snapshot() : MakeList(list));
    }
    // The old list's references go outside the lock.
    return true;
}

void CCaptureDeviceHandlersVector::Clear()
{
    CTraceScope trace("CDHV::Clr");
    Snapshot pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The move leaves the member null. The references go when pOld is destroyed, after the
        // inner block has freed the lock.
        pOld = std::move(m_pHandlers);
    }
}

int CCaptureDeviceHandlersVector::GetCount()
{
    const Snapshot snapshot = GetSnapshot();
    return snapshot ? static_cast<int>(snapshot->size()) : 0;
}

CCaptureDeviceHandlersVector::Snapshot CCaptureDeviceHandlersVector::GetSnapshot()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The copy raises the list's count under the lock, so a change made right afterwards cannot
    // destroy the list the caller is about to walk.
    return m_pHandlers;
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::Find(int32_t iDeviceID)
{
    CTraceScope trace("CDHV::FD");
    const Snapshot snapshot = GetSnapshot();
    if (!snapshot)
        return nullptr;
    for (ICaptureDeviceHandler* pHandler : *snapshot) {
        const CCaptureDeviceConfiguration* pConfiguration = pHandler->GetConfiguration();
        // A handler that has no configuration yet is passed over, not taken as a match for any id.
        if (pConfiguration != nullptr && pConfiguration->DeviceID == iDeviceID) {
            // Counted while the snapshot still holds the handler. Without this, a Remove at the
            // same time could leave the caller with a handler whose last reference went with the
            // snapshot.
            pHandler->AddRef();
            return pHandler;
        }
    }
    return nullptr;
}

void CCaptureDeviceHandlersVector::HandleLocalRecordingStatusChange(int32_t iValue)
{
    CTraceScope trace("CDHV::HLRSC");
    if (const Snapshot snapshot = GetSnapshot())
        for (ICaptureDeviceHandler* pHandler : *snapshot)
            pHandler->HandleRecordingStatus(iValue);
}

void CCaptureDeviceHandlersVector::HandlePacketSendFailure()
{
    CTraceScope trace("CDHV::HPSF");
    if (const Snapshot snapshot = GetSnapshot())
        for (ICaptureDeviceHandler* pHandler : *snapshot)
            pHandler->HandlePacketSendFailure();
}

void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(int32_t iState)
{
    CTraceScope trace("CDHV::HSFS");
    if (const Snapshot snapshot = GetSnapshot())
        for (ICaptureDeviceHandler* pHandler : *snapshot)
            pHandler->HandleStorageFunctionalState(iState);
}

void CCaptureDeviceHandlersVector::SetClockReader(ClockReader reader)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_readClock = std::move(reader);
}

void CCaptureDeviceHandlersVector::SetTimeByGlobalTime(IXMLLogger* pLogger, int64_t llTime, int iSource,
                                                       const ClockSetter& setClock)
{
    CTraceScope trace("CDHV::TBGT");
    const Snapshot snapshot = GetSnapshot();
    // Other sources end here, so the choice of the rule below needs only the two cases.
    if (!snapshot || snapshot->empty() || (iSource != TIME_SOURCE_NTP && iSource != TIME_SOURCE_GPS))
        return;
    // The reader is copied under the lock and called outside it, so SetClockReader can replace it
    // meanwhile and a slow reader holds up nobody.
    ClockReader readClock;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        readClock = m_readClock;
    }
    SDateTime clock;
    clock.Clear();
    if (readClock)
        readClock(clock);
    const bool bSane = clock.IsValid();
    const int64_t llClock = clock.ToSeconds();
    const STimeRules* pRules = nullptr;
    // Registration order decides: the first handler with a zone name and the switch for this
    // source supplies the rules, and later ones are not asked. The snapshot keeps that handler
    // counted while pRules is in use.
    for (ICaptureDeviceHandler* pHandler : *snapshot) {
        CCaptureDeviceRules* pDeviceRules = pHandler->GetRules();
        if (pDeviceRules == nullptr)
            continue;
        const STimeRules& rules = pDeviceRules->GetTimeRules();
        const bool bTakesSource =
            iSource == TIME_SOURCE_NTP ? rules.SynchronizationNTP : rules.SynchronizationLocation;
        if (!rules.ZoneName.empty() && bTakesSource) {
            pRules = &rules;
            break;
        }
    }
    if (pRules == nullptr)
        return;
    // Zone minutes, plus an hour for daylight time, turned into seconds: with ZoneMinutes 60 and
    // ZoneDST set, a llTime of 1000000 gives 1000000 + 120 * 60 = 1007200.
    const int64_t llNew = llTime + static_cast<int64_t>(pRules->ZoneMinutes + (pRules->ZoneDST ? 60 : 0)) * 60;
    const int64_t llDifference = llClock > llNew ? llClock - llNew : llNew - llClock;
    // A valid clock that is 2 seconds off stays as it is, and one 3 seconds off is set. An invalid
    // clock is set whatever the difference says.
    if (bSane && llDifference < 3)
        return;
    SDateTime newTime;
    newTime.Clear();
    newTime.FromSeconds(llNew);
    if (setClock)
        setClock(newTime);
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(bSane ? L"Found time difference" : L"Setting insane time");
    message.AddWideStringParameter(L"Source", SourceName(iSource));
    message.AddWideStringParameter(L"New-Time", TimeText(newTime));
    // The old time and the difference tell something only when the clock was valid before.
    if (bSane) {
        message.AddWideStringParameter(L"Old-Time", TimeText(clock));
        message.AddWideStringParameter(L"Difference", std::to_wstring(llDifference));
    }
    message.Log(pLogger, LOG_LEVEL_WARNING);
}
