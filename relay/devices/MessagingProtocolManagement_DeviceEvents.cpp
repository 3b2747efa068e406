// Device events and locations: checked against the device's login, applied
// to its records, written to the histories and relayed to the monitors.
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/IScheduler.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecordersCollection.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/history/DeviceLocation.h"
#include "records/history/EventsHistory.h"
#include "records/history/LastDeviceLocations.h"
#include "records/history/LocationsHistory.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/devices/CaptureDeviceChannelsVector.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/monitors/MonitorChannelsVector.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MediaStreamsMap.h"
#include "streams/MonitorHandler.h"

namespace {

constexpr int32_t kViewLocationPermission = 23;

// Plain copy of the three recording switches this file needs. Every default is false, so a missing
// configuration means that nothing is recorded and no separate device histories are used.
struct SHistoryFlags {
    bool bEvents = false;
    bool bLocations = false;
    bool bSeparate = false;
};

// Takes the settings by value in one call, so the three flags of a result come from the same read.
// Callers read them afresh for each event or location, and a changed setting therefore applies
// from the next one on.
SHistoryFlags ReadHistoryFlags(CMediaRecorderConfiguration* pConfiguration)
{
    SHistoryFlags flags;
    if (pConfiguration != nullptr) {
        const SMediaRecorderSettings settings = pConfiguration->GetSettings();
        flags.bEvents = settings.RecordEvents;
        flags.bLocations = settings.RecordLocations;
        flags.bSeparate = settings.SeparateDeviceFolders;
    }
    return flags;
}

// Writes one warning for a refused event. The level is tested first, so a logger set above
// warnings costs no record building. With bDevice false the device ID is left out, which suits the
// refusal where the message named no usable device.
void LogEventRefusal(IXMLLogger* pLogger, const wchar_t* wszText, const std::wstring& type, int32_t iDeviceID,
                     bool bDevice, CMessagingConnectionContext* pContext)
{
    if (pLogger == nullptr || pLogger->GetLogLevel() > LOG_LEVEL_WARNING)
        return;
    CXMLLogMessage record(wszText);
    record.AddWideStringParameter(L"Event Type", type);
    if (bDevice)
        record.AddIntParameter(L"Device ID", iDeviceID);
    std::string remote;
    // The address is added only if the connection can supply it; the warning is logged either way.
    if (pContext->GetRemoteAddressText(remote))
        record.AddStringParameter(L"Remote Address", remote);
    record.Log(pLogger, LOG_LEVEL_WARNING);
}

}  // namespace

// Checks run from cheap to specific: media messages switched on, known type, positive device ID,
// device online, and finally that this connection belongs to that device. Only after the last one
// may the event change the device's records. The return value tells whether the event was
// accepted, and each refusal past the first check leaves a warning.
bool CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext,
                                                            SMessageBuffer* pBuffer)
{
    CTraceScope trace("MPM::HCDE");
    if (pContext == nullptr || pBuffer == nullptr || !IsMediaMessagesOn(pContext))
        return false;
    CXMLElement element = CMessagingConnectionContext::GetMessageElement(pBuffer);
    // The raw type text is kept beside the parsed event because an unknown type parses to the
    // undefined value, and the warning can then still show what was sent.
    std::wstring type;
    element.GetAttribute(L"cvn:Type", type);
    SCaptureDeviceEvent event;
    event.ReadXML(element);
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    if (event.m_eType == CaptureDeviceEventUndefined) {
        LogEventRefusal(pLogger, L"Event rejected because event type is unknown.", type, event.m_iDeviceID, true,
                        pContext);
        return false;
    }
    if (event.m_iDeviceID <= 0) {
        LogEventRefusal(pLogger, L"Event rejected because device is unspecified.", type, 0, false, pContext);
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(event.m_iDeviceID, device) == nullptr) {
        // An oversleep event is the one type accepted for a device that is not online. With no
        // channel there is nothing to match the connection against or to apply the event to, so it
        // goes straight to AddCaptureDeviceEvent and its text is not relayed to the monitor
        // channels.
        if (event.m_eType != CaptureDeviceEventDeviceOversleep) {
            LogEventRefusal(pLogger, L"Event rejected because device is offline", type, event.m_iDeviceID, true,
                            pContext);
            return false;
        }
        AddCaptureDeviceEvent(event);
        return true;
    }
    // Naming an online device is not enough: the sending connection must be one of that device's
    // own, otherwise one login could report events for another device.
    if (!device->FindConnection(pContext)) {
        LogEventRefusal(pLogger, L"Event rejected because of invalid device context", type, event.m_iDeviceID, true,
                        pContext);
        return false;
    }
    // The channel takes the event before it is recorded and relayed, so whatever runs in the later
    // steps finds the device already updated.
    device->ApplyEvent(event);
    AddCaptureDeviceEvent(event);
    // Monitors receive the original message text, not one rebuilt from the parsed event.
    const std::string& text = CMessagingConnectionContext::GetMessageText(pBuffer);
    if (m_pMonitors && !text.empty())
        m_pMonitors->SendMessageToMonitors(text.data(), static_cast<int>(text.size()), device.Get(), 4);
    return true;
}

