/*
 * Passes events to the registered handlers in the order they were added, or hands a message to a
 * single one picked by its position. A delivery copies the shared pointer to the current list
 * under the lock and calls the handlers after the lock is gone, so a handler may itself add
 * handlers or clear the list. A published list is not changed again: adding builds a longer one
 * and puts it in place. A delivery already under way keeps its old list, and may therefore still
 * reach handlers after a clear.
 */
#include "relay/monitors/MonitorHandlersVector.h"

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "streams/MonitorHandler.h"

namespace {

// A list that holds its own reference to each handler, dropped with the
// list (by the last snapshot that still uses it).
std::shared_ptr<std::vector<IMonitorHandler*>> MakeHandlers(const std::vector<IMonitorHandler*>& handlers)
{
    // Each list counts its handlers for itself: a handler that stands in both the old and the new
    // list during an Add has a reference from each, and dropping the old list gives back only its
    // own.
    for (IMonitorHandler* pHandler : handlers)
        pHandler->AddRef();
    return std::shared_ptr<std::vector<IMonitorHandler*>>(new std::vector<IMonitorHandler*>(handlers),
                                                          [](std::vector<IMonitorHandler*>* pList) {
                                                              // This runs on whichever thread lets go of the list
                                                              // last. That may be a thread that was delivering an
                                                              // event, so a handler's final Release can happen
                                                              // there.
                                                              for (IMonitorHandler* pHandler : *pList)
                                                                  pHandler->Release();
                                                              delete pList;
                                                          });
}

}  // namespace

CMonitorHandlersVector::~CMonitorHandlersVector()
{
    Clear();
}

int CMonitorHandlersVector::Add(IMonitorHandler* pHandler)
{
    // A null handler is not stored, and 0 cannot be mistaken for an id because ids start at 1.
    if (pHandler == nullptr)
        return 0;
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Works on a copy because snapshots may be walking the current list without the lock; a
    // push_back on it could move its storage under them.
    std::vector<IMonitorHandler*> handlers;
    if (m_pHandlers)
        handlers = *m_pHandlers;
    handlers.push_back(pHandler);
    // The new list has counted its handlers before the assignment lets go of the old one, so no
    // handler loses its last reference here, even when the old list is freed at once.
    m_pHandlers = MakeHandlers(handlers);
    // Counted under the same lock as the list, so concurrent adds get their ids in the order of
    // their entries.
    return ++m_iAdded;
}

void CMonitorHandlersVector::Clear()
{
    CTraceScope trace("MHV::Clr");
    std::shared_ptr<std::vector<IMonitorHandler*>> pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The move leaves the member null: deliveries that start from now on find no list and do
        // nothing.
        pOld = std::move(m_pHandlers);
    }
    // The references go with the last snapshot that still uses the list,
    // outside the list's lock.
    pOld.reset();
}

int CMonitorHandlersVector::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The pointer is null before the first Add and after a Clear; both count as 0.
    return m_pHandlers ? static_cast<int>(m_pHandlers->size()) : 0;
}

CMonitorHandlersVector::Snapshot CMonitorHandlersVector::GetSnapshot()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Copies only the pointer, not the list. The type returned points to a const list, so a reader
    // cannot change what others are walking.
    return m_pHandlers;
}

// The calls run one after another on the caller's thread, so a slow handler holds up the handlers
// after it as well as the caller.
template <class Call>
void CMonitorHandlersVector::ForEach(Call call)
{
    // This local copy keeps the list and its references alive until the loop ends, even if another
    // thread clears the handlers meanwhile.
    const Snapshot snapshot = GetSnapshot();
    if (!snapshot)
        return;
    for (IMonitorHandler* pHandler : *snapshot)
        call(*pHandler);
}

// The pointer returned has no reference of its own: the caller must keep the snapshot for as long
// as it uses the handler.
IMonitorHandler* CMonitorHandlersVector::At(const Snapshot& snapshot, int32_t iIndex)
{
    // With 3 handlers, 1 to 3 are accepted, while 0 and 4 give null. The test against 1 is needed
    // because 0 would pass the size test and then index before the start of the list.
    if (!snapshot || iIndex < 1 || static_cast<size_t>(iIndex) > snapshot->size())
        return nullptr;
    return (*snapshot)[static_cast<size_t>(iIndex) - 1];
}

void CMonitorHandlersVector::DeviceConfig(const CCaptureDeviceConfiguration& configuration)
{
    // The lambdas here and below capture their arguments by reference, which holds because ForEach
    // makes all its calls before it returns.
    ForEach([&](IMonitorHandler& h) { h.HandleCaptureDeviceConfig(configuration); });
}

void CMonitorHandlersVector::DeviceStatus(const CCaptureDeviceStatus& status)
{
    ForEach([&](IMonitorHandler& h) { h.AcceptCaptureDeviceStatus(status); });
}

void CMonitorHandlersVector::DeviceRules(const CCaptureDeviceRules& rules)
{
    ForEach([&](IMonitorHandler& h) { h.HandleCaptureDeviceRules(rules); });
}

void CMonitorHandlersVector::StatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    ForEach([&](IMonitorHandler& h) { h.HandleStatusExtension(extension); });
}

void CMonitorHandlersVector::StreamTestSuccess()
{
    ForEach([&](IMonitorHandler& h) { h.HandleStreamTestSuccess(); });
}

void CMonitorHandlersVector::MediaPacket(const SMediaPacket& packet)
{
    ForEach([&](IMonitorHandler& h) { h.HandleMediaPacket(packet); });
}

