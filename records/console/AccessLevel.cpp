/*
 * Ties the access levels to one table of names, used both for display and for the XML forms, and
 * compares levels by their numeric value.
 */
#include "records/console/AccessLevel.h"

// A new level needs a row here and a higher g_nAccessLevelNames.
const SEnumNameRow g_aAccessLevelNames[g_nAccessLevelNames] = {
    {0, L"Undefined"}, {1, L"Forbidden"}, {2, L"Searchable"},
    {3, L"Aware"},     {4, L"Location Aware"}, {5, L"Passive"},
    {6, L"Active"},    {7, L"Advanced"},  {8, L"Administrative"},
};

const wchar_t* GetAccessLevelName(int32_t nLevel)
{
    return FindEnumName(g_aAccessLevelNames, g_nAccessLevelNames, nLevel);
}

bool IsAccessLevelSufficient(int32_t nLevel, int32_t nRequired)
{
    // Active (6) meets a required Passive (5); Undefined (0) does not meet Forbidden (1).
    return nLevel >= nRequired;
}

bool SerializeAccessLevelAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                                   AccessLevel& level)
{
    return SerializeEnumAttribute(element, wszName, wszURI, bWrite, level, g_aAccessLevelNames, g_nAccessLevelNames);
}

bool SerializeAccessLevelChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                               AccessLevel& level)
{
    return SerializeEnumChild(element, wszName, wszURI, bWrite, level, g_aAccessLevelNames, g_nAccessLevelNames);
}
