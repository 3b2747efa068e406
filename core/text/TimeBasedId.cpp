#include "core/text/TimeBasedId.h"

#include "core/RawTime.h"
#include "core/text/DateTime.h"

namespace {

const char kIdHexDigits[] = "0123456789abcdef";

// Most significant byte first.
void AppendHex(std::string& out, uint64_t value, int bytes)
{
    for (int shift = bytes * 8 - 4; shift >= 0; shift -= 4)
        out += kIdHexDigits[(value >> shift) & 0xF];
}

} // namespace

void MakeTimeBasedIdText(const uint8_t* node, std::string& out)
{
    const uint64_t fileTime = GetSystemFileTime();
    const uint64_t raw = static_cast<uint64_t>(GetRawTime());
    out.clear();
    out.reserve(36);
    AppendHex(out, fileTime & 0xFFFFFFFFu, 4);
    out += '-';
    AppendHex(out, (fileTime >> 32) & 0xFFFF, 2);
    out += '-';
    AppendHex(out, (fileTime >> 48) & 0xFFFF, 2);
    out += '-';
    AppendHex(out, raw & 0xFFFF, 2);
    out += '-';
    for (int i = 0; i < 6; ++i)
        AppendHex(out, node != nullptr ? node[i] : 0, 1);
}

void MakeTimeBasedIdTextW(const uint8_t* node, std::wstring& out)
{
    std::string text;
    MakeTimeBasedIdText(node, text);
    // The text is ASCII: each byte is its own code point.
    out.assign(text.begin(), text.end());
}
