// The record protocol of the session: reading records from the wrapped
// connection, dispatch by content type, CBC with SHA-1 MACs under SSL 3.0
// and TLS 1.0 rules, and alerts.
#include <cstring>

#include <nettle/sha1.h>

#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"
#include "security/tls/StdSecureSession.h"

namespace {

// SSL 3.0 uses 40 pad bytes with SHA-1. TLS 1.0 uses HMAC instead, so just the first branch of
// ComputeRecordMAC needs this size.
constexpr int kSslMACPadSize = 40;

enum : uint8_t {
    CONTENT_CHANGE_CIPHER_SPEC = 20,
    CONTENT_ALERT = 21,
    CONTENT_HANDSHAKE = 22,
    CONTENT_APPLICATION_DATA = 23,
};

// Writes the number big-endian, as both MAC forms hash it: 258 becomes six zero bytes, then 1 and
// 2.
void PutSequence(uint64_t sequence, uint8_t* p)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(sequence);
        sequence >>= 8;
    }
}

// All-ones when a < b, else zero, without a branch on the values (both
// below 2^31, which record sizes always are).
unsigned LessMask(unsigned a, unsigned b)
{
    // The unsigned difference wraps when a < b and sets the top bit: 3 - 5 is 0xFFFFFFFE, shifted
    // to 1 and negated to all ones, while 5 - 3 gives 0.
    return 0u - ((a - b) >> 31);
}

// Gathers the differences of all n bytes before testing them. An early exit would let the time
// taken show how many leading bytes matched.
bool ConstantTimeEqual(const uint8_t* pA, const uint8_t* pB, size_t n)
{
    uint8_t difference = 0;
    for (size_t i = 0; i < n; ++i)
        difference |= static_cast<uint8_t>(pA[i] ^ pB[i]);
    return difference == 0;
}

} // namespace

// Runs a small state machine: 0 collects the header, 1 the body, and 2 means failed. Progress is
// kept in members, so one record may arrive over several calls. The result counts raw bytes taken
// from the connection, headers included, not application bytes.
int CStdSecureSession::ReadRecords()
{
    CTraceScope scope("SSS::Read");
    int iTaken = 0;
    while (m_iReadState != 2 && m_reader.GetAvailableReceiveQueueSize() > 0) {
        if (m_iReadState == 0) {
            // Asks just for the missing part of the header: with 2 of its 5 bytes already here, it
            // reads at most 3 more behind them.
            const int iGot = m_reader.Read(m_header + m_iBytesRead, kHeaderSize - m_iBytesRead);
            if (iGot <= 0)
                break;
            iTaken += iGot;
            m_iBytesRead += iGot;
            if (m_iBytesRead < kHeaderSize) {
                if (IsLogEnabled(1)) {
                    CXMLLogMessage message(L"Secure static record partial read");
                    message.AddIntParameter(L"Read-Size", m_iBytesRead);
                    LogMessage(1, message);
                }
                continue;
            }
            m_recordType = m_header[0];
            m_recordMajor = m_header[1];
            m_recordMinor = m_header[2];
            // The length is big-endian: bytes 1 and 32 give 288. Two bytes cannot exceed 65535,
            // which also bounds the body buffer.
            m_iRecordLength = m_header[3] << 8 | m_header[4];
            if (m_recordBody.size() < static_cast<size_t>(m_iRecordLength) + 1)
                m_recordBody.resize(static_cast<size_t>(m_iRecordLength) + 1);
            m_pRecordPayload = m_recordBody.data();
            m_iBytesRead = 0;
            m_iReadState = 1;
        }
        // A record of length 0 has no body to wait for and is handled in the same pass as its
        // header.
        if (m_iBytesRead < m_iRecordLength) {
            const int iGot = m_reader.Read(m_recordBody.data() + m_iBytesRead, m_iRecordLength - m_iBytesRead);
            if (iGot <= 0)
                break;
            iTaken += iGot;
            m_iBytesRead += iGot;
            if (m_iBytesRead < m_iRecordLength)
                continue;
        }
        bool bHandled;
        // On success DecryptRecord has moved m_pRecordPayload and m_iRecordLength to the
        // plaintext, so HandleRecord works the same with and without a cipher. On failure it has
        // already sent the alert.
        if (m_bPeerCipherOn && !DecryptRecord()) {
            LogText(3, L"Failed to decrypt TLS record");
            bHandled = false;
        } else {
            bHandled = HandleRecord();
        }
        // The payload pointer is valid only while the record is being handled, since the next one
        // may resize the buffers behind it.
        m_pRecordPayload = m_header;
        m_iBytesRead = 0;
        if (bHandled) {
            m_iReadState = 0;
        } else {
            // State 2 ends this loop and keeps later calls from reading, so bytes behind a bad
            // record stay unread.
            m_iReadState = 2;
            m_iHandshakeState = HANDSHAKE_FAILED;
            break;
        }
    }
    return iTaken;
}

