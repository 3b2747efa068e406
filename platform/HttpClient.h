#pragma once
// A small HTTP/1.1 client: GET with redirects, Content-Length, chunked and
// close-delimited bodies, a callback per received block and a socket
// time-out. https goes through libssl and checks the server's certificate
// against the system's trust store (and an extra anchor file when set) and
// the host name; a redirect from https to http is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct SHttpGetResult {
    int status = 0;  // of the last response; 0 when none came
    int64_t contentLength = -1;
    uint64_t received = 0;  // body bytes of the last response
    bool aborted = false;   // the block callback said stop
    std::string error;      // why a request failed before its body was whole
};

// Body bytes of the final response as they arrive, with the running count
// and the Content-Length (-1 when the response has none); false aborts.
using HttpBlockCallback =
    std::function<bool(const uint8_t* pData, size_t size, uint64_t received, int64_t contentLength)>;

class IPlatformHttpClient {
public:
    virtual ~IPlatformHttpClient() = default;
    // True when a 2xx response's body arrived whole.
    virtual bool Get(const std::string& url, const HttpBlockCallback& onBlock, SHttpGetResult& result) = 0;
};

struct SHttpUrl {
    bool secure = false;
    std::string host;  // without brackets
    int port = 0;
    std::string path;  // from the first '/', query included
};

// http:// and https:// URLs with a host; no user information, no fragment
// kept, no spaces or control characters.
bool ParseHttpUrl(const std::string& url, SHttpUrl& out);
// A Location value against the URL it came from; false when unusable.
bool ResolveHttpLocation(const SHttpUrl& base, const std::string& location, SHttpUrl& out);

class CPlatformHttpClient final : public IPlatformHttpClient {
public:
    CPlatformHttpClient() = default;
    ~CPlatformHttpClient() override = default;

    void SetTimeoutMs(int iTimeoutMs) { m_iTimeoutMs = iTimeoutMs; }
    // A PEM file of further trust anchors, beside the system's.
    void SetExtraTrustFile(const std::string& path) { m_extraTrustFile = path; }
    void SetMaxRedirects(int iCount) { m_iMaxRedirects = iCount; }

    bool Get(const std::string& url, const HttpBlockCallback& onBlock, SHttpGetResult& result) override;

private:
    // One request; false with result.error on failure. location is set for a
    // redirect.
    bool GetOnce(const SHttpUrl& url, const HttpBlockCallback& onBlock, SHttpGetResult& result,
                 std::string& location);

    int m_iTimeoutMs = 10000;
    int m_iMaxRedirects = 10;
    std::string m_extraTrustFile;
};
