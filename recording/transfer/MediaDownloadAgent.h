#pragma once
// Copies one recording's file set from the side that keeps it into the
// downloads folder, one file after the other through file download agents:
// each under a ".partial" name until it is complete, present files skipped,
// the copies given the recording's times. Its file agents call it from the
// relay core's threads while its owner starts, cancels and deletes it on
// another: one lock keeps them apart, never held while a file agent is
// removed (that waits for the agent's calls in progress).
#include <cstdint>
#include <mutex>
#include <string>

#include "core/io/FileAccess.h"
#include "core/io/RandomPositionWriter.h"
#include "recording/transfer/FileDownloadProgressInterface.h"

class CFileDownloadAgentsCollection;
class CMediaRecorderConfiguration;
class IRelayTransferServices;

enum EMediaDownloadStage : int32_t {
    MediaDownloadStarting = 1,
    MediaDownloadDescription = 2,
    MediaDownloadLegacyIndex = 3,
    MediaDownloadIndex = 4,
    MediaDownloadSignature = 5,
    MediaDownloadData = 6,
    MediaDownloadComplete = 7,
    MediaDownloadEnded = 8,
};

// Results of Start and of one step.
enum : int {
    MediaStepDone = 1,
    MediaStepRunning = 2,
    MediaStepFailed = 3,
};

class CMediaDownloadAgent final : public IRandomPositionWriter, public IFileDownloadProgressInterface {
public:
    CMediaDownloadAgent(IRelayTransferServices* pRelay, CMediaRecorderConfiguration* pConfiguration,
                        CFileDownloadAgentsCollection* pCollection);
    ~CMediaDownloadAgent();
    CMediaDownloadAgent(const CMediaDownloadAgent&) = delete;
    CMediaDownloadAgent& operator=(const CMediaDownloadAgent&) = delete;

    void SetSink(IFileDownloadProgressInterface* pSink) { m_pSink = pSink; }
    // Host types: 0 Undefined, 1 Device, 2 Node, 3 Monitor.
    void SetSource(int32_t iSourceID, int32_t iStorageHostType, int32_t iCategory, const std::wstring& remoteFolder,
                   const std::wstring& baseName);
    // "yyyy/mm/dd hh:mm:ss" local times.
    void SetTimes(const std::wstring& startingTime, const std::wstring& endingTime);
    int Start();
    void Cancel(int iCode);

    // IRandomPositionWriter, for the file download agent.
    bool WriteAt(int64_t iPosition, int iSize, const void* pData) override;
    // IFileDownloadProgressInterface, for the file download agent.
    void OnDownloadEnded(int iResult) override;
    void OnDownloadProgress(const std::wstring& fileName, int64_t received, int64_t total,
                            int64_t lastInterval) override;

    int GetStage() const { return m_iStage; }
    int32_t GetLocalDeviceID() const { return m_iLocalDeviceID; }
    const std::wstring& GetLocalFolder() const { return m_localFolder; }
    // Below the downloads root, and the final path of the current file
    // (after success: the recording's data file).
    const std::wstring& GetLocalRelativeFolder() const { return m_localRelativeFolder; }
    const std::wstring& GetLocalPath() const { return m_localPath; }
    int32_t GetCurrentAgentID() const { return m_iAgentID; }

private:
    bool BuildLocalFolder();
    // False when the names would leave the folder.
    bool ComputeNames(const std::wstring& extension);
    int Fetch(int iStage, const std::wstring& extension);
    // From the current stage on, while steps are skipped.
    int RunSteps();
    int ReadDescription();
    void ApplyFileTimes();
    // Renames what the finished agent wrote.
    bool CompleteFile();
    void Fail(int iCode);

    std::recursive_mutex m_mutex;
    bool m_bClosing = false;
    IRelayTransferServices* m_pRelay;  // counted
    CMediaRecorderConfiguration* m_pConfiguration;
    CFileDownloadAgentsCollection* m_pCollection;
    IFileDownloadProgressInterface* m_pSink = nullptr;
    int m_iStage = MediaDownloadStarting;
    int32_t m_iSourceID = 0;
    int32_t m_iStorageHostType = 0;
    int32_t m_iCategory = 0;
    std::wstring m_remoteFolder;
    std::wstring m_baseName;
    int32_t m_iLocalDeviceID = 0;
    std::wstring m_hostSuffix;
    std::wstring m_localRelativeFolder;
    std::wstring m_localFolder;
    std::wstring m_remoteFileName;
    std::wstring m_extension;
    std::wstring m_dataExtension;
    std::wstring m_startingTime;
    std::wstring m_endingTime;
    std::wstring m_localPath;
    std::wstring m_temporaryPath;
    CFileAccess m_file;
    int32_t m_iAgentID = 0;
    bool m_bEndTold = false;
    bool m_bStarting = false;
    int m_iFailCode = 3;
};
