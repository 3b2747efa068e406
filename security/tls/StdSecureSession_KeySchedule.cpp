// The key schedule of the session: SSL 3.0 and TLS 1.0 derivations of the
// master secret and key block, the record keys, and the Finished values.
// Nothing here is ever logged: every value is key material or derived from it.
#include <cstring>

#include <nettle/nettle-meta.h>

#include "core/TraceScope.h"
#include "security/ciphers/3DESCipher.h"
#include "security/ciphers/AESCipher.h"
#include "security/ciphers/HmacContext.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Sizes the stack buffers in PHash, which turns down any hash with a longer digest.
constexpr size_t kMaxDigestSize = 64;
constexpr size_t kMD5Size = 16;
constexpr size_t kSHA1Size = 20;
// Each run yields one 16-byte MD5 digest, so 26 runs cap the SSL derivation at 416 bytes.
constexpr int kSslLetterRuns = 26;  // "A" to 26 times "Z"

// explicit_bzero is used because a plain memset on a buffer about to go out of scope may be
// optimised away. Null and zero size are accepted, so the data() of an empty vector can be passed
// as it is.
void Wipe(void* p, size_t size)
{
    if (p != nullptr && size > 0)
        explicit_bzero(p, size);
}

// Nothing is touched for size 0, so a null pointer from an empty buffer is fine.
void Append(std::vector<uint8_t>& bytes, const void* p, size_t size)
{
    if (size > 0) {
        const auto* pBytes = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), pBytes, pBytes + size);
    }
}

// Both randoms in the given order.
std::vector<uint8_t> JoinRandoms(const uint8_t* pFirst, const uint8_t* pSecond)
{
    // The order matters to the callers: the master secret takes the client random first, the key
    // block the server random first.
    std::vector<uint8_t> seed;
    seed.reserve(2 * CStdSecureSession::kRandomSize);
    Append(seed, pFirst, CStdSecureSession::kRandomSize);
    Append(seed, pSecond, CStdSecureSession::kRandomSize);
    return seed;
}

} // namespace

// Has to run before ComputeKeyBlock, which takes its length from the sizes set here, and before
// SetKeysFromKeyBlock, which needs the encoder and decoder. Neither of them holds a key from the
// key block yet on return.
bool CStdSecureSession::CreateCipher()
{
    CTraceScope scope("SSS::CC");
    // Encoder and decoder go before the cipher that made them.
    m_pEncoder.reset();
    m_pDecoder.reset();
    m_pCipher.reset();
    switch (m_iCipherType) {
    case 1:
        m_pCipher = std::make_unique<C3DESCipher>();
        break;
    case 2:
        m_pCipher = std::make_unique<CAESCipher>(16);
        break;
    case 3:
        m_pCipher = std::make_unique<CAESCipher>(32);
        break;
    default:
        // No cipher, so no sizes either: nothing may be keyed from stale ones.
        m_iBlockSize = m_iKeySize = m_iIVSize = 0;
        m_savedIVStorage.clear();
        m_pSavedIV = nullptr;
        return false;
    }
    m_iBlockSize = m_pCipher->GetBlockSize();
    m_iKeySize = m_pCipher->GetKeySize();
    m_iIVSize = m_pCipher->GetIVSize();
    m_pEncoder = m_pCipher->NewEncoder();
    m_pDecoder = m_pCipher->NewDecoder();
    // The assignment may reallocate, so the raw pointer is taken again afterwards.
    m_savedIVStorage.assign(static_cast<size_t>(m_iIVSize), 0);
    m_pSavedIV = m_savedIVStorage.data();
    return true;
}

