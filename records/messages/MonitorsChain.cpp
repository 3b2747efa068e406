/*
 * Turns a comma-separated text into positive int32 ids: the exported function cuts the text at
 * each comma, and a file-local helper trims and parses each piece, so a piece that fails is
 * dropped without stopping the rest.
 */
#include "records/messages/MonitorsChain.h"

namespace {

bool IsBlank(wchar_t ch)
{
    return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n';
}

// A whole piece as a positive int32; false for anything else.
bool ParsePositive(const std::wstring& text, size_t begin, size_t end, int32_t& value)
{
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    if (begin < end && text[begin] == L'+')
        ++begin;
    if (begin == end)
        return false;
    int64_t v = 0;
    for (size_t i = begin; i < end; ++i) {
        const wchar_t ch = text[i];
        if (ch < L'0' || ch > L'9')
            return false;
        v = v * 10 + (ch - L'0');
        // Tested after each digit, so v is at most INT32_MAX before the next multiplication and
        // the int64 cannot overflow, however long the piece is.
        if (v > INT32_MAX)
            return false;
    }
    if (v <= 0)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int ParseMonitorsChain(const std::wstring& text, std::vector<int32_t>& ids)
{
    ids.clear();
    size_t begin = 0;
    while (begin <= text.size() && !text.empty()) {
        size_t end = text.find(L',', begin);
        if (end == std::wstring::npos)
            end = text.size();
        int32_t value = 0;
        if (ParsePositive(text, begin, end, value))
            ids.push_back(value);
        // For "4," the second pass starts at begin == size, finds an empty piece and moves begin
        // to size + 1, which ends the loop.
        begin = end + 1;
    }
    return static_cast<int>(ids.size());
}
