/*
 * Plays one audio recording in a child window and shows its amplitudes as a graph. Play finds the
 * file or downloads it, a worker decodes the .AAC to a .WAV beside it, a second worker builds the
 * amplitudes, and playback runs on a third. The steps are chained by posted window messages that
 * carry a job number, and a step whose number is out of date is dropped. State shared with the
 * workers is guarded by m_mutex, and workers reach the window by posting. The window must exist
 * before Play, since messages posted without one are lost, and Reset should come before a new
 * recording, since Play keeps the job number.
 */
#include "console/live/VisualAudioFilePlayerWindow.h"

#include <map>
#include <mutex>

#include "console/common/IUserMonitor.h"
#include "console/live/AudioWaveWriter.h"
#include "console/live/IAudioDecoderFactory.h"
#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/io/IAudioDecoder.h"
#include "core/text/FormatText.h"
#include "platform/ui/Controls.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/Module.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Surface.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/Window.h"

namespace visual_audio_file_player {

// Indexed directly by stage number, so the order must follow the kStage constants. A stage added
// in the middle needs its text at the same position.
constexpr const wchar_t* kStageTexts[] = {
    L"Undefined",
    L"Initializing",
    L"Checking local compressed file",
    L"Downloading remote file...",
    L"Checking local uncompressed file",
    L"Uncompressing local file",
    L"Building amplitudes array",
    L"Amplitudes array ready",
    L"File download failure",
    L"File open failure",
    L"File read failure",
    L"File write failure",
    L"File rename failure",
    L"File header error",
};

// Bytes per read of the compressed file. UncompressFile also takes a read shorter than this as the
// end of the file.
constexpr int kReadPiece = 4096;

// The live windows by key: a download's completion names its window by key,
// as the window may be gone when the download ends.
std::mutex g_registryMutex;
// Holds plain pointers and owns nothing. The constructor adds an entry and the destructor removes
// it, both under g_registryMutex.
std::map<uint32_t, CVisualAudioFilePlayerWindow*> g_registry;
// Raised before use, so the first window gets key 1. The key is 32 bits wide and so fits in the
// void* context of a download.
uint32_t g_nextKey = 0;

}  // namespace visual_audio_file_player

using namespace visual_audio_file_player;

// The thread members are only bound to their methods here; each starts on first need, in
// StartUncompressLocked, RequestBuildLocked or StartPlaybackLocked.
CVisualAudioFilePlayerWindow::CVisualAudioFilePlayerWindow()
    : m_uncompressThread(this, &CVisualAudioFilePlayerWindow::UncompressThread),
      m_buildThread(this, &CVisualAudioFilePlayerWindow::BuildThread),
      m_playbackThread(this, &CVisualAudioFilePlayerWindow::PlaybackThread)
{
    std::lock_guard<std::mutex> guard(g_registryMutex);
    m_dwRegistryKey = ++g_nextKey;
    g_registry[m_dwRegistryKey] = this;
}

// The key goes first, so a download that ends from now on finds no window. A completion already in
// progress holds the registry mutex until it is done, and the erase waits for it. DestroyWindow
// then brings WM_DESTROY and with it Shutdown; the call at the end covers a window that was never
// created and returns at once otherwise. As DestroyWindow works only on the thread that made the
// window, the object must be deleted there.
CVisualAudioFilePlayerWindow::~CVisualAudioFilePlayerWindow()
{
    {
        std::lock_guard<std::mutex> guard(g_registryMutex);
        g_registry.erase(m_dwRegistryKey);
    }
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
    Shutdown();
}

void CVisualAudioFilePlayerWindow::SetOwner(IUserMonitor* pOwner, IPlaybackEventsHandler* pEvents)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_pOwner = pOwner;
    m_pEvents = pEvents;
}

// Gives "Undefined" for a number outside the table, so the result is never null.
const wchar_t* CVisualAudioFilePlayerWindow::StageText(int iStage)
{
    if (iStage < 0 || iStage >= static_cast<int>(std::size(kStageTexts)))
        return kStageTexts[0];
    return kStageTexts[iStage];
}

