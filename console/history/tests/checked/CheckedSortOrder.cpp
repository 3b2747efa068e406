// The recordings windows' order under libstdc++'s checked algorithms and
// the undefined-behaviour checks: a device name source that changes at
// every call, ids far apart, and ties. A program of its own, since the
// checked library changes the containers' layout.
#include <cstdio>
#include <string>
#include <vector>

#include "console/history/RecordingsSortOrder.h"

namespace checked_sort_order {

using recordings_order::SRowKeys;
using recordings_order::SSortDirective;

int g_iFailures = 0;

// A failed check is counted and the run goes on, so one run reports every failing check; main
// turns the count into the exit status.
void Check(bool bOk, const char* szWhat)
{
    if (!bOk) {
        std::fprintf(stderr, "FAILED: %s\n", szWhat);
        ++g_iFailures;
    }
}

// Each call gives another name, as a renamed device would.
struct SChangingNames {
    uint32_t state = 12345;
    std::wstring Next()
    {
        // The arithmetic is on uint32_t, where overflow wraps by definition, so the
        // undefined-behaviour checks stay quiet. The fixed start value repeats the same names on
        // every run.
        state = state * 1103515245u + 12345u;
        // Only 1000 different names are possible for the 1000 rows, so repeated names, and with
        // them ties, are to be expected.
        return std::to_wstring((state >> 8) % 1000);
    }
};

void DeviceNamesTakenOnce()
{
    SChangingNames names;
    std::vector<SRowKeys> keys(1000);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i][3].text = recordings_order::ToUtf16Units(names.Next());
    const std::vector<SSortDirective> directives = {{3, false}};
    const std::vector<size_t> order = recordings_order::SortOrder(keys, directives);
    bool bSorted = order.size() == keys.size();
    for (size_t i = 1; bSorted && i < order.size(); ++i) {
        const auto& previous = keys[order[i - 1]][3].text;
        const auto& current = keys[order[i]][3].text;
        // Equal names must keep ascending row numbers: rows 4 and 9 with the same name have to
        // come out as 4, 9.
        bSorted = !(current < previous) && (previous != current || order[i - 1] < order[i]);
    }
    Check(bSorted, "a device sort follows the names taken before it, ties in list order");
}

void NumbersFarApart()
{
    std::vector<SRowKeys> keys(4);
    // The ids lie too far apart for a 32-bit subtraction: 2000000000 - (-2000000000) is
    // 4000000000. The smallest int is written as a difference because 2147483648 does not fit an
    // int literal.
    const int64_t ids[] = {2000000000, -2000000000, 0, -2147483647 - 1};
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i][4].number = ids[i];
    // The expected values are row numbers, not ids: row 3 holds the smallest id and row 0 the
    // largest.
    Check(recordings_order::SortOrder(keys, {{4, false}}) == std::vector<size_t>{3, 1, 2, 0}, "ascending ids");
    Check(recordings_order::SortOrder(keys, {{4, true}}) == std::vector<size_t>{0, 2, 1, 3}, "descending ids");
}

void MixedDirectives()
{
    std::vector<SRowKeys> keys(500);
    for (size_t i = 0; i < keys.size(); ++i) {
        // The number repeats every 7 rows and the text every 11, so the pair repeats every 77 and
        // the 500 rows include full ties.
        keys[i][2].number = static_cast<int64_t>(i % 7);
        keys[i][0].text = recordings_order::ToUtf16Units(std::to_wstring((i * 37) % 11));
    }
    const std::vector<SSortDirective> directives = {{12, false}, {2, true}, {0, false}};
    const std::vector<size_t> order = recordings_order::SortOrder(keys, directives);
    bool bOk = true;
    // Comparing neighbours is enough: no row may precede the one placed just before it.
    for (size_t i = 1; i < order.size(); ++i)
        bOk = bOk && !recordings_order::Precedes(keys[order[i]], keys[order[i - 1]], directives);
    Check(bOk, "two keys and one outside the columns");
}

}  // namespace checked_sort_order

int main()
{
    checked_sort_order::DeviceNamesTakenOnce();
    checked_sort_order::NumbersFarApart();
    checked_sort_order::MixedDirectives();
    if (checked_sort_order::g_iFailures == 0)
        std::printf("checked sort order: all passed\n");
    return checked_sort_order::g_iFailures == 0 ? 0 : 1;
}
