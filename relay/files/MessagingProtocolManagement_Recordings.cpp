// The storage a console browses on this side: the list of one folder as a
// "Media Files List", and the renames and deletions of recordings and
// folders, each answered with a fresh list.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "recording/FileNameClassifiers.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingSets.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/RecordingsList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "relay/ManagementSupport.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// Lists one storage folder for a console and carries out renames and deletions in it. Each change
// first tests the directory, and for recordings the names, then the sender's rights if the command
// is one that must be checked, and only then touches the files. After a successful change the
// listing method runs with the same command, or with one for the parent folder, so the console
// sees the new state without asking. The last method stands apart and looks up the identifiers of
// a channel's running recordings.
constexpr int kYieldEvery = 8;

// The file argument is logged only if a parameter name for it is given; the default logs the
// directory alone.
void LogDirectory(IXMLLogger* pLogger, const wchar_t* wszText, const std::wstring& directory,
                  const wchar_t* wszFileParameter = nullptr, const std::wstring& file = std::wstring())
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddWideStringParameter(L"Directory", directory);
    if (wszFileParameter != nullptr)
        message.AddWideStringParameter(wszFileParameter, file);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

// "yyyy/mm/dd hh:mm:ss" of the file's last write in UTC, and its size.
void ReadTextLogTimes(const std::wstring& path, SMediaFileEntry& entry)
{
    uint64_t qwWritten = 0;
    SDateTime written{};
    // If the time can't be read or converted, the ending time stays unset and the file is still
    // listed.
    if (GetFileTimes(path, nullptr, nullptr, &qwWritten) && FileTimeToDateTime(qwWritten, written))
        DateTimeToWString(written, entry.m_endingTime);
    const int64_t llSize = GetFileSizeByName(path);
    // A negative size, as from a failed query, is shown as 0.
    entry.m_llSize = llSize > 0 ? llSize : 0;
}

// The relative directory without one trailing separator and its last
// component: "2024\01 January\" gives "2024".
std::wstring ParentDirectory(std::wstring directory)
{
    if (!directory.empty() && IsPathSeparatorChar(directory.back()))
        directory.pop_back();
    size_t cut = directory.size();
    while (cut > 0 && !IsPathSeparatorChar(directory[cut - 1]))
        --cut;
    // The cut stands just behind the last separator left, and one less drops that separator too:
    // for "2024\01 January" it stops at 5 and leaves 4 characters, "2024". A single component such
    // as "2024" has no separator, so the cut is 0 and the result is empty, which means the storage
    // root.
    directory.resize(cut > 0 ? cut - 1 : 0);
    return directory;
}

// The directory path of a rename or deletion after the tests of its
// directory and name; false, logged with the text given, when one fails.
bool CheckFileRequest(CMessagingProtocolManagement& relay, IXMLLogger* pLogger, const SCaptureDeviceCommand& command,
                      const wchar_t* wszBadDirectory, const wchar_t* wszBadName, std::wstring& directoryPath)
{
    // The test for parent references comes first, so a directory that fails it is not resolved to
    // a path at all. directoryPath is to be used only after a true result.
    if (!HasNoParentReference(command.m_directory) ||
        !relay.GetStorageDirectoryPath(command.m_iStorageSource, command.m_directory, directoryPath)) {
        LogDirectory(pLogger, wszBadDirectory, command.m_directory);
        return false;
    }
    if (!CMessagingProtocolManagement::IsAcceptedFileName(command.m_name)) {
        LogDirectory(pLogger, wszBadName, command.m_directory, L"Filename", command.m_name);
        return false;
    }
    return true;
}

}  // namespace

// Decides whether the sender's rights have to be asked at all; on false the callers skip their
// permission tests. A command without a connection is not checked, nor are the two recording
// commands or commands whose effective role is not the server.
bool CMessagingProtocolManagement::IsCheckedServerCommand(const SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext)
{
    return pContext != nullptr && GetEffectiveMachineRole(command, pContext) == CommandMachineRoleServer &&
           command.m_eType != CaptureDeviceCommandStartRecording &&
           command.m_eType != CaptureDeviceCommandStopRecording;
}

