#pragma once
// A child window that plays one recorded audio file of a device and shows
// its waveform. It finds the recording's ".AAC" file on this console's
// storage or downloads it, decodes it once into a WAV file beside it
// (reused by later loads), builds one amplitude per pixel column, and plays
// the WAV file through a CAudioPlayer. The operator zooms with the wheel,
// scrolls, clicks to seek and drags across a section to save it as a WAV
// file of its own.
//
// Three workers share the state with the window thread: "uncompress audio
// file", "build amplitudes array" and "visual audio playback". Everything is
// guarded by one mutex, and each piece of work carries the job number it
// was started for: a Reset or a view change makes older work stale, and
// stale results are dropped. Each worker runs at most once at a time and
// takes the next request itself; destruction makes every job stale and
// joins all three.
#include <cstdint>
#include <string>
#include <vector>

#include "console/live/AudioWaveView.h"
#include "core/MutualExclusion.h"
#include "core/SimpleThreadDelegate.h"
#include "core/Stopwatch.h"
#include "platform/ui/WindowTypes.h"

class IAudioDecoderFactory;
class IPlaybackEventsHandler;
class IUserMonitor;

// The recording to play, given to Play as a whole.
struct SVisualAudioRecording {
    int32_t iStorageHostType = 0;
    int32_t iStorageSource = 0;
    std::wstring directory;
    // Above 0: the file lies on that storage and is downloaded; else it is
    // on this console's storage.
    int32_t iStorageDeviceID = 0;
    int32_t iRecordingDeviceID = 0;  // names exported sections
    std::wstring name;
    std::wstring mediaFileExtension;
    std::wstring startingTime;  // "YYYY/MM/DD hh:mm:ss"
    std::wstring endingTime;
    bool bAutoPlay = false;
};

class CVisualAudioFilePlayerWindow {
public:
    static constexpr const wchar_t* kClassName = L"CVN_VisualAudioFilePlayerWindow";

    enum : int {
        kPlayButtonID = 551,
        kPauseButtonID = 552,
        kStopButtonID = 553,
        kStatusID = 554,
        kScrollBarID = 555,
    };
    enum : int {
        kPlayBitmapID = 338,
        kPauseBitmapID = 339,
        kStopBitmapID = 340,
    };
    // Load stages, the index of the status texts.
    enum : int {
        kStageUndefined = 0,
        kStageInitializing = 1,
        kStageCheckingCompressed = 2,
        kStageDownloading = 3,
        kStageCheckingUncompressed = 4,
        kStageUncompressing = 5,
        kStageBuilding = 6,
        kStageReady = 7,
        kStageDownloadFailure = 8,
        kStageOpenFailure = 9,
        kStageReadFailure = 10,
        kStageWriteFailure = 11,
        kStageRenameFailure = 12,
        kStageHeaderError = 13,
    };
    // Play states.
    enum : int {
        kPlayNone = 0,
        kPlayStopped = 1,
        kPlayPlaying = 2,
        kPlayPaused = 3,
    };
    // Window messages (lParam as noted).
    static constexpr UINT kCompressedFoundMessage = WM_USER + 1;  // job
    static constexpr UINT kBuildMessage = WM_USER + 2;            // job
    static constexpr UINT kBuildStartedMessage = WM_USER + 3;     // job
    static constexpr UINT kBuildDoneMessage = WM_USER + 4;        // job
    static constexpr UINT kRepaintAllMessage = WM_USER + 5;
    static constexpr UINT kRepaintGraphMessage = WM_USER + 6;
    static constexpr UINT kRepaintColumnMessage = WM_USER + 7;  // column
    static constexpr UINT kStatusMessage = WM_USER + 8;
    static constexpr UINT kPlayingMessage = WM_USER + 9;
    static constexpr UINT kPausedMessage = WM_USER + 10;
    static constexpr UINT kPlaybackEndedMessage = WM_USER + 11;  // job
    static constexpr UINT kScrollPositionMessage = WM_USER + 16;  // position
    // Thread messages to the playback thread.
    static constexpr UINT kSeekThreadMessage = WM_USER + 12;  // column
    static constexpr UINT kPauseThreadMessage = WM_USER + 13;
    static constexpr UINT kResumeThreadMessage = WM_USER + 14;
    static constexpr UINT kStopThreadMessage = WM_USER + 15;  // job

