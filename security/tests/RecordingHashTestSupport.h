/*
 * Turns recording digests into lower-case hex text, from a finished digest or straight from a
 * string, so that tests can compare readable values.
 */
#pragma once
// Recording digests as hex text, for the hash and signature tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/text/HexText.h"
#include "security/signature/RecordingHash.h"

inline std::string HexDigest(const uint8_t digest[kRecordingDigestSize])
{
    std::string hex;
    BytesToHexString(digest, kRecordingDigestSize, 2, hex);
    return hex;
}

inline std::string DigestOf(const std::string& data)
{
    SRecordingHash hash;
    hash.Input(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function with a result.
    EXPECT_TRUE(hash.Finish());
    uint8_t digest[kRecordingDigestSize];
    hash.GetDigest(digest);
    return HexDigest(digest);
}
