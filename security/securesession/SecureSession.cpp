/*
 * Agrees on a keystream with the other end and then XORs data blocks with it. The end that sends
 * first asks for a connection, receives an RSA public key, returns seed and modulus encrypted with
 * it and waits for the confirmation. m_iStage equals the content type expected next, so packets
 * out of order are dropped. Blocks sent too early wait in m_pending, and results gather in
 * m_completions until the owner takes them. Nothing here locks, so the owner must let in one call
 * at a time.
 */
#include "security/securesession/SecureSession.h"

#include <cstring>
#include <string>

#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/ByteOrder.h"
#include "core/text/FormatText.h"
#include "platform/SecureRandom.h"
#include "security/securesession/ModularArithmetic.h"
#include "security/securesession/PeerNumbers.h"
#include "security/securesession/RSAText.h"
#include "security/securesession/SecureSessionHandler.h"

namespace {

// "<key length> <seed> <modulus>" at the longest a key confirmation may carry.
constexpr size_t kMaxConfirmPlainBytes = 4 + 1 + kMaxKeystreamNumberDigits + 1 + kMaxKeystreamNumberDigits;

// The text of a payload up to its first zero byte.
size_t TextLength(const uint8_t* pPayload, int iLength)
{
    // MakeKeyConfirmPacket ends its text with a zero byte, which must not count as part of the
    // last piece.
    const void* pZero = std::memchr(pPayload, 0, static_cast<size_t>(iLength));
    return pZero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(pZero) - pPayload)
                            : static_cast<size_t>(iLength);
}

// True when the first field of a key confirmation is a decimal number that
// is no keystream length (0, or above the keystream block).
bool IsKeyLengthOutOfRange(const std::string& plain)
{
    // This merely picks the error text, as ParseKeystreamParameters refuses the same values.
    // Without a space the whole text is the field.
    const size_t end = plain.find(' ');
    const std::string field = plain.substr(0, end);
    if (field.empty())
        return false;
    uint32_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Leaving at the first value above 1024 also prevents overflow: value never passes 10 *
        // 1024 + 9.
        if (value > static_cast<uint32_t>(kMaxKeystreamLength))
            return true;
    }
    return value == 0;
}

} // namespace

SecureSession::SecureSession()
    : m_sendBuffer(kSecureSessionBufferSize), m_decodeBuffer(kSecureSessionBufferSize)
{
}

SecureSession::~SecureSession()
{
    // Normally the owner has reset the session and reported every
    // completion; whatever is left is reported here, so none is lost.
    for (int i = 0; i < m_iPendingCount; ++i)
        Complete(m_pending[i].pData, m_pending[i].iLength, m_pending[i].pHandler, TRANSPORT_RESULT_DROPPED);
    m_iPendingCount = 0;
    std::vector<SSecureBlockCompletion> due;
    // Swapped out first, so the loop runs over a list that no handler can change.
    due.swap(m_completions);
    for (const SSecureBlockCompletion& c : due)
        c.pHandler->OnTransported(c.pData, c.iLength, c.iResult);
}

void SecureSession::Info(const wchar_t* wszText)
{
    if (m_pHandler != nullptr)
        m_pHandler->ReportInfo(wszText);
}

void SecureSession::Error(const wchar_t* wszText)
{
    if (m_pHandler != nullptr)
        m_pHandler->ReportError(wszText);
}

void SecureSession::Complete(const void* pData, int iLength, IDataTransportHandler* pHandler, int iResult)
{
    // Records the result without calling the handler, because the owner holds its lock at this
    // point. Blocks without a handler leave no entry, so whoever reports the list can call
    // pHandler unchecked.
    if (pHandler != nullptr)
        m_completions.push_back({pData, iLength, pHandler, iResult});
}

void SecureSession::TakeCompletions(std::vector<SSecureBlockCompletion>& out)
{
    // Appends, so entries already in the caller's list stay.
    out.insert(out.end(), m_completions.begin(), m_completions.end());
    m_completions.clear();
}

// Returns to the state in which either end may start an exchange. The key pair, seed and modulus
// stay until the next exchange overwrites them. Queued blocks become dropped completions, so the
// owner has to call TakeCompletions afterwards.
void SecureSession::Reset()
{
    CTraceScope scope("SeS::Rst");
    m_iStage = SECURE_STAGE_INITIAL;
    m_iKeyLength = 0;
    m_iSendPosition = 0;
    m_iReceivePosition = 0;
    m_bPacketCounter = 0;
    // With length 0 SendCurrentPacket refuses, so a packet of the old stream cannot go out on a
    // new one.
    m_iSendLength = 0;
    m_iDecodedLength = 0;
    for (int i = 0; i < m_iPendingCount; ++i)
        Complete(m_pending[i].pData, m_pending[i].iLength, m_pending[i].pHandler, TRANSPORT_RESULT_DROPPED);
    m_iPendingCount = 0;
}