    // A press of the left button shorter than this is a click.
    static constexpr int64_t kClickMicroseconds = 200000;
    // How long a worker waits for the decoder's end of stream: live, and
    // once its job is stale.
    static constexpr uint32_t kDecoderEndWaitMs = 60000;
    static constexpr uint32_t kStaleDecoderEndWaitMs = 3000;

    CVisualAudioFilePlayerWindow();
    ~CVisualAudioFilePlayerWindow();
    CVisualAudioFilePlayerWindow(const CVisualAudioFilePlayerWindow&) = delete;
    CVisualAudioFilePlayerWindow& operator=(const CVisualAudioFilePlayerWindow&) = delete;

    // Not owned; they outlive the window.
    void SetOwner(IUserMonitor* pOwner, IPlaybackEventsHandler* pEvents);
    HWND Create(HWND hWndParent, const RECT& rect);
    HWND GetHandle() const { return m_hWnd; }

    // Stops what runs and clears the view; the recording comes with Play.
    void Reset();
    // Locates the recording's file; the rest runs on the workers.
    void Play(const SVisualAudioRecording& recording);
    void RequestStop();

    // What tests and the owner read, each under the mutex.
    struct SState {
        int iStage = 0;
        int iProgress = 0;
        int iJob = 0;
        int iPlayState = 0;
        bool bPlaybackThread = false;
        std::wstring compressedPath;
        std::wstring wavePath;
        int64_t totalFrames = 0;
        int iZoom = 1;
        int64_t viewOffset = 0;
        int64_t samplesPerColumn = 0;
        int iColumns = 0;
        int64_t visibleFrames = 0;
        uint32_t sampleRate = 0;
        double duration = 0;
        int64_t currentPosition = 0;
        int iCursorColumn = 0;
        int iSelectionStart = -1;
        int iSelectionEnd = -1;
        std::vector<int> amplitudes;
        std::vector<audio_wave_view::STimeTick> ticks;
        int iBuilds = 0;  // amplitude arrays published so far
    };
    SState GetState();
    static const wchar_t* StageText(int iStage);

    // The download's completion, on the GUI thread: the context names the
    // window, which may be gone by then.
    static void OnDownloadCompleted(const std::wstring& localPath, void* pContext, int iTag);

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    void OnCreate();
    void OnDestroy();
    // Ends every job and joins the workers; called again, it does nothing.
    void Shutdown();

    // The loading pipeline (VisualAudioFilePlayerWindow.cpp).
    void LocateFile();
    void OnCompressedFound(int iJob);
    void OnBuildStarted(int iJob);
    void OnPlaybackEnded(int iJob);
    void OnButton(int iID);
    void UncompressThread(uintptr_t param);
    void UncompressFile(int iJob);
    // Under the mutex.
    void SetStageLocked(int iStage);
    void RefreshStatus();
    void RequestBuildLocked(int iJob);
    void StartUncompressLocked(int iJob);
    void StartPlaybackLocked();
    void SendPlaybackStopLocked();
    bool IsCurrentLocked(int iJob) const { return iJob == m_iJob && !m_bShuttingDown; }
    void EnableButton(int iID, bool bEnable);

    // The playback thread (VisualAudioFilePlayerWindow_Playback.cpp).
    void PlaybackThread(uintptr_t param);
    void PlayOnce();
    // Under the mutex: view, cursor and position back to the start.
    void ReturnToStartLocked();

