#pragma once
// Fetches one file, or a byte range of it, from a device or from the peer
// of a link: requests, blocks in any order and with repeats, a writer at
// random positions, batched acknowledgements and re-requests of the gaps
// when the transfer stalls. Used as AutoDeleteThreadObjectImpl<CFileDownloadAgent>.
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Lockable.h"
#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "net/TrafficCounter.h"

class CMessagingConnectionContext;
class IFileDownloadProgressInterface;
class IRandomPositionWriter;
class IRelayTransferServices;
class IScheduler;
class IXMLLogger;

// Result codes handed to the sink.
enum : int {
    DownloadResultComplete = 1,
    DownloadResultFailed = 3,
    DownloadResultTemporaryFile = 4,
    DownloadResultPartial = 5,
    DownloadResultWrite = 6,
};

class CFileDownloadAgent : public ILockableSticky {
public:
    static constexpr int kMaxPendingAcks = 100;
    static constexpr int kIdleChecksBeforeRequest = 10;
    static constexpr int kMaxRequestsPerWalk = 9;
    static constexpr uint64_t kMaxBytesPerWalk = 131072;
    static constexpr int64_t kCheckInterval = 100000;
    static constexpr int64_t kSlowCheckInterval = 400000;

    CFileDownloadAgent(int32_t iIdentifier, IRelayTransferServices* pRelay, int iChunkSize, IXMLLogger* pLogger);
    ~CFileDownloadAgent() override;
    CFileDownloadAgent(const CFileDownloadAgent&) = delete;
    CFileDownloadAgent& operator=(const CFileDownloadAgent&) = delete;

    // ILockable: recursive for the owning thread.
    bool Lock(uint32_t dwMilliseconds) override;
    bool Unlock() override;

    // Set by the creator under the agent's lock, before Start.
    void SetConnection(CMessagingConnectionContext* pConnection);
    void SetTargetDevice(int32_t iDeviceID) { m_iTargetDeviceID = iDeviceID; }
    void SetStorageHostType(int32_t iType) { m_iStorageHostType = iType; }
    void SetWriter(IRandomPositionWriter* pWriter) { m_pWriter = pWriter; }
    void SetSink(IFileDownloadProgressInterface* pSink) { m_pSink = pSink; }
    void SetRequest(int32_t iCategory, const std::wstring& remoteFolder, const std::wstring& remoteName,
                    uint64_t qwStartOffset);
    // 0 finishes the transfer at once.
    void SetFileSize(uint64_t qwSize);
    bool Start();

    // Under the agent's lock (the relay core holds it). False when the
    // block was ignored or dropped.
    bool HandleFileBlock(uint64_t qwOffset, int iSize, const void* pData);
    // Tells the sink the result, once.
    void EndTransfer();
    // 3 becomes 5 when some bytes came.
    void SetResult(int iCode);
    bool IsFinishedOrIdle() const { return m_bFinished || !m_bActive; }
    void CloseTrafficInterval() { m_traffic.ClosePeriod(); }

    // The sender check of arriving blocks: an agent bound to a link takes
    // blocks of that link only, one with a target device only blocks that
    // name it.
    bool AcceptsBlocksFrom(CMessagingConnectionContext* pContext, int32_t iPacketDeviceID) const;
    bool IsBoundTo(CMessagingConnectionContext* pContext) const { return m_pConnection == pContext; }

    int32_t GetIdentifier() const { return m_iIdentifier; }
    int GetResult() const { return m_iResult; }
    bool IsFinished() const { return m_bFinished; }
    bool IsSizeKnown() const { return m_bSizeKnown; }
    bool IsActive() const { return m_bActive; }
    uint64_t GetBytesReceived() const { return m_qwBytesReceived; }
    // The offset the request starts at; a device block's file size counts from 0.
    uint64_t GetStartOffset() const { return m_qwStartOffset; }
    int64_t GetCheckInterval() const { return m_llCheckInterval; }
    // Received ranges as [start, end) pairs, for status and tests.
    std::vector<std::pair<uint64_t, uint64_t>> GetReceivedRanges() const;
    IScheduledTask* ActivityTask() { return &m_taskActivity; }
    IScheduledTask* AckTask() { return &m_taskAck; }

private:
    enum : int { kRangeStart = 1, kRangeEnd = 2 };

    void RequestMissing();
    bool RequestRange(uint64_t qwOffset, uint64_t qwLength);
    // False when the block overlaps what came, or reaches into the next range.
    bool MergeRange(uint64_t qwOffset, uint64_t qwEnd);
    void QueueAcknowledgement(uint64_t qwOffset);
    bool ScheduleOwnTask(int64_t llDelay, const char* szName, CScheduledTaskMethod<CFileDownloadAgent>& task);

    void RunActivityCheck(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void RunAcknowledge(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortActivityCheck(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void AbortAcknowledge(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    // Calls the sink with the lock let go, as the sink may call back in.
    void TellProgress();
    // The sink calls in progress, by thread: the end waits for those of
    // other threads.
    void BeginSinkCall();
    void EndSinkCall();
    void WaitForOtherSinkCalls();

    mutable CMutualExclusion m_lock;
    const int32_t m_iIdentifier;
    IRelayTransferServices* m_pRelay = nullptr;  // counted
    IScheduler* m_pScheduler = nullptr;          // counted
    IXMLLogger* m_pLogger = nullptr;             // counted
    CMessagingConnectionContext* m_pConnection = nullptr;  // counted
    int32_t m_iTargetDeviceID = 0;
    int32_t m_iStorageHostType = 0;
    int32_t m_iCategory = 0;
    std::wstring m_remoteFolder;
    std::wstring m_remoteName;
    uint64_t m_qwStartOffset = 0;
    uint64_t m_qwTotalSize = 0;
    const int m_iChunkSize;
    std::map<uint64_t, int> m_ranges;
    uint64_t m_qwBytesReceived = 0;
    STrafficCounter m_traffic;
    std::vector<uint64_t> m_pendingAcks;
    int m_iAcksInFlight = 0;  // the first entries of m_pendingAcks being sent
    IRandomPositionWriter* m_pWriter = nullptr;
    IFileDownloadProgressInterface* m_pSink = nullptr;
    int m_iIdleChecks = 0;
    int64_t m_llCheckInterval = kCheckInterval;
    bool m_bFinished = false;
    bool m_bActive = false;
    bool m_bSizeKnown = false;
    bool m_bAckIdle = true;
    bool m_bEnded = false;
    int m_iResult = 0;
    CScheduledTaskMethod<CFileDownloadAgent> m_taskActivity;
    CScheduledTaskMethod<CFileDownloadAgent> m_taskAck;
    std::mutex m_sinkCallsMutex;
    std::condition_variable m_sinkCallsDone;
    std::vector<std::thread::id> m_sinkCallers;
};
