/*
 * Checks the session's key derivation step by step without a network link, by setting its inputs
 * directly and comparing the results with independent computations. Prepare fixes the randoms, the
 * pre-master secret and the handshake bytes; creating the cipher, then the master secret, the key
 * block and the keys must follow in that order, because each step uses what earlier ones left in
 * the session. OpenSSL's KDF checks the TLS pseudorandom function, and a Python script recomputes
 * the whole schedule. The remaining tests cover unknown cipher types, key blocks that are too
 * short, unsuitable secret lengths and protocol versions for which nothing is derived.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "testing/RunTool.h"
#include "security/ciphers/3DESCipher.h"
#include "security/ciphers/AESCipher.h"
#include "security/tests/CryptoTestBytes.h"
#include "security/tests/StdSecureSessionTestAccess.h"

using Access = SStdSecureSessionTestAccess;

namespace {

// OpenSSL's TLS 1.0 PRF (MD5-SHA1), an independent implementation.
Bytes OpensslTls1Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n)
{
    // The PRF hashes label and seed as one string, and the KDF has no separate label here, so they
    // are joined first.
    Bytes labelAndSeed = Text(label);
    labelAndSeed.insert(labelAndSeed.end(), seed.begin(), seed.end());
    // A provider without this KDF gives null. The context then stays null too, the derivation is
    // skipped and an empty result comes back, so the comparison fails instead of the test
    // crashing. Both free calls accept null.
    EVP_KDF* pKdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* pContext = pKdf != nullptr ? EVP_KDF_CTX_new(pKdf) : nullptr;
    // A writable array, because the parameter constructor takes a non-const pointer. The length 0
    // passed with it makes OpenSSL measure the string itself.
    char digest[] = "MD5-SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelAndSeed.data(), labelAndSeed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(n);
    const bool ok = pContext != nullptr && EVP_KDF_derive(pContext, out.data(), n, params) == 1;
    EVP_KDF_CTX_free(pContext);
    EVP_KDF_free(pKdf);
    return ok ? out : Bytes{};
}

// The expected sizes for one cipher type. The key block holds a 20-byte MAC secret, a key and an
// IV for each direction, so keyBlockLength is 2 * (20 + keySize + ivSize).
struct SSuite {
    int cipherType;
    int keySize;
    int ivSize;
    int keyBlockLength;
};

// By that formula type 1 gives 2 * (20 + 24 + 8) = 104, type 2 gives 2 * (20 + 16 + 16) = 104 and
// type 3 gives 2 * (20 + 32 + 16) = 136. Types 1 and 2 share a total but split it differently, so
// checking the length alone would not tell them apart.
const SSuite kSuites[] = {{1, 24, 8, 104}, {2, 16, 16, 104}, {3, 32, 16, 136}};

// A session with fixed randoms, pre-master secret and handshake bytes.
void Prepare(CStdSecureSession& session, int minor, int cipherType, bool server, size_t preMasterLength = 48)
{
    // Only sets the state. No cipher is made here, so each test decides whether and when to call
    // CreateCipher.
    Access::ProtocolMinor(session) = static_cast<uint8_t>(minor);
    Access::CipherType(session) = cipherType;
    Access::ServerRole(session) = server;
    const Bytes client = Pattern(32, 0x11);
    const Bytes serverRandom = Pattern(32, 0x22);
    std::memcpy(Access::ClientRandom(session), client.data(), 32);
    std::memcpy(Access::ServerRandom(session), serverRandom.data(), 32);
    Access::PreMasterSecret(session) = Pattern(preMasterLength, 0x33);
    // A real pre-master secret starts with the protocol's major version, 3. The write also means
    // that preMasterLength must be at least 1.
    Access::PreMasterSecret(session)[0] = 3;
    // KeyScheduleMatchesPython builds the same 300 bytes again for its script, so a change here
    // has to be made there too.
    Access::HashHandshake(session, Pattern(300, 0x44));
}

// n must be a whole number of cipher blocks. The callers use 32, which is four blocks of 8 bytes
// or two of 16.
Bytes Encrypt(IBlockEncoder& encoder, size_t n)
{
    const Bytes plain = Pattern(n, 0x55);
    Bytes out(n);
    encoder.Process(plain.data(), out.data(), n);
    return out;
}

} // namespace

TEST(StdSecureSessionKeys, CreateCipherMakesTheSuiteCipher)
{
    for (const SSuite& suite : kSuites) {
        CTestSecureSession session;
        Access::CipherType(session) = suite.cipherType;
        ASSERT_TRUE(Access::CreateCipher(session));
        ASSERT_NE(Access::Cipher(session), nullptr);
        EXPECT_NE(Access::Encoder(session), nullptr);
        EXPECT_NE(Access::Decoder(session), nullptr);
        EXPECT_EQ(Access::KeySize(session), suite.keySize);
        EXPECT_EQ(Access::IVSize(session), suite.ivSize);
        EXPECT_EQ(Access::BlockSize(session), suite.cipherType == 1 ? 8 : 16);
        EXPECT_NE(Access::SavedIV(session), nullptr);
    }
    // A valid cipher is made first on purpose. The failing call must then remove it, with its
    // encoder and key size, so that a session cannot go on with the cipher of an earlier choice.
    for (int type : {0, 4, -1}) {
        CTestSecureSession session;
        Access::CipherType(session) = 2;
        ASSERT_TRUE(Access::CreateCipher(session));
        Access::CipherType(session) = type;
        EXPECT_FALSE(Access::CreateCipher(session)) << type;
        EXPECT_EQ(Access::Cipher(session), nullptr);
        EXPECT_EQ(Access::Encoder(session), nullptr);
        EXPECT_EQ(Access::KeySize(session), 0);
        EXPECT_FALSE(Access::SetKeysFromKeyBlock(session));
    }
}

// A 48-byte secret splits 0-23 / 24-47, a 47-byte one 0-23 / 23-46.
TEST(StdSecureSessionKeys, TlsPrfMatchesOpenssl)
{
    const Bytes seed = Pattern(64, 0x66);
    // The shorter and longer lengths reach the edges of the split. With 1 byte both halves are
    // that same byte, and with 130 bytes each half has 65, more than the 64-byte HMAC block, so
    // the key has to be hashed first.
    for (size_t secretLength : {48u, 47u, 1u, 2u, 130u}) {
        const Bytes secret = Pattern(secretLength, 0x77);
        // 12, 48, 104 and 136 are the sizes of a Finished value, a master secret and the two key
        // blocks. 333 is a multiple of neither 16 nor 20, so the last MD5 and the last SHA-1 block
        // are both cut: 20 * 16 + 13 and 16 * 20 + 13.
        for (size_t n : {12u, 48u, 104u, 136u, 333u}) {
            Bytes ours(n);
            Access::TlsPrf(secret, "key expansion", seed, ours.data(), n);
            EXPECT_EQ(ToHex(ours), ToHex(OpensslTls1Prf(secret, "key expansion", seed, n)))
                << secretLength << " / " << n;
        }
    }
}

TEST(StdSecureSessionKeys, KeyBlockSplitsIntoSecretsKeysAndIVs)
{
    for (const SSuite& suite : kSuites) {
        for (int minor : {0, 1}) {
            for (bool server : {false, true}) {
                CTestSecureSession session;
                Prepare(session, minor, suite.cipherType, server);
                ASSERT_TRUE(Access::CreateCipher(session));
                Access::ComputeMasterSecret(session);
                Access::ComputeKeyBlock(session);
                ASSERT_TRUE(Access::SetKeysFromKeyBlock(session));
                const Bytes& block = Access::KeyBlock(session);
                ASSERT_EQ(Access::KeyBlockLength(session), suite.keyBlockLength);
                ASSERT_EQ(block.size(), static_cast<size_t>(suite.keyBlockLength));
                // These compare addresses, not contents: the MAC secrets point into the key block
                // itself. They stay valid only as long as that buffer is not reallocated.
                EXPECT_EQ(Access::ClientMACSecret(session), block.data());
                EXPECT_EQ(Access::ServerMACSecret(session), block.data() + 20);

                const size_t k = static_cast<size_t>(suite.keySize);
                const size_t v = static_cast<size_t>(suite.ivSize);
                // After 40 bytes of MAC secrets come the client key, the server key, the client IV
                // and the server IV. For type 2 these are bytes 40-55, 56-71, 72-87 and 88-103.
                const Bytes clientKey(block.begin() + 40, block.begin() + 40 + k);
                const Bytes serverKey(block.begin() + 40 + k, block.begin() + 40 + 2 * k);
                const Bytes clientIV(block.begin() + 40 + 2 * k, block.begin() + 40 + 2 * k + v);
                const Bytes serverIV(block.begin() + 40 + 2 * k + v, block.end());
                // The last slice runs to the end of the block, so its having exactly one IV's
                // length shows that nothing is left over.
                ASSERT_EQ(serverIV.size(), v);
                const IBlockCipher& cipher = *Access::Cipher(session);
                // These encoders are keyed from the slices above and not by the session, which
                // makes them an independent model of what each side writes.
                auto pClientWriter = cipher.NewEncoder();
                pClientWriter->SetKeyAndIV(clientKey.data(), clientIV.data());
                auto pServerWriter = cipher.NewEncoder();
                pServerWriter->SetKeyAndIV(serverKey.data(), serverIV.data());
                const Bytes clientRecord = Encrypt(*pClientWriter, 32);
                const Bytes serverRecord = Encrypt(*pServerWriter, 32);

                const std::string what = "type " + std::to_string(suite.cipherType) + " minor " +
                                         std::to_string(minor) + (server ? " server" : " client");
                // A session writes with the keys of its own role and reads with the other side's.
                // Swapped directions would fail here even though the block itself was right.
                EXPECT_EQ(Encrypt(*Access::Encoder(session), 32), server ? serverRecord : clientRecord) << what;
                // The decoder undoes what the peer's writer made.
                const Bytes& fromPeer = server ? clientRecord : serverRecord;
                Bytes decoded(32);
                Access::Decoder(session)->Process(fromPeer.data(), decoded.data(), 32);
                EXPECT_EQ(decoded, Pattern(32, 0x55)) << what;
            }
        }
    }
}

TEST(StdSecureSessionKeys, KeysNeedACipherAndAMatchingBlock)
{
    CTestSecureSession session;
    // Only the type number is set. The sizes come from CreateCipher, which has not run yet.
    Prepare(session, 1, 3, false);
    Access::ComputeMasterSecret(session);
    Access::ComputeKeyBlock(session);  // no cipher yet: 40 bytes of MAC secrets only
    EXPECT_EQ(Access::KeyBlock(session).size(), 40u);
    EXPECT_FALSE(Access::SetKeysFromKeyBlock(session));
    ASSERT_TRUE(Access::CreateCipher(session));
    EXPECT_FALSE(Access::SetKeysFromKeyBlock(session));  // the block is too short for AES-256
    // Making the cipher does not extend a block that was computed earlier. It has to be computed
    // again, now 136 bytes long, before the keys can be set.
    Access::ComputeKeyBlock(session);
    EXPECT_TRUE(Access::SetKeysFromKeyBlock(session));
}

TEST(StdSecureSessionKeys, SslMasterSecretNeedsFortyEightBytes)
{
    CTestSecureSession session;
    // Minor 0 selects the SSL 3.0 derivation, which here requires exactly 48 bytes. With 47 the
    // 48-byte result stays all zero, which prints as 96 zero digits.
    Prepare(session, 0, 2, false, 47);
    Access::ComputeMasterSecret(session);
    EXPECT_EQ(ToHex(Access::MasterSecret(session), 48), std::string(96, '0'));
    // The added byte brings the secret to the accepted 48, and the next push_back makes it 49.
    // Together they test the length just below, at and just above the limit.
    Access::PreMasterSecret(session).push_back(0);
    Access::ComputeMasterSecret(session);
    EXPECT_NE(ToHex(Access::MasterSecret(session), 48), std::string(96, '0'));
    Access::PreMasterSecret(session).push_back(0);
    Access::ComputeMasterSecret(session);  // and a longer one clears it again
    EXPECT_EQ(ToHex(Access::MasterSecret(session), 48), std::string(96, '0'));
}

TEST(StdSecureSessionKeys, LaterProtocolsComputeNothing)
{
    CTestSecureSession session;
    // Minor 3 is past the versions whose schedule is implemented, so each step should leave its
    // output zeroed.
    Prepare(session, 3, 2, false);
    ASSERT_TRUE(Access::CreateCipher(session));
    Access::ComputeMasterSecret(session);
    Access::ComputeKeyBlock(session);
    Access::ComputeFinishedValues(session);
    EXPECT_EQ(ToHex(Access::MasterSecret(session), 48), std::string(96, '0'));
    // 208 digits are 104 bytes: the block still gets the size that cipher type 2 needs, but no key
    // material is derived into it.
    EXPECT_EQ(ToHex(Access::KeyBlock(session)), std::string(208, '0'));
    EXPECT_EQ(ToHex(Access::TlsClientFinished(session), 12), std::string(24, '0'));
    EXPECT_EQ(ToHex(Access::SslServerFinished(session), 36), std::string(72, '0'));
}

TEST(StdSecureSessionKeys, SslExpansionGrowsByPrefixAndStopsAtTheLastLetter)
{
    const Bytes secret = Pattern(48, 1);
    const Bytes a = Pattern(32, 2);
    const Bytes b = Pattern(32, 3);
    // Each round adds one 16-byte MD5 result and uses the next letter, so the 26 letters from A to
    // Z give at most 26 * 16 = 416 bytes.
    Bytes longest(416);
    ASSERT_TRUE(Access::SslKeyDerivation(secret, a.data(), b.data(), longest.data(), longest.size()));
    // The first 104 bytes must not depend on how much was asked for, as the rounds are simply
    // added one after another.
    Bytes shorter(104);
    ASSERT_TRUE(Access::SslKeyDerivation(secret, a.data(), b.data(), shorter.data(), shorter.size()));
    EXPECT_EQ(ToHex(shorter), ToHex(longest.data(), 104));
    // One byte more would need a 27th letter. The 0xee filling shows that a refused request leaves
    // the caller's buffer untouched.
    Bytes tooLong(417, 0xee);
    EXPECT_FALSE(Access::SslKeyDerivation(secret, a.data(), b.data(), tooLong.data(), tooLong.size()));
    EXPECT_EQ(tooLong, Bytes(417, 0xee));
}

// The running hashes go on: computing twice gives the same values, and
// after more handshake bytes the values cover them too.
TEST(StdSecureSessionKeys, FinishedValuesLeaveTheRunningHashesGoing)
{
    for (int minor : {0, 1}) {
        CTestSecureSession session;
        Prepare(session, minor, 2, false);
        Access::ComputeMasterSecret(session);
        // Joins the buffers of both protocol families, so one comparison works for either minor
        // version. The session is captured by reference, so each call reads the current values.
        auto values = [&session]() {
            return ToHex(Access::SslClientFinished(session), 36) + ToHex(Access::SslServerFinished(session), 36) +
                   ToHex(Access::TlsClientFinished(session), 12) + ToHex(Access::TlsServerFinished(session), 12);
        };
        Access::ComputeFinishedValues(session);
        const std::string first = values();
        Access::ComputeFinishedValues(session);
        EXPECT_EQ(values(), first) << minor;

        Access::HashHandshake(session, Pattern(16, 0x99));
        Access::ComputeFinishedValues(session);
        EXPECT_NE(values(), first) << minor;
        // This session hashes all 316 bytes before computing anything. Equal results show that the
        // earlier computations in the other session did not disturb its running hashes.
        CTestSecureSession fresh;
        Prepare(fresh, minor, 2, false);
        Access::HashHandshake(fresh, Pattern(16, 0x99));
        Access::ComputeMasterSecret(fresh);
        Access::ComputeFinishedValues(fresh);
        EXPECT_EQ(ToHex(Access::SslServerFinished(fresh), 36) + ToHex(Access::TlsServerFinished(fresh), 12),
                  ToHex(Access::SslServerFinished(session), 36) + ToHex(Access::TlsServerFinished(session), 12))
            << minor;
    }
}

namespace {

// The same derivations written in Python with hashlib and hmac only.
const char kPythonDerivations[] = R"PY(
import hashlib, hmac, sys
args = dict(line.split() for line in sys.stdin.read().split("\n") if line.strip() and not line.startswith("#"))
h = lambda name: bytes.fromhex(args[name])
def p_hash(digest, secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:n]
def prf(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    md5 = p_hash(hashlib.md5, secret[:half], label + seed, n)
    sha = p_hash(hashlib.sha1, secret[len(secret) // 2:], label + seed, n)
    return bytes(x ^ y for x, y in zip(md5, sha))
def ssl3(secret, first, second, n):
    out, i = b"", 1
    while len(out) < n:
        letters = bytes([0x40 + i]) * i
        out += hashlib.md5(secret + hashlib.sha1(letters + secret + first + second).digest()).digest()
        i += 1
    return out[:n]
def ssl3_finished(handshake, sender, master):
    inner_md5 = hashlib.md5(handshake + sender + master + b"\x36" * 48).digest()
    inner_sha = hashlib.sha1(handshake + sender + master + b"\x36" * 40).digest()
    return (hashlib.md5(master + b"\x5c" * 48 + inner_md5).digest() +
            hashlib.sha1(master + b"\x5c" * 40 + inner_sha).digest())
pre, cr, sr, hs, n = h("pre"), h("client"), h("server"), h("handshake"), int(args["length"])
if args["minor"] == "0":
    master = ssl3(pre, cr, sr, 48)
    block = ssl3(master, sr, cr, n)
    client = ssl3_finished(hs, b"CLNT", master)
    server = ssl3_finished(hs, b"SRVR", master)
else:
    master = prf(pre, b"master secret", cr + sr, 48)
    block = prf(master, b"key expansion", sr + cr, n)
    hashes = hashlib.md5(hs).digest() + hashlib.sha1(hs).digest()
    client = prf(master, b"client finished", hashes, 12)
    server = prf(master, b"server finished", hashes, 12)
print("master", master.hex())
print("block", block.hex())
print("client", client.hex())
print("server", server.hex())
)PY";

// Reads pairs of words, the form the script prints. A name the script did not print later reads as
// an empty string through operator[], so the comparison fails and shows it.
std::map<std::string, std::string> ParseLines(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string name, value;
    while (lines >> name >> value)
        values[name] = value;
    return values;
}

} // namespace

// Master secret, key block and Finished values of SSL 3.0 and TLS 1.0 for
// every suite, against Python's hashlib and hmac.
TEST(Interop_python3, KeyScheduleMatchesPython)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "/usr/bin/python3 is not installed";
        GTEST_SKIP() << "/usr/bin/python3 is not installed; test skipped";
    }
    // Written once and used for every combination below; only the values sent on standard input
    // change.
    const std::string scriptPath = testing::TempDir() + "/corvane-key-schedule.py";
    FILE* pScript = std::fopen(scriptPath.c_str(), "w");
    ASSERT_NE(pScript, nullptr);
    std::fputs(kPythonDerivations, pScript);
    // Closing flushes the text to disk before the first Python process reads it.
    std::fclose(pScript);

    // Must be the same bytes that Prepare feeds to the session's running hashes, or no Finished
    // value can match.
    const Bytes handshake = Pattern(300, 0x44);
    for (const SSuite& suite : kSuites) {
        // Minor 2 goes through the same TLS branch as 1, because the script treats only "0" as SSL
        // 3.0. With one secret length for minor 0 and two for the others, each suite makes five
        // runs of the script.
        for (int minor : {0, 1, 2}) {
            // TLS also takes pre-master secrets of other lengths (an odd one shares the middle byte).
            for (size_t preMasterLength : minor == 0 ? std::vector<size_t>{48} : std::vector<size_t>{48, 47}) {
                CTestSecureSession session;
                Prepare(session, minor, suite.cipherType, false, preMasterLength);
                ASSERT_TRUE(Access::CreateCipher(session));
                Access::ComputeMasterSecret(session);
                Access::ComputeKeyBlock(session);
                Access::ComputeFinishedValues(session);

                // The script splits each line into exactly one name and one value, so no value may
                // be empty or contain a space. Hex text and plain numbers meet that.
                std::string input;
                input += "pre " + ToHex(Access::PreMasterSecret(session)) + "\n";
                input += "client " + ToHex(Access::ClientRandom(session), 32) + "\n";
                input += "server " + ToHex(Access::ServerRandom(session), 32) + "\n";
                input += "handshake " + ToHex(handshake) + "\n";
                // The length comes from the table and not from the session, so a session that
                // makes a block of the wrong size does not pass its mistake on to the script.
                input += "length " + std::to_string(suite.keyBlockLength) + "\n";
                input += "minor " + std::to_string(minor) + "\n";
                const SToolResult result = RunTool("/usr/bin/python3 '" + scriptPath + "'", input);
                ASSERT_EQ(result.exitCode, 0) << result.output;
                auto expected = ParseLines(result.output);

                const std::string what = "type " + std::to_string(suite.cipherType) + " minor " +
                                         std::to_string(minor) + " pre-master " + std::to_string(preMasterLength);
                EXPECT_EQ(ToHex(Access::MasterSecret(session), 48), expected["master"]) << what;
                EXPECT_EQ(ToHex(Access::KeyBlock(session)), expected["block"]) << what;
                // The two protocol families keep their Finished values in separate buffers of
                // different lengths: 16 + 20 = 36 bytes of MD5 and SHA-1 for SSL 3.0, and 12 bytes
                // of PRF output for TLS.
                if (minor == 0) {
                    EXPECT_EQ(ToHex(Access::SslClientFinished(session), 36), expected["client"]) << what;
                    EXPECT_EQ(ToHex(Access::SslServerFinished(session), 36), expected["server"]) << what;
                } else {
                    EXPECT_EQ(ToHex(Access::TlsClientFinished(session), 12), expected["client"]) << what;
                    EXPECT_EQ(ToHex(Access::TlsServerFinished(session), 12), expected["server"]) << what;
                }
            }
        }
    }
    // A failed ASSERT above returns before this line and leaves the script behind. The next run
    // opens it with "w" and so replaces it.
    std::remove(scriptPath.c_str());
}