// Expands a secret to any length by chaining HMACs: each A(i) is hashed with the seed to give one
// digest of output. For 48 bytes, SHA-1 takes three rounds of 20, 20 and 8 bytes, MD5 three of 16.
// An unusable digest size leaves the output untouched.
void CStdSecureSession::PHash(const nettle_hash* pHash, const uint8_t* pSecret, size_t secretLength,
                              const uint8_t* pSeed, size_t seedLength, uint8_t* pOutput, size_t outputLength)
{
    CTraceScope scope("SSS::PH11");
    const size_t h = pHash->digest_size;
    if (h == 0 || h > kMaxDigestSize)
        return;
    CHmacContext chain;  // A(i) = HMAC(secret, A(i-1)), A(0) = seed
    chain.Init(pHash);
    chain.SetKey(secretLength, pSecret);
    // Copied after keying, so the secret is set up only once. The loop relies on both contexts
    // staying keyed after each Digest.
    CHmacContext output(chain);  // HMAC(secret, A(i) || seed)

    uint8_t a[kMaxDigestSize];
    uint8_t piece[kMaxDigestSize];
    chain.Update(seedLength, pSeed);
    chain.Digest(h, a);
    for (size_t written = 0; written < outputLength;) {
        output.Update(h, a);
        output.Update(seedLength, pSeed);
        output.Digest(h, piece);
        const size_t n = outputLength - written < h ? outputLength - written : h;
        std::memcpy(pOutput + written, piece, n);
        written += n;
        // The next A(i) is computed only if another piece is due. Update has taken in the old
        // value before Digest overwrites it in place.
        if (written < outputLength) {
            chain.Update(h, a);
            chain.Digest(h, a);
        }
    }
    Wipe(a, sizeof(a));
    Wipe(piece, sizeof(piece));
}

// XORs an MD5 stream keyed with the first half of the secret and a SHA-1 stream keyed with the
// second. The output must not overlap the secret or the seed, since the MD5 pass fills it before
// the SHA-1 pass reads them.
void CStdSecureSession::TlsPrf(const uint8_t* pSecret, size_t secretLength, const char* szLabel,
                               const uint8_t* pSeed, size_t seedLength, uint8_t* pOutput, size_t outputLength)
{
    CTraceScope scope("SSS::PRF11");
    std::vector<uint8_t> labelAndSeed;
    Append(labelAndSeed, szLabel, std::strlen(szLabel));
    Append(labelAndSeed, pSeed, seedLength);
    // With 48 bytes the halves are 0-23 and 24-47. With 5 bytes, half is 3 and the second starts
    // at 2, so byte 2 is in both.
    const size_t half = (secretLength + 1) / 2;
    const uint8_t* pSecond = pSecret + secretLength / 2;  // an odd length shares the middle byte

    std::vector<uint8_t> sha1Part(outputLength);
    PHash(&nettle_md5, pSecret, half, labelAndSeed.data(), labelAndSeed.size(), pOutput, outputLength);
    PHash(&nettle_sha1, pSecond, half, labelAndSeed.data(), labelAndSeed.size(), sha1Part.data(), outputLength);
    for (size_t i = 0; i < outputLength; ++i)
        pOutput[i] ^= sha1Part[i];
    Wipe(sha1Part.data(), sha1Part.size());
    Wipe(labelAndSeed.data(), labelAndSeed.size());
}

// Each round outputs MD5(secret || SHA1(letters || secret || A || B)), with a longer letter run
// each time to make the digests differ. 48 bytes take three rounds, with "A", "BB" and "CCC".
bool CStdSecureSession::SslKeyDerivation(const uint8_t* pSecret, size_t secretLength, const uint8_t* pRandomA,
                                         const uint8_t* pRandomB, uint8_t* pOutput, size_t outputLength)
{
    CTraceScope scope("SSS::PRFSSL");
    // A 27th round would overrun the letters buffer. On false the output has not been written.
    if (outputLength > kSslLetterRuns * kMD5Size)
        return false;
    uint8_t letters[kSslLetterRuns];
    uint8_t sha1Digest[kSHA1Size];
    uint8_t md5Digest[kMD5Size];
    for (size_t i = 1, written = 0; written < outputLength; ++i) {
        // For i = 3 this writes 'A' + 2, that is 'C', three times.
        std::memset(letters, 'A' + static_cast<int>(i) - 1, i);
        sha1_ctx sha1;
        sha1_init(&sha1);
        sha1_update(&sha1, i, letters);
        sha1_update(&sha1, secretLength, pSecret);
        sha1_update(&sha1, kRandomSize, pRandomA);
        sha1_update(&sha1, kRandomSize, pRandomB);
        sha1_digest(&sha1, kSHA1Size, sha1Digest);
        md5_ctx md5;
        md5_init(&md5);
        md5_update(&md5, secretLength, pSecret);
        md5_update(&md5, kSHA1Size, sha1Digest);
        md5_digest(&md5, kMD5Size, md5Digest);
        const size_t n = outputLength - written < kMD5Size ? outputLength - written : kMD5Size;
        std::memcpy(pOutput + written, md5Digest, n);
        written += n;
        // Both contexts have absorbed the secret and are new in each round, so they are cleared in
        // each round.
        Wipe(&sha1, sizeof(sha1));
        Wipe(&md5, sizeof(md5));
    }
    Wipe(sha1Digest, sizeof(sha1Digest));
    Wipe(md5Digest, sizeof(md5Digest));
    return true;
}

