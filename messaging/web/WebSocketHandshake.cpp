/*
 * Computes the hash reply to a WebSocket upgrade and decides whether the request's Origin matches
 * its Host. Nettle does the hashing in Sha1Digest, on which both the hexadecimal and the Base64
 * forms are built. The Origin rule lower-cases both texts, splits each into host and port and
 * compares the pairs. The functions keep no state between calls.
 */
#include "messaging/web/WebSocketHandshake.h"

#include <nettle/sha1.h>

#include "core/text/Base64.h"
#include "core/text/HexText.h"
#include "core/text/UTF8.h"

namespace {

// Changes ASCII letters only, whatever the locale, so that schemes and host names compare without
// regard to case.
std::string Lower(std::string text)
{
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
}

// "host[:port]" or "[v6]:port" into its host and port; false for a port
// that is not a number.
bool SplitHostPort(const std::string& authority, int iDefaultPort, std::string& host, int& iPort)
{
    // npos means that no port was given. Brackets are handled apart because the colons inside them
    // do not start a port: "[::1]:8080" gives the host "[::1]", brackets included, and a port text
    // starting at index 6.
    size_t portAt = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portAt = close + 2;
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portAt = colon + 1;
    }
    if (host.empty())
        return false;
    iPort = iDefaultPort;
    if (portAt == std::string::npos)
        return true;
    const std::string port = authority.substr(portAt);
    // A colon with nothing after it is refused, and the limit of five digits keeps iValue far from
    // overflowing.
    if (port.empty() || port.size() > 5)
        return false;
    int iValue = 0;
    for (const char ch : port) {
        if (ch < '0' || ch > '9')
            return false;
        iValue = iValue * 10 + (ch - '0');
    }
    iPort = iValue;
    return true;
}

}  // namespace

void Sha1Digest(const void* pData, size_t length, uint8_t abDigest[20])
{
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, length, static_cast<const uint8_t*>(pData));
    sha1_digest(&context, SHA1_DIGEST_SIZE, abDigest);
}

std::string Sha1HexString(const void* pData, size_t length)
{
    uint8_t abDigest[SHA1_DIGEST_SIZE];
    Sha1Digest(pData, length, abDigest);
    std::string hex;
    BytesToHexString(abDigest, sizeof(abDigest), 1, hex);
    return hex;
}

std::string Sha1HexString(const std::wstring& text)
{
    const std::string bytes = MakeUTF8String(text);
    return Sha1HexString(bytes.data(), bytes.size());
}

std::string ComputeWebSocketAccept(const std::string& key)
{
    const std::string text = key + kWebSocketGuid;
    uint8_t abDigest[SHA1_DIGEST_SIZE];
    Sha1Digest(text.data(), text.size(), abDigest);
    char szAccept[32] = "";
    // The 20 digest bytes become 28 Base64 characters, which fit in szAccept.
    const size_t length = Base64Encode(abDigest, sizeof(abDigest), szAccept, sizeof(szAccept));
    return std::string(szAccept, length);
}

bool IsWebSocketOriginAllowed(const std::string& origin, const std::string& host)
{
    const std::string lower = Lower(origin);
    int iDefaultPort;
    size_t authorityAt;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (lower.rfind("http://", 0) == 0) {
        iDefaultPort = 80;
        authorityAt = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        iDefaultPort = 443;
        authorityAt = 8;
    } else {
        return true;
    }
    // An origin is scheme://host[:port] with nothing after it; a path, if
    // a client sends one, is not part of the comparison.
    const std::string authority = lower.substr(authorityAt, lower.find('/', authorityAt) - authorityAt);
    std::string originHost;
    std::string hostHost;
    int iOriginPort = 0;
    int iHostPort = 0;
    if (!SplitHostPort(authority, iDefaultPort, originHost, iOriginPort) ||
        !SplitHostPort(Lower(host), iDefaultPort, hostHost, iHostPort))
        return false;
    return originHost == hostHost && iOriginPort == iHostPort;
}
