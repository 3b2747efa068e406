/*
 * Runs one download at a time behind a small progress dialog, either through a media agent, which
 * knows its own local path, or through a file agent that writes into a file opened here. The
 * source and the file details have to be set and the window created before a request is sent.
 * Agents report through the sink methods, which only post messages; the window's thread shows
 * progress and handles the end. Success, failure and cancel all lead to Close, which detaches the
 * agents and, if there is an owner, asks its main window to delete the dialog.
 */
#include "console/history/MediaDownloadStatusDlg.h"

#include <cwchar>
#include <new>
#include <utility>

#include "console/common/IUserMonitor.h"
#include "core/LockedSticky.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/text/AsciiText.h"
#include "core/text/NumberText.h"
#include "core/text/UTF8.h"
#include "platform/Shell.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/MediaDownloadAgent.h"
#include "recording/transfer/RelayTransferServices.h"

namespace {

constexpr const wchar_t* kMessageCaption = L"Media Download";
constexpr int kTextBufferSize = 300;

const SDialogTemplate& StatusDialogTemplate()
{
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CMediaDownloadStatusDlg::kDialogID;
        t.wszCaption = L"Download Status";
        t.cx = 220;
        t.cy = 90;
        t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
        t.items = {
            {WC_STATIC, CMediaDownloadStatusDlg::kStatusTextID, L"Download Status 1", 7, 7, 206, 10, SS_CENTER},
            {WC_STATIC, CMediaDownloadStatusDlg::kProgressTextID, L"Download Status 2", 7, 20, 206, 10, SS_CENTER},
            {WC_STATIC, CMediaDownloadStatusDlg::kSpeedTextID, L"Download Status 3", 7, 33, 206, 10, SS_CENTER},
            {PROGRESS_CLASS, CMediaDownloadStatusDlg::kProgressBarID, L"", 7, 48, 206, 12, 0},
            {WC_BUTTON, IDCANCEL, L"Cancel", 85, 68, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

std::string Utf8(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.c_str(), text.size(), out);
    return out;
}

// What opens by default: the recording and picture formats and plain text.
// A name the remote side chose never starts a program.
bool OpensByDefault(const std::wstring& path)
{
    // Compared without regard to case, so .JPG passes as .jpg. For anything not listed, a missing
    // extension included, OpenDownloadedFile only shows the success message.
    static const wchar_t* const kExtensions[] = {L".avi", L".mp4", L".flv", L".wav", L".aac", L".jpg",
                                                 L".jpeg", L".png", L".bmp", L".txt", L".xml", L".log",
                                                 L".csv"};
    std::wstring extension;
    GetFileExtension(path, extension);
    for (const wchar_t* wszExtension : kExtensions)
        if (CompareNoCaseW(extension.c_str(), wszExtension) == 0)
            return true;
    return false;
}

}  // namespace

// One report, copied for the window's thread.
struct CMediaDownloadStatusDlg::SProgress {
    std::wstring fileName;
    uint64_t received = 0;
    uint64_t total = 0;
    int64_t bytesPerSecond = 0;
};

CMediaDownloadStatusDlg::CMediaDownloadStatusDlg() = default;

// The agents go first: removing the file agent needs m_pSource, and that agent writes through
// m_pLocalFile, so source and file are let go afterwards. After Close has run, the agent, file and
// window steps find nothing left to do.
CMediaDownloadStatusDlg::~CMediaDownloadStatusDlg()
{
    m_bClosing.store(true);
    RemoveFileDownloadAgent(0);
    DeleteMediaAgent();
    if (m_pSource != nullptr)
        std::exchange(m_pSource, nullptr)->Release();
    DeleteLocalFile();
    if (const HWND hWnd = m_hWnd.exchange(nullptr); hWnd != nullptr && IsWindow(hWnd))
        DestroyWindow(hWnd);
}

HWND CMediaDownloadStatusDlg::Create(HWND hWndParent)
{
    // The pointer travels as the dialog parameter; DialogProc stores it and OnInitDialog fills
    // m_hWnd while this call is still running.
    return CreateDialogParam(StatusDialogTemplate(), hWndParent, &CMediaDownloadStatusDlg::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

void CMediaDownloadStatusDlg::SetDownloadSource(IRelayTransferServices* pSource)
{
    ReplaceSticky(m_pSource, pSource);
}

void CMediaDownloadStatusDlg::SetDownloadFile(int32_t iDeviceID, int32_t iHostType, int32_t iSource,
                                              const std::wstring& directory, const std::wstring& name)
{
    m_iDeviceID = iDeviceID;
    m_iHostType = iHostType;
    m_iSource = iSource;
    m_directory = directory;
    m_remoteName = name;
    m_localName = name;
}

void CMediaDownloadStatusDlg::SetRecordingTimes(const std::wstring& startingTime, const std::wstring& endingTime)
{
    m_startingTime = startingTime;
    m_endingTime = endingTime;
}

void CMediaDownloadStatusDlg::SetCompletionCallback(CompletionCallback pCallback, void* pContext, int iTag)
{
    // Comes into play only when the file is to be opened and neither a program nor a copy folder
    // is set.
    m_pCallback = pCallback;
    m_pCallbackContext = pContext;
    m_iCallbackTag = iTag;
}

void CMediaDownloadStatusDlg::DeleteMediaAgent()
{
    // Its destructor removes its file agent, which waits for a report in
    // progress: none reaches this dialog afterwards.
    delete std::exchange(m_pMediaAgent, nullptr);
}

void CMediaDownloadStatusDlg::DeleteLocalFile()
{
    // Drops the open file object; the file itself stays on disk, since OnSuccess calls this just
    // before opening it.
    m_pLocalFile.reset();
}

void CMediaDownloadStatusDlg::RemoveFileDownloadAgent(int iCode)
{
    CTraceScope trace("MDSD::CFDA");
    // Zero stands for no agent. Taking the number out first makes a second call harmless, which
    // the destructor relies on after Close.
    const int32_t iAgent = std::exchange(m_iFileAgentID, 0);
    if (iAgent == 0 || m_pSource == nullptr)
        return;
    if (CFileDownloadAgentsCollection* pAgents = m_pSource->GetFileDownloadAgents())
        pAgents->RemoveAgent(iAgent, iCode);
}

void CMediaDownloadStatusDlg::BeginRequest(const wchar_t* wszStatus)
{
    SetDlgItemText(m_hWnd.load(), kStatusTextID, wszStatus);
    SetDlgItemText(m_hWnd.load(), kProgressTextID, L"");
    // A new request first takes down the previous one. The file agent is removed before the file
    // it writes to is dropped.
    RemoveFileDownloadAgent(0);
    DeleteLocalFile();
    DeleteMediaAgent();
}

std::wstring CMediaDownloadStatusDlg::RelativeFolder() const
{
    std::wstring folder;
    CMediaRecorderConfiguration* pConfiguration =
        m_pSource != nullptr ? m_pSource->GetRecordingConfiguration() : nullptr;
    // Host type 1 puts the device's own folder in front of the remote directory; for other types,
    // or without a configuration, the directory stands alone.
    if (m_iHostType == 1 && pConfiguration != nullptr)
        pConfiguration->GetDownloadsDeviceFolder(static_cast<uint32_t>(m_iDeviceID), folder);
    return folder + m_directory;
}

bool CMediaDownloadStatusDlg::SendDownloadMediaFileRequest()
{
    CTraceScope trace("MDSD::SDMF");
    BeginRequest(L"Sending download request...");
    if (m_pSource == nullptr)
        return false;
    m_pMediaAgent = m_pSource->CreateMediaDownloadAgent();
    if (m_pMediaAgent == nullptr)
        return false;
    m_pMediaAgent->SetSource(m_iDeviceID, m_iHostType, m_iSource, m_directory, m_remoteName);
    m_pMediaAgent->SetSink(this);
    m_pMediaAgent->SetTimes(m_startingTime, m_endingTime);
    CMediaRecorderConfiguration* pConfiguration = m_pSource->GetRecordingConfiguration();
    // Type 3 is used when there is a separate downloads folder, 1 otherwise; OnSuccess passes it
    // on when it asks the owner for the folder's lists.
    m_iFolderType = pConfiguration != nullptr && pConfiguration->HasSeparateDownloadsFolder() ? 3 : 1;
    // Start can finish or fail on the spot. Both cases go through OnDownloadEnded like a later
    // report, so they are handled as a posted message and the method still returns true; false
    // means there was no source or no agent.
    const int iStarted = m_pMediaAgent->Start();
    if (iStarted == MediaStepDone)
        OnDownloadEnded(DownloadResultComplete);
    else if (iStarted == MediaStepFailed)
        OnDownloadEnded(0);
    return true;
}

bool CMediaDownloadStatusDlg::SendDownloadFileRequest()
{
    CTraceScope trace("MDSD::SDF");
    BeginRequest(L"Creating local file");
    CMediaRecorderConfiguration* pConfiguration =
        m_pSource != nullptr ? m_pSource->GetRecordingConfiguration() : nullptr;
    CFileDownloadAgentsCollection* pAgents = m_pSource != nullptr ? m_pSource->GetFileDownloadAgents() : nullptr;
    if (pConfiguration == nullptr || pAgents == nullptr)
        return false;
    const bool bDownloads = !pConfiguration->GetSettings().DownloadsRootDirectory.empty();
    m_iFolderType = bDownloads ? 3 : 1;
    const std::wstring root = pConfiguration->GetFolder(m_iFolderType);
    // The folder and the name come from the remote side: they stay under
    // the root, and the name is one plain name.
    std::wstring folder;
    if (!IsPlainFileName(m_localName) || !JoinPathUnderRoot(root, RelativeFolder(), folder, true) ||
        !CreateDirectoryPath(folder))
        return false;
    AddTrailingBackslash(folder);
    m_localPath = folder + m_localName;
    auto pFile = std::make_unique<CFileAccess>();
    // Create-always replaces an earlier file of the same name. The object becomes a member only
    // after it has opened, so a failed open leaves m_pLocalFile empty.
    if (!pFile->Open(m_localPath, FILE_ACCESS_CREATE_ALWAYS, false))
        return false;
    m_pLocalFile = std::move(pFile);
    CLockedAgent<CFileDownloadAgent> agent = pAgents->CreateAgent();
    if (!agent)
        return false;
    SetDlgItemText(m_hWnd.load(), kStatusTextID, L"Sending download request...");
    // Noted before Start so that the agent can still be removed if Start fails or the dialog
    // closes.
    m_iFileAgentID = agent->GetIdentifier();
    agent->SetTargetDevice(m_iDeviceID);
    agent->SetStorageHostType(m_iHostType);
    agent->SetRequest(m_iSource, m_directory, m_remoteName, 0);
    // The agent gets a bare pointer, so the file has to outlive its use; the destructor,
    // BeginRequest and Close therefore remove the agent before the file.
    agent->SetWriter(m_pLocalFile.get());
    agent->SetSink(this);
    return agent->Start();
}

void CMediaDownloadStatusDlg::OnDownloadEnded(int iResult)
{
    // Once closing has begun the result no longer matters and the window may be gone. Otherwise
    // the end is only posted, since handling it deletes the agent that may be making this call.
    if (m_bClosing.load())
        return;
    PostMessage(m_hWnd.load(), iResult == DownloadResultComplete ? kSucceededMessage : kFailedMessage, 0, 0);
}

void CMediaDownloadStatusDlg::OnDownloadProgress(const std::wstring& fileName, int64_t received, int64_t total,
                                                 int64_t lastInterval)
{
    if (m_bClosing.load())
        return;
    // The last report of a file is always shown.
    const bool bComplete = total > 0 && received >= total;
    {
        std::lock_guard<std::mutex> guard(m_throttleMutex);
        // A report is dropped only if it is not the last, one was posted before, and the interval
        // since then has not passed; so the first report gets through at once.
        if (!bComplete && m_bPosted && !m_sincePosted.HasElapsed(kDisplayIntervalMicroseconds))
            return;
        m_bPosted = true;
        // Counted from the post: at most one report waits per interval,
        // however slow the window's thread is.
        m_sincePosted.Start();
    }
    auto* pProgress = new (std::nothrow) SProgress;
    if (pProgress == nullptr)
        return;
    pProgress->fileName = fileName;
    // Negative counts become 0 before the cast, which would otherwise turn them into huge unsigned
    // sizes.
    pProgress->received = received > 0 ? static_cast<uint64_t>(received) : 0;
    pProgress->total = total > 0 ? static_cast<uint64_t>(total) : 0;
    pProgress->bytesPerSecond = lastInterval;
    // Ownership goes with the message: HandleMessage takes the report back from lParam, and the
    // deleter is there for a message that is not delivered.
    PostMessage(m_hWnd.load(), kProgressMessage, 0, reinterpret_cast<LPARAM>(pProgress), &DeletePayload<SProgress>);
}

INT_PTR CMediaDownloadStatusDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        auto* pThis = reinterpret_cast<CMediaDownloadStatusDlg*>(lParam);
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        pThis->OnInitDialog(hDlg);
        return 1;
    }
    auto* pThis = reinterpret_cast<CMediaDownloadStatusDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr)
        return 0;
    // Close may delete the dialog: nothing touches it after that.
    return pThis->HandleMessage(hDlg, uMsg, wParam, lParam);
}

void CMediaDownloadStatusDlg::OnInitDialog(HWND hDlg)
{
    m_hWnd.store(hDlg);
    CenterWindow(hDlg, GetParent(hDlg));
    SendDlgItemMessage(hDlg, kProgressBarID, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendDlgItemMessage(hDlg, kProgressBarID, PBM_SETSTEP, 1, 0);
    SetDlgItemText(hDlg, kStatusTextID, L"");
    SetDlgItemText(hDlg, kProgressTextID, L"");
}

INT_PTR CMediaDownloadStatusDlg::HandleMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED) {
            // The cancel's own end report is no failure to show.
            m_bClosing.store(true);
            if (m_pMediaAgent != nullptr)
                m_pMediaAgent->Cancel(2);
            // Posted, not called: Close destroys the window whose button is still sending this
            // click.
            PostMessage(m_hWnd.load(), WM_CLOSE, 0, 0);
            return 1;
        }
        return 0;
    case WM_CLOSE:
        Close();
        return 1;
    case kSucceededMessage:
        OnSuccess();
        return 1;
    case kFailedMessage:
        MessageBox(m_hWnd.load(), L"Download Failed !", kMessageCaption, MB_OK);
        Close();
        return 1;
    case kProgressMessage: {
        std::unique_ptr<SProgress> pProgress(reinterpret_cast<SProgress*>(lParam));
        if (pProgress != nullptr)
            ShowProgress(*pProgress);
        return 1;
    }
    default:
        return 0;
    }
}

