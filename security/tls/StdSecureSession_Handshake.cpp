// The handshake of the session, both roles: RSA key exchange, three CBC
// suites, no compression, resumption, renegotiation or client certificates.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <nettle/bignum.h>
#include <nettle/rsa.h>

#include "core/Randomizer.h"
#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/Base64.h"
#include "platform/SecureRandom.h"
#include "security/ciphers/RSAPower.h"
#include "security/ciphers/RSAPrivateOperation.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Handshake message types, not record types. The senders write the same numbers in hex, 0x0B for
// CERTIFICATE for example. HELLO_REQUEST and SERVER_KEY_EXCHANGE have no case in
// HandleHandshakeRecord and end in its default branch as unexpected.
enum : uint8_t {
    HELLO_REQUEST = 0,
    CLIENT_HELLO = 1,
    SERVER_HELLO = 2,
    CERTIFICATE = 11,
    SERVER_KEY_EXCHANGE = 12,
    CERTIFICATE_REQUEST = 13,
    SERVER_HELLO_DONE = 14,
    CLIENT_KEY_EXCHANGE = 16,
    FINISHED = 20,
};

// iCode is the two-byte suite code on the wire; iCipherType uses the numbering of m_iCipherType.
struct SCipherSuite {
    int iCode;
    int iCipherType;
};

// In the order of preference.
constexpr SCipherSuite kSuites[] = {{0x0035, 3}, {0x002F, 2}, {0x000A, 1}};
constexpr int kSuiteCount = sizeof(kSuites) / sizeof(kSuites[0]);
// Limits the certificates after the server's own. Further ones are still parsed and counted but
// not stored.
constexpr size_t kMaxChainCertificates = 10;

// Guards the two texts and the cached key below. Sessions copy what they need and release it
// before they send or do the private operation.
std::mutex g_credentialsLock;
std::string g_serverCertificate;
std::string g_serverPrivateKey;
// The key read from g_serverPrivateKey, kept until the key changes: reading
// it and preparing its numbers costs as much as a private operation.
std::shared_ptr<const CRSAPrivateOperation> g_pServerKey;

// Wipes the old text before the assignment, which may free the old buffer without clearing it. The
// caller holds g_credentialsLock.
void ReplaceSecretText(std::string& target, const char* szText)
{
    if (!target.empty())
        explicit_bzero(target.data(), target.size());
    target = szText != nullptr ? szText : "";
}

std::vector<uint8_t> DecodeBase64Text(const std::string& text)
{
    // Four characters give three bytes, and the extra 3 cover an incomplete last group: 10
    // characters get room for 9 bytes. The vector is then cut to the count the decoder returned.
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    bytes.resize(Base64Decode(text.data(), text.size(), bytes.data(), bytes.size()));
    return bytes;
}

// Reads a big-endian length; three bytes must be readable at p. The bytes 00 01 05 give 261.
uint32_t Get24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// The value must be below 2^24, since higher bits are dropped.
void Put24(std::vector<uint8_t>& out, size_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Append(std::vector<uint8_t>& out, const uint8_t* p, size_t n)
{
    out.insert(out.end(), p, p + n);
}

// Random bytes none of which is 0 (the PKCS #1 type 2 padding).
bool FillNonZeroRandom(uint8_t* p, size_t n)
{
    if (!PlatformGetRandomBytes(p, n))
        return false;
    for (size_t i = 0; i < n; ++i) {
        // A zero byte would look like the end of the padding to the decrypting side. Only the byte
        // in question is drawn again.
        while (p[i] == 0) {
            if (!PlatformGetRandomBytes(&p[i], 1))
                return false;
        }
    }
    return true;
}

// 0xFF when the bytes are equal, else 0, in time that depends only on n.
uint8_t EqualMask(uint8_t a, uint8_t b)
{
    // Equal bytes give (0 + 255) >> 8 = 0, and 0 - 1 wraps to all ones, cut to 0xFF. A difference
    // of 1 to 255 gives sums of 256 to 510, so the shift yields 1 and the result is 0. There is no
    // branch on the values.
    const unsigned difference = static_cast<unsigned>(a ^ b);
    return static_cast<uint8_t>(((difference + 0xFFu) >> 8) - 1u);
}

} // namespace

void SetServerCertificate(const char* szText)
{
    std::lock_guard<std::mutex> lock(g_credentialsLock);
    ReplaceSecretText(g_serverCertificate, szText);
}

