#pragma once
// The own SSL 3.0 / TLS 1.0 session: a connection that wraps another one and
// turns its byte stream into protected records. One session plays one role,
// client or server, with RSA key exchange and three CBC suites.
//
// Threads: Send, Reset, Connect and Reconnect take the session lock; the
// receive side (Receive, GetReadQueueState, record handling, the handshake)
// runs on the owner's polling thread. Every record written, from either
// side, is written under the session lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "core/log/XMLLogger.h"
#include "net/InternetConnection.h"
#include "security/ciphers/BlockCipher.h"
#include "security/ciphers/HmacContext.h"
#include "security/tls/ConnectionByteReader.h"

struct nettle_hash;
struct x509_store_st;
struct SStdSecureSessionTestAccess;
class CXMLLogMessage;

// The process-wide credentials of every server-side session: standard base64
// of the DER certificate and of the PKCS #1 RSAPrivateKey. Null clears.
void SetServerCertificate(const char* szText);
void SetServerPrivateKey(const char* szText);

class CStdSecureSession : public IInternetConnection {
public:
    static constexpr int kRandomSize = 32;
    static constexpr int kMasterSecretSize = 48;
    static constexpr int kMACSecretSize = 20;
    static constexpr int kSslFinishedSize = 36;
    static constexpr int kTlsFinishedSize = 12;
    static constexpr int kHeaderSize = 5;
    static constexpr int kMACSize = 20;
    static constexpr int kMaxFragment = 16384;

    // Handshake states.
    enum : int { HANDSHAKE_IDLE = 0, HANDSHAKING = 1, HANDSHAKE_ESTABLISHED = 2, HANDSHAKE_FAILED = 3 };

    CStdSecureSession();
    ~CStdSecureSession() override;
    CStdSecureSession(const CStdSecureSession&) = delete;
    CStdSecureSession& operator=(const CStdSecureSession&) = delete;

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

    // The wrapped connection (a reference is taken). Bytes the owner already
    // took from it (the first byte of an accepted link, say) are handed in
    // and read before anything else.
    void SetConnection(IInternetConnection* pInner, const void* pAlreadyRead = nullptr, int iAlreadyRead = 0);
    void SetLogger(IXMLLogger* pLogger);
    void SetServerRole(bool bServer) { m_bServerRole = bServer; }
    void SetVerbose(bool bVerbose) { m_bVerbose = bVerbose; }
    // SSL 3.0 is accepted in both roles unless this is cleared.
    void SetAllowSsl3(bool bAllow) { m_bAllowSsl3 = bAllow; }

    // Client side: the certificates the server's must chain to (DER), a
    // folder of trusted certificates in OpenSSL's hashed layout, and the
    // host name (or address) it must be issued to; empty skips the name test.
    bool AddTrustAnchor(const uint8_t* pDer, size_t length);
    bool AddTrustAnchorFolder(const char* szFolder);
    void SetPeerHostName(const char* szHost) { m_peerHostName = szHost != nullptr ? szHost : ""; }

    void Reset();
    // "SSL Handshake" until the peer's Finished is verified, then the
    // protocol and cipher ("TLS 1.0 with AES-256"); at most 50 characters.
    void GetDescription(std::string& text) const;
    int GetHandshakeState() const { return m_iHandshakeState.load(); }

private:
    friend struct SStdSecureSessionTestAccess;

    struct SPendingCompletion {
        const void* pData;
        int iLength;
        IDataTransportHandler* pHandler;
    };

    // Takes the session lock unless this thread holds it already (the lock
    // reports every re-lock as an error).
    class CWriteLock {
    public:
        explicit CWriteLock(CMutualExclusion& lock);
        ~CWriteLock();
        CWriteLock(const CWriteLock&) = delete;
        CWriteLock& operator=(const CWriteLock&) = delete;

    private:
        CMutualExclusion& m_lock;
        bool m_bTaken;
    };