// The handlers return false when reading must stop; ReadRecords then marks the handshake as
// failed.
bool CStdSecureSession::HandleRecord()
{
    CTraceScope scope("SSS::HCTLSR");
    switch (m_recordType) {
    case CONTENT_CHANGE_CIPHER_SPEC:
        return HandleChangeCipherSpec();
    case CONTENT_ALERT:
        return HandleAlert();
    case CONTENT_HANDSHAKE:
        return HandleHandshakeRecord(m_pRecordPayload, m_iRecordLength);
    case CONTENT_APPLICATION_DATA:
        return HandleApplicationRecord();
    default:
        if (IsLogEnabled(2)) {
            CXMLLogMessage message(L"Unknown TLS content type");
            message.AddIntParameter(L"Type", m_recordType);
            LogMessage(2, message);
        }
        SendAlert(2, 10);
        return false;
    }
}

bool CStdSecureSession::HandleChangeCipherSpec()
{
    CTraceScope scope("SSS::HCCSR");
    // Without keys there is nothing to decrypt with: the change is refused.
    if (m_bPreMasterKnown && m_pDecoder && m_pClientMACSecret != nullptr) {
        // ReadRecords tests this flag before it handles a record, so decryption starts with the
        // record after this one.
        m_bPeerCipherOn = true;
        LogText(1, L"Peer Changing Cipher");
    } else {
        LogText(3, L"Peer changing cipher without pre-master-secret");
    }
    return true;
}

bool CStdSecureSession::HandleAlert()
{
    // An alert too short to name its level stands for a fatal one: the
    // session ends without answering it.
    const int iLevel = m_iRecordLength >= 2 ? m_pRecordPayload[0] : 2;
    // No byte can be -1, so the log shows that the description was absent.
    const int iDescription = m_iRecordLength >= 2 ? m_pRecordPayload[1] : -1;
    if (IsLogEnabled(3)) {
        CXMLLogMessage message(L"Received alert");
        message.AddIntParameter(L"Type", iLevel);
        message.AddIntParameter(L"Description", iDescription);
        LogMessage(3, message);
    }
    if (iLevel == 2) {
        ++m_uFatalAlerts;
        HandleFatalError();
    }
    // A complete alert of a lower level is just logged and reading goes on.
    return m_iRecordLength >= 2;
}

bool CStdSecureSession::HandleApplicationRecord()
{
    CTraceScope scope("SSS::HAppRec");
    // Data before the handshake is finished is not authenticated as the
    // peer's: it is refused.
    if (m_iHandshakeState != HANDSHAKE_ESTABLISHED) {
        SendAlert(2, 10);
        return false;
    }
    // Unread data starts at the offset, and new data goes behind it. With offset 100, 50 bytes
    // available and a record of 30, the copy starts at 150, the buffer holds at least 180 bytes
    // and 80 become available.
    const size_t end = static_cast<size_t>(m_iReceivedOffset) + static_cast<size_t>(m_iReceivedAvailable);
    if (m_receivedData.size() < end + static_cast<size_t>(m_iRecordLength))
        m_receivedData.resize(end + static_cast<size_t>(m_iRecordLength));
    if (m_iRecordLength > 0)
        std::memcpy(m_receivedData.data() + end, m_pRecordPayload, static_cast<size_t>(m_iRecordLength));
    m_iReceivedAvailable += m_iRecordLength;
    return true;
}