// Needs the pre-master secret and both randoms in place. A minor version above 2 matches neither
// branch and leaves the master secret as it was.
void CStdSecureSession::ComputeMasterSecret()
{
    CTraceScope scope("SSS::CMS");
    if (m_protocolMinor == 0) {
        // Another length leaves the master zero, so the Finished values fail.
        if (m_preMasterSecret.size() == kMasterSecretSize)
            SslKeyDerivation(m_preMasterSecret.data(), m_preMasterSecret.size(), m_clientRandom, m_serverRandom,
                             m_masterSecret, kMasterSecretSize);
        else
            Wipe(m_masterSecret, sizeof(m_masterSecret));
    } else if (m_protocolMinor <= 2) {
        std::vector<uint8_t> seed = JoinRandoms(m_clientRandom, m_serverRandom);
        TlsPrf(m_preMasterSecret.data(), m_preMasterSecret.size(), "master secret", seed.data(), seed.size(),
               m_masterSecret, kMasterSecretSize);
    }
}

// Needs the sizes from CreateCipher and a finished master secret. With 20-byte MAC secrets,
// 32-byte keys and 16-byte IVs the block is 2 * 68 = 136 bytes.
void CStdSecureSession::ComputeKeyBlock()
{
    CTraceScope scope("SSS::CKB");
    m_iKeyBlockLength = 2 * (kMACSecretSize + m_iKeySize + m_iIVSize);
    // Cleared before the assignment, which may free the old storage with key material still in it.
    Wipe(m_keyBlock.data(), m_keyBlock.size());
    m_keyBlock.assign(static_cast<size_t>(m_iKeyBlockLength), 0);
    m_pClientMACSecret = m_pServerMACSecret = nullptr;  // the block may have moved
    if (m_protocolMinor == 0) {
        // The server random comes first here, the reverse of the master secret derivation.
        SslKeyDerivation(m_masterSecret, kMasterSecretSize, m_serverRandom, m_clientRandom, m_keyBlock.data(),
                         m_keyBlock.size());
    } else if (m_protocolMinor <= 2) {
        std::vector<uint8_t> seed = JoinRandoms(m_serverRandom, m_clientRandom);
        TlsPrf(m_masterSecret, kMasterSecretSize, "key expansion", seed.data(), seed.size(), m_keyBlock.data(),
               m_keyBlock.size());
    }
}

// Cuts the block in its fixed order: MAC secrets, keys, then IVs, client before server in each
// pair. With sizes 20, 32 and 16 the parts start at 0, 20, 40, 72, 104 and 120. A false return
// comes before any key or pointer is changed.
bool CStdSecureSession::SetKeysFromKeyBlock()
{
    CTraceScope scope("SSS::SKFKB");
    if (!m_pEncoder || !m_pDecoder)
        return false;
    const size_t keySize = static_cast<size_t>(m_iKeySize);
    const size_t ivSize = static_cast<size_t>(m_iIVSize);
    // A block made for other sizes (or none) is not read past its end.
    if (m_keyBlock.size() < 2 * (kMACSecretSize + keySize + ivSize))
        return false;
    const uint8_t* pBlock = m_keyBlock.data();
    // The MAC secrets are not copied: these pointers stay valid only while the key block is
    // neither resized nor replaced.
    m_pClientMACSecret = pBlock;
    m_pServerMACSecret = pBlock + kMACSecretSize;
    const uint8_t* pClientKey = pBlock + 2 * kMACSecretSize;
    const uint8_t* pServerKey = pClientKey + keySize;
    const uint8_t* pClientIV = pServerKey + keySize;
    const uint8_t* pServerIV = pClientIV + ivSize;
    // Each side encrypts with its own keys and decrypts with the peer's, so the roles swap the
    // pairs. The MAC pointers are named by side and need no swap.
    if (m_bServerRole) {
        m_pEncoder->SetKeyAndIV(pServerKey, pServerIV);
        m_pDecoder->SetKeyAndIV(pClientKey, pClientIV);
    } else {
        m_pEncoder->SetKeyAndIV(pClientKey, pClientIV);
        m_pDecoder->SetKeyAndIV(pServerKey, pServerIV);
    }
    return true;
}

