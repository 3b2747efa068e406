// The recordings storage's functional state, the cut of recording files at
// local midnight, and the clock set from a server's time text.
#include <ctime>
#include <string>

#include "core/Scheduler.h"
#include "core/TraceScope.h"
#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecordersCollection.h"
#include "records/messages/MonitorMessage.h"
#include "relay/devices/CaptureDeviceHandlersVector.h"
#include "relay/MessagingProtocolManagement.h"

namespace {

// A volume of at least this total size counts as fully usable, and a smaller one is reported as
// limited.
constexpr uint64_t kLimitedVolumeBytes = 1073741824;  // 1 GiB
// Only a run in the first five minutes of the local day cuts the files: 00:04:59 still does,
// 00:05:00 no longer does.
constexpr int kCutWindowSeconds = 300;
constexpr int kFirstRunTimeOfDay = 1;    // 00:00:01
constexpr int kNextRunTimeOfDay = 60;    // 00:01:00
constexpr int kRecordingStorage = 1;
constexpr char kTestText[] = "Hello Storage.\r\n";
// Without the terminating zero: 16 bytes, the count a complete write must report.
constexpr int kTestTextLength = sizeof kTestText - 1;

// False when the C library cannot convert the time or the result is no valid date; callers then
// plan nothing.
bool LocalTime(int64_t llNow, struct tm& local)
{
    const time_t now = static_cast<time_t>(llNow);
    if (localtime_r(&now, &local) == nullptr)
        return false;
    SDateTime date;
    TmToDateTime(local, date);
    return date.IsValid();
}

}  // namespace

// The checks run from cheap to intrusive: the folder and its volume, the free space, then a real
// test file. The first failure decides the state, and the total stays 0 for an empty folder name.
int32_t CMessagingProtocolManagement::TestStorageFolder(const std::wstring& folder, uint64_t& qwTotalBytes)
{
    uint64_t qwFree = 0;
    qwTotalBytes = 0;
    if (folder.empty() || !GetDiskFreeSpace(folder, qwTotalBytes, qwFree))
        return StorageFunctionalMissing;
    // Full means less than 1/256 of the volume is free: on a volume of 1 TiB that is anything
    // under 4 GiB. It is tested before the write, so no test file is put on a full volume.
    if (qwFree < (qwTotalBytes >> 8))
        return StorageFunctionalFull;
    int32_t iState = qwTotalBytes >= kLimitedVolumeBytes ? StorageFunctionalOK : StorageFunctionalLimited;
    std::wstring path = folder;
    AddTrailingBackslash(path);
    path += L"TestFile.tmp";
    CFileAccess file;
    // A file that cannot even be created means read-only; trouble after that point is reported as
    // faulty.
    if (!file.Open(path, FILE_ACCESS_CREATE_ALWAYS, false))
        return StorageFunctionalReadOnly;
    const int iWritten = file.Write(kTestText, kTestTextLength);
    file.Close();
    // The file goes whatever the write did.
    const bool bDeleted = DeleteFileLogged(path);
    // A short write or a file that will not go away outranks both the OK and the limited state
    // chosen above.
    if (iWritten != kTestTextLength || !bDeleted)
        iState = StorageFunctionalFaulty;
    return iState;
}

void CMessagingProtocolManagement::TestStorage()
{
    CTraceScope trace("MPM::ASFS");
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    // With no configuration the folder is empty, which the test reports as missing with a total of
    // 0.
    const std::wstring folder = pConfiguration != nullptr ? pConfiguration->GetFolder(kRecordingStorage) : L"";
    uint64_t qwTotal = 0;
    const int32_t iState = TestStorageFolder(folder, qwTotal);
    // The total is stored before the state, so it is already current when a state change reaches
    // the handlers.
    m_qwStorageTotalBytes.store(qwTotal);
    SetStorageState(iState);
}

bool CMessagingProtocolManagement::SetStorageState(int32_t iState)
{
    CTraceScope trace("MPM::SSFS");
    // Recorder threads change it too: only the call that made the change
    // tells the handlers.
    if (m_iStorageState.exchange(iState) == iState)
        return false;
    HandleStorageFunctionalState(iState);
    return true;
}

// Records a failure only over a working state, so the first failure stays until SetStorageState
// replaces it. The result is the state found, not the one set: a first call with Full on an OK
// storage returns OK, and a later one with ReadOnly returns Full and changes nothing.
int32_t CMessagingProtocolManagement::SetFailedStorageState(int32_t iState)
{
    int32_t iFound = m_iStorageState.load();
    while (iFound == StorageFunctionalOK || iFound == StorageFunctionalLimited) {
        // A failed exchange reloads iFound, so the loop checks again whether the state another
        // thread set is still a working one.
        if (m_iStorageState.compare_exchange_weak(iFound, iState)) {
            if (iFound != iState)
                HandleStorageFunctionalState(iState);
            break;
        }
    }
    return iFound;
}

void CMessagingProtocolManagement::HandleStorageFunctionalState(int32_t iState)
{
    if (m_pLocalDevices)
        m_pLocalDevices->HandleStorageFunctionalState(iState);
}