// Passes this as the creation parameter, which WindowProc picks up in WM_CREATE. m_hWnd is
// therefore already set when this returns.
HWND CVisualAudioFilePlayerWindow::Create(HWND hWndParent, const RECT& rect)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &CVisualAudioFilePlayerWindow::WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClass(&windowClass);  // taken by an earlier window: fine
    return CreateWindowEx(0, kClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, rect.left, rect.top,
                          rect.right - rect.left, rect.bottom - rect.top, hWndParent, 0, this);
}

LRESULT CVisualAudioFilePlayerWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<CVisualAudioFilePlayerWindow*>(GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Windows sends a few messages before WM_CREATE; those find no pointer yet and get the default
    // handling below. m_hWnd is set here because OnCreate needs it as the parent of the controls,
    // before CreateWindowEx has returned.
    if (pWindow == nullptr && uMsg == WM_CREATE) {
        pWindow = static_cast<CVisualAudioFilePlayerWindow*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
        pWindow->m_hWnd = hWnd;
    }
    if (pWindow == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    // The last message a window gets. The pointer is cut so that nothing reaches the object
    // through the handle, and m_hWnd is cleared under the mutex, so PostToWindow calls made under
    // it see either a live handle or null.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        CMutualExclusionLock lock(pWindow->m_mutex, kInfiniteWait);
        pWindow->m_hWnd = nullptr;
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
    LRESULT lResult = 0;
    if (pWindow->HandleMessage(uMsg, wParam, lParam, lResult))
        return lResult;
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

bool CVisualAudioFilePlayerWindow::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult)
{
    lResult = 0;
    // For the window's own messages lParam carries a job number, a graph column or a scroll
    // position, depending on the message.
    const int iParam = static_cast<int>(lParam);
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return true;
    case WM_DESTROY:
        OnDestroy();
        return true;
    case WM_SIZE:
        OnSize();
        return true;
    case WM_PAINT:
        OnPaint();
        return true;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED)
            OnButton(static_cast<int>(LOWORD(wParam)));
        return true;
    case WM_HSCROLL:
        // The thumb position arrives in 16 bits and is sign-extended, so the scroll range has to
        // stay within 32767.
        OnHorizontalScroll(static_cast<int>(LOWORD(wParam)), static_cast<int>(static_cast<int16_t>(HIWORD(wParam))));
        return true;
    case WM_MOUSEWHEEL:
        // For the wheel the point is in screen coordinates, while the button and move messages
        // below give client coordinates. The macros keep the sign, as a point can be negative with
        // several monitors or a captured mouse.
        OnMouseWheel(GET_WHEEL_DELTA_WPARAM(wParam), POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return true;
    case WM_LBUTTONDOWN:
        OnLeftButtonDown(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return true;
    case WM_MOUSEMOVE:
        OnMouseMove(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return true;
    case WM_LBUTTONUP:
        OnLeftButtonUp(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return true;
    case kCompressedFoundMessage:
        OnCompressedFound(iParam);
        return true;
    // Checked again on arrival: a Reset may have moved the job on while the message waited in the
    // queue.
    case kBuildMessage: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (IsCurrentLocked(iParam))
            RequestBuildLocked(iParam);
        return true;
    }
    case kBuildStartedMessage:
        OnBuildStarted(iParam);
        return true;
    case kBuildDoneMessage: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (IsCurrentLocked(iParam))
            SetStageLocked(kStageReady);
        return true;
    }
    case kRepaintAllMessage:
        InvalidateRect(m_hWnd, nullptr, true);
        return true;
    case kRepaintGraphMessage: {
        const RECT area = GraphArea();
        InvalidateRect(m_hWnd, &area, true);
        return true;
    }
    case kRepaintColumnMessage: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);  // the build sets the columns
        const RECT box = WaveBox();
        // One pixel wide, as the right edge of a RECT is exclusive: with m_client.left 0 and
        // column 5 it spans x from 106 to 107. The top and bottom rows of the box are left out,
        // and the background is not erased.
        const RECT column{m_client.left + 101 + iParam, box.top + 1, m_client.left + 102 + iParam, box.bottom - 1};
        InvalidateRect(m_hWnd, &column, false);
        return true;
    }
    case kStatusMessage:
        RefreshStatus();
        return true;
    case kPlayingMessage: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // The state may have changed since the message was posted, so the buttons follow the state
        // and not the message. Pause and Stop are enabled here, not on the click on Play.
        if (m_iPlayState == kPlayPlaying) {
            EnableButton(kPauseButtonID, true);
            EnableButton(kStopButtonID, true);
        }
        return true;
    }
    case kPausedMessage: {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (m_iPlayState == kPlayPaused)
            EnableButton(kPlayButtonID, true);
        return true;
    }
    case kPlaybackEndedMessage:
        OnPlaybackEnded(iParam);
        return true;
    case kScrollPositionMessage:
        if (m_hWndScroll != nullptr)
            SetScrollPos(m_hWndScroll, SB_CTL, iParam, true);
        return true;
    default:
        return false;
    }
}