void SetServerPrivateKey(const char* szText)
{
    std::lock_guard<std::mutex> lock(g_credentialsLock);
    ReplaceSecretText(g_serverPrivateKey, szText);
    // The next key exchange reads the new text. A session that already holds the old key through
    // its shared pointer finishes with it.
    g_pServerKey.reset();
}

// Takes handshake messages with their 4-byte header but without the record header. Both hashes
// always run, because the Finished values of SSL 3.0 and TLS 1.0 alike are built from MD5 and
// SHA-1 together. Each message must pass here once and in wire order, or the two sides' Finished
// values differ.
void CStdSecureSession::UpdateHandshakeHash(const uint8_t* pData, size_t length)
{
    CTraceScope scope("SSS::UHH");
    md5_update(&m_md5Handshake, length, pData);
    sha1_update(&m_sha1Handshake, length, pData);
    if (m_bVerbose && IsLogEnabled(0)) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string hex;
        hex.reserve(length * 2);
        for (size_t i = 0; i < length; ++i) {
            hex.push_back(kHex[pData[i] >> 4]);
            hex.push_back(kHex[pData[i] & 15]);
        }
        CXMLLogMessage message(L"Update-Handshake");
        message.AddStringParameter(L"Data", std::move(hex));
        LogMessage(0, message);
    }
}

// Returns the row in kSuites or -1. A smaller row means a preferred suite, which HandleClientHello
// relies on.
int CStdSecureSession::FindCipherSuite(int iCode) const
{
    CTraceScope scope("SSS::FSCS");
    for (int i = 0; i < kSuiteCount; ++i) {
        if (kSuites[i].iCode == iCode)
            return i;
    }
    return -1;
}

// iRow must be a valid row, so callers rule out -1 first. m_bSuiteChosen takes the result of
// CreateCipher: if that fails it stays false, and both hello handlers return it as their own
// result.
void CStdSecureSession::ChooseSuite(int iRow)
{
    m_iSuiteIndex = iRow;
    m_iCipherType = kSuites[iRow].iCipherType;
    m_bSuiteChosen = CreateCipher();
}

// Fills 32 bytes: the low 32 bits of the current time, big endian, then 28 random bytes. False
// when the system's random source fails.
bool CStdSecureSession::MakeHelloRandom(uint8_t* pRandom)
{
    const int64_t llNow = GetProcessRandomizer()->GetEffective()->GetCurrentTime();
    const uint32_t dwNow = static_cast<uint32_t>(llNow);
    pRandom[0] = static_cast<uint8_t>(dwNow >> 24);
    pRandom[1] = static_cast<uint8_t>(dwNow >> 16);
    pRandom[2] = static_cast<uint8_t>(dwNow >> 8);
    pRandom[3] = static_cast<uint8_t>(dwNow);
    return PlatformGetRandomBytes(pRandom + 4, kRandomSize - 4);
}

// The message must fit one record, as it is not split here; senders of variable length check that
// themselves. Type 22 marks a handshake record, and its 5 header bytes stay out of the hash.
bool CStdSecureSession::SendHandshakeMessage(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> record = {22, 3, m_protocolMinor, static_cast<uint8_t>(message.size() >> 8),
                                   static_cast<uint8_t>(message.size())};
    Append(record, message.data(), message.size());
    UpdateHandshakeHash(message.data(), message.size());
    return SendPlainRecord(record.data(), record.size());
}

bool CStdSecureSession::SendClientHello()
{
    CTraceScope scope("SSS::SCH");
    uint8_t sessionId[4];
    if (!MakeHelloRandom(m_clientRandom) || !PlatformGetRandomBytes(sessionId, sizeof(sessionId)))
        return false;
    // The lengths are fixed and must change with the contents. The body has 0x31 = 49 bytes:
    // version 2, random 32, session ID 1 + 4, suites 2 + 6, compression 1 + 1. The message header
    // adds 4, which makes the record length 0x35 = 53.
    std::vector<uint8_t> record = {0x16, 0x03, m_clientHelloMinor, 0x00, 0x35, 0x01,
                                   0x00, 0x00, 0x31, 0x03, m_clientHelloMinor};
    Append(record, m_clientRandom, kRandomSize);
    record.push_back(4);
    Append(record, sessionId, sizeof(sessionId));
    // Six bytes of suites in the order of kSuites, then one compression method, 0 for none. A
    // change to kSuites has to be repeated here.
    const uint8_t tail[] = {0x00, 0x06, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A, 0x01, 0x00};
    Append(record, tail, sizeof(tail));
    // Hashed and sent directly, since SendHandshakeMessage would put m_protocolMinor into the
    // record header, and that is still 0 (SSL 3.0) until the ServerHello arrives.
    UpdateHandshakeHash(record.data() + kHeaderSize, record.size() - kHeaderSize);
    const bool bSent = SendPlainRecord(record.data(), record.size());
    LogText(0, L"Sent Client Hello Message");
    return bSent;
}

