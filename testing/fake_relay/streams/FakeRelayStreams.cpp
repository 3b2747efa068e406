/*
 * Keeps the device side of the fake in maps keyed by device ID: the setters fill them, and the
 * lookups note the call with Record and then copy the stored record out. Commands and packets for
 * a device also pass through Answer, which is told whether the device is connected or local. The
 * one Mutex() guards this state apart from the atomic packet rate; it is a plain std::mutex, so a
 * helper that expects it held must not lock it again. Channels and monitor handlers are held by
 * counted references until ReleaseChannelsAndHandlers gives them back.
 */
#include "testing/fake_relay/streams/FakeRelayStreams.h"

#include <string>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "core/io/MemBlockPtr.h"
#include "records/messages/MonitorMessage.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorHandler.h"

namespace {

// Copies the record of a known device; false when there is none.
template <class Map, class Record>
bool CopyRecord(std::mutex& mutex, const Map& map, int32_t iDeviceID, Record& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = map.find(iDeviceID);
    if (it == map.end())
        return false;
    // Written only on a hit, so the caller's record keeps its earlier content when the result is
    // false.
    out = it->second;
    return true;
}

template <class Map, class Record>
void StoreRecord(std::mutex& mutex, Map& map, int32_t iDeviceID, const Record& record)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces an earlier record of the device as a whole; nothing is merged.
    map[iDeviceID] = record;
}

}  // namespace

void CFakeRelayStreams::AddConnectedDevice(int32_t iDeviceID)
{
    std::lock_guard<std::mutex> lock(Mutex());
    m_connected.insert(iDeviceID);
    // A repeated call keeps the first channel. Overwriting the entry would lose a counted pointer
    // without its Release and leave callers of DeviceChannel with a channel the fake no longer
    // tracks.
    if (m_channels.count(iDeviceID) != 0)
        return;
    CCaptureDeviceChannel* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    // This reference belongs to m_channels and is given back in ReleaseChannelsAndHandlers.
    pChannel->AddRef();
    CCaptureDeviceConfiguration configuration;
    // The channel gets a configuration with just the ID set. It does not go into m_configurations,
    // so GetDeviceConfiguration still returns false until SetDeviceConfiguration is called for the
    // device.
    configuration.DeviceID = iDeviceID;
    pChannel->SetConfiguration(configuration);
    pChannel->SetConnected(true);
    m_channels[iDeviceID] = pChannel;
}

CCaptureDeviceChannel* CFakeRelayStreams::DeviceChannel(int32_t iDeviceID)
{
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = m_channels.find(iDeviceID);
    return it == m_channels.end() ? nullptr : it->second;
}

CCaptureDeviceChannel* CFakeRelayStreams::FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& holder)
{
    Record("FindDevice device=" + std::to_string(iDeviceID));
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = m_channels.find(iDeviceID);
    // Assigned while the mutex is held, so ReleaseChannelsAndHandlers cannot take the channel out
    // of the map between the lookup and the assignment. A device without a channel assigns null,
    // and null is then returned.
    holder.Assign(it == m_channels.end() ? nullptr : it->second);
    return holder.Get();
}

void CFakeRelayStreams::ReleaseChannelsAndHandlers()
{
    // The containers are swapped out under the mutex and released after it, so code run by a last
    // Release may lock the mutex again. A second call finds both empty and does nothing.
    std::map<int32_t, CCaptureDeviceChannel*> channels;
    std::vector<IMonitorHandler*> handlers;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        channels.swap(m_channels);
        handlers.swap(m_handlers);
    }
    for (auto& [iDeviceID, pChannel] : channels)
        pChannel->Release();
    for (IMonitorHandler* pHandler : handlers)
        pHandler->Release();
}

void CFakeRelayStreams::AddLocalDevice(int32_t iDeviceID)
{
    std::lock_guard<std::mutex> lock(Mutex());
    m_local.insert(iDeviceID);
}

void CFakeRelayStreams::SetDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status)
{
    StoreRecord(Mutex(), m_statuses, iDeviceID, status);
}

void CFakeRelayStreams::SetDeviceConfiguration(int32_t iDeviceID, const CCaptureDeviceConfiguration& configuration)
{
    StoreRecord(Mutex(), m_configurations, iDeviceID, configuration);
}

void CFakeRelayStreams::SetDeviceRules(int32_t iDeviceID, const CCaptureDeviceRules& rules)
{
    StoreRecord(Mutex(), m_rules, iDeviceID, rules);
}

void CFakeRelayStreams::SetDeviceStatusExtension(int32_t iDeviceID, const CCaptureDeviceStatusExtension& extension)
{
    StoreRecord(Mutex(), m_extensions, iDeviceID, extension);
}

void CFakeRelayStreams::SetDeviceGeoFences(int32_t iDeviceID, const CGeoFencesList& fences)
{
    StoreRecord(Mutex(), m_fences, iDeviceID, fences);
}