    // The waveform view (VisualAudioFilePlayerWindow_Wave.cpp).
    void BuildThread(uintptr_t param);
    void BuildAmplitudes(int iJob);
    void OnSize();
    void OnPaint();
    void PaintTimeLine(HDC hDC, const RECT& area);
    void PaintWaveform(HDC hDC, const RECT& area);
    void OnHorizontalScroll(int iCode, int iThumb);
    void OnMouseWheel(int iDelta, POINT screen);
    void OnLeftButtonDown(POINT point);
    void OnMouseMove(POINT point);
    void OnLeftButtonUp(POINT point);
    void SetZoomLocked(int iColumn, int iZoom);
    void SeekLocked(int iColumn);
    void ExportSection(int iFirst, int iLast);
    bool ExportSectionTo(const std::wstring& path, int iFirst, int iLast, bool& bRetry);
    // Geometry of the current client rectangle.
    RECT GraphArea() const;
    RECT WaveBox() const;
    RECT TimeLineStrip() const;
    int AvailableWidth() const { return (m_client.right - m_client.left) - 120; }
    int HalfHeight() const { return ((m_client.bottom - m_client.top) - 120) / 2; }
    // The column of a point inside the waveform box, else -1.
    int ColumnAt(POINT point) const;
    bool IsReadyLocked() const { return m_iStage == kStageBuilding || m_iStage == kStageReady; }
    void InvalidateColumns(int iFirst, int iLast, bool bErase);
    void PostToWindow(UINT uMsg, LPARAM lParam);

    HWND m_hWnd = nullptr;
    HWND m_hWndPlay = nullptr;
    HWND m_hWndPause = nullptr;
    HWND m_hWndStop = nullptr;
    HWND m_hWndStatus = nullptr;
    HWND m_hWndScroll = nullptr;
    void* m_bitmaps[3] = {};  // HGDIOBJ
    IUserMonitor* m_pOwner = nullptr;
    IPlaybackEventsHandler* m_pEvents = nullptr;
    IAudioDecoderFactory* m_pDecoderFactory = nullptr;
    uint32_t m_dwRegistryKey = 0;

    CMutualExclusion m_mutex;
    SVisualAudioRecording m_recording;
    std::wstring m_compressedPath;
    std::wstring m_wavePath;
    int m_iStage = kStageUndefined;
    int m_iProgress = 0;
    int m_iJob = 0;
    int m_iPlayState = kPlayNone;
    bool m_bActive = false;
    bool m_bShuttingDown = false;

    // The workers: each runs while its flag is set and takes its next
    // request (0: none) before it ends.
    CSimpleThreadDelegate<CVisualAudioFilePlayerWindow> m_uncompressThread;
    CSimpleThreadDelegate<CVisualAudioFilePlayerWindow> m_buildThread;
    CSimpleThreadDelegate<CVisualAudioFilePlayerWindow> m_playbackThread;
    bool m_bUncompressRunning = false;
    bool m_bBuildRunning = false;
    bool m_bPlaybackRunning = false;
    int m_iUncompressRequest = 0;
    int m_iBuildRequest = 0;
    bool m_bPlaybackRequest = false;
    uint32_t m_dwPlaybackThreadID = 0;

    // The view (see AudioWaveView.h).
    RECT m_client{};
    int64_t m_totalFrames = 0;
    int m_iZoom = 1;
    int64_t m_viewOffset = 0;
    int64_t m_samplesPerColumn = 0;
    int m_iBytesPerFrame = 0;
    int64_t m_bytesPerColumn = 0;
    uint32_t m_sampleRate = 0;
    int64_t m_bytesPerSecond = 0;
    int m_iColumns = 0;
    int64_t m_visibleFrames = 0;
    double m_duration = 0;
    int m_iBaseTime = 0;
    int64_t m_currentPosition = 0;
    int64_t m_currentSecond = 0;
    int m_iCursorColumn = 0;
    int m_iSelectionStart = -1;
    int m_iSelectionEnd = -1;
    std::vector<int> m_amplitudes;
    std::vector<audio_wave_view::STimeTick> m_ticks;
    int m_iBuilds = 0;
    CStopwatch m_press;
    bool m_bPressing = false;
};