bool CStdSecureSession::HandleClientHello(const uint8_t* p, size_t n)
{
    CTraceScope scope("SSS::HCH");
    // Version, random and the session ID's length byte, 35 bytes in all, must be there before they
    // are read.
    if (n < 2 + kRandomSize + 1)
        return false;
    const uint8_t major = p[0];
    const uint8_t minor = p[1];
    if (major < 3 || (major == 3 && minor == 0 && !m_bAllowSsl3)) {
        if (IsLogEnabled(3)) {
            CXMLLogMessage message(L"Client hello incompatible version");
            message.AddIntParameter(L"Client-Major", major);
            message.AddIntParameter(L"Client-Minor", minor);
            LogMessage(3, message);
        }
        return false;
    }
    // The offered version is kept apart from the negotiated one because the client repeats it at
    // the start of its premaster secret, where HandleClientKeyExchange checks it.
    m_helloMajor = major;
    m_helloMinor = minor;
    // Anything newer than TLS 1.0 is answered with TLS 1.0: an offer of 3.3 gives minor 1, an
    // offer of 3.0 gives 0.
    m_protocolMinor = major > 3 || minor > 1 ? 1 : minor;
    std::memcpy(m_clientRandom, p + 2, kRandomSize);
    size_t pos = 2 + kRandomSize;
    // Skips the session ID, as nothing is resumed. If its length points past the end, the next
    // test fails and the hello is refused for lack of a suite.
    pos += 1 + static_cast<size_t>(p[pos]);
    int iBest = -1;
    if (pos + 2 <= n) {
        const size_t suitesLength = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        // Bounded both by the declared length and by the message itself, so an overstated length
        // reads nothing beyond n.
        for (size_t i = 0; i + 1 < suitesLength && pos + i + 1 < n; i += 2) {
            const int iRow = FindCipherSuite(p[pos + i] << 8 | p[pos + i + 1]);
            // The server's order decides, not the client's: an offer of 0x000A then 0x0035 finds
            // rows 2 and 0, and row 0 (AES-256) wins.
            if (iRow >= 0 && (iBest < 0 || iRow < iBest))
                iBest = iRow;
        }
    }
    // Compression methods and extensions are not examined.
    if (iBest < 0) {
        LogText(3, L"Client Hello: Failed to find cipher");
        return false;
    }
    ChooseSuite(iBest);
    if (IsLogEnabled(1)) {
        CXMLLogMessage message(L"Received Client Hello");
        message.AddIntParameter(L"Client-Minor", minor);
        message.AddIntParameter(L"Protocol-Minor", m_protocolMinor);
        message.AddIntParameter(L"Selected-Suite", kSuites[iBest].iCode);
        LogMessage(1, message);
    }
    return m_bSuiteChosen;
}

// ChooseSuite must have run, because the suite code is taken from the row in m_iSuiteIndex, which
// is -1 before that.
bool CStdSecureSession::SendServerHello()
{
    CTraceScope scope("SSS::SSH");
    uint8_t sessionId[4];
    if (!MakeHelloRandom(m_serverRandom) || !PlatformGetRandomBytes(sessionId, sizeof(sessionId)))
        return false;
    // The length 0x2A = 42 counts version 2, random 32, session ID 1 + 4, suite 2 and compression
    // 1.
    std::vector<uint8_t> message = {0x02, 0x00, 0x00, 0x2A, 0x03, m_protocolMinor};
    Append(message, m_serverRandom, kRandomSize);
    message.push_back(4);
    Append(message, sessionId, sizeof(sessionId));
    message.push_back(static_cast<uint8_t>(kSuites[m_iSuiteIndex].iCode >> 8));
    message.push_back(static_cast<uint8_t>(kSuites[m_iSuiteIndex].iCode));
    message.push_back(0);
    const bool bSent = SendHandshakeMessage(message);
    LogText(0, L"Sent Server Hello Message");
    return bSent;
}

