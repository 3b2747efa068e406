/*
 * Moves the recorder settings between memory and XML, and works out the dated folders in which
 * files are stored. WriteXML and ReadXML both go through Sync, which runs SyncXML on a copy of the
 * settings and, after a read, stores that copy back. The folder methods combine a root, an
 * optional device folder and a date. Their helpers FolderRoot and DeviceFolder take the settings
 * by reference and do no locking, so the member functions hold m_lock around them.
 */
#include "recording/MediaRecorderConfiguration.h"

#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/FormatText.h"
#include "core/text/ProtectedSecretText.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordSync.h"
#include "recording/RecordingFileSet.h"

namespace {

const SEnumNameRow g_aRemoteFileSystemTypeNames[] = {
    {RemoteFileSystemNone, L"None"},
    {RemoteFileSystemSMB, L"SMB"},
    {RemoteFileSystemNFS, L"NFS"},
    {RemoteFileSystemUSB, L"USB"},
};
// Passed beside the table wherever the names are converted; it must change together with the rows.
constexpr int32_t g_nRemoteFileSystemTypeNames = 4;

// A secret as an attribute (bChild false) or a child element of the element.
void SerializeSecret(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bChild, bool bWrite,
                     std::wstring& value)
{
    auto serialize = bChild ? SerializeStringChild : SerializeStringAttribute;
    std::wstring stored;
    // On reading, value is replaced only when the attribute or child was found; otherwise the
    // secret already in memory stays.
    if (!bWrite) {
        if (serialize(element, wszName, wszURI, false, stored))
            value = UnprotectSecretText(stored);
        return;
    }
    // If protection fails, the secret is left out and an error logged, so plain text does not end
    // up in the XML.
    if (ProtectSecretText(value, stored))
        serialize(element, wszName, wszURI, true, stored);
    else if (g_pGlobalLogger != nullptr)
        g_pGlobalLogger->LogText(LOG_LEVEL_ERROR, "A recorder setting's secret could not be protected; not stored");
}

// Folder kinds other than recordings and downloads get no device folder, whatever the two flags
// say.
bool KeepsDeviceFolder(const SMediaRecorderSettings& s, int32_t iFolderKind)
{
    return (iFolderKind == StorageFolderRecording && s.SeparateDeviceFolders) ||
           (iFolderKind == StorageFolderDownloads && s.DownloadsSeparateDeviceFolders);
}

std::wstring DeviceFolder(const SMediaRecorderSettings& s, int32_t iFolderKind, uint32_t dwDeviceID)
{
    // The result ends with a separator so that it can be put straight before the dated part:
    // device 12 gives "Device 12/" where the separator is a slash. Id 0 gives an empty string,
    // which leaves the dated path unchanged.
    if (!KeepsDeviceFolder(s, iFolderKind) || dwDeviceID < 1)
        return std::wstring();
    return FormatWString(L"Device %d%c", static_cast<int>(dwDeviceID), GetPathSeparator());
}

// Returns a reference into the settings, not a copy, so a caller working on the shared settings
// must keep the lock until it has finished with the result.
const std::wstring& FolderRoot(const SMediaRecorderSettings& s, int32_t iFolderKind)
{
    if (iFolderKind == StorageFolderDownloads && !s.DownloadsRootDirectory.empty())
        return s.DownloadsRootDirectory;
    return s.RootDirectory;
}

}  // namespace

