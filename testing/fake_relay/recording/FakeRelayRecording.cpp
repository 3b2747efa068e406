#include "testing/fake_relay/recording/FakeRelayRecording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/IScheduler.h"

// Forwards everything to the scheduler it watches; logs each task it is
// given and checks it against the tasks that belong to the other side.
class CWatchedScheduler : public IScheduler {
public:
    CWatchedScheduler(CFakeRelayRecording& owner, IScheduler* pInner, bool bStorage)
        : m_owner(owner), m_pInner(pInner), m_bStorage(bStorage)
    {
    }
    int AddRef() override { return 1; }
    int Release() override { return 1; }

    bool Schedule(int64_t delayMicroseconds, const char* szName, IScheduledTask* pTask,
                  ScheduledTaskExecuteFunction pExecute, ScheduledTaskAbortFunction pAbort, uintptr_t key1,
                  uintptr_t key2) override
    {
        const std::string name = szName != nullptr ? szName : "";
        m_owner.LogScheduled(std::string("Schedule ") + (m_bStorage ? "storage " : "general ") + name);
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
    delete m_pGeneralWatch;
    delete m_pStorageWatch;
}

void CFakeRelayRecording::WatchSchedulers()
{
    if (m_bWatching.load())
        return;
    m_pGeneralWatch = new CWatchedScheduler(*this, CFakeRelayStreams::GetScheduler(), false);
    m_pStorageWatch = new CWatchedScheduler(*this, CFakeRelayStreams::GetStorageScheduler(), true);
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
    int32_t iFound = m_iStorageState.load();
    while ((iFound == 1 || iFound == 4) && !m_iStorageState.compare_exchange_weak(iFound, iState)) {
    }
    Record("SetFailedStorageState state=" + std::to_string(iState) + " found=" + std::to_string(iFound));
    return iFound;
}

void CFakeRelayRecording::SetRecordingConfiguration(CMediaRecorderConfiguration* pConfiguration)
{
    m_pConfiguration = pConfiguration;
}

void CFakeRelayRecording::BroadcastRecordingStatus()
{
    Record("BroadcastRecordingStatus");
}

int CFakeRelayRecording::HandleLocalRecordingStateChange(int iValue)
{
    Record("HandleLocalRecordingStateChange value=" + std::to_string(iValue));
    return m_iRecordingStateAnswer.load();
}

CMediaRecorderConfiguration* CFakeRelayRecording::GetRecordingConfiguration()
{
    Record("GetRecordingConfiguration");
    return m_pConfiguration.load();
}

bool CFakeRelayRecording::SendPlaybackPacket(const SPlaybackPacketInfo&, SBinaryPacketFields*, bool& bRelease)
{
    Record("SendPlaybackPacket");
    bRelease = true;
    return Answer("SendPlaybackPacket", true);
}

bool CFakeRelayRecording::SendPlaybackLocation(const SLocationPlaybackInfo&, SBinaryPacketFields*, bool& bRelease)
{
    Record("SendPlaybackLocation");
    bRelease = true;
    return Answer("SendPlaybackLocation", true);
}

bool CFakeRelayRecording::SendPlaybackStatus(const SPlaybackStatus&, SBinaryPacketFields*, bool& bRelease)
{
    Record("SendPlaybackStatus");
    bRelease = true;
    return Answer("SendPlaybackStatus", true);
}

bool CFakeRelayRecording::IsMonitorAvailableForPlayback(const int32_t* pMonitorIds, int iCount)
{
    Record("IsMonitorAvailableForPlayback count=" + std::to_string(iCount) +
           (pMonitorIds != nullptr && iCount > 0 ? " first=" + std::to_string(pMonitorIds[0]) : std::string()));
    return Answer("IsMonitorAvailableForPlayback", iCount > 0);
}

CMediaDownloadAgent* CFakeRelayRecording::CreateMediaDownloadAgent()
{
    Record("CreateMediaDownloadAgent");
    return nullptr;
}

bool CFakeRelayRecording::SendFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                     CMessagingConnectionContext* pConnection, int iStorageHostType)
{
    Record("SendFileBlockRequestPacket host=" + std::to_string(iStorageHostType) +
           (pConnection != nullptr ? " connection" : ""));
    TakeOverPacket("SendFileBlockRequestPacket", pPacket);
    return Answer("SendFileBlockRequestPacket", pPacket != nullptr);
}

void CFakeRelayRecording::RescanSoftwareUpdates()
{
    Record("RescanSoftwareUpdates");
}