void CVisualAudioFilePlayerWindow::OnCreate()
{
    // Taken from an address inside this code, so the bitmaps come from the module that holds it,
    // even if that is a DLL and not the program itself.
    const HMODULE hModule = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&CVisualAudioFilePlayerWindow::StageText));
    struct SButton {
        int iID;
        const wchar_t* wszText;
        int iTop;
        int iBitmap;
        HWND* phWnd;
    };
    const SButton buttons[] = {
        {kPlayButtonID, L"Play", 20, kPlayBitmapID, &m_hWndPlay},
        {kPauseButtonID, L"Pause", 80, kPauseBitmapID, &m_hWndPause},
        {kStopButtonID, L"Stop", 140, kStopBitmapID, &m_hWndStop},
    };
    for (size_t i = 0; i < std::size(buttons); ++i) {
        const SButton& button = buttons[i];
        // Without its bitmap a button falls back to showing its text.
        HANDLE hBitmap = LoadImage(hModule, MAKEINTRESOURCE(static_cast<uint32_t>(button.iBitmap)), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR);
        const DWORD dwStyle = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | (hBitmap != nullptr ? BS_BITMAP : 0);
        *button.phWnd = CreateWindowEx(0, WC_BUTTON, button.wszText, dwStyle, 20, button.iTop, 50, 50, m_hWnd,
                                       static_cast<UINT_PTR>(button.iID), nullptr);
        if (hBitmap != nullptr) {
            // BM_SETIMAGE does not hand over ownership, so the handle is kept for OnDestroy to
            // delete. The index matches the button's position in the table, so m_bitmaps needs an
            // entry for each row.
            m_bitmaps[i] = hBitmap;
            SendMessage(*button.phWnd, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hBitmap));
        }
        // Nothing can be played yet; OnBuildStarted or the playback messages enable the buttons.
        EnableWindow(*button.phWnd, false);
    }
    m_hWndStatus = CreateWindowEx(0, WC_STATIC, L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 100, 20, 100, 20, m_hWnd,
                                  static_cast<UINT_PTR>(kStatusID), nullptr);
    m_hWndScroll = CreateWindowEx(0, WC_SCROLLBAR, L"", WS_CHILD | WS_VISIBLE | SBS_HORZ, 100, 80, 100, 20, m_hWnd,
                                  static_cast<UINT_PTR>(kScrollBarID), nullptr);
    SetScrollRange(m_hWndScroll, SB_CTL, 0, audio_wave_view::kThumbRange, false);
    SetScrollPos(m_hWndScroll, SB_CTL, 0, false);
    OnSize();
}

void CVisualAudioFilePlayerWindow::OnDestroy()
{
    // Joins the workers first, so none is running while the controls go away.
    Shutdown();
    for (HWND* phWnd : {&m_hWndPlay, &m_hWndPause, &m_hWndStop, &m_hWndStatus}) {
        if (*phWnd != nullptr)
            DestroyWindow(*phWnd);
        *phWnd = nullptr;
    }
    // The buttons that showed them are gone.
    for (void*& hBitmap : m_bitmaps) {
        if (hBitmap != nullptr)
            DeleteObject(hBitmap);
        hBitmap = nullptr;
    }
}