    // Record layer.
    int ReadRecords();
    bool HandleRecord();
    bool HandleChangeCipherSpec();
    bool HandleAlert();
    bool HandleApplicationRecord();
    bool DecryptRecord();
    // The handler goes with the last record; *pbHandlerTaken tells whether
    // the inner connection accepted it (and so will call it).
    bool EncryptAndSendContent(uint8_t type, const uint8_t* pData, int iLength, IDataTransportHandler* pHandler,
                               bool* pbHandlerTaken = nullptr);
    bool EncryptAndSendRecord(uint8_t type, const uint8_t* pFragment, int n, IDataTransportHandler* pHandler);
    // One plain record (header and body) through the inner Send; true when
    // the inner connection took all of it.
    bool SendPlainRecord(const uint8_t* pRecord, size_t length);
    void SendAlert(uint8_t level, uint8_t description);
    void HandleFatalError();
    void ComputeRecordMAC(bool bWrite, uint8_t type, uint64_t sequence, const uint8_t* pData, int iLength,
                          uint8_t* pMAC);
    // Sends the output held during the handshake and reports it to its
    // handlers (outside the lock).
    void FlushPendingOutput();
    void CompletePending(std::vector<SPendingCompletion>& completions, int iResult);

    // Handshake.
    bool HandleHandshakeRecord(const uint8_t* pBody, int iLength);
    bool SendClientHello();
    bool HandleClientHello(const uint8_t* p, size_t n);
    bool SendServerHello();
    bool SendCertificate();
    bool SendServerHelloDone();
    bool HandleServerHello(const uint8_t* p, size_t n);
    bool HandleServerCertificate(const uint8_t* p, size_t n);
    bool HandleServerHelloDone();
    bool FindPublicKey(std::vector<uint8_t>& modulus, std::vector<uint8_t>& exponent, int& iAlert);
    bool ValidateServerCertificate();
    bool CreatePreMasterSecret();
    bool SendClientKeyExchange();
    bool HandleClientKeyExchange(const uint8_t* p, size_t n);
    bool SendChangeCipherSpec();
    bool SendFinished(bool bHashed);
    bool HandleFinished(const uint8_t* p, size_t n);
    void UpdateHandshakeHash(const uint8_t* pData, size_t length);
    // Sends a handshake message as a plain record of its own and hashes it.
    bool SendHandshakeMessage(const std::vector<uint8_t>& message);
    bool MakeHelloRandom(uint8_t* pRandom);
    int FindCipherSuite(int iCode) const;
    void ChooseSuite(int iRow);

    // Key schedule.
    bool CreateCipher();
    void ComputeMasterSecret();
    void ComputeKeyBlock();
    // Points the MAC secrets into the key block and keys the encoder and
    // decoder for this side's role; false without an encoder and decoder.
    bool SetKeysFromKeyBlock();
    // Both sides' Finished values over copies of the running hashes.
    void ComputeFinishedValues();

    // TLS 1.0 PRF: P_MD5 over the first half of the secret XOR P_SHA1 over
    // the second half (an odd length shares the middle byte).
    static void TlsPrf(const uint8_t* pSecret, size_t secretLength, const char* szLabel, const uint8_t* pSeed,
                       size_t seedLength, uint8_t* pOutput, size_t outputLength);
    static void PHash(const nettle_hash* pHash, const uint8_t* pSecret, size_t secretLength, const uint8_t* pSeed,
                      size_t seedLength, uint8_t* pOutput, size_t outputLength);
    // SSL 3.0 expansion with the randoms in the given order; false (and the
    // output untouched) beyond 26 blocks, where the letters run out.
    static bool SslKeyDerivation(const uint8_t* pSecret, size_t secretLength, const uint8_t* pRandomA,
                                 const uint8_t* pRandomB, uint8_t* pOutput, size_t outputLength);
    // SSL 3.0 Finished value (36 bytes) of the sender "CLNT" or "SRVR".
    void SslFinishedHash(const char* szSender, uint8_t* pOutput) const;

    // Logging: only with a logger whose level is at most the message's.
    bool IsLogEnabled(int iLevel);
    void LogText(int iLevel, const wchar_t* wszText);
    void LogMessage(int iLevel, CXMLLogMessage& message);

