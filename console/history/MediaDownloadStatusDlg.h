#pragma once
// The one download-with-progress dialog: a recording's file set through a
// media download agent, or a plain file through a file download agent into
// a file under the downloads folder. The agents report on the relay core's
// threads; the dialog only posts there, and does all window work on its own
// thread. After success it tells its owner, then opens, copies or hands over
// the file as configured; at the end it asks the owner's main window to
// delete it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/Stopwatch.h"
#include "platform/ui/WindowTypes.h"
#include "recording/transfer/FileDownloadProgressInterface.h"

class CFileAccess;
class CMediaDownloadAgent;
class IRelayTransferServices;
class IUserMonitor;

class CMediaDownloadStatusDlg final : public IFileDownloadProgressInterface {
public:
    static constexpr int kDialogID = 276;
    enum : int {
        kStatusTextID = 1087,
        kProgressTextID = 1088,
        kSpeedTextID = 1089,
        kProgressBarID = 1086,
    };
    // Its messages to itself, and the delete request to the main window
    // (lParam: the dialog, which the request's payload deleter deletes).
    static constexpr UINT kSucceededMessage = WM_USER + 25;
    static constexpr UINT kFailedMessage = WM_USER + 26;
    static constexpr UINT kProgressMessage = WM_USER + 27;
    static constexpr UINT kDeleteRequestMessage = WM_USER + 21;
    // Reports closer together than this are not shown.
    static constexpr int64_t kDisplayIntervalMicroseconds = 200000;

    // Gets the local path, its context and its tag after success.
    using CompletionCallback = void (*)(const std::wstring& localPath, void* pContext, int iTag);

    CMediaDownloadStatusDlg();
    ~CMediaDownloadStatusDlg();
    CMediaDownloadStatusDlg(const CMediaDownloadStatusDlg&) = delete;
    CMediaDownloadStatusDlg& operator=(const CMediaDownloadStatusDlg&) = delete;

    // The modeless window, visible; null when it cannot be made.
    HWND Create(HWND hWndParent);
    HWND GetWindow() const { return m_hWnd.load(); }

    // Configuration, before a request.
    void SetDownloadSource(IRelayTransferServices* pSource);
    void SetDownloadFile(int32_t iDeviceID, int32_t iHostType, int32_t iSource, const std::wstring& directory,
                         const std::wstring& name);
    void SetRecordingTimes(const std::wstring& startingTime, const std::wstring& endingTime);
    void SetCompletionCallback(CompletionCallback pCallback, void* pContext, int iTag);
    // Not owned; notified at success, and its main window deletes the dialog.
    void SetOwner(IUserMonitor* pOwner) { m_pOwner = pOwner; }
    void SetOpenAfterDownload(bool bOpen) { m_bOpenAfterDownload = bOpen; }
    void SetNotifyOwner(bool bNotify) { m_bNotifyOwner = bNotify; }
    void SetOwnerTag(int iTag) { m_iOwnerTag = iTag; }
    void SetLocalName(const std::wstring& name) { m_localName = name; }
    void SetProgram(const std::wstring& program) { m_program = program; }
    void SetCopyFolder(const std::wstring& folder) { m_copyFolder = folder; }

    // After Create. False when nothing started; the caller then calls Close.
    bool SendDownloadMediaFileRequest();
    bool SendDownloadFileRequest();
    // Ends the download and the window, then asks for the deletion. The
    // object may be gone when it returns.
    void Close();
    // Removes the current file download agent with the code.
    void RemoveFileDownloadAgent(int iCode);

    // The local file and its folder type (1 recordings root, 3 downloads).
    const std::wstring& GetLocalPath() const { return m_localPath; }
    int GetFolderType() const { return m_iFolderType; }

    // IFileDownloadProgressInterface, from the agents' threads.
    void OnDownloadEnded(int iResult) override;
    void OnDownloadProgress(const std::wstring& fileName, int64_t received, int64_t total,
                            int64_t lastInterval) override;

private:
    struct SProgress;

    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    // The phase shown, and what a previous request left ended.
    void BeginRequest(const wchar_t* wszStatus);
    void ShowProgress(const SProgress& progress);
    void OnSuccess();
    void OpenDownloadedFile();
    // The downloads device folder (devices only) and the directory.
    std::wstring RelativeFolder() const;
    void DeleteMediaAgent();
    void DeleteLocalFile();

    std::atomic<HWND> m_hWnd{nullptr};
    IUserMonitor* m_pOwner = nullptr;
    IRelayTransferServices* m_pSource = nullptr;  // counted
    CMediaDownloadAgent* m_pMediaAgent = nullptr;
    int32_t m_iFileAgentID = 0;
    std::unique_ptr<CFileAccess> m_pLocalFile;
    int32_t m_iDeviceID = 0;
    int32_t m_iHostType = 0;
    int32_t m_iSource = 0;
    std::wstring m_directory;
    std::wstring m_remoteName;
    std::wstring m_localName;
    std::wstring m_startingTime;
    std::wstring m_endingTime;
    std::wstring m_localPath;
    int m_iFolderType = 1;
    bool m_bOpenAfterDownload = false;
    bool m_bNotifyOwner = true;
    int m_iOwnerTag = 1;
    std::wstring m_program;
    std::wstring m_copyFolder;
    CompletionCallback m_pCallback = nullptr;
    void* m_pCallbackContext = nullptr;
    int m_iCallbackTag = 0;
    // Set before the agents go: their late reports change nothing.
    std::atomic<bool> m_bClosing{false};
    // The throttle of the progress posts, shared with the agents' threads.
    std::mutex m_throttleMutex;
    bool m_bPosted = false;
    CStopwatch m_sincePosted;
};
