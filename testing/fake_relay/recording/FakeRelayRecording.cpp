/*
 * Extends the fake streams relay with recording, playback and storage services that write down
 * their calls and answer from values the tests set. Scheduler access can be routed through
 * watchers that log each task and report one placed on the wrong side. Playback records are either
 * handed to a local monitor handler or built into a pool packet, kept as bytes for a registered
 * monitor and completed later by a scheduled task. Playback state and storage state have a mutex
 * each.
 */
#include "testing/fake_relay/recording/FakeRelayRecording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/IScheduler.h"
#include "net/packets/BinaryPacketFields.h"
#include "streams/MonitorHandler.h"

// Forwards everything to the scheduler it watches; logs each task it is
// given and checks it against the tasks that belong to the other side.
class CWatchedScheduler : public IScheduler {
public:
    CWatchedScheduler(CFakeRelayRecording& owner, IScheduler* pInner, bool bStorage)
        : m_owner(owner), m_pInner(pInner), m_bStorage(bStorage)
    {
    }
    // Not counted: the watcher belongs to the relay, whose destructor deletes it, so references
    // neither extend nor end its life.
    int AddRef() override { return 1; }
    int Release() override { return 1; }

    bool Schedule(int64_t delayMicroseconds, const char* szName, IScheduledTask* pTask,
                  ScheduledTaskExecuteFunction pExecute, ScheduledTaskAbortFunction pAbort, uintptr_t key1,
                  uintptr_t key2) override
    {
        // A null name is logged and compared as an empty one, since a std::string must not be
        // built from null.
        const std::string name = szName != nullptr ? szName : "";
        m_owner.LogScheduled(std::string("Schedule ") + (m_bStorage ? "storage " : "general ") + name);
        // The names must match exactly. These tasks belong to the general scheduler, so finding
        // one on the storage side is the error; the second table works the other way round.
        static const char* const kGeneralTasks[] = {"accept device status in recorders collection",
                                                    "handle device event in recorders collection"};
        static const char* const kStorageTasks[] = {"media recorders device disconnection", "file media packet",
                                                    "stop recording"};
        const auto misplaced = [&](const auto& tasks) {
            for (const char* szTask : tasks)
                if (name == szTask)
                    return true;
            return false;
        };
        // For example, "stop recording" given to the general watcher is reported. The failure does
        // not stop the test, and the task is still forwarded, so the code under test goes on as
        // usual.
        if (m_bStorage ? misplaced(kGeneralTasks) : misplaced(kStorageTasks))
                ADD_FAILURE() << "\"" << name << "\" scheduled on the " << (m_bStorage ? "storage" : "general")
                              << " scheduler";
        return m_pInner->Schedule(delayMicroseconds, szName, pTask, pExecute, pAbort, key1, key2);
    }
    bool RemoveTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                     uintptr_t key2) override
    {
        return m_pInner->RemoveTask2(pTask, pExecute, key1, key2);
    }
    int RemoveTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute) override
    {
        return m_pInner->RemoveTask1(pTask, pExecute);
    }
    int AbortAll() override { return m_pInner->AbortAll(); }
    bool FindTask2(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute) override
    {
        return m_pInner->FindTask2(pTask, pExecute);
    }
    bool FindTask1(IScheduledTask* pTask, ScheduledTaskExecuteFunction pExecute, uintptr_t key1,
                   uintptr_t key2) override
    {
        return m_pInner->FindTask1(pTask, pExecute, key1, key2);
    }
    int Poll() override { return m_pInner->Poll(); }
    bool GetTimeToNextTask(int64_t* pMicroseconds) override { return m_pInner->GetTimeToNextTask(pMicroseconds); }
    int CountDueTasks() override { return m_pInner->CountDueTasks(); }
    int WriteStatus(char* buffer, int size) override { return m_pInner->WriteStatus(buffer, size); }
    bool Wait(CEventObject* pEvent, uint32_t dwMilliseconds) override { return m_pInner->Wait(pEvent, dwMilliseconds); }
    int GetQueueLength() override { return m_pInner->GetQueueLength(); }

