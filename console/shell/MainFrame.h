#pragma once
// The console's main window and the owner of every long-lived object of
// OpsDesk. The constructor builds the objects in their fixed order (the
// relay core's threads run from then on); OnCreate builds the window and
// attaches the monitor behaviour; the close path stops what works for the
// window; the destructor releases everything in its own fixed order.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/common/IUserMonitor.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/WindowTypes.h"

template <class T>
class AutoDeleteThreadObjectImpl;
class CApplicationConnectivity;
class CApplicationUpgrade;
class CCaptureDeviceInformationExchange;
class CCustomTexts;
class CDailyDebugLog;
class CLanguageTexts;
class IRecordingResultsTarget;
class CSpecialPresetsDlg;
class CLogRecorder;
class CMessagingProtocolManagement;
class CMonitorAppParamsStorage;
class CMonitorConnectionParameters;
class CSoftwareUpdatesConfiguration;
class SoundFileQueue;
struct SLocalMonitorSettings;
struct SLocationsViewerLibrary;
struct SMediaPlayerLibrary;
class CMultipleLoggers;
class CLocationsViewerLibraries;
class CMediaPlayerLibraries;
class CNetworkConnectionsProviderLibraries;
class CPCApplicationMonitorBehavior;
class CPortForwardingListener;
class CSerialPortsListener;
class CSocketTrafficListener;
class CStopwatch;
class IAudioDecoderFactory;
class INetworkConnectionsProvider;
class IMonitorHandler;
class IRelayDeviceServices;

// The frame's window class, command ids, timers and limits.
inline constexpr wchar_t kMainFrameClassName[] = L"CorvaneMainFrame";
inline constexpr wchar_t kMainFrameTitle[] = L"Corvane Monitor";
constexpr UINT kCommandExit = 57665;
constexpr UINT kCommandPaneClose = 57682;
constexpr UINT_PTR kTimerInterfaces = 4321;
constexpr UINT_PTR kTimerVideoDelay = 4322;
constexpr UINT_PTR kTimerConnect = 4323;
constexpr int kObjectsTreeID = 5456;
constexpr int kEventsListID = 2122;
constexpr int kStatusBarID = 0xE801;
// The session commands.
constexpr UINT kCommandOpenSession = 32778;
constexpr UINT kCommandSaveSession = 32780;
constexpr UINT kCommandSaveSessionAs = 32781;
constexpr UINT kCommandAutomaticSession = 32822;
constexpr UINT kConnectDelayMs = 100;

// The selected item: five 32-bit values and a flag.
struct SSelectionRecord {
    int32_t iKind = 0;
    int32_t iItemData = 0;
    int32_t iParentData = 0;
    int32_t iValue = 0;
    int32_t iIndex = -1;
    bool bFlag = false;
};