bool CStdSecureSession::SendCertificate()
{
    CTraceScope scope("SSS::SdCer");
    std::string text;
    {
        // The text is copied under the lock, and decoding and sending happen without it.
        std::lock_guard<std::mutex> lock(g_credentialsLock);
        text = g_serverCertificate;
    }
    // A client has no key to prove a certificate with: it answers a request
    // with an empty list, which servers take as no client authentication.
    const std::vector<uint8_t> der = m_bServerRole ? DecodeBase64Text(text) : std::vector<uint8_t>();
    // The limit below adds 10 for the message header (4), the list length (3) and the certificate
    // length (3).
    const size_t n = der.size();
    // One record holds at most 16384 bytes.
    if (n + 10 > static_cast<size_t>(kMaxFragment))
        return false;
    std::vector<uint8_t> message = {0x0B};
    if (n == 0) {
        // No certificate (configured or wanted): an empty list.
        Put24(message, 3);
        Put24(message, 0);
    } else {
        // Three nested lengths: a certificate of 1000 bytes gives a body of 1006, a list of 1003
        // and an entry of 1000.
        Put24(message, n + 6);
        Put24(message, n + 3);
        Put24(message, n);
        Append(message, der.data(), n);
    }
    const bool bSent = SendHandshakeMessage(message);
    LogText(1, L"Sent Certificate Message");
    // A server without a certificate still sends the empty list but returns false, so its caller
    // ends the handshake. For a client the empty list counts as success.
    return bSent && (n > 0 || !m_bServerRole);
}

bool CStdSecureSession::SendServerHelloDone()
{
    CTraceScope scope("SSS::SSHD");
    const bool bSent = SendHandshakeMessage({0x0E, 0x00, 0x00, 0x00});
    LogText(0, L"Sent Server Hello Done Message");
    return bSent;
}

bool CStdSecureSession::HandleServerHello(const uint8_t* p, size_t n)
{
    CTraceScope scope("SSS::HSH");
    if (n < 2 + kRandomSize + 1)
        return false;
    const uint8_t minor = p[1];
    // Only TLS 1.0 and (when allowed) SSL 3.0 were offered.
    if (minor > 1 || (minor == 0 && !m_bAllowSsl3)) {
        if (IsLogEnabled(3)) {
            CXMLLogMessage message(L"Server hello incompatible version");
            message.AddIntParameter(L"Server-Major", p[0]);
            message.AddIntParameter(L"Server-Minor", minor);
            LogMessage(3, message);
        }
        return false;
    }
    // Settles the version for everything after this: record headers, the form of the key exchange
    // and the kind of Finished value.
    m_protocolMinor = minor;
    std::memcpy(m_serverRandom, p + 2, kRandomSize);
    // The suite follows the session ID. With an ID of 32 bytes it starts at 67, so the message
    // needs at least 70 bytes.
    const size_t pos = 2 + kRandomSize + 1 + static_cast<size_t>(p[2 + kRandomSize]);
    if (pos + 3 > n)
        return false;
    const int iCode = p[pos] << 8 | p[pos + 1];
    const int iCompression = p[pos + 2];
    const int iRow = FindCipherSuite(iCode);
    // Every row of kSuites was offered, so any of them is acceptable. Compression must be 0, the
    // only method offered.
    if (iRow < 0 || iCompression != 0) {
        if (IsLogEnabled(3)) {
            CXMLLogMessage message(L"Invalid server cipher and/or compression method");
            message.AddIntParameter(L"Cipher0", p[pos]);
            message.AddIntParameter(L"Cipher1", p[pos + 1]);
            message.AddIntParameter(L"Compression-Method", iCompression);
            LogMessage(3, message);
        }
        return false;
    }
    ChooseSuite(iRow);
    if (IsLogEnabled(1)) {
        CXMLLogMessage message(L"Received Server Hello");
        message.AddIntParameter(L"Client-Minor", minor);
        message.AddIntParameter(L"Protocol-Minor", m_protocolMinor);
        message.AddIntParameter(L"Suite-Code", iCode);
        LogMessage(1, message);
    }
    return m_bSuiteChosen;
}

