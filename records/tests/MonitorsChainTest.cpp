/*
 * Runs a table of comma-separated texts through ParseMonitorsChain and checks both the count it
 * returns and the ids it leaves in the vector.
 */
#include <gtest/gtest.h>

#include "records/messages/MonitorsChain.h"

TEST(MonitorsChain, KeepsThePositiveDecimalPiecesInOrder)
{
    struct SCase {
        const wchar_t* text;
        std::vector<int32_t> ids;
    };
    const SCase cases[] = {
        {L"", {}},
        {L"7", {7}},
        {L"12,3,45", {12, 3, 45}},
        {L" 4 , 5", {4, 5}},
        {L"0,-2,x,6,,", {6}},
        {L"2147483647,2147483648,9a", {2147483647}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        // The leftover 99 shows that parsing replaces the old contents, even for empty text.
        std::vector<int32_t> ids = {99};
        EXPECT_EQ(ParseMonitorsChain(c.text, ids), static_cast<int>(c.ids.size()));
        EXPECT_EQ(ids, c.ids);
    }
}