// Picks the shared history or, with separate folders on, the one owned by the device's channel. In
// the second case the result is null if the device is offline, and the caller must keep holder
// alive while it uses the returned raw pointer.
CEventsHistory* CMessagingProtocolManagement::GetEventsHistoryFor(int32_t iDeviceID,
                                                                  CStickyPtr<CCaptureDeviceChannel>& holder)
{
    CTraceScope trace("MPM::GREH");
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (!ReadHistoryFlags(pConfiguration).bSeparate)
        return m_pEventsHistory.get();
    if (FindDevice(iDeviceID, holder) == nullptr)
        return nullptr;
    bool bCreated = false;
    CEventsHistory* pHistory = holder->GetEventsHistory(bCreated);
    // Setup is done only by the call that created the history; later calls get it back as it was
    // configured then.
    if (bCreated) {
        pHistory->SetRecorderConfiguration(pConfiguration);
        pHistory->SetFileDeviceID(iDeviceID);
        pHistory->SetSwitchFilesByDay(true);
        pHistory->SetLastStatusSource(static_cast<IHasLastDeviceStatus*>(this));
    }
    return pHistory;
}

// Follows the same choice and the same holder rule as GetEventsHistoryFor, but sets no source for
// the last device status.
CLocationsHistory* CMessagingProtocolManagement::GetLocationsHistoryFor(int32_t iDeviceID,
                                                                        CStickyPtr<CCaptureDeviceChannel>& holder)
{
    CTraceScope trace("MPM::GRLH");
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (!ReadHistoryFlags(pConfiguration).bSeparate)
        return m_pLocationsHistory.get();
    if (FindDevice(iDeviceID, holder) == nullptr)
        return nullptr;
    bool bCreated = false;
    CLocationsHistory* pHistory = holder->GetLocationsHistory(bCreated);
    if (bCreated) {
        pHistory->SetRecorderConfiguration(pConfiguration);
        pHistory->SetFileDeviceID(iDeviceID);
        pHistory->SetSwitchFilesByDay(true);
    }
    return pHistory;
}

// Passes the event to the media streams, then to the history if event recording is on, then to the
// monitor handlers. A missing history skips only the recording; the handlers are still called.
void CMessagingProtocolManagement::AddCaptureDeviceEvent(const SCaptureDeviceEvent& event)
{
    CTraceScope trace("MPM::ACDE");
    if (m_pMediaStreams)
        m_pMediaStreams->AcceptCaptureDeviceEvent(event);
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (ReadHistoryFlags(pConfiguration).bEvents) {
        CStickyPtr<CCaptureDeviceChannel> device;
        if (CEventsHistory* pHistory = GetEventsHistoryFor(event.m_iDeviceID, device)) {
            // The flag is read once, so the way the event is logged and the decision to schedule a
            // flush agree even if the flag changes in between.
            const bool bStorage = m_bStorageFlag.load();
            bool bSwitched = false;
            pHistory->LogEvent(event, !bStorage, bSwitched);
            CStickyPtr<IScheduler> storage;
            if (bStorage && m_pWriteEventsTask && GetStorageSchedulerHeld(storage) != nullptr) {
                // No reference for the job: the storage scheduler runs no
                // more once the threads stopped, before the members go.
                storage->Schedule(0, "flush event", m_pWriteEventsTask.get(), nullptr, nullptr,
                                  static_cast<uintptr_t>(static_cast<uint32_t>(event.m_iDeviceID)), 0);
            }
        }
    }
    if (m_pMonitorHandlers) {
        // The loop walks a snapshot held in a local, so the list it iterates stays the same until
        // the loop ends.
        const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
        if (handlers)
            for (IMonitorHandler* pHandler : *handlers)
                pHandler->HandleDeviceEvent(event);
    }
}

