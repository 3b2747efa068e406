/*
 * Holds what is known of one capture device: its records, its histories, its connection state and
 * the relation of its clock to the local one. Parsed XML, events and monitor messages update the
 * records, and callers get copies. m_csRecords guards the records, m_csHistories the history
 * pointers, and m_csState the clock, logger, features and connected flag. Where two are needed,
 * m_csState is taken before m_csRecords. CheckDeviceTimestamp estimates the clock offset from
 * packets, ReadStatusExtension replaces it with a synchronized one when it can, and
 * ConvertDeviceTime and GetLatency apply it.
 */
#include "streams/CaptureDeviceChannel.h"

#include <limits>

#include "core/MutualExclusionLock.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/NumberText.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/time/NtpTime.h"
#include "records/history/EventsHistory.h"
#include "records/history/LocationsHistory.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "streams/GlobalTimeReference.h"
#include "core/LockedSticky.h"

namespace {

// Device times come from peers: sums and differences are taken wide and
// brought back into range.
using Wide = __int128;

// Clamps to the 64-bit range instead of wrapping: the largest int64_t plus 5 comes back as the
// largest int64_t.
int64_t Saturate(Wide value)
{
    if (value > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

CCaptureDeviceChannel::CCaptureDeviceChannel() = default;

// Takes no lock, so no other thread may still be using the channel.
CCaptureDeviceChannel::~CCaptureDeviceChannel()
{
    m_connections.ReleaseAll();
    if (m_pGlobalTimeReference != nullptr)
        m_pGlobalTimeReference->Release();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

void CCaptureDeviceChannel::SetLogger(IXMLLogger* pLogger)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    ReplaceSticky(m_pLogger, pLogger);
}

void CCaptureDeviceChannel::SetGlobalTimeReference(IGlobalTimeReference* pReference)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    ReplaceSticky(m_pGlobalTimeReference, pReference);
}

void CCaptureDeviceChannel::SetConfiguration(const CCaptureDeviceConfiguration& configuration)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    m_configuration = configuration;
    // This copy lets SetConnected and GetLatency name the device without taking the records lock.
    // It must follow each replacement of the configuration.
    m_iDeviceID = configuration.DeviceID;
}

bool CCaptureDeviceChannel::ReadConfiguration(CXMLElement& element)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    const bool bRead = m_configuration.ReadXML(element);
    // Copied whether or not the read succeeded, so that it equals the field even if a failed read
    // changed it.
    m_iDeviceID = m_configuration.DeviceID;
    return bRead;
}

bool CCaptureDeviceChannel::ReadStatus(CXMLElement& element)
{
    bool bRead;
    std::wstring name;
    {
        CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
        bRead = m_status.ReadXML(element);
        // The name is copied out so that it can be passed on once the lock is released.
        name = m_status.Name;
    }
    // The links take their own locks: the records lock stays a leaf.
    if (!name.empty()) {
        for (const CStickyPtr<CMessagingConnectionContext>& context : m_connections.Copy())
            context->SetPeerDescription(name.c_str());
    }
    return bRead;
}

bool CCaptureDeviceChannel::ReadRules(CXMLElement& element)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_rules.ReadXML(element);
}

bool CCaptureDeviceChannel::ReadStatusExtension(CXMLElement& element)
{
    bool bRead;
    {
        CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
        bRead = m_statusExtension.ReadXML(element);
    }
    // The records lock is released before this one is taken. SynchronizeClock takes it again
    // inside the state lock, and the opposite nesting here could deadlock with another thread.
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    SynchronizeClock();
    return bRead;
}

CCaptureDeviceConfiguration CCaptureDeviceChannel::CopyConfiguration()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_configuration;
}

CCaptureDeviceStatus CCaptureDeviceChannel::CopyStatus()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_status;
}

CCaptureDeviceRules CCaptureDeviceChannel::CopyRules()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_rules;
}

CCaptureDeviceStatusExtension CCaptureDeviceChannel::CopyStatusExtension()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_statusExtension;
}

CGeoFencesList CCaptureDeviceChannel::CopyGeoFences()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_geoFences;
}