void CMediaDownloadStatusDlg::ShowProgress(const SProgress& progress)
{
    const HWND hDlg = m_hWnd.load();
    wchar_t buffer[kTextBufferSize];
    swprintf(buffer, kTextBufferSize, L"Downloading %ls", progress.fileName.c_str());
    SetDlgItemText(hDlg, kStatusTextID, buffer);
    // Nothing to divide by before the size is known.
    const double dPercent =
        progress.total > 0 ? static_cast<double>(progress.received) * 100.0 / static_cast<double>(progress.total)
                           : 0.0;
    swprintf(buffer, kTextBufferSize, L"Progress: %ls / %ls (%.1f%%)", FormatByteSizeW(progress.received).c_str(),
             FormatByteSizeW(progress.total).c_str(), dPercent);
    SetDlgItemText(hDlg, kProgressTextID, buffer);
    const uint64_t speed = progress.bytesPerSecond > 0 ? static_cast<uint64_t>(progress.bytesPerSecond) : 0;
    swprintf(buffer, kTextBufferSize, L"Speed: %ls", FormatBitRateW(speed).c_str());
    SetDlgItemText(hDlg, kSpeedTextID, buffer);
    // For example, 512 of 2048 bytes gives 25.0% in the text and 25 on the bar. If more arrives
    // than was announced, the text may pass 100% but the bar stops there.
    const int iPosition = dPercent < 0.0 ? 0 : dPercent > 100.0 ? 100 : static_cast<int>(dPercent);
    SendDlgItemMessage(hDlg, kProgressBarID, PBM_SETPOS, static_cast<WPARAM>(iPosition), 0);
}