// Ends all work and waits for the three threads; safe to repeat, since m_bShuttingDown makes a
// second call return. The flag is never cleared here, and Reset and Play do nothing once it is
// set.
void CVisualAudioFilePlayerWindow::Shutdown()
{
    {
        // The lock covers only this block. The workers take the same mutex to notice that their
        // job is stale, so joining them while holding it would hang.
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (m_bShuttingDown)
            return;
        m_bShuttingDown = true;
        ++m_iJob;
        m_bActive = false;
        m_iUncompressRequest = 0;
        m_iBuildRequest = 0;
        m_bPlaybackRequest = false;
        SendPlaybackStopLocked();
    }
    // The workers see the stale job at their next piece, column or wake.
    m_uncompressThread.Join();
    m_buildThread.Join();
    m_playbackThread.Join();
}

// Drops the current recording and returns to the initial state without waiting for the workers.
// Clearing the requests stops work not yet picked up; work in progress ends when it sees the new
// job number.
void CVisualAudioFilePlayerWindow::Reset()
{
    CTraceScope scope("VAFPW::Reset");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_bShuttingDown)
        return;
    EnableButton(kPlayButtonID, false);
    EnableButton(kPauseButtonID, false);
    EnableButton(kStopButtonID, false);
    // Must come before the job number is raised: the stop then carries the old number, and an end
    // reported under it is ignored by OnPlaybackEnded and cannot enable Play for the next
    // recording.
    SendPlaybackStopLocked();
    SetStageLocked(kStageInitializing);
    ++m_iJob;
    m_iUncompressRequest = 0;
    m_iBuildRequest = 0;
    m_bPlaybackRequest = false;
    m_duration = 0;
    m_iProgress = 0;
    m_totalFrames = 0;
    m_viewOffset = 0;
    m_samplesPerColumn = 0;
    m_iBytesPerFrame = 0;
    m_bytesPerColumn = 0;
    m_sampleRate = 0;
    m_bytesPerSecond = 0;
    m_iColumns = 0;
    m_visibleFrames = 0;
    m_iBaseTime = 0;
    m_currentPosition = 0;
    m_currentSecond = 0;
    m_iCursorColumn = 0;
    m_iSelectionStart = -1;
    m_iSelectionEnd = -1;
    m_amplitudes.clear();
    m_ticks.clear();
    m_iZoom = 1;
    m_iPlayState = kPlayNone;
    PostToWindow(kScrollPositionMessage, 0);
}

// Starts the search for the file under the current job number; it does not clear what an earlier
// recording left, which is the work of Reset.
void CVisualAudioFilePlayerWindow::Play(const SVisualAudioRecording& recording)
{
    CTraceScope scope("VAFPW::Play");
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (m_bShuttingDown)
        return;
    m_recording = recording;
    m_bActive = true;
    // Fetched now and kept, so the uncompress worker can copy it under the mutex without going to
    // the owner.
    m_pDecoderFactory = m_pOwner != nullptr ? m_pOwner->GetAudioDecoderFactory() : nullptr;
    LocateFile();
}

// Besides stopping playback, this makes OnDownloadCompleted drop a download still under way. The
// job number stays, so the end of the playback still counts and resets the buttons.
void CVisualAudioFilePlayerWindow::RequestStop()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_bActive = false;
    SendPlaybackStopLocked();
}