std::wstring CCaptureDeviceChannel::CopyDeviceName()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_status.Name;
}

// Copies the requested records under one lock, so that they belong to the same moment; separate
// Copy calls could have an update between them. A null pointer leaves that record out.
void CCaptureDeviceChannel::CopyRecords(CCaptureDeviceConfiguration* pConfiguration, CCaptureDeviceStatus* pStatus,
                                        CCaptureDeviceRules* pRules, CCaptureDeviceStatusExtension* pExtension,
                                        CGeoFencesList* pFences)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    if (pConfiguration != nullptr)
        *pConfiguration = m_configuration;
    if (pStatus != nullptr)
        *pStatus = m_status;
    if (pRules != nullptr)
        *pRules = m_rules;
    if (pExtension != nullptr)
        *pExtension = m_statusExtension;
    if (pFences != nullptr)
        *pFences = m_geoFences;
}

void CCaptureDeviceChannel::SetStatus(const CCaptureDeviceStatus& status)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    m_status = status;
}

// Runs the callback under the records lock, so several changes appear as one. The callback must
// not be empty, and must not take m_csState, which comes before this lock.
void CCaptureDeviceChannel::ChangeRecords(const std::function<void()>& change)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    change();
}

void CCaptureDeviceChannel::SetGeoFences(const CGeoFencesList& fences)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    m_geoFences = fences;
}

void CCaptureDeviceChannel::SetUserName(const std::wstring& name)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    m_userName = name;
}

std::wstring CCaptureDeviceChannel::GetUserName()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_userName;
}

void CCaptureDeviceChannel::SetImageAddress(const std::wstring& address)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    m_imageAddress = address;
}

std::wstring CCaptureDeviceChannel::GetImageAddress()
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_imageAddress;
}

// The records each take their part of the event under one lock, so no copy shows it applied to
// some of them only.
void CCaptureDeviceChannel::ApplyEvent(const SCaptureDeviceEvent& event)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    m_status.ApplyEvent(event);
    m_rules.ApplyDeviceEvent(event);
    m_statusExtension.ApplyDeviceEvent(event);
    m_geoFences.ApplyZoneEvent(event);
}

bool CCaptureDeviceChannel::ApplyMonitorMessage(const SMonitorMessage& message)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    // Both calls are made before the results are joined. Writing them straight into the || would
    // skip the extension whenever the status had changed.
    const bool bStatus = m_status.ApplyMonitorMessage(message);
    const bool bExtension = m_statusExtension.ApplyMonitorMessage(message);
    return bStatus || bExtension;
}

bool CCaptureDeviceChannel::SetOnlineTime(int64_t llUnixSeconds)
{
    CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
    return m_statusExtension.SetOnline(llUnixSeconds);
}

// Logs a disconnect event only on the change from connected to not connected; repeated calls with
// false add nothing. If no events history exists yet, none is created for it.
void CCaptureDeviceChannel::SetConnected(bool bConnected)
{
    bool bLeft;
    {
        CMutualExclusionLock lock(m_csState, kInfiniteWait);
        bLeft = m_bConnected && !bConnected;
        m_bConnected = bConnected;
    }
    if (!bLeft)
        return;
    CEventsHistory* pHistory;
    {
        CMutualExclusionLock lock(m_csHistories, kInfiniteWait);
        // Only the pointer is fetched under the lock. LogEvent runs outside it, so logging does
        // not hold up other users of the histories.
        pHistory = m_pEventsHistory.get();
    }
    if (pHistory == nullptr)
        return;
    SCaptureDeviceEvent event;
    event.m_eType = CaptureDeviceEventDeviceDisconnected;
    event.m_iDeviceID = m_iDeviceID;
    bool bSwitchedFile = false;
    pHistory->LogEvent(event, true, bSwitchedFile);
}

bool CCaptureDeviceChannel::IsConnected()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_bConnected;
}

// Creates the history on first use. bCreated is true just for the call that made it, so one caller
// can do the first-time work. The channel keeps ownership of the returned pointer.
CEventsHistory* CCaptureDeviceChannel::GetEventsHistory(bool& bCreated)
{
    CMutualExclusionLock lock(m_csHistories, kInfiniteWait);
    bCreated = m_pEventsHistory == nullptr;
    if (bCreated)
        m_pEventsHistory = std::make_unique<CEventsHistory>();
    return m_pEventsHistory.get();
}

