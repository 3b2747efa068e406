/*
 * Loads, saves and applies the session file, and turns its connection settings into a running
 * connection. The session storage is given pointers to the live settings objects, so a load
 * changes them in place and a save writes what they hold at that moment. The Apply methods then
 * push those values into the relay, the recorders, the behavior and the language texts, and
 * CollectMonitorSettings goes the other way before a save. CreateSessionObjects has to run before
 * anything loads or applies. Applying ends with a disconnect and a timer; Connect does the actual
 * start.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/live/LocationsViewerLibraries.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/NetworkConnectionsProviderLibraries.h"
#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "console/shell/MonitorAppParamsStorage.h"
#include "console/shell/PCApplicationMonitorBehavior.h"
#include "console/shell/PrivateMessages.h"
#include "console/shell/SessionFileDialogs.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/DailyDebugLog.h"
#include "core/log/LogLevel.h"
#include "core/log/LogRecorder.h"
#include "core/log/MultipleLoggers.h"
#include "core/text/UTF8.h"
#include "core/xml/LanguageTexts.h"
#include "faultscribe/FaultScribe.h"
#include "net/NetworkConnectionsProvider.h"
#include "platform/FileSystem.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Responder.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Window.h"
#include "records/console/MonitorConnectionParameters.h"
#include "records/console/SoftwareUpdatesConfiguration.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "relay/links/ApplicationConnectivity.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"

// The session file at start, on the Session menu and at close; the local
// settings pushed into the running objects; connecting.

namespace {

// InitRecordingsFolders writes this together with the default folders, so a session that already
// names a root directory keeps its own buffer size.
constexpr int32_t kDefaultRecorderBufferSize = 1048576;
constexpr UINT kVideoDelayPeriodMs = 300;
// Beside the default session, outside the folders the web interface serves.
constexpr wchar_t kFirstStartStoreName[] = L"FirstStartPasswords.xml";

// The login name of the user running the console.
bool GetWindowsUserName(std::wstring& name)
{
    // getpwuid_r puts the strings of the entry into this buffer, so it has to outlive every use of
    // pResult.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* pResult = nullptr;
    // A user without an entry gives return value 0 and a null result, so both have to be tested.
    // On failure the caller's name is left as it was.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &pResult) != 0 || pResult == nullptr ||
        pResult->pw_name == nullptr || pResult->pw_name[0] == '\0')
        return false;
    std::wstring wide;
    UTF8ToWide(pResult->pw_name, std::strlen(pResult->pw_name), wide);
    name = wide;
    return true;
}

// The per-user data folder, made when missing; false when there is none.
bool GetUserDataFolder(std::wstring& folder)
{
    const std::string appData = PlatformGetAppDataFolder();
    if (appData.empty())
        return false;
    std::wstring wide;
    UTF8ToWide(appData.data(), appData.size(), wide);
    if (!CreateDirectoryPath(wide))
        return false;
    // Assigned before the last step: when that step fails, the caller gets false but the path is
    // already filled in.
    folder = wide + L"/CVN";
    return CreateDirectoryLogged(folder);
}

// "de_DE.UTF-8" gives "de_DE", then "de".
int32_t FindLanguageOfEnvironment(const CLanguageTexts& texts)
{
    const char* szLang = std::getenv("LANG");
    if (szLang == nullptr || *szLang == '\0')
        return -1;
    std::string locale(szLang);
    // Cuts off the encoding and the modifier. With neither '.' nor '@' the search gives npos and
    // the whole text is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::wstring wide;
    UTF8ToWide(locale.data(), locale.size(), wide);
    int32_t iIndex = texts.FindLanguage(wide);
    const size_t underscore = wide.find(L'_');
    // The bare language is tried only when the full locale is unknown and has a region part. A
    // negative result means no match, and the caller then keeps the current language.
    if (iIndex < 0 && underscore != std::wstring::npos)
        iIndex = texts.FindLanguage(wide.substr(0, underscore));
    return iIndex;
}

} // namespace

// Builds the settings objects and hands their addresses to the storage. The behavior and the
// connection parameters must already exist. Without a relay the recorder configuration and the
// permission tables are not attached.
void CMainFrame::CreateSessionObjects()
{
    m_pLocalSettings = new SLocalMonitorSettings();
    m_pSoundQueue = new SoundFileQueue();
    m_pSoftwareUpdates = new CSoftwareUpdatesConfiguration();
    // Starts from the configuration the relay's collection already has, so that applying the
    // settings later does not replace it with a blank one.
    if (m_pRelay != nullptr && m_pRelay->GetSoftwareUpdatesCollection() != nullptr)
        *m_pSoftwareUpdates = m_pRelay->GetSoftwareUpdatesCollection()->GetConfiguration();

    m_pSessionStorage = new CMonitorAppParamsStorage();
    if (!m_dataFolder.empty())
        m_pSessionStorage->SetFirstStartStore(m_dataFolder + L"/" + kFirstStartStoreName);
    m_pSessionStorage->m_pMonitorIdentification = m_pBehavior->GetIdentificationRecord();
    m_pSessionStorage->m_pConnectionParameters = m_pConnectionParameters;
    m_pSessionStorage->m_pLocalMonitorSettings = m_pLocalSettings;
    m_pSessionStorage->m_pLoggingParameters = m_pLogRecorder;
    if (m_pRelay != nullptr) {
        m_pSessionStorage->m_pMediaRecorderConfiguration = m_pRelay->GetRecordingConfiguration();
        m_pSessionStorage->m_pAccessPermissionTables = m_pRelay->GetAccessPermissionTables();
    }
    m_pSessionStorage->m_pSoftwareUpdatesConfiguration = m_pSoftwareUpdates;
    // Comes after the pointers are set, so the recorder configuration is already attached when the
    // defaults are asked for.
    m_pSessionStorage->SetRecorderDefaults();
}

// Only wires the object up; nothing connects until Connect calls Start. It receives the same
// connection parameters object that the session storage works on.
void CMainFrame::CreateConnectivity()
{
    m_pConnectivity = new CApplicationConnectivity();
    m_pConnectivity->SetProtocolManagement(m_pRelay);
    m_pConnectivity->SetConnectionSettings(m_pConnectionParameters);
    m_pConnectivity->SetLogger(m_pMultipleLoggers);
    m_pConnectivity->SetSendIdentification(true);
    m_pConnectivity->SetNetworkTimeSwitch(true);
}

void CMainFrame::DeleteConnectivity()
{
    delete m_pConnectivity;
    m_pConnectivity = nullptr;
}

// The storage goes first because it holds pointers to the software updates configuration and the
// local settings deleted below. The pointers are cleared, so a second call does nothing.
void CMainFrame::DeleteSessionObjects()
{
    delete m_pSessionStorage;
    m_pSessionStorage = nullptr;
    delete m_pSoftwareUpdates;
    m_pSoftwareUpdates = nullptr;
    delete m_pSoundQueue;
    m_pSoundQueue = nullptr;
    delete m_pLocalSettings;
    m_pLocalSettings = nullptr;
}

// Takes the first argument as the session path and ignores the others. True means that a path was
// given, not that the file could be loaded.
bool CMainFrame::ProcessCommandLine(const std::vector<std::string>& arguments)
{
    CTraceScope trace("MF::PCL");
    if (arguments.empty() || arguments.front().empty())
        return false;
    // Has to be cleared by the time ApplyInitialSettings runs, which would otherwise load the
    // default session over this one. It also keeps SaveSessionOnClose from writing to the default
    // path.
    m_bAutomatic = false;
    std::wstring path;
    UTF8ToWide(arguments.front().data(), arguments.front().size(), path);
    LoadAppConfig(path);
    return true;
}

// The result of the load is not looked at: after a failure the values the objects hold at that
// point are applied. The user name is filled in between, so that a name from the file wins and the
// connection settings are applied with a complete record.
void CMainFrame::ApplyInitialSettings()
{
    CTraceScope trace("MF::ApInSe");
    if (m_bAutomatic)
        LoadAppConfig(m_defaultSessionPath);
    FillEmptyUserName();
    ApplyAllLocalSettings();
}

// The storage keeps the new file name even when the load fails, so a later save goes to this path.
// The daily log and the relay are told about changed settings only after a successful load.
bool CMainFrame::LoadAppConfig(const std::wstring& path)
{
    CTraceScope trace("MF::LAC");
    m_pSessionStorage->SetFileName(path);
    const bool bLoaded = m_pSessionStorage->Load();
    // Called before the result is tested, so that passwords made during a load that then fails are
    // still shown.
    ShowMadePasswords();
    if (!bLoaded) {
        MessageBox(m_hWnd, L"File loading failed", L"CVN", MB_OK);
        return false;
    }
    if (m_pDailyDebugLog != nullptr)
        m_pDailyDebugLog->HandleConfigurationChange();
    if (m_pRelay != nullptr)
        m_pRelay->HandleLocalRecordingConfigChanged();
    return true;
}

// Pulls the state of the running objects back into the records that the storage writes.
// SaveAppConfig calls it first; without it a save would miss changes made since the load.
void CMainFrame::CollectMonitorSettings()
{
    CTraceScope trace("MF::CollMS");
    // The viewer slots and the audio paths do not exist here: their
    // settings keep what was loaded.
    if (const SMediaPlayerLibrary* pPlayer = GetCurrentPlayerLibrary())
        m_pLocalSettings->VideoPlayerLibraryName = pPlayer->name;
    if (const SLocationsViewerLibrary* pViewer = GetCurrentLocationsViewerLibrary()) {
        m_pLocalSettings->LocationViewersLibraryName = pViewer->name;
        // An index outside the list keeps the loaded map name: with three maps, 2 selects the last
        // one, while -1 and 3 change nothing.
        if (m_iCurrentMap >= 0 && m_iCurrentMap < static_cast<int>(pViewer->mapNames.size()))
            m_pLocalSettings->MapName = pViewer->mapNames[static_cast<size_t>(m_iCurrentMap)];
    }
    // Fills the same list that ApplyRecorderSettings passes to StartRecordingFromStatus, which is
    // how recordings continue after a session is loaded again.
    if (m_pRelay != nullptr && m_pRelay->GetMediaRecordersCollection() != nullptr)
        m_pRelay->GetMediaRecordersCollection()->GetStatus(*m_pSessionStorage->GetRecordingsList());
    if (m_pRelay != nullptr && m_pRelay->GetSoftwareUpdatesCollection() != nullptr)
        *m_pSoftwareUpdates = m_pRelay->GetSoftwareUpdatesCollection()->GetConfiguration();
}

// The file name must be set beforehand. A failure is only returned: the menu handlers show a
// message for it, the close path does not.
bool CMainFrame::SaveAppConfig()
{
    CTraceScope trace("MF::SAC");
    CollectMonitorSettings();
    return m_pSessionStorage->Save();
}

void CMainFrame::SaveSessionOnClose()
{
    // Closing never asks a question: a failed save is only logged.
    if (m_bAutomatic && m_pSessionStorage != nullptr && !m_defaultSessionPath.empty()) {
        // Set again because the storage may still carry the name of another file.
        m_pSessionStorage->SetFileName(m_defaultSessionPath);
        SaveAppConfig();
    }
}

void CMainFrame::ShowMadePasswords()
{
    for (const SFirstStartPassword& made : m_pSessionStorage->TakeMadePasswords()) {
        // The two texts differ on purpose: stderr and the log recorder get the one formatted with
        // true, the daily log the one formatted with false. Do not share one string between them.
        const std::string line = FormatFirstStartPassword(made, true);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        if (m_pLogRecorder != nullptr)
            m_pLogRecorder->LogText(LOG_LEVEL_WARNING, line.c_str());
        if (m_pDailyDebugLog != nullptr)
            m_pDailyDebugLog->LogText(LOG_LEVEL_WARNING, FormatFirstStartPassword(made, false).c_str());
    }
}

void CMainFrame::ReportFailedSave()
{
    MessageBox(m_hWnd, L"The session file could not be saved", L"CVN", MB_OK);
}

// True means that the command belongs to the Session menu, even when the user cancelled the dialog
// or the action failed. False leaves the command to the caller.
bool CMainFrame::OnSessionCommand(UINT uID)
{
    switch (uID) {
    case kCommandOpenSession:
        OnOpenSession();
        return true;
    case kCommandSaveSession:
        OnSaveSession();
        return true;
    case kCommandSaveSessionAs:
        OnSaveSessionAs();
        return true;
    case kCommandAutomaticSession:
        OnAutomaticSession();
        return true;
    default:
        return false;
    }
}

void CMainFrame::OnOpenSession()
{
    CTraceScope trace("MF::OnOpSe");
    std::wstring path;
    if (!RunFileDialog(m_hWnd, MakeSessionFileDialogRequest(false, std::wstring()), path))
        return;
    // The user has picked a file, so automatic mode ends here even if the load then fails. A
    // cancelled dialog returns earlier and changes nothing.
    m_bAutomatic = false;
    if (LoadAppConfig(path))
        ApplyAllLocalSettings();
}

void CMainFrame::OnSaveSession()
{
    CTraceScope trace("MF::OnSaSe");
    // Without a file name there is nowhere to write, so the user is asked for one.
    if (m_pSessionStorage->GetFileName().empty()) {
        OnSaveSessionAs();
        return;
    }
    if (!SaveAppConfig())
        ReportFailedSave();
}

void CMainFrame::OnSaveSessionAs()
{
    CTraceScope trace("MF::OnSaSeAs");
    std::wstring path;
    if (!RunFileDialog(m_hWnd, MakeSessionFileDialogRequest(true, m_pSessionStorage->GetFileName()), path))
        return;
    // Saving under a chosen name leaves automatic mode, so closing does not redirect the storage
    // to the default path.
    m_bAutomatic = false;
    m_pSessionStorage->SetFileName(path);
    if (!SaveAppConfig())
        ReportFailedSave();
}

void CMainFrame::OnAutomaticSession()
{
    CTraceScope trace("MF::OnAuSe");
    // The flag flips even when there is no default path; only the file work below is skipped then.
    // Switching on writes the default session at once, switching off deletes it.
    m_bAutomatic = !m_bAutomatic;
    if (m_defaultSessionPath.empty())
        return;
    if (m_bAutomatic) {
        m_pSessionStorage->SetFileName(m_defaultSessionPath);
        if (!SaveAppConfig())
            ReportFailedSave();
    } else {
        DeleteFileLogged(m_defaultSessionPath);
    }
}

// The connection comes last: it drops the current links and arms the connect timer, so the
// reconnect happens with the other settings already in place.
void CMainFrame::ApplyAllLocalSettings()
{
    CTraceScope trace("MF::ApAllLS");
    // The listen player and the talk link come with the audio paths; the
    // daily debug log keeps its fixed level.
    ApplyMonitorSettings();
    ApplyRecorderSettings();
    ApplySoftwareUpdatesSettings();
    ApplyConnectionSettings();
}

void CMainFrame::ApplyMonitorSettings()
{
    CTraceScope trace("MF::AMS");
    ApplyPluginLibrarySettings();
    m_pBehavior->SetVoiceDetection(m_pLocalSettings->VoiceDetectionEnable, m_pLocalSettings->NoiseLevel);
    if (CMediaRecorderConfiguration* pConfiguration =
            m_pRelay != nullptr ? m_pRelay->GetRecordingConfiguration() : nullptr) {
        // The settings are copied, changed in one field and written back whole, so the other
        // recorder settings survive.
        SMediaRecorderSettings settings = pConfiguration->GetSettings();
        settings.RecordIfMotionDetected = m_pLocalSettings->GetMotionDetection().RecordChannel;
        pConfiguration->SetSettings(settings);
    }
    if (m_pLanguageTexts != nullptr) {
        // A language named by the session wins over the environment. When the environment matches
        // no language either, the current one stays.
        if (!m_pLocalSettings->InterfaceLanguageID.empty()) {
            m_pLanguageTexts->SetLanguage(m_pLocalSettings->InterfaceLanguageID);
        } else {
            const int32_t iIndex = FindLanguageOfEnvironment(*m_pLanguageTexts);
            if (iIndex >= 0)
                m_pLanguageTexts->m_iCurrent = iIndex;
        }
    }
    if (m_hWnd != nullptr) {
        if (m_pLocalSettings->VideoLatency)
            SetTimer(m_hWnd, kTimerVideoDelay, kVideoDelayPeriodMs);
        // Posted rather than sent, so the texts are translated from the message loop after this
        // method has returned, with the language chosen above.
        PostMessage(m_hWnd, WMU_TRANSLATE_TEXTS, 0, 0);
    }
}

// Gives a session without a recordings root its default folders. Each path is set only if its
// folder could be made, so one failure does not spoil the other. The paths end with a slash, for
// example ".../CVN/Recordings/".
void CMainFrame::InitRecordingsFolders()
{
    std::wstring folder;
    if (!GetUserDataFolder(folder) || m_pRelay == nullptr || m_pRelay->GetRecordingConfiguration() == nullptr)
        return;
    CMediaRecorderConfiguration* pConfiguration = m_pRelay->GetRecordingConfiguration();
    SMediaRecorderSettings settings = pConfiguration->GetSettings();
    const std::wstring recordings = folder + L"/Recordings";
    if (CreateDirectoryLogged(recordings))
        settings.RootDirectory = recordings + L"/";
    const std::wstring downloads = folder + L"/Downloads";
    if (CreateDirectoryLogged(downloads))
        settings.DownloadsRootDirectory = downloads + L"/";
    settings.BufferSize = kDefaultRecorderBufferSize;
    pConfiguration->SetSettings(settings);
    // The daily log's folder exists only now.
    if (m_pDailyDebugLog != nullptr)
        m_pDailyDebugLog->HandleConfigurationChange();
}

void CMainFrame::InitSoftwareUpdatesFolder()
{
    std::wstring folder;
    if (!GetUserDataFolder(folder))
        return;
    const std::wstring updates = folder + L"/SoftwareUpdates";
    // Stored without a closing slash, unlike the recordings folders. If the folder cannot be made
    // the path stays empty and the next apply tries again.
    if (CreateDirectoryLogged(updates))
        m_pSoftwareUpdates->m_rootDirectory = updates;
}

void CMainFrame::ApplyRecorderSettings()
{
    CTraceScope trace("MF::ARS");
    if (m_pRelay == nullptr || m_pRelay->GetRecordingConfiguration() == nullptr)
        return;
    CMediaRecorderConfiguration* pConfiguration = m_pRelay->GetRecordingConfiguration();
    if (pConfiguration->GetRootDirectory().empty())
        InitRecordingsFolders();
    // Read only now because InitRecordingsFolders may just have changed the configuration. The
    // root can still be empty if its folder could not be made, hence the test below.
    const SMediaRecorderSettings settings = pConfiguration->GetSettings();
    if (!settings.RootDirectory.empty())
        SetRootExceptionFilesFolder(settings.RootDirectory.c_str());
    if (CMediaRecordersCollection* pRecorders = m_pRelay->GetMediaRecordersCollection()) {
        // Set before the recordings start, so that they begin with the session's buffer size.
        pRecorders->SetBufferSize(settings.BufferSize);
        // The events history and its window come with the events list.
        pRecorders->StartRecordingFromStatus(*m_pSessionStorage->GetRecordingsList());
    }
}

void CMainFrame::ApplySoftwareUpdatesSettings()
{
    CTraceScope trace("MF::ASUS");
    if (m_pSoftwareUpdates->m_rootDirectory.empty())
        InitSoftwareUpdatesFolder();
    CSoftwareUpdatesCollection* pUpdates =
        m_pRelay != nullptr ? m_pRelay->GetSoftwareUpdatesCollection() : nullptr;
    if (pUpdates == nullptr)
        return;
    // The collection needs the new configuration, root folder included, before it rescans.
    pUpdates->SetConfiguration(*m_pSoftwareUpdates);
    if (m_pSoftwareUpdates->m_bEnableSoftwareUpdates)
        pUpdates->Rescan();
}

void CMainFrame::FillEmptyUserName()
{
    if (m_pConnectionParameters->UserName.empty())
        GetWindowsUserName(m_pConnectionParameters->UserName);
}

void CMainFrame::ApplyConnectionSettings()
{
    CTraceScope trace("MF::ACS");
    SetStatusText(L"Disconnecting...");
    // Disconnects at once, while the reconnect waits for the timer. Without a window no timer is
    // set, and the links stay down until something else calls Connect.
    if (m_pConnectivity != nullptr)
        m_pConnectivity->DisconnectAll();
    // Requests within the period replace each other: one connect follows.
    if (m_hWnd != nullptr)
        SetTimer(m_hWnd, kTimerConnect, kConnectDelayMs);
}

void CMainFrame::SetStatusText(const wchar_t* wszText)
{
    if (m_hWndStatusBar != nullptr)
        SetStatusBarText(m_hWndStatusBar, 0, wszText);
}

std::wstring CMainFrame::GetStatusText() const
{
    return m_hWndStatusBar != nullptr ? GetStatusBarText(m_hWndStatusBar, 0) : std::wstring();
}

// Returns what Start returned, or 0 when there is no connectivity object. All settings are handed
// over before Start is called.
int CMainFrame::Connect()
{
    CTraceScope trace("MF::Con");
    ++m_iConnectCount;
    const CMonitorConnectionParameters& parameters = *m_pConnectionParameters;
    const int32_t iType = parameters.ConnectionType;
    // Direct peers become the default only when the session asks for them and this console acts as
    // the server; any other connection type turns the default off.
    if (m_pRelay != nullptr)
        m_pRelay->SetDirectPeerDefault(parameters.ConnectPeers && iType == ConnectionTypeAsServer);

    // The named provider, else the first of the list.
    if (INetworkConnectionsProvider* pProvider =
            m_pNetworkProviders->ChooseProvider(parameters.NetworkConnectionsProvider, m_pMultipleLoggers))
        m_pCurrentProvider = pProvider;
    // Keeping the machine awake has no counterpart here.
    m_bConnectedOnce = true;
    if (iType == ConnectionTypeToServer || iType == ConnectionTypeMultiple)
        SetStatusText(L"Connecting...");

    int iResult = 0;
    if (m_pConnectivity != nullptr) {
        // The network-time client asks nobody while the session turns it
        // off or connects nowhere. The local server listens where the
        // session says (empty: every address).
        const bool bNetworkTime = parameters.EnableNetworkTime && iType != ConnectionTypeNone;
        // The converted host name is a temporary whose text is gone once this call ends. An empty
        // name is passed when network time is off or the type is ConnectionTypeNone.
        if (m_pRelay != nullptr)
            m_pRelay->SetNtpServerHostName(
                bNetworkTime ? MakeUTF8String(parameters.NetworkTimeServerHostName).c_str() : "");
        // When ChooseProvider found nothing this is still the provider used before.
        m_pConnectivity->SetNetworkConnectionsProvider(m_pCurrentProvider);
        m_pConnectivity->SetNetworkTimeSwitch(parameters.EnableNetworkTime);
        m_pConnectivity->SetLocalServerAddress(MakeUTF8String(parameters.LocalServerAddress));
        SetWebMapScriptAddress(MakeUTF8String(parameters.WebMapScriptAddress));
        iResult = m_pConnectivity->Start();
    }
    // A result without a case leaves the status text alone, so "Connecting..." stays visible for
    // an attempt still under way.
    switch (iResult) {
    case CApplicationConnectivity::kNoConnection:
        SetStatusText(L"No connection");
        break;
    case CApplicationConnectivity::kServerStarted:
        SetStatusText(L"Server is listening");
        break;
    case CApplicationConnectivity::kServerFailed:
        SetStatusText(L"Server failed to start");
        break;
    case CApplicationConnectivity::kConnectionFailed:
        SetStatusText(L"Connection Failed");
        break;
    default:
        break;
    }
    return iResult;
}
