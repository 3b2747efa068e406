#include "testing/fake_relay/recording/FakeRelayRecording.h"

#include <string>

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

bool CFakeRelayRecording::SendPlaybackPacket(const SPlaybackPacketInfo&, SBinaryPacketFields*, bool& bRelease)
{
    Record("SendPlaybackPacket");
    bRelease = true;
    return Answer("SendPlaybackPacket", true);
}

bool CFakeRelayRecording::SendPlaybackLocation(const SLocationPlaybackInfo&, SBinaryPacketFields*, bool& bRelease)
{
    Record("SendPlaybackLocation");
    bRelease = true;
    return Answer("SendPlaybackLocation", true);
}

bool CFakeRelayRecording::SendPlaybackStatus(const SPlaybackStatus&, SBinaryPacketFields*, bool& bRelease)
{
    Record("SendPlaybackStatus");
    bRelease = true;
    return Answer("SendPlaybackStatus", true);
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