void CFakeRelayStreams::SetDeviceLocation(int32_t iDeviceID, const SDeviceLocation& location)
{
    StoreRecord(Mutex(), m_locations, iDeviceID, location);
}

void CFakeRelayStreams::SetFenceName(int32_t iDeviceID, int32_t iFenceIndex, const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(Mutex());
    // The pair is the key, so fence 2 of device 7 and fence 2 of device 8 keep separate names.
    m_fenceNames[{iDeviceID, iFenceIndex}] = name;
}

std::vector<SCaptureDeviceCommand> CFakeRelayStreams::SentCommands()
{
    std::lock_guard<std::mutex> lock(Mutex());
    return m_commands;
}

std::vector<IMonitorHandler*> CFakeRelayStreams::MonitorHandlers()
{
    std::lock_guard<std::mutex> lock(Mutex());
    // The copied list holds bare pointers without references of their own; they rely on the
    // references the fake took in AddMonitorHandler.
    return m_handlers;
}

void CFakeRelayStreams::SetChannelCodecs(int iCodec0, int iCodec1)
{
    std::lock_guard<std::mutex> lock(Mutex());
    m_iCodec0 = iCodec0;
    m_iCodec1 = iCodec1;
}

void CFakeRelayStreams::SetCodecHeader(std::vector<uint8_t> header)
{
    std::lock_guard<std::mutex> lock(Mutex());
    // An empty vector brings back the state in which GetGuestCodecHeader answers 0.
    m_codecHeader = std::move(header);
}

// Takes no lock: the caller holds Mutex(), and locking a std::mutex twice on one thread is
// undefined.
bool CFakeRelayStreams::IsKnown(int32_t iDeviceID)
{
    return m_connected.count(iDeviceID) != 0 || m_local.count(iDeviceID) != 0;
}

// Reads the same map as GetDeviceStatus; the two differ only in the name they record. The same
// goes for the configuration and the geo fences, so one setter serves both lookups.
bool CFakeRelayStreams::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    Record("GetLastDeviceStatus device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_statuses, iDeviceID, status);
}

bool CFakeRelayStreams::GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration)
{
    Record("GetLastDeviceConfiguration device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_configurations, iDeviceID, configuration);
}

bool CFakeRelayStreams::GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences)
{
    Record("GetLastDeviceGeoFences device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_fences, iDeviceID, fences);
}

bool CFakeRelayStreams::GetLastDeviceName(int32_t iDeviceID, std::wstring& name)
{
    Record("GetLastDeviceName device=" + std::to_string(iDeviceID));
    CCaptureDeviceStatus status;
    // The name has no store of its own: it comes from the status record. A known device without a
    // status therefore has no name here, and the output stays unchanged.
    if (!CopyRecord(Mutex(), m_statuses, iDeviceID, status))
        return false;
    name = status.Name;
    return true;
}

// There is no self image to set, so the answer is false for any device and the outputs stay as the
// caller passed them.
bool CFakeRelayStreams::GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr&, std::wstring&, std::string&)
{
    Record("GetLastDeviceSelfImage device=" + std::to_string(iDeviceID));
    return false;
}

bool CFakeRelayStreams::GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name)
{
    Record("GetLastDeviceFenceName device=" + std::to_string(iDeviceID) + " fence=" + std::to_string(iFenceIndex));
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = m_fenceNames.find({iDeviceID, iFenceIndex});
    if (it == m_fenceNames.end())
        return false;
    name = it->second;
    return true;
}

bool CFakeRelayStreams::GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    Record("GetDeviceStatus device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_statuses, iDeviceID, status);
}

bool CFakeRelayStreams::GetDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration)
{
    Record("GetDeviceConfiguration device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_configurations, iDeviceID, configuration);
}

bool CFakeRelayStreams::GetDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& rules)
{
    Record("GetDeviceRules device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_rules, iDeviceID, rules);
}

bool CFakeRelayStreams::GetDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension)
{
    Record("GetDeviceStatusExtension device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_extensions, iDeviceID, extension);
}

bool CFakeRelayStreams::GetDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences)
{
    Record("GetDeviceGeoFences device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_fences, iDeviceID, fences);
}

bool CFakeRelayStreams::GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location)
{
    Record("GetDeviceLocation device=" + std::to_string(iDeviceID));
    return CopyRecord(Mutex(), m_locations, iDeviceID, location);
}

bool CFakeRelayStreams::IsLocalDevice(int32_t iDeviceID)
{
    Record("IsLocalDevice device=" + std::to_string(iDeviceID));
    std::lock_guard<std::mutex> lock(Mutex());
    return m_local.count(iDeviceID) != 0;
}

bool CFakeRelayStreams::IsKnownDevice(int32_t iDeviceID)
{
    Record("IsKnownDevice device=" + std::to_string(iDeviceID));
    std::lock_guard<std::mutex> lock(Mutex());
    return IsKnown(iDeviceID);
}

