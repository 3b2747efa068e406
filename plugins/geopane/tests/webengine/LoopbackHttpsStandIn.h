/*
 * Makes a self-signed certificate on first use, puts its key hash into the engine's flags, and
 * answers TLS connections with it on a port the system picks. Flags and server read the same
 * function-local certificate, so the hash the engine accepts and the key in the handshake agree.
 * One thread accepts, and a further thread per connection reads one request head, records its
 * first line under a lock and sends what the test's function returns. The destructor ends the
 * accepting thread before it joins the others, because that thread fills their list.
 */
#pragma once
// A loopback HTTPS server standing in for a map library's host: each
// connection on its own thread, answered by the test's function from its
// request line; every request line is written down. Its certificate is
// made once per test program, for 127.0.0.1, and the engine is told to
// take exactly that key (ApplyStandInCertificateToEngine, before the engine
// starts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace geopane_https_standin {

struct SStandInCertificate {
    EVP_PKEY* pKey = nullptr;
    X509* pCertificate = nullptr;
    std::string spkiHash;  // base64 of SHA-256 of the public key's DER
};

// A function-local static, so the lambda runs once even if several threads ask first, and key and
// certificate stay for the life of the process. If either allocation fails, the server's
// constructor gives up and its port stays 0.
inline const SStandInCertificate& StandInCertificate()
{
    static const SStandInCertificate s_certificate = [] {
        SStandInCertificate made;
        made.pKey = EVP_EC_gen("P-256");
        made.pCertificate = X509_new();
        if (made.pKey == nullptr || made.pCertificate == nullptr)
            return made;
        // The field counts from zero: 2 means X.509 version 3, the version that may carry the
        // extension added below.
        X509_set_version(made.pCertificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(made.pCertificate), 1);
        // Valid from an hour ago to seven days ahead (7 * 86400 = 604800 seconds), both counted
        // from the moment of making.
        X509_gmtime_adj(X509_getm_notBefore(made.pCertificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(made.pCertificate), 7 * 86400);
        X509_set_pubkey(made.pCertificate, made.pKey);
        X509_NAME* pName = X509_get_subject_name(made.pCertificate);
        X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(made.pCertificate, pName);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, made.pCertificate, made.pCertificate, nullptr, nullptr, 0);
        // Chromium matches the host against the subject alternative name and not the common name,
        // so the address must stand here as an IP entry. X509_add_ext stores a copy, hence the
        // free after it.
        if (X509_EXTENSION* pAltName = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(made.pCertificate, pAltName, -1);
            X509_EXTENSION_free(pAltName);
        }
        X509_sign(made.pCertificate, made.pKey, EVP_sha256());
        unsigned char* pDer = nullptr;
        // With pDer null, OpenSSL allocates the buffer itself, and OPENSSL_free below releases it.
        const int nDer = i2d_PUBKEY(made.pKey, &pDer);
        if (nDer > 0) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(pDer, static_cast<size_t>(nDer), digest);
            unsigned char text[64] = {};
            // The 32 digest bytes become 44 base64 characters and a closing zero, which fits in
            // 64.
            EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
            made.spkiHash = reinterpret_cast<const char*>(text);
        }
        OPENSSL_free(pDer);
        return made;
    }();
    return s_certificate;
}

// The engine reads its flags once, when it starts: the one key it takes
// besides the system's trust is the stand-in's.
inline bool ApplyStandInCertificateToEngine()
{
    const char* szFlags = getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string flags = std::string(szFlags != nullptr ? szFlags : "") + " --ignore-certificate-errors-spki-list=" +
                              StandInCertificate().spkiHash;
    return setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1) == 0;
}

class CLoopbackHttpsStandIn {
public:
    // The whole reply (status line, headers, body) for a request line.
    using Reply = std::function<std::string(const std::string& requestLine)>;

    explicit CLoopbackHttpsStandIn(Reply reply) : m_reply(std::move(reply))
    {
        m_pContext = SSL_CTX_new(TLS_server_method());
        const SStandInCertificate& certificate = StandInCertificate();
        // On failure the port stays 0 and no thread starts; the destructor allows for that through
        // joinable().
        if (m_pContext == nullptr || SSL_CTX_use_certificate(m_pContext, certificate.pCertificate) != 1 ||
            SSL_CTX_use_PrivateKey(m_pContext, certificate.pKey) != 1)
            return;
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The address asks for port 0, so the system picks a free one and getsockname reads it
        // back. If one of the three calls fails, Port() stays 0.
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_listener, 64) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_iPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CLoopbackHttpsStandIn()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        // Serve has ended by now, so the list can no longer grow and needs no lock.
        for (std::thread& connection : m_connections)
            connection.join();
        if (m_listener >= 0)
            close(m_listener);
        SSL_CTX_free(m_pContext);
    }
    CLoopbackHttpsStandIn(const CLoopbackHttpsStandIn&) = delete;
    CLoopbackHttpsStandIn& operator=(const CLoopbackHttpsStandIn&) = delete;

    int Port() const { return m_iPort; }
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(m_iPort); }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            // Returns after 50 ms at the latest, so the stop flag is noticed without a connection
            // having to arrive.
            pollfd wait{m_listener, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
                continue;
            const int s = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0)
                m_connections.emplace_back([this, s] { Answer(s); });
        }
    }

    // Bounded: a connection the engine opened ahead and never used ends
    // after a few seconds.
    void Answer(int s)
    {
        timeval limit{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        SSL* pSsl = SSL_new(m_pContext);
        if (pSsl != nullptr && SSL_set_fd(pSsl, s) == 1 && SSL_accept(pSsl) == 1) {
            std::string request;
            char buffer[2048];
            // The head may come in several reads, so it is gathered up to its blank line. A
            // timeout, a closed connection or 65536 bytes without that line end the loop, and then
            // nothing is recorded or answered.
            while (!m_bStop && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const int n = SSL_read(pSsl, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            if (request.find("\r\n\r\n") != std::string::npos) {
                const std::string line = request.substr(0, request.find("\r\n"));
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_requests.push_back(line);
                }
                // Called outside the lock, and possibly from several connection threads at once,
                // so the test's function must bear that.
                const std::string reply = m_reply(line);
                SSL_write(pSsl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(pSsl);
            }
        }
        SSL_free(pSsl);
        // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
        close(s);
    }

    Reply m_reply;
    SSL_CTX* m_pContext = nullptr;
    int m_listener = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

} // namespace geopane_https_standin
