#pragma once
// The TCP connection: a non-blocking socket served by the provider's socket
// traffic listener. The send queue holds up to 256 KiB of blocks: bytes
// copied by Send, or references to shared blocks (SendShared) that many
// links send unchanged. Queued blocks go out together, several per
// sendmsg; each block's completion goes to its handler once it is all
// out. Shared and coalesced sends made during an output pass of the thread
// wait for the pass's end or the flush timer (net/OutputPass.h). Incoming bytes are not
// buffered: the owner is told (event 2) and reads with Receive; the
// owner's work on them runs as one output pass. Create it as
// AutoDeleteThreadObjectImpl<CReliableConnection>.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/Stopwatch.h"
#include "net/AddressResolutionHandler.h"
#include "net/InternetConnection.h"
#include "net/OutputPass.h"
#include "net/SocketTrafficHandler.h"
#include "platform/Sockets.h"

class CHostAddressResolution;
class CMutualExclusionLock;
class CSocketTrafficProvider;
class IConnectionProtocolManagement;
class IDataTransportHandler;

// Every block in the send queue counts this much beside its data.
constexpr int kReliableBlockHeaderSize = 40;
constexpr int kReliableSendQueueSize = 262144;
constexpr int kReliableMaxSendLength = kReliableSendQueueSize - kReliableBlockHeaderSize;

// WriteQueued.
enum : int {
    RELIABLE_SEND_NOTHING = 1,
    RELIABLE_SEND_ERROR = 2,
    RELIABLE_SEND_UNDER_WAY = 3,
    RELIABLE_SEND_DONE = 4,
};

class CReliableConnection : public IInternetConnection,
                            public IAddressResolutionHandler,
                            public ISocketTrafficHandler,
                            public IDeferredOutput {
public:
    CReliableConnection();
    ~CReliableConnection() override;
    CReliableConnection(const CReliableConnection&) = delete;
    CReliableConnection& operator=(const CReliableConnection&) = delete;

    // IDisconnectable, ILink, IConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pBuffer, int iMaxLength) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueSize() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override;

    // IInternetConnection
    const char* GetAddress() override;
    int GetPort() override;
    void SetAddress(const char* szAddress) override;
    void SetInterfaceName(const wchar_t* wszName) override;
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pOwner) override;
    bool IsIdleFor(int64_t iMicroseconds) override;
    int SendShared(CSharedBlock* pBlock, int iOffset, int iLength, IDataTransportHandler* pHandler) override;
    int SendCoalesced(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    bool IsWaitingForWritable() override;

    // IDeferredOutput
    void FlushDeferredOutput() override;
    int GetDeferredBytes() override { return m_iDeferredBytes.load(); }

    // IAddressResolutionHandler
    void OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress) override;

    // ISocketTrafficHandler
    int GetWaitEvents() override;
    SOCKET GetSocket() override;
    void* HandleInput() override;
    void ProcessInput(void* pWork) override;
    void HandleOutput() override;
    void HandleError() override;

    // Set by the provider right after construction, by the server before
    // Attach. Not counted.
    void SetProvider(CSocketTrafficProvider* pProvider) { m_pProvider = pProvider; }
    // Takes over an accepted (or otherwise connected) socket.
    void Attach(SOCKET s, const char* szPeerAddress, int iPeerPort, bool bIncoming,
                IConnectionProtocolManagement* pOwner);

    // The error of the last failed socket creation, bind or connect.
    int GetLastError() const { return m_iLastError; }
    // For tests: how often a send took fewer bytes than offered, and how
    // often the socket took none (EAGAIN).
    int64_t GetShortSendCount() const { return m_llShortSends; }
    int64_t GetWouldBlockCount() const { return m_llWouldBlocks; }
    // How many socket writes went out, each with one or more blocks.
    int64_t GetWriteCallCount() const { return m_llWriteCalls; }
    // Blocks that wait for an output pass to end before going out are held
    // back until this many bytes wait; then they go out at once.
    static constexpr int kDeferredBytesLimit = 131072;

