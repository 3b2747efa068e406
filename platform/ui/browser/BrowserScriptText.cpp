#include "platform/ui/browser/BrowserScriptText.h"

#include <cstdint>

namespace {

// Writes four digits, highest first: 0x2028 gives 2, 0, 2, 8. The unit must fit in 16 bits.
void AppendUnit(std::string& out, uint32_t unit)
{
    static const char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

} // namespace

std::string BrowserJsonString(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const wchar_t ch : text) {
        uint32_t code = static_cast<uint32_t>(ch);
        switch (code) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (code >= 0x20 && code < 0x7F && code != '<' && code != '>' && code != '&') {
            out += static_cast<char>(code);
            continue;
        }
        if (code > 0x10FFFF)
            code = 0xFFFD;
        if (code >= 0x10000) {
            // JSON escapes hold 16 bits, so a higher code becomes a surrogate pair: 0x1F600 less
            // 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
            code -= 0x10000;
            AppendUnit(out, 0xD800 + (code >> 10));
            AppendUnit(out, 0xDC00 + (code & 0x3FF));
        } else {
            AppendUnit(out, code);
        }
    }
    out += '"';
    return out;
}

std::string BrowserJsonTextArray(const std::vector<const wchar_t*>& texts)
{
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += BrowserJsonString(texts[i] != nullptr ? std::wstring(texts[i]) : std::wstring());
    }
    out += ']';
    return out;
}
