// The relay core's answers to the other folders. Services whose registries
// and handlers arrive later answer neutrally until then: false, none, 0.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include "core/RawTime.h"
#include "core/Scheduler.h"
#include "core/TraceScope.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/PacketsSender.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/CaptureDeviceChannel.h"
#include "messaging/push/FCMDevicesMap.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/MediaDownloadAgent.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/RecordingsList.h"
#include "streams/MediaStreamsMap.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "records/console/AccessLevel.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/history/LastDeviceLocations.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/MonitorChannel.h"

namespace {

// The level a server granted this side for a device reached through it; a
// device no server speaks for is served here, with every right.
AccessLevel HeldAccessLevel(const CCaptureDeviceChannel& device)
{
    const AccessLevel level = device.GetAccessLevel();
    return level == AccessLevelUndefined ? AccessLevelAdministrative : level;
}

}  // namespace

// A local device gives full rights, a known one the level held for it, and an unknown one is
// forbidden.
AccessLevel CMessagingProtocolManagement::GetDeviceAccessLevel(int32_t iDeviceID)
{
    if (IsLocalDevice(iDeviceID))
        return AccessLevelAdministrative;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(iDeviceID, device) != nullptr)
        return HeldAccessLevel(*device.Get());
    return AccessLevelForbidden;
}

bool CMessagingProtocolManagement::IsDeviceCommandAllowed(const SCaptureDeviceCommand& command)
{
    const int32_t iRole = command.GetMachineRole();
    // Commands with the server or local role, and those for a local device, pass before a device
    // is looked up; the checks below concern only devices reached through a link.
    if (iRole == CommandMachineRoleServer || iRole == CommandMachineRoleLocal || IsLocalDevice(command.m_iDeviceID))
        return true;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(command.m_iDeviceID, device) == nullptr)
        return false;
    // If the device came with a list of allowed features, the list alone decides: a high access
    // level does not make up for a feature that is not on it. Levels are compared only for devices
    // without such a list.
    if (device->HasAllowedFeatures())
        return device->IsFeatureAllowed(command.GetRequiredPermission());
    return IsAccessLevelSufficient(HeldAccessLevel(*device.Get()), command.GetRequiredAccessLevel());
}

int CMessagingProtocolManagement::GetActiveConnectionsCount()
{
    return m_pConnections ? m_pConnections->GetLastConnectedCount() : 0;
}

CMessagingConnectionContext* CMessagingProtocolManagement::FindConnectionContextById(
    int32_t iSerialId, CStickyPtr<CMessagingConnectionContext>& holder)
{
    return m_pConnections ? m_pConnections->FindContextById(iSerialId, holder) : nullptr;
}

int64_t CMessagingProtocolManagement::GetMainSchedulerTime()
{
    return RawTimeToMicroseconds(GetRawTime());
}

// Each counter is added to atomically, but the four are not updated as one: a reader may see the
// new amount next to old byte counts.
void CMessagingProtocolManagement::AddTrafficCounters(uint32_t dwAmount, uint32_t dwBytes1, uint32_t dwBytes2,
                                                      uint32_t dwBytes3)
{
    m_adwTrafficCounters[0].fetch_add(dwAmount);
    m_adwTrafficCounters[1].fetch_add(dwBytes1);
    m_adwTrafficCounters[2].fetch_add(dwBytes2);
    m_adwTrafficCounters[3].fetch_add(dwBytes3);
}

// An index outside 0 to 3 gives 0, which looks the same as a counter that has not counted yet.
uint32_t CMessagingProtocolManagement::GetTrafficCounter(int iIndex)
{
    return iIndex >= 0 && iIndex < 4 ? m_adwTrafficCounters[iIndex].load() : 0;
}

IPacketsSender* CMessagingProtocolManagement::CreateDatagramSender(INetworkConnectionsProvider* pProvider,
                                                                   const wchar_t* wszInterfaceName,
                                                                   const char* szLocalAddress)
{
    if (!m_pNetworkProviders || pProvider == nullptr)
        return nullptr;
    // Answers come back to the listener the sender shares its socket with.
    m_pNetworkProviders->FindOrAddPacketsReceiver(pProvider, wszInterfaceName, szLocalAddress,
                                                  static_cast<IPacketParser*>(this));
    IPacketsSender* pSender = m_pNetworkProviders->CreatePacketsSender(pProvider, wszInterfaceName, szLocalAddress);
    // This reference is for the caller, who has to release it.
    if (pSender != nullptr)
        pSender->AddRef();
    return pSender;
}

