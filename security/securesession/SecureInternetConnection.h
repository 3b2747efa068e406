#pragma once
// A plain connection that speaks the secure packet protocol while it looks
// like any other connection to its user: it frames packets out of the
// wrapped link, feeds them to its SecureSession, keeps the decoded bytes for
// reading and sends the session's packets on the link. The protection is
// weak by design (see SecureSession.h). Create it as
// AutoDeleteThreadObjectImpl<CSecureInternetConnection>.
//
// Sending and the processing of each whole packet hold the connection's
// mutex; fetching and reading decoded bytes do not: one thread at a time
// reads. Completions of sent blocks reach their handlers once the mutex is
// released.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/io/MemBlockPtr.h"
#include "net/InternetConnection.h"
#include "security/securesession/SecureSession.h"
#include "security/securesession/SecureSessionHandler.h"

class CBufferedConnectionReader;
class IXMLLogger;

constexpr int kSecureFetchBlockSize = 131072;

class CSecureInternetConnection : public IInternetConnection, public ISecureSessionHandler {
public:
    CSecureInternetConnection();
    virtual ~CSecureInternetConnection();
    CSecureInternetConnection(const CSecureInternetConnection&) = delete;
    CSecureInternetConnection& operator=(const CSecureInternetConnection&) = delete;

    // The wrapped link and the buffered reader over it; neither is owned.
    void SetLink(IInternetConnection* pLink, CBufferedConnectionReader* pReader);
    // Also handed to the session; not owned.
    void SetLogger(IXMLLogger* pLogger);
    // The session back to its initial stage, nothing fetched or decoded,
    // and the connection working again.
    void ResetSecureSession();
    bool IsFailed() const { return m_bFailed.load(); }

    // IDisconnectable, ILink, IConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    // The length when the session took the block (sent or queued for the end
    // of the key exchange), -1 when it did not or the connection has failed.
    // A taken block's completion comes when it went to the link.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pBuffer, int iMaxLength) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueSize() override;
    // Both count caller bytes: the packet overhead is taken off the link's.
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

    // ISecureSessionHandler
    int SendRawData(const void* pData, int iLength, IDataTransportHandler* pCompletion, bool bControl) override;
    void DeliverData(const void* pData, int iLength) override;
    void ReportInfo(const wchar_t* wszText) override;
    void ReportError(const wchar_t* wszText) override;

private:
    // True when a whole packet is in the fetch block.
    bool FetchPacket();
    // Hands whole packets to the session until decoded bytes wait to be
    // read or no whole packet is there.
    void ProcessInput();
    int UnreadCount() const { return m_iDecodedAvailable - m_iReadPosition; }
    // Caller bytes one packet can carry over a link that takes iLinkBytes.
    static int PayloadRoom(int iLinkBytes);
    static void ReportCompletions(const std::vector<SSecureBlockCompletion>& due);

    CBufferedConnectionReader* m_pReader = nullptr;
    CMemBlockPtr m_decoded;
    CMemBlockPtr m_fetch;
    int32_t m_iDecodedAvailable = 0;
    int32_t m_iReadPosition = 0;
    int32_t m_iFetched = 0;
    int32_t m_iExpected = 8;
    int32_t m_iLastSendResult = 0;
    IInternetConnection* m_pLink = nullptr;
    SecureSession* m_pSession = nullptr;  // one reference
    std::atomic<bool> m_bFailed{false};
    IXMLLogger* m_pLogger = nullptr;
    CMutualExclusion m_lock;
};
