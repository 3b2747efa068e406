#pragma once
// The window onto one recording that a playback source streams: its
// packets are stitched in order into frames for a media player (gaps are
// asked for again), its locations go to a map pane, and the operator's
// commands go back to the source as playback commands. Packets and
// locations arrive on a network thread under the collection's lock, the
// buffer checks run on the relay core's scheduler, the player reports on
// its own thread; everything that touches a window is posted to the GUI
// thread, which alone creates, lays out and destroys the windows.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/live/ISeekFloat.h"
#include "console/live/PlaybackInternalWindow.h"
#include "console/live/RecordedTimeDisplayWindow.h"
#include "core/MutualExclusion.h"
#include "core/io/IMediaPlayerEventHandler.h"
#include "platform/ui/FrameLayout.h"
#include "platform/ui/WindowTypes.h"
#include "records/device/ChannelParameters.h"
#include "records/history/DeviceLocation.h"

class CFrameAssemblyBuffer;
class CSafeStreamBuffer;
class ICanClosePlaybackFrame;
class IGlobalLocationsViewer;
class IMediaStreamPlayer;
class IRelayTransferServices;
class IScheduler;
class IUserMonitor;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SMediaPlayerLibrary;
struct SMonitorMessage;
struct SPlaybackPacket;

class CPlaybackFrame final : public ISeekFloat, public IMediaPlayerEventHandler {
public:
    static constexpr const wchar_t* kClassName = L"CVN_PlaybackFrame";
    static constexpr int kResourceID = 228;
    enum EState : int32_t {
        StateInvalid = 0,
        StateStopped = 1,
        StatePlaying = 2,
        StateCatchingUp = 3,
        StateClosing = 4,
    };
    // Messages to the frame's window.
    static constexpr UINT kUpdateProgressMessage = WM_USER + 3;
    static constexpr UINT kStatusTextMessage = WM_USER + 4;
    static constexpr UINT kSetLocationMessage = WM_USER + 15;  // lParam: a heap SDeviceLocation
    static constexpr UINT kShowLocationPaneMessage = WM_USER + 36;
    static constexpr UINT kJumpMessage = WM_USER + 50;  // lParam: the frame index
    static constexpr UINT kReinitializedMessage = WM_USER + 51;
    static constexpr UINT kVideoSizeMessage = WM_USER + 54;
    // A player made on a network thread is placed by the GUI thread.
    static constexpr UINT kPlacePlayerMessage = WM_USER + 55;
    // Commands.
    enum : UINT {
        kPlayCommand = 32834,
        kPauseCommand = 32835,
        kStopCommand = 32836,
        kDownloadCommand = 32955,
        kSaveImageCommand = 32878,
        kCloseCommand = 57602,
        kFrameRateCommand = 32851,
        kSpeedCommand = 32903,
        kGoToTimeCommand = 32923,
        kSectionStartCommand = 32952,
        kSectionEndCommand = 32953,
        kCloneSectionCommand = 32954,
    };
    static constexpr UINT_PTR kProgressTimer = 1;
    static constexpr int kSpeedDialogID = 301;
    static constexpr int kStreamBufferSize = 0x100000;
    static constexpr int64_t kAlivePeriod = 20000000;     // microseconds
    static constexpr int64_t kBufferCheckPeriod = 10000;  // microseconds
    static constexpr double kCatchUpBelow = 0.3;
    static constexpr double kResumeAbove = 0.7;

    CPlaybackFrame(ICanClosePlaybackFrame* pCollection, IUserMonitor* pMainFrame);
    CPlaybackFrame(const CPlaybackFrame&) = delete;
    CPlaybackFrame& operator=(const CPlaybackFrame&) = delete;

    // The relay core (counted), before the first initialization.
    void SetRelayCore(IRelayTransferServices* pRelay);
    void SetPlayerLibrary(const SMediaPlayerLibrary* pLibrary);

    // Network thread, the collection's lock held. False for a message that
    // is not a "Playback Initialization".
    bool InitializePlayback(const SMonitorMessage& message);
    // True only when the packet taken ended the media file.
    bool HandlePlaybackPacket(const SPlaybackPacket& packet);
    void HandlePlaybackLocation(const SDeviceLocation& location, int32_t iCommandIndex);