// Returns true for a malformed list as well, and stores nothing from a list that is too short. If
// no certificate is stored by then, HandleServerHelloDone ends the handshake.
bool CStdSecureSession::HandleServerCertificate(const uint8_t* p, size_t n)
{
    CTraceScope scope("SSS::HSC");
    if (n < 3)
        return true;
    const size_t listLength = Get24(p);
    if (3 + listLength > n)
        return true;
    const size_t end = 3 + listLength;
    int iCount = 0;
    m_serverChain.clear();
    for (size_t pos = 3; pos + 3 <= end;) {
        const size_t length = Get24(p + pos);
        // An entry that runs past the list ends the loop; the entries before it are kept.
        if (pos + 3 + length > end)
            break;
        // The first certificate is the server's own and supplies the public key; the others go to
        // the chain.
        if (iCount == 0)
            m_serverCertificate.assign(p + pos + 3, p + pos + 3 + length);
        else if (m_serverChain.size() < kMaxChainCertificates)
            m_serverChain.emplace_back(p + pos + 3, p + pos + 3 + length);
        ++iCount;
        pos += 3 + length;
    }
    if (IsLogEnabled(1)) {
        CXMLLogMessage message(L"Received Certificates");
        message.AddIntParameter(L"count", iCount);
        message.AddIntParameter(L"total-size", static_cast<int>(listLength));
        LogMessage(1, message);
    }
    return true;
}

bool CStdSecureSession::CreatePreMasterSecret()
{
    CTraceScope scope("SSS::CPMS");
    m_preMasterSecret.assign(kMasterSecretSize, 0);
    // The first two bytes carry the version offered in the ClientHello, not the negotiated one,
    // because that is what the server compares. The other 46 bytes are random.
    m_preMasterSecret[0] = 3;
    m_preMasterSecret[1] = m_clientHelloMinor;
    m_bPreMasterKnown = PlatformGetRandomBytes(m_preMasterSecret.data() + 2, kMasterSecretSize - 2);
    return m_bPreMasterKnown;
}

bool CStdSecureSession::SendClientKeyExchange()
{
    CTraceScope scope("SSS::SCKE");
    // Validation comes before the key is used, so the secret is never encrypted for a server whose
    // certificate was refused.
    if (!ValidateServerCertificate())
        return false;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    int iAlert = 0;
    if (!FindPublicKey(modulus, exponent, iAlert)) {
        LogText(2, L"Failed to find server public key in certificate");
        return false;
    }
    const size_t k = modulus.size();
    if (k <= 51 || m_preMasterSecret.size() != kMasterSecretSize)
        return false;
    // PKCS #1 type 2 block: 00 02, k - 51 nonzero padding bytes, 00, then the 48-byte secret. With
    // k = 256 the padding fills 2 to 206, the zero is at 207 and the secret takes 208 to 255.
    std::vector<uint8_t> block(k);
    block[0] = 0x00;
    block[1] = 0x02;
    if (!FillNonZeroRandom(block.data() + 2, k - 51))
        return false;
    block[k - 49] = 0x00;
    std::memcpy(block.data() + k - 48, m_preMasterSecret.data(), kMasterSecretSize);
    std::vector<uint8_t> encrypted(k);
    const bool bEncrypted = RSAPublicPower(modulus.data(), k, exponent.data(), exponent.size(), block.data(), k,
                                           encrypted.data(), k);
    // The block holds the secret in the clear, so it is wiped before the result is looked at.
    explicit_bzero(block.data(), block.size());
    if (!bEncrypted)
        return false;
    std::vector<uint8_t> message = {0x10};
    // TLS puts a two-byte length before the encrypted secret and SSL 3.0 does not: for k = 256 the
    // body has 258 or 256 bytes.
    const bool bTls = m_protocolMinor != 0;
    Put24(message, k + (bTls ? 2 : 0));
    if (bTls) {
        message.push_back(static_cast<uint8_t>(k >> 8));
        message.push_back(static_cast<uint8_t>(k));
    }
    Append(message, encrypted.data(), k);
    if (message.size() > static_cast<size_t>(kMaxFragment))
        return false;
    const bool bSent = SendHandshakeMessage(message);
    LogText(0, L"Sent Client Key Exchange Message");
    return bSent;
}

