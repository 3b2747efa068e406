/*
 * Routes a monitor's playback commands to counted agent objects kept in a map under random
 * indexes. A command either opens an agent through CreateAgent or looks one up with GetAgent, acts
 * on it, and then arms a fresh timeout entry that closes the session if nothing follows. The map
 * holds one reference to each open agent and every lookup adds one for its caller, so an agent
 * removed by one thread stays valid for another still using it. m_mutex guards the map, the relay
 * pointer and the packet size, while opening and closing agents runs outside it. On teardown,
 * Shutdown comes before the timeout task is detached and released.
 */
#include "recording/transfer/PlaybackAgentsCollection.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduledTask.h"
#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/text/DateTime.h"
#include "platform/SecureRandom.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingSets.h"
#include "recording/transfer/PlaybackAgent.h"
#include "recording/transfer/RelayTransferServices.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"

namespace {

constexpr int32_t kStorageUndefined = 0;
constexpr int32_t kStorageRecording = 1;
constexpr int32_t kStorageDownloads = 3;

// Keep this list in step with the switch in HandlePlaybackCommand: a type listed here without a
// case there would be reported as handled and only renew the session's timeout.
bool IsPlaybackCommand(int32_t iType)
{
    switch (iType) {
    case CaptureDeviceCommandInitializePlayback:
    case CaptureDeviceCommandClosePlayback:
    case CaptureDeviceCommandStartPlayback:
    case CaptureDeviceCommandStopPlayback:
    case CaptureDeviceCommandSetPlaybackPosition:
    case CaptureDeviceCommandPausePlayback:
    case CaptureDeviceCommandPlaybackSetAlive:
    case CaptureDeviceCommandSetPlaybackFrameRate:
    case CaptureDeviceCommandSetPlaybackSpeed:
    case CaptureDeviceCommandPlaybackNextMediaFile:
    case CaptureDeviceCommandSetPlaybackTime:
    case CaptureDeviceCommandResendPlaybackPacket:
    case CaptureDeviceCommandInitializeAbstractPlayback:
        return true;
    default:
        return false;
    }
}

// Saturates instead of wrapping: 5000000000 becomes 2147483647, where a plain cast would give
// 705032704, a wrong but plausible position.
int32_t ClampToInt32(int64_t llValue)
{
    return static_cast<int32_t>(std::clamp<int64_t>(llValue, INT32_MIN, INT32_MAX));
}

}  // namespace

// Every "playback timeout" entry holds one reference, so the object outlives
// an entry that a scheduler thread has taken off to run. Its gate keeps the
// collection from going away while a timeout runs into it.
class CPlaybackTimeoutTask : public IScheduledTask, public virtual ISticky {
public:
    // The back pointer is not counted; Detach clears it before the collection goes away.
    explicit CPlaybackTimeoutTask(CPlaybackAgentsCollection* pCollection) : m_pCollection(pCollection) {}

    bool Schedule(IScheduler* pScheduler, int32_t iIndex, uintptr_t key1)
    {
        // Taken before the entry is handed over, because a scheduler thread may run it and release
        // this reference before Schedule returns.
        AddRef();
        // The index goes through uint32_t on its way to key 2, the same conversion
        // HandlePlaybackCommand uses in RemoveTask2; the two must stay equal for the removal to
        // find the entry.
        if (pScheduler->Schedule(CPlaybackAgentsCollection::kPlaybackTimeout, "playback timeout", this, nullptr,
                                 nullptr, key1, static_cast<uintptr_t>(static_cast<uint32_t>(iIndex))))
            return true;
        Release();
        return false;
    }
    void Execute(IScheduler*, uintptr_t, uintptr_t key2, bool*) override
    {
        {
            // Held during the whole call into the collection, which is what makes Detach wait. The
            // lock order is therefore m_gate first, then the collection's m_mutex.
            CMutualExclusionLock gate(m_gate, kInfiniteWait);
            if (m_pCollection != nullptr)
                m_pCollection->OnPlaybackTimeout(static_cast<int32_t>(static_cast<uint32_t>(key2)));
        }
        // Outside the block above, since this may be the last reference and the gate must be
        // unlocked before the object that contains it is destroyed.
        Release();
    }
    void OnAbort(IScheduler*, uintptr_t, uintptr_t) override { Release(); }
    // Waits for a timeout that runs now; none reaches the collection after.
    void Detach()
    {
        CMutualExclusionLock gate(m_gate, kInfiniteWait);
        m_pCollection = nullptr;
    }

private:
    CMutualExclusion m_gate;
    CPlaybackAgentsCollection* m_pCollection;
};

