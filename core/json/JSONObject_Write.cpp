// The text form of values: the writer behind AppendText and ToText.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/json/JSONArray.h"
#include "core/json/JSONValue.h"
#include "core/json/JSONValuesMap.h"
#include "core/text/UTF8.h"

namespace {

const wchar_t kHexDigits[] = L"0123456789abcdef";

void AppendASCII(std::wstring& text, const char* first, const char* last)
{
    for (; first != last; ++first)
        text += static_cast<wchar_t>(*first);
}

void AppendUnitEscape(std::wstring& text, uint32_t unit)
{
    const wchar_t escape[6] = {L'\\', L'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                               kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
    text.append(escape, 6);
}

// What is not written as it stands: controls, '"', '/', '\', code points
// above U+FFFF and values that are no character at all.
bool NeedsEscape(wchar_t unit)
{
    return unit < 32 || unit == L'"' || unit == L'/' || unit == L'\\' || (unit >= 0xD800 && unit <= 0xDFFF) ||
           unit > 0xFFFF;
}

[[gnu::noinline]] void AppendQuoted(std::wstring& text, const std::wstring& value)
{
    text.reserve(text.size() + value.size() + 2);
    text += L'"';
    const wchar_t* p = value.data();
    const wchar_t* const end = p + value.size();
    while (p != end) {
        const wchar_t* run = p;
        while (p != end && !NeedsEscape(*p))
            ++p;
        text.append(run, p);
        if (p == end)
            break;
        const wchar_t unit = *p++;
        switch (unit) {
        case 8: text += L"\\b"; break;
        case 9: text += L"\\t"; break;
        case 10: text += L"\\n"; break;
        case 12: text += L"\\f"; break;
        case 13: text += L"\\r"; break;
        case L'"':
        case L'/':
        case L'\\':
            text += L'\\';
            text += unit;
            break;
        default:
            if (unit > 0xFFFF && unit <= 0x10FFFF) {
                // Escaped as its surrogates: the system's UTF-8 would give
                // each half its own three bytes, which is no UTF-8 to peers.
                const uint32_t v = static_cast<uint32_t>(unit) - 0x10000;
                AppendUnitEscape(text, 0xD800 | (v >> 10));
                AppendUnitEscape(text, 0xDC00 | (v & 0x3FF));
            } else if (unit >= 0 && unit < 32) {
                AppendUnitEscape(text, static_cast<uint32_t>(unit));
            } else {
                // Lone surrogates and values past U+10FFFF are no character:
                // escaped or not, readers refuse them.
                text += static_cast<wchar_t>(0xFFFD);
            }
            break;
        }
    }
    text += L'"';
}

[[gnu::noinline]] void AppendInteger(std::wstring& text, int value)
{
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    AppendASCII(text, digits, result.ptr);
}

// "%g" keeps 6 digits and writes nan and inf, which JSON has no form for.
// The shortest text that reads back as the same double is written in the
// same style ("%g" gives the same text wherever its 6 digits are exact);
// values that are not finite are written as null.
[[gnu::noinline]] void AppendDouble(std::wstring& text, double value)
{
    if (!std::isfinite(value)) {
        text += L"null";
        return;
    }
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::general);
    AppendASCII(text, digits, result.ptr);
}

void AppendValue(const SJSONValue* pValue, std::wstring& text, int iDepth);

// Out of line: the recursion through objects and arrays should carry no
// more than its loop on each level.
[[gnu::noinline]] void AppendLiteral(std::wstring& text, const wchar_t* wszLiteral)
{
    text += wszLiteral;
}

void AppendHandle(const CJSONObject& handle, std::wstring& text, int iDepth)
{
    if (handle.GetValue() == nullptr)
        AppendLiteral(text, L"null");
    else
        AppendValue(handle.GetValue(), text, iDepth);
}

[[gnu::noinline]] void AppendObject(const CJSONValuesMap* pMembers, std::wstring& text, int iDepth)
{
    AppendLiteral(text, L"{ ");
    if (pMembers != nullptr) {
        bool bFirst = true;
        for (const auto& member : *pMembers) {
            if (!bFirst)
                AppendLiteral(text, L", ");
            bFirst = false;
            AppendQuoted(text, member.first);
            AppendLiteral(text, L":");
            AppendHandle(member.second, text, iDepth);
        }
    }
    AppendLiteral(text, L" }");
}

[[gnu::noinline]] void AppendArray(const CJSONArray* pElements, std::wstring& text, int iDepth)
{
    AppendLiteral(text, L"[ ");
    if (pElements != nullptr) {
        for (size_t i = 0; i < pElements->size(); ++i) {
            if (i > 0)
                AppendLiteral(text, L", ");
            AppendHandle((*pElements)[i], text, iDepth);
        }
    }
    AppendLiteral(text, L" ]");
}

void AppendValue(const SJSONValue* pValue, std::wstring& text, int iDepth)
{
    switch (pValue->kind) {
    case EJSONInteger: AppendInteger(text, pValue->iInteger); return;
    case EJSONDouble: AppendDouble(text, pValue->dDouble); return;
    case EJSONBoolean: AppendLiteral(text, pValue->bBoolean ? L"true" : L"false"); return;
    case EJSONString: AppendQuoted(text, pValue->wsString); return;
    case EJSONObject:
    case EJSONArray:
        break;
    default: AppendLiteral(text, L"null"); return;
    }
    // Values that hold themselves would run the thread out of stack. The
    // limit leaves room for parsed values placed inside one another; levels
    // of the writer take less stack than the reader's.
    if (iDepth >= 2 * kJSONMaxNestingDepth)
        AppendLiteral(text, L"null");
    else if (pValue->kind == EJSONObject)
        AppendObject(pValue->pMembers, text, iDepth + 1);
    else
        AppendArray(pValue->pElements, text, iDepth + 1);
}

} // namespace

void SJSONValue::AppendText(std::wstring& text) const
{
    AppendValue(this, text, 0);
}

void CJSONObject::AppendText(std::wstring& text) const
{
    AppendHandle(*this, text, 0);
}

void CJSONObject::ToText(std::wstring& text) const
{
    text.clear();
    AppendText(text);
}

void CJSONObject::ToUTF8Text(std::string& text) const
{
    std::wstring wide;
    AppendText(wide);
    WideToUTF8(wide.data(), wide.size(), text);
}
