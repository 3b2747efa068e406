/*
 * Works through a recording's files in a fixed order of stages: description, legacy index, index,
 * signature, data. Start calls RunSteps, which passes over a stage whose file is already present
 * and stops once Fetch has handed a file to a download agent. That agent feeds WriteAt and
 * finishes with OnDownloadEnded, which renames the file and enters RunSteps again at the same
 * stage. The description comes first because it names the data file's extension. m_bEndTold keeps
 * the sink from hearing more than one end for each Start.
 */
#include "recording/transfer/MediaDownloadAgent.h"

#include <utility>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/DateTime.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingFileSet.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/RelayTransferServices.h"

namespace {

// The name goes into the local file names through SetSource, so changing one makes earlier copies
// look absent and they are fetched again.
const wchar_t* HostTypeName(int32_t iType)
{
    switch (iType) {
    case 1: return L"Device";
    case 2: return L"Node";
    case 3: return L"Monitor";
    default: return L"Undefined";
    }
}

// Compares character by character, with either kind of path separator matching the other:
// "Dev7\2024" starts with "Dev7/". Letter case counts, and an empty prefix never matches.
bool StartsWithFolder(const std::wstring& folder, const std::wstring& prefix)
{
    if (prefix.empty() || folder.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const bool bSeparators = IsPathSeparatorChar(folder[i]) && IsPathSeparatorChar(prefix[i]);
        if (!bSeparators && folder[i] != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

// Only the relay is counted. The configuration and the collection are plain pointers, and the
// destructor still uses the collection, so that must outlive this object.
CMediaDownloadAgent::CMediaDownloadAgent(IRelayTransferServices* pRelay, CMediaRecorderConfiguration* pConfiguration,
                                         CFileDownloadAgentsCollection* pCollection)
    : m_pRelay(pRelay), m_pConfiguration(pConfiguration), m_pCollection(pCollection)
{
    if (m_pRelay != nullptr)
        m_pRelay->AddRef();
}

CMediaDownloadAgent::~CMediaDownloadAgent()
{
    int32_t iAgent = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // From here on a late callback returns without touching the file or the sink. The agent is
        // then removed outside the lock, and the relay and file go only after that, when the agent
        // can no longer call WriteAt.
        m_bClosing = true;
        m_pSink = nullptr;
        iAgent = std::exchange(m_iAgentID, 0);
    }
    if (iAgent != 0 && m_pCollection != nullptr)
        m_pCollection->RemoveAgent(iAgent, 0);
    if (m_pRelay != nullptr)
        m_pRelay->Release();
    m_file.Close();
}

void CMediaDownloadAgent::SetSource(int32_t iSourceID, int32_t iStorageHostType, int32_t iCategory,
                                    const std::wstring& remoteFolder, const std::wstring& baseName)
{
    m_iSourceID = iSourceID;
    m_iStorageHostType = iStorageHostType;
    m_iCategory = iCategory;
    m_remoteFolder = remoteFolder;
    m_baseName = baseName;
    m_hostSuffix = std::wstring(L"_") + HostTypeName(iStorageHostType);
    // Only a device's own number is a device ID. For the other host types it stays 0 until
    // ReadDescription finds one in the description.
    m_iLocalDeviceID = iStorageHostType == 1 ? iSourceID : 0;
}

void CMediaDownloadAgent::SetTimes(const std::wstring& startingTime, const std::wstring& endingTime)
{
    m_startingTime = startingTime;
    m_endingTime = endingTime;
}

bool CMediaDownloadAgent::BuildLocalFolder()
{
    if (m_pConfiguration == nullptr)
        return false;
    std::wstring deviceFolder;
    if (m_iLocalDeviceID >= 1)
        m_pConfiguration->GetDownloadsDeviceFolder(static_cast<uint32_t>(m_iLocalDeviceID), deviceFolder);
    // With no device known the device folder is empty and the remote folder alone is used below
    // the root.
    m_localRelativeFolder = deviceFolder + m_remoteFolder;
    // The remote folder comes from the peer: it must stay under the root.
    if (!JoinPathUnderRoot(m_pConfiguration->GetFolder(StorageFolderDownloads), m_localRelativeFolder, m_localFolder,
                           true))
        return false;
    return CreateDirectoryPath(m_localFolder);
}

// For base name "clip", extension ".avi" and host type 2, the remote name is "clip.avi", the local
// one "clip_Node.avi", and the temporary one has the partial suffix after that. It uses
// m_localFolder, so BuildLocalFolder must have run before.
bool CMediaDownloadAgent::ComputeNames(const std::wstring& extension)
{
    m_extension = extension;
    m_remoteFileName = m_baseName + extension;
    const std::wstring localName = m_baseName + m_hostSuffix + extension;
    if (!IsPlainFileName(m_remoteFileName) || !IsPlainFileName(localName))
        return false;
    m_localPath = m_localFolder;
    AddTrailingBackslash(m_localPath);
    m_localPath += localName;
    m_temporaryPath = m_localPath + kPartialSuffix;
    return true;
}

int CMediaDownloadAgent::Start()
{
    CTraceScope trace("MDA::Start");
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!IsPlainFileName(m_baseName) || !BuildLocalFolder())
        return MediaStepFailed;
    m_iStage = MediaDownloadStarting;
    m_bEndTold = false;
    // While this is set, RunSteps leaves it to Start's result to say that the data was already
    // here. A failure within Start is likewise only returned, not told to the sink.
    m_bStarting = true;
    const int iResult = RunSteps();
    m_bStarting = false;
    if (iResult == MediaStepFailed)
        m_iStage = MediaDownloadEnded;
    return iResult;
}

// Works in two locked parts with the removal between them. The stage is set to ended first, so an
// OnDownloadEnded arriving during the removal goes straight to Fail and fetches nothing more. If
// that call has told the sink, the second part finds m_bEndTold set and stays quiet.
void CMediaDownloadAgent::Cancel(int iCode)
{
    int32_t iAgent = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_iStage = MediaDownloadEnded;
        iAgent = std::exchange(m_iAgentID, 0);
    }
    if (iAgent != 0 && m_pCollection != nullptr)
        m_pCollection->RemoveAgent(iAgent, iCode);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_bEndTold && m_pSink != nullptr) {
        m_bEndTold = true;
        m_file.Close();
        m_pSink->OnDownloadEnded(iCode);
    }
}

