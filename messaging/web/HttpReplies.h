#pragma once
// The texts of the HTTP and RTSP replies and keep-alive requests a link
// sends. Texts that come from a request (error texts, redirect URLs) are
// made safe for the page they stand in.
#include <cstdint>
#include <string>

// "HTTP/1.1 <code> <reason>" with the reason and CR LF as a text/plain body.
std::string BuildHttpTextReply(int iCode, const char* szReason);
// The same with "Connection: close": the answer to a request that cannot be
// framed, after which the link reads nothing more.
std::string BuildHttpClosingReply(int iCode, const char* szReason);
// "RTSP/1.0 <code> <reason>" with no CSeq and no body.
std::string BuildRtspStatusReply(int iCode, const char* szReason);
// The same with the CSeq of the request it answers (a client matches
// replies to requests by it).
std::string BuildRtspStatusReply(int iCode, const char* szReason, int32_t iCSeq);
// The 200 header of a body of llLength bytes.
std::string BuildHttpContentHeader(const char* szContentType, bool bCacheable, int64_t llLength);
// "RTSP/1.0 200 OK" with the CSeq, the session when not 0, and the extra
// lines (each ending with CR LF).
std::string BuildRtspReply(int32_t iCSeq, int32_t iSession, const char* szExtraLines);
// The header of an RTSP reply or request with a body of iLength bytes.
std::string BuildRtspContentHeader(const char* szStatusLine, int32_t iCSeq, const char* szContentType,
                                   int iLength);
std::string BuildRtspOptionsKeepAlive(int32_t iCSeq);
// False when the host makes the request longer than such a request may be.
bool BuildHeadKeepAlive(const std::string& host, std::string& out);
bool BuildCheckStateRequest(const std::string& host, std::string& out);

// The pages: the text is HTML-escaped, the URL written as a page may hold it.
std::string BuildHttpErrorPage(const char* szText);
std::string BuildHttpRedirectPage(int iSeconds, const char* szUrl);
// The server status page; empty when it does not fit its 500 bytes.
std::string BuildServerStatusPage(const std::string& applicationName, const char* szVersion,
                                  const char* szUpTime, const std::string& remoteAddress);

// '&', '<', '>', '"' and '\'' as entities.
void AppendHtmlEscaped(std::string& out, const char* szText);