// Returns false, with m_bPreMasterKnown still unset, only for what can be told without decrypting:
// no usable key, wrong lengths or no random bytes. Once decryption is attempted the result is
// true, whatever came out.
bool CStdSecureSession::HandleClientKeyExchange(const uint8_t* p, size_t n)
{
    CTraceScope scope("SSS::HCKE");
    std::shared_ptr<const CRSAPrivateOperation> pKey;
    {
        std::lock_guard<std::mutex> lock(g_credentialsLock);
        // The first handshake after a key change reads the key while holding the lock, so other
        // sessions wait and then share it.
        if (g_pServerKey == nullptr) {
            std::vector<uint8_t> der = DecodeBase64Text(g_serverPrivateKey);
            if (der.empty()) {
                LogText(3, L"Failed to initialize private key iterator");
                return false;
            }
            auto pRead = std::make_shared<const CRSAPrivateOperation>(der.data(), der.size());
            explicit_bzero(der.data(), der.size());
            if (!pRead->IsValid()) {
                LogText(3, L"Failed to read private key using iterator");
                return false;
            }
            g_pServerKey = std::move(pRead);
        }
        // The shared pointer keeps the key alive if SetServerPrivateKey replaces it meanwhile, and
        // the slow private operation can run without the lock.
        pKey = g_pServerKey;
    }
    const size_t k = pKey->GetModulusLength();

    const uint8_t* pCipher = p;
    size_t cipherLength = n;
    if (m_protocolMinor != 0) {
        const size_t declared = n >= 2 ? static_cast<size_t>(p[0] << 8 | p[1]) : 0;
        // n < 2 is tested first, otherwise n - 2 would wrap around.
        if (n < 2 || declared > n - 2) {
            if (IsLogEnabled(2)) {
                CXMLLogMessage message(L"Invalid cipher length");
                message.AddIntParameter(L"Cipher-length", static_cast<int>(declared));
                message.AddIntParameter(L"Total-length", static_cast<int>(n));
                LogMessage(2, message);
            }
            return false;
        }
        pCipher = p + 2;
        cipherLength = declared;
    }
    // The block needs 59 bytes at least: 00 02, 8 padding bytes, 00 and the 48-byte secret.
    if (cipherLength < k || k < kMasterSecretSize + 11) {
        if (IsLogEnabled(2)) {
            CXMLLogMessage message(L"Invalid cipher length");
            message.AddIntParameter(L"Cipher-length", static_cast<int>(cipherLength));
            message.AddIntParameter(L"Key-length", static_cast<int>(k));
            LogMessage(2, message);
        }
        return false;
    }

    // Whatever the block holds, the handshake goes on with a secret: a
    // random one when decryption or the format fails, so that the answer
    // tells an attacker nothing about the padding.
    uint8_t substitute[kMasterSecretSize];
    // Drawn before decryption and in every case, so that neither the work done nor a failure here
    // depends on what the block holds.
    if (!PlatformGetRandomBytes(substitute, sizeof(substitute)))
        return false;
    std::vector<uint8_t> block(k, 0);
    const bool bDecrypted = pKey->Compute(pCipher, cipherLength, block.data(), k);

    // 00 02, at least 8 nonzero padding bytes, 00, then exactly 48 bytes that
    // start with the version the client offered.
    const size_t zeroAt = k - kMasterSecretSize - 1;
    // good stays 0xFF only while every check holds, and the checks all run without an early exit.
    // With k = 256, zeroAt is 207: padding is checked from 2 to 206 and the version at 208 and
    // 209.
    uint8_t good = bDecrypted ? 0xFF : 0x00;
    good &= EqualMask(block[0], 0x00);
    good &= EqualMask(block[1], 0x02);
    for (size_t i = 2; i < zeroAt; ++i)
        good &= static_cast<uint8_t>(~EqualMask(block[i], 0x00));
    good &= EqualMask(block[zeroAt], 0x00);
    good &= EqualMask(block[zeroAt + 1], m_helloMajor);
    good &= EqualMask(block[zeroAt + 2], m_helloMinor);
    m_preMasterSecret.assign(kMasterSecretSize, 0);
    // Picks bytewise without a branch: good = 0xFF takes the decrypted byte, good = 0 the
    // substitute. After a substitution the two sides hold different secrets, which shows only once
    // the client's protected records are checked.
    for (size_t i = 0; i < kMasterSecretSize; ++i)
        m_preMasterSecret[i] =
            static_cast<uint8_t>((block[zeroAt + 1 + i] & good) | (substitute[i] & static_cast<uint8_t>(~good)));
    explicit_bzero(block.data(), block.size());
    explicit_bzero(substitute, sizeof(substitute));
    m_bPreMasterKnown = true;
    if (good != 0)
        LogText(1, L"Client Key Exchange Accepted");
    else
        LogText(3, L"Client Key Exchange Failed");
    return true;
}

bool CStdSecureSession::SendChangeCipherSpec()
{
    CTraceScope scope("SSS::CC");
    // The check, the record and the flag share one lock hold, so no other writer can place a
    // record between them.
    CWriteLock lock(m_lock);
    if (m_bLocalCipherOn)
        return true;
    // Record type 20 with a body of one byte. It is not a handshake message and stays out of the
    // hashes.
    const uint8_t record[6] = {0x14, 0x03, m_protocolMinor, 0x00, 0x01, 0x01};
    const bool bSent = SendPlainRecord(record, sizeof(record));
    m_bLocalCipherOn = true;
    LogText(1, L"Sent Change Cipher Message");
    return bSent;
}