CPlaybackAgentsCollection::CPlaybackAgentsCollection()
    : m_pTimeoutTask(new AutoDeleteThreadObjectImpl<CPlaybackTimeoutTask>(this))
{
    // The collection's own reference, separate from those of the scheduled entries; the destructor
    // gives it back.
    m_pTimeoutTask->AddRef();
}

CPlaybackAgentsCollection::~CPlaybackAgentsCollection()
{
    Shutdown();
    // Must run without m_mutex held: a timeout that is running owns the gate and needs m_mutex to
    // finish, so waiting here with the mutex would deadlock.
    m_pTimeoutTask->Detach();
    m_pTimeoutTask->Release();
}

// The new reference is taken before the old one is dropped, so setting the same relay again is
// harmless. The old one is released after the lock ends, because that release may destroy the
// relay. Null just clears the pointer.
void CPlaybackAgentsCollection::SetRelayCore(IRelayTransferServices* pRelay)
{
    if (pRelay != nullptr)
        pRelay->AddRef();
    IRelayTransferServices* pOld;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        pOld = std::exchange(m_pRelay, pRelay);
    }
    if (pOld != nullptr)
        pOld->Release();
}

// Stores the size for sessions opened later and passes it to the open ones; an entry that is only
// reserved has no agent yet and is skipped.
void CPlaybackAgentsCollection::SetMaxPacketDataSize(int32_t iSize)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    m_iMaxPacketDataSize = iSize;
    for (auto& entry : m_sessions)
        if (entry.second.pAgent != nullptr)
            entry.second.pAgent->SetMaxPacketDataSize(iSize);
}

IRelayTransferServices* CPlaybackAgentsCollection::GetRelay()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // Counted while the mutex is still held; otherwise Shutdown could release the last reference
    // between reading the pointer and using it.
    if (m_pRelay != nullptr)
        m_pRelay->AddRef();
    return m_pRelay;
}

// Returns 0 on failure, either when random bytes are unavailable or when 16 draws gave no free
// index. Clearing the top bit keeps the index positive: 0x80000005 becomes 5. A draw of 0 is
// rejected because 0 is the failure value.
int32_t CPlaybackAgentsCollection::ReserveIndex(int32_t iMonitorID)
{
    for (int iTry = 0; iTry < 16; ++iTry) {
        uint32_t dwRandom = 0;
        if (!PlatformGetRandomBytes(&dwRandom, sizeof(dwRandom)))
            return 0;
        const int32_t iIndex = static_cast<int32_t>(dwRandom & 0x7FFFFFFFu);
        if (iIndex > 0 && m_sessions.count(iIndex) == 0) {
            // Creates the entry with a null agent. GetAgent, DeleteAgent and GetCount treat such
            // an entry as absent until CreateAgent fills it in.
            m_sessions[iIndex].iMonitorID = iMonitorID;
            return iIndex;
        }
    }
    return 0;
}

// Gives up one reference after closing. Call it without m_mutex, as the callers here do, so that
// other sessions are not held up by the closing.
void CPlaybackAgentsCollection::CloseAndRelease(CPlaybackAgent* pAgent)
{
    pAgent->Close();
    pAgent->Release();
}

