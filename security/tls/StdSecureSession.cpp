// The session object: construction, reset, the connection operations it
// offers upward, the owner's settings and logging.
#include "security/tls/StdSecureSession.h"

#include <cstdio>
#include <cstring>

#include <nettle/nettle-meta.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"

namespace {

// Covers size() bytes only, so it has to run before clear(), which would set the size to 0.
// explicit_bzero is used because a plain memset just before the memory is given up may be dropped
// as a dead store.
void WipeVector(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

} // namespace

// m_bTaken starts as "this thread does not hold the lock yet" and ends as "this object took it".
// In nested use the inner object keeps false, so its destructor leaves the lock to the outer
// holder.
CStdSecureSession::CWriteLock::CWriteLock(CMutualExclusion& lock)
    : m_lock(lock), m_bTaken(!lock.IsLockedByCurrentThread())
{
    if (m_bTaken)
        m_bTaken = m_lock.Lock(kInfiniteWait);
}

CStdSecureSession::CWriteLock::~CWriteLock()
{
    if (m_bTaken)
        m_lock.Unlock();
}

// The MAC contexts are tied to SHA-1 here and not again: Reset restarts the handshake hashes but
// does not touch the MAC contexts.
CStdSecureSession::CStdSecureSession()
{
    md5_init(&m_md5Handshake);
    sha1_init(&m_sha1Handshake);
    m_writeMAC.Init(&nettle_sha1);
    m_readMAC.Init(&nettle_sha1);
    Reset();
}

CStdSecureSession::~CStdSecureSession()
{
    // The list is swapped out first, so that a handler which looks at the session during the call
    // finds nothing pending. No lock is taken: no other thread may still be using the object.
    std::vector<SPendingCompletion> completions;
    completions.swap(m_pendingCompletions);
    CompletePending(completions, TRANSPORT_RESULT_DROPPED);
    m_pInner.ReleaseHeld();
    m_pLogger.ReleaseHeld();
    if (m_pTrustStore != nullptr)
        X509_STORE_free(m_pTrustStore);
    // Key material does not outlive the session.
    explicit_bzero(m_masterSecret, sizeof(m_masterSecret));
    WipeVector(m_preMasterSecret);
    WipeVector(m_keyBlock);
    WipeVector(m_sendPlaintext);
    WipeVector(m_decryptedRecord);
    WipeVector(m_receivedData);
    WipeVector(m_pendingOutput);
}

// Returns the session to the state before a handshake. The settings survive: inner connection,
// logger, role, trust store, host name and the SSL 3.0 switch. So does m_uFatalAlerts, which lets
// HandleHandshakeRecord notice a fatal alert in the middle of a record.
void CStdSecureSession::Reset()
{
    CTraceScope scope("SSS::Reset");
    std::vector<SPendingCompletion> completions;
    {
        // Takes the lock only when this thread does not hold it, so Reset can also be called from
        // code that already runs under it.
        CWriteLock lock(m_lock);
        m_recordType = m_recordMajor = m_recordMinor = 0;
        m_protocolMinor = 0;
        m_iReceivedAvailable = m_iReceivedOffset = m_iBytesRead = m_iRecordLength = 0;
        m_iKeyBlockLength = m_iKeySize = m_iBlockSize = m_iIVSize = 0;
        m_writeSequence = m_readSequence = 0;
        m_iReadState = 0;
        m_iHandshakeState = HANDSHAKE_IDLE;
        m_iCipherType = 0;
        m_iSuiteIndex = -1;
        m_bSuiteChosen = m_bPreMasterKnown = m_bCertificateRequested = false;
        m_bLocalCipherOn = m_bPeerCipherOn = m_bPeerFinishedVerified = false;
        m_bUsable = true;
        m_bLastSendSucceeded = true;
        m_helloMajor = m_helloMinor = 0;
        md5_init(&m_md5Handshake);
        sha1_init(&m_sha1Handshake);
        explicit_bzero(m_masterSecret, sizeof(m_masterSecret));
        explicit_bzero(m_sslClientFinished, sizeof(m_sslClientFinished));
        explicit_bzero(m_sslServerFinished, sizeof(m_sslServerFinished));
        explicit_bzero(m_tlsClientFinished, sizeof(m_tlsClientFinished));
        explicit_bzero(m_tlsServerFinished, sizeof(m_tlsServerFinished));
        std::memset(m_header, 0, sizeof(m_header));
        // Points at memory that lives as long as the session instead of into a buffer of the
        // previous connection.
        m_pRecordPayload = m_header;
        WipeVector(m_receivedData);
        m_receivedData.clear();
        WipeVector(m_pendingOutput);
        m_pendingOutput.clear();
        WipeVector(m_preMasterSecret);
        m_preMasterSecret.clear();
        WipeVector(m_keyBlock);
        m_keyBlock.clear();
        // Both pointers led into the key block just cleared, so they must go with it.
        m_pClientMACSecret = m_pServerMACSecret = nullptr;
        // A certificate from an earlier connection must never stand in for
        // the next server's.
        m_serverCertificate.clear();
        m_serverChain.clear();
        // Taken in the same lock hold that empties m_pendingOutput; otherwise a Send on another
        // thread could add a handler whose bytes are then lost or reported wrongly.
        completions.swap(m_pendingCompletions);
        m_reader.Reset();
        m_pEncoder.reset();
        m_pDecoder.reset();
        m_pCipher.reset();
        m_savedIVStorage.clear();
        m_pSavedIV = nullptr;
    }
    // Held output that will never go out is reported, outside the lock.
    CompletePending(completions, TRANSPORT_RESULT_DROPPED);
}

// Calls the handlers in the order of their Send calls, with the pointer and length each caller
// gave. The list is empty afterwards, so a second call reports nothing twice.
void CStdSecureSession::CompletePending(std::vector<SPendingCompletion>& completions, int iResult)
{
    for (const SPendingCompletion& completion : completions)
        completion.pHandler->OnTransported(completion.pData, completion.iLength, iResult);
    completions.clear();
}

void CStdSecureSession::SetConnection(IInternetConnection* pInner, const void* pAlreadyRead, int iAlreadyRead)
{
    m_pInner.Assign(pInner);
    m_reader.SetConnection(pInner);
    m_reader.Reset();
    // Comes after the reader's Reset, so that the handed-in bytes enter a reader that has already
    // been restarted.
    m_reader.Prepend(pAlreadyRead, iAlreadyRead);
}

void CStdSecureSession::SetLogger(IXMLLogger* pLogger)
{
    m_pLogger.Assign(pLogger);
}

bool CStdSecureSession::AddTrustAnchor(const uint8_t* pDer, size_t length)
{
    // d2i_X509 takes a long; the upper limit keeps the cast in range even where long has 32 bits.
    if (pDer == nullptr || length == 0 || length > 0x7FFFFFFF)
        return false;
    // d2i_X509 moves the pointer it is given past the certificate, hence the local copy.
    const unsigned char* p = pDer;
    X509* pCertificate = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (pCertificate == nullptr)
        return false;
    if (m_pTrustStore == nullptr)
        m_pTrustStore = X509_STORE_new();
    const bool bAdded = m_pTrustStore != nullptr && X509_STORE_add_cert(m_pTrustStore, pCertificate) == 1;
    // The store holds its own reference to an added certificate, so this one is released whether
    // or not the add worked.
    X509_free(pCertificate);
    return bAdded;
}

bool CStdSecureSession::AddTrustAnchorFolder(const char* szFolder)
{
    if (szFolder == nullptr || *szFolder == 0)
        return false;
    if (m_pTrustStore == nullptr)
        m_pTrustStore = X509_STORE_new();
    // This registers the folder; certificates are looked up there by name hash when a chain is
    // built. True therefore does not prove that the folder holds a usable certificate.
    return m_pTrustStore != nullptr && X509_STORE_load_path(m_pTrustStore, szFolder) == 1;
}

bool CStdSecureSession::IsLogEnabled(int iLevel)
{
    IXMLLogger* pLogger = m_pLogger.Get();
    // A logger at level 2 gets messages of levels 2 and 3 but not 0 and 1.
    return pLogger != nullptr && pLogger->GetLogLevel() <= iLevel;
}

void CStdSecureSession::LogText(int iLevel, const wchar_t* wszText)
{
    if (IsLogEnabled(iLevel))
        LogXMLTextMessage(m_pLogger.Get(), iLevel, wszText);
}

// Does not check the level itself. Callers ask IsLogEnabled first, which also saves building a
// message nobody wants.
void CStdSecureSession::LogMessage(int iLevel, CXMLLogMessage& message)
{
    message.Log(m_pLogger.Get(), iLevel);
}

void CStdSecureSession::GetDescription(std::string& text) const
{
    if (!m_bPeerFinishedVerified) {
        text = "SSL Handshake";
        return;
    }
    static const char* const kCipherNames[] = {"Undefined", "3DES", "AES-128", "AES-256"};
    const char* szCipher = m_iCipherType >= 0 && m_iCipherType <= 3 ? kCipherNames[m_iCipherType] : "Undefined";
    // Room for 50 characters and the terminator; snprintf cuts whatever is longer.
    char buffer[51];
    // TLS 1.0 has minor version 1 on the wire, hence the minus 1.
    const int n = m_protocolMinor != 0
                      ? std::snprintf(buffer, sizeof(buffer), "%s.%d with %s", "TLS 1", m_protocolMinor - 1, szCipher)
                      : std::snprintf(buffer, sizeof(buffer), "%s.%d with %s", "SSL 3", 0, szCipher);
    if (n > 0)
        text = buffer;
}

// Closes the inner connection only. Keys, received data and held output stay until Reset or
// destruction.
void CStdSecureSession::Disconnect()
{
    CTraceScope scope("SSS::Disc");
    LogText(2, L"Disconnecting secure session.");
    if (m_pInner)
        m_pInner->Disconnect();
}

int CStdSecureSession::GetCurrentWriteQueueLength()
{
    CTraceScope scope("SSS::GCWQL");
    return m_pInner ? m_pInner->GetCurrentWriteQueueLength() : 0;
}

// Returns iLength when the data was sent or held, else 0. An empty Send also returns 0, so only
// the result given to the handler tells it from a refused one.
int CStdSecureSession::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    CTraceScope scope("SSS::Send");
    const auto* pBytes = static_cast<const uint8_t*>(pData);
    int iResult = 0;
    int iCompletion = TRANSPORT_RESULT_DROPPED;  // for a handler that nobody else will call
    bool bHandlerTaken = false;
    if (iLength >= 0 && (pData != nullptr || iLength == 0)) {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The first Send of a client starts the handshake, even an empty one. A server in this
        // state waits for the ClientHello and holds its output meanwhile.
        if (m_iHandshakeState == HANDSHAKE_IDLE && !m_bServerRole) {
            m_iHandshakeState = HANDSHAKING;
            if (!SendClientHello())
                m_iHandshakeState = HANDSHAKE_FAILED;
        }
        switch (m_iHandshakeState.load()) {
        case HANDSHAKE_IDLE:
        case HANDSHAKING:
            if (iLength > 0) {
                // The bytes are copied here, while pData is kept only to be handed back to the
                // handler.
                m_pendingOutput.insert(m_pendingOutput.end(), pBytes, pBytes + iLength);
                if (pHandler != nullptr)
                    m_pendingCompletions.push_back({pData, iLength, pHandler});
                bHandlerTaken = true;
            }
            iResult = iLength;
            iCompletion = TRANSPORT_RESULT_SENT;
            break;
        case HANDSHAKE_ESTABLISHED:
            if (iLength == 0) {
                iCompletion = TRANSPORT_RESULT_SENT;
                break;
            }
            // Content type 23 is application data. On failure bHandlerTaken decides whether the
            // handler is still to be called below.
            if (EncryptAndSendContent(23, pBytes, iLength, pHandler, &bHandlerTaken))
                iResult = iLength;
            break;
        default:
            break;
        }
    }
    // Runs after the lock's scope has ended, so the handler may call Send again without locking
    // twice.
    if (pHandler != nullptr && !bHandlerTaken)
        pHandler->OnTransported(pData, iLength, iCompletion);
    return iResult;
}