class CMainFrame : public CMessageFilter, public CIdleHandler, public IUserMonitor {
public:
    CMainFrame();
    // Plug-ins come from the folder given (empty: the program folder).
    explicit CMainFrame(const std::wstring& pluginFolder);
    ~CMainFrame() override;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Registers the class and creates the window (no parent, default
    // rectangle); null when it fails.
    HWND CreateMainWindow();
    HWND GetWindow() const { return m_hWnd; }

    // The message map; true when handled, with the result filled.
    bool ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
    bool PreTranslateMessage(MSG* pMsg) override;
    bool OnIdle() override;

    // Stops, saves and closes everything that works for the window.
    void PrepareCloseUI();
    // After a fault ended the loop: the stopping steps of the close path,
    // without saving. The destructor must not run after it.
    void StopAfterFault();

    // IHasLastDeviceStatus: the device folders' last records.
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration) override;
    bool GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override;
    bool GetLastDeviceName(int32_t iDeviceID, std::wstring& name) override;
    bool GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                std::string& hash) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name) override;
    // ITunnelUserMonitor.
    bool SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption) override;
    void ShowMessageBox(const wchar_t* wszText, const wchar_t* wszTitle) override;
    void GetTunnelSettings(STunnelSettings& settings) override;
    IRelayDeviceServices* GetRelayDeviceServices() override;
    int32_t GetLocalMonitorID() override;
    // IUserMonitor.
    void RequestLocalFolderLists(const std::wstring& folder, int iFolderType, int iTag) override;
    HWND GetMainWindow() override { return m_hWnd; }
    void RedrawSlot(int iSlot) override;
    void HandleSlotStopped(int iSlot) override;
    void SelectViewer(int iSlot, int iSelect, int iDrag) override;
    void DropOnViewer(int iSlot) override;
    void ToggleSingleViewer(int iSlot) override;
    void ShowViewerMenu(int iSlot, int x, int y) override;
    bool IsFullScreen() override { return false; }
    int GetSlotCount() override { return 1; }
    IGlobalLocationsViewer* CreateLocationsViewer(int iPurpose) override;
    void ReleaseLocationsViewer(IGlobalLocationsViewer* pViewer) override;
    SLiveViewSettings GetLiveViewSettings() override;
    bool GetDevicePositionOrDefault(int32_t iDeviceID, double& dLatitude, double& dLongitude) override;
    IXMLLogger* GetXMLLogger() override;
    IMediaRecorderConfiguration* GetRecorderConfiguration() override;
    int GetTimeZoneOffset() override { return m_iTimeZoneBias; }
    void HandleStreamViewerClosed(int32_t iDeviceID, int32_t iChannel, int iKind) override;
    std::wstring GetViewerTitle(int iKind, int32_t iDeviceID, int32_t iChannel) override;
    CMessagingProtocolManagement* GetProtocolManagement() override { return m_pRelay; }
    bool GetDeviceOutputPortNames(int32_t iDeviceID, std::vector<std::wstring>& names) override;
    // Snapshots.
    void RequestAbstractMediaPlayback(int32_t iDeviceID, const std::wstring& timeText, int iSeconds, int iVideoChannel,
                                      int iIndex) override;
    // The historic activity window (MainFrame_History.cpp).
    bool SendCommand(const SCaptureDeviceCommand& command) override;
    bool GetDeviceName(int32_t iDeviceID, std::wstring& name) override;
    // Camera control.
    void ShowSpecialPresets(int32_t iDeviceID, int32_t iEngine) override;
    void RunDefaultCameraPreset(HWND hWndParent, int32_t iDeviceID, int32_t iEngine) override;
    // Playback frames.
    ITextLogger* GetPlayerLogger() override;
    // The visual audio file player (MainFrame_AudioFile.cpp).
    std::wstring GetLocalStorageFolder(int iStorageSource) override;
    IAudioDecoderFactory* GetAudioDecoderFactory() override;
    int GetAudioOutputDevice() override;
    std::wstring GetExportFolder() override;
    void SetExportFolder(const std::wstring& folder) override;
    bool DownloadRecording(const SRecordingDownload& download, HWND hWndParent, RecordingDownloadCallback pCallback,
                           void* pContext, int iTag) override;
    // Zones management (MainFrame_Zones.cpp).
    void GetDevicesList(std::vector<std::pair<int32_t, std::wstring>>& devices) override;
    // The events window and pane (MainFrame_Events.cpp).
    CEventsHistory* GetLiveEventsHistory() override;
    bool HasSelectedMapViewer() override;
    bool GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location) override;
    void ShowLiveLocationFrame(int32_t iDeviceID, HWND hWndCenter) override;
    // The find dialog (MainFrame_Events.cpp).
    int32_t PrepareRecordingsSearch(int32_t iDeviceID, const std::wstring& dayFolder) override;
    bool HasSeparateDownloadsFolder() override;
    bool ServerHasDownloadsFolder(int32_t iConnectionID) override;
    // Motion detection: the live video frames are not built yet.
    int PopupLiveVideoStream(int32_t, int32_t, int, HWND) override { return -1; }
    // The recordings list and results windows (MainFrame_Recordings.cpp).
    void StartPlayback(const SMediaFileEntry& entry, bool bRemote, int32_t iDeviceID, const std::wstring& directory,
                       int32_t iHostType, int32_t iSource) override;
    void ShowRecordingsListItemMenu(HWND hWnd, int iRow, int x, int y) override;
    void HandleRecordingsListItemSelected(HWND hWnd, int iRow) override;
    void HandleRecordingsListUnselect(HWND hWnd) override;
    void ShowRecordingResultsItemMenu(HWND hWnd, int iRow, int x, int y) override;
    void HandleRecordingResultsItemSelected(HWND hWnd, int iRow) override;
    void HandleRecordingResultsUnselect(HWND hWnd) override;

    // For tests and the program's reports.
    CPCApplicationMonitorBehavior* GetBehavior() const { return m_pBehavior; }
    CMultipleLoggers* GetFanOutLogger() const { return m_pMultipleLoggers; }
    CLogRecorder* GetLogRecorder() const { return m_pLogRecorder; }
    const std::wstring& GetDataFolder() const { return m_dataFolder; }
    const std::wstring& GetDevicesFolder() const { return m_devicesFolder; }
    const std::wstring& GetDefaultSessionPath() const { return m_defaultSessionPath; }
    bool HasLocationsViewer() const { return m_bLocationsViewerPresent; }
    bool HasBrowserCompatibilityTool() const { return m_bBrowserToolPresent; }
    bool IsDefaultSessionAutomatic() const { return m_bAutomatic; }
    int GetTimeZoneBias() const { return m_iTimeZoneBias; }
    const CNetworkConnectionsProviderLibraries* GetNetworkProviders() const { return m_pNetworkProviders; }
    INetworkConnectionsProvider* GetCurrentProvider() const { return m_pCurrentProvider; }
    const CMediaPlayerLibraries* GetMediaPlayerLibraries() const { return m_pMediaPlayers; }
    const CLocationsViewerLibraries* GetLocationsViewerLibraries() const { return m_pLocationsViewers; }
    // The current libraries (null while their list is empty) and the
    // current map (-1 for none).
    const SMediaPlayerLibrary* GetCurrentPlayerLibrary() const;
    const SLocationsViewerLibrary* GetCurrentLocationsViewerLibrary() const;
    int GetCurrentMap() const { return m_iCurrentMap; }
    bool HasRelayCore() const { return m_pRelay != nullptr; }
    int GetBehaviorHandlerIndex() const { return m_iBehaviorHandlerIndex; }

    // The folders and the companion programs.
    bool InitDataFolders();
    void DetectCompanionPrograms();

    // Sessions and connecting (MainFrame_Session.cpp). The start-up runs
    // ProcessCommandLine with the arguments, then ApplyInitialSettings.
    bool ProcessCommandLine(const std::vector<std::string>& arguments);
    void ApplyInitialSettings();
    bool LoadAppConfig(const std::wstring& path);
    bool SaveAppConfig();
    void ApplyAllLocalSettings();
    void ApplyConnectionSettings();
    void FillEmptyUserName();
    void ApplyRecorderSettings();
    void ApplySoftwareUpdatesSettings();
    // Starts what the connection parameters ask for through the
    // application connectivity and shows the result: 1 no connection,
    // 2 server listening, 3 server failed, 5 failed (4, a connection to a
    // server started, and the others leave the text as it is).
    int Connect();
    CApplicationConnectivity* GetConnectivity() const { return m_pConnectivity; }
    int GetConnectCount() const { return m_iConnectCount; }
    CMonitorConnectionParameters* GetConnectionParameters() const { return m_pConnectionParameters; }
    SLocalMonitorSettings* GetLocalSettings() const { return m_pLocalSettings; }
    CMonitorAppParamsStorage* GetSessionStorage() const { return m_pSessionStorage; }
    SoundFileQueue* GetSoundQueue() const { return m_pSoundQueue; }
    std::wstring GetStatusText() const;
    CMessagingProtocolManagement* GetRelayCore() const { return m_pRelay; }
    CLanguageTexts* GetLanguageTexts() override { return m_pLanguageTexts; }

