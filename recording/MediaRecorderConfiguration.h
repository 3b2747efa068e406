#pragma once
// The settings of local recording (cvn:MediaRecorderConfig) and the dated
// storage folders that recordings, logs and downloads are filed under.
// One object is shared: the relay core writes it while polling and storage
// threads read it, so every access takes its lock and readers get copies.
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/text/DateTime.h"
#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"

struct SRecordingEncryption {
    bool Enable = false;
    std::wstring Key;  // scrambles data files; stored protected
};

enum ERemoteFileSystemType : int32_t {
    RemoteFileSystemNone = 0,
    RemoteFileSystemSMB = 1,
    RemoteFileSystemNFS = 2,
    RemoteFileSystemUSB = 3,
};

struct SRemoteFileSystem {
    int32_t Type = RemoteFileSystemNone;
    std::wstring Address;
    std::wstring UserName;
    std::wstring Password;  // stored protected
};

struct SMediaRecorderSettings {
    std::wstring RootDirectory;
    int64_t FileSizeSplitThreshold = 0;  // bytes, 0 none
    int32_t FileTimeSplitThreshold = 0;  // seconds, 0 none
    int32_t BufferSize = 0;
    bool EnableFileSystemOptimizations = false;
    bool VerifyWrites = false;
    bool RecordIfMotionDetected = true;
    bool DeleteOldFiles = true;
    bool SignFiles = false;
    bool RecordLocations = true;
    bool RecordEvents = true;
    bool RecordVideoOnAlarm = false;
    bool RecordAudioOnAlarm = false;
    int32_t RecordingEventTime = 60;
    bool UseNamesInFiles = false;
    bool RecordMediaTraffic = false;
    int32_t AudioFileFormat = 1;       // ERecordingFormat
    int32_t VideoFileFormat = 1;
    int32_t AudioVideoFileFormat = 2;
    SRecordingEncryption Encryption;
    SRemoteFileSystem RemoteFileSystem;
    bool SeparateDeviceFolders = false;
    std::wstring DownloadsRootDirectory;
    bool DownloadsSeparateDeviceFolders = false;

    // Reading leaves what the element lacks as it was.
    void SyncXML(CXMLElement& element, bool bWrite);
};

class CMediaRecorderConfiguration final : public IXMLAble, public IMediaRecorderConfiguration {
public:
    CMediaRecorderConfiguration() = default;
    ~CMediaRecorderConfiguration() = default;
    CMediaRecorderConfiguration(const CMediaRecorderConfiguration&) = delete;
    CMediaRecorderConfiguration& operator=(const CMediaRecorderConfiguration&) = delete;

    // IXMLAble: cvn:MediaRecorderConfig, kind 8.
    bool WriteXML(CXMLElement& parent) override;
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    void Reset();
    void Sync(CXMLElement& element, bool bWrite);

    SMediaRecorderSettings GetSettings() const;
    void SetSettings(const SMediaRecorderSettings& settings);
    std::wstring GetRootDirectory() const;
    SRecordingEncryption GetEncryption() const;

    // The downloads root for kind 3 when it is set, else the root.
    std::wstring GetFolder(int32_t iFolderKind) const;
    bool HasSeparateDownloadsFolder() const;
    // "Device <id>/" when that kind keeps device folders and the id is
    // above 0; else empty.
    void GetRecordingsDeviceFolder(uint32_t dwDeviceID, std::wstring& folder) const;
    void GetDownloadsDeviceFolder(uint32_t dwDeviceID, std::wstring& folder) const;
    // relative := device folder + "yyyy/mm <Month>/dd"; path := root, '/'
    // unless the root ends with '/' or '\', relative. False for an empty
    // root.
    bool GetDatedFolder(int32_t iFolderKind, const SDateTime& date, uint32_t dwDeviceID, std::wstring& relativeFolder,
                        std::wstring& path) const;

    // IMediaRecorderConfiguration
    bool GetDatedFolderCreate(int iFolderKind, const SDateTime& date, uint32_t dwDeviceID,
                              std::wstring& relativeFolder, std::wstring& fullFolder) override;
    bool KeepsDeviceFolders() override;

private:
    mutable CMutualExclusion m_lock;
    SMediaRecorderSettings m_settings;
};
