/*
 * Does unsigned arithmetic on 16-bit words, with wider intermediates that hold the carries and
 * borrows. Comparison, addition, subtraction and one-bit shifts are the base on which NumberModulo
 * and NumberModMultiply work bit by bit, without a division or a double-length product. Every
 * function relies on count telling how many words are in use, and the unused words of a fresh
 * number are zero.
 */
#include "security/signature/WordNumber.h"

#include "core/text/HexText.h"

void NumberNormalise(SWordNumber& a)
{
    // The count is brought into 0 to 18 before the loop below uses it as an index. Zero ends up
    // with count 0.
    if (a.count > kMaxNumberWords)
        a.count = kMaxNumberWords;
    if (a.count < 0)
        a.count = 0;
    while (a.count > 0 && a.words[a.count - 1] == 0)
        --a.count;
}

SWordNumber NumberFromUInt64(uint64_t value)
{
    SWordNumber a;
    for (int i = 0; i < 4; ++i)
        a.words[i] = static_cast<uint16_t>(value >> (16 * i));
    a.count = 4;
    NumberNormalise(a);
    return a;
}

bool NumberIsZero(const SWordNumber& a)
{
    for (int i = 0; i < a.count; ++i) {
        if (a.words[i] != 0)
            return false;
    }
    return true;
}

namespace {

// The count without leading zero words, for inputs that were not normalised and are const here. It
// does not limit count, which must already be within the array.
int SignificantWords(const SWordNumber& a)
{
    int count = a.count;
    while (count > 0 && a.words[count - 1] == 0)
        --count;
    return count;
}

} // namespace

int NumberCompare(const SWordNumber& a, const SWordNumber& b)
{
    const int na = SignificantWords(a);
    const int nb = SignificantWords(b);
    // More words mean a larger number only because leading zero words were left out of both
    // counts.
    if (na != nb)
        return na < nb ? -1 : 1;
    for (int i = na - 1; i >= 0; --i) {
        if (a.words[i] != b.words[i])
            return a.words[i] < b.words[i] ? -1 : 1;
    }
    return 0;
}

