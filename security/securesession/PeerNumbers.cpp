/*
 * Turns text received from a peer into numbers and refuses it when a field breaks its limits. Both
 * parsers split the text at spaces, read the short field into a uint64_t and leave the long ones
 * to TryParseDecimal with a digit limit. They work on local values and write the outputs after the
 * last check.
 */
#include "security/securesession/PeerNumbers.h"

#include <cstring>

#include "core/TraceScope.h"

namespace {

// A small decimal number of 1 to maxDigits digits.
bool ParseSmallDecimal(const char* pText, size_t length, size_t maxDigits, uint64_t& value)
{
    // The digit limit also rules out overflow: the callers pass at most 10, and 9,999,999,999 fits
    // easily in 64 bits.
    if (length == 0 || length > maxDigits)
        return false;
    uint64_t result = 0;
    for (size_t i = 0; i < length; ++i) {
        if (pText[i] < '0' || pText[i] > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(pText[i] - '0');
    }
    value = result;
    return true;
}

} // namespace

bool ParseRSAPublicKeyText(const char* pText, size_t length, SRSAKey& key)
{
    CTraceScope scope("PN::PKT");
    if (pText == nullptr)
        return false;
    const void* pZero = std::memchr(pText, 0, length);
    if (pZero != nullptr)
        length = static_cast<size_t>(static_cast<const char*>(pZero) - pText);
    const void* pSpace = std::memchr(pText, ' ', length);
    if (pSpace == nullptr)
        return false;
    const size_t modulusLength = static_cast<size_t>(static_cast<const char*>(pSpace) - pText);
    const char* pExponent = pText + modulusLength + 1;
    // The space lies inside the length, so this cannot wrap. A space at the very end gives 0,
    // which ParseSmallDecimal refuses.
    const size_t exponentLength = length - modulusLength - 1;

    uint64_t exponent = 0;
    // Leading zeros aside, 10 digits hold every 32-bit value.
    size_t skipped = 0;
    // The last digit is always kept, so "000" becomes "0" and fails the minimum of 3 instead of
    // turning into an empty field.
    while (skipped + 1 < exponentLength && pExponent[skipped] == '0')
        ++skipped;
    if (!ParseSmallDecimal(pExponent + skipped, exponentLength - skipped, 10, exponent) || exponent < 3 ||
        exponent > 0xFFFFFFFFu || exponent % 2 == 0)
        return false;
    BigInt modulus;
    if (!TryParseDecimal(pText, modulusLength, kMaxPeerModulusDigits, modulus) ||
        modulus.GetDigitCount() < kMinPeerModulusDigits)
        return false;
    key.modulus = modulus;
    key.exponent = BigInt(static_cast<uint32_t>(exponent));
    return true;
}

bool ParseKeystreamParameters(const std::string& plain, int32_t& keyLength, BigInt& seed, BigInt& modulus)
{
    CTraceScope scope("PN::PKP");
    const size_t first = plain.find(' ');
    if (first == std::string::npos)
        return false;
    const size_t second = plain.find(' ', first + 1);
    if (second == std::string::npos)
        return false;
    uint64_t length = 0;
    // Leading zeros count here, unlike in the exponent above: "01024" has five digits and is
    // refused.
    if (!ParseSmallDecimal(plain.data(), first, 4, length) || length < 1 ||
        length > static_cast<uint64_t>(kMaxKeystreamLength))
        return false;
    BigInt newSeed, newModulus;
    if (!TryParseDecimal(plain.data() + first + 1, second - first - 1, kMaxKeystreamNumberDigits, newSeed) ||
        !TryParseDecimal(plain.data() + second + 1, plain.size() - second - 1, kMaxKeystreamNumberDigits, newModulus) ||
        newModulus < BigInt(2u))
        return false;
    keyLength = static_cast<int32_t>(length);
    seed = newSeed;
    modulus = newModulus;
    return true;
}