void CMediaDownloadAgent::Fail(int iCode)
{
    m_iStage = MediaDownloadEnded;
    m_file.Close();
    if (!m_bEndTold && m_pSink != nullptr) {
        m_bEndTold = true;
        m_pSink->OnDownloadEnded(iCode);
    }
}

int CMediaDownloadAgent::Fetch(int iStage, const std::wstring& extension)
{
    m_iStage = iStage;
    m_file.Close();
    if (!ComputeNames(extension)) {
        m_iFailCode = DownloadResultFailed;
        return MediaStepFailed;
    }
    // A present file counts as done without comparing size or content. RunSteps then goes on to
    // the next stage in the same call.
    if (FileExists(m_localPath))
        return MediaStepDone;
    if (m_pCollection == nullptr) {
        m_iFailCode = DownloadResultFailed;
        return MediaStepFailed;
    }
    // Made now, so that an empty file that finishes at once has one too.
    if (!m_file.Open(m_temporaryPath, FILE_ACCESS_CREATE_ALWAYS, true)) {
        m_iFailCode = DownloadResultTemporaryFile;
        return MediaStepFailed;
    }
    CLockedAgent<CFileDownloadAgent> agent = m_pCollection->CreateAgent();
    if (!agent) {
        m_file.Close();
        m_iFailCode = DownloadResultFailed;
        return MediaStepFailed;
    }
    agent->SetStorageHostType(m_iStorageHostType);
    agent->SetTargetDevice(m_iSourceID);
    agent->SetRequest(m_iCategory, m_remoteFolder, m_remoteFileName, 0);
    agent->SetWriter(this);
    agent->SetSink(this);
    // Stored before Start, because the agent may finish inside that call. The callback clears the
    // number or stores the next agent's, and a later assignment here would overwrite it with a
    // finished one. The recursive mutex lets such a callback in on the same thread.
    m_iAgentID = agent->GetIdentifier();
    agent->Start();
    return MediaStepRunning;
}