// Under the mutex, on the window thread.
void CVisualAudioFilePlayerWindow::LocateFile()
{
    CTraceScope scope("VAFPW::GLAF");
    SetStageLocked(kStageCheckingCompressed);
    if (m_pOwner == nullptr)
        return;
    const int iJob = m_iJob;
    // A device ID of 0 or less means the file lies in a local storage folder; a positive one means
    // it is downloaded from that device.
    if (m_recording.iStorageDeviceID <= 0) {
        const std::wstring folder = m_pOwner->GetLocalStorageFolder(m_recording.iStorageSource);
        std::wstring relative = m_recording.directory;
        if (!relative.empty() && !IsPathSeparatorChar(relative.back()))
            relative += L'/';
        // For example directory "day1", name "rec" and extension ".AAC" give "day1/rec.AAC"; with
        // an empty directory no separator is put in front.
        relative += m_recording.name + m_recording.mediaFileExtension;
        // A name from a list that leaves the storage folder is not opened.
        if (!JoinPathUnderRoot(folder, relative, m_compressedPath)) {
            SetStageLocked(kStageOpenFailure);
            return;
        }
        // Posted and not called, so a local file and a downloaded one continue through the same
        // message and the same job check.
        PostToWindow(kCompressedFoundMessage, iJob);
        return;
    }
    SRecordingDownload download;
    download.iDeviceID = m_recording.iStorageDeviceID;
    download.iHostType = m_recording.iStorageHostType;
    download.iSource = m_recording.iStorageSource;
    download.directory = m_recording.directory;
    download.name = m_recording.name;
    download.startingTime = m_recording.startingTime;
    download.endingTime = m_recording.endingTime;
    SetStageLocked(kStageDownloading);
    const HWND hWndParent = m_pOwner->GetMainWindow();
    // The job number goes along as the tag and comes back as iTag, which lets the completion
    // recognize a download that a Reset has overtaken.
    const bool bStarted = m_pOwner->DownloadRecording(download, hWndParent, &CVisualAudioFilePlayerWindow::OnDownloadCompleted,
                                                      reinterpret_cast<void*>(static_cast<uintptr_t>(m_dwRegistryKey)), iJob);
    if (!bStarted && IsCurrentLocked(iJob))
        SetStageLocked(kStageDownloadFailure);
}

void CVisualAudioFilePlayerWindow::OnDownloadCompleted(const std::wstring& localPath, void* pContext, int iTag)
{
    const uint32_t dwKey = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pContext));
    // Held to the end of the method, so the window found cannot be destroyed while it is being
    // used.
    std::lock_guard<std::mutex> guard(g_registryMutex);
    const auto it = g_registry.find(dwKey);
    if (it == g_registry.end())
        return;
    CVisualAudioFilePlayerWindow* pWindow = it->second;
    CMutualExclusionLock lock(pWindow->m_mutex, kInfiniteWait);
    if (!pWindow->m_bActive || !pWindow->IsCurrentLocked(iTag))
        return;
    pWindow->m_compressedPath = localPath;
    pWindow->PostToWindow(kCompressedFoundMessage, iTag);
}

void CVisualAudioFilePlayerWindow::OnCompressedFound(int iJob)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!IsCurrentLocked(iJob))
        return;
    const std::wstring path = m_compressedPath;
    // The recorders name their files so: the comparison keeps its case.
    if (path.size() < 5 || path.compare(path.size() - 4, 4, L".AAC") != 0) {
        // The message box runs its own message loop until the user closes it. With the mutex held,
        // the workers would be blocked all that time.
        lock.Unlock();
        MessageBox(m_hWnd, L"Invalid file format", L"Audio file ready", MB_OK);
        return;
    }
    SetStageLocked(kStageCheckingUncompressed);
    // Only the last three letters are replaced and the dot stays: "day1/rec.AAC" becomes
    // "day1/rec.WAV". If that file already exists, decoding is skipped and the build starts at
    // once.
    m_wavePath = path.substr(0, path.size() - 3) + L"WAV";
    if (FileExists(m_wavePath))
        PostToWindow(kBuildMessage, iJob);
    else
        StartUncompressLocked(iJob);
}

void CVisualAudioFilePlayerWindow::OnBuildStarted(int iJob)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!IsCurrentLocked(iJob))
        return;
    SetStageLocked(kStageBuilding);
    // kPlayNone is set by Reset, so only the first build of a recording starts playback or enables
    // Play. Later builds of the same recording leave a running or paused playback alone.
    if (m_iPlayState != kPlayNone)
        return;
    if (m_recording.bAutoPlay) {
        m_iPlayState = kPlayPlaying;
        StartPlaybackLocked();
    } else {
        m_iPlayState = kPlayStopped;
        EnableButton(kPlayButtonID, true);
    }
}