int CStdSecureSession::Receive(void* pBuffer, int iMaxLength)
{
    CTraceScope scope("SSS::Rec");
    if (pBuffer == nullptr || iMaxLength <= 0)
        return 0;
    // New records are read only when nothing is left over, so a large buffer may be filled in
    // part. With 100 bytes available and room for 30, this call returns 30 and leaves offset 30
    // and 70 available for the next.
    if (m_iReceivedAvailable == 0)
        ReadRecords();
    if (m_iReceivedAvailable == 0)
        return 0;
    const int n = iMaxLength < m_iReceivedAvailable ? iMaxLength : m_iReceivedAvailable;
    std::memcpy(pBuffer, m_receivedData.data() + m_iReceivedOffset, static_cast<size_t>(n));
    m_iReceivedOffset += n;
    m_iReceivedAvailable -= n;
    if (m_iReceivedAvailable == 0)
        m_iReceivedOffset = 0;
    return n;
}

int CStdSecureSession::GetConnectionState()
{
    CTraceScope scope("SSS::GCS");
    // An unusable session counts as disconnected even if the inner connection is still open.
    if (!m_bUsable)
        return CONNECTION_STATE_DISCONNECTED;
    return m_pInner ? m_pInner->GetConnectionState() : CONNECTION_STATE_DISCONNECTED;
}

