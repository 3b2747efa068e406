#pragma once
// Records the media packets of one device channel pair into a sequence of
// recording file sets: a set opens at the first packet, splits by size or
// duration (or on request, or at a changed picture size or audio format) at
// the next split point, and each set gets its description, data and index
// files through a format writer.
//
// Video and audio packets arrive on different threads while the collection
// closes and reconfigures from its storage thread: file work takes the
// recorder's own mutex. The short calls the collection makes under its own
// mutex (channel test, file-in-use tests, state text, status update) never
// wait for it, so a slow close stalls no polling thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/io/MediaPacket.h"
#include "core/text/DateTime.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/ChannelParameters.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingExports.h"
#include "recording/RecordingSets.h"
#include "recording/RelayRecordingServices.h"

class CFileFormatStreamWriter;
class CFrameAssemblyBuffer;
class CMediaRecorderConfiguration;
class IRecordingFilesInUse;
class ITextLogger;
struct SCaptureDeviceCommand;
struct SMediaStreamKey;
struct SMonitorMessage;

// 1 raw, 2 FLV, 3 AVI, 4 MP4, 5 WAV, in a thread-safe reference count; null
// for any other number.
CFileFormatStreamWriter* CreateFileFormatWriter(int32_t iFormat);

class CMediaRecorder : public virtual ISticky {
public:
    using LocalTimeSource = void (*)(SDateTime& now);

    // Recording sets as files, with no recorder: summaries, the data
    // extension, the device and channel of a base name, the kind of a storage
    // file, and moving, deleting and unscrambling a set (RecordingSets.cpp).
    // The cvn:MediaFileExtension of basePath + ".mfd".
    static bool GetMediaFileExtension(const std::wstring& basePath, std::wstring& extension);
    // basePath is folder + base name. True when the description loads and names
    // a media file type; times come from the index file's creation and last
    // write.
    static bool GetMediaFileSummary(const std::wstring& basePath, SMediaFileSummary& summary);
    // "hh_mm_ss_dddd_c" (digits and four '_', the first three at 2, 5 and 8);
    // the channel index is c - 1.
    static bool GetMediaInfoFromBaseFileName(const std::wstring& name, int32_t& iHour, int32_t& iMinute,
                                             int32_t& iSecond, int32_t& iDeviceID, int32_t& iChannelIndex);
    // The device feature (a device permission number) and device of a storage
    // file, for the access checks; false for an unknown kind.
    static bool ClassifyStorageFile(const std::wstring& path, int32_t& iDeviceID, int32_t& iDeviceFeature);
    // The operations below take the folder as a directory under a storage root
    // (as a command names it) and plain base names; anything that would leave
    // the root is refused. A set that a recorder is writing (pInUse, may be
    // null) is refused too.
    // Moves every member of root/directory/oldBase to newBase; true when the
    // description, an index and the data file moved.
    static bool RenameMediaFiles(const std::wstring& root, const std::wstring& directory, const std::wstring& oldBase,
                                 const std::wstring& newBase, IRecordingFilesInUse* pInUse);
    // Deletes the set named name, or the single file name when it is no set;
    // true when the description (or that file) was deleted.
    static bool DeleteMediaFiles(const std::wstring& root, const std::wstring& directory, const std::wstring& name,
                                 IRecordingFilesInUse* pInUse);
    // path is the description or any member of the set. True when the data file
    // is not scrambled or was unscrambled in place; on any failure the
    // scrambled data file stays as it was.
    static bool DecryptMediaFile(const std::wstring& path, const std::wstring& key, IRecordingFilesInUse* pInUse);
    // Devices with per-device logs or recordings in the folder; the number of
    // additions (duplicates counted).
    static int CollectDeviceIdsFromFolder(const std::wstring& folder, std::set<int32_t>& devices);
    // Walks the dated folders under root for the days first..last; level 0 at
    // the root (device folders are walked with level 2).
    static void CollectDeviceIdsForPeriod(const std::wstring& root, const SDateTime& first, const SDateTime& last,
                                          int iLevel, std::set<int32_t>& devices);

    // Exports of recordings to another folder tree (RecordingExports.cpp).
    // Biggest container header and record copied; a larger one ends the
    // set's copy as a short read would.
    static constexpr uint32_t kMaxCopiedBlock = 64u << 20;

    // "Clone media section": false when neither a time nor a timestamp is
    // given or no folder can be formed; else true with the message ("New
    // Media Section" or "Media Section Not Found") for the relay core to
    // route.
    static bool ExportMediaSection(const SCaptureDeviceCommand& command,
                                   const CMediaRecorderConfiguration& configuration, SMonitorMessage& message);
    static void ExportFiles(const SMediaExportRequest& request);
    // Copies the sets of the devices from one day folder, oldest first.
    static void ExportDeviceMediaFilesFromFolder(const std::wstring& source, const std::wstring& destination,
                                                 const std::set<int32_t>& devices, ITextLogger* pLogger);
    // Joins each device channel pair's consecutive sets of one extension.
    static void MergeDeviceMediaFilesFromFolder(const std::wstring& source, const std::wstring& destination,
                                                const std::set<int32_t>& devices, ITextLogger* pLogger);

    CMediaRecorder(IRelayRecordingServices* pRelay, CMediaRecorderConfiguration* pConfiguration, int32_t iDeviceID);
    ~CMediaRecorder() override;
    CMediaRecorder(const CMediaRecorder&) = delete;
    CMediaRecorder& operator=(const CMediaRecorder&) = delete;

