// Tracker messages: a tracker names itself by its IMEI only, so a provider
// must turn the IMEI into a device; its readings then travel as the
// device's location, GPS state, battery and signal packets.
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/tracker/TrackerMessage.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/devices/TrackerDeviceProvider.h"
#include "streams/CaptureDeviceChannel.h"

namespace {

// Turns one tracker message into ordinary device packets on the tracker's link.
// HandleTrackerPacket asks the installed provider for the device, makes a link if the message came
// without one, finds or creates the device's channel, and hands the readings to
// DistributeTrackerReadings, which builds the packets. The provider and the last unmatched IMEI
// are shared between calls and guarded by m_trackerLock. The link is attached to the channel
// before any reading is processed, and a message refused on the way yields no packets.
constexpr int kLocationPacketType = 19;
// Location flag bits of a tracker position.
constexpr uint32_t kLocationSatellites = 0x02;
constexpr uint32_t kLocationPosition = 0x08;
constexpr uint32_t kLocationGlobalTime = 0x10;
constexpr uint32_t kBatteryPercentValid = 0x04;

// The level is tested first, so no message is built when warnings are off.
void LogTracker(IXMLLogger* pLogger, const wchar_t* wszText, const std::string& imei)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddStringParameter(L"IMEI", imei);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

// The caller labels the number through wszName, because the refusals below do not all use the same
// label.
void LogTrackerDevice(IXMLLogger* pLogger, const wchar_t* wszText, const wchar_t* wszName, int32_t iDeviceID)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddIntParameter(wszName, iDeviceID);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

}  // namespace

// Passing null removes the provider, after which HandleTrackerPacket logs and drops what it gets.
// The lock keeps the swap apart from a handler that is copying the pointer.
void CMessagingProtocolManagement::SetTrackerDeviceProvider(ITrackerDeviceInformationProvider* pProvider)
{
    CStickyPtr<ITrackerDeviceInformationProvider> held(pProvider);
    CMutualExclusionLock lock(m_trackerLock, kInfiniteWait);
    m_trackerProvider = held;
}

// Returns a copy made under the lock, because a handler may be writing the string at that moment.
// HandleTrackerPacket does not clear it on a later match, so it can name a tracker that has since
// become known.
std::string CMessagingProtocolManagement::GetLastUnmatchedImei()
{
    CMutualExclusionLock lock(m_trackerLock, kInfiniteWait);
    return m_lastUnmatchedImei;
}

// A null pContext stands for a datagram without a link, and only then are the address and port
// used. Each such call that passes the checks makes a new link, so a caller that already has the
// tracker's link must pass it.
void CMessagingProtocolManagement::HandleTrackerPacket(CMessagingConnectionContext* pContext,
                                                       const char* szRemoteAddress, int iRemotePort,
                                                       const STrackerMessage& message)
{
    CTraceScope trace("MPM::HTP");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    CStickyPtr<ITrackerDeviceInformationProvider> provider;
    {
        CMutualExclusionLock lock(m_trackerLock, kInfiniteWait);
        // The copy holds its own reference, so the lookup can run outside the lock and the
        // provider survives a swap meanwhile.
        provider = m_trackerProvider;
    }
    if (!provider) {
        LogTracker(pLogger, L"Tracker packet but missing information retriever", message.deviceId);
        return;
    }
    // The holder takes over the reference that FindTrackerDevice returns, which keeps the records
    // alive while the channel copies them.
    CStickyHolder<IHasCaptureDeviceInformation> device(provider->FindTrackerDevice(message.deviceId));
    // Records without a configuration count as unknown too, since the device ID is read from
    // there.
    if (!device || device->GetConfiguration() == nullptr) {
        LogTracker(pLogger, L"Tracker packet for unknown device", message.deviceId);
        CMutualExclusionLock lock(m_trackerLock, kInfiniteWait);
        m_lastUnmatchedImei = message.deviceId;
        return;
    }
    const int32_t iDeviceID = device->GetConfiguration()->DeviceID;
    // Only positive IDs go on: DistributeTrackerReadings casts the ID to unsigned, where -1 would
    // become 4294967295.
    if (iDeviceID <= 0) {
        LogTrackerDevice(pLogger, L"Invalid device identifier", L"Device ID", iDeviceID);
        return;
    }
    if (IsLocalDevice(iDeviceID)) {
        LogTrackerDevice(pLogger, L"Handling config for a local device", L"Device ID", iDeviceID);
        return;
    }
    // This comes before any link or channel is made, so nothing new is started once release is
    // seen, and m_pDevices can be used below without another test.
    if (m_bReleasing.load() || !m_pDevices || !m_pConnections)
        return;

    CStickyPtr<CMessagingConnectionContext> context(pContext);
    if (!context) {
        // A datagram tracker gets a link of its own; it counts as accepted
        // for trust and forwarding and keeps its client role.
        const std::string address = szRemoteAddress != nullptr ? szRemoteAddress : "";
        CStickyHolder<CMessagingConnectionContext> created(CreateContext(false));
        created->StartUdpClientProtocol(this, true, address.c_str(), address.c_str(), iRemotePort, pLogger, nullptr,
                                        ConnectionFormatTrackerTcp);
        created->SetConnectionTimeout(m_iConnectionTimeout, true);
        PublishContext(created.Get());
        CXMLLogMessage begin(L"Tracker Packet Session Beginning");
        begin.AddStringParameter(L"Remote Address", address);
        begin.AddIntParameter(L"Remote Port", iRemotePort);
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
            begin.Log(pLogger, LOG_LEVEL_WARNING);
        created->ReportConnectionState(true);
        // The outer pointer needs its own reference, because created drops its one at the end of
        // this block.
        context.Assign(created.Get());
    }

    CStickyPtr<CCaptureDeviceChannel> channel;
    if (FindDevice(iDeviceID, channel) != nullptr) {
        // A tracker sends many messages over one link, so the link is added only if the channel
        // does not have it yet.
        if (!channel->FindConnection(context.Get()))
            channel->AddConnection(context.Get());
    } else {
        // A new channel uses up one place of the streaming limit. The place is taken before the
        // channel is built, so a refusal here has no channel to undo.
        if (!TakeStreamingApplication()) {
            LogTrackerDevice(pLogger, L"Tracker Rejection (mobile streamers limit reached)", L"ID", iDeviceID);
            return;
        }
        CCaptureDeviceChannel* pNew = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        // This reference is the one the holder below releases; the device map has to keep its own
        // for the channel to outlive this method.
        pNew->AddRef();
        CStickyHolder<CCaptureDeviceChannel> created(pNew);
        created->AddConnection(context.Get());
        created->SetLogger(pLogger);
        created->SetConfiguration(*device->GetConfiguration());
        if (device->GetStatus() != nullptr)
            created->SetStatus(*device->GetStatus());
        // Rules and extended status are written straight into the channel's own records, so both
        // copies are made inside the ChangeRecords callback. A part the provider lacks leaves the
        // channel's record as it was.
        created->ChangeRecords([&] {
            if (device->GetRules() != nullptr)
                *created->GetRules() = *device->GetRules();
            if (device->GetStatusExtension() != nullptr)
                *created->GetStatusExtension() = *device->GetStatusExtension();
        });
        if (device->GetGeoFences() != nullptr)
            created->SetGeoFences(*device->GetGeoFences());
        created->SetCountedAsStreamingApplication(true);
        int iPreviousState = 0;
        if (!m_pDevices->AddNewCaptureDeviceConnection(m_iDevicesLimit.load(), created.Get(), context.Get(),
                                                       iPreviousState)) {
            // The channel did not get into the device map, so the place taken above goes back and
            // the readings are dropped.
            GiveBackStreamingApplications(1);
            return;
        }
        // Monitors are told only of a newly created channel, after it is in the map and before its
        // first readings are processed.
        if (m_pMonitors)
            m_pMonitors->QueueDeviceForMonitors(created.Get());
    }
    DistributeTrackerReadings(context.Get(), iDeviceID, message);
}