private:
    struct SQueuedBlock {
        CSharedBlock* pShared;  // counted; holds the bytes
        const uint8_t* pBytes;
        const void* pContext;   // what the completion names
        IDataTransportHandler* pHandler;
        int64_t llQueueTime;
        int32_t iLength;
        int32_t iBytesSent;
    };
    // The blocks in order; a ring that grows, so that queuing allocates
    // nothing once it has its size.
    class CBlockRing {
    public:
        bool Empty() const { return m_count == 0; }
        size_t Count() const { return m_count; }
        SQueuedBlock& At(size_t i) { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }
        SQueuedBlock& Front() { return At(0); }
        void PushBack(const SQueuedBlock& block);
        void PopFront();

    private:
        std::vector<SQueuedBlock> m_slots;
        size_t m_head = 0;
        size_t m_count = 0;
    };

    void ApplySocketOptions(SOCKET s);
    void SetNonBlocking(SOCKET s);
    bool ConnectToResolvedAddress();
    void HandleConnectionOpen();
    void FillLocalConnectionPoint();
    void RaiseEvent(int iEvent);
    void LogSocketFailure(const char* szWhat, int iError);
    // Logs the error, closes and raises event 4.
    void ReportSocketError(int iError, bool bQueryFailed);
    // With the lock held. Queues a block (a reference to pShared when
    // given, else a copy); false without room.
    bool QueueBlock(CSharedBlock* pShared, const void* pData, int iLength, IDataTransportHandler* pHandler);
    // Lengthens the last queued block by bytes just copied right behind
    // its own in the copy chunk, when neither has a handler.
    bool JoinLastBlock(const uint8_t* pAt, int iLength);
    // Writes now or, when bMayDefer and an output pass runs, at its end.
    void WriteAfterQueue(CMutualExclusionLock& lock, bool bMayDefer, int iLength);
    // Writes queued blocks until the queue is empty or the socket takes no
    // more; completes each block that went out in full (the lock is left
    // while handlers run). A RELIABLE_SEND_* value.
    int WriteQueued(CMutualExclusionLock& lock);
    // Completes every queued block as dropped.
    void DropQueued(CMutualExclusionLock& lock);
    void CloseSocket();
    void RegisterWithListener();
    // Without the lock.
    void NotifyWaitEventsChanged();
    void UnregisterFromListener();
    // A socket read outside the lock stays open until the read is done, so
    // a close from another thread cannot let its number be reused meanwhile.
    SOCKET AcquireSocketForRead();
    void ReleaseSocketForRead();

    std::atomic<SOCKET> m_socket{INVALID_SOCKET};
    int m_iLastError = 0;
    std::string m_localAddress;
    std::string m_remoteHost;
    std::string m_remoteAddress;
    std::wstring m_interfaceName;
    int m_iLocalPort = 0;
    int m_iRemotePort = 0;
    std::atomic<int> m_iInputEventCount{0};
    std::atomic<bool> m_bInputPending{false};
    std::atomic<bool> m_bWritable{false};
    bool m_bAllowNameResolution = false;
    CMutualExclusion m_lock;
    sockaddr_in m_remoteSocketAddress{};
    CStopwatch m_activity;
    int m_iDirection = 0;
    std::atomic<int> m_iState{CONNECTION_STATE_DISCONNECTED};
    CSocketTrafficProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pOwner = nullptr;
    CHostAddressResolution* m_pResolver = nullptr;  // counted
    CBlockRing m_queue;
    // Queued bytes, each block with its header size.
    std::atomic<int> m_iQueuedSize{0};
    // Where copied bytes go; counted. Reused once no queued block uses it.
    CSharedBlock* m_pCopyChunk = nullptr;
    // Registered with this or another thread's output pass.
    std::atomic<bool> m_bFlushDeferred{false};
    std::atomic<int> m_iDeferredBytes{0};
    // Reads running outside the lock, and a socket whose close waits for them.
    int m_iReadsRunning = 0;
    SOCKET m_deferredClose = INVALID_SOCKET;
    std::atomic<int64_t> m_llShortSends{0};
    std::atomic<int64_t> m_llWouldBlocks{0};
    std::atomic<int64_t> m_llWriteCalls{0};
};
