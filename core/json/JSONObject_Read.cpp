// The reader behind FromText and ParseValueAt. It works on a counted range
// of code points, so a text cut anywhere (or holding a zero) is never read
// past its end. Objects and arrays recurse, one level per nesting level, up
// to kJSONMaxNestingDepth.
#include <climits>
#include <cstdarg>
#include <cwchar>
#include <new>
#include <string>

#include "core/TraceScope.h"
#include "core/json/JSONArray.h"
#include "core/json/JSONObject.h"
#include "core/json/JSONValue.h"
#include "core/json/JSONValuesMap.h"
#include "core/log/LogLevel.h"
#include "core/text/TextLocale.h"
#include "core/text/UTF8.h"

namespace {

bool IsWhite(wchar_t unit)
{
    return unit == L' ' || unit == L'\t' || unit == L'\r' || unit == L'\n';
}

// Where a bare value (number or word) ends.
bool EndsBareValue(wchar_t unit)
{
    switch (unit) {
    case L'"': case L'\'': case L',': case L';': case L'{': case L'[': case L']': case L'}':
    case L'\t': case L'\r': case L'\n': case L' ':
        return true;
    default:
        return false;
    }
}

int HexValue(wchar_t unit)
{
    if (unit >= L'0' && unit <= L'9')
        return unit - L'0';
    if (unit >= L'a' && unit <= L'f')
        return unit - L'a' + 10;
    if (unit >= L'A' && unit <= L'F')
        return unit - L'A' + 10;
    return -1;
}

// Messages go out of line: their formatting needs a deep stack that the
// recursion should not carry on every level.
[[gnu::noinline, gnu::cold]] void LogFixed(const char* szText)
{
    if (ITextLogger* pLogger = g_pGlobalLogger; IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        pLogger->LogText(LOG_LEVEL_WARNING, szText);
}

[[gnu::noinline, gnu::cold]] void LogMessage(const char* szFormat, ...)
{
    ITextLogger* pLogger = g_pGlobalLogger;
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    va_list args;
    va_start(args, szFormat);
    pLogger->LogFormatV(LOG_LEVEL_WARNING, szFormat, args);
    va_end(args);
}

// "%c" messages show a unit as its low 8 bits.
[[gnu::noinline, gnu::cold]] void LogUnit(const char* szFormat, wchar_t unit)
{
    LogMessage(szFormat, static_cast<int>(static_cast<unsigned char>(unit & 0xFF)));
}

// A new element of kind null at the end of the array.
[[gnu::noinline]] SJSONValue* AppendElement(CJSONArray& elements)
{
    elements.emplace_back();
    return elements.back().GetOrCreateValue();
}

bool IsKeyword(const wchar_t* p, size_t length, const char* szWord)
{
    size_t i = 0;
    for (; i < length && szWord[i] != 0; ++i) {
        wchar_t unit = p[i];
        if (unit >= L'A' && unit <= L'Z')
            unit = static_cast<wchar_t>(unit - L'A' + L'a');
        if (unit != static_cast<wchar_t>(szWord[i]))
            return false;
    }
    return i == length && szWord[i] == 0;
}

class CJSONReader {
public:
    CJSONReader(const wchar_t* pStart, const wchar_t* pEnd) : m_pStart(pStart), m_pEnd(pEnd) {}

    bool ReadValue(SJSONValue& value, const wchar_t*& p);
    // True when parsing failed because the text ran out where a value or an
    // element was expected; the failure position is not reported then.
    bool IsPositionLost() const { return m_bPositionLost; }
    const wchar_t* Start() const { return m_pStart; }
    const wchar_t* End() const { return m_pEnd; }

    void SkipWhite(const wchar_t*& p) const
    {
        while (p != m_pEnd && IsWhite(*p))
            ++p;
    }

private:
    // Out of line, each with only its own locals, so that the recursion
    // through arrays and objects keeps small frames.
    [[gnu::noinline]] bool ReadArray(SJSONValue& value, const wchar_t*& p);
    [[gnu::noinline]] bool ReadObject(SJSONValue& value, const wchar_t*& p);
    [[gnu::noinline]] bool ReadStringValue(SJSONValue& value, const wchar_t*& p);
    [[gnu::noinline]] bool ReadString(std::wstring& text, const wchar_t*& p);
    [[gnu::noinline]] bool ReadBareValue(SJSONValue& value, const wchar_t*& p);
    [[gnu::noinline]] bool ReadMemberName(std::wstring& name, const wchar_t*& p);
    bool ReadEscapedUnit(std::wstring& text, const wchar_t*& p);
    bool ReadHex4(const wchar_t* p, uint32_t& unit, bool bLogBadDigit) const;
    [[gnu::noinline, gnu::cold]] void LogTooDeep() const;

    const wchar_t* const m_pStart;
    const wchar_t* const m_pEnd;
    int m_iDepth = 0;
    bool m_bPositionLost = false;
};

bool CJSONReader::ReadValue(SJSONValue& value, const wchar_t*& p)
{
    CTraceScope scope("JSONOB::FrTx2");
    SkipWhite(p);
    if (p == m_pEnd) {
        m_bPositionLost = true;
        return false;
    }
    const wchar_t first = *p;
    if (first == L'"') {
        ++p;
        return ReadStringValue(value, p);
    }
    if (first != L'[' && first != L'{')
        return ReadBareValue(value, p);
    if (m_iDepth >= kJSONMaxNestingDepth) {
        LogTooDeep();
        return false;
    }
    ++p;
    ++m_iDepth;
    const bool bRead = first == L'[' ? ReadArray(value, p) : ReadObject(value, p);
    --m_iDepth;
    return bRead;
}

bool CJSONReader::ReadArray(SJSONValue& value, const wchar_t*& p)
{
    CTraceScope scope("JSONAR::RdAr");
    CJSONArray& elements = *value.MakeArray();
    elements.clear();
    for (;;) {
        SkipWhite(p);
        if (p == m_pEnd) {
            LogFixed("JSON array not terminated.");
            m_bPositionLost = true;
            return false;
        }
        if (*p == L']') {
            ++p;
            return true;
        }
        if (!ReadValue(*AppendElement(elements), p))
            return false;
        SkipWhite(p);
        if (p == m_pEnd)
            return false;
        if (*p == L',') {
            ++p;
            continue;
        }
        if (*p == L']') {
            ++p;
            return true;
        }
        LogUnit("Invalid char after JSON array element: %c", *p);
        return false;
    }
}

bool CJSONReader::ReadObject(SJSONValue& value, const wchar_t*& p)
{
    CTraceScope scope("JSONVM::RdSt");
    CJSONValuesMap& members = *value.MakeObject();
    members.clear();
    for (;;) {
        SkipWhite(p);
        if (p == m_pEnd) {
            LogFixed("JSON struct not terminated.");
            return false;
        }
        if (*p == L'}') {
            ++p;
            return true;
        }
        if (*p != L'"')
            return false;
        ++p;
        // The member goes in under its name after its value is read; the
        // null rule drops it (and an earlier one of that name) when null.
        std::wstring name;
        if (!ReadMemberName(name, p))
            return false;
        CJSONObject member;
        if (!ReadValue(*member.GetOrCreateValue(), p))
            return false;
        members.SetMember(name, member);
        SkipWhite(p);
        if (p == m_pEnd) {
            LogFixed("JSON struct not terminated after value.");
            return false;
        }
        if (*p == L',') {
            ++p;
            continue;
        }
        if (*p == L'}') {
            ++p;
            return true;
        }
        LogUnit("Unexpected character after JSON struct variable: %c", *p);
        return false;
    }
}

bool CJSONReader::ReadMemberName(std::wstring& name, const wchar_t*& p)
{
    if (!ReadString(name, p))
        return false;
    SkipWhite(p);
    if (p == m_pEnd) {
        LogFixed("Missing colon after JSON variable name.");
        return false;
    }
    if (*p != L':') {
        LogUnit("Expecting colon after JSON variable name, found %c.", *p);
        return false;
    }
    ++p;
    return true;
}

bool CJSONReader::ReadStringValue(SJSONValue& value, const wchar_t*& p)
{
    std::wstring text;
    const bool bRead = ReadString(text, p);
    value.SetWString(std::wstring());
    value.wsString.swap(text);
    return bRead;
}

bool CJSONReader::ReadString(std::wstring& text, const wchar_t*& p)
{
    CTraceScope scope("JSONOB::RdSt");
    for (;;) {
        const wchar_t* run = p;
        while (p != m_pEnd && *p != L'"' && *p != L'\\')
            ++p;
        text.append(run, p);
        if (p == m_pEnd)
            return false;
        if (*p++ == L'"')
            return true;
        if (!ReadEscapedUnit(text, p))
            return false;
    }
}

// After a backslash.
bool CJSONReader::ReadEscapedUnit(std::wstring& text, const wchar_t*& p)
{
    if (p == m_pEnd)
        return false;
    const wchar_t unit = *p++;
    switch (unit) {
    case L'b': text += wchar_t(8); return true;
    case L'f': text += wchar_t(12); return true;
    case L'n': text += wchar_t(10); return true;
    case L'r': text += wchar_t(13); return true;
    case L't': text += wchar_t(9); return true;
    case L'u': break;
    default: text += unit; return true;  // '"', '\\', '/' and anything else stand for themselves
    }
    uint32_t code = 0;
    if (!ReadHex4(p, code, true))
        return false;
    p += 4;
    // Wide text holds code points: an escaped pair of surrogates is one.
    // A half without its partner stays as it came.
    if (code >= 0xD800 && code <= 0xDBFF && m_pEnd - p >= 6 && p[0] == L'\\' && p[1] == L'u') {
        uint32_t low = 0;
        if (ReadHex4(p + 2, low, false) && low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        }
    }
    text += static_cast<wchar_t>(code);
    return true;
}

bool CJSONReader::ReadHex4(const wchar_t* p, uint32_t& unit, bool bLogBadDigit) const
{
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        if (p + i == m_pEnd)
            return false;  // the text ended first: nothing to show
        const int digit = HexValue(p[i]);
        if (digit < 0) {
            if (bLogBadDigit) {
                const long shown = m_pEnd - p < 4 ? static_cast<long>(m_pEnd - p) : 4;
                LogMessage("Invalid JSON string hex char sequence: %.*ls", static_cast<int>(shown), p);
            }
            return false;
        }
        unit = (unit << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

bool CJSONReader::ReadBareValue(SJSONValue& value, const wchar_t*& p)
{
    CTraceScope scope("JSONOB::RNSV");
    const wchar_t* const start = p;
    const wchar_t* stop = p;
    while (stop != m_pEnd && !EndsBareValue(*stop))
        ++stop;
    const size_t length = static_cast<size_t>(stop - start);
    if (length == 0) {
        LogUnit("Empty JSON value, ending with --> %c <--", start != m_pEnd ? *start : L'\0');
        return false;
    }
    if (IsKeyword(start, length, "null") || IsKeyword(start, length, "true") || IsKeyword(start, length, "false")) {
        const wchar_t first = *start | 0x20;
        if (first == L'n')
            value.SetNull();
        else
            value.SetBoolean(first == L't');
        p = stop;
        return true;
    }
    // The conversions want a terminated text (kept on the stack when it is
    // short); a zero inside the token ends it there, so it is not consumed
    // whole.
    wchar_t shortToken[64];
    std::wstring longToken;
    const wchar_t* pToken = shortToken;
    if (length < sizeof(shortToken) / sizeof(shortToken[0])) {
        wmemcpy(shortToken, start, length);
        shortToken[length] = 0;
    } else {
        longToken.assign(start, length);
        pToken = longToken.c_str();
    }
    const wchar_t* const tokenEnd = pToken + length;
    wchar_t* pAfter = nullptr;
    const long number = wcstol_l(pToken, &pAfter, 0, GetTextLocale());
    // A whole number beyond 32 bits (a millisecond time stamp) is kept as a
    // double, exact up to 2^53, rather than clamped to a wrong integer.
    if (pAfter == tokenEnd && number >= INT_MIN && number <= INT_MAX) {
        value.SetInteger(static_cast<int>(number));
        p = stop;
        return true;
    }
    const double real = wcstod_l(pToken, &pAfter, GetTextLocale());
    if (pAfter == tokenEnd) {
        value.SetDouble(real);
        p = stop;
        return true;
    }
    LogMessage("Unrecognizable JSON object value: %ls", pToken);
    return false;
}

void CJSONReader::LogTooDeep() const
{
    LogMessage("JSON nesting deeper than %d levels.", kJSONMaxNestingDepth);
}

// Positions are reported in UTF-16 units from the start.
int UTF16Index(const wchar_t* pStart, const wchar_t* p)
{
    long long index = p - pStart;
    for (const wchar_t* q = pStart; q != p; ++q) {
        if (*q > 0xFFFF && *q <= 0x10FFFF)
            ++index;
    }
    return index > INT_MAX ? INT_MAX : static_cast<int>(index);
}

bool ParseWholeText(SJSONValue& value, const wchar_t* pStart, const wchar_t* pEnd)
{
    CTraceScope scope("JSONOB::FrTx1");
    CJSONReader reader(pStart, pEnd);
    const wchar_t* p = pStart;
    if (!reader.ReadValue(value, p)) {
        if (!reader.IsPositionLost())
            LogMessage("JSON parse failed at char #%d", UTF16Index(pStart, p));
        return false;
    }
    reader.SkipWhite(p);
    if (p != pEnd) {
        LogUnit("Invalid char after JSON object: %c", *p);
        return false;
    }
    return true;
}

// The decoder stops silently at a sequence that the end of the bytes cuts
// short; this finds one (with the decoder's rule for how long a sequence
// is) so that a cut text is not taken for a shorter, whole one. Gives the
// start of the cut sequence, or the length when there is none.
size_t FindCutSequence(const char* bytes, size_t length)
{
    size_t position = 0;
    for (;;) {
        const unsigned char lead = static_cast<unsigned char>(bytes[position]);
        const size_t next = position + (lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
        if (next >= length)
            return next == length ? length : position;
        position = next;
    }
}

} // namespace

bool CJSONObject::FromText(const wchar_t* wszText)
{
    if (wszText == nullptr)
        return false;
    try {
        return ParseWholeText(*GetOrCreateValue(), wszText, wszText + wcslen(wszText));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CJSONObject::FromUTF8Text(const char* szText, size_t length)
{
    if (szText == nullptr && length > 0)
        return false;
    try {
        SJSONValue& value = *GetOrCreateValue();
        std::wstring text;
        const char* pBad = nullptr;
        UTF8ToWideEx(szText, length, text, &pBad);
        // Decoding stops at a bad sequence; the text before it is no
        // answer for the whole.
        const size_t cut = pBad != nullptr || length == 0 ? length : FindCutSequence(szText, length);
        if (pBad != nullptr || cut != length) {
            const long long offset = pBad != nullptr ? pBad - 1 - szText : static_cast<long long>(cut);
            LogMessage("Invalid UTF-8 in JSON text at byte #%lld", offset);
            return false;
        }
        return ParseWholeText(value, text.data(), text.data() + text.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CJSONObject::ParseValueAt(const wchar_t*& pwszPosition)
{
    if (pwszPosition == nullptr)
        return false;
    try {
        CJSONReader reader(pwszPosition, pwszPosition + wcslen(pwszPosition));
        return reader.ReadValue(*GetOrCreateValue(), pwszPosition);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