std::wstring CMessagingProtocolManagement::GetApplicationName()
{
    return GetApplicationIdentity().applicationName;
}

// Gives whole seconds, while the start time is kept in microseconds: 2,999,999 microseconds count
// as 2. A start time of 0 means not started, and without the test the result would be the raw
// clock itself.
int64_t CMessagingProtocolManagement::GetRunningTime()
{
    if (m_llStartTime == 0)
        return 0;
    return (RawTimeToMicroseconds(GetRawTime()) - m_llStartTime) / 1000000;
}

bool CMessagingProtocolManagement::GetLastDeviceConfiguration(int32_t iDeviceID,
                                                              CCaptureDeviceConfiguration& configuration)
{
    return GetDeviceConfiguration(iDeviceID, configuration);
}

bool CMessagingProtocolManagement::GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences)
{
    return GetDeviceGeoFences(iDeviceID, fences);
}

bool CMessagingProtocolManagement::GetLastDeviceSelfImage(int32_t, CMemBlockPtr&, std::wstring& extension,
                                                          std::string& hash)
{
    // The texts are emptied even though the answer is false, so a caller that reuses its strings
    // does not see values from an earlier call.
    extension.clear();
    hash.clear();
    return false;
}

bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    return GetDeviceStatus(iDeviceID, status);
}

bool CMessagingProtocolManagement::GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location)
{
    return m_pDeviceLocations && m_pDeviceLocations->GetDeviceLocation(iDeviceID, location);
}


// The local test comes first, so a local device counts as known even when the registry has no
// entry for it.
bool CMessagingProtocolManagement::IsKnownDevice(int32_t iDeviceID)
{
    CStickyPtr<CCaptureDeviceChannel> device;
    return IsLocalDevice(iDeviceID) || FindDevice(iDeviceID, device) != nullptr;
}

// The id is assigned by the collection, and the handler is told it as well as the caller. 0 means
// that the handler was not added.
int CMessagingProtocolManagement::AddMonitorHandler(IMonitorHandler* pHandler)
{
    if (!m_pMonitorHandlers || pHandler == nullptr)
        return 0;
    const int iId = m_pMonitorHandlers->Add(pHandler);
    pHandler->SetMonitorId(iId);
    return iId;
}


CMediaRecorderConfiguration* CMessagingProtocolManagement::GetRecordingConfiguration()
{
    return m_pRecorders != nullptr ? m_pRecorders->GetConfiguration() : nullptr;
}

// Only the first hop is looked at. A route of {7} ends in this program and is accepted at once,
// while {12, 5} depends on the link of monitor 12. An empty or null route is refused.
bool CMessagingProtocolManagement::IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount)
{
    if (pMonitorIds == nullptr || iCount <= 0)
        return false;
    // The last hop is a handler inside this program, which takes what comes.
    if (iCount == 1)
        return true;
    // Beyond it, the next hop's monitor link must have room for file data now.
    CStickyPtr<CMonitorChannel> monitor;
    // FindMonitorChannel must come before CanSendFileData because it fills the sticky pointer,
    // which also keeps the channel during the question. The answer holds only for this moment, so
    // a later call can differ.
    return m_pMonitors && m_pMonitors->FindMonitorChannel(pMonitorIds[0], monitor) != nullptr &&
           monitor->CanSendFileData();
}

// The new agent is returned as a plain pointer and not stored here, so it is up to the caller from
// then on. Without recorders or the agents collection none is created.
CMediaDownloadAgent* CMessagingProtocolManagement::CreateMediaDownloadAgent()
{
    if (m_pRecorders == nullptr || !m_pDownloadAgents)
        return nullptr;
    return new CMediaDownloadAgent(static_cast<IRelayTransferServices*>(this), m_pRecorders->GetConfiguration(),
                                   m_pDownloadAgents.get());
}

