#pragma once
// Serves one file to a peer: in pieces of at most 1000 bytes, either as
// binary packets over a messaging link that stay in a block store until the
// peer acknowledges them (mode 1), or as the body of an HTTP 200 or 206
// reply paced by the link's writable events (mode 2). Used as
// AutoDeleteThreadObjectImpl<CFileUploadAgent>.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Lockable.h"
#include "core/MutualExclusion.h"
#include "core/ScheduledTaskMethod.h"
#include "core/Stopwatch.h"
#include "core/io/DataTransportHandler.h"
#include "core/io/FileAccess.h"
#include "messaging/IFileUploadAgent.h"
#include "net/TrafficCounter.h"

class CFileUploadAgent;
class CMessagingConnectionContext;
class IRelayTransferServices;
class IScheduler;
class IUploadWebCarrier;
class IXMLLogger;
struct SBinaryPacketFields;

enum EUploadState : int {
    UploadStateUndefined = 0,
    UploadStateIdle = 1,
    UploadStateSendingBlocks = 2,
    UploadStateWaitingForAck = 3,
};
const char* GetUploadStateText(int iState);

enum EUploadMode : int {
    UploadModeBlocks = 1,
    UploadModeHttp = 2,
};

// What the next-block step reports.
enum : int {
    UploadSent = 1,
    UploadNothingToSend = 2,
    UploadMustWait = 3,
    UploadReadFailure = 4,
    UploadSchedulingFailure = 5,
    UploadNoConnection = 6,
    UploadInvalidMode = 7,
    UploadBlockInUse = 8,
};

// How an HTTP range fits the file.
enum : int {
    UploadRangeServed = 0,
    UploadRangeNotSatisfiable = 1,
    UploadRangeFailed = 2,
};

struct SUploadFileBlock final : public IDataTransportHandler {
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;

    bool bInUse = false;
    bool bMarkedForResend = false;
    // Acknowledged while a send was in flight: freed when it completes.
    bool bReleaseWhenSent = false;
    int iSlot = 0;
    int iDataSize = 0;
    int iSendsInFlight = 0;
    uint64_t qwFileOffset = 0;
    CStopwatch swSent;
    SBinaryPacketFields* pPacket = nullptr;  // held until the block is freed
    CFileUploadAgent* pAgent = nullptr;
};

// The 64 blocks of a mode-1 agent; under the agent's lock.
class CUploadBlockStore {
public:
    static constexpr int kBlocks = 64;

    explicit CUploadBlockStore(CFileUploadAgent* pAgent);
    ~CUploadBlockStore();
    CUploadBlockStore(const CUploadBlockStore&) = delete;
    CUploadBlockStore& operator=(const CUploadBlockStore&) = delete;

    void Reset();
    // A free block for the offset; null when none is free or the window is
    // full.
    SUploadFileBlock* Take(uint64_t qwOffset);
    // Back to the free list (once no send of it is in flight).
    void Free(SUploadFileBlock* pBlock);
    void Mark(SUploadFileBlock* pBlock);
    void Unmark(SUploadFileBlock* pBlock);
    // The first marked block, moved to the end of the send order.
    SUploadFileBlock* FindResend();
    // In send order, oldest first.
    const std::vector<int>& Used() const { return m_used; }
    SUploadFileBlock& Block(int iSlot) { return m_blocks[static_cast<size_t>(iSlot)]; }
    int CountMarked() const { return m_iMarked; }
    int GetWindow() const { return m_iWindow; }
    void SetWindow(int iWindow) { m_iWindow = iWindow; }
    int64_t GetAckTime() const { return m_llAckTime; }
    void SetAckTime(int64_t llTime) { m_llAckTime = llTime; }

private:
    void Recycle(SUploadFileBlock* pBlock);

    std::vector<SUploadFileBlock> m_blocks;
    std::vector<int> m_free;  // taken from the back
    std::vector<int> m_used;
    int m_iWindow = kBlocks;
    int m_iMarked = 0;
    int64_t m_llAckTime = 0;
};

