/*
 * Writes complete HTTP answers to a connection and takes request URLs apart. The general path
 * formats a header into a small buffer, sends it, and sends the body after it once the header was
 * accepted. The redirect page goes through that path, while the SOAP answer builds its own header
 * because it needs an extra line. Failure is reported as false, and a header already sent is not
 * taken back.
 */
#include "core/text/http/HTTPResponse.h"

#include <climits>
#include <cstring>

#include "core/digest/URLParametersMap.h"
#include "core/io/Connection.h"
#include "core/text/FormatText.h"
#include "core/text/http/URLForPage.h"

namespace {

// Each line brings its own line end, so the blank line that closes the header can follow directly,
// with or without this text.
constexpr const char kNoCacheLines[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
constexpr const char kSOAPEnvelopeNamespace[] = "http://www.w3.org/2003/05/soap-envelope";

// The connection counts in int, so longer data is refused before the cast. A partial send counts
// as failure; the rest is not tried again.
bool SendAll(IConnection* pConnection, const void* pData, size_t length)
{
    if (length > static_cast<size_t>(INT_MAX))
        return false;
    const int iLength = static_cast<int>(length);
    return pConnection->Send(pData, iLength, nullptr) == iLength;
}

// CR and LF would start a new header line; a tab is refused as well. The unsigned cast lets bytes
// from 0x80 up pass, which a signed char would put below 0x20.
bool IsHeaderText(const char* szText)
{
    for (const char* p = szText; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

} // namespace

bool SendHTTPHeader(int iStatus, const char* szReason, const char* szContentType, bool bAllowCaching,
                    int iContentLength, IConnection* pConnection)
{
    // The null tests must precede the text checks, which read both strings.
    if (pConnection == nullptr || szReason == nullptr || szContentType == nullptr || iContentLength < 0)
        return false;
    if (!IsHeaderText(szReason) || !IsHeaderText(szContentType))
        return false;
    // With a three-digit status, the fixed text and the no-cache lines take 132 of the 199 usable
    // characters, which leaves 67 for the reason, the content type and the digits of the length.
    char header[200];
    const int iLength = FormatText(header, sizeof(header),
                                   "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n", iStatus,
                                   szReason, szContentType, iContentLength, bAllowCaching ? "" : kNoCacheLines);
    if (iLength < 0)
        return false;
    return SendAll(pConnection, header, static_cast<size_t>(iLength));
}

bool SendHTTPResponse(int iStatus, const char* szReason, const char* szContentType, bool bAllowCaching,
                      const void* pBody, int iBodyLength, IConnection* pConnection)
{
    if (!SendHTTPHeader(iStatus, szReason, szContentType, bAllowCaching, iBodyLength, pConnection))
        return false;
    // A negative length was already refused with the header, so the cast below cannot turn one
    // into a huge size.
    if (pBody == nullptr || iBodyLength == 0)
        return true;
    return SendAll(pConnection, pBody, static_cast<size_t>(iBodyLength));
}

bool SendHTTPOK(const char* szContentType, bool bAllowCaching, const void* pBody, int iBodyLength,
                IConnection* pConnection)
{
    return SendHTTPResponse(200, "OK", szContentType, bAllowCaching, pBody, iBodyLength, pConnection);
}

// The status is 200, not a 3xx code: the browser moves on through the refresh tag. A null URL
// leaves the target empty. The escaping matters because the URL stands inside a single-quoted
// attribute.
bool SendHTTPRedirectPage(IConnection* pConnection, int iSeconds, const char* szURL)
{
    std::string url;
    if (szURL != nullptr)
        AppendURLForPage(url, szURL, std::strlen(szURL));
    const std::string page = FormatString(
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Redirect</title>"
        "<meta http-equiv='refresh' content='%d; url=%s'/></head><body><p>Redirecting</p></body></html>",
        iSeconds, url.c_str());
    if (page.size() > static_cast<size_t>(INT_MAX))
        return false;
    return SendHTTPResponse(200, "OK", "text/html", false, page.data(), static_cast<int>(page.size()),
                            pConnection);
}

bool SendSOAPResponse(const std::string& body, IConnection* pConnection)
{
    // The size is checked before the header goes out, since Content-Length is formatted from an
    // int.
    if (pConnection == nullptr || body.size() > static_cast<size_t>(INT_MAX))
        return false;
    const std::string header = FormatString(
        "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: %d\r\n"
        "SOAPAction: \"%s\"\r\n\r\n",
        static_cast<int>(body.size()), kSOAPEnvelopeNamespace);
    if (!SendAll(pConnection, header.data(), header.size()))
        return false;
    return body.empty() || SendAll(pConnection, body.data(), body.size());
}

// "/list?from=20" gives "/list" and passes "from=20" to the parameters. Without a '?' the
// parameters stay untouched. url and path must be different strings, because path is assigned
// before the query is read from url.
std::string& SplitURLQuery(const std::string& url, std::string& path, CURLParametersMap& parameters)
{
    const size_t question = url.find('?');
    if (question == std::string::npos) {
        path = url;
        return path;
    }
    path = url.substr(0, question);
    parameters.FromBuffer(url.data() + question + 1, url.size() - question - 1);
    return path;
}
