// The RSA key inside the server's certificate, on the client side.
#include <cstring>

#include <nettle/asn1.h>
#include <nettle/bignum.h>
#include <nettle/rsa.h>

#include "core/TraceScope.h"
#include "security/tls/StdSecureSession.h"

namespace {

constexpr int kMaxDerDepth = 16;
constexpr unsigned kMaxPublicKeyBits = 4096;
const uint8_t kRsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

bool IsRsaEncryptionIdentifier(const asn1_der_iterator& element)
{
    return element.type == ASN1_IDENTIFIER && element.length == sizeof(kRsaEncryption) &&
           std::memcmp(element.data, kRsaEncryption, sizeof(kRsaEncryption)) == 0;
}

// Depth first over one level. An element whose first child is the
// rsaEncryption identifier (the algorithm of a subjectPublicKeyInfo) marks
// the BIT STRING that follows it. False for a malformed element, a level
// too deep, or a marked key that does not read.
bool WalkForKey(asn1_der_iterator& level, asn1_iterator_result result, int iDepth, rsa_public_key& key,
                bool& bFound)
{
    bool bAfterAlgorithm = false;
    for (;;) {
        if (result == ASN1_ITERATOR_ERROR)
            return false;
        if (result == ASN1_ITERATOR_END)
            return true;
        if (result == ASN1_ITERATOR_CONSTRUCTED) {
            if (iDepth >= kMaxDerDepth)
                return false;
            asn1_der_iterator children;
            const asn1_iterator_result first = asn1_der_decode_constructed(&level, &children);
            const bool bAlgorithm = first == ASN1_ITERATOR_PRIMITIVE && IsRsaEncryptionIdentifier(children);
            if (!WalkForKey(children, first, iDepth + 1, key, bFound))
                return false;
            if (bFound)
                return true;
            bAfterAlgorithm = bAlgorithm;
        } else {
            if (bAfterAlgorithm && level.type == ASN1_BITSTRING && level.length >= 1 && level.data[0] == 0) {
                asn1_der_iterator keyLevel;
                if (asn1_der_iterator_first(&keyLevel, level.length - 1, level.data + 1) != ASN1_ITERATOR_CONSTRUCTED ||
                    rsa_public_key_from_der_iterator(&key, kMaxPublicKeyBits, &keyLevel) == 0)
                    return false;
                bFound = true;
                return true;
            }
            bAfterAlgorithm = false;
        }
        result = asn1_der_iterator_next(&level);
    }
}

} // namespace

bool CStdSecureSession::FindPublicKey(std::vector<uint8_t>& modulus, std::vector<uint8_t>& exponent, int& iAlert)
{
    CTraceScope scope("SSS::FPK");
    iAlert = 42;
    if (m_serverCertificate.empty())
        return false;
    asn1_der_iterator top;
    const asn1_iterator_result first =
        asn1_der_iterator_first(&top, m_serverCertificate.size(), m_serverCertificate.data());
    rsa_public_key key;
    rsa_public_key_init(&key);
    bool bFound = false;
    bool bUsable = WalkForKey(top, first, 0, key, bFound) && bFound;
    // Checked here, so that a hostile key never reaches the integer layer,
    // whose argument errors are fatal: a positive odd modulus, exponent 3 or
    // more.
    if (bUsable)
        bUsable = mpz_sgn(key.n) > 0 && mpz_odd_p(key.n) && mpz_cmp_ui(key.e, 3) >= 0;
    if (bUsable) {
        modulus.resize(nettle_mpz_sizeinbase_256_u(key.n));
        nettle_mpz_get_str_256(modulus.size(), modulus.data(), key.n);
        exponent.resize(nettle_mpz_sizeinbase_256_u(key.e));
        nettle_mpz_get_str_256(exponent.size(), exponent.data(), key.e);
    }
    rsa_public_key_clear(&key);
    return bUsable;
}