void CVisualAudioFilePlayerWindow::OnPlaybackEnded(int iJob)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!IsCurrentLocked(iJob))
        return;
    m_iPlayState = kPlayStopped;
    EnableButton(kPlayButtonID, true);
    EnableButton(kPauseButtonID, false);
    EnableButton(kStopButtonID, false);
}

void CVisualAudioFilePlayerWindow::OnButton(int iID)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    switch (iID) {
    case kPlayButtonID:
        EnableButton(kPlayButtonID, false);
        // From a stop a new playback is started, while from a pause the waiting thread is only
        // told to go on. The paused state is not changed here.
        if (m_iPlayState == kPlayStopped) {
            m_iPlayState = kPlayPlaying;
            StartPlaybackLocked();
        } else if (m_iPlayState == kPlayPaused && m_dwPlaybackThreadID != 0) {
            PostThreadMessage(m_dwPlaybackThreadID, kResumeThreadMessage, 0, 0);
        }
        break;
    case kPauseButtonID:
        // Each button is disabled as soon as its request is posted, so a second click cannot post
        // it again.
        if (m_dwPlaybackThreadID != 0) {
            EnableButton(kPauseButtonID, false);
            PostThreadMessage(m_dwPlaybackThreadID, kPauseThreadMessage, 0, 0);
        }
        break;
    case kStopButtonID:
        if (m_dwPlaybackThreadID != 0) {
            EnableButton(kStopButtonID, false);
            // 0: the job current when the thread ends, which a view that
            // followed the playback may have moved on.
            PostThreadMessage(m_dwPlaybackThreadID, kStopThreadMessage, 0, 0);
        }
        break;
    default:
        break;
    }
}

// Leaves the job in a single slot, where a newer request replaces one not yet taken. A worker that
// is still running will find it there, so a thread is started only when none runs. 0 means no
// request, so a job number must not be 0.
void CVisualAudioFilePlayerWindow::StartUncompressLocked(int iJob)
{
    m_iUncompressRequest = iJob;
    if (m_bUncompressRunning)
        return;
    // The last run is past its final use of the state.
    m_uncompressThread.Join();
    m_bUncompressRunning = m_uncompressThread.Start("uncompress audio file", 0);
}

void CVisualAudioFilePlayerWindow::RequestBuildLocked(int iJob)
{
    m_iBuildRequest = iJob;
    if (m_bBuildRunning)
        return;
    // The earlier thread has already cleared its running flag, so this waits only for its last
    // steps and frees the thread object for a new start.
    m_buildThread.Join();
    m_bBuildRunning = m_buildThread.Start("build amplitudes array", 0);
}

void CVisualAudioFilePlayerWindow::StartPlaybackLocked()
{
    m_bPlaybackRequest = true;
    if (m_bPlaybackRunning)
        return;
    m_playbackThread.Join();
    m_bPlaybackRunning = m_playbackThread.Start("visual audio playback", 0);
    // If the thread cannot start, the request and state are put back, so the user can press Play
    // again.
    if (!m_bPlaybackRunning) {
        m_bPlaybackRequest = false;
        m_iPlayState = kPlayStopped;
        EnableButton(kPlayButtonID, true);
    }
}

// Clears the request as well, so a playback asked for but not yet begun is withdrawn. The message
// carries the job number at the time of the call, so callers that raise the number must mind the
// order.
void CVisualAudioFilePlayerWindow::SendPlaybackStopLocked()
{
    m_bPlaybackRequest = false;
    if (m_dwPlaybackThreadID != 0)
        PostThreadMessage(m_dwPlaybackThreadID, kStopThreadMessage, 0, m_iJob);
}

void CVisualAudioFilePlayerWindow::UncompressThread(uintptr_t)
{
    for (;;) {
        int iJob = 0;
        {
            // Taking the request and clearing the running flag happen under one lock. A new
            // request therefore either is seen here or finds the flag already false and starts a
            // thread; none can fall between.
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            iJob = m_iUncompressRequest;
            m_iUncompressRequest = 0;
            if (iJob == 0 || m_bShuttingDown) {
                m_bUncompressRunning = false;
                return;
            }
        }
        UncompressFile(iJob);
    }
}

