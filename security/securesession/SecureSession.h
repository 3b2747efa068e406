#pragma once
// The secure packet session: caller blocks become packets that start with
// 0xCE 0xED; an RSA-protected exchange agrees on a keystream, and from then
// on every block travels XOR-ed with it under a 16-bit sum. The keystream
// hides bytes from a casual look only: nothing may treat such a link as
// secure because of it (its description is "Random XOR").
//
// The session knows no sockets: it hands finished packets to its handler
// and is given whole received packets one at a time. The side that first
// has data to send is the client of the exchange, the side that first
// receives a connection request the server. No lock of its own: the owner
// serialises every call. Create it as AutoDeleteThreadObjectImpl<SecureSession>.
#include <cstdint>
#include <vector>

#include "core/Sticky.h"
#include "core/io/DataTransportHandler.h"
#include "core/io/MemBlockPtr.h"
#include "security/securesession/BigInt.h"
#include "security/securesession/RSAKeyPair.h"

class ISecureSessionHandler;
class IXMLLogger;

// Wire format: a 16-byte header, the payload, one pad byte; the length
// field counts the whole packet.
constexpr int kSecurePacketHeaderSize = 16;
constexpr int kSecurePacketOverhead = 17;
constexpr int kSecureSessionBufferSize = 131072;
constexpr int kSecureMaxPayload = kSecureSessionBufferSize - kSecurePacketOverhead;  // 131,055
constexpr int kSecureMaxPacket = kSecureSessionBufferSize + kSecurePacketOverhead;   // 131,089
constexpr int kSecureKeystreamSize = 1024;
constexpr int kSecureMaxPendingBlocks = 10;
constexpr uint8_t kSecurePacketMagic1 = 0xCE;
constexpr uint8_t kSecurePacketMagic2 = 0xED;
constexpr uint8_t kSecurePacketVersion = 1;
constexpr uint16_t kSecureFlagKeyRestart = 1;

// Content types; a stage is the content type the session expects next.
enum : int {
    SECURE_CONNECTION_REQUEST = 1,
    SECURE_ENCRYPTION_CONFIRMED = 2,
    SECURE_KEY_REQUEST = 3,
    SECURE_KEY_CONFIRM = 4,
    SECURE_DATA = 129,
};

enum : int {
    SECURE_STAGE_INITIAL = 1,
    SECURE_STAGE_CLIENT_REQUESTED = 3,  // connection request sent
    SECURE_STAGE_SERVER_KEY_SENT = 4,   // key request sent
    SECURE_STAGE_CLIENT_CONFIRMED = 2,  // key confirm sent
    SECURE_STAGE_ESTABLISHED = 129,
};

// A caller block whose completion is due, to be reported by the owner once
// it holds no lock.
struct SSecureBlockCompletion {
    const void* pData;
    int iLength;
    IDataTransportHandler* pHandler;
    int iResult;  // 0 sent, negative otherwise
};

class SecureSession : public virtual ISticky, public IDataTransportHandler {
public:
    SecureSession();
    virtual ~SecureSession();
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // Plain assignments by the owner, who clears the handler before it
    // releases the session.
    void SetHandler(ISecureSessionHandler* pHandler) { m_pHandler = pHandler; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }

    // One caller block. True when the session took it: sent now, or queued
    // until the exchange ends; its completion (when pCompletion is given)
    // then waits in TakeCompletions. False when it was refused (too large,
    // a full queue, a raw send that failed): no completion comes.
    bool SendSecurePacket(const void* pData, int iLength, IDataTransportHandler* pCompletion = nullptr);
    // One whole packet of iLength bytes as framed by the caller.
    void ReceiveSecurePacket(const uint8_t* pPacket, int iLength);
    // Back to the initial stage, without keystream, with an empty queue
    // (its blocks complete as dropped).
    void Reset();
    // Installs keystream parameters and computes the keystream; false (and
    // nothing changes) for a length outside 1..1024 or a modulus below 2.
    bool SetXKey(int32_t iKeyLength, const BigInt& seed, const BigInt& modulus);

    // Moves the completions that are due to the end of the list.
    void TakeCompletions(std::vector<SSecureBlockCompletion>& out);

    int GetStage() const { return m_iStage; }
    int GetPendingCount() const { return m_iPendingCount; }
    int32_t GetKeyLength() const { return m_iKeyLength; }
    int32_t GetSendPosition() const { return m_iSendPosition; }
    int32_t GetReceivePosition() const { return m_iReceivePosition; }
    const uint8_t* GetKeystream() const { return m_keystream; }

    // IDataTransportHandler: the link is done with a packet; gives back the
    // reference taken when it was handed over.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override;

private:
    struct SPendingBlock {
        CMemBlockPtr block;
        int iLength = 0;
        const void* pData = nullptr;  // the caller's pointer, for its completion
        IDataTransportHandler* pHandler = nullptr;
    };
    enum EStoreResult { StoreAccepted, StoreDuplicate, StoreFull, StoreNoMemory };

    void BuildHeader(int iContentType);
    void MakeControlPacket(int iContentType);
    bool MakePayloadPacket(int iContentType, const void* pPayload, int iLength);
    bool MakeKeyRequestPacket();
    bool MakeKeystreamParameters();
    bool MakeKeyConfirmPacket(const SRSAKey& serverKey);
    // Encodes a data packet into the send buffer.
    void EncodeBuffer(const uint8_t* pData, int iLength);
    void DecodeBuffer(const uint8_t* pPacket, int iLength);
    void ForwardDecodedBuffer();
    // True when the link took the whole packet.
    bool SendCurrentPacket(bool bControl);
    // Encodes and sends one block; on a failed raw send the keystream
    // position and the packet counter go back, so both ends stay in step.
    bool EncodeAndSend(const uint8_t* pData, int iLength, bool bControl);
    EStoreResult StorePendingPacket(const void* pData, int iLength, IDataTransportHandler* pCompletion);
    void FlushPendingBlocks();
    void Complete(const void* pData, int iLength, IDataTransportHandler* pHandler, int iResult);

    void HandleConnectionRequest();
    void HandleKeyRequest(const uint8_t* pPayload, int iLength);
    void HandleKeyConfirm(const uint8_t* pPayload, int iLength);
    void HandleEncryptionConfirmed();

    void Info(const wchar_t* wszText);
    void Error(const wchar_t* wszText);

    BigInt m_seed;
    BigInt m_modulus;
    uint8_t m_keystream[kSecureKeystreamSize] = {};
    int32_t m_iKeyLength = 0;
    int32_t m_iSendPosition = 0;
    int32_t m_iReceivePosition = 0;
    SRSAKeyPair m_keyPair;
    int32_t m_iStage = SECURE_STAGE_INITIAL;
    ISecureSessionHandler* m_pHandler = nullptr;
    IXMLLogger* m_pLogger = nullptr;
    uint8_t m_bPacketCounter = 0;
    CMemBlockPtr m_sendBuffer;
    int m_iSendLength = 0;
    CMemBlockPtr m_decodeBuffer;
    int m_iDecodedLength = 0;
    SPendingBlock m_pending[kSecureMaxPendingBlocks];
    int m_iPendingCount = 0;
    std::vector<SSecureBlockCompletion> m_completions;
};
