#pragma once
// An IInternetConnection in memory: input is scripted in chunks of any size,
// output is recorded, and state, room in the write queue, silence and send
// completions are set by the test. Any thread may use it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/InternetConnection.h"

class CMemoryConnection : public IInternetConnection {
public:
    CMemoryConnection();
    ~CMemoryConnection() override;

    int AddRef() override { return m_iRefs.fetch_add(1) + 1; }
    // Never deletes: the test owns the object; the count shows who holds it.
    int Release() override { return m_iRefs.fetch_sub(1) - 1; }
    int GetRefCount() const { return m_iRefs.load(); }

    // IDisconnectable, ILink, IConnection, IInternetConnection.
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pBuffer, int iMaxLength) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueSize() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override { return -1; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetAddress() override;
    int GetPort() override;
    void SetAddress(const char* szAddress) override;
    void SetInterfaceName(const wchar_t* wszName) override;
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pOwner) override;
    bool IsIdleFor(int64_t iMicroseconds) override;

    // Script.
    void AddInput(const void* pData, int iLength);
    void AddInput(const std::string& text) { AddInput(text.data(), static_cast<int>(text.size())); }
    // No more input will come (the read queue reports closed once empty).
    void EndInput();
    void SetState(int iState);
    // Bytes one Send may take; -1 without limit. A larger block is refused.
    void SetWriteRoom(int iBytes);
    void SetIdle(bool bIdle);
    void SetLocal(const char* szAddress, int iPort);
    // Connect answers this and, when true, moves the state to iStateAfter.
    void SetConnectAnswer(bool bResult, int iStateAfter);
    // Completions: a send whose handler was given waits here until the test
    // completes it, oldest first; false when none waits.
    bool CompleteNextSend(int iResult);
    // The same, first showing the waiting send's handler to inspect.
    bool CompleteNextSend(int iResult, const std::function<void(IDataTransportHandler*)>& inspect);
    int CompleteAllSends(int iResult);
    int GetPendingCompletions();

    // Record.
    std::string TakeOutput();
    int GetDisconnectCount() const { return m_iDisconnects.load(); }
    int GetConnectCount() const { return m_iConnects.load(); }
    int GetReconnectCount() const { return m_iReconnects.load(); }
    std::string GetLastConnectHost();
    int GetLastConnectPort();

private:
    struct SPending {
        const void* pData;
        int iLength;
        IDataTransportHandler* pHandler;
    };

    std::atomic<int> m_iRefs{0};
    std::atomic<int> m_iDisconnects{0};
    std::atomic<int> m_iConnects{0};
    std::atomic<int> m_iReconnects{0};
    std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_input;
    size_t m_inputOffset = 0;  // into the first chunk
    bool m_bInputEnded = false;
    std::string m_output;
    std::deque<SPending> m_pending;
    int m_iState = 3;
    int m_iWriteRoom = -1;
    bool m_bIdle = false;
    bool m_bConnectResult = true;
    int m_iStateAfterConnect = 3;
    std::string m_localAddress;
    int m_iLocalPort = 0;
    std::string m_lastConnectHost;
    int m_iLastConnectPort = 0;
};
