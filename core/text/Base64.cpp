/*
 * Converts between bytes and Base64 text through one encoder and one decoder template, which the
 * thin public functions at the end instantiate for narrow and wide characters. Both walk their
 * input in groups, three bytes to four characters or back, and send each output element through a
 * local put that refuses once the capacity is used up. Nothing is kept between calls, so input
 * handed over in pieces must be cut at group boundaries.
 */
#include "core/text/Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Missing bytes of the last group count as zero bits and their characters become "=": the single
// byte 0x4D gives the group 0x4D0000, the indexes 19 and 16, and so "TQ==".
template <typename Ch>
size_t Encode(const uint8_t* bytes, size_t count, Ch* buffer, size_t capacity)
{
    size_t written = 0;
    auto put = [&](char ch) {
        if (written >= capacity)
            return false;
        buffer[written++] = static_cast<Ch>(ch);
        return true;
    };
    for (size_t i = 0; i < count; i += 3) {
        const size_t left = count - i;
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = left > 1 ? bytes[i + 1] : 0;
        const uint32_t b2 = left > 2 ? bytes[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        const char out[4] = {
            kAlphabet[(group >> 18) & 0x3F],
            kAlphabet[(group >> 12) & 0x3F],
            left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=',
            left > 2 ? kAlphabet[group & 0x3F] : '=',
        };
        for (char ch : out) {
            if (!put(ch))
                return written;
        }
    }
    // A buffer filled exactly to its capacity stays unterminated, so callers must rely on the
    // returned count.
    if (written < capacity)
        buffer[written] = 0;
    return written;
}

template <typename Ch>
int CharValue(Ch ch)
{
    const long value = static_cast<long>(ch);
    if (value < 0 || value > 0xFF)
        return -1;
    return Base64CharValue(static_cast<int>(value));
}

template <typename Ch>
size_t Decode(const Ch* text, size_t length, uint8_t* buffer, size_t capacity)
{
    size_t written = 0;
    auto put = [&](uint32_t byte) {
        if (written >= capacity)
            return false;
        buffer[written++] = static_cast<uint8_t>(byte & 0xFF);
        return true;
    };
    // One to three characters left over at the end are ignored, so the unpadded "TQ" decodes to
    // nothing.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        const int c1 = CharValue(text[i]);
        const int c2 = CharValue(text[i + 1]);
        const int c3 = CharValue(text[i + 2]);
        const int c4 = CharValue(text[i + 3]);
        if (c1 < 0)
            break;
        if (c2 < 0)
            continue;
        const uint32_t v1 = static_cast<uint32_t>(c1);
        const uint32_t v2 = static_cast<uint32_t>(c2);
        if (!put(v1 << 2 | v2 >> 4))
            return written;
        // Padding ends only its own group: "TQ==TQ==" gives two bytes.
        if (c3 < 0)
            continue;
        const uint32_t v3 = static_cast<uint32_t>(c3);
        // Bits above the low eight are cut off in put. For "TWFu" the values are 19, 22, 5 and 46;
        // here 22 << 4 | 5 >> 2 is 353, stored as 97.
        if (!put(v2 << 4 | v3 >> 2))
            return written;
        if (c4 < 0)
            continue;
        if (!put(v3 << 6 | static_cast<uint32_t>(c4)))
            return written;
    }
    if (written < capacity)
        buffer[written] = 0;
    return written;
}

} // namespace

int Base64CharValue(int ch)
{
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

size_t Base64Encode(const uint8_t* bytes, size_t count, char* buffer, size_t capacity)
{
    return Encode(bytes, count, buffer, capacity);
}

size_t Base64EncodeW(const uint8_t* bytes, size_t count, wchar_t* buffer, size_t capacity)
{
    return Encode(bytes, count, buffer, capacity);
}

size_t Base64Decode(const char* text, size_t length, uint8_t* buffer, size_t capacity)
{
    // Narrow text is classified as bytes.
    return Decode(reinterpret_cast<const unsigned char*>(text), length, buffer, capacity);
}

size_t Base64DecodeW(const wchar_t* text, size_t length, uint8_t* buffer, size_t capacity)
{
    return Decode(text, length, buffer, capacity);
}