    // -1 on failure, 0 when ignored or nothing was added, else the growth of
    // the data file in bytes.
    int HandleMediaPacket(const SMediaPacket& packet);

    bool AddReasons(uint32_t dwFlags);
    bool RemoveReasons(uint32_t dwFlags);
    uint32_t GetReasons() const { return m_dwReasons.load(); }
    void SetAudioChannel(int32_t iIndex) { m_iAudioChannel.store(iIndex); }
    void SetVideoChannel(int32_t iIndex) { m_iVideoChannel.store(iIndex); }
    int32_t GetAudioChannel() const { return m_iAudioChannel.load(); }
    int32_t GetVideoChannel() const { return m_iVideoChannel.load(); }
    int32_t GetDeviceID() const { return m_iDeviceID.load(); }
    void SetRecordingIdentifier(int32_t iIdentifier) { m_iRecordingIdentifier.store(iIdentifier); }
    int32_t GetRecordingIdentifier() const { return m_iRecordingIdentifier.load(); }
    void SetLocalDevice(bool bLocal) { m_bLocalDevice.store(bLocal); }
    void SetOnline() { m_bOnline.store(true); }
    bool IsOnline() const { return m_bOnline.load(); }
    void SetProtocolManagement(IRelayRecordingServices* pRelay);
    // Where the local date and time of the base names come from.
    void SetLocalTimeSource(LocalTimeSource pSource);

    bool IsRecordingChannel(const SMediaStreamKey& key) const;
    // The name is the open data or index file name and the folder the open
    // set's relative folder.
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) const;
    // The file (a full path) has the folder and base name of the open set.
    bool IsFileOfOpenSet(const std::wstring& path) const;

    bool Flush();
    void CloseFiles();
    void Close();
    void HandleConfigurationChange();
    void SetOffline();
    // Kept and applied by the next packet's file work.
    void HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status);
    int FormatState(char* buffer, int iSize);

    // Set by the collection: a new set at the next split point, and a retry
    // after a failed open.
    void RequestClose() { m_bCloseRequested.store(true); }
    void ClearCreateFailed() { m_bCreateFailed.store(false); }
    bool IsCreateFailed() const { return m_bCreateFailed.load(); }
    bool IsCloseRequested() const { return m_bCloseRequested.load(); }
    int32_t GetFormat() const { return m_iFormat.load(); }
    // The open set's base path (folder + base name); empty when none is open.
    std::wstring GetOpenPath() const;

private:
    bool IsSetOpen() const;
    bool OpenSet();
    void CloseFilesLocked();
    void ChooseFormat(const SMediaRecorderSettings& settings, int32_t& iFormat, std::wstring& extension) const;
    int32_t VideoParameterDestination() const;
    bool WriteDescription(const std::wstring& path, const std::wstring& extension, const SRecordingEncryption& key);
    bool UseWriterFor(int32_t iFormat);
    void ApplyPendingStatus();
    bool IsSplitPoint(const SMediaPacket& packet) const;
    void SetNames(const std::wstring& folder, const std::wstring& relative, const std::wstring& base,
                  const std::wstring& extension);

    // File work: one thread at a time, never held by the short calls.
    mutable CMutualExclusion m_fileMutex;
    CStickyPtr<IRelayRecordingServices> m_pRelay;
    CMediaRecorderConfiguration* m_pConfiguration;
    CFileFormatStreamWriter* m_pWriter = nullptr;  // one reference
    int32_t m_iWriterFormat = 0;
    CFrameAssemblyBuffer* m_pFrameBuffer = nullptr;
    CCaptureDeviceConfiguration m_deviceConfiguration;
    CCaptureDeviceStatus m_deviceStatus;
    CCaptureDeviceRules m_deviceRules;
    SVideoChannelParameters m_videoParameters;
    SAudioChannelParameters m_audioParameters;
    uint32_t m_dwSeenFlags = 0;
    uint32_t m_dwFrameFlags = 0;  // key-frame marks ORed over the frame's fragments
    int64_t m_llAssembling = 0;   // bytes of the frame being assembled
    int m_iChannelCount = 0;
    uint64_t m_qwBytesWritten = 0;
    int64_t m_llSizeSplit = 0;  // thresholds of the open set's settings
    int32_t m_iTimeSplit = 0;
    int32_t m_iLastPacketSerial = 2147483647;
    std::atomic<LocalTimeSource> m_pLocalTime;

    // Read by the short calls.
    std::atomic<int32_t> m_iDeviceID;
    std::atomic<int32_t> m_iVideoChannel{-1};
    std::atomic<int32_t> m_iAudioChannel{-1};
    std::atomic<int32_t> m_iRecordingIdentifier{-1};
    std::atomic<uint32_t> m_dwReasons{0};
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bLocalDevice{false};
    std::atomic<bool> m_bFrameWritten{false};
    std::atomic<bool> m_bCreateFailed{false};
    std::atomic<bool> m_bCloseRequested{false};
    std::atomic<int32_t> m_iFormat{0};

    // The open set's names, under a small lock of their own.
    mutable std::mutex m_namesMutex;
    std::wstring m_folder;
    std::wstring m_basePath;
    std::wstring m_relativeFolder;
    std::wstring m_baseName;
    std::wstring m_extension;
    std::wstring m_dataFileName;
    std::wstring m_indexFileName;

    // A status update waiting for the next file work.
    std::mutex m_statusMutex;
    CCaptureDeviceStatus m_pendingStatus;
    std::atomic<bool> m_bStatusPending{false};
};