int CStdSecureSession::Reconnect()
{
    CTraceScope scope("SSS::Recon");
    // The new link needs a handshake of its own; output held for the old one is reported as
    // dropped.
    Reset();
    return m_pInner ? m_pInner->Reconnect() : RECONNECT_IMPOSSIBLE;
}

int CStdSecureSession::GetReadQueueState()
{
    CTraceScope scope("SSS::GRQS");
    if (m_iReceivedAvailable > 0)
        return READ_QUEUE_STATE_WAITING;
    if (!m_pInner)
        return READ_QUEUE_STATE_CLOSED;
    int iStatus = m_reader.GetReceiveQueueStatus();
    // Bytes waiting on the inner connection may be handshake messages or part of a record, so they
    // are processed until plaintext appears or the inner queue is no longer waiting. A 0 from
    // ReadRecords ends the loop as closed.
    while (iStatus == READ_QUEUE_STATE_WAITING) {
        if (ReadRecords() == 0)
            return READ_QUEUE_STATE_CLOSED;
        if (m_iReceivedAvailable > 0)
            return READ_QUEUE_STATE_WAITING;
        iStatus = m_reader.GetReceiveQueueStatus();
    }
    return iStatus;
}

int CStdSecureSession::GetAvailableReadQueueSize()
{
    CTraceScope scope("SSS::GARQL");
    // Asking for the size can thus process records, handshake messages included.
    if (m_iReceivedAvailable == 0)
        ReadRecords();
    return m_iReceivedAvailable;
}

