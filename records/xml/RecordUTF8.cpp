/*
 * Encodes wide text as UTF-8, taking each wchar_t as one whole code point, which fits a 32-bit
 * wchar_t.
 */
#include "records/xml/RecordUTF8.h"

#include <cstdint>
#include <vector>

#include "core/text/UTF8.h"

void CodePointsToUTF8(const std::wstring& text, std::string& out)
{
    std::vector<uint32_t> codePoints(text.begin(), text.end());
    // UTF-8 needs at most four bytes per code point, so three characters get 13 bytes; the extra
    // one keeps the buffer from being empty.
    std::vector<char> buffer(text.size() * 4 + 1);
    const size_t length = EncodeUTF8FromUTF32(codePoints.data(), codePoints.size(), buffer.data(), buffer.size());
    out.assign(buffer.data(), length);
}
