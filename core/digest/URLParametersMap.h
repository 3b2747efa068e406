#pragma once
// Parameters of a query string or form body: name=value pairs joined by "&",
// URL-encoded.
#include <cstddef>
#include <string>

#include "core/digest/StringMap.h"

class CURLParametersMap : public CStringMap {
public:
    CURLParametersMap() = default;
    ~CURLParametersMap() override = default;

    // Adds the decoded pairs of the text; a segment without a name or without
    // "=" is skipped. Adds to what the map holds; reports nothing.
    void FromBuffer(const char* pBytes, size_t length);
    // Appends the pairs in map order as "n1=v1&n2=v2", each part encoded.
    void ToString(std::string& out) const;
};
