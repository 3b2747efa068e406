/*
 * Turns data of any chunk sizes into the five SHA-1 state words, using nettle only for the block
 * compression. Input completes a partly filled block, compresses whole blocks straight from the
 * caller's memory and keeps the tail; Finish adds the padding and the bit length, after which
 * GetDigest writes the words out as bytes. The two flags guard the order of calls: data after
 * Finish marks the hash corrupted, and Reset starts afresh.
 */
#include "security/signature/RecordingHash.h"

#include <nettle/sha1.h>

#include <cstring>

#include "core/text/ByteOrder.h"

void SRecordingHash::Reset()
{
    intermediateHash[0] = 0x67452301u;
    intermediateHash[1] = 0xEFCDAB89u;
    intermediateHash[2] = 0x98BADCFEu;
    intermediateHash[3] = 0x10325476u;
    intermediateHash[4] = 0xC3D2E1F0u;
    lengthLow = 0;
    lengthHigh = 0;
    blockIndex = 0;
    std::memset(block, 0, sizeof(block));
    bComputed = false;
    bCorrupted = false;
}

void SRecordingHash::Input(const uint8_t* pData, size_t length)
{
    if (length == 0 || bCorrupted)
        return;
    if (bComputed || pData == nullptr) {
        bCorrupted = true;
        return;
    }
    const uint64_t bits = uint64_t{lengthHigh} << 32 | lengthLow;
    // Dividing the room left, instead of multiplying length, keeps the test itself from
    // overflowing.
    if (length > (UINT64_MAX - bits) / 8) {
        bCorrupted = true;
        return;
    }
    const uint64_t total = bits + uint64_t{length} * 8;
    lengthLow = static_cast<uint32_t>(total);
    lengthHigh = static_cast<uint32_t>(total >> 32);

    if (blockIndex > 0) {
        const size_t room = sizeof(block) - static_cast<size_t>(blockIndex);
        const size_t take = length < room ? length : room;
        std::memcpy(block + blockIndex, pData, take);
        blockIndex = static_cast<int16_t>(blockIndex + take);
        pData += take;
        length -= take;
        // A full block is compressed at once, so blockIndex stays at 0 to 63 between calls and
        // Finish has room for its 0x80 byte.
        if (blockIndex < static_cast<int16_t>(sizeof(block)))
            return;
        nettle_sha1_compress(intermediateHash, block);
        blockIndex = 0;
    }
    while (length >= sizeof(block)) {
        nettle_sha1_compress(intermediateHash, pData);
        pData += sizeof(block);
        length -= sizeof(block);
    }
    std::memcpy(block, pData, length);
    blockIndex = static_cast<int16_t>(length);
}

bool SRecordingHash::Finish()
{
    if (bCorrupted)
        return false;
    if (bComputed)
        return true;
    size_t index = static_cast<size_t>(blockIndex);
    block[index++] = 0x80;
    // The length needs the last 8 bytes. A tail of 55 bytes gives index 56 and still fits; 56
    // bytes give 57, so this block goes out zero-filled and the length follows in another.
    if (index > 56) {
        std::memset(block + index, 0, sizeof(block) - index);
        nettle_sha1_compress(intermediateHash, block);
        index = 0;
    }
    std::memset(block + index, 0, 56 - index);
    WriteU32BE(lengthHigh, block + 56);
    WriteU32BE(lengthLow, block + 60);
    nettle_sha1_compress(intermediateHash, block);
    // The message may be secret: no copy stays behind.
    std::memset(block, 0, sizeof(block));
    blockIndex = 0;
    lengthLow = 0;
    lengthHigh = 0;
    bComputed = true;
    return true;
}

void SRecordingHash::GetDigest(uint8_t digest[kRecordingDigestSize]) const
{
    for (int i = 0; i < 5; ++i)
        WriteU32BE(intermediateHash[i], digest + 4 * i);
}
