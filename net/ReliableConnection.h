#pragma once
// The TCP connection: a non-blocking socket served by the provider's socket
// traffic listener. Outgoing bytes are copied into a 256 KiB send queue, one
// block per Send, and go out one block at a time; each block's completion
// goes to its handler. Incoming bytes are not buffered: the owner is told
// (event 2) and reads with Receive. Create it as
// AutoDeleteThreadObjectImpl<CReliableConnection>.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "core/Stopwatch.h"
#include "net/AddressResolutionHandler.h"
#include "net/InternetConnection.h"
#include "net/SocketTrafficHandler.h"
#include "platform/Sockets.h"

class CHostAddressResolution;
class CSafeStreamBuffer;
class CSocketTrafficProvider;
class IConnectionProtocolManagement;
class IDataTransportHandler;

// Every block in the send queue carries a header of this size before its data.
constexpr int kReliableBlockHeaderSize = 40;
constexpr int kReliableSendQueueSize = 262144;
constexpr int kReliableMaxSendLength = kReliableSendQueueSize - kReliableBlockHeaderSize;

// SendNextBlock.
enum : int {
    RELIABLE_SEND_NOTHING = 1,
    RELIABLE_SEND_ERROR = 2,
    RELIABLE_SEND_UNDER_WAY = 3,
    RELIABLE_SEND_DONE = 4,
};

class CReliableConnection : public IInternetConnection,
                            public IAddressResolutionHandler,
                            public ISocketTrafficHandler {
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

private:
    struct SBlockHeader {
        const void* pContext;
        int32_t iLength;
        int32_t iBytesSent;
        int32_t iResult;
        int32_t iReserved;
        int64_t llQueueTime;
        IDataTransportHandler* pHandler;
    };
    static_assert(sizeof(SBlockHeader) <= kReliableBlockHeaderSize);

    void ApplySocketOptions(SOCKET s);
    void SetNonBlocking(SOCKET s);
    bool ConnectToResolvedAddress();
    void HandleConnectionOpen();
    void FillLocalConnectionPoint();
    void RaiseEvent(int iEvent);
    void LogSocketFailure(const char* szWhat, int iError);
    // Logs the error, closes and raises event 4.
    void ReportSocketError(int iError, bool bQueryFailed);
    // Both with the lock held.
    int SendNextBlock();
    bool CompleteBlock();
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
    SBlockHeader m_inFlight{};
    std::atomic<int> m_iState{CONNECTION_STATE_DISCONNECTED};
    CSocketTrafficProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pOwner = nullptr;
    CHostAddressResolution* m_pResolver = nullptr;  // counted
    std::atomic<bool> m_bSending{false};
    uint8_t* m_pBlock = nullptr;
    CSafeStreamBuffer* m_pSendQueue = nullptr;  // counted
    // Reads running outside the lock, and a socket whose close waits for them.
    int m_iReadsRunning = 0;
    SOCKET m_deferredClose = INVALID_SOCKET;
    std::atomic<int64_t> m_llShortSends{0};
    std::atomic<int64_t> m_llWouldBlocks{0};
};
