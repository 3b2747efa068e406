/*
 * Converts between bytes or numbers and hexadecimal digits. Output runs through PutByte with a
 * digit table picked once per call, while input builds up from DigitValue to ByteValue and
 * TextToInt, templates shared by the char and wchar_t functions. A bad digit travels up as -1,
 * except in the two byte-array decoders, which store 0xFF for the pair and go on.
 */
#include "core/text/HexText.h"

namespace {

const char* Digits(int letterCase)
{
    return letterCase == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
}

template <typename Ch>
int DigitValue(Ch ch)
{
    if (ch >= '0' && ch <= '9')
        return static_cast<int>(ch - '0');
    if (ch >= 'A' && ch <= 'F')
        return static_cast<int>(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f')
        return static_cast<int>(ch - 'a' + 10);
    return -1;
}

template <typename Ch>
int ByteValue(const Ch* twoChars)
{
    const int high = DigitValue(twoChars[0]);
    if (high < 0)
        return -1;
    const int low = DigitValue(twoChars[1]);
    if (low < 0)
        return -1;
    return high << 4 | low;
}

template <typename Ch>
int64_t TextToInt(const Ch* text, size_t maxLength)
{
    if (text == nullptr)
        return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < maxLength && text[i] != 0; ++i) {
        const int digit = DigitValue(text[i]);
        if (digit < 0)
            return -1;
        // The 32-bit shift pushes the oldest digit out, so "123456789" gives 0x23456789. The
        // 64-bit return type keeps 0xFFFFFFFF apart from -1.
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

void PutByte(uint8_t byte, const char* digits, char* out)
{
    out[0] = digits[byte >> 4];
    out[1] = digits[byte & 0x0F];
}

} // namespace

void BytesToHex(const uint8_t* bytes, size_t count, int letterCase, char* out)
{
    const char* digits = Digits(letterCase);
    for (size_t i = 0; i < count; ++i)
        PutByte(bytes[i], digits, out + 2 * i);
}

void BytesToHexReversed(const uint8_t* bytes, size_t count, int letterCase, char* out)
{
    const char* digits = Digits(letterCase);
    // Only the order of the bytes turns round, not the digits within one: 0x12, 0xAB gives "AB12"
    // with letterCase 1.
    for (size_t i = 0; i < count; ++i)
        PutByte(bytes[count - 1 - i], digits, out + 2 * i);
}

void BytesToHexString(const uint8_t* bytes, size_t count, int letterCase, std::string& out)
{
    // The size is set first because BytesToHex writes over existing characters. bytes must not
    // point into out, whose storage may move here.
    out.resize(2 * count);
    BytesToHex(bytes, count, letterCase, out.data());
}

void BytesToHexStringReversed(const uint8_t* bytes, size_t count, int letterCase, std::string& out)
{
    out.resize(2 * count);
    BytesToHexReversed(bytes, count, letterCase, out.data());
}

char NibbleToHexChar(int v)
{
    if (v < 0 || v > 15)
        return 0;
    return "0123456789ABCDEF"[v];
}

int HexDigitValue(char ch)
{
    return DigitValue(ch);
}

int HexDigitValueW(wchar_t ch)
{
    return DigitValue(ch);
}

int HexByteValue(const char* twoChars)
{
    return ByteValue(twoChars);
}

int HexByteValueW(const wchar_t* twoChars)
{
    return ByteValue(twoChars);
}

int64_t HexTextToInt(const char* text, size_t maxLength)
{
    return TextToInt(text, maxLength);
}

int64_t HexTextToIntW(const wchar_t* text, size_t maxLength)
{
    return TextToInt(text, maxLength);
}

size_t HexTextToBytes(const char* text, size_t length, uint8_t* out)
{
    // An odd last character is ignored: length 5 gives 2 bytes.
    const size_t count = length / 2;
    for (size_t i = 0; i < count; ++i) {
        const int value = ByteValue(text + 2 * i);
        out[i] = static_cast<uint8_t>(value < 0 ? 0xFF : value);
    }
    return count;
}

size_t HexTextToBytesReversed(const char* text, size_t length, uint8_t* out)
{
    // The first pair goes to the end of out, so out must not overlap text: from three pairs on,
    // digits not yet read would be overwritten.
    const size_t count = length / 2;
    for (size_t i = 0; i < count; ++i) {
        const int value = ByteValue(text + 2 * i);
        out[count - 1 - i] = static_cast<uint8_t>(value < 0 ? 0xFF : value);
    }
    return count;
}
