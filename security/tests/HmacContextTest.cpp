/*
 * Tests HMAC over nettle's MD5 and SHA-1 through CHmacContext, whose calls run in the order Init,
 * SetKey, Update as often as needed, then Digest. Hmac does this once with a fresh context and
 * serves the published vectors. The other tests look at the state between calls: reuse after
 * Digest, copies taken in the middle of a message, and contexts that were never initialised.
 */
#include <gtest/gtest.h>

#include <nettle/nettle-meta.h>

#include "security/ciphers/HmacContext.h"
#include "security/tests/CryptoTestBytes.h"

namespace {

// A case fixes its output length by the length of szDigest, so a truncated case needs no field of
// its own.
struct SHmacCase {
    const nettle_hash* pHash;
    Bytes key;
    Bytes data;
    const char* szDigest;  // hex; shorter than the digest for the truncated cases
};

// A length below the digest size gives the leading bytes of the HMAC, which is how the truncated
// vectors are made.
Bytes Hmac(const nettle_hash* pHash, const Bytes& key, const Bytes& data, size_t length)
{
    CHmacContext context;
    context.Init(pHash);
    context.SetKey(key.size(), key.data());
    context.Update(data.size(), data.data());
    Bytes digest(length);
    context.Digest(length, digest.data());
    return digest;
}

const Bytes kKey25 = FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819");
const Bytes kLargeKeyText = Text("Test Using Larger Than Block-Size Key - Hash Key First");
const Bytes kLargeDataText = Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");

} // namespace

// RFC 2202, sections 2 and 3.
TEST(HmacContext, Rfc2202Vectors)
{
    // The 80-byte keys are longer than the 64-byte block of MD5 and SHA-1, so HMAC has to hash
    // them first. The larger of the two texts is 73 bytes and so also crosses a block boundary.
    const SHmacCase cases[] = {
        {&nettle_md5, Bytes(16, 0x0b), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {&nettle_md5, Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {&nettle_md5, Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {&nettle_md5, kKey25, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {&nettle_md5, Bytes(16, 0x0c), Text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {&nettle_md5, Bytes(16, 0x0c), Text("Test With Truncation"), "56461ef2342edc00f9bab995"},
        {&nettle_md5, Bytes(80, 0xaa), kLargeKeyText, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {&nettle_md5, Bytes(80, 0xaa), kLargeDataText, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {&nettle_sha1, Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {&nettle_sha1, Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {&nettle_sha1, Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {&nettle_sha1, kKey25, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {&nettle_sha1, Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {&nettle_sha1, Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1"},
        {&nettle_sha1, Bytes(80, 0xaa), kLargeKeyText, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {&nettle_sha1, Bytes(80, 0xaa), kLargeDataText, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const SHmacCase& c : cases) {
        // Two hex digits make a byte: the truncated cases have 24 digits and so ask for 12 bytes.
        const size_t length = std::string(c.szDigest).size() / 2;
        EXPECT_EQ(ToHex(Hmac(c.pHash, c.key, c.data, length)), c.szDigest) << c.pHash->name << " key " << ToHex(c.key);
    }
}

TEST(HmacContext, DigestStartsTheNextMessageUnderTheSameKey)
{
    const Bytes key = Text("Jefe");
    CHmacContext context;
    context.Init(&nettle_sha1);
    context.SetKey(key.size(), key.data());
    uint8_t first[20];
    const Bytes message1 = Text("what do ya ");
    context.Update(message1.size(), message1.data());
    context.Digest(sizeof(first), first);
    // Compared with a fresh context, so that a wrong first digest is not mistaken for a fault in
    // the restart.
    EXPECT_EQ(ToHex(first, 20), ToHex(Hmac(&nettle_sha1, key, message1, 20)));

    // The second message, split over two updates, without a new key.
    const Bytes message2 = Text("what do ya want for nothing?");
    // The 28 bytes are split as 10 and 18. The result must equal the published one, which it can't
    // if anything of the first message is left in the state.
    context.Update(10, message2.data());
    context.Update(message2.size() - 10, message2.data() + 10);
    uint8_t second[20];
    context.Digest(sizeof(second), second);
    EXPECT_EQ(ToHex(second, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(HmacContext, CopiesContinueIndependently)
{
    const Bytes key(16, 0x0b);
    CHmacContext original;
    original.Init(&nettle_md5);
    original.SetKey(key.size(), key.data());
    // Copying happens after part of the message has gone in, so the copies must take over the
    // running hash state as well as the key.
    original.Update(3, reinterpret_cast<const uint8_t*>("Hi "));

    CHmacContext copy(original);
    CHmacContext assigned;
    // The target has had no Init, so the assignment must bring the hash choice along too.
    assigned = original;
    uint8_t digests[3][16];
    // The three contexts are updated before the first Digest. If two shared their state, "There"
    // would be hashed twice and the digests would be wrong.
    for (CHmacContext* p : {&original, &copy, &assigned})
        p->Update(5, reinterpret_cast<const uint8_t*>("There"));
    original.Digest(16, digests[0]);
    copy.Digest(16, digests[1]);
    assigned.Digest(16, digests[2]);
    for (const auto& digest : digests)
        EXPECT_EQ(ToHex(digest, 16), "9294727a3638bb1c13f48ef8158bfc9d");
}

TEST(HmacContext, EmptyContextsAndLongDigestsWriteNothingBeyondTheirBytes)
{
    // Without Init there is no hash to work with; SetKey, Update and Digest must then do nothing,
    // also on a copy, and the digest size is 0.
    CHmacContext empty;
    CHmacContext copyOfEmpty(empty);
    uint8_t untouched[4] = {1, 2, 3, 4};
    copyOfEmpty.SetKey(4, untouched);
    copyOfEmpty.Update(4, untouched);
    copyOfEmpty.Digest(4, untouched);
    EXPECT_EQ(ToHex(untouched, 4), "01020304");
    EXPECT_EQ(copyOfEmpty.GetDigestSize(), 0u);

    // Asking for more than the digest writes the digest and stops there.
    CHmacContext context;
    context.Init(&nettle_md5);
    context.SetKey(4, reinterpret_cast<const uint8_t*>("Jefe"));
    const Bytes data = Text("what do ya want for nothing?");
    context.Update(data.size(), data.data());
    // MD5 gives 16 bytes, so the last 8 of the 24 must keep their 0xee filling.
    Bytes out(24, 0xee);
    context.Digest(out.size(), out.data());
    EXPECT_EQ(ToHex(out), "750c783e6ab0b503eaa86e310a5db738eeeeeeeeeeeeeeee");
}
