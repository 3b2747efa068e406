/*
 * Creates a self-signed RSA server certificate with its key and keeps both as Base64 text in a
 * file. LoadOrCreateServerCredentials first tries to read the file; if that fails it generates a
 * new pair and writes it out. The file holds the certificate on the first line and the private key
 * on the second, so the reading and writing helpers must change together. Buffers that held key
 * text are wiped before they are released.
 */
#include "security/tls/ServerCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/TraceScope.h"
#include "core/text/Base64.h"
#include "platform/SecureRandom.h"

namespace {

std::string ToBase64(const unsigned char* p, size_t n)
{
    // Room for the full groups plus 8 characters for a padded last group and some spare: 4 bytes
    // get 12 characters and need 8. The resize cuts the text to the length Base64Encode returns.
    std::string text(n / 3 * 4 + 8, '\0');
    text.resize(Base64Encode(p, n, text.data(), text.size()));
    return text;
}

void WipeString(std::string& text)
{
    // explicit_bzero is not optimised away, as a plain memset before clear() could be.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

bool AddExtension(X509* pCertificate, int iNid, const char* szValue)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is given as both issuer and subject because it signs itself.
    X509V3_set_ctx(&context, pCertificate, pCertificate, nullptr, nullptr, 0);
    X509_EXTENSION* pExtension = X509V3_EXT_conf_nid(nullptr, &context, iNid, szValue);
    if (pExtension == nullptr)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it at the end.
    const bool bAdded = X509_add_ext(pCertificate, pExtension, -1) == 1;
    X509_EXTENSION_free(pExtension);
    return bAdded;
}

bool ReadCredentialsFile(const std::string& path, std::string& certificateText, std::string& privateKeyText)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string content;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        content.append(chunk, static_cast<size_t>(n));
    explicit_bzero(chunk, sizeof(chunk));
    close(fd);
    const size_t lineEnd = content.find('\n');
    bool bRead = false;
    if (lineEnd != std::string::npos && lineEnd > 0) {
        // The last newline may be missing. For "AB\nCD\n" lineEnd is 2 and keyEnd is 5, so the key
        // text is the 2 characters from position 3. An empty line for either part fails, and the
        // output strings are then left as they were.
        size_t keyEnd = content.find('\n', lineEnd + 1);
        if (keyEnd == std::string::npos)
            keyEnd = content.size();
        if (keyEnd > lineEnd + 1) {
            certificateText = content.substr(0, lineEnd);
            privateKeyText = content.substr(lineEnd + 1, keyEnd - lineEnd - 1);
            bRead = true;
        }
    }
    WipeString(content);
    return bRead;
}

bool WriteCredentialsFile(const std::string& path, const std::string& certificateText,
                          const std::string& privateKeyText)
{
    // The temporary file lies in the target's directory because rename cannot cross file systems.
    // Readers of the path see either the old file or the complete new one.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());  // mode 0600
    if (fd < 0)
        return false;
    std::string content = certificateText + "\n" + privateKeyText + "\n";
    bool bWritten = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    for (size_t done = 0; bWritten && done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            bWritten = false;
        else
            done += static_cast<size_t>(n);
    }
    WipeString(content);
    // The data is flushed before the rename, so that after a crash the final name does not point
    // to content that never reached the disk.
    bWritten = fsync(fd) == 0 && bWritten;
    close(fd);
    if (!bWritten || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

// The output texts may be relied on only when the result is true. Key sizes outside 1024 to 16384
// bits and a null or empty name are refused before any key is made.
bool GenerateServerCredentials(int iBits, const char* szCommonName, std::string& certificateText,
                               std::string& privateKeyText)
{
    CTraceScope scope("SC::Gen");
    if (iBits < 1024 || iBits > 16384 || szCommonName == nullptr || *szCommonName == 0)
        return false;
    EVP_PKEY* pKey = EVP_RSA_gen(static_cast<unsigned>(iBits));
    X509* pCertificate = pKey != nullptr ? X509_new() : nullptr;
    bool bMade = pCertificate != nullptr;
    if (bMade) {
        unsigned char serial[16];
        bMade = PlatformGetRandomBytes(serial, sizeof(serial));
        // DER integers are signed, so a set top bit would make the number negative.
        serial[0] &= 0x7F;  // a positive serial number
        BIGNUM* pSerial = bMade ? BN_bin2bn(serial, sizeof(serial), nullptr) : nullptr;
        X509_NAME* pName = X509_get_subject_name(pCertificate);
        const std::string alternative = std::string("DNS:") + szCommonName;
        // The chain stops at the first failure, and its order matters: the subject is filled
        // before it is copied as the issuer, and signing comes last because the signature covers
        // the other fields. Version 2 means X.509 v3, which extensions require. Validity starts an
        // hour back, which tolerates a peer whose clock is slightly slow. pName belongs to the
        // certificate and is not freed.
        bMade = pSerial != nullptr && X509_set_version(pCertificate, 2) == 1 &&
                BN_to_ASN1_INTEGER(pSerial, X509_get_serialNumber(pCertificate)) != nullptr &&
                X509_gmtime_adj(X509_getm_notBefore(pCertificate), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(pCertificate), 20L * 365 * 24 * 3600) != nullptr &&
                X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(szCommonName), -1, -1, 0) == 1 &&
                X509_set_issuer_name(pCertificate, pName) == 1 && X509_set_pubkey(pCertificate, pKey) == 1 &&
                AddExtension(pCertificate, NID_subject_alt_name, alternative.c_str()) &&
                AddExtension(pCertificate, NID_basic_constraints, "critical,CA:TRUE") &&
                X509_sign(pCertificate, pKey, EVP_sha256()) > 0;
        BN_free(pSerial);
    }
    if (bMade) {
        unsigned char* pDer = nullptr;
        const int iCertificateLength = i2d_X509(pCertificate, &pDer);
        if (iCertificateLength > 0)
            certificateText = ToBase64(pDer, static_cast<size_t>(iCertificateLength));
        OPENSSL_free(pDer);
        pDer = nullptr;
        // The type-specific form of an RSA key is PKCS #1.
        const int iKeyLength = i2d_PrivateKey(pKey, &pDer);
        if (iKeyLength > 0)
            privateKeyText = ToBase64(pDer, static_cast<size_t>(iKeyLength));
        // This buffer holds the unencrypted private key, so it is cleared as it is freed.
        if (pDer != nullptr)
            OPENSSL_clear_free(pDer, iKeyLength > 0 ? static_cast<size_t>(iKeyLength) : 0);
        bMade = iCertificateLength > 0 && iKeyLength > 0;
    }
    // Both free functions accept null, so the failure paths share this cleanup.
    X509_free(pCertificate);
    EVP_PKEY_free(pKey);
    return bMade;
}

bool LoadOrCreateServerCredentials(const std::string& path, int iBits, const char* szCommonName,
                                   std::string& certificateText, std::string& privateKeyText)
{
    CTraceScope scope("SC::Load");
    // An existing readable file wins, and iBits and szCommonName are then ignored, so changing
    // them has no effect until the file is removed.
    if (ReadCredentialsFile(path, certificateText, privateKeyText))
        return true;
    if (!GenerateServerCredentials(iBits, szCommonName, certificateText, privateKeyText))
        return false;
    // If storing fails the result is false, although the texts already hold the new pair.
    return WriteCredentialsFile(path, certificateText, privateKeyText);
}
