/*
 * Gives tests static functions that reach into the CStdSecureSession passed to them, so single
 * steps of key setup can be checked without running a handshake. Accessors that return a non-const
 * reference or pointer let a test set inputs such as the randoms or the pre-master secret; the
 * wrappers then run the session's own step on that state, and the const accessors expose the
 * outcome. No state is kept here, and the returned references and pointers lead to data of the
 * session, so they must not be used after it is gone.
 */
#pragma once
// Test-only view into the session's private state.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "core/AutoDeleteObject.h"
#include "security/tls/StdSecureSession.h"

// The session is shared through its reference count; tests hold it by value.
using CTestSecureSession = AutoDeleteThreadObjectImpl<CStdSecureSession>;

// CStdSecureSession has to name this struct as a friend, because the functions use its private
// members directly.
struct SStdSecureSessionTestAccess {
    using Session = CStdSecureSession;

    static uint8_t& ProtocolMinor(Session& s) { return s.m_protocolMinor; }
    static uint8_t* ClientRandom(Session& s) { return s.m_clientRandom; }
    static uint8_t* ServerRandom(Session& s) { return s.m_serverRandom; }
    static const uint8_t* MasterSecret(const Session& s) { return s.m_masterSecret; }
    static std::vector<uint8_t>& PreMasterSecret(Session& s) { return s.m_preMasterSecret; }
    static const std::vector<uint8_t>& KeyBlock(const Session& s) { return s.m_keyBlock; }
    static int KeyBlockLength(const Session& s) { return s.m_iKeyBlockLength; }
    static const uint8_t* ClientMACSecret(const Session& s) { return s.m_pClientMACSecret; }
    static const uint8_t* ServerMACSecret(const Session& s) { return s.m_pServerMACSecret; }
    static const uint8_t* SslClientFinished(const Session& s) { return s.m_sslClientFinished; }
    static const uint8_t* SslServerFinished(const Session& s) { return s.m_sslServerFinished; }
    static const uint8_t* TlsClientFinished(const Session& s) { return s.m_tlsClientFinished; }
    static const uint8_t* TlsServerFinished(const Session& s) { return s.m_tlsServerFinished; }
    // The raw pointer comes from get(), so the holder in the session stays the owner and a test
    // must not delete it.
    static IBlockEncoder* Encoder(Session& s) { return s.m_pEncoder.get(); }
    static IBlockEncoder* Decoder(Session& s) { return s.m_pDecoder.get(); }
    static const IBlockCipher* Cipher(const Session& s) { return s.m_pCipher.get(); }
    static uint8_t* SavedIV(Session& s) { return s.m_pSavedIV; }
    static int KeySize(const Session& s) { return s.m_iKeySize; }
    static int IVSize(const Session& s) { return s.m_iIVSize; }
    static int BlockSize(const Session& s) { return s.m_iBlockSize; }
    static bool& ServerRole(Session& s) { return s.m_bServerRole; }
    static int& CipherType(Session& s) { return s.m_iCipherType; }

    static uint8_t& ClientHelloMinor(Session& s) { return s.m_clientHelloMinor; }
    static int ReadState(const Session& s) { return s.m_iReadState; }
    static uint64_t WriteSequence(const Session& s) { return s.m_writeSequence; }
    static std::vector<uint8_t>& ServerCertificate(Session& s) { return s.m_serverCertificate; }
    // Passes on the result alone; the alert code written to iAlert is dropped.
    static bool FindPublicKey(Session& s, std::vector<uint8_t>& modulus, std::vector<uint8_t>& exponent)
    {
        int iAlert = 0;
        return s.FindPublicKey(modulus, exponent, iAlert);
    }

    static bool SendEncrypted(Session& s, uint8_t type, const std::vector<uint8_t>& bytes)
    {
        return s.EncryptAndSendContent(type, bytes.data(), static_cast<int>(bytes.size()), nullptr);
    }

    // Feeds handshake bytes to both running hashes.
    static void HashHandshake(Session& s, const std::vector<uint8_t>& bytes)
    {
        // SSL 3.0, TLS 1.0 and TLS 1.1 build the Finished values from both digests, so both must
        // see the same bytes in the same order.
        md5_update(&s.m_md5Handshake, bytes.size(), bytes.data());
        sha1_update(&s.m_sha1Handshake, bytes.size(), bytes.data());
    }

    static bool CreateCipher(Session& s) { return s.CreateCipher(); }
    // In these protocols the master secret comes from the pre-master secret and both randoms, and
    // the key block from the master secret and the randoms, so a test fills those inputs first and
    // then calls the steps in that order.
    static void ComputeMasterSecret(Session& s) { s.ComputeMasterSecret(); }
    static void ComputeKeyBlock(Session& s) { s.ComputeKeyBlock(); }
    static bool SetKeysFromKeyBlock(Session& s) { return s.SetKeysFromKeyBlock(); }
    static void ComputeFinishedValues(Session& s) { s.ComputeFinishedValues(); }

    // Static, so no session is needed. The label is passed without a length and must end in a zero
    // byte; pOutput needs room for n bytes.
    static void TlsPrf(const std::vector<uint8_t>& secret, const char* szLabel, const std::vector<uint8_t>& seed,
                       uint8_t* pOutput, size_t n)
    {
        Session::TlsPrf(secret.data(), secret.size(), szLabel, seed.data(), seed.size(), pOutput, n);
    }
    static bool SslKeyDerivation(const std::vector<uint8_t>& secret, const uint8_t* pA, const uint8_t* pB,
                                 uint8_t* pOutput, size_t n)
    {
        return Session::SslKeyDerivation(secret.data(), secret.size(), pA, pB, pOutput, n);
    }
};