bool CPlaybackAgentsCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& command)
{
    CTraceScope trace("PAC::HPC");
    const int32_t iType = command.m_eType;
    if (!IsPlaybackCommand(iType))
        return false;
    // Without a relay a playback command is dropped but still reported as handled, so true does
    // not mean that a session was found or changed.
    IRelayTransferServices* pRelay = GetRelay();
    if (pRelay == nullptr)
        return true;
    IScheduler* pScheduler = pRelay->GetStorageScheduler();
    const uintptr_t key1 = reinterpret_cast<uintptr_t>(this);

    int32_t iIndex = command.m_iIndex;
    CPlaybackAgent* pAgent = nullptr;
    if (iType == CaptureDeviceCommandInitializePlayback) {
        pAgent = CreateAgent(command);
    } else if (iType == CaptureDeviceCommandInitializeAbstractPlayback) {
        SMonitorMessage reply;
        pAgent = CreateAgentForAbstractPlayback(command, reply);
        // The reply keeps its undefined type when the command named no moment, and then nothing is
        // sent to the monitor.
        if (pAgent == nullptr && reply.m_eType != MonitorMessageUndefined)
            pRelay->DistributeMonitorMessage(reply, kMonitorMessageRoute);
    } else {
        // Only the monitor that opened the session reaches it, so no one
        // else can cancel its timeout or steer it.
        pAgent = GetAgent(iIndex, command.GetFirstMonitorInChain());
        // The pending timeout is removed before the command runs and a new one is armed at the
        // end, so the 60 seconds count from the latest command. It loops because commands handled
        // at the same time may each have armed an entry for this index.
        if (pAgent != nullptr && pScheduler != nullptr && iIndex > 0)
            while (pScheduler->RemoveTask2(m_pTimeoutTask, nullptr, key1,
                                           static_cast<uintptr_t>(static_cast<uint32_t>(iIndex)))) {
            }
    }

    if (pAgent != nullptr) {
        switch (iType) {
        case CaptureDeviceCommandInitializePlayback:
        case CaptureDeviceCommandInitializeAbstractPlayback:
            pAgent->SendPlaybackInitialization();
            // The index in the command does not name the new session, so the timeout has to be
            // armed with the one CreateAgent gave the agent.
            iIndex = pAgent->GetPlaybackIndex();
            break;
        case CaptureDeviceCommandClosePlayback:
            // Two references go here: DeleteAgent drops the map's and the next line the one from
            // GetAgent. Setting the pointer to null then skips arming a timeout for a closed
            // session.
            DeleteAgent(iIndex);
            pAgent->Release();
            pAgent = nullptr;
            break;
        case CaptureDeviceCommandStartPlayback:
            pAgent->Start(command.m_iCommandIndex, command.m_bResetBuffer);
            break;
        case CaptureDeviceCommandStopPlayback:
            pAgent->Stop(command.m_iCommandIndex);
            break;
        case CaptureDeviceCommandSetPlaybackPosition:
            pAgent->SetPosition(command.m_iCommandIndex, ClampToInt32(command.m_llPosition), command.m_bResetBuffer);
            break;
        case CaptureDeviceCommandPausePlayback:
            pAgent->Pause(command.m_iCommandIndex);
            break;
        // Nothing to do for the agent: finding the session and arming its timeout again is the
        // whole effect.
        case CaptureDeviceCommandPlaybackSetAlive:
            break;
        case CaptureDeviceCommandSetPlaybackFrameRate:
            pAgent->SetFrameRate(command.m_iFrameRate);
            break;
        case CaptureDeviceCommandSetPlaybackSpeed:
            pAgent->SetSpeed(command.m_dPlaybackSpeed);
            break;
        case CaptureDeviceCommandPlaybackNextMediaFile:
            pAgent->PlayNextMediaFile(command.m_iCommandIndex);
            break;
        case CaptureDeviceCommandSetPlaybackTime:
            pAgent->FindTime(command.m_iTime);
            pAgent->SetCommandIndex(command.m_iCommandIndex);
            break;
        case CaptureDeviceCommandResendPlaybackPacket:
            pAgent->ResendPackets(command.m_iPacketNumber, command.m_iNumPackets);
            break;
        default:
            break;
        }
    }

    if (pAgent != nullptr) {
        if (pScheduler != nullptr)
            m_pTimeoutTask->Schedule(pScheduler, iIndex, key1);
        pAgent->Release();
    }
    pRelay->Release();
    return true;
}

