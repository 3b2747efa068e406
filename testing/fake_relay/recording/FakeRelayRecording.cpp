#include "testing/fake_relay/recording/FakeRelayRecording.h"

#include <string>

#include "core/IScheduler.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/MonitorHandler.h"

void CFakeRelayRecording::SetRecordingConfiguration(CMediaRecorderConfiguration* pConfiguration)
{
    m_pConfiguration = pConfiguration;
}

void CFakeRelayRecording::BroadcastRecordingStatus()
{
    Record("BroadcastRecordingStatus");
}

int CFakeRelayRecording::HandleLocalRecordingStateChange(int iValue)
{
    Record("HandleLocalRecordingStateChange value=" + std::to_string(iValue));
    return m_iRecordingStateAnswer.load();
}

CMediaRecorderConfiguration* CFakeRelayRecording::GetRecordingConfiguration()
{
    Record("GetRecordingConfiguration");
    return m_pConfiguration.load();
}

void CFakeRelayRecording::AddPlaybackMonitor(int32_t iMonitorID)
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    m_playbackMonitors[iMonitorID].clear();
}

std::vector<std::string> CFakeRelayRecording::PlaybackMonitorPackets(int32_t iMonitorID)
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    const auto it = m_playbackMonitors.find(iMonitorID);
    return it != m_playbackMonitors.end() ? it->second : std::vector<std::string>();
}

std::vector<CFakeRelayRecording::SDistributedMessage> CFakeRelayRecording::DistributedMessages()
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    return m_messages;
}

bool CFakeRelayRecording::DistributeMonitorMessage(const SMonitorMessage& message, int iRoute)
{
    SDistributedMessage kept;
    kept.message = message;
    uint8_t** ppData = nullptr;
    const int32_t iLength = kept.message.GetAttachedData(&ppData);
    if (iLength > 0 && ppData != nullptr && *ppData != nullptr)
        kept.attached.assign(reinterpret_cast<const char*>(*ppData), static_cast<size_t>(iLength));
    kept.message.SetAttachedData(nullptr, 0);
    kept.message.m_iDataSize = message.m_iDataSize;  // as the text declares it
    kept.iRoute = iRoute;
    {
        std::lock_guard<std::mutex> lock(m_playbackMutex);
        m_messages.push_back(kept);
    }
    return CFakeRelayStreams::DistributeMonitorMessage(message, iRoute);
}

bool CFakeRelayRecording::TakeForMonitor(const std::vector<uint32_t>& route, SBinaryPacketFields* pPacket,
                                         bool bBuilt, bool& bRelease)
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    const auto it = m_playbackMonitors.find(static_cast<int32_t>(route.front()));
    if (it == m_playbackMonitors.end() || !bBuilt)
        return false;
    it->second.emplace_back(reinterpret_cast<const char*>(pPacket->m_pBuffer),
                            static_cast<size_t>(pPacket->m_iPacketLength));
    pPacket->m_iPendingTransports.store(1);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    pPacket->m_bInTransport = true;
    bRelease = false;
    GetScheduler()->Schedule(0, "fake monitor send completion", nullptr, &CompletePacket, &DropPacket,
                             reinterpret_cast<uintptr_t>(pPacket), 0);
    return true;
}

void CFakeRelayRecording::CompletePacket(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, TRANSPORT_RESULT_SENT);
}

void CFakeRelayRecording::DropPacket(IScheduler*, uintptr_t key1, uintptr_t)
{
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    pPacket->OnTransported(pPacket->m_pBuffer, 0, TRANSPORT_RESULT_DROPPED);
}

bool CFakeRelayRecording::SendPlaybackPacket(const SPlaybackPacket& record, SBinaryPacketFields* pPacket,
                                             bool& bRelease)
{
    bRelease = true;
    Record("SendPlaybackPacket chain=" + std::to_string(record.route.size()) +
           " kind=" + std::to_string(record.media.iMediaType));
    if (record.route.empty() || !Answer("SendPlaybackPacket", true))
        return false;
    if (record.route.size() == 1) {
        const std::vector<IMonitorHandler*> handlers = MonitorHandlers();
        const size_t n = record.route.front();
        return n >= 1 && n <= handlers.size() && handlers[n - 1]->HandlePlaybackPacket(record);
    }
    SPlaybackPacket onward = record;
    onward.route.erase(onward.route.begin());
    const bool bBuilt = pPacket != nullptr && pPacket->SetPlaybackPacket(onward);
    return TakeForMonitor(record.route, pPacket, bBuilt, bRelease);
}

bool CFakeRelayRecording::SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket,
                                             bool& bRelease)
{
    bRelease = true;
    Record("SendPlaybackStatus chain=" + std::to_string(status.route.size()));
    if (status.route.empty() || !Answer("SendPlaybackStatus", true))
        return false;
    if (status.route.size() == 1) {
        const std::vector<IMonitorHandler*> handlers = MonitorHandlers();
        const size_t n = status.route.front();
        if (n < 1 || n > handlers.size())
            return false;
        handlers[n - 1]->HandlePlaybackStatus(status);
        return true;
    }
    SPlaybackStatus onward = status;
    onward.route.erase(onward.route.begin());
    const bool bBuilt = pPacket != nullptr && pPacket->SetPlaybackStatusPacket(onward);
    return TakeForMonitor(status.route, pPacket, bBuilt, bRelease);
}

bool CFakeRelayRecording::IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount)
{
    Record("IsMonitorAvailableForPlayback count=" + std::to_string(iCount) +
           (pMonitorIds != nullptr && iCount > 0 ? " first=" + std::to_string(pMonitorIds[0]) : std::string()));
    return Answer("IsMonitorAvailableForPlayback", iCount > 0);
}

CMediaDownloadAgent* CFakeRelayRecording::CreateMediaDownloadAgent()
{
    Record("CreateMediaDownloadAgent");
    return nullptr;
}

bool CFakeRelayRecording::SendFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                     CMessagingConnectionContext* pConnection, int iStorageHostType)
{
    Record("SendFileBlockRequestPacket host=" + std::to_string(iStorageHostType) +
           (pConnection != nullptr ? " connection" : ""));
    TakeOverPacket("SendFileBlockRequestPacket", pPacket);
    return Answer("SendFileBlockRequestPacket", pPacket != nullptr);
}

void CFakeRelayRecording::RescanSoftwareUpdates()
{
    Record("RescanSoftwareUpdates");
}

void CFakeRelayRecording::SetStorageRoot(int iFolderKind, const std::wstring& root)
{
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    m_storageRoots[iFolderKind] = root;
}

void CFakeRelayRecording::SetWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName)
{
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    m_writingFiles.emplace(relativeFolder, fileName);
}

bool CFakeRelayRecording::IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName)
{
    std::string folder(relativeFolder.begin(), relativeFolder.end());
    std::string name(fileName.begin(), fileName.end());
    Record("IsWritingFile " + folder + " " + name);
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    return m_writingFiles.count({relativeFolder, fileName}) > 0;
}

bool CFakeRelayRecording::GetStorageRoot(int iFolderKind, std::wstring& root)
{
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    auto it = m_storageRoots.find(iFolderKind);
    if (it == m_storageRoots.end() && iFolderKind == 3)
        it = m_storageRoots.find(1);
    if (it == m_storageRoots.end() || iFolderKind < 1 || iFolderKind > 3)
        return false;
    root = it->second;
    return true;
}