void CMessagingProtocolManagement::RescanSoftwareUpdates()
{
    if (m_pSoftwareUpdates)
        m_pSoftwareUpdates->Rescan();
}

bool CMessagingProtocolManagement::IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName)
{
    return m_pRecorders != nullptr && m_pRecorders->IsWritingFile(relativeFolder, fileName);
}

// Kind 2 reads the software updates folder, kinds 1 and 3 ask the recorders, and other numbers
// find nothing. An empty folder counts as not found, and root is written only on success, so the
// caller's value survives a failure.
bool CMessagingProtocolManagement::GetStorageRoot(int iFolderKind, std::wstring& root)
{
    std::wstring found;
    if (iFolderKind == 2 && m_pSoftwareUpdates)
        found = m_pSoftwareUpdates->GetConfiguration().m_rootDirectory;
    else if ((iFolderKind == 1 || iFolderKind == 3) && m_pRecorders != nullptr)
        found = m_pRecorders->GetConfiguration()->GetFolder(iFolderKind);
    if (found.empty())
        return false;
    root = std::move(found);
    return true;
}

// The returned pointer is meant to be used only while holder keeps the device. Without a registry
// the holder is emptied too, so a reused one does not go on holding the device of an earlier
// search.
CCaptureDeviceChannel* CMessagingProtocolManagement::FindDevice(int32_t iDeviceID,
                                                               CStickyPtr<CCaptureDeviceChannel>& holder)
{
    if (!m_pDevices) {
        holder.ReleaseHeld();
        return nullptr;
    }
    return m_pDevices->FindDevice(iDeviceID, holder);
}

// A null extension counts as not MP4. The comparison includes the dot and is exact about case, so
// .MP4 also gives true.
bool IsNotMp4Extension(const wchar_t* wszExtension)
{
    return wszExtension == nullptr || std::wcscmp(wszExtension, L".mp4") != 0;
}

// iSerialId is written only when a link is found; on false it keeps whatever the caller put there.
bool CMessagingProtocolManagement::FindConnectionContextId(bool bIncoming, int32_t& iSerialId)
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (!m_pConnections || m_pConnections->FindActiveContextByDirection(bIncoming, context) == nullptr)
        return false;
    iSerialId = context->GetSerialId();
    return true;
}

bool CMessagingProtocolManagement::IsPushDevice(int32_t iDeviceID)
{
    return m_pFcmDevices && m_pFcmDevices->HasDevice(iDeviceID);
}

// False means there are no recorders to ask, which is different from true with an empty list.
bool CMessagingProtocolManagement::GetRecordingStatus(CRecordingsList& recordings)
{
    if (m_pRecorders == nullptr)
        return false;
    m_pRecorders->GetStatus(recordings);
    return true;
}

