#include "console/shell/MainFrame.h"

#include <time.h>

#include <cstdlib>
#include <string>

#include "console/live/LocationsViewerLibraries.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/NetworkConnectionsProviderLibraries.h"
#include "console/shell/ExceptionsLogLink.h"
#include "console/shell/PCApplicationMonitorBehavior.h"
#include "console/shell/PrivateMessages.h"
#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/Stopwatch.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/DailyDebugLog.h"
#include "core/log/LogRecorder.h"
#include "core/log/MultipleLoggers.h"
#include "core/text/UTF8.h"
#include "core/xml/CustomTexts.h"
#include "core/xml/LanguageTexts.h"
#include "faultscribe/FaultScribe.h"
#include "net/NetworkProviderEntry.h"
#include "net/SocketTrafficListener.h"
#include "net/SocketTrafficProvider.h"
#include "platform/ui/Window.h"
#include "records/console/MonitorConnectionParameters.h"
#include "recording/transfer/ApplicationUpgrade.h"
#include "streams/CaptureDeviceInformationExchange.h"
#include "streams/tunnels/PortForwardingListener.h"
#include "streams/tunnels/SerialPortsListener.h"

namespace {

// Room for well over a second of a busy relay's lines between two flushes.
constexpr int kDailyLogBufferBytes = 64 * 1024;
constexpr const char kVersionText[] = "6.6.0.0";
constexpr int32_t kVersionNumber = 0x06060000;
// The listener's thread ends at its next wake-up; longer means it hangs.
constexpr uint32_t kSerialListenerJoinLimitMs = 5000;

void SeedRandomGenerator()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::srand(static_cast<unsigned>(now.tv_sec * 1000000 + now.tv_nsec / 1000));
}

// Minutes to add to local time for UTC, daylight saving included.
int ReadTimeZoneBias()
{
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return static_cast<int>(-local.tm_gmtoff / 60);
}

template <class T>
void ReleaseCounted(T*& p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

template <class T>
void DeleteOwned(T*& p)
{
    delete p;
    p = nullptr;
}

} // namespace

// The upgrader reaches the frame only by posting to its window.
class CMainFrame::CUpgradeOwnerLink final : public IUpgradeOwner {
public:
    explicit CUpgradeOwnerLink(CMainFrame& frame) : m_frame(frame) {}
    void PostOwnerMessage(uint32_t message, CApplicationUpgrade* pUpgrade) override
    {
        if (m_frame.m_hWnd != nullptr)
            PostMessage(m_frame.m_hWnd, message, 0, reinterpret_cast<LPARAM>(pUpgrade));
    }

private:
    CMainFrame& m_frame;
};

CMainFrame::CMainFrame() : CMainFrame(std::wstring()) {}