// Computes the MAC for either direction from the sequence number, content type, content length and
// content. EncryptAndSendRecord appends the result; DecryptRecord compares it with the received
// one. Both ends must count records alike, since the sequence number is hashed but never sent.
void CStdSecureSession::ComputeRecordMAC(bool bWrite, uint8_t type, uint64_t sequence, const uint8_t* pData,
                                         int iLength, uint8_t* pMAC)
{
    // A client writes with the client secret and reads with the server's.
    const uint8_t* pSecret = bWrite != m_bServerRole ? m_pClientMACSecret : m_pServerMACSecret;
    if (pSecret == nullptr) {
        std::memset(pMAC, 0, kMACSize);
        return;
    }
    uint8_t sequenceBytes[8];
    PutSequence(sequence, sequenceBytes);
    // This is the length of the content alone, without MAC and padding, so a reader must find the
    // padding before it can check the MAC.
    const uint8_t lengthBytes[2] = {static_cast<uint8_t>(iLength >> 8), static_cast<uint8_t>(iLength)};
    const size_t length = static_cast<size_t>(iLength);
    // The SSL 3.0 form hashes secret, 0x36 pad and record fields, then secret, 0x5c pad and the
    // first digest. The protocol version is not part of it, unlike in the HMAC below.
    if (m_protocolMinor == 0) {
        uint8_t pad[kSslMACPadSize];
        uint8_t inner[SHA1_DIGEST_SIZE];
        std::memset(pad, 0x36, sizeof(pad));
        sha1_ctx sha1;
        sha1_init(&sha1);
        sha1_update(&sha1, kMACSecretSize, pSecret);
        sha1_update(&sha1, sizeof(pad), pad);
        sha1_update(&sha1, sizeof(sequenceBytes), sequenceBytes);
        sha1_update(&sha1, 1, &type);
        sha1_update(&sha1, sizeof(lengthBytes), lengthBytes);
        sha1_update(&sha1, length, pData);
        sha1_digest(&sha1, sizeof(inner), inner);
        // No second sha1_init is needed: Nettle's sha1_digest resets the context once it has
        // written the digest.
        std::memset(pad, 0x5c, sizeof(pad));
        sha1_update(&sha1, kMACSecretSize, pSecret);
        sha1_update(&sha1, sizeof(pad), pad);
        sha1_update(&sha1, sizeof(inner), inner);
        sha1_digest(&sha1, kMACSize, pMAC);
        // Both hold values derived from the secret. A plain memset on locals about to go out of
        // scope could be optimised away.
        explicit_bzero(inner, sizeof(inner));
        explicit_bzero(&sha1, sizeof(sha1));
        return;
    }
    // Each direction has its own context, so computing a MAC for reading does not disturb the one
    // used for writing.
    CHmacContext& mac = bWrite ? m_writeMAC : m_readMAC;
    const uint8_t version[2] = {3, m_protocolMinor};
    mac.SetKey(kMACSecretSize, pSecret);
    mac.Update(sizeof(sequenceBytes), sequenceBytes);
    mac.Update(1, &type);
    mac.Update(sizeof(version), version);
    mac.Update(sizeof(lengthBytes), lengthBytes);
    mac.Update(length, pData);
    mac.Digest(kMACSize, pMAC);
}