// Returns the flush mark of one device, creating it unset on first use; key 0 stands for the
// shared history. The lock covers only the lookup. Each mark is a separate heap object, so the
// returned reference stays good when other entries are added, and callers then work on it
// atomically without the lock.
std::atomic<bool>& CMessagingProtocolManagement::LocationsFlushMark(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_csFlushMarks, kInfiniteWait);
    std::unique_ptr<std::atomic<bool>>& mark = m_locationsFlushMarks[iDeviceID];
    if (!mark)
        mark = std::make_unique<std::atomic<bool>>(false);
    return *mark;
}

bool CMessagingProtocolManagement::DistributeDeviceLocation(const SDeviceLocation& original,
                                                            SBinaryPacketFields* pPacket, bool bDetachPacket)
{
    CTraceScope trace("MPM::DDL");
    // Works on a copy because the first-location flag may be added below. Handlers and history see
    // that flag, while the caller's location stays unchanged.
    SDeviceLocation location = original;
    const int32_t iDeviceID = location.DeviceID;
    if (m_pDeviceLocations) {
        bool bNew = false;
        m_pDeviceLocations->SetDeviceLocation(location, bNew);
        if (bNew)
            location.Flags |= SDeviceLocation::FirstLocation;
    }
    if (m_pMonitorHandlers) {
        const CMonitorHandlersVector::Snapshot handlers = m_pMonitorHandlers->GetSnapshot();
        if (handlers)
            for (IMonitorHandler* pHandler : *handlers)
                pHandler->HandleDeviceLocation(location);
    }
    // A time counts as full only if it is marked valid and lies strictly above the limit; a value
    // equal to the limit is treated as a time of day and does not reach HandleGlobalTime.
    const bool bFullTime =
        (location.Flags & SDeviceLocation::GlobalTimeValid) != 0 && location.GlobalTime > kGlobalTimeOfDayLimit;
    if (bFullTime)
        HandleGlobalTime(static_cast<int64_t>(location.GlobalTime), 2);
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (ReadHistoryFlags(pConfiguration).bLocations) {
        CStickyPtr<CCaptureDeviceChannel> device;
        // A location with full time is always a candidate for recording. One without it is
        // recorded only if the device is online and its status says it has no global time, so a
        // device that does have global time gets no entries with incomplete times.
        bool bRecord = bFullTime;
        if (!bRecord && FindDevice(iDeviceID, device) != nullptr) {
            // The lambda sets bRecord by reference, so the line after it depends on ChangeRecords
            // having run it before returning.
            m_pDevices->ChangeRecords(device.Get(), [&] { bRecord = !device->GetStatusExtension()->GetHasGlobalTime(); });
        }
        // Declared outside the inner block so that the channel owning a separate history is held
        // until the logging and scheduling are done.
        CStickyPtr<CCaptureDeviceChannel> historyHolder;
        CLocationsHistory* pHistory = bRecord ? GetLocationsHistoryFor(iDeviceID, historyHolder) : nullptr;
        if (pHistory != nullptr) {
            const bool bStorage = m_bStorageFlag.load();
            const int32_t iBuffered = pHistory->LogLocation(location, !bStorage);
            CStickyPtr<IScheduler> storage;
            if (bStorage && iBuffered > 0 && m_pWriteLocationsTask && GetStorageSchedulerHeld(storage) != nullptr) {
                // One pending flush per device: the task clears the mark
                // before it writes, so a later location schedules the next.
                const bool bShared = pHistory == m_pLocationsHistory.get();
                std::atomic<bool>& mark = LocationsFlushMark(bShared ? 0 : iDeviceID);
                // exchange returns the previous value, so of several threads logging at once only
                // the one that finds false schedules a job. For example, three locations logged
                // before the job runs lead to one flush that writes all three.
                if (!mark.exchange(true)) {
                    storage->Schedule(0, "flush locations", m_pWriteLocationsTask.get(), nullptr, nullptr,
                                      static_cast<uintptr_t>(static_cast<uint32_t>(bShared ? 0 : iDeviceID)), 0);
                }
            }
        }
    }
    if (pPacket == nullptr)
        return true;
    // Detaching comes before the packet is handed on, since sending may go on using it after the
    // caller's buffer is gone.
    if (bDetachPacket)
        pPacket->DetachBuffer();
    DistributeDevicePacketToRemoteMonitors(pPacket, iDeviceID, kViewLocationPermission);
    return true;
}

