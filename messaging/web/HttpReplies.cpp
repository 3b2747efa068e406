/*
 * Builds the HTTP and RTSP texts a link sends, from bare status replies and content headers to
 * keep-alive requests and small HTML pages. The functions share no state: each works from its
 * arguments, and sending the result, with the body a content header announces, is left to the
 * caller. Most texts are joined at whatever length they come to, while the status page and the two
 * requests holding a host are checked against a limit. Text for the error page passes through
 * AppendHtmlEscaped, and the redirect URL through AppendURLForPage.
 */
#include "messaging/web/HttpReplies.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/text/http/URLForPage.h"
#include "messaging/TextOrEmpty.h"

namespace {

// The keep-alive requests are formatted into this much.
constexpr size_t kKeepAliveRequestLimit = 300;
constexpr size_t kStatusPageLimit = 500;

// Lets the compiler check the arguments from the third on against the format. It needs a
// declaration of its own because GCC does not accept the attribute in this place on a definition.
std::string Format(size_t limit, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

std::string Format(size_t limit, const char* szFormat, ...)
{
    std::string out(limit, '\0');
    va_list args;
    va_start(args, szFormat);
    const int iLength = vsnprintf(out.data(), limit, szFormat, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, not what it wrote, so a result of limit
    // or more means the text was cut. With a limit of 500, 499 characters fit and 500 give an
    // empty string, as the terminating zero takes a byte.
    if (iLength < 0 || static_cast<size_t>(iLength) >= limit)
        return std::string();
    out.resize(static_cast<size_t>(iLength));
    return out;
}

std::string Concat(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& part : parts)
        out += part;
    return out;
}

}  // namespace

void AppendHtmlEscaped(std::string& out, const char* szText)
{
    // A single pass over the input, so the ampersand of an entity just written is not escaped
    // again. Both kinds of quote are covered, which makes the result fit for quoted attribute
    // values too.
    for (const char c : TextOrEmpty(szText)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
}

std::string BuildHttpTextReply(int iCode, const char* szReason)
{
    const std::string reason = TextOrEmpty(szReason);
    // The 2 added to the length is the CR LF that ends the body: for the reason "Not Found" the
    // header announces 11 bytes.
    return Concat({"HTTP/1.1 ", std::to_string(iCode), " ", reason, "\r\nContent-Type: text/plain\r\nContent-Length: ",
                   std::to_string(reason.size() + 2), "\r\n\r\n", reason, "\r\n"});
}

std::string BuildHttpClosingReply(int iCode, const char* szReason)
{
    const std::string reason = TextOrEmpty(szReason);
    return Concat({"HTTP/1.1 ", std::to_string(iCode), " ", reason,
                   "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: ",
                   std::to_string(reason.size() + 2), "\r\n\r\n", reason, "\r\n"});
}

std::string BuildRtspStatusReply(int iCode, const char* szReason)
{
    return Concat({"RTSP/1.0 ", std::to_string(iCode), " ", TextOrEmpty(szReason), "\r\nContent-Length: 0\r\n\r\n"});
}

std::string BuildRtspStatusReply(int iCode, const char* szReason, int32_t iCSeq)
{
    return Concat({"RTSP/1.0 ", std::to_string(iCode), " ", TextOrEmpty(szReason), "\r\nCSeq: ", std::to_string(iCSeq),
                   "\r\nContent-Length: 0\r\n\r\n"});
}

std::string BuildHttpContentHeader(const char* szContentType, bool bCacheable, int64_t llLength)
{
    return Concat({"HTTP/1.1 200 OK\r\nContent-Type: ", TextOrEmpty(szContentType), "\r\nContent-Length: ",
                   std::to_string(llLength), "\r\n",
                   bCacheable ? "" : "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n",
                   "\r\n"});
}

std::string BuildRtspReply(int32_t iCSeq, int32_t iSession, const char* szExtraLines)
{
    // The closing CR LF is the empty line that ends the header. If szExtraLines lacked its own
    // last line end, this one would merely end that line and the client would go on waiting for
    // the header to finish.
    return Concat({"RTSP/1.0 200 OK\r\nCSeq: ", std::to_string(iCSeq), "\r\n",
                   iSession != 0 ? "Session: " + std::to_string(iSession) + "\r\n" : std::string(),
                   TextOrEmpty(szExtraLines), "\r\n"});
}

std::string BuildRtspContentHeader(const char* szStatusLine, int32_t iCSeq, const char* szContentType, int iLength)
{
    return Concat({TextOrEmpty(szStatusLine), "\r\nCSeq: ", std::to_string(iCSeq),
                   "\r\nContent-Type: ", TextOrEmpty(szContentType), "\r\nContent-Length: ",
                   std::to_string(iLength), "\r\n\r\n"});
}

std::string BuildRtspOptionsKeepAlive(int32_t iCSeq)
{
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(iCSeq) + "\r\n\r\n";
}

bool BuildHeadKeepAlive(const std::string& host, std::string& out)
{
    out = "HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // The fixed text takes 27 characters, so a host of up to 272 passes. The text is left in out
    // even when the result is false.
    return out.size() < kKeepAliveRequestLimit;
}

bool BuildCheckStateRequest(const std::string& host, std::string& out)
{
    out = "GET /commonapi/checkstate HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/plain\r\n\r\n";
    return out.size() < kKeepAliveRequestLimit;
}

std::string BuildHttpErrorPage(const char* szText)
{
    std::string page = "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>"
                       "Error: ";
    AppendHtmlEscaped(page, szText);
    page += "</h1></p></body></html>";
    return page;
}

std::string BuildHttpRedirectPage(int iSeconds, const char* szUrl)
{
    std::string page = "<html><head><title>Redirect</title><meta http-equiv='refresh' content='" +
                       std::to_string(iSeconds) + ";url=";
    const std::string url = TextOrEmpty(szUrl);
    // The URL lands inside a single-quoted attribute, so it is not joined in raw.
    AppendURLForPage(page, url.c_str(), url.size());
    page += "'/></head><body><p>Redirecting</p></body></html>";
    return page;
}

std::string BuildServerStatusPage(const std::string& applicationName, const char* szVersion, const char* szUpTime,
                                  const std::string& remoteAddress)
{
    return Format(kStatusPageLimit,
                  "<html><head><title>%s</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>%s</u>"
                  "</h1><br/><table border='1'><tr><th>Version</th><td>%s</td></tr><tr><th>Up time</th><td>%s</td>"
                  "</tr><tr><th>Your address</th><td>%s</td></tr></table></body></html>",
                  applicationName.c_str(), applicationName.c_str(), TextOrEmpty(szVersion).c_str(),
                  TextOrEmpty(szUpTime).c_str(),
                  remoteAddress.c_str());
}