bool SecureSession::OnTransported(const void*, int, int)
{
    // Gives back the reference taken in SendCurrentPacket. It may be the last one when the owner
    // is gone, so no member may be touched after it.
    Release();
    return true;
}

// Lays out the fixed fields: magic bytes at 0 and 1, version at 2, total length at 3, checksum at
// 7, flags at 9 and content type at 14, numbers in big-endian order. The memset leaves the other
// bytes 0, including the pad byte, so a control packet is complete as it stands.
void SecureSession::BuildHeader(int iContentType)
{
    uint8_t* p = m_sendBuffer.GetData();
    std::memset(p, 0, kSecurePacketOverhead);
    p[0] = kSecurePacketMagic1;
    p[1] = kSecurePacketMagic2;
    p[2] = kSecurePacketVersion;
    WriteU32BE(kSecurePacketOverhead, p + 3);
    WriteU16BE(static_cast<uint16_t>(iContentType), p + 14);
    m_iSendLength = kSecurePacketOverhead;
}

void SecureSession::MakeControlPacket(int iContentType)
{
    BuildHeader(iContentType);
}

bool SecureSession::MakePayloadPacket(int iContentType, const void* pPayload, int iLength)
{
    // The overhead is subtracted from the size instead of added to iLength, so a huge length
    // cannot overflow the test.
    if (iLength < 0 || iLength > m_sendBuffer.GetSize() - kSecurePacketOverhead) {
        Error(L"SendSecurePacket - buffer overflow");
        return false;
    }
    BuildHeader(iContentType);
    uint8_t* p = m_sendBuffer.GetData();
    if (iLength > 0)
        std::memcpy(p + kSecurePacketHeaderSize, pPayload, static_cast<size_t>(iLength));
    p[kSecurePacketHeaderSize + iLength] = 0;
    // Replaces the length from BuildHeader, which covered an empty packet. It counts header,
    // payload and pad byte, which is what FetchPacket expects on the other side.
    WriteU32BE(static_cast<uint32_t>(iLength + kSecurePacketOverhead), p + 3);
    m_iSendLength = iLength + kSecurePacketOverhead;
    return true;
}

bool SecureSession::MakeKeyRequestPacket()
{
    CTraceScope scope("SeS::MKRP");
    std::string text = m_keyPair.publicKey.modulus.ToString();
    text.push_back(' ');
    text += m_keyPair.publicKey.exponent.ToString();
    // The zero byte counts in text.size() and travels along; ParseRSAPublicKeyText stops there.
    text.push_back('\0');
    return MakePayloadPacket(SECURE_KEY_REQUEST, text.data(), static_cast<int>(text.size()));
}

bool SecureSession::MakeKeystreamParameters()
{
    uint32_t c = 0;
    if (!PlatformGetRandomBytes(&c, sizeof(c))) {
        Error(L"No random source for the session key");
        return false;
    }
    // The masks fix the ranges: the seed lies in 4096 to 6143 and the modulus in 131072 to 135167,
    // so the seed is always the smaller one. For c = 5 the seed is 6138 and the modulus 131077.
    m_seed = BigInt((~c & 0x7FFu) | 0x1000u);
    m_modulus = BigInt((c & 0xFFFu) | 0x20000u);
    // Set before MakeKeyConfirmPacket, which writes it into the text. HandleEncryptionConfirmed
    // later builds this end's keystream from the same three members.
    m_iKeyLength = kSecureKeystreamSize;
    return true;
}

bool SecureSession::MakeKeyConfirmPacket(const SRSAKey& serverKey)
{
    CTraceScope scope("SeS::MKCP");
    std::string plain = std::to_string(m_iKeyLength);
    plain.push_back(' ');
    plain += m_seed.ToString();
    plain.push_back(' ');
    plain += m_modulus.ToString();
    // The key was checked when it was read: at least 8 digits, so this
    // cannot reach the fatal errors of the RSA layer.
    std::string encrypted = EncryptRSAText(plain, serverKey);
    encrypted.push_back('\0');
    // The encrypted text grows with the peer's modulus, so its size is checked before the cast to
    // int.
    if (encrypted.size() > static_cast<size_t>(kSecureMaxPayload)) {
        Error(L"SendSecurePacket - buffer overflow");
        return false;
    }
    return MakePayloadPacket(SECURE_KEY_CONFIRM, encrypted.data(), static_cast<int>(encrypted.size()));
}