// Collects folders, text logs, snapshots, diagnostic files and recordings in that order, each
// group sorted by name, into one message. For a checked command, files the sender has no right to
// are left out, and the rest of the list is still sent. A bad directory ends the method without a
// reply.
void CMessagingProtocolManagement::SendRecordingsList(const SCaptureDeviceCommand& command,
                                                      CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::SRL");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    std::wstring directoryPath;
    if (!HasNoParentReference(command.m_directory) ||
        !GetStorageDirectoryPath(command.m_iStorageSource, command.m_directory, directoryPath)) {
        LogDirectory(pLogger, L"Send recordings list - invalid relative directory", command.m_directory);
        return;
    }
    const bool bChecked = IsCheckedServerCommand(command, pContext);
    SMonitorMessage message;
    message.m_eType = MonitorMessageMediaFilesList;
    message.m_iDeviceID = command.m_iDeviceID;
    // The chain, directory and token come back as they were sent, so the answer can find its way
    // and be matched to the request.
    message.m_monitorsChain = command.m_monitorsChain;
    message.m_directory = command.m_directory;
    message.m_iReceiveToken = command.m_iReceiveToken;
    const int32_t iRole = command.GetMachineRole();
    // A role outside the known range of storage hosts is sent as 0.
    message.m_iStorageHostType = iRole >= StorageHostDevice && iRole <= StorageHostMonitor ? iRole : 0;
    message.m_iStorageSource = command.m_iStorageSource;
    uint64_t qwTotal = 0;
    uint64_t qwFree = 0;
    // The shift by 20 turns bytes into units of 1048576: 5368709120 free bytes give 5120. The cap
    // keeps a very large disk from overflowing the 32-bit field, and a failed query gives 0.
    message.m_iFreeSpaceMBytes = GetDiskFreeSpace(GetStorageSourceFolder(command.m_iStorageSource), qwTotal, qwFree)
                                     ? static_cast<int32_t>(std::min<uint64_t>(qwFree >> 20, INT32_MAX))
                                     : 0;
    std::vector<SMediaFileEntry>& entries = message.m_mediaFiles;
    // The reference returned points into the vector and holds only until the next entry is added,
    // so the callers fill it in at once.
    auto addNamed = [&entries](const std::wstring& name, int32_t iType) -> SMediaFileEntry& {
        SMediaFileEntry& entry = entries.emplace_back();
        entry.m_name = name;
        entry.m_iMediaType = iType;
        return entry;
    };
    // A null suffix asks for folders in place of files. The sort makes the order independent of
    // the one the search returns.
    auto sorted = [&directoryPath](const wchar_t* wszSuffix) {
        std::vector<std::wstring> names;
        if (wszSuffix != nullptr)
            FindFiles(directoryPath, wszSuffix, names);
        else
            FindFolders(directoryPath, names);
        std::sort(names.begin(), names.end());
        return names;
    };

    for (const std::wstring& name : sorted(nullptr))
        addNamed(name, MediaFileFolder);
    for (const std::wstring& name : sorted(L".txt")) {
        int32_t iType = 0;
        int32_t iDeviceID = 0;
        int32_t iFeature = 0;
        // The name alone tells the log's type, its device and the permission needed to see it.
        // Files with other names are passed over without a log entry, as any text file may lie in
        // the folder.
        if (!ClassifyTextLogFileName(name, iType, iFeature, iDeviceID) ||
            (bChecked && !VerifyFeaturePermission(iDeviceID, static_cast<EDevicePermission>(iFeature), pContext)))
            continue;
        // The path is joined without a separator, so directoryPath has to end with one; the same
        // holds for the recordings below.
        ReadTextLogTimes(directoryPath + name, addNamed(name, iType));
    }
    for (const std::wstring& name : sorted(L".jpg")) {
        int32_t iDeviceID = 0;
        if (!ClassifySnapshotFileName(name, iDeviceID) ||
            (bChecked && !VerifyFeaturePermission(iDeviceID, DevicePermissionViewEvents, pContext)))
            continue;
        addNamed(name, MediaFileJPEGImage);
    }
    std::vector<std::wstring> diagnostics;
    for (const wchar_t* wszSuffix : {L".log", L".bin", L".dml"})
        FindFiles(directoryPath, wszSuffix, diagnostics);
    // One sort over the shared list orders the names without regard to their suffix.
    std::sort(diagnostics.begin(), diagnostics.end());
    // Asked once, with device id 0, because no device is read from these names; the one answer
    // covers all of them.
    const bool bLogsAllowed = !bChecked || VerifyFeaturePermission(0, DevicePermissionViewLog, pContext);
    for (const std::wstring& name : diagnostics) {
        if (bLogsAllowed && IsDiagnosticFileName(name))
            addNamed(name, MediaFileModemDiagnosticLog);
    }
    int iDescriptions = 0;
    int iConfirmed = 0;
    for (const std::wstring& name : sorted(L".mfd")) {
        // The counter still holds the number of descriptions done, so the yields come before the
        // 9th, the 17th and so on. Rejected files count too, since reading them took time as well.
        if (iDescriptions > 0 && iDescriptions % kYieldEvery == 0)
            std::this_thread::yield();  // a large folder must not hold the thread
        ++iDescriptions;
        // Drops the four characters of ".mfd": "rec.mfd" gives "rec". The summary is read by this
        // base name, and the list shows it with the extension in a field of its own.
        const std::wstring base = name.substr(0, name.size() - 4);
        SMediaFileSummary summary;
        // The summary has to be read before the permission test, because the device id comes from
        // it and not from the name.
        if (!CMediaRecorder::GetMediaFileSummary(directoryPath + base, summary)) {
            LogDirectory(pLogger, L"Media file with bad status rejected from list", directoryPath, L"File", name);
            continue;
        }
        if (bChecked && !VerifyFeaturePermission(summary.iDeviceID, DevicePermissionPlayback, pContext)) {
            LogDirectory(pLogger, L"Media file with no permission rejected from list", directoryPath, L"File", name);
            continue;
        }
        // Counted after both tests, so the end of the method can tell a folder without recordings
        // from one whose recordings were all rejected.
        ++iConfirmed;
        SMediaFileEntry& entry = addNamed(base, summary.iMediaFileType);
        entry.m_startingTime = summary.startTime;
        entry.m_endingTime = summary.endTime;
        entry.m_iDeviceID = summary.iDeviceID;
        entry.m_extension = summary.extension;
        entry.m_iDuration = summary.iDuration;
        entry.m_iVideoChannel = summary.iVideoChannel;
        entry.m_iAudioChannel = summary.iAudioChannel;
    }
    // The first text means that nothing at all was found, the second that descriptions exist but
    // none passed. In both cases the message still goes out, so the console gets an answer even
    // for an empty folder.
    if (iDescriptions == 0 && entries.empty())
        LogDirectory(pLogger, L"Empty directory items list.", directoryPath);
    else if (iDescriptions > 0 && iConfirmed == 0)
        LogDirectory(pLogger, L"No media files confirmed.", directoryPath);
    DistributeMonitorMessage(message, 0);
}

