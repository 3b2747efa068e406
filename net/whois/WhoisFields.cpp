/*
 * Picks single values out of whois text by scanning bytes within the given length, so the text
 * needs no terminating zero. The two finders are independent of each other, and both leave the
 * output alone when they return false.
 */
#include "net/whois/WhoisFields.h"

#include <cstring>

#include "core/TraceScope.h"
#include "core/text/TextEditing.h"
#include "core/text/TextSearch.h"

bool FindTextFieldValue(const char* pText, int iLength, const char* szKey, std::string& value)
{
    CTraceScope scope("AIE::FTFV");
    if (pText == nullptr || iLength <= 0 || szKey == nullptr)
        return false;
    const std::string pattern = std::string(szKey) + ":";
    const int iPatternLength = static_cast<int>(pattern.size());
    int iStart;
    if (iLength >= iPatternLength && std::memcmp(pText, pattern.data(), pattern.size()) == 0) {
        iStart = iPatternLength;
    } else {
        // The line feed ties the key to a line start, so "country:" is not found inside
        // "xcountry:". The first line has no line feed before it, hence the separate test above.
        const std::string linePattern = "\n" + pattern;
        const int iFound = FindBytes(pText, iLength, linePattern.data(), static_cast<int>(linePattern.size()));
        if (iFound < 0)
            return false;
        iStart = iFound + static_cast<int>(linePattern.size());
    }
    int iEnd = iStart;
    while (iEnd < iLength && pText[iEnd] != '\r' && pText[iEnd] != '\n')
        ++iEnd;
    value.assign(pText + iStart, pText + iEnd);
    TrimString(value);
    return true;
}

bool FindCompanyNameFromEmail(const char* pText, int iLength, std::string& name)
{
    CTraceScope scope("AIE::FCNFEP");
    if (pText == nullptr || iLength <= 0)
        return false;
    static const char kStops[] = {'@', '.', '\r', '\n', ' ', '\'', '"', '\0'};
    const char* pEnd = pText + iLength;
    const char* p = pText;
    while (p < pEnd) {
        const char* pAt = static_cast<const char*>(std::memchr(p, '@', static_cast<size_t>(pEnd - p)));
        if (pAt == nullptr)
            return false;
        const char* pLabel = pAt + 1;
        const char* pStop = FindAnyOf(pLabel, static_cast<int>(pEnd - pLabel), kStops, sizeof(kStops));
        if (pStop == nullptr)
            return false;
        if (*pStop == '.' && pStop > pLabel) {
            name.assign(pLabel, pStop);
            return true;
        }
        // Scanning resumes on the stop itself because it may be the next '@': in "a@@b.org" the
        // first label is empty and the second '@' leads to "b". Without any stop there is no later
        // '@' either, so giving up above misses nothing.
        p = pStop;
    }
    return false;
}