// Writes 36 bytes, the MD5 value and then the SHA-1 value, each a nested hash with the master
// secret in both layers. The sender text goes in without its terminator.
void CStdSecureSession::SslFinishedHash(const char* szSender, uint8_t* pOutput) const
{
    CTraceScope scope("SSS::CVPHDSSL");
    static constexpr size_t kMD5PadSize = 48;
    static constexpr size_t kSHA1PadSize = 40;
    uint8_t pad[kMD5PadSize];
    uint8_t innerMD5[kMD5Size];
    uint8_t innerSHA1[kSHA1Size];
    const size_t senderLength = std::strlen(szSender);
    const auto* pSender = reinterpret_cast<const uint8_t*>(szSender);

    std::memset(pad, 0x36, sizeof(pad));
    md5_ctx md5 = m_md5Handshake;  // the running hashes go on
    md5_update(&md5, senderLength, pSender);
    md5_update(&md5, kMasterSecretSize, m_masterSecret);
    // The same buffer serves both hashes: MD5 takes all 48 pad bytes, SHA-1 only the first 40.
    md5_update(&md5, kMD5PadSize, pad);
    md5_digest(&md5, kMD5Size, innerMD5);
    sha1_ctx sha1 = m_sha1Handshake;
    sha1_update(&sha1, senderLength, pSender);
    sha1_update(&sha1, kMasterSecretSize, m_masterSecret);
    sha1_update(&sha1, kSHA1PadSize, pad);
    sha1_digest(&sha1, kSHA1Size, innerSHA1);

    std::memset(pad, 0x5c, sizeof(pad));
    // The outer hash starts afresh; the handshake enters it only through the inner digest.
    md5_init(&md5);
    md5_update(&md5, kMasterSecretSize, m_masterSecret);
    md5_update(&md5, kMD5PadSize, pad);
    md5_update(&md5, kMD5Size, innerMD5);
    md5_digest(&md5, kMD5Size, pOutput);
    sha1_init(&sha1);
    sha1_update(&sha1, kMasterSecretSize, m_masterSecret);
    sha1_update(&sha1, kSHA1PadSize, pad);
    sha1_update(&sha1, kSHA1Size, innerSHA1);
    sha1_digest(&sha1, kSHA1Size, pOutput + kMD5Size);
    Wipe(&md5, sizeof(md5));
    Wipe(&sha1, sizeof(sha1));
}

// Both values cover the handshake messages hashed up to this call. In these protocols the later
// Finished also covers the earlier one, so its value is right only from a call made after that
// message was hashed.
void CStdSecureSession::ComputeFinishedValues()
{
    if (m_protocolMinor == 0) {
        SslFinishedHash("CLNT", m_sslClientFinished);
        SslFinishedHash("SRVR", m_sslServerFinished);
    } else if (m_protocolMinor <= 2) {
        uint8_t hashes[kMD5Size + kSHA1Size];
        // Digesting resets a nettle context, so copies are used to keep the running hashes intact.
        md5_ctx md5 = m_md5Handshake;
        md5_digest(&md5, kMD5Size, hashes);
        sha1_ctx sha1 = m_sha1Handshake;
        sha1_digest(&sha1, kSHA1Size, hashes + kMD5Size);
        // Both sides share the 36-byte seed and the secret; only the label sets their values
        // apart.
        TlsPrf(m_masterSecret, kMasterSecretSize, "client finished", hashes, sizeof(hashes), m_tlsClientFinished,
               kTlsFinishedSize);
        TlsPrf(m_masterSecret, kMasterSecretSize, "server finished", hashes, sizeof(hashes), m_tlsServerFinished,
               kTlsFinishedSize);
    }
}
