/*
 * Reads separated lists of decimal bytes from narrow or wide text with one set of templates.
 * ParseNumbers does the walking; ParseQuad and CountBits run it on a local four-byte array and
 * work from the count it returns, and the exported functions only pick the character type. Nothing
 * is kept between calls.
 */
#include "core/text/DottedNumbers.h"

#include <type_traits>

namespace {

// Whole units only: a wide unit above 0xFF never passes for a digit.
template <typename Ch>
bool DigitValue(Ch ch, int* pValue)
{
    // The unsigned type turns a negative char into a large value, so the same range test works
    // whether the character type is signed or not.
    const auto u = static_cast<std::make_unsigned_t<Ch>>(ch);
    if (u < '0' || u > '9')
        return false;
    *pValue = static_cast<int>(u - '0');
    return true;
}

template <typename Ch>
int ParseNumbers(const Ch* pText, int iLength, Ch separator, uint8_t* pOut, int iCapacity)
{
    if (!pText || !pOut || iCapacity < 1 || iLength <= 0 || pText[0] == 0)
        return 0;
    // count is the number of finished entries and value the number being read; bDigits tells a 0
    // that was read from no digits at all.
    int count = 0;
    int value = 0;
    bool bDigits = false;
    for (int i = 0; i < iLength && pText[i] != 0; ++i) {
        const Ch ch = pText[i];
        int digit = 0;
        if (DigitValue(ch, &digit)) {
            value = value * 10 + digit;
            // Testing after each digit keeps value at 255 or less, so the next step reaches at
            // most 2559 and cannot overflow, however long the digit run. "1.300" returns 1.
            if (value > 255)
                return count;
            bDigits = true;
        } else if (ch == separator) {
            if (!bDigits)
                return count;
            // The last slot is filled even when the result leaves it out: "1.2.3.4.5" with room
            // for 4 stores four numbers and returns 3.
            pOut[count] = static_cast<uint8_t>(value);
            // A separator after the last number that fits: more numbers
            // follow than the caller has room for.
            if (count + 1 == iCapacity)
                return iCapacity - 1;
            ++count;
            value = 0;
            bDigits = false;
        } else {
            return count;
        }
    }
    // count is below iCapacity here: reaching it returns above.
    if (bDigits)
        pOut[count++] = static_cast<uint8_t>(value);
    return count;
}

template <typename Ch>
int64_t ParseQuad(const Ch* pText, int iLength, Ch separator)
{
    uint8_t bytes[4];
    if (ParseNumbers(pText, iLength, separator, bytes, 4) != 4)
        return -1;
    // The casts come before the shifts because a byte promotes to int, where 192 << 24 would not
    // fit.
    return static_cast<int64_t>((static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                                (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]);
}

template <typename Ch>
int CountBits(const Ch* pText, int iLength, Ch separator)
{
    uint8_t bytes[4];
    const int n = ParseNumbers(pText, iLength, separator, bytes, 4);
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            if (!((bytes[i] >> bit) & 1))
                return bits;
            ++bits;
        }
    }
    return bits;
}

}  // namespace

int ParseDottedNumbers(const char* szText, int iLength, char separator, uint8_t* pOut, int iCapacity)
{
    return ParseNumbers(szText, iLength, separator, pOut, iCapacity);
}

int ParseDottedNumbersW(const wchar_t* wszText, int iLength, wchar_t separator, uint8_t* pOut, int iCapacity)
{
    return ParseNumbers(wszText, iLength, separator, pOut, iCapacity);
}

int64_t ParseDottedQuad(const char* szText, int iLength, char separator)
{
    return ParseQuad(szText, iLength, separator);
}

int64_t ParseDottedQuadW(const wchar_t* wszText, int iLength, wchar_t separator)
{
    return ParseQuad(wszText, iLength, separator);
}

int CountMaskBits(const char* szText, int iLength, char separator)
{
    return CountBits(szText, iLength, separator);
}

int CountMaskBitsW(const wchar_t* wszText, int iLength, wchar_t separator)
{
    return CountBits(wszText, iLength, separator);
}