void CMediaDownloadStatusDlg::OnSuccess()
{
    CTraceScope trace("MDSD::OTC");
    if (m_pOwner != nullptr && m_bNotifyOwner) {
        // Asked while the media agent still exists, because Close deletes it and its folder name
        // with it.
        const std::wstring folder =
            m_pMediaAgent != nullptr ? m_pMediaAgent->GetLocalRelativeFolder() : RelativeFolder();
        m_pOwner->RequestLocalFolderLists(folder, m_iFolderType, m_iOwnerTag);
    }
    if (m_bOpenAfterDownload) {
        if (m_pMediaAgent != nullptr)
            m_localPath = m_pMediaAgent->GetLocalPath();
        // Gives up the dialog's own hold on the file before a program, the copy or the callback
        // gets its path.
        DeleteLocalFile();
        OpenDownloadedFile();
    } else {
        MessageBox(m_hWnd.load(), L"Download Success !", kMessageCaption, MB_OK);
    }
    Close();
}

// The first setting present wins: program, then copy folder, then callback, then the default by
// extension. Each of the first three ends the method, so a failed copy does not fall through to
// the callback.
void CMediaDownloadStatusDlg::OpenDownloadedFile()
{
    if (!m_program.empty()) {
        // The program itself, with the path as its one argument: no shell
        // or quoting sees the name.
        ShellExecute("runas", Utf8(m_program), {Utf8(m_localPath)}, "");
        return;
    }
    if (!m_copyFolder.empty()) {
        const size_t separator = m_localPath.find_last_of(L"/\\");
        if (separator == std::wstring::npos)
            return;
        std::wstring target = m_copyFolder;
        if (!target.empty() && IsPathSeparatorChar(target.back()))
            target.pop_back();
        target += L'/';
        target += m_localPath.substr(separator + 1);
        if (CopyFileKeepTimes(m_localPath, target))
            ShellExecute("open", Utf8(m_copyFolder), {}, "");
        return;
    }
    if (m_pCallback != nullptr) {
        m_pCallback(m_localPath, m_pCallbackContext, m_iCallbackTag);
        return;
    }
    if (OpensByDefault(m_localPath))
        ShellExecute("open", Utf8(m_localPath), {}, "");
    else
        MessageBox(m_hWnd.load(), L"Download Success !", kMessageCaption, MB_OK);
}

void CMediaDownloadStatusDlg::Close()
{
    CTraceScope trace("MDSD::Cl");
    // Set first, so that a report arriving during the teardown posts nothing.
    m_bClosing.store(true);
    // Both removals wait for an agent's report in progress.
    DeleteMediaAgent();
    RemoveFileDownloadAgent(2);
    DeleteLocalFile();
    // Taking out the handle here and the owner below with exchange lets a second Close pass
    // through without a second delete request.
    if (const HWND hWnd = m_hWnd.exchange(nullptr); hWnd != nullptr)
        DestroyWindow(hWnd);
    IUserMonitor* pOwner = std::exchange(m_pOwner, nullptr);
    // Without an owner no delete request is posted, and the object stays alive for whoever holds
    // it.
    if (pOwner == nullptr)
        return;
    // A failed post deletes the dialog through the deleter: the last step.
    PostMessage(pOwner->GetMainWindow(), kDeleteRequestMessage, 0, reinterpret_cast<LPARAM>(this),
                &DeletePayload<CMediaDownloadStatusDlg>);
}