// Sends the packet to the monitors permitted to see this device and returns how many were chosen.
// An offline device or a missing monitor map gives zero, which still completes the packet.
int CMessagingProtocolManagement::DistributeDevicePacketToRemoteMonitors(SBinaryPacketFields* pPacket,
                                                                         int32_t iDeviceID, int32_t iPermission)
{
    CTraceScope trace("MPM::DDPTRM");
    if (pPacket == nullptr)
        return 0;
    CMonitorChannelsVector chosen;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (m_pMonitors && FindDevice(iDeviceID, device) != nullptr)
        m_pMonitors->CollectPermittedMonitors(device.Get(), iPermission, chosen);
    const int iChosen = static_cast<int>(chosen.GetCount());
    {
        // The status is tested and changed under the packet's lock as one step, and only a locked
        // packet becomes send-once; any other status is left alone.
        CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
        if (pPacket->m_iPoolStatus.load() == BPS_LOCK)
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    }
    // The count is set from the same choice the sends walk, and a packet
    // nobody takes is completed once.
    pPacket->m_iPendingTransports.store(iChosen > 0 ? iChosen : 1);
    // With three monitors the pending count is 3 and each send accounts for one; with none it is
    // 1, and this direct call accounts for it. The count must be stored before either branch
    // starts.
    if (iChosen == 0)
        pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
    else
        chosen.SendDataPacketToMonitors(pPacket);
    return iChosen;
}

void CMessagingProtocolManagement::WriteEventsTask(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    CTraceScope trace("MPM::TTWETF");
    // Undoes the cast made when scheduling. Going through uint32_t keeps the ID in the low 32 bits
    // without sign extension, so the same value comes back.
    FlushDeviceEvents(static_cast<int32_t>(static_cast<uint32_t>(key1)));
}

void CMessagingProtocolManagement::WriteLocationsTask(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    CTraceScope trace("MPM::TTWMLTF");
    FlushDeviceLocations(static_cast<int32_t>(static_cast<uint32_t>(key1)));
}

// Looks the history up again by ID when the job runs, because the job carries no channel
// reference. If the device has no history to offer by then, nothing is written.
void CMessagingProtocolManagement::FlushDeviceEvents(int32_t iDeviceID)
{
    CTraceScope trace("MPM::FELTF");
    if (m_bReleasing.load())
        return;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (CEventsHistory* pHistory = GetEventsHistoryFor(iDeviceID, device))
        pHistory->WriteMonitorEventsToFile();
}

void CMessagingProtocolManagement::FlushDeviceLocations(int32_t iDeviceID)
{
    CTraceScope trace("MPM::FLATF");
    // Cleared even when the release check below ends the job, so the mark never stays set after a
    // job has run.
    LocationsFlushMark(iDeviceID).store(false);
    if (m_bReleasing.load())
        return;
    CStickyPtr<CCaptureDeviceChannel> device;
    // Key 0 goes directly to the shared history, matching the key used when the flush was
    // scheduled, and needs no device lookup.
    CLocationsHistory* pHistory =
        iDeviceID == 0 ? m_pLocationsHistory.get() : GetLocationsHistoryFor(iDeviceID, device);
    if (pHistory != nullptr)
        pHistory->WriteMultipleLocationsToFile(true);
}

// Writes out everything still buffered, on the calling thread and without the release check that
// the flush jobs make. Shared and per-device histories are both visited whatever the current
// folder setting is, since either may hold entries from before it changed.
void CMessagingProtocolManagement::WriteBufferedHistories()
{
    CTraceScope trace("MPM::WBH");
    if (m_pLocationsHistory)
        m_pLocationsHistory->WriteMultipleLocationsToFile(true);
    if (m_pEventsHistory)
        m_pEventsHistory->WriteMonitorEventsToFile();
    if (!m_pDevices)
        return;
    CCaptureDeviceChannelsVector devices(static_cast<IRelayRegistryServices*>(this));
    // The files are written while walking a snapshot, so devices may come and go in the map
    // meanwhile.
    m_pDevices->TakeSnapshot(devices);
    for (size_t i = 0; i < devices.GetCount(); ++i) {
        // Peek may give null for a device that has recorded nothing separately, and such a device
        // is passed over.
        if (CLocationsHistory* pHistory = devices.Get(i)->PeekLocationsHistory())
            pHistory->WriteMultipleLocationsToFile(true);
        if (CEventsHistory* pHistory = devices.Get(i)->PeekEventsHistory())
            pHistory->WriteMonitorEventsToFile();
    }
}