bool SecureSession::SetXKey(int32_t iKeyLength, const BigInt& seed, const BigInt& modulus)
{
    CTraceScope scope("SecSes::SetXKey");
    // The length test bounds the writes into m_keystream. A refused key leaves the old keystream
    // and members as they were.
    if (iKeyLength < 1 || iKeyLength > kSecureKeystreamSize || !seed.IsPositive() || modulus < BigInt(2u))
        return false;
    // Copies first: the arguments may be the session's own members.
    const BigInt s = seed;
    const BigInt m = modulus;
    int32_t i = 0;
    STraceVariable index;
    InitTraceVariable(&index, "i", &i, TraceInt32);
    AddTraceVariable(&scope, &index);
    BigInt x = s;
    for (i = 0; i < iKeyLength; ++i) {
        // Each key byte comes from the next square. With seed 6138 and modulus 131077 the first
        // square is 37675044, which leaves 55945; its last three digits, 945, modulo 256 give the
        // key byte 177.
        x = SquareModulo(x, m);
        unsigned value = 0;
        unsigned scale = 1;
        // The digit count ends the loop early for values below 100, which have fewer than three
        // digits.
        for (uint32_t d = 0; d < 3 && d < x.GetDigitCount(); ++d, scale *= 10)
            value += scale * x.GetDigit(d);
        m_keystream[i] = static_cast<uint8_t>(value % 256);
    }
    m_seed = s;
    m_modulus = m;
    m_iKeyLength = iKeyLength;
    return true;
}

// Encrypts one block into the send buffer and moves m_iSendPosition and the packet counter on. The
// receiver moves its position by the same number of bytes, so the caller has to undo both when the
// packet does not leave, as EncodeAndSend does.
void SecureSession::EncodeBuffer(const uint8_t* pData, int iLength)
{
    CTraceScope scope("SeS::EB");
    BuildHeader(SECURE_DATA);
    uint8_t* p = m_sendBuffer.GetData();
    const int32_t iKeyPosition = m_iSendPosition;
    // Has to follow BuildHeader, which clears the flags, and precede the loop, which moves the
    // position.
    if (m_iSendPosition == 0)
        WriteU16BE(kSecureFlagKeyRestart, p + 9);
    uint32_t sum = 0;
    for (int i = 0; i < iLength; ++i) {
        p[kSecurePacketHeaderSize + i] = static_cast<uint8_t>(pData[i] ^ m_keystream[m_iSendPosition]);
        if (++m_iSendPosition >= m_iKeyLength)
            m_iSendPosition = 0;
        // The sum runs over the plain bytes, so the receiver can check it only after decoding. The
        // bytes 65 and 66 give 131.
        sum += pData[i];
    }
    p[kSecurePacketHeaderSize + iLength] = 0;
    WriteU16BE(static_cast<uint16_t>(sum & 0xFFFFu), p + 7);
    WriteU32BE(static_cast<uint32_t>(iLength + kSecurePacketOverhead), p + 3);
    m_iSendLength = iLength + kSecurePacketOverhead;
    const uint8_t before = m_bPacketCounter++;
    // After the packets with counter 0, 8, 16 and so on the position returns to 0, so the packet
    // that follows each carries the restart flag. Packets 1, 2 and 10 restart the keystream for
    // certain; packet 3 goes on where packet 2 ended.
    if (before % 8 == 0)
        m_iSendPosition = 0;
    if (m_pLogger != nullptr && m_pLogger->GetLogLevel() <= 0) {
        CXMLLogMessage message(L"Encoding secure message");
        message.AddIntParameter(L"key-pos", iKeyPosition);
        message.AddIntParameter(L"length", iLength);
        message.Log(m_pLogger, 0);
    }
}