// Tests both names and the rights before the files are touched, so a refusal leaves the folder as
// it was. No list is sent on any false result.
bool CMessagingProtocolManagement::RenameRecording(const SCaptureDeviceCommand& command,
                                                   CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::RenRec");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    std::wstring directoryPath;
    if (!CheckFileRequest(*this, pLogger, command, L"Rename recording invalid relative directory",
                          L"Rename recording invalid file name", directoryPath))
        return false;
    if (!IsAcceptedFileName(command.m_newName)) {
        LogDirectory(pLogger, L"Rename recording invalid new file name", command.m_directory, L"Filename",
                     command.m_newName);
        return false;
    }
    // The rights are asked for the existing file under its old name, and at Active level, where
    // the download of a file asks for Passive.
    if (IsCheckedServerCommand(command, pContext) &&
        !IsLocalServerFileAccessAllowed(pContext, command.m_iStorageSource, command.m_directory, command.m_name,
                                        L"Rename File", DevicePermissionModifyRecordings, AccessLevelActive))
        return false;
    // Works from the storage root and the relative directory; the full path found above served the
    // check only.
    if (!CMediaRecorder::RenameMediaFiles(GetStorageSourceFolder(command.m_iStorageSource), command.m_directory, command.m_name,
                          command.m_newName, m_pRecorders))
        return false;
    // The command still names the same folder, so the fresh list shows the file under its new
    // name.
    SendRecordingsList(command, pContext);
    return true;
}