// Decrypts the body into m_decryptedRecord, then checks padding and MAC. The payload pointer, the
// record length and the read sequence change only when both are right.
bool CStdSecureSession::DecryptRecord()
{
    CTraceScope scope("SSS::DCTLSR");
    const int L = m_iRecordLength;
    if (m_decryptedRecord.size() < static_cast<size_t>(L) + 1)
        m_decryptedRecord.resize(static_cast<size_t>(L) + 1);
    std::memset(m_decryptedRecord.data(), 0, static_cast<size_t>(L));
    // CBC works on whole blocks, so any other length is refused before the decoder runs and its
    // chaining state moves.
    if (!m_pDecoder || m_iBlockSize <= 0 || L % m_iBlockSize != 0) {
        if (IsLogEnabled(3)) {
            CXMLLogMessage message(L"Invalid encryption data length");
            message.AddIntParameter(L"Data-Length", L);
            message.AddIntParameter(L"Cipher-Block-Size", m_iBlockSize);
            LogMessage(3, message);
        }
        SendAlert(2, 21);
        return false;
    }
    // Too short to hold a MAC and the padding length: nothing to check.
    if (L < kMACSize + 1) {
        if (IsLogEnabled(3)) {
            CXMLLogMessage message(L"Invalid encryption padding length");
            message.AddIntParameter(L"Padding-length", -1);
            message.AddIntParameter(L"Data-Length", L);
            message.AddIntParameter(L"Remaining-Length", L - 21);
            LogMessage(3, message);
        }
        SendAlert(2, 20);
        return false;
    }
    uint8_t* pPlain = m_decryptedRecord.data();
    // Records must pass through the decoder in the order they arrive: under these protocol
    // versions CBC chains from the last ciphertext block of the record before.
    m_pDecoder->Process(m_recordBody.data(), pPlain, static_cast<size_t>(L));

    // Padding and MAC are checked alike, so that neither gives the other
    // away: a bad padding is checked as if there were none, then fails.
    const unsigned padding = pPlain[L - 1];
    // The most padding that still leaves space for the MAC and the length byte. With L = 32 and a
    // 20-byte MAC it is 11, so a padding length of 12 turns the mask to zero.
    const unsigned room = static_cast<unsigned>(L - kMACSize - 1);
    unsigned good = ~LessMask(room, padding);  // padding <= room
    if (m_protocolMinor != 0) {
        // Every padding byte holds the padding length.
        const unsigned toCheck = static_cast<unsigned>(L) < 256u ? static_cast<unsigned>(L) : 256u;
        // Steps back from the length byte. The number of steps depends on L and not on the
        // padding, and 255 steps cover the largest value a length byte can hold.
        for (unsigned i = 1; i < toCheck; ++i) {
            const unsigned inPadding = LessMask(i, padding + 1);
            const unsigned value = pPlain[L - 1 - static_cast<int>(i)];
            // Equal bytes give 0xFF >> 8, which is 0; any difference from 1 to 255 carries into
            // bit 8 and gives all ones.
            const unsigned differs = 0u - (((value ^ padding) + 0xFFu) >> 8 & 1u);
            good &= ~(inPadding & differs);
        }
    } else {
        // SSL 3.0 does not define the contents of the padding bytes, so only the length is tested:
        // it must be below the block size.
        good &= LessMask(padding, static_cast<unsigned>(m_iBlockSize));
    }
    // With L = 32 and a good padding of 3, D is 32 - 3 - 20 - 1 = 8. A bad padding counts as 0 and
    // gives D = 11, so D is never negative and the MAC still lies inside the buffer.
    const int iPadding = static_cast<int>(padding & good);
    const int D = L - iPadding - kMACSize - 1;
    uint8_t expected[kMACSize];
    ComputeRecordMAC(false, m_recordType, m_readSequence, pPlain, D, expected);
    const bool bMACMatches = ConstantTimeEqual(expected, pPlain + D, kMACSize);
    // The mask is tested again because a MAC could match by chance at the place assumed for a bad
    // padding. Both failures give the same log text and alert.
    if (!bMACMatches || good == 0) {
        if (IsLogEnabled(3)) {
            CXMLLogMessage message(L"Invalid record hash value");
            message.AddInt64Parameter(L"Seq-Num", static_cast<int64_t>(m_readSequence));
            LogMessage(3, message);
        }
        SendAlert(2, 20);
        return false;
    }
    // Counts accepted records only, in step with the peer's write sequence.
    ++m_readSequence;
    m_pRecordPayload = pPlain;
    m_iRecordLength = D;
    return true;
}