void SecureSession::DecodeBuffer(const uint8_t* pPacket, int iLength)
{
    CTraceScope scope("SeS::DB");
    // Follows the sender's restart before the first byte is decoded. This brings both ends back in
    // step if their positions have drifted apart.
    if ((ReadU16BE(pPacket + 9) & kSecureFlagKeyRestart) != 0)
        m_iReceivePosition = 0;
    // Not negative, because ReceiveSecurePacket has refused packets shorter than the overhead.
    const int n = iLength - kSecurePacketOverhead;
    if (m_pLogger != nullptr && m_pLogger->GetLogLevel() <= 0) {
        CXMLLogMessage message(L"Decoding secure message");
        message.AddIntParameter(L"key-pos", m_iReceivePosition);
        message.AddIntParameter(L"decode-len", n);
        message.Log(m_pLogger, 0);
    }
    uint8_t* pOut = m_decodeBuffer.GetData();
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
        pOut[i] = static_cast<uint8_t>(pPacket[kSecurePacketHeaderSize + i] ^ m_keystream[m_iReceivePosition]);
        if (++m_iReceivePosition >= m_iKeyLength)
            m_iReceivePosition = 0;
        sum += pOut[i];
    }
    const uint16_t checksum = ReadU16BE(pPacket + 7);
    // The field is 0 also when the low 16 bits of the sum are 0, and then no comparison is made.
    // The receive position has moved on either way, so a dropped packet does not shift the next
    // one.
    if (checksum == 0 || checksum == (sum & 0xFFFFu)) {
        m_iDecodedLength = n;
    } else {
        Info(L"Checksum failed - droping packet");
        m_iDecodedLength = 0;
    }
}

void SecureSession::ForwardDecodedBuffer()
{
    CTraceScope scope("SeS::FDB");
    const uint8_t* pPtr = m_decodeBuffer.GetData();
    STraceVariable pointer, size;
    InitTraceVariable(&pointer, "pPtr", &pPtr, TracePointer);
    InitTraceVariable(&size, "mInPacketSize", &m_iDecodedLength, TraceInt32);
    AddTraceVariable(&scope, &pointer);
    AddTraceVariable(&scope, &size);
    // Called with length 0 too, after an empty or dropped block; the handler then has nothing to
    // read.
    if (m_pHandler != nullptr)
        m_pHandler->DeliverData(pPtr, m_iDecodedLength);
}

// Sends whatever the send buffer holds, which is how SendSecurePacket repeats the last exchange
// packet. Returns true only when the link took the whole packet.
bool SecureSession::SendCurrentPacket(bool bControl)
{
    if (m_pHandler == nullptr || m_iSendLength < kSecurePacketOverhead)
        return false;
    // The link holds this reference until it reports the packet done.
    AddRef();
    const int iResult = m_pHandler->SendRawData(m_sendBuffer.GetData(), m_iSendLength, this, bControl);
    // The reference was taken before the call because the link may report the packet done while
    // still inside it. If the link took part of the packet, the reference stays although the
    // result is false.
    if (iResult <= 0)
        Release();  // not taken: no completion will come
    return iResult == m_iSendLength;
}

bool SecureSession::EncodeAndSend(const uint8_t* pData, int iLength, bool bControl)
{
    const int32_t iPosition = m_iSendPosition;
    const uint8_t bCounter = m_bPacketCounter;
    EncodeBuffer(pData, iLength);
    if (SendCurrentPacket(bControl))
        return true;
    // The peer never got these bytes. Without stepping back, the next block would be encoded at a
    // keystream position the peer has not reached.
    m_iSendPosition = iPosition;
    m_bPacketCounter = bCounter;
    return false;
}

SecureSession::EStoreResult SecureSession::StorePendingPacket(const void* pData, int iLength,
                                                              IDataTransportHandler* pCompletion)
{
    CTraceScope scope("SeS::SP");
    // Compares with the newest queued block only; equal length and bytes count as a repeat, even
    // when the pointer differs.
    if (m_iPendingCount > 0) {
        const SPendingBlock& last = m_pending[m_iPendingCount - 1];
        if (last.iLength == iLength &&
            (iLength == 0 || std::memcmp(last.block.GetData(), pData, static_cast<size_t>(iLength)) == 0))
            return StoreDuplicate;
    }
    if (m_iPendingCount >= kSecureMaxPendingBlocks)
        return StoreFull;
    SPendingBlock& entry = m_pending[m_iPendingCount];
    if (iLength > 0) {
        if (entry.block.Reserve(iLength) == nullptr)
            return StoreNoMemory;
        // The bytes are copied, as the block may wait for the whole exchange. pData is kept just
        // to name the block in its completion.
        std::memcpy(entry.block.GetData(), pData, static_cast<size_t>(iLength));
    }
    entry.iLength = iLength;
    entry.pData = pData;
    entry.pHandler = pCompletion;
    // Counted last, so a failed allocation leaves the queue unchanged.
    ++m_iPendingCount;
    return StoreAccepted;
}