private:
    CFakeRelayRecording& m_owner;
    IScheduler* m_pInner;
    bool m_bStorage;
};

CFakeRelayRecording::~CFakeRelayRecording()
{
    // Only the watchers go; the schedulers behind them are plain pointers that the watchers do not
    // own.
    delete m_pGeneralWatch;
    delete m_pStorageWatch;
}

void CFakeRelayRecording::WatchSchedulers()
{
    // A repeated call keeps the existing watchers, so pointers already handed out stay valid.
    if (m_bWatching.load())
        return;
    // The base getters are named explicitly, so that a watcher wraps the real scheduler and not
    // the result of the overrides below.
    m_pGeneralWatch = new CWatchedScheduler(*this, CFakeRelayStreams::GetScheduler(), false);
    m_pStorageWatch = new CWatchedScheduler(*this, CFakeRelayStreams::GetStorageScheduler(), true);
    // Set last: a getter on another thread that sees true then also sees both watcher pointers.
    m_bWatching.store(true);
}

void CFakeRelayRecording::LogScheduled(std::string line)
{
    Record(std::move(line));
}

IScheduler* CFakeRelayRecording::GetScheduler()
{
    return m_bWatching.load() ? m_pGeneralWatch : CFakeRelayStreams::GetScheduler();
}

IScheduler* CFakeRelayRecording::GetStorageScheduler()
{
    return m_bWatching.load() ? m_pStorageWatch : CFakeRelayStreams::GetStorageScheduler();
}

int32_t CFakeRelayRecording::SetFailedStorageState(int32_t iState)
{
    // Replaces the state only while it is 1 or 4. A failed exchange reloads iFound, and the loop
    // tests the new value again. With 1 stored and iState 2, the state becomes 2 and 1 is
    // returned; with 3 stored, nothing changes and 3 is returned.
    int32_t iFound = m_iStorageState.load();
    while ((iFound == 1 || iFound == 4) && !m_iStorageState.compare_exchange_weak(iFound, iState)) {
    }
    Record("SetFailedStorageState state=" + std::to_string(iState) + " found=" + std::to_string(iFound));
    return iFound;
}

void CFakeRelayRecording::SetRecordingConfiguration(CMediaRecorderConfiguration* pConfiguration)
{
    // Only the pointer is stored and the destructor does not delete it, so the configuration has
    // to outlive its use here. Unlike the getter, setting it leaves no line in the record.
    m_pConfiguration = pConfiguration;
}

void CFakeRelayRecording::BroadcastRecordingStatus()
{
    Record("BroadcastRecordingStatus");
}

int CFakeRelayRecording::HandleLocalRecordingStateChange(int iValue)
{
    Record("HandleLocalRecordingStateChange value=" + std::to_string(iValue));
    // The answer is the preset one, whatever iValue is.
    return m_iRecordingStateAnswer.load();
}

CMediaRecorderConfiguration* CFakeRelayRecording::GetRecordingConfiguration()
{
    Record("GetRecordingConfiguration");
    return m_pConfiguration.load();
}

void CFakeRelayRecording::AddPlaybackMonitor(int32_t iMonitorID)
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    // Creates the entry that TakeForMonitor looks for; adding a known monitor again drops the
    // packets kept for it.
    m_playbackMonitors[iMonitorID].clear();
}

std::vector<std::string> CFakeRelayRecording::PlaybackMonitorPackets(int32_t iMonitorID)
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    const auto it = m_playbackMonitors.find(iMonitorID);
    // Returns a copy, so the caller can read it without the lock. An unknown monitor and one that
    // received nothing both give an empty list.
    return it != m_playbackMonitors.end() ? it->second : std::vector<std::string>();
}

std::vector<CFakeRelayRecording::SDistributedMessage> CFakeRelayRecording::DistributedMessages()
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    return m_messages;
}