    uint8_t m_recordType = 0;
    uint8_t m_recordMajor = 0;
    uint8_t m_recordMinor = 0;
    uint8_t m_protocolMinor = 0;  // 0 SSL 3.0, 1 and 2 TLS 1.0, above: no key schedule
    const uint8_t* m_pRecordPayload = nullptr;
    uint8_t m_header[kHeaderSize] = {};
    uint8_t m_clientRandom[kRandomSize] = {};
    uint8_t m_serverRandom[kRandomSize] = {};
    uint8_t m_masterSecret[kMasterSecretSize] = {};
    const uint8_t* m_pClientMACSecret = nullptr;  // into the key block
    const uint8_t* m_pServerMACSecret = nullptr;
    uint8_t m_sslClientFinished[kSslFinishedSize] = {};
    uint8_t m_sslServerFinished[kSslFinishedSize] = {};
    uint8_t m_tlsClientFinished[kTlsFinishedSize] = {};
    uint8_t m_tlsServerFinished[kTlsFinishedSize] = {};
    uint8_t* m_pSavedIV = nullptr;  // into the saved-IV storage

    CStickyPtr<IInternetConnection> m_pInner;
    CConnectionByteReader m_reader;
    std::unique_ptr<IBlockCipher> m_pCipher;
    std::unique_ptr<IBlockEncoder> m_pEncoder;
    std::unique_ptr<IBlockEncoder> m_pDecoder;

    std::vector<uint8_t> m_receivedData;
    std::vector<uint8_t> m_pendingOutput;
    std::vector<SPendingCompletion> m_pendingCompletions;
    std::vector<uint8_t> m_recordBody;
    std::vector<uint8_t> m_decryptedRecord;
    std::vector<uint8_t> m_preMasterSecret;
    std::vector<uint8_t> m_keyBlock;
    std::vector<uint8_t> m_sendPlaintext;
    std::vector<uint8_t> m_sendRecord;
    std::vector<uint8_t> m_serverCertificate;
    std::vector<std::vector<uint8_t>> m_serverChain;  // the certificates after the first
    std::vector<uint8_t> m_savedIVStorage;

    CMutualExclusion m_lock;
    md5_ctx m_md5Handshake;
    sha1_ctx m_sha1Handshake;
    CHmacContext m_writeMAC;
    CHmacContext m_readMAC;
    CStickyPtr<IXMLLogger> m_pLogger;

    x509_store_st* m_pTrustStore = nullptr;
    std::string m_peerHostName;

    int m_iReceivedAvailable = 0;
    int m_iReceivedOffset = 0;
    int m_iBytesRead = 0;
    int m_iRecordLength = 0;
    int m_iKeyBlockLength = 0;
    int m_iKeySize = 0;
    int m_iBlockSize = 0;
    int m_iIVSize = 0;
    int m_iSuiteIndex = -1;
    uint64_t m_writeSequence = 0;
    uint64_t m_readSequence = 0;
    uint8_t m_helloMajor = 0;  // the version the client offered (server side)
    uint8_t m_helloMinor = 0;
    bool m_bServerRole = false;
    bool m_bSuiteChosen = false;
    std::atomic<bool> m_bUsable{true};
    bool m_bPreMasterKnown = false;
    bool m_bCertificateRequested = false;
    bool m_bLocalCipherOn = false;
    bool m_bPeerCipherOn = false;
    bool m_bPeerFinishedVerified = false;
    bool m_bLastSendSucceeded = true;
    bool m_bVerbose = false;
    bool m_bAllowSsl3 = true;
    uint8_t m_clientHelloMinor = 1;  // the version a client offers: TLS 1.0
    int m_iReadState = 0;  // 0 header, 1 body, 2 stopped
    std::atomic<int> m_iHandshakeState{HANDSHAKE_IDLE};
    int m_iCipherType = 0;  // 0 none, 1 triple DES, 2 AES-128, 3 AES-256
    unsigned m_uFatalAlerts = 0;  // fatal alerts sent or received, never reset
};