int NumberBitLength(const SWordNumber& a)
{
    const int n = SignificantWords(a);
    if (n == 0)
        return 0;
    // The words {0, 1} give 16 * 1 for the lower word and 1 for the top one: 17 bits.
    int bits = 16 * (n - 1);
    for (uint16_t top = a.words[n - 1]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

bool NumberTestBit(const SWordNumber& a, int bit)
{
    const int word = bit / 16;
    // Bits above the number read as 0. Negative ones need their own test, since -1 / 16 is 0 and
    // would pass as word 0.
    if (bit < 0 || word >= a.count)
        return false;
    return (a.words[word] >> (bit % 16)) & 1;
}

SWordNumber NumberAdd(const SWordNumber& a, const SWordNumber& b)
{
    SWordNumber r;
    const int n = a.count > b.count ? a.count : b.count;
    uint32_t carry = 0;
    for (int i = 0; i < n; ++i) {
        // At most 1 + 65535 + 65535 = 131071, so the carry is 0 or 1.
        const uint32_t sum = carry + (i < a.count ? a.words[i] : 0u) + (i < b.count ? b.words[i] : 0u);
        r.words[i] = static_cast<uint16_t>(sum);
        carry = sum >> 16;
    }
    r.count = n;
    if (carry != 0 && n < kMaxNumberWords)
        r.words[r.count++] = static_cast<uint16_t>(carry);
    NumberNormalise(r);
    return r;
}

SWordNumber NumberSubtract(const SWordNumber& a, const SWordNumber& b)
{
    SWordNumber r;
    int32_t borrow = 0;
    for (int i = 0; i < a.count; ++i) {
        // The lowest value is 0 - 1 - 65535 = -65536; adding 0x10000 gives 0 with a borrow of 1,
        // so one correction is enough.
        int32_t value = static_cast<int32_t>(a.words[i]) - borrow - (i < b.count ? b.words[i] : 0);
        borrow = value < 0 ? 1 : 0;
        if (value < 0)
            value += 0x10000;
        r.words[i] = static_cast<uint16_t>(value);
    }
    r.count = a.count;
    NumberNormalise(r);
    return r;
}

SWordNumber NumberShiftLeft(const SWordNumber& a, int bits)
{
    SWordNumber r;
    uint16_t carry = 0;
    for (int i = 0; i < a.count; ++i) {
        // The cast drops the bits pushed past 16, and carry brings them into the next word: 0x8001
        // shifted by 1 leaves 0x0002 and carries 1.
        r.words[i] = static_cast<uint16_t>((a.words[i] << bits) | carry);
        carry = static_cast<uint16_t>(a.words[i] >> (16 - bits));
    }
    r.count = a.count;
    if (carry != 0 && r.count < kMaxNumberWords)
        r.words[r.count++] = carry;
    NumberNormalise(r);
    return r;
}

SWordNumber NumberShiftRight(const SWordNumber& a, int bits)
{
    SWordNumber r;
    for (int i = 0; i < a.count; ++i) {
        // The low bits of the next word fill the gap at the top: {0x0000, 0x0003} shifted by 1
        // becomes {0x8000, 0x0001}.
        const uint32_t above = i + 1 < a.count ? a.words[i + 1] : 0u;
        r.words[i] = static_cast<uint16_t>((a.words[i] >> bits) | (above << (16 - bits)));
    }
    r.count = a.count;
    NumberNormalise(r);
    return r;
}

SWordNumber NumberModulo(const SWordNumber& a, const SWordNumber& m)
{
    SWordNumber r;
    if (NumberIsZero(m))
        return r;
    // Bit by bit from the top: the rest stays below 2m, so it never
    // outgrows the words however large a is.
    for (int bit = NumberBitLength(a) - 1; bit >= 0; --bit) {
        // For 13 mod 5 the bits 1, 1, 0, 1 take r through 1, 3, 6 - 5 = 1 and 3.
        r = NumberShiftLeft(r, 1);
        if (NumberTestBit(a, bit)) {
            // A normalised zero has count 0, and the bit set below would not count as part of the
            // number.
            if (r.count == 0)
                r.count = 1;
            r.words[0] |= 1;
        }
        if (NumberCompare(r, m) >= 0)
            r = NumberSubtract(r, m);
    }
    return r;
}

SWordNumber NumberModMultiply(const SWordNumber& a, const SWordNumber& b, const SWordNumber& m)
{
    SWordNumber r;
    SWordNumber t = NumberModulo(b, m);
    const int bits = NumberBitLength(a);
    // At the start of each round t is b * 2^bit mod m and r is below m, so one subtraction after
    // each addition or doubling is enough. For 3 * 5 mod 7, r becomes 5, t becomes 10 - 7 = 3, and
    // r ends as 8 - 7 = 1.
    for (int bit = 0; bit < bits; ++bit) {
        if (NumberTestBit(a, bit)) {
            r = NumberAdd(r, t);
            if (NumberCompare(r, m) >= 0)
                r = NumberSubtract(r, m);
        }
        t = NumberShiftLeft(t, 1);
        if (NumberCompare(t, m) >= 0)
            t = NumberSubtract(t, m);
    }
    return r;
}

std::string NumberToHex(const SWordNumber& a)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(4 * static_cast<size_t>(a.count));
    // Each counted word is written in full: 0x1A becomes "001a", and a leading zero word that is
    // still counted becomes "0000".
    for (int i = a.count - 1; i >= 0; --i) {
        for (int shift = 12; shift >= 0; shift -= 4)
            text.push_back(kDigits[(a.words[i] >> shift) & 0xF]);
    }
    return text;
}

bool NumberFromHex(const char* pText, size_t length, SWordNumber& a)
{
    if (length % 4 != 0 || length / 4 > static_cast<size_t>(kMaxNumberWords) || (pText == nullptr && length > 0))
        return false;
    SWordNumber r;
    r.count = static_cast<int32_t>(length / 4);
    for (int i = 0; i < r.count; ++i) {
        // Words are taken from the end of the text: "0001abcd" gives abcd as word 0 and 0001 as
        // word 1.
        const char* pWord = pText + length - 4 * static_cast<size_t>(i + 1);
        uint32_t value = 0;
        for (int j = 0; j < 4; ++j) {
            const int digit = HexDigitValue(pWord[j]);
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        r.words[i] = static_cast<uint16_t>(value);
    }
    // Reached only when every digit was good, so a is untouched on failure. Leading "0000" groups
    // stay counted, and SignatureFromText normalises them away.
    a = r;
    return true;
}
