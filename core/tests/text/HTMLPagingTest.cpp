// The page line of list pages: the window of items, the four buttons and
// page URLs that cannot break out of the button.
#include "core/text/http/HTMLPaging.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/URLParametersMap.h"

namespace {

// Builds the parameters through the map's own parser, so the cases can be written as plain query
// text.
CURLParametersMap Query(const std::string& text)
{
    CURLParametersMap parameters;
    parameters.FromBuffer(text.data(), text.size());
    return parameters;
}

// Expected markup of a button that leads somewhere. The target must be given already escaped,
// because it is pasted in as it stands.
std::string Active(const std::string& target, const char* szText)
{
    return "<button type='button' onclick='window.location=\"" + target + "\"'>" + szText + "</button>";
}

std::string Disabled(const char* szText)
{
    return std::string("<button type='button' disabled>") + szText + "</button>";
}

} // namespace

TEST(HTMLPaging, WindowAndButtons)
{
    struct SCase {
        const char* szQuery;
        int iFirst;
        int iEnd;
        std::string html;
    };
    // With 45 items and 20 to a page the pages start at 0, 20 and 40, and the last window ends at
    // 45 instead of 60. A start that is past the end, negative, not a number or too large falls
    // back to the first page.
    const SCase cases[] = {
        {"", 0, 20,
         "<p>Page 1 of 3 " + Disabled("First Page") + "&nbsp;" + Disabled("Previous Page") + "&nbsp;" +
             Active("/list?from=20", "Next Page") + "&nbsp;" + Active("/list?from=40", "Last Page") + "</p>"},
        {"from=20", 20, 40,
         "<p>Page 2 of 3 " + Active("/list", "First Page") + "&nbsp;" + Active("/list?from=0", "Previous Page") +
             "&nbsp;" + Active("/list?from=40", "Next Page") + "&nbsp;" + Active("/list?from=40", "Last Page") +
             "</p>"},
        {"from=40", 40, 45,
         "<p>Page 3 of 3 " + Active("/list", "First Page") + "&nbsp;" + Active("/list?from=20", "Previous Page") +
             "&nbsp;" + Disabled("Next Page") + "&nbsp;" + Disabled("Last Page") + "</p>"},
        {"from=99", 0, 20, ""},
        {"from=-5", 0, 20, ""},
        {"from=abc", 0, 20, ""},
        {"from=99999999999999999999", 0, 20, ""},
    };
    for (const SCase& c : cases) {
        // Starts with text already in place to show that the paging line is appended and does not
        // replace it.
        std::string html = "<body>";
        // Values that no case expects, so an output left unset fails the test.
        int iFirst = -1;
        int iEnd = -1;
        AppendPagingButtons(html, Query(c.szQuery), "/list", 20, 45, iFirst, iEnd);
        EXPECT_EQ(iFirst, c.iFirst) << c.szQuery;
        EXPECT_EQ(iEnd, c.iEnd) << c.szQuery;
        // Cases without expected markup only check the opening: 6 characters of "<body>", 3 of
        // "<p>" and 11 of "Page 1 of 3" make the 20 compared.
        if (!c.html.empty())
            EXPECT_EQ(html, "<body>" + c.html) << c.szQuery;
        else
            EXPECT_EQ(html.substr(0, 20), "<body><p>Page 1 of 3") << c.szQuery;
    }
}

TEST(HTMLPaging, SinglePageAndOddSizes)
{
    struct SCase {
        int iPageSize;
        int iTotal;
        const char* szQuery;
        int iFirst;
        int iEnd;
    };
    // One page or less appends no markup, yet the window is still set: 5 items from 3 give 3 to 5.
    // A page size of zero or below puts all items in one window and ignores the start, and a
    // negative total counts as none.
    const SCase cases[] = {
        {20, 20, "", 0, 20}, {20, 0, "", 0, 0},  {20, 5, "from=3", 3, 5},
        {0, 45, "from=5", 0, 45}, {-3, 45, "", 0, 45}, {20, -1, "", 0, 0},
    };
    for (const SCase& c : cases) {
        std::string html;
        int iFirst = -1;
        int iEnd = -1;
        AppendPagingButtons(html, Query(c.szQuery), "/list", c.iPageSize, c.iTotal, iFirst, iEnd);
        EXPECT_EQ(html, "") << c.iPageSize << " " << c.iTotal;
        EXPECT_EQ(iFirst, c.iFirst) << c.iPageSize << " " << c.iTotal;
        EXPECT_EQ(iEnd, c.iEnd) << c.iPageSize << " " << c.iTotal;
    }
}

TEST(HTMLPaging, StartBetweenPages)
{
    std::string html;
    int iFirst = 0;
    int iEnd = 0;
    // A start of 30 lies inside page 2. The window would end at 50 and is held to 45, which also
    // disables the next button; the previous one goes back a full page to 10, while the last one
    // still aims at the page boundary 40.
    AppendPagingButtons(html, Query("from=30"), "/list", 20, 45, iFirst, iEnd);
    EXPECT_EQ(iEnd, 45);
    EXPECT_NE(html.find("Page 2 of 3"), std::string::npos);
    EXPECT_NE(html.find(Active("/list?from=10", "Previous Page")), std::string::npos);
    EXPECT_NE(html.find(Disabled("Next Page")), std::string::npos);
    EXPECT_NE(html.find(Active("/list?from=40", "Last Page")), std::string::npos);
}

TEST(HTMLPaging, PageURLIsEscaped)
{
    std::string html;
    int iFirst = 0;
    int iEnd = 0;
    // Quotes and angle brackets would end the script string or the attribute, so they are
    // percent-encoded, while "&" becomes an HTML entity. Thirty items by ten put the last page at
    // 20.
    AppendPagingButtons(html, Query(""), "/l\"'<b>&x", 10, 30, iFirst, iEnd);
    EXPECT_NE(html.find(Active("/l%22%27%3Cb%3E&amp;x?from=20", "Last Page")), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // The call appends, so the earlier markup has to go before the next search.
    html.clear();
    AppendPagingButtons(html, Query(""), "javascript:alert(1)", 10, 30, iFirst, iEnd);
    EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
}