int CStdSecureSession::GetAvailableWriteQueueLength()
{
    CTraceScope scope("SSS::GAWQL");
    if (!m_bPeerFinishedVerified || !m_pInner)
        return 0;
    const int iInner = m_pInner->GetAvailableWriteQueueLength();
    // Leaves room for the record's overhead: 100 free bytes inside are reported as 79 and 22 as 1.
    // From 1 to 21 the answer is 0, while 0 and negative values pass through unchanged.
    if (iInner >= 22)
        return iInner - 21;
    return iInner >= 1 ? 0 : iInner;
}

int CStdSecureSession::GetMaxWriteQueueLength()
{
    CTraceScope scope("SSS::GMWQL");
    return m_pInner ? m_pInner->GetMaxWriteQueueLength() : 0;
}

int64_t CStdSecureSession::GetOutputQueueDelayTime()
{
    CTraceScope scope("SSS::GOQDT");
    return m_pInner ? m_pInner->GetOutputQueueDelayTime() : 0;
}

const char* CStdSecureSession::GetAddress()
{
    return m_pInner ? m_pInner->GetAddress() : "";
}

int CStdSecureSession::GetPort()
{
    return m_pInner ? m_pInner->GetPort() : 0;
}

void CStdSecureSession::SetAddress(const char* szAddress)
{
    if (m_pInner)
        m_pInner->SetAddress(szAddress);
}

void CStdSecureSession::SetInterfaceName(const wchar_t* wszName)
{
    if (m_pInner)
        m_pInner->SetInterfaceName(wszName);
}

bool CStdSecureSession::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                IConnectionProtocolManagement* pOwner)
{
    CTraceScope scope("SSS::Con");
    // Must come before the inner Connect, so that no keys or buffered bytes of an earlier
    // connection meet the new one.
    Reset();
    return m_pInner ? m_pInner->Connect(szHost, bAllowNameResolution, iPort, pOwner) : false;
}

bool CStdSecureSession::IsIdleFor(int64_t iMicroseconds)
{
    // Without an inner connection the session counts as idle.
    return m_pInner ? m_pInner->IsIdleFor(iMicroseconds) : true;
}