void CMonitorHandlersVector::DeviceLocation(const SDeviceLocation& location)
{
    ForEach([&](IMonitorHandler& h) { h.HandleDeviceLocation(location); });
}

void CMonitorHandlersVector::DeviceEvent(const SCaptureDeviceEvent& event)
{
    ForEach([&](IMonitorHandler& h) { h.HandleDeviceEvent(event); });
}

void CMonitorHandlersVector::SignalQuality(int32_t iDeviceID, uint8_t bySignal)
{
    ForEach([&](IMonitorHandler& h) { h.HandleSignalStrength(iDeviceID, bySignal); });
}

void CMonitorHandlersVector::GpsState(int32_t iDeviceID, int32_t iState)
{
    ForEach([&](IMonitorHandler& h) { h.HandleGPSStatus(iDeviceID, iState); });
}

void CMonitorHandlersVector::BatteryState(const SMeasurements& battery)
{
    ForEach([&](IMonitorHandler& h) { h.HandleBatteryStatus(battery); });
}

void CMonitorHandlersVector::MediaRecordingStatus(int32_t iNodeID, const CRecordingsList& status)
{
    ForEach([&](IMonitorHandler& h) { h.HandleMediaRecordingStatus(iNodeID, status); });
}

void CMonitorHandlersVector::RecordingStatusChange(const CRecordingsList& status)
{
    ForEach([&](IMonitorHandler& h) { h.HandleLocalRecordingStatus(status); });
}

void CMonitorHandlersVector::DeviceTimeValue(int32_t iDeviceID, int32_t iValue)
{
    ForEach([&](IMonitorHandler& h) { h.HandleDeviceActiveTime(iDeviceID, iValue); });
}

void CMonitorHandlersVector::LinkQuality(const SDeviceRecord& report)
{
    ForEach([&](IMonitorHandler& h) { h.HandleChannelSignalReport(report); });
}

void CMonitorHandlersVector::ErrorMessage(const std::wstring& text)
{
    ForEach([&](IMonitorHandler& h) { h.HandleErrorMessage(text); });
}

void CMonitorHandlersVector::DeviceAccessLevel(int32_t iDeviceID, AccessLevel level)
{
    ForEach([&](IMonitorHandler& h) { h.HandleDeviceAccessLevel(iDeviceID, level); });
}

void CMonitorHandlersVector::LocalDeviceHandler(IHasCaptureDeviceInformation* pDevice)
{
    // The handlers all get the same raw pointer, and no reference is taken on it here.
    ForEach([&](IMonitorHandler& h) { h.AddLocalDevice(pDevice); });
}

void CMonitorHandlersVector::LocationEntriesCleared(int32_t iDeviceID)
{
    ForEach([&](IMonitorHandler& h) { h.HandleLocationNotice(iDeviceID); });
}

void CMonitorHandlersVector::MotionDetection(const SVideoChannelSettingsRecord& record)
{
    ForEach([&](IMonitorHandler& h) { h.HandleVideoChannelSettings(record); });
}

void CMonitorHandlersVector::BinaryPacket(const SBinaryPacketFields& packet)
{
    // The form for all handlers; SendBinaryPacket reaches the same handler method for a single
    // position.
    ForEach([&](IMonitorHandler& h) { h.HandleBinaryPacket(packet); });
}

void CMonitorHandlersVector::DeviceImageAddress(int32_t iDeviceID, const std::wstring& address)
{
    ForEach([&](IMonitorHandler& h) { h.HandleDeviceImageAddress(iDeviceID, address); });
}

int CMonitorHandlersVector::SendMonitorMessage(int32_t iMonitorID, const SMonitorMessage& message)
{
    CTraceScope trace("MHV::SMM");
    // One snapshot serves both the lookup and the fallback, so a handler added in between cannot
    // change the outcome halfway.
    const Snapshot snapshot = GetSnapshot();
    if (IMonitorHandler* pHandler = At(snapshot, iMonitorID)) {
        pHandler->HandleMonitorCommand(message);
        return 1;
    }
    // No such position, as with id 0, or id 5 among 3 handlers: the message goes to all of them.
    // The 0 returned means that no single handler was picked, not that nobody got the message.
    if (snapshot)
        for (IMonitorHandler* pHandler : *snapshot)
            pHandler->HandleMonitorCommand(message);
    return 0;
}

bool CMonitorHandlersVector::SendPlaybackPacket(const SPlaybackPacket& packet, int32_t iIndex)
{
    // Held until the method returns, since it is what keeps pHandler alive during the call.
    const Snapshot snapshot = GetSnapshot();
    IMonitorHandler* pHandler = At(snapshot, iIndex);
    if (pHandler == nullptr)
        return false;
    pHandler->HandlePlaybackPacket(packet);
    return true;
}

bool CMonitorHandlersVector::SendPlaybackStatus(const SPlaybackStatus& status, int32_t iIndex)
{
    const Snapshot snapshot = GetSnapshot();
    IMonitorHandler* pHandler = At(snapshot, iIndex);
    // Unlike SendMonitorMessage, a position outside the list has no fallback: nobody gets the
    // status and the caller sees false.
    if (pHandler == nullptr)
        return false;
    pHandler->HandlePlaybackStatus(status);
    return true;
}

bool CMonitorHandlersVector::SendBinaryPacket(int32_t iIndex, const SBinaryPacketFields& packet)
{
    const Snapshot snapshot = GetSnapshot();
    IMonitorHandler* pHandler = At(snapshot, iIndex);
    if (pHandler == nullptr)
        return false;
    pHandler->HandleBinaryPacket(packet);
    return true;
}
