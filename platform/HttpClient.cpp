/*
 * Fetches a URL over plain sockets or OpenSSL and hands the body to a callback while it arrives.
 * Get parses the URL and then loops over GetOnce, which opens a new CConnection for each hop,
 * sends one request and pumps the received bytes through a CHttpResponseParser. The parser calls
 * back into GetOnce, which takes the status and redirect target first and forwards body blocks
 * only when no redirect follows. A redirect target travels back to Get through the location string
 * and is resolved against the current URL. The result object is shared by all hops of one Get.
 */
#include "platform/HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/HttpResponseParser.h"

namespace {

// Other 3xx codes, such as 304, count as final answers, so Get returns false for them with the
// status filled in.
bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Passes the bytes 33 to 126 only. Host and path are pasted into the request as they stand, so a
// CR, LF or space let through here would break up the request line or headers. "/a b" is refused,
// "/a%20b" passes.
bool HasBadChar(const std::string& text)
{
    for (unsigned char ch : text) {
        if (ch <= 32 || ch >= 127)
            return true;
    }
    return false;
}

// A connected stream, plain or TLS, with blocking reads bounded by the
// socket time-out.
class CConnection {
public:
    // Copes with a connection that got only part of the way, since each member keeps its null or
    // -1 until its step succeeds. SSL_set_fd does not hand over the descriptor, so it is closed
    // here, after the SSL object that uses it is gone.
    ~CConnection()
    {
        if (m_ssl != nullptr) {
            SSL_free(m_ssl);
        }
        if (m_ctx != nullptr)
            SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            close(m_fd);
    }

    // Meant for one call per object: Connect tries addresses only while m_fd is still -1. After a
    // failure the destructor releases whatever was made.
    bool Open(const SHttpUrl& url, int iTimeoutMs, const std::string& extraTrust, std::string& error)
    {
        if (!Connect(url, iTimeoutMs, error))
            return false;
        return !url.secure || StartTls(url, extraTrust, error);
    }

