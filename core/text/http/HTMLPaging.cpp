/*
 * Works out which slice of a list to show and writes the buttons that lead to the other slices.
 * The requested start is read from the parameters and checked, the end is derived from it, and the
 * buttons then link back to the page with new "from" values. The slice is set on every path, even
 * when no HTML is appended.
 */
#include "core/text/http/HTMLPaging.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/digest/URLParametersMap.h"
#include "core/text/NumberText.h"
#include "core/text/http/URLForPage.h"

namespace {

// atoi's reading, without its undefined overflow.
int DecimalValue(const std::string& text)
{
    // Text without leading digits reads as 0. Where long is wider than int, "99999999999" fits the
    // long and is brought down to INT_MAX here, which the caller then finds above its total.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The URL must already be escaped, as it lands in a double-quoted script string inside a
// single-quoted attribute. "?from=" follows it directly, so it should carry no query of its own.
void AppendButton(std::string& html, const std::string& url, bool bActive, bool bWithFrom, int iFrom,
                  const char* szText)
{
    html += "<button type='button' ";
    if (bActive) {
        html += "onclick='window.location=\"";
        html += url;
        if (bWithFrom) {
            html += "?from=";
            html += IntToString(iFrom);
        }
        html += "\"'";
    } else {
        html += "disabled";
    }
    html += ">";
    html += szText;
    html += "</button>";
}

} // namespace

void AppendPagingButtons(std::string& html, const CURLParametersMap& parameters, const std::string& pageURL,
                         int iPageSize, int iTotal, int& iFirst, int& iEnd)
{
    if (iTotal < 0)
        iTotal = 0;
    iFirst = 0;
    std::string from;
    if (parameters.GetValue("from", from)) {
        iFirst = DecimalValue(from);
        if (iFirst < 0 || iFirst > iTotal)
            iFirst = 0;
    }
    // Leaving here also keeps a zero page size away from the divisions below.
    if (iPageSize < 1) {
        iFirst = 0;
        iEnd = iTotal;
        return;
    }
    // Start plus page size can exceed an int, so the sum is made in 64 bits before it is cut to
    // the total.
    const int64_t llEnd = static_cast<int64_t>(iFirst) + iPageSize;
    iEnd = llEnd > iTotal ? iTotal : static_cast<int>(llEnd);
    if (iTotal <= iPageSize)
        return;
    // The minus 1 keeps a full last page from counting as one more: 30 items by 10 give 20, and 25
    // items give 20 too.
    const int iLastStart = iPageSize * ((iTotal - 1) / iPageSize);
    std::string url;
    AppendURLForPage(url, pageURL.data(), pageURL.size());
    html += "<p>";
    html += "Page ";
    html += IntToString(iFirst / iPageSize + 1);
    html += " of ";
    html += IntToString((iTotal - 1) / iPageSize + 1);
    html += " ";
    AppendButton(html, url, iFirst >= 1, false, 0, "First Page");
    html += "&nbsp;";
    AppendButton(html, url, iFirst >= iPageSize, true, iFirst - iPageSize, "Previous Page");
    html += "&nbsp;";
    // The total is above the page size here, so the subtraction stays positive, and an active
    // button's start stays below the total.
    AppendButton(html, url, iFirst < iTotal - iPageSize, true, iFirst + iPageSize, "Next Page");
    html += "&nbsp;";
    AppendButton(html, url, iFirst != iLastStart, true, iLastStart, "Last Page");
    html += "</p>";
}