// Common path of both command calls. The command is logged whatever the answer, so SentCommands
// also lists commands to unknown devices.
bool CFakeRelayStreams::RecordCommand(const char* szOperation, const SCaptureDeviceCommand& command, int iOption)
{
    Record(std::string(szOperation) + " type=" + std::to_string(command.m_eType) +
           " device=" + std::to_string(command.m_iDeviceID) + " option=" + std::to_string(iOption));
    bool bKnown;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        m_commands.push_back(command);
        // Looked up in the same locked block as the log entry and carried out in a local, so that
        // Answer runs without the mutex.
        bKnown = IsKnown(command.m_iDeviceID);
    }
    return Answer(szOperation, bKnown);
}

bool CFakeRelayStreams::SendDeviceCommand(const SCaptureDeviceCommand& command)
{
    // The -1 stands for a call without an option, so the recorded text ends in "option=-1".
    return RecordCommand("SendDeviceCommand", command, -1);
}

bool CFakeRelayStreams::SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption)
{
    return RecordCommand("SendDeviceCommandWithOption", command, iOption);
}

bool CFakeRelayStreams::SendPacketToDevice(SBinaryPacketFields* pPacket)
{
    // Read before TakeOverPacket, because the packet is not read again once it is handed over;
    // afterwards the pointer is only compared with null. A null packet gives device 0 here and a
    // false result to Answer, even if a device 0 is known.
    const int32_t iDeviceID = pPacket != nullptr ? static_cast<int32_t>(pPacket->m_dwDeviceID) : 0;
    TakeOverPacket("SendPacketToDevice", pPacket);
    bool bKnown;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        bKnown = IsKnown(iDeviceID);
    }
    return Answer("SendPacketToDevice", pPacket != nullptr && bKnown);
}

bool CFakeRelayStreams::SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket)
{
    TakeOverPacket("SendDataToDevice", pPacket);
    bool bKnown;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        // The device comes from the record, not from the packet's own device field as in
        // SendPacketToDevice.
        bKnown = IsKnown(static_cast<int32_t>(record.dwDeviceID));
    }
    return Answer("SendDataToDevice", pPacket != nullptr && bKnown);
}

int CFakeRelayStreams::AddMonitorHandler(IMonitorHandler* pHandler)
{
    int iId;
    // The reference is taken before the handler enters the list, so the list holds no uncounted
    // pointer. The handler must not be null.
    pHandler->AddRef();
    {
        std::lock_guard<std::mutex> lock(Mutex());
        m_handlers.push_back(pHandler);
        // The ID is the list size after the insertion: the first handler gets 1, the second 2.
        // Both steps share one lock, otherwise two threads adding at once could get the same ID.
        iId = static_cast<int>(m_handlers.size());
    }
    // Called without the mutex, so the handler is free to call back. It is already in the list by
    // then, and MonitorHandlers may return it before its ID is set.
    pHandler->SetMonitorId(iId);
    Record("AddMonitorHandler id=" + std::to_string(iId));
    return iId;
}

// The message itself is not kept; just the route reaches the record.
bool CFakeRelayStreams::DistributeMonitorMessage(const SMonitorMessage&, int iRoute)
{
    Record("DistributeMonitorMessage route=" + std::to_string(iRoute));
    return Answer("DistributeMonitorMessage", true);
}

// Gives the same header for every stream and header index. The result is its length in bytes, or 0
// when none is set or the copy into the block fails. The last argument is left untouched.
int CFakeRelayStreams::GetGuestCodecHeader(const SMediaStreamKey&, int iHeader, CMemBlockPtr& header, bool&)
{
    Record("GetGuestCodecHeader header=" + std::to_string(iHeader));
    std::lock_guard<std::mutex> lock(Mutex());
    if (m_codecHeader.empty())
        return 0;
    if (!header.Assign(m_codecHeader.data(), static_cast<int>(m_codecHeader.size())))
        return 0;
    return static_cast<int>(m_codecHeader.size());
}

int CFakeRelayStreams::EstimatePacketRate(const SMediaStreamKey&)
{
    Record("EstimatePacketRate");
    // The rate is atomic, so it needs no lock; it is the same for all streams.
    return m_iPacketRate.load();
}

void CFakeRelayStreams::GetChannelCodec(const SMediaStreamKey&, int& iCodec0, int& iCodec1)
{
    Record("GetChannelCodec");
    std::lock_guard<std::mutex> lock(Mutex());
    // Both values are read under one lock, so they come from the same SetChannelCodecs call.
    iCodec0 = m_iCodec0;
    iCodec1 = m_iCodec1;
}

bool CFakeRelayStreams::GetDeviceChannelFlag(int32_t iDeviceID)
{
    Record("GetDeviceChannelFlag device=" + std::to_string(iDeviceID));
    bool bConnected;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        // Asks for a connected device only; a local device that IsKnown accepts counts as not
        // connected here.
        bConnected = m_connected.count(iDeviceID) != 0;
    }
    return Answer("GetDeviceChannelFlag", bConnected);
}