void CMessagingProtocolManagement::DistributeTrackerReadings(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                                                             const STrackerMessage& message)
{
    const uint32_t dwDevice = static_cast<uint32_t>(iDeviceID);
    // A record made elsewhere than by the parser may hold impossible values:
    // those never go to a monitor.
    const int present = message.present & message.GetPlausibleReadings();
    // Each reading is a device packet of the tracker's link.
    auto process = [&](const std::function<bool(SBinaryPacketFields&)>& build, int iType) {
        // Without a packet this reading is skipped, but the remaining ones are still tried.
        SBinaryPacketFields* pPacket = AllocateBinaryPacket(iType);
        if (pPacket == nullptr)
            return;
        // Starts as true so that a packet whose build fails is given back too.
        // ProcessContextPacketByType receives the flag and can clear it when it keeps the packet.
        bool bRelease = true;
        if (build(*pPacket))
            ProcessContextPacketByType(pContext, pPacket, bRelease);
        if (bRelease)
            pPacket->GiveBack();
    };
    if ((present & STrackerMessage::PresentPosition) != 0) {
        SLocationRecord location;
        location.dwDeviceID = dwDevice;
        location.dwFlags = kLocationPosition;
        location.dLatitude = message.latitude;
        location.dLongitude = message.longitude;
        // The flags tell the receiver which optional fields are filled. A position with time and
        // status value ends up with 0x08 | 0x10 | 0x02 = 0x1A, a bare position with 0x08.
        if ((present & STrackerMessage::PresentTime) != 0) {
            location.dwFlags |= kLocationGlobalTime;
            location.dwValueA = static_cast<uint32_t>(message.time);
        }
        if ((present & STrackerMessage::PresentStatusValue) != 0) {
            location.dwFlags |= kLocationSatellites;
            location.dwValueB = static_cast<uint32_t>(message.statusValue);
        }
        process([&](SBinaryPacketFields& p) { return p.SetLocationPacket(location); }, kLocationPacketType);
    } else if ((present & STrackerMessage::PresentStatusValue) != 0) {
        // Without a position there is no location packet to carry the status value, so it travels
        // alone; it is never sent both ways.
        process([&](SBinaryPacketFields& p) {
            return p.SetDeviceValuePacket(dwDevice, static_cast<uint32_t>(message.statusValue));
        }, 27);
    }
    if ((present & STrackerMessage::PresentBattery) != 0) {
        SMeasurements battery;
        battery.dwDeviceID = dwDevice;
        battery.dwFlags = kBatteryPercentValid;
        battery.dMeasurement1 = message.battery;
        process([&](SBinaryPacketFields& p) { return p.SetMeasurementsPacket(battery); }, 28);
    }
    if ((present & STrackerMessage::PresentSignal) != 0) {
        // Scales a fraction to one byte and cuts off the remainder: 0.5 gives 127.5 and is sent as
        // 127, 1.0 gives 255. A signal above 1 would not fit, so the range depends on the
        // plausibility mask above.
        const uint8_t bySignal = static_cast<uint8_t>(message.signal * 255);
        process([&](SBinaryPacketFields& p) { return p.SetLevelPacket(dwDevice, bySignal); }, 20);
    }
}
