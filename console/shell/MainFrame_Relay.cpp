#include "console/shell/MainFrame.h"

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/log/DailyDebugLog.h"
#include "core/log/MultipleLoggers.h"
#include "net/SocketTrafficListener.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/whois/AddressInformationMap.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecordersCollection.h"
#include "relay/MessagingProtocolManagement.h"

// The relay core's life cycle as the frame drives it. Its place in the
// constructor's order is fixed: it is made right after the network layer,
// given its identity and logger once the branding names are known, and its
// polling, storage and sending threads start before anything registers with
// it. The behaviour registers once the window exists; the close path shuts
// it down after the behaviour is detached.

namespace {

constexpr int32_t kApplicationTypeMonitor = 3;
constexpr int32_t kPlatformWin32 = 5;

// The daily log's day end writes the traffic summary of the day first.
void WriteTrafficSummaryBeforeDayEnd(ITextLogger*, void* pParameter)
{
    static_cast<CMessagingProtocolManagement*>(pParameter)->WriteDailyTrafficSummary();
}

} // namespace

void CMainFrame::CreateRelayCore()
{
    m_pRelay = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    m_pRelay->AddRef();
    m_pRelay->CreateMembers();
}

void CMainFrame::ConfigureRelayCore()
{
    m_pRelay->SetApplicationIdentity(kApplicationTypeMonitor, m_applicationName.c_str(), m_productName.c_str(),
                                     kPlatformWin32, CMessagingProtocolManagement::GetApplicationVersionNumber());
    m_pRelay->SetLogger(m_pMultipleLoggers);
    m_pRelay->SetAutomaticRecordingSwitch(true);
    if (CNetworkProvidersMap* pProviders = m_pRelay->GetNetworkProvidersMap())
        pProviders->AddProvider(m_pCurrentProvider);
    if (CAddressInformationMap* pWhois = m_pRelay->GetAddressInformationMap())
        pWhois->SetProvider(m_pCurrentProvider);
}

void CMainFrame::StartRelayThreads()
{
    m_pRelay->StartPollingThreads(m_pTrafficListener, CMessagingProtocolManagement::GetDefaultPollingThreadsCount());
    m_pRelay->StartStorageThread();
    m_pRelay->CreateSendingContextThread();

    m_pDailyDebugLog->SetScheduler(m_pRelay->GetStorageScheduler());
    m_pDailyDebugLog->SetStorage(m_pRelay->GetRecordingConfiguration());
    m_pDailyDebugLog->SetBeforeFlushCallback(&WriteTrafficSummaryBeforeDayEnd, m_pRelay);
    m_pDailyDebugLog->ScheduleNextLogFlush(false);
    // Clean-ups of a full disk run on the relay's threads: the day's log
    // stays.
    if (CMediaRecordersCollection* pRecorders = m_pRelay->GetMediaRecordersCollection())
        pRecorders->SetOpenFileHolder(m_pDailyDebugLog);
    // Recording files are cut at each local midnight.
    m_pRelay->ScheduleMidnightStorageUpdate(true);
    m_pRelay->SetDevicesLimit(1);
}

IRelayDeviceServices* CMainFrame::RelayDeviceServices() const
{
    return m_pRelay;
}

int CMainFrame::RegisterMonitorHandler(IMonitorHandler* pHandler)
{
    return m_pRelay != nullptr ? m_pRelay->AddMonitorHandler(pHandler) : 0;
}

void CMainFrame::ShutDownRelayCore(bool bSaveLogs)
{
    if (m_bRelayShutDown)
        return;
    m_bRelayShutDown = true;
    if (bSaveLogs && m_pRelay != nullptr)
        m_pRelay->WriteDailyTrafficSummary();
    if (bSaveLogs && m_pDailyDebugLog != nullptr)
        m_pDailyDebugLog->SaveLog(false);
    if (m_pRelay != nullptr)
        m_pRelay->ReleaseAllResources();
    // What the relay logged while it stopped, while its storage settings
    // still exist.
    if (bSaveLogs && m_pDailyDebugLog != nullptr)
        m_pDailyDebugLog->SaveLog(false);
    if (m_pDailyDebugLog != nullptr)
        m_pDailyDebugLog->Detach();
}

void CMainFrame::ReleaseRelayCore()
{
    if (m_pRelay == nullptr)
        return;
    // Safe when the close path did it already; the last reference may be
    // the device information exchange's.
    m_pRelay->ReleaseAllResources();
    // No thread of the relay runs a clean-up any more; the log goes soon.
    if (CMediaRecordersCollection* pRecorders = m_pRelay->GetMediaRecordersCollection())
        pRecorders->SetOpenFileHolder(nullptr);
    m_pRelay->Release();
    m_pRelay = nullptr;
}
