#pragma once
// The multi-key order of the recordings windows' rows. Every row's keys are
// taken once before sorting, so a device name that changes meanwhile cannot
// make the order inconsistent; numbers compare with '<', never by their
// difference, which overflows for values far apart. Header only, so that a
// checked build of the standard library can run it on its own.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace recordings_order {

constexpr int kColumns = 9;

struct SSortDirective {
    int iColumn = 0;  // 0 to 8; any other finds every pair equal
    bool bDescending = false;
    bool operator==(const SSortDirective&) const = default;
};

// A column's key: texts by UTF-16 code unit, numbers by value.
struct SSortKey {
    int64_t number = 0;
    std::u16string text;
};
using SRowKeys = std::array<SSortKey, kColumns>;

// The text as UTF-16 units: a code point above U+FFFF becomes its two
// surrogates, so it sorts where the system's ordering puts it.
inline std::u16string ToUtf16Units(const std::wstring& text)
{
    std::u16string units;
    units.reserve(text.size());
    for (const wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            const uint32_t v = code - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code & 0xFFFF));
        }
    }
    return units;
}

// -1, 0 or 1 for one column.
inline int CompareKey(const SSortKey& a, const SSortKey& b)
{
    if (a.number < b.number)
        return -1;
    if (b.number < a.number)
        return 1;
    if (a.text < b.text)
        return -1;
    if (b.text < a.text)
        return 1;
    return 0;
}

// True when row a comes before row b under the directives.
inline bool Precedes(const SRowKeys& a, const SRowKeys& b, const std::vector<SSortDirective>& directives)
{
    for (const SSortDirective& directive : directives) {
        if (directive.iColumn < 0 || directive.iColumn >= kColumns)
            continue;
        const int c = CompareKey(a[static_cast<size_t>(directive.iColumn)], b[static_cast<size_t>(directive.iColumn)]);
        if (c != 0)
            return directive.bDescending ? c > 0 : c < 0;
    }
    return false;
}

// The rows' new order as indexes into keys; equal rows keep their order.
inline std::vector<size_t> SortOrder(const std::vector<SRowKeys>& keys, const std::vector<SSortDirective>& directives)
{
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (!directives.empty())
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return Precedes(keys[a], keys[b], directives); });
    return order;
}

// A header click: the first directive's column flips its direction; a
// column further down moves first with its direction; a new one comes
// first, ascending.
inline void ApplyColumnClick(std::vector<SSortDirective>& directives, int iColumn)
{
    if (!directives.empty() && directives.front().iColumn == iColumn) {
        directives.front().bDescending = !directives.front().bDescending;
        return;
    }
    SSortDirective directive{iColumn, false};
    const auto found = std::find_if(directives.begin(), directives.end(),
                                    [&](const SSortDirective& d) { return d.iColumn == iColumn; });
    if (found != directives.end()) {
        directive = *found;
        directives.erase(found);
    }
    directives.insert(directives.begin(), directive);
}

}  // namespace recordings_order