// Sends the value that ComputeFinishedValues stored last, so that must have run at the right point
// of the hash. bHashed is true for the client, whose Finished is covered by the server's; the
// server's own comes last and no later value needs it.
bool CStdSecureSession::SendFinished(bool bHashed)
{
    CTraceScope scope("SSS::FH");
    const bool bSsl = m_protocolMinor == 0;
    // The whole message has 40 bytes for SSL 3.0 and 16 for TLS.
    const uint8_t m = bSsl ? kSslFinishedSize : kTlsFinishedSize;
    const uint8_t* pValue = bSsl ? (m_bServerRole ? m_sslServerFinished : m_sslClientFinished)
                                 : (m_bServerRole ? m_tlsServerFinished : m_tlsClientFinished);
    std::vector<uint8_t> message = {0x14, 0x00, 0x00, m};
    Append(message, pValue, m);
    if (bHashed)
        UpdateHandshakeHash(message.data(), message.size());
    const bool bSent = EncryptAndSendContent(22, message.data(), static_cast<int>(message.size()), nullptr);
    LogText(1, L"Sent Handshake Finish Message");
    return bSent;
}

// Compares with the stored value of the other role. Failure marks the handshake as failed, and the
// alert is left to the caller. Success sets m_bPeerFinishedVerified but does not itself move the
// state to established.
bool CStdSecureSession::HandleFinished(const uint8_t* p, size_t n)
{
    CTraceScope scope("SSS::HFHM");
    const bool bSsl = m_protocolMinor == 0;
    const size_t m = bSsl ? kSslFinishedSize : kTlsFinishedSize;
    const uint8_t* pExpected = bSsl ? (m_bServerRole ? m_sslClientFinished : m_sslServerFinished)
                                    : (m_bServerRole ? m_tlsClientFinished : m_tlsServerFinished);
    // A wrong length counts as a difference. With the right length all bytes are compared, so the
    // time does not show where the first mismatch is.
    uint8_t difference = n == m ? 0 : 1;
    for (size_t i = 0; n == m && i < m; ++i)
        difference |= static_cast<uint8_t>(p[i] ^ pExpected[i]);
    if (difference != 0) {
        LogText(3, L"Failed to verify finished message");
        m_iHandshakeState = HANDSHAKE_FAILED;
        return false;
    }
    LogText(1, L"Finished Handshake Verified");
    m_bPeerFinishedVerified = true;
    return true;
}

bool CStdSecureSession::HandleServerHelloDone()
{
    LogText(1, L"Received Server Hello Done");
    if (m_serverCertificate.empty()) {
        SendAlert(2, 41);
        m_iHandshakeState = HANDSHAKE_FAILED;
        return true;
    }
    // The certificate message must precede the key exchange on the wire and in the hash.
    if (m_bCertificateRequested)
        SendCertificate();
    if (!CreatePreMasterSecret() || !SendClientKeyExchange()) {
        SendAlert(2, 42);
        m_iHandshakeState = HANDSHAKE_FAILED;
        return false;
    }
    // Each step feeds the next: premaster secret, master secret, key block, then the keys. All of
    // it must be done before the cipher is switched on.
    ComputeMasterSecret();
    ComputeKeyBlock();
    if (!SetKeysFromKeyBlock()) {
        SendAlert(2, 40);
        return false;
    }
    SendChangeCipherSpec();
    // Called twice on purpose. The first call covers everything up to the key exchange and gives
    // the client's value. SendFinished then adds that message to the hashes, and the second call
    // gives the value to expect from the server.
    ComputeFinishedValues();
    SendFinished(true);
    ComputeFinishedValues();
    return true;
}

