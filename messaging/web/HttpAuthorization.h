#pragma once
// HTTP authentication of the web pages and the RTSP server (Basic, and
// Digest with MD5 and qop "auth"): challenges, 401 replies, parsing an
// Authorization (or WWW-Authenticate) value, checking a Digest answer and
// building the client's Authorization line. A nonce is the time it was
// issued, so no table of nonces is kept.
#include <cstddef>
#include <cstdint>
#include <string>

enum EHttpAuthScheme : int {
    HttpAuthNone = 0,
    HttpAuthBasic = 1,
    HttpAuthDigest = 2,
};

struct SHttpAuthorization {
    int iScheme = HttpAuthNone;
    // The Digest nonce was issued here less than kNonceLifetime ago.
    bool bNonceFresh = false;
    // Requests sent with the same nonce (client side).
    int iNonceCount = 0;
    std::string userName;  // "username", or the Basic user
    std::string realm;
    std::string uri;
    std::string nonce;
    std::string qop;
    std::string nc;
    std::string cnonce;
    std::string opaque;
    std::string response;  // "response", or the Basic password

    void Clear() { *this = SHttpAuthorization(); }
};

// Microseconds a nonce stays fresh.
constexpr int64_t kNonceLifetime = 300000000;

// The nonce of an issue time (microseconds since 1601, UTC).
std::string MakeDigestNonce(uint64_t qwIssueTime);

// "Basic realm=..." or "Digest realm=...,qop=...,nonce=..." with a new
// nonce; 0 (nothing written) for another scheme or when it does not fit.
int BuildAuthenticateChallenge(char* szBuffer, size_t size, int iScheme, const char* szRealm);
// The whole 401 replies; false when the challenge is empty.
bool BuildHttpUnauthorizedReply(const char* szRealm, int iScheme, const char* szContentType, const char* szBody,
                                std::string& reply);
bool BuildRtspUnauthorizedReply(int32_t iCSeq, const char* szRealm, int iScheme, std::string& reply);

// Fills the record from the text after "Authorization: " (or after
// "WWW-Authenticate: "); the record is cleared first.
void ParseAuthorization(SHttpAuthorization& record, const char* szValue);

void ComputeDigestResponse(const SHttpAuthorization& record, const char* szMethod, const char* szPassword,
                           std::string& response);

// Whether the Digest "uri" names the request's own target. An absolute
// target (RTSP's "rtsp://host/path") is also named by its path.
bool DigestUriNamesTarget(const std::string& uri, const char* szTarget);

// True for a fresh nonce, a uri naming szTarget and the right response
// (compared in constant time).
bool VerifyDigest(const SHttpAuthorization& record, const char* szMethod, const char* szPassword,
                  const char* szTarget);

// "Authorization: ...\r\n" for the record's scheme; Digest with qop makes
// the cnonce (when empty) and counts the nonce. False, with the line
// emptied, for scheme 0.
bool BuildAuthorizationHeader(SHttpAuthorization& record, const char* szMethod, const char* szPassword,
                              std::string& line);
