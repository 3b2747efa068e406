/*
 * Turns special characters into entities and back, for wide text and for bytes, through shared
 * templates. Escaping measures first and then writes, so the buffer is sized once and text without
 * special characters is left as it is. Decoding copies the stretches between ampersands and
 * replaces named entities and numeric references; an ampersand that starts neither is kept as
 * plain text. Neither direction remembers what was done before: escaping twice turns "<" into
 * "&amp;lt;", which then needs two decodings.
 */
#include "core/xml/XMLEscape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// One named entity for reading. EntityOf holds the same names in written form, so a change to one
// must be made in the other, or written text no longer reads back.
struct SEntity {
    char ch;
    const char* szName;  // between "&" and ";"
};

// Reading tests the names in this order.
constexpr SEntity kEntities[] = {
    {'>', "gt"}, {'<', "lt"}, {'&', "amp"}, {'"', "quot"}, {'\'', "apos"}, {'\0', "null"},
};

// The entity written for a character, or null for one written as it is.
template <class Ch>
const char* EntityOf(Ch ch)
{
    // The mask undoes the sign extension of a signed char: byte 0xE9 is -23, becomes 0xFFFFFFE9 in
    // the cast and 0xE9 after the mask.
    switch (static_cast<uint32_t>(ch) & (sizeof(Ch) == 1 ? 0xFFu : 0xFFFFFFFFu)) {
    case 0: return "&null;";
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

// Must accept exactly the characters for which EntityOf has an entity: the length counts pass
// EntityOf's result to strlen without a null test. The first comparison settles letters and
// everything else above '>' at once.
template <class Ch>
bool IsSpecial(Ch ch)
{
    const uint32_t c = static_cast<uint32_t>(ch) & (sizeof(Ch) == 1 ? 0xFFu : 0xFFFFFFFFu);
    // '"' 0x22, '&' 0x26, '\'' 0x27, '<' 0x3C, '>' 0x3E and NUL.
    return c <= 0x3E && (c == 0 || c == 0x22 || c == 0x26 || c == 0x27 || c == 0x3C || c == 0x3E);
}

// Here p stands just after the '&'. The name must match in case and be followed directly by ';',
// so "gt" at the end of the text or "GT;" is no match.
template <class Ch>
bool MatchesName(const Ch* p, const Ch* pEnd, const char* szName)
{
    for (; *szName != '\0'; ++szName, ++p) {
        if (p >= pEnd || static_cast<uint32_t>(*p) != static_cast<unsigned char>(*szName))
            return false;
    }
    return p < pEnd && *p == ';';
}

bool IsCSpace(uint32_t c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Gives -1 for a character that is no hex digit, which ReferenceValue turns into 0xFFFF for the
// whole reference.
int HexValue(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// The value of a reference whose characters after "&#" run to pSemicolon.
template <class Ch>
uint32_t ReferenceValue(const Ch* p, const Ch* pSemicolon)
{
    // Hex form: for "x41" the value goes from 0 to 4 and then to 4 * 16 + 1 = 65, the letter A.
    if (p < pSemicolon && (*p == 'x' || *p == 'X')) {
        uint32_t value = 0;
        for (++p; p < pSemicolon; ++p) {
            const int digit = HexValue(static_cast<uint32_t>(*p));
            if (digit < 0)
                return 0xFFFF;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        return value;
    }
    // As an unsigned long of 32 bits read with base 10: blanks and a sign
    // first, digits up to the first other character, 0 without any.
    while (p < pSemicolon && IsCSpace(static_cast<uint32_t>(*p)))
        ++p;
    bool bNegative = false;
    if (p < pSemicolon && (*p == '+' || *p == '-')) {
        bNegative = *p == '-';
        ++p;
    }
    uint64_t value = 0;
    bool bOverflow = false;
    for (; p < pSemicolon && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // Capping at each step keeps the 64-bit sum from wrapping however many digits follow. The
        // flag is needed because 4294967295 itself is a valid value equal to the cap.
        if (value > 0xFFFFFFFFull) {
            bOverflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    if (bOverflow)
        return 0xFFFFFFFFu;
    const uint32_t result = static_cast<uint32_t>(value);
    // A minus sign wraps as in unsigned arithmetic: "-1" gives 0xFFFFFFFF.
    return bNegative ? 0u - result : result;
}

// Appends to out and reads the input once from left to right. Decoded characters are not looked at
// again, so "&amp;lt;" gives "&lt;" and not "<".
template <class Ch, class Str>
void AppendDecoded(Str& out, const Ch* p, const Ch* pEnd)
{
    constexpr uint32_t kMask = sizeof(Ch) == 1 ? 0xFFu : 0xFFFFu;
    // The next ';' from where a reference would start, found at most once
    // per stretch: "&#&#&#..." stays linear.
    const Ch* pSemicolon = nullptr;
    while (p < pEnd) {
        const Ch* pAmp = std::find(p, pEnd, static_cast<Ch>('&'));
        out.append(p, pAmp);
        if (pAmp == pEnd)
            return;
        p = pAmp + 1;
        bool bDone = false;
        for (const SEntity& entity : kEntities) {
            if (MatchesName(p, pEnd, entity.szName)) {
                out.push_back(static_cast<Ch>(static_cast<unsigned char>(entity.ch)));
                // Skips the name and its ';': 3 + 1 characters for "amp;", the '&' having been
                // passed already.
                p += std::strlen(entity.szName) + 1;
                bDone = true;
                break;
            }
        }
        if (bDone)
            continue;
        if (p < pEnd && *p == '#') {
            // Searches only if no search was made yet or the last ';' found already lies behind p.
            // A result of pEnd is kept, since no later start could find one either.
            if (pSemicolon == nullptr || (pSemicolon != pEnd && pSemicolon <= p))
                pSemicolon = std::find(p + 1, pEnd, static_cast<Ch>(';'));
            if (pSemicolon != pEnd) {
                // Wide text holds code points: a reference to one above the
                // BMP keeps it whole (cut to 16 bits it would name another
                // character); other values keep their low 16 bits.
                const uint32_t value = ReferenceValue(p + 1, pSemicolon);
                const bool bWhole = sizeof(Ch) > 1 && value >= 0x10000 && value <= 0x10FFFF;
                out.push_back(static_cast<Ch>(bWhole ? value : value & kMask));
                p = pSemicolon + 1;
                continue;
            }
        }
        // Only the '&' is emitted here; p already stands behind it, so the next round copies what
        // follows unchanged and "a & b" comes out as it went in.
        out.push_back(static_cast<Ch>('&'));
    }
}

// The first pass adds up the growth. For "a<b" the entity "&lt;" takes 4 characters in place of 1,
// so extra is 3 and 6 are reserved for "a&lt;b".
template <class Str>
void EscapeInPlace(Str& text)
{
    using Ch = typename Str::value_type;
    size_t extra = 0;
    for (const Ch ch : text) {
        if (IsSpecial(ch))
            extra += std::strlen(EntityOf(ch)) - 1;
    }
    if (extra == 0)
        return;
    Str escaped;
    escaped.reserve(text.size() + extra);
    for (const Ch ch : text) {
        if (const char* szEntity = IsSpecial(ch) ? EntityOf(ch) : nullptr)
            escaped.append(szEntity, szEntity + std::strlen(szEntity));
        else
            escaped.push_back(ch);
    }
    text.swap(escaped);
}

// Decoding goes into a second string because the source is still being read. The old size is
// enough to reserve: even the shortest forms, such as "&#;" or "&gt;", shrink to one character.
template <class Str>
void UnescapeInPlace(Str& text)
{
    using Ch = typename Str::value_type;
    if (text.find(static_cast<Ch>('&')) == Str::npos)
        return;
    Str decoded;
    decoded.reserve(text.size());
    AppendDecoded(decoded, text.data(), text.data() + text.size());
    text.swap(decoded);
}

} // namespace

void XMLEscapeInPlace(std::wstring& text)
{
    EscapeInPlace(text);
}

// Works on UTF-8 byte by byte: the bytes of multi-byte characters are all 0x80 or above and so
// never match a special character.
void XMLEscapeBytesInPlace(std::string& text)
{
    EscapeInPlace(text);
}

void XMLUnescapeInPlace(std::wstring& text)
{
    UnescapeInPlace(text);
}

void XMLUnescapeBytesInPlace(std::string& text)
{
    UnescapeInPlace(text);
}

// The result includes the '&' and the ';' and points to a string literal, so the caller must not
// free it.
const char* XMLEntityOf(wchar_t ch)
{
    return IsSpecial(ch) ? EntityOf(ch) : nullptr;
}

bool XMLNeedsEscape(std::wstring_view text)
{
    return std::any_of(text.begin(), text.end(), [](wchar_t ch) { return IsSpecial(ch); });
}

// Gives the room XMLWriteEscaped needs: "a&b" counts 3, plus 4 for the longer "&amp;", which makes
// 7. The two must agree on which characters are replaced.
size_t XMLEscapedLength(std::wstring_view text)
{
    size_t length = text.size();
    for (const wchar_t ch : text) {
        if (IsSpecial(ch))
            length += std::strlen(EntityOf(ch)) - 1;
    }
    return length;
}

// Does no bounds check: pOut must have room for XMLEscapedLength(text) characters. No NUL is
// written; the returned pointer is one past the last character, where the caller can go on
// writing.
wchar_t* XMLWriteEscaped(wchar_t* pOut, std::wstring_view text)
{
    for (const wchar_t ch : text) {
        const char* szEntity = IsSpecial(ch) ? EntityOf(ch) : nullptr;
        if (szEntity == nullptr) {
            *pOut++ = ch;
            continue;
        }
        while (*szEntity != '\0')
            *pOut++ = static_cast<wchar_t>(*szEntity++);
    }
    return pOut;
}

// Keeps what out already holds. The range must not lie inside out itself, whose buffer may move
// while it grows.
void XMLAppendDecoded(std::wstring& out, const wchar_t* pBegin, const wchar_t* pEnd)
{
    AppendDecoded(out, pBegin, pEnd);
}
