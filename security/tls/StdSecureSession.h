#pragma once
// The own SSL 3.0 / TLS 1.0 session: its key schedule (master secret, key
// block, record keys and Finished values) over the hello randoms, the
// pre-master secret and the running handshake hashes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "security/ciphers/BlockCipher.h"

struct nettle_hash;
struct SStdSecureSessionTestAccess;

class CStdSecureSession {
public:
    static constexpr int kRandomSize = 32;
    static constexpr int kMasterSecretSize = 48;
    static constexpr int kMACSecretSize = 20;
    static constexpr int kSslFinishedSize = 36;
    static constexpr int kTlsFinishedSize = 12;

    CStdSecureSession();
    ~CStdSecureSession();
    CStdSecureSession(const CStdSecureSession&) = delete;
    CStdSecureSession& operator=(const CStdSecureSession&) = delete;

private:
    friend struct SStdSecureSessionTestAccess;

    // Replaces the cipher, encoder and decoder by those of the cipher type
    // (1 triple DES, 2 AES-128, 3 AES-256); false for any other type.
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

    uint8_t m_protocolMinor = 0;  // 0 SSL 3.0, 1 and 2 TLS 1.0, above: no key schedule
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

    std::unique_ptr<IBlockCipher> m_pCipher;
    std::unique_ptr<IBlockEncoder> m_pEncoder;
    std::unique_ptr<IBlockEncoder> m_pDecoder;

    std::vector<uint8_t> m_preMasterSecret;
    std::vector<uint8_t> m_keyBlock;
    std::vector<uint8_t> m_savedIVStorage;

    md5_ctx m_md5Handshake;
    sha1_ctx m_sha1Handshake;

    int m_iKeyBlockLength = 0;
    int m_iKeySize = 0;
    int m_iBlockSize = 0;
    int m_iIVSize = 0;
    bool m_bServerRole = false;
    int m_iCipherType = 0;  // 0 none, 1 triple DES, 2 AES-128, 3 AES-256
};
