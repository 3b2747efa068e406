#include "core/digest/StringMap.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/TraceScope.h"
#include "core/text/HexText.h"

namespace {

// The C locale's blanks, as the standard number readers skip them.
bool IsBlank(char ch)
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// The number at the start of the text by the rules of strtol in the C locale
// (blanks, sign, "0x" prefix in base 16, digits up to the first other
// character, 0 when there are none), saturated to the int range.
int ReadClampedInt(const char* p, const char* pEnd, int base)
{
    while (p < pEnd && IsBlank(*p))
        ++p;
    bool bNegative = false;
    if (p < pEnd && (*p == '+' || *p == '-')) {
        bNegative = *p == '-';
        ++p;
    }
    if (base == 16 && pEnd - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0)
        p += 2;
    // Magnitude up to one past INT_MAX, enough to know the result.
    const int64_t limit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t magnitude = 0;
    for (; p < pEnd; ++p) {
        const int digit = base == 16 ? HexDigitValue(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (digit < 0)
            break;
        magnitude = magnitude * base + digit;
        if (magnitude > limit)
            magnitude = limit;
    }
    if (bNegative)
        return static_cast<int>(-magnitude);  // -limit is INT_MIN
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

} // namespace

void CStringMap::Insert(std::string name, std::string value)
{
    m_pairs.try_emplace(std::move(name), std::move(value));
}

void CStringMap::FromCookieHeader(const char* pBytes, size_t length)
{
    CTraceScope scope("BSM::FCH");
    if (pBytes == nullptr || length == 0)
        return;
    const char* p = pBytes;
    const char* const pEnd = pBytes + length;
    while (p < pEnd) {
        while (p < pEnd && *p == ' ')
            ++p;
        const char* pSemicolon = static_cast<const char*>(std::memchr(p, ';', pEnd - p));
        const char* pSegmentEnd = pSemicolon != nullptr ? pSemicolon : pEnd;
        const char* pEquals = static_cast<const char*>(std::memchr(p, '=', pSegmentEnd - p));
        if (pEquals != nullptr && pEquals > p)
            Insert(std::string(p, pEquals), std::string(pEquals + 1, pSegmentEnd));
        if (pSemicolon == nullptr)
            break;
        p = pSemicolon + 1;
    }
}

bool CStringMap::GetValue(const std::string& name, std::string& out) const
{
    const auto it = m_pairs.find(name);
    if (it == m_pairs.end())
        return false;
    out = it->second;
    return true;
}

int CStringMap::GetIntValue(const std::string& name, int iDefault) const
{
    const auto it = m_pairs.find(name);
    if (it == m_pairs.end())
        return iDefault;
    const std::string& value = it->second;
    // The standard readers stop at a zero byte; so does this.
    const char* p = value.c_str();
    const char* pEnd = p + std::strlen(p);
    if (p < pEnd && *p == '#')
        return ReadClampedInt(p + 1, pEnd, 16);
    return ReadClampedInt(p, pEnd, 10);
}