CLocationsHistory* CCaptureDeviceChannel::GetLocationsHistory(bool& bCreated)
{
    CMutualExclusionLock lock(m_csHistories, kInfiniteWait);
    bCreated = m_pLocationsHistory == nullptr;
    if (bCreated)
        m_pLocationsHistory = std::make_unique<CLocationsHistory>();
    return m_pLocationsHistory.get();
}

// Returns null when there is no history yet, for callers that must not create one.
CEventsHistory* CCaptureDeviceChannel::PeekEventsHistory()
{
    CMutualExclusionLock lock(m_csHistories, kInfiniteWait);
    return m_pEventsHistory.get();
}

CLocationsHistory* CCaptureDeviceChannel::PeekLocationsHistory()
{
    CMutualExclusionLock lock(m_csHistories, kInfiniteWait);
    return m_pLocationsHistory.get();
}

// Histories that do not exist are skipped, not created. The lock is held throughout, so none can
// be added between the two checks.
void CCaptureDeviceChannel::HandleStorageConfigurationChange()
{
    CMutualExclusionLock lock(m_csHistories, kInfiniteWait);
    if (m_pEventsHistory != nullptr)
        m_pEventsHistory->HandleConfigurationChange();
    if (m_pLocationsHistory != nullptr)
        m_pLocationsHistory->HandleConfigurationChange();
}

void CCaptureDeviceChannel::AddAllowedFeature(int32_t iCode)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    // The set is created with its first code, so a null pointer means that no feature was ever
    // added.
    if (m_pAllowedFeatures == nullptr)
        m_pAllowedFeatures = std::make_unique<std::set<int32_t>>();
    m_pAllowedFeatures->insert(iCode);
}

bool CCaptureDeviceChannel::HasAllowedFeatures()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_pAllowedFeatures != nullptr;
}

// Also false when there is no set at all; HasAllowedFeatures tells that case from a code missing
// in the set.
bool CCaptureDeviceChannel::IsFeatureAllowed(int32_t iCode)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_pAllowedFeatures != nullptr && m_pAllowedFeatures->count(iCode) != 0;
}

// Takes no lock itself: callers hold m_csState, which keeps the logger from being replaced during
// the call.
void CCaptureDeviceChannel::Log(int iLevel, CXMLLogMessage& message)
{
    if (m_pLogger != nullptr)
        message.Log(m_pLogger, iLevel);
}

// Without a clock relation, derives one from this packet. With one, checks that the converted
// device time is within kTimestampTolerance of the local time, and drops the relation if it is
// not, even a synchronized one.
void CCaptureDeviceChannel::CheckDeviceTimestamp(int64_t llDeviceTime, int64_t llCurrentTime)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    if (m_eClockMode != DeviceClockNone) {
        const Wide converted = Wide(llDeviceTime) + m_llClockOffset;
        // Positive when the converted device time lies in the past, negative when it lies in the
        // future.
        const Wide behind = Wide(llCurrentTime) - converted;
        const wchar_t* wszText = nullptr;
        if (behind > kTimestampTolerance)
            wszText = L"Device timestamp much earlier than my timestamp";
        else if (-behind > kTimestampTolerance)
            wszText = L"Device timestamp much later than my timestamp";
        if (wszText != nullptr) {
            const Wide gap = behind < 0 ? -behind : behind;
            char duration[64] = {};
            // Times are in microseconds, so the division gives the whole seconds of the gap:
            // 90500000 becomes 90.
            FormatDurationText(Saturate(gap / 1000000), duration, sizeof(duration));
            CXMLLogMessage message(wszText);
            message.AddCStringParameter(L"Difference", duration);
            Log(LOG_LEVEL_WARNING, message);
            m_eClockMode = DeviceClockNone;
        }
        // A cleared clock is estimated again by the next packet.
        return;
    }
    m_eClockMode = DeviceClockEstimated;
    // Assumes that the packet was under way for kAssumedTransit. With device time 1000000 and
    // local time 5000000 the offset is 4000000 less the transit, so the packet's own time converts
    // to local time less the transit.
    m_llClockOffset = Saturate(Wide(llCurrentTime) - llDeviceTime - kAssumedTransit);
}