struct SFileUploadStatus {
    std::string remoteAddress;
    const char* szState = "";
    std::wstring path;
    double dProgress = 0;
    STrafficCounter traffic;
    int64_t llInactivityTime = 0;
};

class CFileUploadAgent : public IFileUploadAgent, public IDataTransportHandler, public ILockableSticky {
public:
    using CloseCallback = void (*)(void* pContext, int iIndex);
    static constexpr int kPieceSize = 1000;
    static constexpr int kMinFreePackets = 9;
    static constexpr int kIdleChecksToClose = 10;
    static constexpr int kMaxHeaderLength = 512;

    CFileUploadAgent();
    ~CFileUploadAgent() override;
    CFileUploadAgent(const CFileUploadAgent&) = delete;
    CFileUploadAgent& operator=(const CFileUploadAgent&) = delete;

    bool Lock(uint32_t dwMilliseconds) override;
    bool Unlock() override;

    // Set by the collection.
    void SetIndex(int iIndex) { m_iIndex = iIndex; }
    void SetRelayCore(IRelayTransferServices* pRelay, IXMLLogger* pLogger);
    void SetCloseCallback(CloseCallback callback, void* pContext);

    // Folder kinds 1 recordings, 2 software updates, 3 downloads (or the
    // recordings root); directory and name come from the peer.
    bool Open(int iFolderKind, const std::wstring& directory, const std::wstring& name);
    // length 0: to the end.
    bool SetUploadOffset(uint64_t qwOffset, uint64_t qwLength);
    // An HTTP Range (GetHttpRange's values) resolved against the file size.
    int SetHttpRange(bool bHasRange, int64_t llStart, int64_t llLength, bool bSuffix);
    void SetProtocol(int iMode) { m_iMode = iMode; }
    void SetConnection(CMessagingConnectionContext* pConnection);
    void SetWebContext(IUploadWebCarrier* pContext);
    void SetKeyList(const uint32_t* pKeys, int iCount);
    void SetTransferId(int32_t iTransferId) { m_iTransferId = iTransferId; }
    void SetToken(uint32_t dwToken) { m_dwToken = dwToken; }

    bool StartUpload();
    bool SendHTTPHeader();
    // IFileUploadAgent: a writable event of the HTTP link.
    void ReadNextHTTPBlock() override;
    void HandleResponse();
    bool HandleBlockAcknowledge(uint64_t qwOffset);
    // pOffsets: iCount 8-byte little-endian offsets.
    void HandleMultipleBlocksAcknowledge(int iCount, const uint8_t* pOffsets);
    bool SendFileEndPacket();
    // A built packet out on the link, back to the pool once sent; the
    // packet is the link's whatever the result.
    static bool ScheduleOnLink(CMessagingConnectionContext* pConnection, SBinaryPacketFields* pPacket);
    bool SendEmptyDataPacket();
    void SetInactivityTime(int64_t llMicroseconds);
    void OnConnectionTerminated();
    void Close();
    double GetProgress();
    bool IsUploading();
    void DetachConnection();

    // IDataTransportHandler: HTTP sends need no completion.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;
    // A block's packet send ended.
    void OnBlockTransported(SUploadFileBlock* pBlock, int iResult);