int CMediaDownloadAgent::ReadDescription()
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(m_localPath);
    if (!root.IsValid())
        return MediaStepFailed;
    std::wstring extension;
    int32_t iDeviceID = 0;
    root.FindChild(L"cvn:MediaFileExtension").GetText(extension);
    root.FindChild(L"cvn:DeviceID").GetTextInt(iDeviceID);
    // The extension comes from a downloaded file: with the base name it
    // must still be a plain file name.
    if (extension.empty() || !IsPlainFileName(m_baseName + extension) ||
        !IsPlainFileName(m_baseName + m_hostSuffix + extension))
        return MediaStepFailed;
    m_dataExtension = extension;
    // A recording fetched from a host that is not the device learns its device here. The local
    // folder is then rebuilt with the device's folder in front, unless the remote folder already
    // begins with it, and the description moves there. A description already at the new place is
    // kept and used instead.
    if (m_iLocalDeviceID < 1 && iDeviceID >= 1 && m_pConfiguration != nullptr) {
        std::wstring deviceFolder;
        m_pConfiguration->GetDownloadsDeviceFolder(static_cast<uint32_t>(iDeviceID), deviceFolder);
        if (!deviceFolder.empty()) {
            m_iLocalDeviceID = iDeviceID;
            if (!StartsWithFolder(m_remoteFolder, deviceFolder)) {
                const std::wstring oldPath = m_localPath;
                if (!BuildLocalFolder() || !ComputeNames(kDescriptionExtension))
                    return MediaStepFailed;
                if (!FileExists(m_localPath) && !MoveFileLogged(oldPath, m_localPath))
                    return MediaStepFailed;
            }
        }
    }
    return MediaStepDone;
}

// The starting time becomes the creation time, the ending time both other times. The index file's
// write time matters later: CPlaybackAgent reads it as the recording's ending time. If either text
// is empty or can't be parsed, the file keeps its own times.
void CMediaDownloadAgent::ApplyFileTimes()
{
    SDateTime start;
    SDateTime end;
    if (m_startingTime.empty() || m_endingTime.empty() || !ParseDateTimeText(m_startingTime, start) ||
        !ParseDateTimeText(m_endingTime, end))
        return;
    uint64_t qwCreation = 0;
    uint64_t qwEnd = 0;
    if (!LocalDateTimeToFileTime(qwCreation, start) || !LocalDateTimeToFileTime(qwEnd, end))
        return;
    SetFileTimes(m_localPath, &qwCreation, &qwEnd, &qwEnd);
}