bool CStdSecureSession::HandleHandshakeRecord(const uint8_t* pBody, int iLength)
{
    CTraceScope scope("SSS::HHR");
    const size_t length = iLength > 0 ? static_cast<size_t>(iLength) : 0;
    // The whole record is hashed before any message in it is handled, so replies sent from the
    // handlers follow it in the hash. The peer's Finished is thus already included when
    // HandleFinished runs, which is why the value to expect must be computed earlier.
    UpdateHandshakeHash(pBody, length);
    // Compared after each message to see whether a fatal alert was sent or received while it was
    // handled.
    const unsigned uFatalBefore = m_uFatalAlerts;
    bool bRecordOk = true;
    for (size_t pos = 0; pos + 4 <= length;) {
        const uint8_t type = pBody[pos];
        const size_t n = Get24(pBody + pos + 1);
        if (pos + 4 + n > length)
            break;  // never joined across records
        const uint8_t* p = pBody + pos + 4;
        pos += 4 + n;
        bool bOk = true;
        // Messages out of their place are unexpected, as is any hello once
        // established (no renegotiation).
        bool bUnexpected = false;
        switch (type) {
        case CLIENT_HELLO:
            if (!m_bServerRole || m_bSuiteChosen || m_iHandshakeState != HANDSHAKE_IDLE) {
                bUnexpected = true;
                break;
            }
            // Set before the reply, so that a second ClientHello is unexpected and a Send from now
            // on is held.
            m_iHandshakeState = HANDSHAKING;
            if (!HandleClientHello(p, n) || !SendServerHello() || !SendCertificate() || !SendServerHelloDone()) {
                SendAlert(2, 40);
                bOk = false;
            }
            break;
        case SERVER_HELLO:
            if (m_bServerRole || m_bSuiteChosen || m_iHandshakeState != HANDSHAKING) {
                bUnexpected = true;
                break;
            }
            if (!HandleServerHello(p, n)) {
                SendAlert(2, 40);
                bOk = false;
            }
            break;
        case CERTIFICATE:
            // m_bPreMasterKnown is set while ServerHelloDone is handled, so a later Certificate
            // cannot replace the one the secret was encrypted for.
            if (m_bServerRole || !m_bSuiteChosen || m_bPreMasterKnown) {
                bUnexpected = true;
                break;
            }
            bOk = HandleServerCertificate(p, n);
            break;
        case CERTIFICATE_REQUEST:
            if (m_bServerRole || !m_bSuiteChosen || m_bPreMasterKnown) {
                bUnexpected = true;
                break;
            }
            // Answered after ServerHelloDone, where the message belongs.
            m_bCertificateRequested = true;
            break;
        case SERVER_HELLO_DONE:
            if (m_bServerRole || !m_bSuiteChosen || m_bPreMasterKnown) {
                bUnexpected = true;
                break;
            }
            bOk = HandleServerHelloDone();
            break;
        case CLIENT_KEY_EXCHANGE:
            if (!m_bServerRole || !m_bSuiteChosen || m_bPreMasterKnown) {
                bUnexpected = true;
                break;
            }
            // The result is not used; m_bPreMasterKnown tells whether there is a secret to go on
            // with, real or substituted.
            HandleClientKeyExchange(p, n);
            if (!m_bPreMasterKnown) {
                SendAlert(2, 51);
                bOk = false;
                break;
            }
            ComputeMasterSecret();
            ComputeKeyBlock();
            if (!SetKeysFromKeyBlock()) {
                SendAlert(2, 40);
                bOk = false;
                break;
            }
            // Must happen now, before the client's Finished arrives and enters the hashes; this
            // gives the value HandleFinished compares with.
            ComputeFinishedValues();
            break;
        case FINISHED:
            // Only under the keys of this handshake: the peer must have
            // changed its cipher first.
            if (!m_bPeerCipherOn || m_bPeerFinishedVerified) {
                // A second Finished ends here too, once the first has been verified.
                bUnexpected = true;
                break;
            }
            if (!HandleFinished(p, n)) {
                SendAlert(2, 51);
                bOk = false;
                break;
            }
            if (m_bServerRole) {
                SendChangeCipherSpec();
                // Computed again because the server's value also covers the client's Finished,
                // which has been hashed since the last computation.
                ComputeFinishedValues();
                SendFinished(false);
            }
            // Held output goes out once both Finished messages are on the
            // wire, under the new keys.
            FlushPendingOutput();
            break;
        default:
            if (IsLogEnabled(0)) {
                CXMLLogMessage message(L"Handshake Message Arrived");
                message.AddIntParameter(L"Type", type);
                message.AddIntParameter(L"Size", static_cast<int>(n));
                LogMessage(0, message);
            }
            bUnexpected = true;
            break;
        }
        if (bUnexpected) {
            // Level 2 is fatal and 10 is unexpected_message.
            SendAlert(2, 10);
            bOk = false;
        }
        // One refused message marks the whole record as bad, even if later ones are handled well.
        if (!bOk)
            bRecordOk = false;
        // A fatal alert reset or closed the session: the rest of the record
        // belongs to a handshake that no longer exists.
        if (m_uFatalAlerts != uFatalBefore) {
            bRecordOk = false;
            break;
        }
    }
    return bRecordOk;
}