// One routine serves both directions, with bWrite choosing, so the names and places used for
// writing and reading cannot drift apart.
void SMediaRecorderSettings::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringChild(element, L"cvn:RootDirectory", wszURI, bWrite, RootDirectory);
    SerializeInt64Child(element, L"cvn:FileSizeSplitThreshold", wszURI, bWrite, FileSizeSplitThreshold);
    SerializeIntChild(element, L"cvn:FileTimeSplitThreshold", wszURI, bWrite, FileTimeSplitThreshold);
    SerializeIntChild(element, L"cvn:BufferSize", wszURI, bWrite, BufferSize);
    SerializeBoolChild(element, L"cvn:EnableFileSystemOptimizations", wszURI, bWrite, EnableFileSystemOptimizations);
    SerializeBoolChild(element, L"cvn:VerifyWrites", wszURI, bWrite, VerifyWrites);
    SerializeBoolChild(element, L"cvn:RecordIfMotionDetected", wszURI, bWrite, RecordIfMotionDetected);
    SerializeBoolChild(element, L"cvn:DeleteOldFiles", wszURI, bWrite, DeleteOldFiles);
    SerializeBoolChild(element, L"cvn:SignFiles", wszURI, bWrite, SignFiles);
    SerializeBoolChild(element, L"cvn:RecordLocations", wszURI, bWrite, RecordLocations);
    SerializeBoolChild(element, L"cvn:RecordEvents", wszURI, bWrite, RecordEvents);
    SerializeBoolChild(element, L"cvn:RecordVideoOnAlarm", wszURI, bWrite, RecordVideoOnAlarm);
    SerializeBoolChild(element, L"cvn:RecordAudioOnAlarm", wszURI, bWrite, RecordAudioOnAlarm);
    SerializeIntChild(element, L"cvn:RecordingEventTime", wszURI, bWrite, RecordingEventTime);
    SerializeBoolChild(element, L"cvn:UseNamesInFiles", wszURI, bWrite, UseNamesInFiles);
    SerializeBoolChild(element, L"cvn:RecordMediaTraffic", wszURI, bWrite, RecordMediaTraffic);
    SerializeEnumChild(element, L"cvn:AudioFileFormat", wszURI, bWrite, AudioFileFormat, g_aRecordingFormatNames,
                       g_nRecordingFormatNames);
    SerializeEnumChild(element, L"cvn:VideoFileFormat", wszURI, bWrite, VideoFileFormat, g_aRecordingFormatNames,
                       g_nRecordingFormatNames);
    SerializeEnumChild(element, L"cvn:AudioVideoFileFormat", wszURI, bWrite, AudioVideoFileFormat,
                       g_aRecordingFormatNames, g_nRecordingFormatNames);

    CXMLElement encryption = element.FindOrCreateChild(L"cvn:Encryption", wszURI, bWrite);
    if (encryption.IsValid()) {
        SerializeBoolAttribute(encryption, L"cvn:Enable", wszURI, bWrite, Encryption.Enable);
        // Enable was synchronised just above, so a read decides by the value it has just loaded.
        // With encryption off the key is not written, and a read leaves the key in memory as it
        // was.
        if (Encryption.Enable)
            SerializeSecret(encryption, L"cvn:Key", wszURI, false, bWrite, Encryption.Key);
    }

    CXMLElement remote = element.FindOrCreateChild(L"cvn:RemoteFileSystem", wszURI, bWrite);
    if (remote.IsValid()) {
        SerializeEnumChild(remote, L"cvn:RemoteFileSystemType", wszURI, bWrite, RemoteFileSystem.Type,
                           g_aRemoteFileSystemTypeNames, g_nRemoteFileSystemTypeNames);
        // The type has to come first because it decides whether the rest is handled. For None,
        // address, user name and password are neither written nor read.
        if (RemoteFileSystem.Type != RemoteFileSystemNone) {
            SerializeStringChild(remote, L"cvn:Address", wszURI, bWrite, RemoteFileSystem.Address);
            SerializeStringChild(remote, L"cvn:UserName", wszURI, bWrite, RemoteFileSystem.UserName);
            SerializeSecret(remote, L"cvn:Password", wszURI, true, bWrite, RemoteFileSystem.Password);
        }
    }

    // Unlike the settings above, this one is an attribute of the main element, and the downloads
    // group has an attribute of the same name for its own flag.
    SerializeBoolAttribute(element, L"cvn:SeparateDeviceFolders", wszURI, bWrite, SeparateDeviceFolders);
    CXMLElement downloads = element.FindOrCreateChild(L"cvn:Downloads", wszURI, bWrite);
    if (downloads.IsValid()) {
        SerializeStringAttribute(downloads, L"cvn:RootDirectory", wszURI, bWrite, DownloadsRootDirectory);
        SerializeBoolAttribute(downloads, L"cvn:SeparateDeviceFolders", wszURI, bWrite,
                               DownloadsSeparateDeviceFolders);
    }
}

bool CMediaRecorderConfiguration::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:MediaRecorderConfig", GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    Sync(element, true);
    return true;
}