bool CFakeRelayRecording::DistributeMonitorMessage(const SMonitorMessage& message, int iRoute)
{
    // Keeps a copy that stands on its own: the attached bytes move into a string, because the
    // sender's buffer need not outlive this call.
    SDistributedMessage kept;
    kept.message = message;
    uint8_t** ppData = nullptr;
    const int32_t iLength = kept.message.GetAttachedData(&ppData);
    if (iLength > 0 && ppData != nullptr && *ppData != nullptr)
        kept.attached.assign(reinterpret_cast<const char*>(*ppData), static_cast<size_t>(iLength));
    // Drops the attached pointer from the kept message; the declared size is then restored from
    // the original, so tests can still compare it.
    kept.message.SetAttachedData(nullptr, 0);
    kept.message.m_iDataSize = message.m_iDataSize;  // as the text declares it
    kept.iRoute = iRoute;
    {
        std::lock_guard<std::mutex> lock(m_playbackMutex);
        m_messages.push_back(kept);
    }
    // The base gets the original message with its attached data, not the stripped copy.
    return CFakeRelayStreams::DistributeMonitorMessage(message, iRoute);
}

// Keeps the built packet's bytes for the first monitor of the route and takes the packet over. The
// route must not be empty, which both callers check. On false, bRelease stays true and the packet
// is left alone.
bool CFakeRelayRecording::TakeForMonitor(const std::vector<uint32_t>& route, SBinaryPacketFields* pPacket,
                                         bool bBuilt, bool& bRelease)
{
    std::lock_guard<std::mutex> lock(m_playbackMutex);
    const auto it = m_playbackMonitors.find(static_cast<int32_t>(route.front()));
    // A null packet is never built, so this check also protects the accesses below.
    if (it == m_playbackMonitors.end() || !bBuilt)
        return false;
    it->second.emplace_back(reinterpret_cast<const char*>(pPacket->m_pBuffer),
                            static_cast<size_t>(pPacket->m_iPacketLength));
    // The packet must look like a send in progress before the task is scheduled, because the
    // completion may run on another thread as soon as it is queued.
    pPacket->m_iPendingTransports.store(1);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    pPacket->m_bInTransport = true;
    // From here the scheduled completion returns the packet; a caller that released it too would
    // give it back twice.
    bRelease = false;
    // There is no task object, only the two functions: one finishes the send when the task runs,
    // the other when it is aborted, so the packet is completed either way.
    GetScheduler()->Schedule(0, "fake monitor send completion", nullptr, &CompletePacket, &DropPacket,
                             reinterpret_cast<uintptr_t>(pPacket), 0);
    return true;
}

void CFakeRelayRecording::CompletePacket(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    pPacket->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, TRANSPORT_RESULT_SENT);
}

void CFakeRelayRecording::DropPacket(IScheduler*, uintptr_t key1, uintptr_t)
{
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
    // An aborted send reports 0 bytes and a dropped result, but still goes through OnTransported
    // to settle the pending transport.
    pPacket->OnTransported(pPacket->m_pBuffer, 0, TRANSPORT_RESULT_DROPPED);
}

bool CFakeRelayRecording::SendPlaybackPacket(const SPlaybackPacket& record, SBinaryPacketFields* pPacket,
                                             bool& bRelease)
{
    // Set before the first return, so that each path but a successful TakeForMonitor leaves the
    // packet with the caller.
    bRelease = true;
    Record("SendPlaybackPacket chain=" + std::to_string(record.route.size()) +
           " kind=" + std::to_string(record.media.iMediaType));
    if (record.route.empty() || !Answer("SendPlaybackPacket", true))
        return false;
    // One entry left means the record has arrived. The entry is a handler number counted from 1:
    // with two handlers, 2 reaches handlers[1], while 0 and 3 give false. The pool packet is not
    // used on this path.
    if (record.route.size() == 1) {
        const std::vector<IMonitorHandler*> handlers = MonitorHandlers();
        const size_t n = record.route.front();
        return n >= 1 && n <= handlers.size() && handlers[n - 1]->HandlePlaybackPacket(record);
    }
    // The packet carries the route without its first hop, while the full route still names the
    // receiver. For the route 5, 2 the packet is kept for monitor 5 and holds only 2.
    SPlaybackPacket onward = record;
    onward.route.erase(onward.route.begin());
    const bool bBuilt = pPacket != nullptr && pPacket->SetPlaybackPacket(onward);
    return TakeForMonitor(record.route, pPacket, bBuilt, bRelease);
}