    // GUI thread.
    HWND CreateFrameWindow(HWND hWndOwner);
    void Play(bool bResetBuffer);
    void Pause();
    void Stop();
    void Seek(int32_t iPosition, bool bOption, bool bResetBuffer);
    // Tears everything down and deletes the frame.
    void Close();

    // ISeekFloat: the time line's click.
    void Seek(double dFraction) override;
    // IMediaPlayerEventHandler: the player's thread.
    void HandleVideoImageSize(int iWidth, int iHeight) override;

    // The first window rectangle, in screen coordinates: for the owner's
    // client area (right, bottom) and the desktop's (right, bottom).
    static RECT ComputeFrameRect(bool bHasVideo, const SVideoChannelParameters& video, int32_t iOwnerRight,
                                 int32_t iOwnerBottom, int32_t iDesktopRight, int32_t iDesktopBottom);
    // The demuxer name the player gets for the recording.
    static std::string ChooseInputFormat(const std::wstring& extension, const SAudioChannelParameters& audio,
                                         const SVideoChannelParameters& video);
    // The window after the map pane arrives (window rectangle in, out).
    static RECT ComputeEnlargedRect(const RECT& window, bool bHasVideo);

    // What the windows and tests read.
    struct SStitcher {
        int32_t iState = StateInvalid;
        int32_t iCommandIndex = 0;
        uint32_t dwExpectedSerial = 0;
        uint32_t dwLastPosition = 0;
        uint32_t dwLastFlags = 3;
        uint32_t dwTotalUnits = 0;
        uint32_t dwTotalBytes = 0;
        bool bPacketReceived = false;
        bool bNextFileRequested = false;
        bool bEndOfFile = false;
        bool bNeedsNewPlayer = true;
    };
    SStitcher GetStitcher();
    HWND GetWindow() const { return m_hWnd.load(); }
    int32_t GetDeviceID() const { return m_iDeviceID.load(); }
    int32_t GetPlaybackIndex() const { return m_iPlaybackIndex.load(); }
    int32_t GetStorageHostType() const { return m_iStorageHostType.load(); }
    int64_t GetRecordingSize();
    int32_t GetNumberOfSeconds();
    std::string GetInputFormat();
    bool HasVideo();
    bool IsCommandEnabled(UINT uID) const { return m_updateUI.UIIsEnabled(uID); }
    HWND GetSplitter() const { return m_hWndSplitter; }
    HWND GetStatusBar() const { return m_layout.m_hWndStatusBar; }
    HWND GetToolBar() const { return m_layout.m_hWndToolBar; }
    HWND GetTimeText() const { return m_hWndTime; }
    HWND GetSizeText() const { return m_hWndSize; }
    CVideoParentWindow& GetVideoPane() { return m_videoPane; }
    CLocationParentWindow& GetLocationPane() { return m_locationPane; }
    CRecordedTimeDisplayWindow& GetTimeLine() { return m_timeLine; }
    double GetFreeBufferFraction();
    int GetBufferedBytes();

    // Window messages the frame turns into operations, for the frame's
    // window procedure.
    void UpdateProgress();
    void UpdateStatusText();
    void ShowTime(int32_t iOffsetSeconds);

private:
    // The frame is deleted only by Close.
    ~CPlaybackFrame() override;