CMainFrame::CMainFrame(const std::wstring& pluginFolder) : m_pluginFolder(pluginFolder)
{
    CTraceScope trace("MF::MF");
    if (m_pluginFolder.empty())
        GetModuleFolder(m_pluginFolder);
    SeedRandomGenerator();

    // Loggers: the fan-out logger over the log recorder and the daily log
    // is the process's logger and the one fatal reports go to.
    m_pLogRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
    m_pLogRecorder->AddRef();
    m_pMultipleLoggers = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
    m_pMultipleLoggers->AddRef();
    m_pDailyDebugLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    m_pDailyDebugLog->AddRef();
    m_pDailyDebugLog->SetBufferSize(kDailyLogBufferBytes);
    m_pMultipleLoggers->RegisterTextLogger(m_pLogRecorder);
    m_pMultipleLoggers->RegisterXMLLogger(m_pLogRecorder);
    m_pMultipleLoggers->RegisterTextLogger(m_pDailyDebugLog);
    m_pMultipleLoggers->RegisterXMLLogger(m_pDailyDebugLog);
    ShellSetGlobalLogger(m_pMultipleLoggers);
    ShellSetExceptionsLog(m_pMultipleLoggers);

    // The network layer.
    m_pTrafficListener = new CSocketTrafficListener();
    m_pSocketProvider = GetSocketConnectionsProvider();
    if (auto* pSockets = dynamic_cast<CSocketTrafficProvider*>(m_pSocketProvider))
        pSockets->SetSocketTrafficListener(m_pTrafficListener);
    m_pNetworkProviders = new CNetworkConnectionsProviderLibraries(m_pluginFolder);
    m_pCurrentProvider = m_pSocketProvider;
    m_pCurrentProvider->SetLogger(m_pMultipleLoggers);

    CreateRelayCore();

    // Branding and texts from beside the program.
    GetModuleFolder(m_programFolder);
    m_pBranding = new CCustomTexts();
    m_pBranding->Load(m_programFolder);
    m_pBranding->GetCustomText(L"cvn:ApplicationName", m_applicationName);
    m_pBranding->GetCustomText(L"cvn:ProductName", m_productName);
    m_pLanguageTexts = new CLanguageTexts();
    m_pLanguageTexts->Load(m_programFolder + L"texts.xml");
    if (m_applicationName.empty())
        m_applicationName = L"CVN Monitor Application";
    if (m_productName.empty())
        m_productName = L"Corvane";
    m_pDailyDebugLog->AppendFormat("\r\n%s - %s version %s", MakeUTF8String(m_productName).c_str(),
                                   MakeUTF8String(m_applicationName).c_str(), kVersionText);

    ConfigureRelayCore();
    SetWin32ExceptionAppName(MakeUTF8String(m_applicationName).c_str());
    StartRelayThreads();
    m_pSocketProvider->FindLocalIPAddresses();

    // The monitor behaviour; the relay core calls it once the window exists.
    m_pBehavior = new AutoDeleteThreadObjectImpl<CPCApplicationMonitorBehavior>();
    m_pBehavior->AddRef();
    m_pBehavior->SetLogger(m_pMultipleLoggers);
    m_pBehavior->SetProtocolManagement(RelayDeviceServices());

    m_pConnectionParameters = new CMonitorConnectionParameters();

    InitDataFolders();
    CreateSessionObjects();

    m_pDeviceInformation = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
    m_pDeviceInformation->AddRef();
    m_pDeviceInformation->SetProtocolManagement(RelayDeviceServices());
    m_pDeviceInformation->SetRootFolder(m_devicesFolder);
    RegisterMonitorHandler(m_pDeviceInformation);

    m_bAutomatic = !m_defaultSessionPath.empty() && FileExists(m_defaultSessionPath);

    {
        CTraceScope apply("MF::ASPTNC");
        m_pNetworkProviders->AddSocketsProvider();
    }
    m_pMediaPlayers = new CMediaPlayerLibraries(m_pluginFolder);
    m_iCurrentPlayerLibrary = m_pMediaPlayers->GetCount() > 0 ? 0 : -1;
    m_pLocationsViewers = new CLocationsViewerLibraries(m_pluginFolder);
    SelectLocationsViewerLibrary(m_pLocationsViewers->GetCount() > 0 ? 0 : -1);

    m_pUpTime = new CStopwatch();
    m_pUpTime->Start();

    DetectCompanionPrograms();

    m_pSelection = new SSelectionRecord();

    // The upgrader is never started here; it only answers the relay
    // server's setup downloads.
    SApplicationUpgradeSettings upgrade;
    upgrade.programFolder = L"Monitor";
    upgrade.currentVersion = kVersionNumber;
    upgrade.completionMessage = WMU_UPGRADE_SETUP_READY;
    upgrade.downloadStartMessage = WMU_UPGRADE_DOWNLOAD_STARTED;
    m_pUpgradeOwner = std::make_unique<CUpgradeOwnerLink>(*this);
    m_pUpgrader = new CApplicationUpgrade(upgrade, nullptr, m_pUpgradeOwner.get());

    CreateConnectivity();

    m_iTimeZoneBias = ReadTimeZoneBias();

    m_pPortMap = new std::map<int32_t, int32_t>();

    m_pSerialPortsListener = new CSerialPortsListener();
    m_pSerialPortsListener->SetUserMonitor(this);
    m_pSerialPortsListener->SetConnectionsProvider(m_pSocketProvider);
    m_pSerialPortsListener->StartListening();
    m_pBehavior->SetSerialPortsListener(m_pSerialPortsListener);

    m_pPortForwarding = new CPortForwardingListener(this, m_pSocketProvider);
    m_pBehavior->SetPortForwardingListener(m_pPortForwarding);
}

CMainFrame::~CMainFrame()
{
    CTraceScope trace("MF::~MF");
    DeleteConnectivity();
    // The listener's thread may still be on its way out of its loop; it
    // must be gone before its object and the loggers it uses.
    StopSerialPortsListener();
    const bool bListenerEnded = JoinSerialPortsListener(kSerialListenerJoinLimitMs);

    DeleteOwned(m_pUpTime);
    DeleteOwned(m_pSelection);
    ReleaseCounted(m_pBehavior);
    ReleaseRelayCore();
    // No window holds a player or a map viewer any more.
    DeleteOwned(m_pMediaPlayers);
    DeleteOwned(m_pLocationsViewers);
    m_iCurrentPlayerLibrary = -1;
    m_iCurrentLocationsViewerLibrary = -1;
    m_iCurrentMap = -1;
    ReleaseCounted(m_pLogRecorder);
    if (m_pDailyDebugLog != nullptr)
        m_pDailyDebugLog->Detach();
    ReleaseCounted(m_pDailyDebugLog);
    // No logging thread runs any more: nothing may reach the fan-out logger
    // through the process-wide pointers once it is gone.
    if (ShellGetGlobalLogger() == m_pMultipleLoggers)
        ShellSetGlobalLogger(nullptr);
    if (ShellGetExceptionsLog() == m_pMultipleLoggers)
        ShellSetExceptionsLog(nullptr);
    ReleaseCounted(m_pMultipleLoggers);
    DeleteSessionObjects();
    DeleteOwned(m_pConnectionParameters);
    DeleteOwned(m_pBranding);
    DeleteOwned(m_pLanguageTexts);
    DeleteOwned(m_pNetworkProviders);
    DeleteOwned(m_pUpgrader);
    m_pUpgradeOwner.reset();
    ReleaseCounted(m_pDeviceInformation);
    DeleteOwned(m_pPortMap);
    if (bListenerEnded)
        DeleteOwned(m_pSerialPortsListener);
    else
        m_pSerialPortsListener = nullptr;  // its thread still uses it: left behind
    DeleteOwned(m_pPortForwarding);
    // Last: the tunnels' sockets unregister from the listener as they go.
    if (auto* pSockets = dynamic_cast<CSocketTrafficProvider*>(m_pSocketProvider))
        if (pSockets->GetSocketTrafficListener() == m_pTrafficListener)
            pSockets->SetSocketTrafficListener(nullptr);
    DeleteOwned(m_pTrafficListener);
}
