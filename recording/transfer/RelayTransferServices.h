#pragma once
// What playback, download, upload and update agents ask of the relay core.
#include <cstdint>
#include <string>

#include "recording/RelayRecordingServices.h"

class CFileDownloadAgentsCollection;
class CMediaDownloadAgent;
class CMessagingConnectionContext;
struct SBinaryPacketFields;
struct SPlaybackPacket;
struct SPlaybackStatus;

class IRelayTransferServices : public virtual IRelayRecordingServices {
public:
    // A playback record towards the first monitor of its chain. bRelease
    // stays set when the packet is still the caller's, and is cleared when
    // it was queued on a link. A playback agent's locations go as playback
    // statuses.
    virtual bool SendPlaybackPacket(const SPlaybackPacket& record, SBinaryPacketFields* pPacket,
                                    bool& bRelease) = 0;
    virtual bool SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket, bool& bRelease) = 0;
    // Whether the first monitor of the chain can take playback data now.
    virtual bool IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount) = 0;

    // A new agent holding a reference to the relay core; null on failure.
    virtual CMediaDownloadAgent* CreateMediaDownloadAgent() = 0;
    // The download agents of the relay core; null without them.
    virtual CFileDownloadAgentsCollection* GetFileDownloadAgents() = 0;
    // A download's request or acknowledgement to the side holding the file
    // (the device of the packet, or pConnection); the packet is the
    // callee's whatever the result.
    virtual bool SendFileBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pConnection,
                                            int iStorageHostType) = 0;
    // The software update packages on disk were changed.
    virtual void RescanSoftwareUpdates() = 0;

    // Uploads. Whether a recorder writes this file now; the folder is
    // relative to the recordings root, '/' between its components and none
    // at either end.
    virtual bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) = 0;
    // The root of a storage kind: 1 the recordings root, 2 the software
    // updates folder, 3 the downloads folder when one is set, else the
    // recordings root. False for other kinds and unset roots.
    virtual bool GetStorageRoot(int iFolderKind, std::wstring& root) = 0;
};