    // The timed tasks reach the frame through this counted context, which
    // Close marks closed first: a task that runs meanwhile finishes before
    // Close goes on, and one that finds it closed neither touches the frame
    // nor runs again.
    struct STaskContext;
    static void RunAliveTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void RunBufferCheckTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    static void AbortTask(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void ScheduleTasks();
    void RemoveTasks();
    void SendAliveMessage();
    void CheckPlaybackBuffer();

    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    bool HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    void OnCreate();
    void OnSize(WPARAM sizeType);
    void OnCommand(UINT uID);
    void OnJump(int32_t iPosition);
    void OnReinitialized();
    // The starting time and length for the time line; the starting time.
    std::wstring GiveTimeLineTheRecording();
    void OnFrameRate();
    void OnSpeed();
    void OnGoToTime();
    void OnSaveImage();
    void OnSectionPoint(bool bEnd);
    void OnCloneSection();
    void OnDownload();
    void UpdateTitle();
    void ShowVideoSize();
    void SetLocationOnMap(const SDeviceLocation& location);
    void ShowLocationPane();
    bool CreateLocationsViewer();
    void ReleaseLocationsViewer();
    void LayOutChildren();
    void PlacePlayer();

    void SetState(int32_t iState, bool bNewCommandIndex);
    // Seek, jump and go to time: a new command index, expecting serial 0.
    void StartNewRequest();
    // Calls the player, when there is one, under the player lock.
    template <class TCall>
    void WithPlayer(TCall call);
    void PostToWindow(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    // Fills the common fields and sends.
    void SendPlaybackCommand(SCaptureDeviceCommand& command, bool bOption);
    void SendSimpleCommand(int32_t iType, bool bOption = true);

    // The player side, under the player lock.
    bool RestartPlayer();
    bool CreatePlayer();
    void ReleaseAudioBuffer();
    void ReleasePlayer();
    void ResetBuffers();
    double FreeBufferFractionLocked();

    ICanClosePlaybackFrame* m_pCollection;
    IUserMonitor* m_pMainFrame;
    IRelayTransferServices* m_pRelay = nullptr;  // counted
    IXMLLogger* m_pLogger = nullptr;
    STaskContext* m_pTasks;  // one reference

    // Identity; read by the collection on any thread.
    std::atomic<int32_t> m_iDeviceID{-1};
    std::atomic<int32_t> m_iPlaybackIndex{-1};
    std::atomic<int32_t> m_iStorageHostType{0};

    // Guards the state, the command index, the stitcher fields and the
    // recording's description; held for short reads and updates only.
    CMutualExclusion m_mutex;
    SStitcher m_stitcher;
    int32_t m_iStorageSource = 0;
    std::wstring m_name;
    std::wstring m_directory;
    std::wstring m_startingTime;
    std::wstring m_endingTime;
    int32_t m_iNumberOfSeconds = 0;
    int32_t m_iStartSecond = 0;
    int64_t m_llRecordingSize = 0;  // as the source gave it
    SAudioChannelParameters m_audio;
    SVideoChannelParameters m_video;
    std::vector<uint8_t> m_streamHeader;
    std::string m_inputFormat;
    bool m_bHasVideo = false;
    int32_t m_iFrameRate = 0;
    int32_t m_iSpeedNumerator = 1;
    int32_t m_iSpeedDenominator = 1;

    // Guards the player, the buffers and the library; held while they are
    // called, never together with m_mutex.
    CMutualExclusion m_playerMutex;
    const SMediaPlayerLibrary* m_pLibrary = nullptr;
    IMediaStreamPlayer* m_pPlayer = nullptr;  // one reference
    CSafeStreamBuffer* m_pStreamBuffer = nullptr;  // one reference
    std::unique_ptr<CFrameAssemblyBuffer> m_pAssembly;
    bool m_bSinkAttached = false;

    // GUI thread.
    std::atomic<HWND> m_hWnd{nullptr};
    HWND m_hWndOwner = nullptr;
    HWND m_hWndSplitter = nullptr;
    HWND m_hWndTime = nullptr;
    HWND m_hWndSize = nullptr;
    std::atomic<HWND> m_hWndVideo{nullptr};  // the player's window, read when one is made
    RECT m_splitterScreen{};
    bool m_bLayoutReady = false;
    CFrameLayout m_layout;
    CUpdateUI m_updateUI;
    CVideoParentWindow m_videoPane;
    CLocationParentWindow m_locationPane;
    CRecordedTimeDisplayWindow m_timeLine;
    IGlobalLocationsViewer* m_pMapViewer = nullptr;  // one reference
    bool m_bMapPaneShown = false;
    int64_t m_llSectionStart = 0;
    int64_t m_llSectionEnd = 0;
    bool m_bSectionStartSet = false;
    bool m_bSectionEndSet = false;
    bool m_bGoToTimeDisabledForGood = false;

    std::atomic<int> m_iPictureWidth{0};
    std::atomic<int> m_iPictureHeight{0};
};