// Works in three phases: reserve an index under the mutex, open the recording without it, then put
// the agent into the reserved entry under the mutex again. File access thus never blocks commands
// for other sessions.
CPlaybackAgent* CPlaybackAgentsCollection::CreateAgent(const SCaptureDeviceCommand& command)
{
    CTraceScope trace("PAC::CrA");
    IRelayTransferServices* pRelay = nullptr;
    int32_t iIndex = 0;
    int32_t iMaxPacketDataSize = 0;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // The session belongs to the first monitor of the chain; without one
        // no command could reach it.
        const int32_t iMonitorID = command.GetFirstMonitorInChain();
        if (m_pRelay == nullptr || iMonitorID < 1)
            return nullptr;
        iIndex = ReserveIndex(iMonitorID);
        if (iIndex == 0)
            return nullptr;
        pRelay = m_pRelay;
        pRelay->AddRef();
        iMaxPacketDataSize = m_iMaxPacketDataSize;
    }
    // Every failure after the reservation must come through here, or the entry would keep its
    // index occupied with no agent. Erasing is harmless if StopAllPlaybacks has already emptied
    // the map.
    auto unreserve = [&] {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        m_sessions.erase(iIndex);
    };

    CMediaRecorderConfiguration* pConfiguration = pRelay->GetRecordingConfiguration();
    CPlaybackAgent* pAgent =
        pConfiguration != nullptr ? new (std::nothrow) AutoDeleteThreadObjectImpl<CPlaybackAgent>() : nullptr;
    if (pAgent == nullptr) {
        unreserve();
        pRelay->Release();
        return nullptr;
    }
    // This is the reference the caller receives; the map gets its own further down.
    pAgent->AddRef();
    const std::wstring root = pConfiguration->GetFolder(command.m_iStorageSource);
    pAgent->SetPlaybackIndex(iIndex);
    pAgent->SetMaxPacketDataSize(iMaxPacketDataSize);
    pAgent->SetRelayCore(pRelay);
    pAgent->SetMonitorsChain(command.m_monitorsChain);
    pAgent->SetDeviceID(command.m_iDeviceID);
    pAgent->SetMachineRole(command.GetMachineRole());
    pAgent->SetEncryption(pConfiguration->GetEncryption());
    pAgent->SetSendLocations(command.m_bSendLocations);
    pRelay->Release();

    // The folder and the name come from the monitor: the folder must stay
    // under the storage root and the name be a bare file name.
    std::wstring folder;
    // When either check fails, the test below short-circuits and Init never sees the path. Keep
    // both checks ahead of it.
    const bool bPath = JoinPathUnderRoot(root, command.m_directory, folder, true) && IsPlainFileName(command.m_name);
    if (!bPath || !pAgent->Init(command.m_directory, folder + L"/", command.m_name)) {
        CloseAndRelease(pAgent);
        unreserve();
        return nullptr;
    }
    // If the requested time cannot be found, playback starts from position 0 instead of failing to
    // open.
    if (!pAgent->FindTime(ClampToInt32(command.m_llPosition)))
        pAgent->SetPosition(-1, 0, true);

    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    // The mutex was free while the recording was opened, so StopAllPlaybacks may have taken the
    // reserved entry away; its absence is the signal to give up.
    auto it = m_sessions.find(iIndex);
    if (it == m_sessions.end()) {
        // Shut down while it was being opened.
        lock.Unlock();
        CloseAndRelease(pAgent);
        return nullptr;
    }
    pAgent->AddRef();  // the map's
    it->second.pAgent = pAgent;
    return pAgent;
}

CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                                          SMonitorMessage& reply)
{
    CTraceScope trace("PAC::CAFAP");
    SDateTime requested;
    // A readable time text wins; otherwise m_iTime counts seconds back from now. At 15:00:00 a
    // value of 90 asks for 14:58:30. With neither, the method returns with reply untouched.
    if (!ParseDateTimeText(command.m_timeText, requested)) {
        if (command.m_iTime < 1)
            return nullptr;
        SDateTime now;
        GetLocalDateTime(now);
        requested.FromSeconds(now.ToSeconds() - command.m_iTime);
    }
    const int64_t llRequested = requested.ToSeconds();

    std::vector<int32_t> folderKinds;
    switch (command.m_iStorageSource) {
    case kStorageUndefined:
        // Downloads are searched first, so a recording present in both places plays from there. A
        // storage source outside these cases leaves the list empty and ends in the not-found
        // reply.
        folderKinds = {kStorageDownloads, kStorageRecording};
        break;
    case kStorageRecording:
        folderKinds = {kStorageRecording};
        break;
    case kStorageDownloads:
        folderKinds = {kStorageDownloads};
        break;
    default:
        break;
    }

    // This reference is held until the search is over, because pConfiguration belongs to the relay
    // and is used throughout the loops.
    IRelayTransferServices* pRelay = GetRelay();
    CMediaRecorderConfiguration* pConfiguration = pRelay != nullptr ? pRelay->GetRecordingConfiguration() : nullptr;
    CPlaybackAgent* pAgent = nullptr;
    for (int32_t iKind : folderKinds) {
        if (pConfiguration == nullptr || pAgent != nullptr)
            break;
        std::wstring relative;
        std::wstring full;
        if (!pConfiguration->GetDatedFolder(iKind, requested, static_cast<uint32_t>(command.m_iSourceDeviceID),
                                            relative, full))
            continue;
        std::vector<std::wstring> names;
        FindFiles(full, L".mfd", names);
        for (const std::wstring& fileName : names) {
            if (fileName.size() <= 4)
                continue;
            const std::wstring base = fileName.substr(0, fileName.size() - 4);
            SMediaFileSummary summary;
            if (!CMediaRecorder::GetMediaFileSummary(full + L"/" + base, summary))
                continue;
            SDateTime start;
            SDateTime end;
            // A negative channel in the command matches any channel. Both time bounds are
            // exclusive: for a file from 10:00:00 to 10:05:00, 10:00:01 matches, while 10:00:00
            // and 10:05:00 do not.
            if (summary.iDeviceID != command.m_iSourceDeviceID ||
                (command.m_iVideoChannel >= 0 && summary.iVideoChannel != command.m_iVideoChannel) ||
                (command.m_iAudioChannel >= 0 && summary.iAudioChannel != command.m_iAudioChannel) ||
                !ParseDateTimeText(summary.startTime, start) || !ParseDateTimeText(summary.endTime, end) ||
                !(start.ToSeconds() < llRequested && llRequested < end.ToSeconds()))
                continue;
            // A copy, so the monitors chain, device and the other settings of the request carry
            // over to the ordinary open.
            SCaptureDeviceCommand initialize(command);
            initialize.m_eType = CaptureDeviceCommandInitializePlayback;
            initialize.m_directory = relative;
            initialize.m_name = base;
            // The offset into the file in seconds: a request for 14:58:30 in a file that starts at
            // 14:50:00 gives 510.
            initialize.m_llPosition = requested.GetSecondsOfDay() - start.GetSecondsOfDay();
            // The root of the folder the set was found in.
            initialize.m_iStorageSource = iKind;
            pAgent = CreateAgent(initialize);
            // A match that cannot be opened does not end the search; the next file is tried.
            if (pAgent != nullptr)
                break;
        }
    }
    if (pRelay != nullptr)
        pRelay->Release();
    if (pAgent != nullptr)
        return pAgent;

    reply.Reset();
    reply.m_eType = MonitorMessageAbstractPlaybackNotFound;
    reply.m_monitorsChain = command.m_monitorsChain;
    reply.m_iDeviceID = command.m_iDeviceID;
    reply.m_iStorageHostType = command.GetMachineRole();
    reply.m_iStorageSource = command.m_iStorageSource;
    reply.m_iIndex = command.m_iIndex;
    reply.m_startingTime = command.m_timeText;
    reply.m_iNumberOfSeconds = command.m_iTime;
    reply.m_iSourceDeviceID = command.m_iSourceDeviceID;
    return nullptr;
}