// Splits the content into records of at most kMaxFragment bytes. The lock is held throughout, so
// no other content sent this way gets in between; it is taken again for each record and must allow
// nesting. On failure, earlier fragments may already be sent.
bool CStdSecureSession::EncryptAndSendContent(uint8_t type, const uint8_t* pData, int iLength,
                                              IDataTransportHandler* pHandler, bool* pbHandlerTaken)
{
    CTraceScope scope("SSS::EASC");
    CWriteLock lock(m_lock);
    if (pbHandlerTaken != nullptr)
        *pbHandlerTaken = false;
    if (!m_bPreMasterKnown || !m_pEncoder || iLength < 0)
        return false;
    for (int iOffset = 0; iOffset < iLength;) {
        const int n = iLength - iOffset < kMaxFragment ? iLength - iOffset : kMaxFragment;
        const bool bLast = iOffset + n == iLength;
        // The handler goes with the last fragment, so it is not tied to a part of the content. If
        // an earlier fragment fails, or the length is 0, pbHandlerTaken stays false and the caller
        // still has the handler.
        if (!EncryptAndSendRecord(type, pData + iOffset, n, bLast ? pHandler : nullptr))
            return false;
        if (bLast && pHandler != nullptr && pbHandlerTaken != nullptr)
            *pbHandlerTaken = true;
        iOffset += n;
    }
    return true;
}

// Builds header, content, MAC and padding, encrypts all but the header and sends the record. A
// failed send puts back the sequence number and the IV.
bool CStdSecureSession::EncryptAndSendRecord(uint8_t type, const uint8_t* pFragment, int n,
                                             IDataTransportHandler* pHandler)
{
    CTraceScope scope("SSS::EASR");
    CWriteLock lock(m_lock);
    if (!m_pEncoder || m_iBlockSize <= 0 || n < 0 || !m_pInner)
        return false;
    int T = n + kMACSize + 1;
    int P = 0;
    // Pads up to a whole block. With 5 content bytes and 16-byte blocks, T is 5 + 20 + 1 = 26, so
    // P is 6 and T becomes 32.
    if (T % m_iBlockSize != 0) {
        P = m_iBlockSize - T % m_iBlockSize;
        T += P;
    }
    // The header has two bytes for the length, so 65535 is the largest it can state.
    if (T >= 65536)
        return false;
    const size_t total = static_cast<size_t>(T) + kHeaderSize;
    if (m_sendRecord.size() < total)
        m_sendRecord.resize(total);
    if (m_sendPlaintext.size() < static_cast<size_t>(T))
        m_sendPlaintext.resize(static_cast<size_t>(T));
    uint8_t* pRecord = m_sendRecord.data();
    pRecord[0] = type;
    pRecord[1] = 3;
    pRecord[2] = m_protocolMinor;
    pRecord[3] = static_cast<uint8_t>(T >> 8);
    pRecord[4] = static_cast<uint8_t>(T);
    uint8_t* pPlain = m_sendPlaintext.data();
    if (n > 0)
        std::memcpy(pPlain, pFragment, static_cast<size_t>(n));
    ComputeRecordMAC(true, type, m_writeSequence, pFragment, n, pPlain + n);
    // Writes P + 1 bytes of value P: the padding and the length byte behind it, in the form
    // DecryptRecord checks for TLS.
    std::memset(pPlain + n + kMACSize, P, static_cast<size_t>(P) + 1);

    // Encrypting moves the IV on, so it is saved first for the case that the send fails.
    std::memcpy(m_pSavedIV, m_pEncoder->GetIV(), static_cast<size_t>(m_iIVSize));
    m_pEncoder->Process(pPlain, pRecord + kHeaderSize, static_cast<size_t>(T));
    ++m_writeSequence;
    if (m_pInner->Send(pRecord, static_cast<int>(total), pHandler) == static_cast<int>(total)) {
        m_bLastSendSucceeded = true;
        return true;
    }
    // Logs just the first of a run of failures; the next successful send arms the message again.
    if (m_bLastSendSucceeded) {
        if (IsLogEnabled(2)) {
            CXMLLogMessage message(L"Failed to send encrypted record");
            message.AddIntParameter(L"Size", static_cast<int>(total));
            message.AddInt64Parameter(L"Sequence", static_cast<int64_t>(m_writeSequence));
            LogMessage(2, message);
        }
        m_bLastSendSucceeded = false;
    }
    // The peer has not counted this record, so the next one must use the same number and IV, or
    // its MAC and first block would not fit.
    --m_writeSequence;
    std::memcpy(m_pEncoder->GetIV(), m_pSavedIV, static_cast<size_t>(m_iIVSize));
    return false;
}

