/*
 * Percent-encodes text into a fixed buffer or within a string, and decodes it in place. The two
 * encoders differ in what they keep: the buffer form also encodes "-", ".", "/" and "_", so their
 * results are not interchangeable.
 */
#include "core/text/http/URLEncoding.h"

#include "core/text/HexText.h"

namespace {

bool IsAlphanumeric(unsigned char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

const char kDigits[] = "0123456789ABCDEF";

} // namespace

int URLEncode(const char* bytes, size_t count, char* buffer, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t written = 0;
    // Each pass writes at most 3 bytes with more than 3 left, so the subtraction cannot wrap and
    // the zero has its place. With capacity 5, "a b" gives "a%20" and stops with 1 byte left.
    for (size_t i = 0; i < count && capacity - written > 3; ++i) {
        const unsigned char ch = static_cast<unsigned char>(bytes[i]);
        if (IsAlphanumeric(ch)) {
            buffer[written++] = static_cast<char>(ch);
        } else {
            buffer[written++] = '%';
            buffer[written++] = kDigits[ch >> 4];
            buffer[written++] = kDigits[ch & 0x0F];
        }
    }
    buffer[written] = 0;
    return 0;
}

// A '%' is encoded like other bytes, so a second call turns "%20" into "%2520".
size_t URLEncodeInPlace(std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const unsigned char ch = static_cast<unsigned char>(c);
        if (IsAlphanumeric(ch) || ch == '-' || ch == '.' || ch == '/' || ch == '_') {
            result += c;
        } else {
            result += '%';
            result += kDigits[ch >> 4];
            result += kDigits[ch & 0x0F];
        }
    }
    text.swap(result);
    return text.size();
}

// The write position never passes the read position, so unread text is not overwritten. "a%2Bb+c"
// becomes "a+b c": the decoded plus is stored directly and does not turn into a blank.
void URLDecodeInPlace(std::string& text)
{
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        const char ch = text[in];
        if (ch == '%' && text.size() - in > 2) {
            const int value = HexByteValue(text.data() + in + 1);
            if (value >= 0) {
                text[out++] = static_cast<char>(value);
                in += 2;
                continue;
            }
        }
        text[out++] = ch == '+' ? ' ' : ch;
    }
    text.resize(out);
}