    // What the collection matches and reports.
    bool Matches(CMessagingConnectionContext* pConnection, const uint32_t* pKeys, int iCount, uint32_t dwToken);
    bool IsConnection(CMessagingConnectionContext* pConnection) const { return m_pConnection == pConnection; }
    bool HasWebContext() const { return m_pWebContext != nullptr; }
    void AddUse() { ++m_iUseCount; }
    void CloseTrafficInterval() { m_traffic.ClosePeriod(); }
    int GetState() const { return m_iState; }
    int GetIndex() const { return m_iIndex; }
    bool IsActive() const { return m_bActive; }
    int GetIdleChecks() const { return m_iIdleChecks; }
    int64_t GetInactivityTime() const { return m_llInactivityTime; }
    uint64_t GetRemaining() const { return m_qwRemaining; }
    uint64_t GetOffset() const { return m_qwOffset; }
    bool IsPartial() const { return m_bPartial; }
    int GetWindow() const;
    // Shrinks the window by a quarter; true when it changed.
    bool ShrinkWindow();
    void GetStatus(SFileUploadStatus& status);
    IScheduledTask* UploadTask() { return &m_taskUpload; }
    IScheduledTask* ActivityTask() { return &m_taskActivity; }
    IScheduledTask* SenderTask() { return &m_taskSender; }

private:
    int SendNextBlock();
    // Reads at the offset with only the file lock held; the byte count, or
    // -1.
    int ReadPiece(uint64_t qwOffset, uint8_t* pBuffer, int iSize);
    // Through the extension context when there is one, else the link; the
    // agent lock is let go meanwhile.
    bool SendHttpBytes(const void* pData, int iLength);
    SBinaryPacketFields* BuildControlPacket(int iType, uint64_t qwOffset, bool bFileData);
    bool ScheduleControlPacket(SBinaryPacketFields* pPacket);
    void ReleaseBlock(SUploadFileBlock* pBlock);
    void MarkForResend(SUploadFileBlock* pBlock);
    // Returns whether a block was released.
    bool AcknowledgeOffset(uint64_t qwOffset);
    void ContinueUpload(const char* szReason);
    void SendBlocksSentPacket();
    void MakeInactive();
    void LogText(int iLevel, const wchar_t* wszText);

    void RunUpload(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortUpload(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void RunActivityCheck(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortActivityCheck(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);
    void RunSendPacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule);
    void AbortSendPacket(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2);

    mutable CMutualExclusion m_lock;
    // Guards the file against a Close while a read runs; taken after m_lock.
    CMutualExclusion m_fileLock;
    int m_iState = UploadStateIdle;
    int m_iMode = 0;
    int m_iIndex = 0;
    int32_t m_iTransferId = 0;
    uint32_t m_dwToken = 0;
    std::vector<uint32_t> m_keys;
    IRelayTransferServices* m_pRelay = nullptr;        // counted
    IXMLLogger* m_pLogger = nullptr;                   // counted
    IScheduler* m_pStorageScheduler = nullptr;         // counted
    IScheduler* m_pMainScheduler = nullptr;            // counted
    CMessagingConnectionContext* m_pConnection = nullptr;  // counted
    IUploadWebCarrier* m_pWebContext = nullptr;            // counted
    CFileAccess m_file;
    std::wstring m_path;
    std::wstring m_name;
    std::wstring m_extension;
    uint64_t m_qwOffset = 0;
    uint64_t m_qwFileSize = 0;
    uint64_t m_qwRemaining = 0;
    bool m_bPartial = false;
    int m_iPendingHttpBytes = 0;
    std::vector<uint8_t> m_readBuffer;
    bool m_bActive = false;
    bool m_bResponseReceived = false;
    int m_iIdleChecks = 0;
    int64_t m_llInactivityTime = 0;
    CloseCallback m_closeCallback = nullptr;
    void* m_pCloseContext = nullptr;
    std::unique_ptr<CUploadBlockStore> m_pBlocks;
    // The upload task is queued or running; a wake-up that found it so
    // sets the kick, which makes it run once more.
    bool m_bUploadQueued = false;
    bool m_bUploadKick = false;
    // Writable events of the link, counted so that one arriving while a
    // piece is being sent is not lost.
    uint32_t m_dwWritableEvents = 0;
    int64_t m_iPiecesRead = 0;
    int64_t m_iPiecesSent = 0;
    int64_t m_iResends = 0;
    int64_t m_iWaits = 0;
    int m_iUseCount = 0;
    int64_t m_llResponseTime = 0;
    CStopwatch m_swResponse;
    bool m_bResponseTiming = false;
    STrafficCounter m_traffic;
    CScheduledTaskMethod<CFileUploadAgent> m_taskUpload;
    CScheduledTaskMethod<CFileUploadAgent> m_taskActivity;
    CScheduledTaskMethod<CFileUploadAgent> m_taskSender;
};