bool CStdSecureSession::SendPlainRecord(const uint8_t* pRecord, size_t length)
{
    CWriteLock lock(m_lock);
    return m_pInner && m_pInner->Send(pRecord, static_cast<int>(length), nullptr) == static_cast<int>(length);
}

// Sends in the clear until the local cipher is on, then as an encrypted record. The result of the
// send is ignored, and a level 2 alert ends the session in either case.
void CStdSecureSession::SendAlert(uint8_t level, uint8_t description)
{
    CTraceScope scope("SSS::SA");
    bool bLocalCipherOn;
    {
        CWriteLock lock(m_lock);
        bLocalCipherOn = m_bLocalCipherOn;
        if (!bLocalCipherOn) {
            // Five header bytes with a body length of 2, then the alert itself.
            const uint8_t record[7] = {CONTENT_ALERT, 3, m_protocolMinor, 0, 2, level, description};
            SendPlainRecord(record, sizeof(record));
        } else {
            const uint8_t alert[2] = {level, description};
            EncryptAndSendContent(CONTENT_ALERT, alert, sizeof(alert), nullptr);
        }
    }
    if (IsLogEnabled(2)) {
        CXMLLogMessage message(L"Sent Alert");
        message.AddIntParameter(L"Level", level);
        message.AddIntParameter(L"Description", description);
        message.AddCStringParameter(L"Local-cipher-changed", bLocalCipherOn ? "True" : "False");
        LogMessage(2, message);
    }
    // The reset that follows takes the lock itself.
    if (level == 2) {
        ++m_uFatalAlerts;
        HandleFatalError();
    }
}

// Both sent and received fatal alerts end here. The server role drops the connection, while the
// client role starts it anew.
void CStdSecureSession::HandleFatalError()
{
    CTraceScope scope("SSS::HCFE");
    m_bUsable = false;
    if (m_bServerRole)
        Disconnect();
    else
        Reconnect();
}

// Marks the handshake as finished and sends what was queued until then. Output that cannot be sent
// is not kept for another try: its completions get the dropped result.
void CStdSecureSession::FlushPendingOutput()
{
    std::vector<SPendingCompletion> completions;
    int iResult = TRANSPORT_RESULT_SENT;
    {
        CWriteLock lock(m_lock);
        m_iHandshakeState = HANDSHAKE_ESTABLISHED;
        if (!m_pendingOutput.empty() &&
            !EncryptAndSendContent(CONTENT_APPLICATION_DATA, m_pendingOutput.data(),
                                   static_cast<int>(m_pendingOutput.size()), nullptr))
            iResult = TRANSPORT_RESULT_DROPPED;
        // clear() only resets the size and would leave the queued plaintext in memory.
        if (!m_pendingOutput.empty())
            explicit_bzero(m_pendingOutput.data(), m_pendingOutput.size());
        m_pendingOutput.clear();
        // The completions are moved out under the lock and run after its release, so their code is
        // not called with the session locked.
        completions.swap(m_pendingCompletions);
    }
    CompletePending(completions, iResult);
}