CPlaybackAgent* CPlaybackAgentsCollection::GetAgent(int32_t iIndex, int32_t iMonitorID)
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    auto it = m_sessions.find(iIndex);
    // A session of another monitor gives the same null as a missing one, so the caller cannot tell
    // them apart.
    if (it == m_sessions.end() || it->second.pAgent == nullptr || it->second.iMonitorID != iMonitorID)
        return nullptr;
    it->second.pAgent->AddRef();
    return it->second.pAgent;
}

// Erasing under the mutex lets just one of several simultaneous callers get the agent, together
// with the map's reference. It does not check the monitor; HandlePlaybackCommand does that first
// through GetAgent. A reserved entry is left to CreateAgent.
bool CPlaybackAgentsCollection::DeleteAgent(int32_t iIndex)
{
    CPlaybackAgent* pAgent = nullptr;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        auto it = m_sessions.find(iIndex);
        if (it == m_sessions.end() || it->second.pAgent == nullptr)
            return false;
        pAgent = it->second.pAgent;
        m_sessions.erase(it);
    }
    CloseAndRelease(pAgent);
    return true;
}

// The session may already be closed when this runs; DeleteAgent then returns false and nothing
// happens.
void CPlaybackAgentsCollection::OnPlaybackTimeout(int32_t iIndex)
{
    DeleteAgent(iIndex);
}

void CPlaybackAgentsCollection::StopAllPlaybacks()
{
    std::map<int32_t, SSession> sessions;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        // Emptying the map in one step also drops reserved entries, which tells a CreateAgent
        // still at work to discard its agent.
        sessions.swap(m_sessions);
    }
    for (auto& entry : sessions)
        if (entry.second.pAgent != nullptr)
            CloseAndRelease(entry.second.pAgent);
}

// The order matters: clearing m_pRelay first makes new opens fail, then pending timeouts are
// removed, then the sessions are closed, and the relay is released last. A second call finds no
// relay and an empty map, so the destructor may follow an explicit call.
void CPlaybackAgentsCollection::Shutdown()
{
    CTraceScope trace("PAC::Shd");
    IRelayTransferServices* pRelay;
    {
        CMutualExclusionLock lock(m_mutex, kInfiniteWait);
        pRelay = std::exchange(m_pRelay, nullptr);
    }
    if (pRelay != nullptr) {
        if (IScheduler* pScheduler = pRelay->GetStorageScheduler())
            pScheduler->RemoveTask1(m_pTimeoutTask, nullptr);
    }
    StopAllPlaybacks();
    if (pRelay != nullptr)
        pRelay->Release();
}

int CPlaybackAgentsCollection::GetCount()
{
    CMutualExclusionLock lock(m_mutex, kInfiniteWait);
    int iCount = 0;
    for (const auto& entry : m_sessions)
        if (entry.second.pAgent != nullptr)
            ++iCount;
    return iCount;
}