// Decodes one job's file on the worker thread. It copies what it needs under the mutex and works
// without it, so the window stays responsive, and it looks at the job number again after each
// piece and during the final wait.
void CVisualAudioFilePlayerWindow::UncompressFile(int iJob)
{
    CTraceScope scope("VAFPW::UAF");
    std::wstring compressedPath;
    std::wstring wavePath;
    IAudioDecoderFactory* pFactory = nullptr;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (!IsCurrentLocked(iJob))
            return;
        compressedPath = m_compressedPath;
        wavePath = m_wavePath;
        pFactory = m_pDecoderFactory;
        m_iProgress = 0;
        SetStageLocked(kStageUncompressing);
    }
    auto failWith = [&](int iStage) {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // A job that has been replaced must not overwrite the stage of its successor.
        if (IsCurrentLocked(iJob))
            SetStageLocked(iStage);
    };
    CFileAccess input;
    if (!input.Open(compressedPath, FILE_ACCESS_READ, true)) {
        failWith(kStageOpenFailure);
        return;
    }
    const int64_t llSize = input.GetSize();
    CStickyPtr<CAudioWaveWriter> pWriter(new AutoDeleteThreadObjectImpl<CAudioWaveWriter>(iJob));
    if (!pWriter->Open(wavePath)) {
        failWith(kStageOpenFailure);
        return;
    }
    CStickyPtr<IAudioDecoder> pDecoder(pFactory != nullptr ? pFactory->CreateDecoder("aac") : nullptr);
    if (!pDecoder) {
        // The stage stays at "Uncompressing"; the partial file goes.
        pWriter->Abandon();
        return;
    }
    // The writer receives both the attributes and the decoded data, and so must outlive the
    // decoder's use of it.
    pDecoder->SetAttributesHandler(pWriter.Get());
    pDecoder->SetOutput(pWriter.Get());
    std::vector<uint8_t> piece(kReadPiece);
    int64_t llDone = 0;
    bool bStale = false;
    for (;;) {
        const int iRead = input.Read(piece.data(), kReadPiece);
        if (iRead <= 0)
            break;
        int iGiven = 0;
        // The decoder may take only part of a piece, so the rest is offered again until it is used
        // up or nothing more is taken.
        while (iGiven < iRead) {
            const int iTaken = pDecoder->Write(piece.data() + iGiven, iRead - iGiven);
            if (iTaken <= 0)
                break;
            iGiven += iTaken;
        }
        llDone += iRead;
        {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            if (!IsCurrentLocked(iJob)) {
                bStale = true;
            } else if (llSize > 0) {
                // Multiplied in 64 bits before dividing. For a file of 10000 bytes the pieces give
                // 40, 81 and 100; a message is posted only when the whole percent changes. An
                // empty file skips this and avoids a division by zero.
                const int iProgress = static_cast<int>(llDone * 100 / llSize);
                if (iProgress != m_iProgress) {
                    m_iProgress = iProgress;
                    PostToWindow(kStatusMessage, 0);
                }
            }
        }
        if (bStale) {
            pWriter->Cancel();
            break;
        }
        if (iGiven < iRead || iRead < kReadPiece)
            break;
    }
    pDecoder->EndOfStream();
    input.Close();
    // The decoder ends its stream on its own thread; it may hold the writer
    // a while longer, but the result is known once the event is set.
    bool bEnded = false;
    for (uint32_t dwWaited = 0; !bEnded;) {
        // Waits in steps of 50 ms so that a stale job is noticed early. Once it is, the writer is
        // cancelled and the count starts again from 0 against the limit for stale jobs.
        const uint32_t dwLimit = bStale ? kStaleDecoderEndWaitMs : kDecoderEndWaitMs;
        if (dwWaited >= dwLimit)
            break;
        bEnded = pWriter->WaitForEnd(50);
        dwWaited += 50;
        if (!bStale) {
            CMutualExclusionLock lock(m_mutex, kInfiniteWait);
            if (!IsCurrentLocked(iJob)) {
                bStale = true;
                pWriter->Cancel();
                dwWaited = 0;
            }
        }
    }
    pDecoder->SetAttributesHandler(nullptr);
    pDecoder.ReleaseHeld();
    // Comes before GetResult, so a decoder that did not finish in time has its output given up
    // before the result is read.
    if (!bEnded)
        pWriter->Abandon();
    const CAudioWaveWriter::EResult result = pWriter->GetResult();
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    if (!IsCurrentLocked(iJob))
        return;
    switch (result) {
    case CAudioWaveWriter::EResult::Written:
        PostToWindow(kBuildMessage, iJob);
        break;
    case CAudioWaveWriter::EResult::RenameFailed:
        SetStageLocked(kStageRenameFailure);
        break;
    // Any result other than a written file or a failed rename is shown as a write failure.
    default:
        SetStageLocked(kStageWriteFailure);
        break;
    }
}

