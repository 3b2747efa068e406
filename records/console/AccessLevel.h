#pragma once
// How much a user may do with a device. Levels are ordered by value; every
// check asks whether a level is at least the required one.
#include <cstdint>

#include "core/xml/XMLElement.h"
#include "records/xml/RecordSync.h"

enum AccessLevel : int32_t {
    AccessLevelUndefined = 0,
    AccessLevelForbidden = 1,
    AccessLevelSearchable = 2,
    AccessLevelAware = 3,
    AccessLevelLocationAware = 4,
    AccessLevelPassive = 5,
    AccessLevelActive = 6,
    AccessLevelAdvanced = 7,
    AccessLevelAdministrative = 8,
};

constexpr int32_t g_nAccessLevelNames = 9;
extern const SEnumNameRow g_aAccessLevelNames[g_nAccessLevelNames];

// The display name, or nullptr for a value outside the table.
const wchar_t* GetAccessLevelName(int32_t nLevel);

// Signed comparison: level >= required.
bool IsAccessLevelSufficient(int32_t nLevel, int32_t nRequired);

// The enumeration sync forms bound to the level table.
bool SerializeAccessLevelAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                                   AccessLevel& level);
bool SerializeAccessLevelChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                               AccessLevel& level);