// Without a clock relation the device time is returned unchanged; an old offset may still be
// stored but is not applied.
int64_t CCaptureDeviceChannel::ConvertDeviceTime(int64_t llDeviceTime)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    if (m_eClockMode == DeviceClockNone)
        return llDeviceTime;
    return Saturate(Wide(llDeviceTime) + m_llClockOffset);
}

// Returns true only for a positive latency on a synchronized clock. Without synchronization
// llLatency is left untouched; for zero or negative values it is set although the result is false.
bool CCaptureDeviceChannel::GetLatency(int64_t llDeviceTime, int64_t llCurrentTime, int64_t& llLatency)
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    // An estimated offset already contains an assumed transit time, so a latency taken from it
    // would mostly reflect that assumption.
    if (m_eClockMode != DeviceClockSynchronized)
        return false;
    const int64_t llConverted = Saturate(Wide(llDeviceTime) + m_llClockOffset);
    // With offset 500, device time 1000 and local time 1700, the converted time is 1500 and the
    // latency 200.
    llLatency = Saturate(Wide(llCurrentTime) - llConverted);
    bool* pbReport = nullptr;
    if (llLatency > 0 && m_bReportPositiveLatency)
        pbReport = &m_bReportPositiveLatency;
    else if (llLatency < 0 && m_bReportNegativeLatency)
        pbReport = &m_bReportNegativeLatency;
    if (pbReport != nullptr) {
        *pbReport = false;
        CXMLLogMessage message(L"Latency report");
        message.AddIntParameter(L"Device-ID", m_iDeviceID);
        message.AddInt64Parameter(L"Dev-TS", llDeviceTime);
        message.AddInt64Parameter(L"Rel-TS", m_llClockOffset);
        message.AddInt64Parameter(L"Conv-TS", llConverted);
        message.AddInt64Parameter(L"Cur-TS", llCurrentTime);
        message.AddInt64Parameter(L"Latency", llLatency);
        Log(LOG_LEVEL_WARNING, message);
    }
    return llLatency > 0;
}

EDeviceClockMode CCaptureDeviceChannel::GetClockMode()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_eClockMode;
}

int64_t CCaptureDeviceChannel::GetClockOffset()
{
    CMutualExclusionLock lock(m_csState, kInfiniteWait);
    return m_llClockOffset;
}

// The caller must hold m_csState, as ReadStatusExtension does. If the reference or the device's
// time pair is unavailable, the present mode and offset stay as they are.
void CCaptureDeviceChannel::SynchronizeClock()
{
    uint64_t qwReferenceNtp = 0;
    int64_t llReferenceLocal = 0;
    if (m_pGlobalTimeReference == nullptr ||
        !m_pGlobalTimeReference->GetSynchronizedTime(qwReferenceNtp, llReferenceLocal))
        return;
    int64_t llDeviceLocal = 0;
    int64_t llDeviceNtp = 0;
    bool bSync;
    {
        CMutualExclusionLock lock(m_csRecords, kInfiniteWait);
        bSync = m_statusExtension.GetTimestampSync(llDeviceLocal, llDeviceNtp);
    }
    if (!bSync)
        return;
    // The signed distance of two NTP times, taken modulo 2^64 as NTP does.
    const int64_t llNtpDifference = static_cast<int64_t>(static_cast<uint64_t>(llDeviceNtp) - qwReferenceNtp);
    // Moves the reference's local time by the NTP distance to find the local time of the device's
    // sync point, then subtracts the device's own time. If the device's NTP time is 2 s later, the
    // reference local time 10000000 and the device time 3000000, the offset is 9000000, and device
    // time 3000000 converts to 12000000.
    m_llClockOffset = Saturate(Wide(NtpToMicroseconds(llNtpDifference)) + llReferenceLocal - llDeviceLocal);
    m_eClockMode = DeviceClockSynchronized;
}