void CVisualAudioFilePlayerWindow::SetStageLocked(int iStage)
{
    // Read before the stage changes: leaving the ready stage needs a repaint of the graph, or the
    // old wave would stay on screen.
    const bool bWasReady = IsReadyLocked();
    m_iStage = iStage;
    if (bWasReady)
        PostToWindow(kRepaintGraphMessage, 0);
    PostToWindow(kStatusMessage, 0);
}

void CVisualAudioFilePlayerWindow::RefreshStatus()
{
    // Composed under the mutex but shown after its release, since SetWindowText sends a message to
    // the control. While decoding at 40 percent it reads "Uncompressing local file... 40%".
    std::wstring text;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        if (IsReadyLocked())
            text = audio_wave_view::FormatTimeOfDay(m_iBaseTime + m_currentSecond, true);
        else if (m_iStage == kStageUncompressing)
            text = FormatWString(L"%ls... %d%%", StageText(m_iStage), m_iProgress);
        else
            text = StageText(m_iStage);
    }
    if (m_hWndStatus != nullptr)
        SetWindowText(m_hWndStatus, text.c_str());
}

void CVisualAudioFilePlayerWindow::EnableButton(int iID, bool bEnable)
{
    // Any ID other than Play or Pause is taken as Stop.
    const HWND hWnd = iID == kPlayButtonID ? m_hWndPlay : iID == kPauseButtonID ? m_hWndPause : m_hWndStop;
    if (hWnd != nullptr)
        EnableWindow(hWnd, bEnable);
}

// Posts and never sends: callers often hold m_mutex, and a worker that waited for the window
// thread while that thread waited for the mutex would deadlock.
void CVisualAudioFilePlayerWindow::PostToWindow(UINT uMsg, LPARAM lParam)
{
    if (m_hWnd != nullptr)
        PostMessage(m_hWnd, uMsg, 0, lParam);
}

CVisualAudioFilePlayerWindow::SState CVisualAudioFilePlayerWindow::GetState()
{
    // One lock around all the copies makes them belong to the same moment. The amplitudes and
    // ticks are copied whole, so the result stays usable after the lock is gone.
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    SState state;
    state.iStage = m_iStage;
    state.iProgress = m_iProgress;
    state.iJob = m_iJob;
    state.iPlayState = m_iPlayState;
    state.bPlaybackThread = m_dwPlaybackThreadID != 0;
    state.compressedPath = m_compressedPath;
    state.wavePath = m_wavePath;
    state.totalFrames = m_totalFrames;
    state.iZoom = m_iZoom;
    state.viewOffset = m_viewOffset;
    state.samplesPerColumn = m_samplesPerColumn;
    state.iColumns = m_iColumns;
    state.visibleFrames = m_visibleFrames;
    state.sampleRate = m_sampleRate;
    state.duration = m_duration;
    state.currentPosition = m_currentPosition;
    state.iCursorColumn = m_iCursorColumn;
    state.iSelectionStart = m_iSelectionStart;
    state.iSelectionEnd = m_iSelectionEnd;
    state.amplitudes = m_amplitudes;
    state.ticks = m_ticks;
    state.iBuilds = m_iBuilds;
    return state;
}
