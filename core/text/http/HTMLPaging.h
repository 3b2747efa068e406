#pragma once
// The page line of a list page: "Page n of m" and the First, Previous,
// Next and Last buttons.
#include <string>

class CURLParametersMap;

// Takes the first item from the "from" parameter (0 when absent, negative
// or above total), sets first and end (one past the last item shown) and,
// when there is more than one page, appends the page line. The page URL is
// escaped for the page (core/text/URLForPage.h). A page size below 1 shows
// everything on one page.
void AppendPagingButtons(std::string& html, const CURLParametersMap& parameters, const std::string& pageURL,
                         int iPageSize, int iTotal, int& iFirst, int& iEnd);
