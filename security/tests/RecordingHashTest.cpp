/*
 * Checks the recording hash against well-known SHA-1 digests, then feeds one block of random bytes
 * in three pieces and expects the digest of the undivided input. The last test shows that a result
 * can be asked for twice but ends the input: bytes added later spoil the hash for good.
 */
#include "security/signature/RecordingHash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "security/tests/RecordingHashTestSupport.h"

namespace {

TEST(RecordingHashTest, GivesStandardDigestsHoweverTheInputIsCut)
{
    EXPECT_EQ(DigestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(DigestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(DigestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    std::mt19937 random(1);
    std::string data(200, '\0');
    for (char& ch : data)
        ch = static_cast<char>(random());
    const std::string whole = DigestOf(data);
    // Pieces may be empty: first = 0 and second = 0 give two empty inputs and one of 200 bytes,
    // and first = 200 puts everything into the first piece.
    for (size_t first = 0; first <= data.size(); ++first) {
        for (size_t second = first; second <= data.size(); second += 37) {
            SRecordingHash hash;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
            hash.Input(p, first);
            hash.Input(p + first, second - first);
            hash.Input(p + second, data.size() - second);
            ASSERT_TRUE(hash.Finish());
            uint8_t digest[kRecordingDigestSize];
            hash.GetDigest(digest);
            ASSERT_EQ(HexDigest(digest), whole) << first << ", " << second;
        }
    }
}

TEST(RecordingHashTest, InputAfterTheResultCorruptsIt)
{
    SRecordingHash hash;
    const uint8_t byte = 'x';
    hash.Input(&byte, 1);
    ASSERT_TRUE(hash.Finish());
    EXPECT_TRUE(hash.Finish());  // a second time changes nothing
    hash.Input(&byte, 1);
    // The flag is set by the late Input itself, before Finish is asked again.
    EXPECT_TRUE(hash.bCorrupted);
    EXPECT_FALSE(hash.Finish());
}

} // namespace
