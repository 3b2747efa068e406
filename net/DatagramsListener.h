#pragma once
// A bound UDP socket that hands every datagram it receives to its parser,
// served by the socket traffic listener of its provider. With a lending
// parser the datagram is received straight into the parser's packet and
// parsed outside every lock.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "net/PacketsReceiver.h"
#include "net/PendingDatagramPool.h"
#include "net/SocketTrafficHandler.h"
#include "platform/Sockets.h"

class CSocketRef;
class CSocketTrafficProvider;
class IPacketParser;

class CDatagramsListener : public IPacketsReceiver, public ISocketTrafficHandler {
public:
    static constexpr int kReceiveBufferSize = 4096;
    // Datagrams read in one turn of the socket before others get theirs.
    static constexpr int kDatagramsPerWakeup = 64;
    static constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;

    CDatagramsListener();
    ~CDatagramsListener() override;
    CDatagramsListener(const CDatagramsListener&) = delete;
    CDatagramsListener& operator=(const CDatagramsListener&) = delete;

    // IPacketsReceiver
    void Disconnect() override;
    IPacketsSender* CreateSender() override;
    int GetPort() override { return m_iPort.load(std::memory_order_relaxed); }
    const char* GetAddress() override { return m_address.c_str(); }
    const wchar_t* GetInterfaceName() override { return m_interfaceName.c_str(); }

    // ISocketTrafficHandler
    int GetWaitEvents() override { return SOCKET_WAIT_INPUT; }
    SOCKET GetSocket() override { return m_socket.load(std::memory_order_acquire); }
    void* HandleInput() override;
    void ProcessInput(void* pWork) override;
    void HandleOutput() override {}
    void HandleError() override;

    // Set by the provider before the first opening.
    void SetProvider(CSocketTrafficProvider* pProvider);
    void SetParser(IPacketParser* pParser);

    // Opens (again): binds to the address (any when empty or in multicast
    // mode) and port, 0 taking any port. The socket is non-blocking
    // whatever bBlocking says: a polling thread must never sit in a receive.
    bool StartListening(const wchar_t* wszInterfaceName, const char* szAddress, int iPort, bool bBlocking,
                        bool bMulticast);

    int GetLastError();
    CPendingDatagramPool& GetPendingPool() { return m_pendingPool; }

private:
    // With the lock held.
    bool OpenSocket(int iPort);
    void JoinMulticastGroups(SOCKET s);
    void CloseListener();
    void LogSocketFailure(const char* szWhat);
    // What HandleInput left for later, parsed.
    void ProcessDatagram(void* pWork);
    bool IsDatagramWaiting();
    // The sender's address text, or "unknown".
    static void FormatSender(const sockaddr_in& sender, int iSenderLength, char* szText, int* piPort);

    CMutualExclusion m_lock;
    std::atomic<SOCKET> m_socket{INVALID_SOCKET};
    std::atomic<int> m_iPort{-1};
    std::string m_address;
    std::wstring m_interfaceName;
    int m_iLastError = 0;
    bool m_bListening = false;
    bool m_bBlocking = false;
    bool m_bMulticast = false;
    CSocketRef* m_pSocketRef = nullptr;  // counted
    CSocketTrafficProvider* m_pProvider = nullptr;
    IPacketParser* m_pParser = nullptr;
    CPendingDatagramPool m_pendingPool;
    uint8_t m_receiveBuffer[kReceiveBufferSize];
};
