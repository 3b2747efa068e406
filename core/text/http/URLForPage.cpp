/*
 * Escapes a URL for use inside quotes on a generated page. A first scan looks for a scheme that
 * must not take effect and notes its colon; the second pass then copies, escapes or encodes each
 * byte, treating that one colon as unsafe.
 */
#include "core/text/http/URLForPage.h"

#include <cstring>

namespace {

bool IsPlainURLByte(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminator, hence the test for 0. '%' counts as plain so that existing
    // escapes such as "%20" are not encoded twice.
    return c != 0 && std::strchr("-._~/:?#[]@!$()*+,;=%", c) != nullptr;
}

bool IsSchemeByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Folds the case of the first text alone, so szLower must be given in lower case.
bool EqualsNoCase(const char* p, size_t length, const char* szLower)
{
    if (std::strlen(szLower) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != szLower[i])
            return false;
    }
    return true;
}

// The offset of a scheme's colon that must not act as one, or npos.
size_t ForbiddenSchemeColon(const char* pURL, size_t length)
{
    // "javascript:x" gives 10, the offset of its colon, while "HTTPS:" passes. In "/a:b" the slash
    // ends the search, since no scheme can contain it. A bare "host:80" also looks like a scheme
    // and has its colon encoded.
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(pURL[i]);
        if (c == ':') {
            if (i == 0 || EqualsNoCase(pURL, i, "http") || EqualsNoCase(pURL, i, "https"))
                return std::string::npos;
            return i;
        }
        if (!IsSchemeByte(c))
            return std::string::npos;
    }
    return std::string::npos;
}

} // namespace

void AppendURLForPage(std::string& out, const char* pURL, size_t length)
{
    if (pURL == nullptr)
        return;
    static const char kHex[] = "0123456789ABCDEF";
    const size_t colon = ForbiddenSchemeColon(pURL, length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(pURL[i]);
        // '&' is tested first because it needs an entity, not a percent code: "?x=1&y='b'" becomes
        // "?x=1&amp;y=%27b%27". Without a forbidden colon the offset is npos, which no index
        // reaches.
        if (c == '&') {
            out += "&amp;";
        } else if (IsPlainURLByte(c) && i != colon) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}
