/*
 * Converts between URL-encoded parameter text and the map of decoded names and values. Reading
 * goes through the base class's Insert, so of "a=1&a=2" the value 1 stays.
 */
#include "core/digest/URLParametersMap.h"

#include <cstring>
#include <utility>

#include "core/TraceScope.h"
#include "core/text/http/URLEncoding.h"

void CURLParametersMap::FromBuffer(const char* pBytes, size_t length)
{
    CTraceScope scope("URLPM::FB");
    if (pBytes == nullptr || length == 0)
        return;
    const char* p = pBytes;
    const char* const pEnd = pBytes + length;
    while (p < pEnd) {
        const char* pAmpersand = static_cast<const char*>(std::memchr(p, '&', pEnd - p));
        const char* pSegmentEnd = pAmpersand != nullptr ? pAmpersand : pEnd;
        const char* pEquals = static_cast<const char*>(std::memchr(p, '=', pSegmentEnd - p));
        if (pEquals != nullptr && pEquals > p) {
            std::string name(p, pEquals);
            std::string value(pEquals + 1, pSegmentEnd);
            // Decoded only after the split, so an encoded separator stays data: "a%3Db=1" gives
            // the name "a=b". A second plain "=" belongs to the value.
            URLDecodeInPlace(name);
            URLDecodeInPlace(value);
            Insert(std::move(name), std::move(value));
        }
        if (pAmpersand == nullptr)
            break;
        p = pAmpersand + 1;
    }
}

void CURLParametersMap::ToString(std::string& out) const
{
    bool bFirst = true;
    for (const auto& [name, value] : m_pairs) {
        // Encoding works in place, so it is done on copies to keep the map decoded.
        std::string encodedName = name;
        std::string encodedValue = value;
        URLEncodeInPlace(encodedName);
        URLEncodeInPlace(encodedValue);
        // Tests for the first pair, not for an empty out, so text already in out gets no "&" after
        // it.
        if (!bFirst)
            out += '&';
        bFirst = false;
        out += encodedName;
        out += '=';
        out += encodedValue;
    }
}