    // Either call may take only part of the data, so the loop goes on from the sent offset.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    bool WriteAll(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            long n;
            if (m_ssl != nullptr)
                n = SSL_write(m_ssl, data.data() + sent, static_cast<int>(data.size() - sent));
            else
                n = send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                // errno is consulted for the plain socket alone; a failed SSL_write ends the
                // sending. An expired send time-out also ends here, as send then gives -1 with
                // EAGAIN.
                if (m_ssl == nullptr && n < 0 && errno == EINTR)
                    continue;
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Bytes read; 0 at a clean end; -1 on error or time-out.
    long Read(uint8_t* pBuffer, size_t size)
    {
        if (m_ssl != nullptr) {
            const int n = SSL_read(m_ssl, pBuffer, static_cast<int>(size));
            if (n > 0)
                return n;
            // Only the peer's TLS close notice counts as an end. A connection that just drops
            // gives -1, so a body delimited by the close is not taken for whole when it was cut
            // short.
            return SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t n = recv(m_fd, pBuffer, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

private:
    bool Connect(const SHttpUrl& url, int iTimeoutMs, std::string& error)
    {
        addrinfo hints{};
        // Asks for IPv4 and IPv6 addresses alike; the loop below tries them in the resolver's
        // order.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string port = std::to_string(url.port);
        if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
            error = "cannot resolve " + url.host;
            return false;
        }
        // Stops at the first address that connects. The time-out applies to each address anew, so
        // two silent addresses at 10000 ms can take 20 seconds.
        for (addrinfo* a = list; a != nullptr && m_fd < 0; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0)
                continue;
            bool bConnected = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
            // A non-blocking connect usually reports EINPROGRESS and finishes later. The socket
            // turns writable on failure as well as on success, so SO_ERROR has to be read to tell
            // which it was.
            if (!bConnected && errno == EINPROGRESS) {
                pollfd entry{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof(err);
                bConnected = poll(&entry, 1, iTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                             err == 0;
            }
            if (!bConnected) {
                close(fd);
                continue;
            }
            // Blocking from here on, every wait bounded by the time-out.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The
            // limit holds for each single send or receive, not for the whole transfer.
            timeval tv{iTimeoutMs / 1000, (iTimeoutMs % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            // Ends the loop and passes the descriptor to the object, whose destructor closes it.
            m_fd = fd;
        }
        freeaddrinfo(list);
        if (m_fd < 0)
            error = "cannot connect to " + url.host;
        return m_fd >= 0;
    }

    // Needs the connected m_fd. The checks on chain and host are set up before SSL_connect,
    // because the handshake is what applies them.
    bool StartTls(const SHttpUrl& url, const std::string& extraTrust, std::string& error)
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (m_ctx == nullptr) {
            error = "TLS unavailable";
            return false;
        }
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(m_ctx);
        // Adds to the same store as the default paths above, so the extra anchors supplement the
        // system's and do not replace them.
        if (!extraTrust.empty() && SSL_CTX_load_verify_locations(m_ctx, extraTrust.c_str(), nullptr) != 1) {
            error = "cannot load trust anchors";
            return false;
        }
        m_ssl = SSL_new(m_ctx);
        if (m_ssl == nullptr) {
            error = "TLS unavailable";
            return false;
        }
        X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
        // Sized for the larger IPv6 form so that either inet_pton call can write into it; only the
        // success of the parse is used.
        in6_addr any{};
        const bool bAddress = inet_pton(AF_INET, url.host.c_str(), &any) == 1 ||
                              inet_pton(AF_INET6, url.host.c_str(), &any) == 1;
        // A literal address is matched against the certificate's address entries, not its names.
        // It also gets no server name extension, which is defined for DNS names only.
        if (bAddress) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
                error = "bad host";
                return false;
            }
        } else {
            // A wildcard must fill a whole label: "*.example.com" may match, "w*.example.com" may
            // not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) != 1 ||
                SSL_set_tlsext_host_name(m_ssl, url.host.c_str()) != 1) {
                error = "bad host";
                return false;
            }
        }
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1 || SSL_get_verify_result(m_ssl) != X509_V_OK) {
            error = "TLS handshake or certificate check failed";
            // OpenSSL's error queue belongs to the thread; entries left in it could mislead
            // SSL_get_error on a later connection.
            ERR_clear_error();
            return false;
        }
        return true;
    }

    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

}  // namespace

// Splits off the scheme, then the fragment, then path and authority, and last the port. After the
// scheme, "host:8443?q=1#top" gives host "host", port 8443 and path "/?q=1". The scheme must be in
// lower case. On false, out may already be partly filled.
bool ParseHttpUrl(const std::string& url, SHttpUrl& out)
{
    size_t at;
    if (url.compare(0, 7, "http://") == 0) {
        out.secure = false;
        out.port = 80;
        at = 7;
    } else if (url.compare(0, 8, "https://") == 0) {
        out.secure = true;
        out.port = 443;
        at = 8;
    } else {
        return false;
    }
    std::string rest = url.substr(at);
    // The fragment goes before the character check, so odd bytes in it do not spoil the URL.
    const size_t hash = rest.find('#');
    if (hash != std::string::npos)
        rest.resize(hash);
    if (HasBadChar(rest))
        return false;
    const size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (out.path[0] == '?')
        out.path.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    std::string portText;
    // Brackets keep the colons of an IPv6 address apart from the port's colon: "[::1]:8080" gives
    // host "::1" and port text "8080". GetOnce puts the brackets back for the Host header.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return false;
    // An empty port text, as in "host:", keeps the scheme's default port.
    if (!portText.empty()) {
        // Five digits reach 99999 at most, so the sum below cannot overflow before the range
        // check.
        if (portText.size() > 5)
            return false;
        int port = 0;
        for (char ch : portText) {
            if (ch < '0' || ch > '9')
                return false;
            port = port * 10 + (ch - '0');
        }
        if (port < 1 || port > 65535)
            return false;
        out.port = port;
    }
    return true;
}

bool ResolveHttpLocation(const SHttpUrl& base, const std::string& location, SHttpUrl& out)
{
    if (location.compare(0, 7, "http://") == 0 || location.compare(0, 8, "https://") == 0)
        return ParseHttpUrl(location, out);
    if (location.empty() || HasBadChar(location) || location.compare(0, 2, "//") == 0)
        return false;
    // A relative target keeps the scheme, host and port of the base; only the path is replaced.
    out = base;
    std::string path = location;
    const size_t hash = path.find('#');
    if (hash != std::string::npos)
        path.resize(hash);
    if (path[0] == '/') {
        out.path = path;
    } else {
        // The query is cut first because it may hold slashes of its own. With base "/a/b?x=/c" and
        // location "d", the folder is "/a/" and the result "/a/d".
        std::string dir = base.path.substr(0, base.path.find('?'));
        dir.resize(dir.rfind('/') + 1);
        out.path = dir + path;
    }
    return true;
}

bool CPlatformHttpClient::Get(const std::string& url, const HttpBlockCallback& onBlock, SHttpGetResult& result)
{
    result = SHttpGetResult();
    SHttpUrl current;
    if (!ParseHttpUrl(url, current)) {
        result.error = "bad URL";
        return false;
    }
    // Counts the redirects already followed: with a limit of 10 the eleventh is refused, after
    // eleven requests.
    for (int redirects = 0;; ++redirects) {
        std::string location;
        if (!GetOnce(current, onBlock, result, location))
            return false;
        // No target means this response is the final one. A status such as 404 returns false with
        // an empty error, and its body has still gone to the callback.
        if (location.empty())
            return result.status >= 200 && result.status < 300;
        SHttpUrl next;
        if (redirects >= m_iMaxRedirects || !ResolveHttpLocation(current, location, next)) {
            result.error = "redirect not followed";
            return false;
        }
        // Checked after resolving, when the scheme of the next hop is known; a relative target
        // inherits https and passes.
        if (current.secure && !next.secure) {
            result.error = "redirect from https to http refused";
            return false;
        }
        current = next;
    }
}

bool CPlatformHttpClient::GetOnce(const SHttpUrl& url, const HttpBlockCallback& onBlock, SHttpGetResult& result,
                                  std::string& location)
{
    CConnection connection;
    if (!connection.Open(url, m_iTimeoutMs, m_extraTrustFile, result.error))
        return false;
    // Only an IPv6 literal can hold a colon here, since ParseHttpUrl cuts other hosts at the first
    // one.
    const bool bBracket = url.host.find(':') != std::string::npos;
    std::string host = bBracket ? "[" + url.host + "]" : url.host;
    if (url.port != (url.secure ? 443 : 80))
        host += ":" + std::to_string(url.port);
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nAccept: */*\r\nConnection: close\r\nUser-Agent: Corvane\r\n\r\n";
    if (!connection.WriteAll(request)) {
        result.error = "send failed";
        return false;
    }
    // The parser takes its callback at construction, and that callback needs the parser. The
    // pointer closes the circle and must be set before the first Feed.
    CHttpResponseParser* pParser = nullptr;
    bool bHeadersSeen = false;
    bool bForward = false;
    // Takes the status and the redirect target once the headers are read.
    auto onHeaders = [&]() {
        if (bHeadersSeen || !pParser->HeadersDone())
            return;
        bHeadersSeen = true;
        result.status = pParser->GetStatus();
        result.contentLength = pParser->GetContentLength();
        const std::string* pLocation = pParser->FindHeader("Location");
        if (IsRedirect(result.status) && pLocation != nullptr)
            location = *pLocation;
        bForward = location.empty();
    };
    CHttpResponseParser parser([&](const uint8_t* pData, size_t size) {
        // Headers and the first body bytes can arrive in one read, so bForward has to be settled
        // here, before the block is judged. The call after Feed covers responses without a body.
        onHeaders();
        if (!bForward)
            return true;  // a redirect's body is dropped
        result.received += size;
        return !onBlock || onBlock(pData, size, result.received, result.contentLength);
    });
    pParser = &parser;
    uint8_t buffer[16384];
    CHttpResponseParser::EState state = CHttpResponseParser::StateIncomplete;
    // The parser decides when the response is whole, so a body of known length ends without
    // waiting for the server to close.
    while (state == CHttpResponseParser::StateIncomplete) {
        const long n = connection.Read(buffer, sizeof(buffer));
        if (n < 0) {
            result.error = "receive failed or timed out";
            return false;
        }
        state = n == 0 ? parser.FinishAtClose() : parser.Feed(buffer, static_cast<size_t>(n));
        onHeaders();
    }
    if (!bHeadersSeen)
        result.status = 0;
    if (state == CHttpResponseParser::StateAborted) {
        result.aborted = true;
        result.error = "aborted";
        return false;
    }
    if (state != CHttpResponseParser::StateComplete) {
        result.error = "malformed or incomplete response";
        return false;
    }
    return true;
}