private:
    static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    LRESULT OnCreate();
    void OnClose();
    void OnDestroy();
    void OnTimer(UINT_PTR uID);
    bool OnCommand(UINT uID, LRESULT& lResult);
    // The private messages; false for a number the frame does not handle.
    bool OnPrivateMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);

    // The relay core's part of the life cycle, in the order the
    // constructor, OnCreate, the close path and the destructor call them.
    void CreateRelayCore();
    void ConfigureRelayCore();
    void StartRelayThreads();
    IRelayDeviceServices* RelayDeviceServices() const;
    // The handler's index from the relay core; 0 without one.
    int RegisterMonitorHandler(IMonitorHandler* pHandler);
    void ShutDownRelayCore(bool bSaveLogs);
    void ReleaseRelayCore();

    // Session objects (MainFrame_Session.cpp): made after the behaviour,
    // deleted before the records they point at.
    void CreateSessionObjects();
    void DeleteSessionObjects();
    void CreateConnectivity();
    void DeleteConnectivity();
    void SaveSessionOnClose();
    void OnOpenSession();
    void OnSaveSession();
    void OnSaveSessionAs();
    void OnAutomaticSession();
    bool OnSessionCommand(UINT uID);
    void CollectMonitorSettings();
    void ApplyMonitorSettings();
    // The session's library and map names choose among the loaded ones.
    void ApplyPluginLibrarySettings();
    void SelectLocationsViewerLibrary(int iIndex);
    void InitRecordingsFolders();
    void InitSoftwareUpdatesFolder();
    void SetStatusText(const wchar_t* wszText);
    // Shows the failure of an operator's save; the close path only logs.
    void ReportFailedSave();
    // The passwords the last load made: once on standard error and in the
    // log window; the daily log file gets the line without the password.
    void ShowMadePasswords();

    // Steps of the close path that the fault path shares.
    void StopSerialPortsListener();
    void DetachBehavior();
    void StopConnectivity();
    void RemoveLoggers();
    // Waits a bounded time for the listener's thread; false on overrun.
    bool JoinSerialPortsListener(uint32_t dwTimeLimitMs);

    HWND m_hWnd = nullptr;
    HWND m_hWndStatusBar = nullptr;

    // Owned objects, in the order the constructor makes them.
    CLogRecorder* m_pLogRecorder = nullptr;                    // counted
    CMultipleLoggers* m_pMultipleLoggers = nullptr;            // counted
    CDailyDebugLog* m_pDailyDebugLog = nullptr;                // counted
    CSocketTrafficListener* m_pTrafficListener = nullptr;
    INetworkConnectionsProvider* m_pSocketProvider = nullptr;  // process-wide, not owned
    INetworkConnectionsProvider* m_pCurrentProvider = nullptr;
    CNetworkConnectionsProviderLibraries* m_pNetworkProviders = nullptr;
    CMediaPlayerLibraries* m_pMediaPlayers = nullptr;
    CLocationsViewerLibraries* m_pLocationsViewers = nullptr;
    int m_iCurrentPlayerLibrary = -1;
    int m_iCurrentLocationsViewerLibrary = -1;
    int m_iCurrentMap = -1;
    CMessagingProtocolManagement* m_pRelay = nullptr;          // counted
    CCustomTexts* m_pBranding = nullptr;
    CLanguageTexts* m_pLanguageTexts = nullptr;
    CPCApplicationMonitorBehavior* m_pBehavior = nullptr;      // counted
    CMonitorConnectionParameters* m_pConnectionParameters = nullptr;
    CCaptureDeviceInformationExchange* m_pDeviceInformation = nullptr;  // counted
    CStopwatch* m_pUpTime = nullptr;
    SSelectionRecord* m_pSelection = nullptr;
    CApplicationUpgrade* m_pUpgrader = nullptr;
    // Turns the connection parameters into running connections.
    CApplicationConnectivity* m_pConnectivity = nullptr;
    std::map<int32_t, int32_t>* m_pPortMap = nullptr;
    CSerialPortsListener* m_pSerialPortsListener = nullptr;
    CPortForwardingListener* m_pPortForwarding = nullptr;

    SLocalMonitorSettings* m_pLocalSettings = nullptr;
    CMonitorAppParamsStorage* m_pSessionStorage = nullptr;
    // The session's copy; the relay core's package list gets it applied.
    CSoftwareUpdatesConfiguration* m_pSoftwareUpdates = nullptr;
    SoundFileQueue* m_pSoundQueue = nullptr;
    int m_iConnectCount = 0;
    bool m_bConnectedOnce = false;

    class CUpgradeOwnerLink;
    std::unique_ptr<CUpgradeOwnerLink> m_pUpgradeOwner;

    // The data folders and the companion programs.
    std::wstring m_dataFolder;
    std::wstring m_defaultSessionPath;
    std::wstring m_eventLogsFolder;
    std::wstring m_locationsFolder;
    std::wstring m_devicesFolder;
    std::wstring m_programFolder;
    std::wstring m_pluginFolder;
    std::wstring m_programFileName;
    std::wstring m_locationsViewerPath;
    std::wstring m_browserToolPath;

    std::wstring m_applicationName;
    std::wstring m_productName;

    int m_iTimeZoneBias = 0;  // minutes, Windows sign (UTC = local + bias)
    int m_iBehaviorHandlerIndex = 0;
    int32_t m_iCurrentDeviceID = -1;
    bool m_bWindowCreated = false;
    bool m_bAutomatic = false;
    bool m_bLocationsViewerPresent = false;
    bool m_bBrowserToolPresent = false;
    bool m_bStatusBarCreated = false;
    bool m_bLoopRegistered = false;
    bool m_bRelayShutDown = false;

    // Camera control: the special presets window, made on first use.
    std::shared_ptr<CSpecialPresetsDlg> m_pSpecialPresets;
    // The visual audio file player's decoders: the current library's.
    std::shared_ptr<IAudioDecoderFactory> m_pAudioFileDecoders;  // made on the GUI thread
    // The find dialog's searches: the results window (none yet) and the
    // counter of search tokens, 1 being the dialog's date queries.
    IRecordingResultsTarget* m_pRecordingResults = nullptr;
    int32_t m_iSearchCounter = 1;
};