// Sends the queued blocks in the order they came. The keystream must be set before this runs. A
// block that the link refuses is reported with -1 and not queued again.
void SecureSession::FlushPendingBlocks()
{
    const int iCount = m_iPendingCount;
    m_iPendingCount = 0;
    for (int i = 0; i < iCount; ++i) {
        SPendingBlock& entry = m_pending[i];
        const bool bSent = EncodeAndSend(entry.block.GetData(), entry.iLength, true);
        Complete(entry.pData, entry.iLength, entry.pHandler, bSent ? TRANSPORT_RESULT_SENT : -1);
    }
}

// Encodes and sends at once when the session is established; otherwise queues the block and, where
// needed, starts the exchange. True means taken, which for a queued block does not yet mean sent:
// its result comes from FlushPendingBlocks or Reset.
bool SecureSession::SendSecurePacket(const void* pData, int iLength, IDataTransportHandler* pCompletion)
{
    CTraceScope scope("SeS::SSP");
    if (iLength < 0 || (iLength > 0 && pData == nullptr))
        return false;
    if (iLength > kSecureMaxPayload || m_sendBuffer.GetSize() < kSecureSessionBufferSize) {
        Error(L"SendSecurePacket - buffer overflow");
        return false;
    }
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    if (m_iStage == SECURE_STAGE_ESTABLISHED) {
        if (m_iKeyLength < 1 || !EncodeAndSend(pBytes, iLength, false))
            return false;
        Complete(pData, iLength, pCompletion, TRANSPORT_RESULT_SENT);
        return true;
    }
    // A new connection request only where no exchange is under way: a
    // request sent in the middle of one would make both ends drop each
    // other's packets.
    if (m_iStage == SECURE_STAGE_INITIAL || (m_iStage == SECURE_STAGE_CLIENT_REQUESTED && m_iPendingCount == 0)) {
        MakeControlPacket(SECURE_CONNECTION_REQUEST);
        // If the send below fails, the block is not queued. The next call then finds this stage
        // with an empty queue and repeats the request.
        m_iStage = SECURE_STAGE_CLIENT_REQUESTED;
        if (!SendCurrentPacket(true))
            return false;
        Info(L"Secure session connection request was sent");
    }
    switch (StorePendingPacket(pData, iLength, pCompletion)) {
    case StoreAccepted:
        return true;
    case StoreDuplicate:
        // The caller repeats a block: the exchange is stuck, so its last
        // packet goes out again.
        if (!SendCurrentPacket(true))
            return false;
        Info(L"Resending last secure request packet");
        // The repeated block is not stored; it is reported as sent while the first copy keeps its
        // place in the queue.
        Complete(pData, iLength, pCompletion, TRANSPORT_RESULT_SENT);
        return true;
    case StoreFull:
    case StoreNoMemory:
        break;
    }
    return false;
}

void SecureSession::HandleConnectionRequest()
{
    Info(L"Secure session connection request was recieved");
    m_iStage = SECURE_STAGE_SERVER_KEY_SENT;
    // The first use in the process generates the pair, so this call can take long. The session's
    // copy is needed again in HandleKeyConfirm.
    m_keyPair = GetProcessRSAKeyPair();
    // A key request that never left lets the peer's repeated request in.
    if (!MakeKeyRequestPacket() || !SendCurrentPacket(true))
        m_iStage = SECURE_STAGE_INITIAL;
}

void SecureSession::HandleKeyRequest(const uint8_t* pPayload, int iLength)
{
    SRSAKey serverKey;
    // Without a usable key there is nobody to encrypt for, so the error goes to the handler and
    // the stage stays.
    if (!ParseRSAPublicKeyText(reinterpret_cast<const char*>(pPayload), static_cast<size_t>(iLength), serverKey)) {
        Error(L"Invalid secure key request");
        return;
    }
    m_iStage = SECURE_STAGE_CLIENT_CONFIRMED;
    if (!MakeKeystreamParameters() || !MakeKeyConfirmPacket(serverKey))
        return;
    // The result may be ignored: the packet stays in the send buffer, and SendSecurePacket sends
    // it again when the caller repeats its last block.
    SendCurrentPacket(true);
}