// The stage names the file last asked for, so each case handles that file and then fetches the
// next. When Fetch finds a file present it has already moved the stage on, and the loop continues
// there. Running leaves the loop until the agent calls back; a stage already complete or ended
// gives failure.
int CMediaDownloadAgent::RunSteps()
{
    m_iFailCode = DownloadResultFailed;
    int iResult = MediaStepDone;
    do {
        switch (m_iStage) {
        case MediaDownloadStarting:
            iResult = Fetch(MediaDownloadDescription, kDescriptionExtension);
            break;
        case MediaDownloadDescription:
            iResult = ReadDescription();
            if (iResult != MediaStepDone)
                break;
            if (!ComputeNames(m_dataExtension)) {
                iResult = MediaStepFailed;
                break;
            }
            if (FileExists(m_localPath)) {
                // The data is here already: nothing more is fetched. Start's
                // caller hears it from Start's result.
                m_iStage = MediaDownloadComplete;
                if (!m_bStarting && !m_bEndTold && m_pSink != nullptr) {
                    m_bEndTold = true;
                    m_pSink->OnDownloadEnded(DownloadResultComplete);
                }
                return MediaStepDone;
            }
            iResult = Fetch(MediaDownloadLegacyIndex, kLegacyIndexExtension);
            break;
        case MediaDownloadLegacyIndex:
            ApplyFileTimes();
            iResult = Fetch(MediaDownloadIndex, kIndexExtension);
            break;
        case MediaDownloadIndex:
            ApplyFileTimes();
            iResult = Fetch(MediaDownloadSignature, kSignatureExtension);
            break;
        case MediaDownloadSignature:
            iResult = Fetch(MediaDownloadData, m_dataExtension);
            break;
        case MediaDownloadData:
            m_iStage = MediaDownloadComplete;
            ApplyFileTimes();
            if (!m_bEndTold && m_pSink != nullptr) {
                m_bEndTold = true;
                m_pSink->OnDownloadEnded(DownloadResultComplete);
            }
            return MediaStepDone;
        default:
            return MediaStepFailed;
        }
    } while (iResult == MediaStepDone);
    return iResult;
}

bool CMediaDownloadAgent::CompleteFile()
{
    m_iAgentID = 0;
    // Closed before the move, since an open file may refuse to be renamed.
    m_file.Close();
    // Never over a file that appeared meanwhile.
    return MoveFileLogged(m_temporaryPath, m_localPath);
}

bool CMediaDownloadAgent::WriteAt(int64_t iPosition, int iSize, const void* pData)
{
    int iFailure = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (m_bClosing)
            return false;
        // Opens without truncating, unlike Fetch, so that blocks written before are kept if the
        // file was closed in between.
        if (!m_file.IsOpen() && !m_file.Open(m_temporaryPath, FILE_ACCESS_OPEN_ALWAYS, true))
            iFailure = DownloadResultTemporaryFile;
        else if (!m_file.WriteAt(iPosition, iSize, pData))
            iFailure = DownloadResultWrite;
    }
    if (iFailure == 0)
        return true;
    // With the lock let go: the removal waits for the agent's other calls.
    Cancel(iFailure);
    return false;
}

void CMediaDownloadAgent::OnDownloadProgress(const std::wstring& fileName, int64_t received, int64_t total,
                                             int64_t lastInterval)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // The sink is called with the mutex held, so it must not wait for another thread that needs
    // this object.
    if (!m_bClosing && m_pSink != nullptr)
        m_pSink->OnDownloadProgress(fileName, received, total, lastInterval);
}

void CMediaDownloadAgent::OnDownloadEnded(int iResult)
{
    CTraceScope trace("MDA::ODE");
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (m_bClosing)
        return;
    if (m_iStage == MediaDownloadEnded) {
        Fail(iResult);
        return;
    }
    int iStep = MediaStepFailed;
    if (iResult == DownloadResultComplete) {
        m_iFailCode = DownloadResultFailed;
        iStep = CompleteFile() ? RunSteps() : MediaStepFailed;
    } else {
        m_iAgentID = 0;
        m_file.Close();
        // The description and the data are required. The two index files and the signature may be
        // absent, and then the next stage is tried.
        const bool bOptional = m_iStage == MediaDownloadLegacyIndex || m_iStage == MediaDownloadIndex ||
                               m_iStage == MediaDownloadSignature;
        if (!bOptional) {
            Fail(iResult);
            return;
        }
        // The remote side has no such member: its empty temporary goes.
        DeleteFileLogged(m_temporaryPath);
        iStep = RunSteps();
    }
    if (iStep == MediaStepFailed)
        Fail(m_iFailCode);
}