bool CFakeRelayRecording::SendPlaybackStatus(const SPlaybackStatus& status, SBinaryPacketFields* pPacket,
                                             bool& bRelease)
{
    bRelease = true;
    Record("SendPlaybackStatus chain=" + std::to_string(status.route.size()));
    if (status.route.empty() || !Answer("SendPlaybackStatus", true))
        return false;
    if (status.route.size() == 1) {
        const std::vector<IMonitorHandler*> handlers = MonitorHandlers();
        const size_t n = status.route.front();
        if (n < 1 || n > handlers.size())
            return false;
        // The handler's result is not looked at: a status counts as delivered once the handler
        // exists, whereas a playback packet returns the handler's own answer.
        handlers[n - 1]->HandlePlaybackStatus(status);
        return true;
    }
    SPlaybackStatus onward = status;
    onward.route.erase(onward.route.begin());
    const bool bBuilt = pPacket != nullptr && pPacket->SetPlaybackStatusPacket(onward);
    return TakeForMonitor(status.route, pPacket, bBuilt, bRelease);
}

bool CFakeRelayRecording::IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount)
{
    // The first id is read only when the pointer is set and the count is above 0.
    Record("IsMonitorAvailableForPlayback count=" + std::to_string(iCount) +
           (pMonitorIds != nullptr && iCount > 0 ? " first=" + std::to_string(pMonitorIds[0]) : std::string()));
    return Answer("IsMonitorAvailableForPlayback", iCount > 0);
}

CMediaDownloadAgent* CFakeRelayRecording::CreateMediaDownloadAgent()
{
    Record("CreateMediaDownloadAgent");
    // No agent is ever supplied, so callers are exercised on their path without one.
    return nullptr;
}

CFileDownloadAgentsCollection* CFakeRelayRecording::GetFileDownloadAgents()
{
    Record("GetFileDownloadAgents");
    return nullptr;
}

bool CFakeRelayRecording::SendFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                     CMessagingConnectionContext* pConnection, int iStorageHostType)
{
    Record("SendFileBlockRequestPacket host=" + std::to_string(iStorageHostType) +
           (pConnection != nullptr ? " connection" : ""));
    // The packet is taken over before the answer is worked out, so this happens for a refused
    // request as well.
    TakeOverPacket("SendFileBlockRequestPacket", pPacket);
    return Answer("SendFileBlockRequestPacket", pPacket != nullptr);
}

void CFakeRelayRecording::RescanSoftwareUpdates()
{
    Record("RescanSoftwareUpdates");
}

void CFakeRelayRecording::SetStorageRoot(int iFolderKind, const std::wstring& root)
{
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    m_storageRoots[iFolderKind] = root;
}

void CFakeRelayRecording::SetWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName)
{
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    // The files form a set of folder and name pairs, so setting the same pair twice has no further
    // effect.
    m_writingFiles.emplace(relativeFolder, fileName);
}

bool CFakeRelayRecording::IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName)
{
    // The narrow copies serve only the log line; the lookup below compares the wide names exactly
    // as they were set.
    std::string folder(relativeFolder.begin(), relativeFolder.end());
    std::string name(fileName.begin(), fileName.end());
    Record("IsWritingFile " + folder + " " + name);
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    return m_writingFiles.count({relativeFolder, fileName}) > 0;
}

bool CFakeRelayRecording::GetStorageRoot(int iFolderKind, std::wstring& root)
{
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    auto it = m_storageRoots.find(iFolderKind);
    // Kind 3 falls back to the root of kind 1 when it has none of its own; kind 2 has no such
    // fallback.
    if (it == m_storageRoots.end() && iFolderKind == 3)
        it = m_storageRoots.find(1);
    // Kinds outside 1 to 3 are refused even if a root was set for them. On false the caller's root
    // is left unchanged.
    if (it == m_storageRoots.end() || iFolderKind < 1 || iFolderKind > 3)
        return false;
    root = it->second;
    return true;
}