// Asks in three places whether a channel is being recorded: this side's recorders, the device's
// channel, and the last status of the device. Each output is a position in the list searched, or
// -1 for not found. The result says whether the device is known, not whether a recording runs.
bool CMessagingProtocolManagement::GetChannelRecordingState(int32_t iDeviceID, int32_t iMediaType, int32_t iChannel,
                                                            int iOption, int32_t& iLocal, int32_t& iLinks,
                                                            int32_t& iDevice)
{
    CTraceScope trace("MPM::GCRS");
    iLocal = iLinks = iDevice = -1;
    const bool bManualOnly = iOption != 0;
    CRecordingsList recordings;
    if (GetRecordingStatus(recordings))
        iLocal = recordings.FindRecording(iDeviceID, iMediaType, iChannel, bManualOnly);
    if (IsLocalDevice(iDeviceID)) {
        // For a local device this side's recorders are the device's own, so both answers are the
        // same, and iLinks stays -1.
        iDevice = iLocal;
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    // On false iLocal may already hold a find, because this side's recorders were asked before the
    // device was looked up.
    if (FindDevice(iDeviceID, channel) == nullptr)
        return false;
    iLinks = channel->FindRecording(iMediaType, iChannel, bManualOnly);
    CCaptureDeviceStatus status;
    // Without a stored status iDevice stays -1, which cannot be told apart from a status that
    // lists no such recording.
    if (GetDeviceStatus(iDeviceID, status))
        iDevice = status.Recordings.FindRecording(iDeviceID, iMediaType, iChannel, bManualOnly);
    return true;
}

bool CMessagingProtocolManagement::IsChannelBeingRecorded(int32_t iDeviceID, int32_t iMediaType, int32_t iChannel,
                                                          int iOption)
{
    int32_t iLocal;
    int32_t iLinks;
    int32_t iDevice;
    // The three values are set by the call before they are read. Position 0 is a valid find, hence
    // the comparison with >= 0: values of -1, 0 and -1 mean that the channel is being recorded.
    return GetChannelRecordingState(iDeviceID, iMediaType, iChannel, iOption, iLocal, iLinks, iDevice) &&
           (iLocal >= 0 || iLinks >= 0 || iDevice >= 0);
}

int CMessagingProtocolManagement::StartRecordingFromStatus(const CRecordingsList& recordings)
{
    return m_pRecorders != nullptr ? m_pRecorders->StartRecordingFromStatus(recordings) : 0;
}

// Puts the parts one after another and returns the length without the closing zero. iUsed stays
// below iSize throughout, so there is always room for that zero.
int CMessagingProtocolManagement::WriteStatusReport(char* szBuffer, int iSize)
{
    if (szBuffer == nullptr || iSize <= 0)
        return 0;
    szBuffer[0] = '\0';
    int iUsed = 0;
    // Each part only while it fits.
    auto append = [&](int n) {
        // A part counts only if it fits whole, with its closing zero. With a size of 100 and 60
        // used, 39 characters are taken, while 40 are dropped and the text is cut back to 60. The
        // same test catches snprintf, which returns the length it would have needed, and negative
        // results.
        if (n > 0 && n < iSize - iUsed)
            iUsed += n;
        else
            szBuffer[iUsed] = '\0';
    };
    if (m_pConnections)
        append(m_pConnections->WriteStatusText(szBuffer + iUsed, iSize - iUsed));
    // With only the place of the closing zero left, the next part is not even tried.
    if (m_pMediaStreams && iUsed < iSize - 1)
        append(m_pMediaStreams->ReportStatus(szBuffer + iUsed, iSize - iUsed));
    if (iUsed < iSize - 1)
        append(std::snprintf(szBuffer + iUsed, static_cast<size_t>(iSize - iUsed),
                             "Skipped packets: Gaps=%lld Long-delay=%lld Long-queue=%lld Many-packets=%lld\r\n",
                             static_cast<long long>(m_allSkippedGaps.load()),
                             static_cast<long long>(m_allSkippedLongDelay.load()),
                             static_cast<long long>(m_allSkippedLongQueue.load()),
                             static_cast<long long>(m_allSkippedManyPackets.load())));
    return iUsed;
}

int CMessagingProtocolManagement::WriteRecordersReport(char* szBuffer, int iSize)
{
    return m_pRecorders != nullptr ? m_pRecorders->FormatState(szBuffer, iSize) : 0;
}

// Reads ids separated by commas and skips pieces that are no positive 32-bit number: "12,
// 7x,abc,-3" gives 12 and 7, because leading blanks are passed over and reading stops at the first
// character that is no digit. Order and duplicates are kept, and earlier contents of ids are
// dropped even for null text.
int CMessagingProtocolManagement::ParseDeviceIdList(const wchar_t* wszText, std::vector<int32_t>& ids)
{
    ids.clear();
    if (wszText == nullptr)
        return 0;
    const std::wstring text(wszText);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L',', start);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring piece = text.substr(start, end - start);
        wchar_t* pEnd = nullptr;
        const long long llValue = std::wcstoll(piece.c_str(), &pEnd, 10);
        // pEnd still at the start means that no digits were read. A number too large for long long
        // comes back as the largest one, so the upper limit drops it as well.
        if (pEnd != piece.c_str() && llValue > 0 && llValue <= INT32_MAX)
            ids.push_back(static_cast<int32_t>(llValue));
        // For the last piece end equals the text's size, so start moves one past it and the loop
        // ends. After a trailing comma there is one more round with an empty piece, which adds
        // nothing.
        start = end + 1;
    }
    return static_cast<int>(ids.size());
}