// Follows the same steps as a rename, with one name to test.
bool CMessagingProtocolManagement::DeleteRecording(const SCaptureDeviceCommand& command,
                                                   CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::DelRec");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    std::wstring directoryPath;
    if (!CheckFileRequest(*this, pLogger, command, L"Delete recording invalid relative directory",
                          L"Delete recording invalid file name", directoryPath))
        return false;
    // Logged ahead of the rights test, so an attempt that is then refused leaves a trace as well.
    LogDirectory(pLogger, L"Delete Recording Manually", directoryPath, L"File", command.m_name);
    if (IsCheckedServerCommand(command, pContext) &&
        !IsLocalServerFileAccessAllowed(pContext, command.m_iStorageSource, command.m_directory, command.m_name,
                                        L"Delete File", DevicePermissionModifyRecordings, AccessLevelActive))
        return false;
    if (!CMediaRecorder::DeleteMediaFiles(GetStorageSourceFolder(command.m_iStorageSource), command.m_directory, command.m_name,
                          m_pRecorders))
        return false;
    SendRecordingsList(command, pContext);
    return true;
}

// Deletes a whole folder of a storage source. There is no single file whose device could be asked
// about, so the link's default access level is compared with the level the command requires.
bool CMessagingProtocolManagement::DeleteRecordingDirectory(const SCaptureDeviceCommand& command,
                                                            CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::DelDir");
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    // The storage root itself is never deleted: an empty directory is
    // refused with the bad ones.
    const std::wstring root = GetStorageSourceFolder(command.m_iStorageSource);
    std::wstring target;
    // The joined path only proves that the directory lies under the root; the removal below takes
    // the relative directory and the storage source.
    if (!HasNoParentReference(command.m_directory) || !JoinPathUnderRoot(root, command.m_directory, target)) {
        LogDirectory(pLogger, L"Delete directory invalid relative directory", command.m_directory);
        return false;
    }
    LogDirectory(pLogger, L"Delete Recording Directory Manually", command.m_directory);
    if (IsCheckedServerCommand(command, pContext) &&
        !IsAccessLevelSufficient(GetContextDefaultAccessLevel(pContext), command.GetRequiredAccessLevel())) {
        LogDirectory(pLogger, L"Delete directory permission denied", command.m_directory);
        return false;
    }
    // A result of 0 or less counts as failure, as does a missing recorder collection, and the
    // console then gets no new list.
    if (m_pRecorders == nullptr || m_pRecorders->RemoveAllFiles(command.m_directory, command.m_iStorageSource) <= 0)
        return false;
    // The deleted folder can't be listed any more, so a copy of the command is pointed at its
    // parent: after "2024\01 January\" the list of "2024" is sent, and after "2024" that of the
    // root.
    SCaptureDeviceCommand parent = command;
    parent.m_directory = ParentDirectory(command.m_directory);
    SendRecordingsList(parent, pContext);
    return true;
}

// Finds the identifiers under which this side and the device record the same channel. False means
// that no status is known for a device elsewhere; true may still come with -1 for the server if
// there are no recorders.
bool CMessagingProtocolManagement::GetChannelRecordingIdentifier(int32_t iDeviceID, int32_t iVideoChannel,
                                                                 int32_t iAudioChannel, int32_t& iServerRecording,
                                                                 int32_t& iDeviceRecording)
{
    CTraceScope trace("MPM::GCRI");
    // Set before the first exit, so the caller reads -1 and not a leftover value when the method
    // fails.
    iServerRecording = -1;
    iDeviceRecording = -1;
    const bool bLocal = IsLocalDevice(iDeviceID);
    CCaptureDeviceStatus status;
    // A local device needs no status, so the query is skipped for it and a missing status can't
    // fail the call.
    if (!bLocal && !GetDeviceStatus(iDeviceID, status))
        return false;
    if (m_pRecorders != nullptr) {
        CRecordingsList recordings;
        m_pRecorders->GetStatus(recordings);
        iServerRecording = recordings.FindIdentifier(iDeviceID, iVideoChannel, iAudioChannel, false);
    }
    iDeviceRecording =
        bLocal ? iServerRecording : status.Recordings.FindIdentifier(iDeviceID, iVideoChannel, iAudioChannel, false);
    return true;
}
