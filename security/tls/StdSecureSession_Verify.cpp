// Validation of the server's certificate on the client side: it must chain
// to one of the owner's trust anchors and be issued to the host name.
// (Nettle's DER header and OpenSSL's cannot share a translation unit.)
#include <arpa/inet.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/TraceScope.h"
#include "core/log/XMLLogMessage.h"
#include "security/tls/StdSecureSession.h"

// Parses the certificate, verifies its chain and then compares the host name. A null szReason
// means that no step has failed yet, and each later step runs only in that case, so the first
// failure is the one logged.
bool CStdSecureSession::ValidateServerCertificate()
{
    CTraceScope scope("SSS::VSC");
    const char* szReason = nullptr;
    X509* pCertificate = nullptr;
    STACK_OF(X509)* pChain = sk_X509_new_null();
    X509_STORE_CTX* pContext = X509_STORE_CTX_new();
    if (m_pTrustStore == nullptr) {
        szReason = "no trust anchors configured";
    } else if (pChain == nullptr || pContext == nullptr) {
        szReason = "out of memory";
    } else {
        const unsigned char* p = m_serverCertificate.data();
        pCertificate = d2i_X509(nullptr, &p, static_cast<long>(m_serverCertificate.size()));
        if (pCertificate == nullptr)
            szReason = "certificate does not parse";
    }
    if (szReason == nullptr) {
        for (const std::vector<uint8_t>& der : m_serverChain) {
            // d2i_X509 advances the pointer it is given, so it gets a copy.
            const unsigned char* p = der.data();
            X509* pIntermediate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            // A certificate that does not parse is left out; if the chain needs it, verification
            // fails later. The stack owns what was pushed, so a failed push must free it here.
            if (pIntermediate != nullptr && sk_X509_push(pChain, pIntermediate) == 0)
                X509_free(pIntermediate);
        }
        if (X509_STORE_CTX_init(pContext, m_pTrustStore, pCertificate, pChain) != 1) {
            szReason = "out of memory";
        } else {
            // An anchor that is not self-signed (the relay server's own
            // certificate) is trusted as it stands.
            X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(pContext), X509_V_FLAG_PARTIAL_CHAIN);
            if (X509_verify_cert(pContext) != 1)
                szReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(pContext));
        }
    }
    if (szReason == nullptr && !m_peerHostName.empty()) {
        in6_addr address;
        // in6_addr has room for either address family. The parsed bytes are not used: the calls
        // only tell an address from a name, because X509_check_host does not compare IP addresses.
        const bool bAddress = inet_pton(AF_INET, m_peerHostName.c_str(), &address) == 1 ||
                              inet_pton(AF_INET6, m_peerHostName.c_str(), &address) == 1;
        const int iMatch = bAddress ? X509_check_ip_asc(pCertificate, m_peerHostName.c_str(), 0)
                                    : X509_check_host(pCertificate, m_peerHostName.data(), m_peerHostName.size(), 0,
                                                      nullptr);
        // These checks return 1 for a match, 0 for none and negative values for errors, so
        // anything but 1 is refused.
        if (iMatch != 1)
            szReason = "certificate is not issued to the host name";
    }
    // The context refers to the chain and the certificate without owning them, so it goes first.
    // The free functions accept null, which covers the early failures.
    X509_STORE_CTX_free(pContext);
    sk_X509_pop_free(pChain, X509_free);
    X509_free(pCertificate);
    if (szReason != nullptr && IsLogEnabled(2)) {
        CXMLLogMessage message(L"Server certificate not accepted");
        message.AddCStringParameter(L"Reason", szReason);
        LogMessage(2, message);
    }
    return szReason == nullptr;
}