// Gives the seconds from llNow to iSecondsOfDay on the next local day. llDelay counts only when
// the result is true, and it is then above 0.
bool CMessagingProtocolManagement::GetDelayToNextLocalDay(int64_t llNow, int iSecondsOfDay, int64_t& llDelay)
{
    struct tm local{};
    if (!LocalTime(llNow, local))
        return false;
    // The next calendar day at that time, with that day's own offset: a
    // day of 23 or 25 hours moves nothing.
    struct tm next{};
    next.tm_year = local.tm_year;
    next.tm_mon = local.tm_mon;
    // The day may run past the end of the month; mktime carries it over, so January 32 becomes
    // February 1.
    next.tm_mday = local.tm_mday + 1;
    next.tm_hour = iSecondsOfDay / 3600;
    next.tm_min = iSecondsOfDay / 60 % 60;
    next.tm_sec = iSecondsOfDay % 60;
    // Lets mktime find out whether daylight saving applies on that day, instead of taking over
    // today's setting.
    next.tm_isdst = -1;
    const time_t due = mktime(&next);
    if (due == static_cast<time_t>(-1))
        return false;
    llDelay = static_cast<int64_t>(due) - llNow;
    return llDelay > 0;
}

// bCut and the result are independent: the files may be due for the cut even when no next run can
// be computed. At 00:00:01 the cut is due, and the next run at 00:01:00 is 86459 seconds away on a
// day of 24 hours.
bool CMessagingProtocolManagement::PlanMidnightStorageUpdate(int64_t llNow, bool& bCut, int64_t& llDelay)
{
    struct tm local{};
    bCut = false;
    if (!LocalTime(llNow, local))
        return false;
    bCut = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec < kCutWindowSeconds;
    return GetDelayToNextLocalDay(llNow, kNextRunTimeOfDay, llDelay);
}

void CMessagingProtocolManagement::RemoveMidnightStorageUpdate()
{
    if (!m_pMidnightTask)
        return;
    CStickyPtr<IScheduler> storage;
    if (GetStorageSchedulerHeld(storage) != nullptr)
        storage->RemoveTask1(m_pMidnightTask.get(), nullptr);
    // The main scheduler is searched as well, unless it is the one just handled.
    if (m_pMainScheduler != nullptr && storage.Get() != m_pMainScheduler)
        m_pMainScheduler->RemoveTask1(m_pMidnightTask.get(), nullptr);
}

// The switch is remembered even while there is no task to schedule. Any waiting run is removed
// first, so calling this again replaces the plan instead of adding a second one.
void CMessagingProtocolManagement::ScheduleMidnightStorageUpdate(bool bSwitch)
{
    m_bStorageSwitch.store(bSwitch);
    if (!m_pMidnightTask)
        return;
    RemoveMidnightStorageUpdate();
    int64_t llDelay = 0;
    if (!bSwitch || m_bReleasing.load() || !GetDelayToNextLocalDay(time(nullptr), kFirstRunTimeOfDay, llDelay))
        return;
    CStickyPtr<IScheduler> storage;
    // The delay is turned from seconds into microseconds; one hour already gives 3,600,000,000,
    // which needs the 64-bit type.
    if (GetStorageSchedulerHeld(storage) != nullptr)
        storage->Schedule(llDelay * 1000000, "first midnight storage update", m_pMidnightTask.get(), nullptr, nullptr,
                          0, 0);
}

// Each run plans the next one on the scheduler that called it, so the chain goes on without
// ScheduleMidnightStorageUpdate. It ends when no next time can be computed or the core is being
// released.
void CMessagingProtocolManagement::MidnightStorageUpdateTask(IScheduler* pScheduler, uintptr_t, uintptr_t, bool*)
{
    CTraceScope trace("MPM::MSUT");
    bool bCut = false;
    int64_t llDelay = 0;
    const bool bNext = PlanMidnightStorageUpdate(time(nullptr), bCut, llDelay);
    if (bCut && m_pRecorders != nullptr)
        m_pRecorders->CloseAllIndexFiles(false);
    CStickyPtr<IXMLLogger> logger;
    if (IsLogLevelEnabled(GetLogger(logger), LOG_LEVEL_STATUS)) {
        CXMLLogMessage message(L"Midnight storage update");
        message.AddBoolParameter(L"Files closed", bCut);
        // -1 in the log stands for a next time that could not be computed.
        message.AddInt64Parameter(L"Next run", bNext ? llDelay : -1);
        message.Log(logger.Get(), LOG_LEVEL_STATUS);
    }
    if (bNext && !m_bReleasing.load() && pScheduler != nullptr)
        pScheduler->Schedule(llDelay * 1000000, "next midnight storage update", m_pMidnightTask.get(), nullptr,
                             nullptr, 0, 0);
}

// Null, unreadable or invalid text returns false before the clock is touched; true means the time
// was handed to SetTime.
bool CMessagingProtocolManagement::SetTimeFromString(const wchar_t* wszTime)
{
    CTraceScope trace("MPM::STFS");
    SDateTime time{};
    if (wszTime == nullptr || !ParseDateTimeText(wszTime, time) || !time.IsValid())
        return false;
    SetTime(time);
    return true;
}
