/*
 * Checks the CBC engines of triple DES and AES against published answers, a second implementation,
 * the openssl tool and their own inverse. A cipher object gives the sizes and hands out engines;
 * Keyed loads a key and IV into an engine, and Transform pushes bytes through it. An engine
 * carries its chaining value from one Process call to the next, so a test that needs the chain to
 * start at the IV again builds a new engine.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nettle/cbc.h>
#include <nettle/des.h>

#include "testing/RunTool.h"
#include "security/ciphers/3DESCipher.h"
#include "security/ciphers/AESCipher.h"
#include "security/tests/CryptoTestBytes.h"

namespace {

// One row of the loops below; szName is both the option passed to openssl enc and the label on
// failures.
struct SCipherCase {
    const char* szName;  // OpenSSL's name of the cipher
    std::shared_ptr<IBlockCipher> pCipher;
};

// CAESCipher takes its key length in bytes, so 16 and 32 must agree with the 128 and 256 in the
// names.
std::vector<SCipherCase> AllCiphers()
{
    return {{"des-ede3-cbc", std::make_shared<C3DESCipher>()},
            {"aes-128-cbc", std::make_shared<CAESCipher>(16)},
            {"aes-256-cbc", std::make_shared<CAESCipher>(32)}};
}

// The output gets the input's length because nothing is padded. Pass whole blocks: Process leaves
// a shorter tail unwritten, and it would show up here as zeros. The call also moves the engine's
// chaining value on.
Bytes Transform(IBlockEncoder& engine, const Bytes& input)
{
    Bytes output(input.size());
    engine.Process(input.data(), output.data(), input.size());
    return output;
}

// Only pointers are passed on, so key and iv must hold at least GetKeySize and GetIVSize bytes.
// Callers pass temporaries, so the engine must not read through either pointer once their
// statement has ended.
std::unique_ptr<IBlockEncoder> Keyed(std::unique_ptr<IBlockEncoder> pEngine, const Bytes& key, const Bytes& iv)
{
    pEngine->SetKeyAndIV(key.data(), iv.data());
    return pEngine;
}

} // namespace

TEST(BlockCipher, SizesOfEachCipher)
{
    // Sizes are in bytes: 24 is three 8-byte DES keys with their parity bits, and a CBC IV is as
    // long as one block.
    C3DESCipher des3;
    CAESCipher aes128(16);
    CAESCipher aes256(32);
    EXPECT_EQ(des3.GetBlockSize(), 8);
    EXPECT_EQ(des3.GetKeySize(), 24);
    EXPECT_EQ(des3.GetIVSize(), 8);
    EXPECT_EQ(aes128.GetBlockSize(), 16);
    EXPECT_EQ(aes128.GetKeySize(), 16);
    EXPECT_EQ(aes128.GetIVSize(), 16);
    EXPECT_EQ(aes256.GetKeySize(), 32);
    EXPECT_EQ(aes256.GetIVSize(), 16);
}

// NIST SP 800-38A, F.2.1 and F.2.5 (first two blocks).
TEST(BlockCipher, AesCbcKnownAnswers)
{
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    // Two blocks, because the second comes out right only if the first ciphertext block was
    // chained into it.
    const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    auto p128 = Keyed(CAESCipher(16).NewEncoder(), FromHex("2b7e151628aed2a6abf7158809cf4f3c"), iv);
    EXPECT_EQ(ToHex(Transform(*p128, plain)), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    auto p256 = Keyed(CAESCipher(32).NewEncoder(),
                      FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), iv);
    EXPECT_EQ(ToHex(Transform(*p256, plain)), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
}

// The chain runs across calls: one call of 32 bytes equals two of 16, and
// decoding in pieces of another size undoes it.
TEST(BlockCipher, ChainContinuesAcrossCalls)
{
    for (const SCipherCase& c : AllCiphers()) {
        const Bytes key = Pattern(c.pCipher->GetKeySize(), 1);
        const Bytes iv = Pattern(c.pCipher->GetIVSize(), 2);
        // 48 bytes are six DES blocks or three AES blocks, so neither block size leaves a tail.
        const Bytes plain = Pattern(48, 3);
        auto pWhole = Keyed(c.pCipher->NewEncoder(), key, iv);
        const Bytes whole = Transform(*pWhole, plain);
        EXPECT_NE(whole, plain) << c.szName;

        auto pPieces = Keyed(c.pCipher->NewEncoder(), key, iv);
        Bytes pieces(plain.size());
        pPieces->Process(plain.data(), pieces.data(), 16);
        pPieces->Process(plain.data() + 16, pieces.data() + 16, 32);
        EXPECT_EQ(pieces, whole) << c.szName;
        EXPECT_EQ(ToHex(pWhole->GetIV(), c.pCipher->GetIVSize()),
                  ToHex(whole.data() + whole.size() - c.pCipher->GetIVSize(), c.pCipher->GetIVSize()))
            << c.szName << ": the chaining value is the last ciphertext block";

        auto pDecoder = Keyed(c.pCipher->NewDecoder(), key, iv);
        // Decoding in place overwrites ciphertext that the following block still needs for its
        // XOR, so the decoder has to keep the previous ciphertext block aside.
        Bytes decoded = whole;  // in place
        pDecoder->Process(decoded.data(), decoded.data(), 32);
        pDecoder->Process(decoded.data() + 32, decoded.data() + 32, 16);
        EXPECT_EQ(decoded, plain) << c.szName;
    }
}

// The record layer saves the IV before a record and writes it back when the
// record could not be sent; the retry must give the same bytes.
TEST(BlockCipher, RestoredChainingValueReproducesTheCiphertext)
{
    for (const SCipherCase& c : AllCiphers()) {
        const size_t ivSize = static_cast<size_t>(c.pCipher->GetIVSize());
        auto pEncoder = Keyed(c.pCipher->NewEncoder(), Pattern(c.pCipher->GetKeySize(), 4), Pattern(ivSize, 5));
        // Moves the chain off its starting IV, so going back to that IV instead of the saved value
        // would be noticed.
        Transform(*pEncoder, Pattern(32, 6));  // an earlier record
        // GetIV points at the engine's live chaining value, which the next Transform changes, so
        // the bytes are copied out. Writing through the same pointer afterwards rewinds the chain.
        const Bytes saved(pEncoder->GetIV(), pEncoder->GetIV() + ivSize);
        const Bytes first = Transform(*pEncoder, Pattern(32, 7));
        std::copy(saved.begin(), saved.end(), pEncoder->GetIV());
        EXPECT_EQ(Transform(*pEncoder, Pattern(32, 7)), first) << c.szName;
    }
}

TEST(BlockCipher, TailShorterThanABlockIsLeftAlone)
{
    for (const SCipherCase& c : AllCiphers()) {
        auto pEncoder = Keyed(c.pCipher->NewEncoder(), Pattern(c.pCipher->GetKeySize(), 8),
                              Pattern(c.pCipher->GetIVSize(), 9));
        const size_t block = static_cast<size_t>(c.pCipher->GetBlockSize());
        // The 0xee filling reveals stray writes: with an 8-byte block the 13 input bytes hold one
        // block, and output bytes 8 to 12 must keep the filling.
        Bytes output(block + 5, 0xee);
        const Bytes input = Pattern(block + 5, 10);
        pEncoder->Process(input.data(), output.data(), input.size());
        EXPECT_EQ(ToHex(output.data() + block, 5), "eeeeeeeeee") << c.szName;
    }
}

TEST(BlockCipher, TripleDesWithThreeEqualKeysIsSingleDes)
{
    const Bytes key = FromHex("133457799bbcdff1");
    const Bytes iv = Pattern(8, 11);
    const Bytes plain = Pattern(24, 12);
    // Triple DES encrypts, decrypts and encrypts again; with one key used three times the first
    // two steps cancel and a single DES encryption remains.
    Bytes tripleKey;
    for (int i = 0; i < 3; ++i)
        tripleKey.insert(tripleKey.end(), key.begin(), key.end());
    auto pEncoder = Keyed(C3DESCipher().NewEncoder(), tripleKey, iv);

    des_ctx single;
    des_set_key(&single, key.data());
    // cbc_encrypt updates the IV buffer it is given, so it works on a copy.
    Bytes chain = iv;
    Bytes expected(plain.size());
    cbc_encrypt(&single, reinterpret_cast<nettle_cipher_func*>(des_encrypt), DES_BLOCK_SIZE, chain.data(),
                plain.size(), expected.data(), plain.data());
    EXPECT_EQ(ToHex(Transform(*pEncoder, plain)), ToHex(expected));
}

// The 24 key bytes are three DES keys of 8 bytes, and the third is a weak key too. The round trip
// alone would also pass if nothing were encrypted, hence the check that the ciphertext differs
// from the plaintext.
TEST(BlockCipher, WeakAndBadParityKeysStillGetASchedule)
{
    // 0101... is a weak DES key, 0000... has bad parity.
    const Bytes key = FromHex("010101010101010100000000000000001f1f1f1f0e0e0e0e");
    const Bytes iv(8, 0);
    const Bytes plain = Pattern(16, 13);
    auto pEncoder = Keyed(C3DESCipher().NewEncoder(), key, iv);
    auto pDecoder = Keyed(C3DESCipher().NewDecoder(), key, iv);
    const Bytes encrypted = Transform(*pEncoder, plain);
    EXPECT_NE(encrypted, plain);
    EXPECT_EQ(Transform(*pDecoder, encrypted), plain);
}

TEST(BlockCipherDeathTest, InvalidDirectionAndKeyLengthAreFatal)
{
    // The threadsafe style starts the test binary afresh for the child process instead of carrying
    // on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            des_ctx keys[3] = {};
            uint8_t iv[8] = {};
            uint8_t block[8] = {};
            DesEde3CbcEncrypt(block, block, 8, &keys[0], &keys[1], &keys[2], iv, 2);
        },
        testing::ExitedWithCode(1), "Invalid encryption option");
    // AES as a standard has a 24-byte key, but this class takes 24 as a fatal error.
    EXPECT_EXIT({ CAESCipher cipher(24); }, testing::ExitedWithCode(1), "Invalid AES key length");
}

// The same key, IV and data through `openssl enc -nopad`, both ways.
TEST(Interop_openssl, CbcMatchesOpensslEnc)
{
    REQUIRE_TOOL("openssl");
    for (const SCipherCase& c : AllCiphers()) {
        const Bytes key = Pattern(c.pCipher->GetKeySize(), 21);
        const Bytes iv = Pattern(c.pCipher->GetIVSize(), 22);
        // 80 bytes are ten DES blocks or five AES blocks; -nopad needs whole blocks and then keeps
        // the length unchanged.
        const Bytes plain = Pattern(80, 23);
        const std::string options = std::string(" -") + c.szName + " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv);

        const SToolResult encrypted = RunTool("openssl enc" + options, std::string(plain.begin(), plain.end()));
        ASSERT_EQ(encrypted.exitCode, 0) << c.szName;
        auto pEncoder = Keyed(c.pCipher->NewEncoder(), key, iv);
        const Bytes ours = Transform(*pEncoder, plain);
        EXPECT_EQ(ToHex(Text(encrypted.output)), ToHex(ours)) << c.szName;

        // The directions are crossed: openssl decrypts our ciphertext, and our decoder then
        // decrypts openssl's.
        const SToolResult decrypted = RunTool("openssl enc -d" + options, std::string(ours.begin(), ours.end()));
        ASSERT_EQ(decrypted.exitCode, 0) << c.szName;
        EXPECT_EQ(ToHex(Text(decrypted.output)), ToHex(plain)) << c.szName;
        auto pDecoder = Keyed(c.pCipher->NewDecoder(), key, iv);
        EXPECT_EQ(Transform(*pDecoder, Text(encrypted.output)), plain) << c.szName;
    }
}
