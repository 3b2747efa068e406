/*
 * Computes MD5 over input given in pieces of any length. MD5Init must come first; MD5Update then
 * compresses each full 64-byte block and keeps the rest in the context's buffer, and MD5Final
 * feeds padding and length through the same path before writing out the chaining values. The
 * one-shot and text forms are built on these three calls. The bit count also gives the fill level
 * of the buffer, so the two cannot drift apart.
 */
#include "core/digest/MD5.h"

#include <cstring>

#include "core/text/ByteOrder.h"
#include "core/text/HexText.h"
#include "core/text/UTF8.h"

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// A bitwise choice without a branch: where a bit of x is 1 the result is z ^ (y ^ z) = y, where it
// is 0 the result is z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: x where its bit is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The round function is a template argument, so each call names it at compile time and G can have
// its own version below.
template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant, int shift)
{
    a = b + RotateLeft(a + Round(b, c, d) + word + constant, shift);
}

// G as the sum of its two disjoint halves: the half without b is ready
// before b is, which shortens the chain of dependent steps.
template <>
inline void Step<G>(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant, int shift)
{
    // The halves never have the same bit set, so adding them carries nothing and equals OR-ing
    // them.
    a = b + RotateLeft(a + word + constant + (c & ~d) + (b & d), shift);
}

// Decodes a 64-byte block and compresses it.
inline void TransformBytes(const uint8_t* pBlock, uint32_t aChaining[4])
{
    uint32_t aWords[16];
    for (int i = 0; i < 16; ++i)
        aWords[i] = ReadU32LE(pBlock + 4 * i);
    MD5Transform(aWords, aChaining);
}

} // namespace

void MD5Init(SMD5Context& context)
{
    context.aBitCount[0] = 0;
    context.aBitCount[1] = 0;
    context.aChaining[0] = 0x67452301;
    context.aChaining[1] = 0xEFCDAB89;
    context.aChaining[2] = 0x98BADCFE;
    context.aChaining[3] = 0x10325476;
}

void MD5Transform(const uint32_t x[16], uint32_t aChaining[4])
{
    uint32_t a = aChaining[0], b = aChaining[1], c = aChaining[2], d = aChaining[3];

    // Each step overwrites only its first argument. The calls rotate the roles of a, b, c and d
    // instead of moving values between them, so the order of the steps matters. This round takes
    // the words in order.
    Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
    Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
    Step<F>(c, d, a, b, x[2], 0x242070db, 17);
    Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
    Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
    Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
    Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
    Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
    Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
    Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
    Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
    Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
    Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
    Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
    Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
    Step<F>(b, c, d, a, x[15], 0x49b40821, 22);

    // Word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on.
    Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
    Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
    Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
    Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
    Step<G>(d, a, b, c, x[10], 0x02441453, 9);
    Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
    Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
    Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
    Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
    Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
    Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
    Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
    Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
    Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Word index starts at 5 and advances by 3 modulo 16.
    Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
    Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
    Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
    Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
    Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
    Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
    Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
    Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
    Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
    Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
    Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
    Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
    Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
    Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
    Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
    Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);

    // Word index starts at 0 and advances by 7 modulo 16.
    Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
    Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
    Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
    Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
    Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
    Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
    Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
    Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
    Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
    Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
    Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
    Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
    Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
    Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);

    // The block's result is added to the values it started from, modulo 2^32, which chains the
    // blocks together.
    aChaining[0] += a;
    aChaining[1] += b;
    aChaining[2] += c;
    aChaining[3] += d;
}

size_t MD5Update(SMD5Context& context, const uint8_t* pBytes, size_t length)
{
    // Bytes already buffered: after 100 bytes the count is 800 bits, and 100 & 63 = 36. The low
    // word is enough, since a block's 512 bits divide 2^32.
    size_t index = (context.aBitCount[0] >> 3) & 63;
    if (length == 0 || pBytes == nullptr)
        return index;

    // The count wraps modulo 2^64 bits, as RFC 1321 defines it.
    const uint64_t bits = (static_cast<uint64_t>(context.aBitCount[1]) << 32 | context.aBitCount[0]) +
                          (static_cast<uint64_t>(length) << 3);
    context.aBitCount[0] = static_cast<uint32_t>(bits);
    context.aBitCount[1] = static_cast<uint32_t>(bits >> 32);

    if (index > 0) {
        const size_t room = 64 - index;
        if (length < room) {
            std::memcpy(context.aBuffer + index, pBytes, length);
            return index + length;
        }
        // Completes the pending block first, as blocks must be compressed in message order. With
        // 60 bytes buffered and 10 given, 4 complete it and 6 go on.
        std::memcpy(context.aBuffer + index, pBytes, room);
        TransformBytes(context.aBuffer, context.aChaining);
        pBytes += room;
        length -= room;
    }
    // Whole blocks straight from the input, with no copy into the buffer.
    for (; length >= 64; pBytes += 64, length -= 64)
        TransformBytes(pBytes, context.aChaining);
    // Fewer than 64 bytes are left, so they fit from the start of the buffer, which holds nothing
    // pending here.
    std::memcpy(context.aBuffer, pBytes, length);
    return length;
}

void MD5Final(SMD5Context& context, uint8_t pDigest[16])
{
    static const uint8_t kPadding[64] = {0x80};
    uint8_t aLength[8];
    // The length is saved before padding, because MD5Update counts the padding bytes as well.
    WriteU32LE(context.aBitCount[0], aLength);
    WriteU32LE(context.aBitCount[1], aLength + 4);

    const size_t index = (context.aBitCount[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. An index of 3 takes 53 bytes; 60 has
    // no room left and takes 60, running into another block. The result is 1 to 64, so kPadding is
    // long enough and the 0x80 byte is always added.
    MD5Update(context, kPadding, index < 56 ? 56 - index : 120 - index);
    // These 8 bytes fill the block exactly, so the last compression happens inside this call. The
    // context now counts the padding too and needs MD5Init before another message.
    MD5Update(context, aLength, sizeof(aLength));

    for (int i = 0; i < 4; ++i)
        WriteU32LE(context.aChaining[i], context.aDigest + 4 * i);
    if (pDigest != nullptr)
        std::memcpy(pDigest, context.aDigest, sizeof(context.aDigest));
}

void MD5Digest(const uint8_t* pBytes, size_t length, uint8_t pDigest[16])
{
    SMD5Context context;
    MD5Init(context);
    MD5Update(context, pBytes, length);
    MD5Final(context, pDigest);
}

void MD5ToHexString(const uint8_t* pBytes, size_t length, int letterCase, std::string& out)
{
    uint8_t aDigest[16];
    MD5Digest(pBytes, length, aDigest);
    BytesToHexString(aDigest, sizeof(aDigest), letterCase, out);
}

void MD5HexOfWideText(const std::wstring& text, int letterCase, std::string& out)
{
    std::string utf8;
    WideToUTF8(text.data(), text.size(), utf8);
    MD5ToHexString(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), letterCase, out);
}

void MD5OfWideText(const std::wstring& text, int letterCase, std::wstring& out)
{
    std::string hex;
    MD5HexOfWideText(text, letterCase, hex);
    // Hex digits are ASCII, so each becomes one wide character.
    UTF8ToWide(hex.data(), hex.size(), out);
}