void SecureSession::HandleKeyConfirm(const uint8_t* pPayload, int iLength)
{
    std::string plain;
    if (!TryDecryptRSAText(reinterpret_cast<const char*>(pPayload), TextLength(pPayload, iLength), m_keyPair,
                           kMaxConfirmPlainBytes, plain)) {
        Error(L"Invalid secure key confirmation");
        return;
    }
    // Asked before the full parse, so that a bad length gets its own message.
    if (IsKeyLengthOutOfRange(plain)) {
        Error(L"Confirmation key overflow");
        return;
    }
    int32_t iKeyLength = 0;
    BigInt seed, modulus;
    if (!ParseKeystreamParameters(plain, iKeyLength, seed, modulus) || !SetXKey(iKeyLength, seed, modulus)) {
        Error(L"Invalid secure key confirmation");
        return;
    }
    m_iStage = SECURE_STAGE_ESTABLISHED;
    MakeControlPacket(SECURE_ENCRYPTION_CONFIRMED);
    // Must go out before the queued blocks: the peer still waits for this content type and would
    // drop data, and FlushPendingBlocks reuses the send buffer.
    SendCurrentPacket(true);
    Info(L"Secure session encryption confirmed");
    // Blocks this side queued while it answered the exchange.
    FlushPendingBlocks();
}

void SecureSession::HandleEncryptionConfirmed()
{
    Info(L"Secure session connection confirmed");
    // This end builds its keystream only now, from the numbers it sent. SetXKey receives the
    // session's own members here.
    if (!SetXKey(m_iKeyLength, m_seed, m_modulus)) {
        Error(L"Invalid secure key confirmation");
        return;
    }
    m_iStage = SECURE_STAGE_ESTABLISHED;
    FlushPendingBlocks();
}

// Checks size and version, then passes the packet to the handler for its content type. A broken
// size is an error, while an unknown version or unexpected type just drops the packet and leaves
// the session as it was.
void SecureSession::ReceiveSecurePacket(const uint8_t* pPacket, int iLength)
{
    CTraceScope scope("SeS::RSP");
    uint16_t spContentType = 0;
    const char* szStage = "Initial";
    STraceVariable buffer, length, contentType, stage;
    InitTraceVariable(&buffer, "buffer", &pPacket, TracePointer);
    InitTraceVariable(&length, "length", &iLength, TraceInt32);
    InitTraceVariable(&contentType, "spContentType", &spContentType, TraceUInt16);
    InitTraceVariable(&stage, "szStage", &szStage, TraceString);
    AddTraceVariable(&scope, &buffer);
    AddTraceVariable(&scope, &length);
    AddTraceVariable(&scope, &contentType);
    AddTraceVariable(&scope, &stage);

    if (iLength > kSecureMaxPacket || m_decodeBuffer.GetSize() < kSecureSessionBufferSize ||
        m_sendBuffer.GetSize() < kSecureSessionBufferSize) {
        Error(L"ReceiveSecurePacket - buffer overflow");
        return;
    }
    // Shorter than a header and its pad byte: nothing in it can be read.
    if (pPacket == nullptr || iLength < kSecurePacketOverhead) {
        Error(L"ReceiveSecurePacket - packet too short");
        return;
    }
    if (pPacket[2] != kSecurePacketVersion) {
        Info(L"Unsupported packet version - droping packet");
        return;
    }
    spContentType = ReadU16BE(pPacket + 14);
    // One comparison enforces the order of the exchange. A connection request that arrives while
    // this end waits for a key is dropped here, for example, and so is data before the session is
    // established.
    if (spContentType != m_iStage) {
        szStage = "Unexpected content";
        wchar_t wszText[256];
        FormatTextW(wszText, 256, L"Unexpected content packet. Expected:%d Received:%d", m_iStage,
                    static_cast<int>(spContentType));
        Info(wszText);
        return;
    }
    szStage = "switch content type";
    const uint8_t* pPayload = pPacket + kSecurePacketHeaderSize;
    // Leaves out the pad byte as well as the header; 0 for a control packet.
    const int iPayloadLength = iLength - kSecurePacketOverhead;
    switch (spContentType) {
    case SECURE_CONNECTION_REQUEST:
        HandleConnectionRequest();
        break;
    case SECURE_KEY_REQUEST:
        HandleKeyRequest(pPayload, iPayloadLength);
        break;
    case SECURE_KEY_CONFIRM:
        HandleKeyConfirm(pPayload, iPayloadLength);
        break;
    case SECURE_ENCRYPTION_CONFIRMED:
        HandleEncryptionConfirmed();
        break;
    case SECURE_DATA:
        DecodeBuffer(pPacket, iLength);
        ForwardDecodedBuffer();
        break;
    default:
        break;
    }
}