// True means only that the element was valid; an element without any of the settings also succeeds
// and changes nothing.
bool CMediaRecorderConfiguration::ReadXML(CXMLElement& element)
{
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

int32_t CMediaRecorderConfiguration::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t CMediaRecorderConfiguration::GetKind()
{
    return XMLRecordMediaRecorderConfiguration;
}

void CMediaRecorderConfiguration::Reset()
{
    SetSettings(SMediaRecorderSettings());
}

// Starting from the current settings is what lets a partial element keep the values it does not
// mention; a copy built from defaults would reset them.
void CMediaRecorderConfiguration::Sync(CXMLElement& element, bool bWrite)
{
    // Work on a copy outside the lock: protecting secrets touches the disk.
    SMediaRecorderSettings settings = GetSettings();
    settings.SyncXML(element, bWrite);
    if (!bWrite)
        SetSettings(settings);
}

SMediaRecorderSettings CMediaRecorderConfiguration::GetSettings() const
{
    // The returned copy is made before the lock is released, so a reader gets strings and flags
    // that belong together even while SetSettings runs elsewhere.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_settings;
}

void CMediaRecorderConfiguration::SetSettings(const SMediaRecorderSettings& settings)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_settings = settings;
}

std::wstring CMediaRecorderConfiguration::GetRootDirectory() const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_settings.RootDirectory;
}

SRecordingEncryption CMediaRecorderConfiguration::GetEncryption() const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_settings.Encryption;
}

std::wstring CMediaRecorderConfiguration::GetFolder(int32_t iFolderKind) const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return FolderRoot(m_settings, iFolderKind);
}

// Compares the texts as they stand: an empty downloads root or one equal to the main root gives
// false, while "/data" and "/data/" count as two folders.
bool CMediaRecorderConfiguration::HasSeparateDownloadsFolder() const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return !m_settings.DownloadsRootDirectory.empty() && m_settings.DownloadsRootDirectory != m_settings.RootDirectory;
}

void CMediaRecorderConfiguration::GetRecordingsDeviceFolder(uint32_t dwDeviceID, std::wstring& folder) const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    folder = DeviceFolder(m_settings, StorageFolderRecording, dwDeviceID);
}

void CMediaRecorderConfiguration::GetDownloadsDeviceFolder(uint32_t dwDeviceID, std::wstring& folder) const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    folder = DeviceFolder(m_settings, StorageFolderDownloads, dwDeviceID);
}

// For root "/rec", device 12 with device folders on, and 7 March 2024, relativeFolder becomes
// "Device 12/2024/03 March/07" if GetMonthName gives "March", and path becomes "/rec/" followed by
// that. With an empty root both outputs are left untouched. The lock is held to the end because
// root refers into m_settings.
bool CMediaRecorderConfiguration::GetDatedFolder(int32_t iFolderKind, const SDateTime& date, uint32_t dwDeviceID,
                                                 std::wstring& relativeFolder, std::wstring& path) const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const std::wstring& root = FolderRoot(m_settings, iFolderKind);
    if (root.empty())
        return false;
    const wchar_t separator = GetPathSeparator();
    relativeFolder = DeviceFolder(m_settings, iFolderKind, dwDeviceID) +
                     FormatWString(L"%04d%c%02d %ls%c%02d", date.year, separator, date.month,
                                   GetMonthName(date.month), separator, date.day);
    path = root;
    AddTrailingBackslash(path);
    path += relativeFolder;
    return true;
}

// The directories are created after GetDatedFolder has released the lock, so slow storage does not
// hold up readers of the settings. If creation fails, both output strings are already filled in.
bool CMediaRecorderConfiguration::GetDatedFolderCreate(int iFolderKind, const SDateTime& date, uint32_t dwDeviceID,
                                                       std::wstring& relativeFolder, std::wstring& fullFolder)
{
    if (!GetDatedFolder(iFolderKind, date, dwDeviceID, relativeFolder, fullFolder))
        return false;
    return CreateDirectoryPath(fullFolder);
}

// Answers for recordings only; downloads have a flag of their own.
bool CMediaRecorderConfiguration::KeepsDeviceFolders()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_settings.SeparateDeviceFolders;
}
